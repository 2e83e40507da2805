/*
 * Fills the main window's component with buttons, labels and lists, keeps them current, and
 * carries out window actions requested from other threads. Those actions pass through
 * doWindowAction and doOnMessageThread to the gate, which shutDown closes. With a display the
 * constructor builds the widgets; without one the pointer stays null, and resized, refreshStatus
 * and schedulerChanged check for that. The scheduler and latency windows are made on first
 * request, but closing hides the former and destroys the latter.
 */
#include "ui/WindowContent.h"

#include "ui/LatencyTester.h"
#include "ui/MidiInputList.h"
#include "audio/MainAudioSource.h"
#include "ui/SchedulerComponent.h"
#include "ui/StrandedEventWake.h"
#include "ui/XServer.h"
#include "control/Vantorel.h"
#include "util/Log.h"

namespace vantorel
{

namespace
{
    /** The audio settings dialog: JUCE's device selector, and the engine's MIDI inputs. */
    struct SettingsContent final : juce::Component
    {
        // Inputs may go down to none, but at least one output channel is required. The four flags
        // switch off the selector's own MIDI input and output sections, stereo pairing and the
        // button that hides advanced options.
        SettingsContent (AudioDevices& devices, bool showMidiInputs)
            : selector (devices.getDeviceManager(), 0, EngineAudioPath::maxChannels, 1, EngineAudioPath::maxChannels, false, false, false, false)
        {
            addAndMakeVisible (selector);
            if (showMidiInputs)
            {
                midiInputs = std::make_unique<MidiInputList> (devices.getDeviceManager(), devices.getMidiDevices());
                addAndMakeVisible (*midiInputs);
            }
        }

        void resized() override
        {
            auto bounds = getLocalBounds();
            // The list takes its share first and the selector gets the rest. At the 400 by 640 set
            // in showSettings, the strip is 160 high, the list inside it 380 by 152, and the
            // selector keeps 480, its height without the list.
            if (midiInputs != nullptr)
                midiInputs->setBounds (bounds.removeFromBottom (160).reduced (10, 4));
            selector.setBounds (bounds);
        }

        juce::AudioDeviceSelectorComponent selector;
        std::unique_ptr<MidiInputList> midiInputs;
    };
}

// addWidgets, resized and refreshStatus unpack this struct by position, so their name lists must
// match the members in number and order. Swapping two members of the same type here would still
// compile, but the names would then refer to the wrong widgets.
struct WindowContent::Widgets
{
    explicit Widgets (Vantorel& engine) : synthList (engine), slotList (engine) {}

    juce::TextButton settingsButton { "Settings" }, resetButton { "Reset Scheduler" }, allSoundOffButton { "All Sound Off" },
                     schedulerButton { "0" }, midiMonitorButton { "MIDI Monitor" }, latencyButton { "Test Latency" };
    juce::Label cpuLabel { "CPU" }, dropoutLabel, portsLabel, synthsLabel { "Synths", "Synths" },
                slotsLabel { "Audio Slots", "Audio Slots" }, recordingLabel;
    SynthListBox synthList;
    AudioSlotListBox slotList;
};

WindowContent::WindowContent (juce::Component& c, Vantorel& e, AudioDevices& devices)
    : content (c), engine (e), audioDevices (devices)
{
    if (hasDisplay())
    {
        widgets = std::make_unique<Widgets> (engine);
        addWidgets();
        // hasDisplay has already created JUCE's window system, which this timer looks up without
        // creating it.
        strandedEventWake = makeStrandedEventWake();
    }
}

WindowContent::~WindowContent()
{
    // Repeated here so that the gate is closed before the windows go, even if shutDown was not
    // called earlier.
    shutDown();
    latencyTesterWindow.reset();
    retiredLatencyTester.reset();
    schedulerWindow.reset();
}

void WindowContent::shutDown()
{
    messageThread.close();
    strandedEventWake.reset();
}

bool WindowContent::hasDisplay()
{
    return xDisplayAvailable();
}

// The result is the gate's own. doWindowAction drops it, so callers of bringToFront, hide and
// showSettings are not told whether their action ran.
bool WindowContent::doOnMessageThread (std::function<void()> action)
{
    // Through the gate: an action the caller gave up on never runs later on a destroyed window.
    return messageThread.call (std::move (action));
}

void WindowContent::playTestSound()
{
    // Neither the gate nor a display is involved, so this also works on a machine without an X
    // server.
    audioDevices.playTestSound();
}

void WindowContent::doWindowAction (const char* name, std::function<void()> action)
{
    // Without a display the action is dropped on the calling thread, with no wait for the message
    // thread. The name serves the log line alone.
    if (hasDisplay())
        doOnMessageThread (std::move (action));
    else
        writeToLog ("No display: " + juce::String (name) + " does nothing", logInfo);
}

void WindowContent::bringToFront()
{
    doWindowAction ("bringToFront", [this]
    {
        juce::Process::makeForegroundProcess();
        if (auto* window = content.getTopLevelComponent())
        {
            // Made visible first, because hide may have been called before. Passing false to
            // toFront raises the window without asking for keyboard focus, unlike the scheduler
            // and latency windows, which pass true.
            window->setVisible (true);
            window->toFront (false);
        }
    });
}

void WindowContent::hide()
{
    doWindowAction ("hide", [this]
    {
        if (auto* window = content.getTopLevelComponent())
            window->setVisible (false);
    });
}

void WindowContent::showSettings (bool showMidiInputs)
{
    // The Settings button calls this too, so the gate is also entered from the message thread
    // itself.
    doWindowAction ("showSettings", [this, showMidiInputs]
    {
        juce::Process::makeForegroundProcess();
        // JUCE's selector lists only the platform's MIDI inputs: the engine's own list (JACK's
        // among them) goes below it.
        auto selector = std::make_unique<SettingsContent> (audioDevices, showMidiInputs);
        // The dialog takes its size from its content, so this must come before the launch.
        selector->setSize (400, showMidiInputs ? 640 : 480);

        juce::DialogWindow::LaunchOptions options;
        options.dialogTitle = juce::translate ("Audio Settings");
        options.dialogBackgroundColour = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        // Ownership passes to the options here and on to the dialog at launch.
        options.content.setOwned (selector.release());
        options.useNativeTitleBar = true;
        options.resizable = true;
        // Returns at once, so a caller waiting at the gate is not held up while the dialog stays
        // open. The dialog deletes itself when dismissed.
        options.launchAsync();
    });
}

void WindowContent::paint (juce::Graphics& g)
{
    g.fillAll (content.getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

//==============================================================================
void WindowContent::addWidgets()
{
    auto& [settingsButton, resetButton, allSoundOffButton, schedulerButton, midiMonitorButton, latencyButton,
           cpuLabel, dropoutLabel, portsLabel, synthsLabel, slotsLabel, recordingLabel, synthList, slotList] = *widgets;
    const auto smallLabel = [] (juce::Label& label, juce::Justification justification)
    {
        label.setJustificationType (justification);
        label.setFont (juce::Font (10.0f));
    };
    smallLabel (cpuLabel, juce::Justification::centredRight);
    smallLabel (dropoutLabel, juce::Justification::centredRight);
    smallLabel (portsLabel, juce::Justification::centredRight);
    smallLabel (recordingLabel, juce::Justification::centredLeft);
    const auto& configuration = engine.getConfiguration();
    // Written once from the configuration: ports 5561 and 5562 read "5561/5562".
    portsLabel.setText (juce::String (configuration.publisherPort) + "/" + juce::String (configuration.responderPort),
                        juce::dontSendNotification);
    portsLabel.setColour (juce::Label::textColourId, juce::Colours::darkgrey);

    // Identities for looking the unnamed labels up in the component tree.
    dropoutLabel.setComponentID ("dropouts");
    portsLabel.setComponentID ("ports");
    recordingLabel.setComponentID ("recording");

    // Capturing this is sound in these handlers because the buttons belong to this object and go
    // with it. The button asks for the MIDI list every time, while other callers choose.
    settingsButton.onClick = [this] { showSettings (true); };
    resetButton.onClick = [this] { engine.resetSchedulerEndingItsNotes(); };
    allSoundOffButton.onClick = [this] { engine.allSoundOff(); };
    schedulerButton.onClick = [this] { showSchedulerWindow(); };
    midiMonitorButton.onClick = [this] { showMidiMonitorWindow(); };
    latencyButton.onClick = [this] { showLatencyTester(); };

    // The content component gets plain pointers and does not own them; Widgets does. The two lists
    // are added through their inner list boxes.
    for (auto* widget : std::initializer_list<juce::Component*> { &settingsButton, &resetButton, &allSoundOffButton, &cpuLabel,
                                                                  &dropoutLabel, &schedulerButton, &midiMonitorButton, &latencyButton,
                                                                  &portsLabel, &synthsLabel, &slotsLabel, &synthList.getListBox(),
                                                                  &slotList.getListBox(), &recordingLabel })
        content.addAndMakeVisible (widget);
}

void WindowContent::resized()
{
    if (widgets == nullptr)
        return;
    auto& [settingsButton, resetButton, allSoundOffButton, schedulerButton, midiMonitorButton, latencyButton,
           cpuLabel, dropoutLabel, portsLabel, synthsLabel, slotsLabel, recordingLabel, synthList, slotList] = *widgets;
    // Each removeFrom call cuts a piece off what is left, so the order of the calls is the layout.
    auto bounds = content.getLocalBounds();
    const auto button = [] (juce::Component& widget, juce::Rectangle<int> cell) { widget.setBounds (cell.reduced (2)); };

    // The cells need 523 pixels: 428 for the buttons and 95 for the two labels. The latency button
    // is cut last and shrinks first: at a width of 500 it gets 37 of its 60.
    auto strip = bounds.removeFromTop (30);
    button (settingsButton, strip.removeFromLeft (80));
    button (resetButton, strip.removeFromLeft (80));
    button (allSoundOffButton, strip.removeFromLeft (80));
    cpuLabel.setBounds (strip.removeFromRight (65));
    dropoutLabel.setBounds (strip.removeFromRight (30));
    button (schedulerButton, strip.removeFromLeft (50));
    button (midiMonitorButton, strip.removeFromLeft (78));
    button (latencyButton, strip.removeFromLeft (60));

    bounds.removeFromTop (10);
    auto labelRow = bounds.removeFromTop (20);
    portsLabel.setBounds (labelRow.removeFromRight (100));
    synthsLabel.setBounds (labelRow);
    synthList.getListBox().setBounds (bounds.removeFromTop (100));
    bounds.removeFromTop (10);
    // Taken from the bottom before the slot list receives the remainder. The fixed rows and gaps
    // use 220 pixels, so a height of 600 leaves the slot list 380.
    recordingLabel.setBounds (bounds.removeFromBottom (30));
    slotsLabel.setBounds (bounds.removeFromTop (20));
    slotList.getListBox().setBounds (bounds);
}

void WindowContent::refreshStatus()
{
    if (widgets == nullptr)
        return;
    auto& [settingsButton, resetButton, allSoundOffButton, schedulerButton, midiMonitorButton, latencyButton,
           cpuLabel, dropoutLabel, portsLabel, synthsLabel, slotsLabel, recordingLabel, synthList, slotList] = *widgets;
    auto& audioSource = engine.getAudioSource();
    // The usage is a fraction: 0.1234 shows as "12.34 % CPU". Yellow marks an active reverb.
    cpuLabel.setText (juce::String (audioDevices.getCpuUsage() * 100.0, 2) + " % CPU", juce::dontSendNotification);
    cpuLabel.setColour (juce::Label::textColourId, audioSource.isReverbActive() ? juce::Colours::yellow : juce::Colours::darkorange);
    dropoutLabel.setText (juce::String (audioDevices.getXRunCount()), juce::dontSendNotification);

    synthList.getListBox().repaint();
    slotList.getListBox().repaint();

    // Read once, so that the text shown and the test for emptiness agree even if the recording
    // changes in between.
    const auto recordingName = audioSource.getRecordingFileName();
    recordingLabel.setText (recordingName, juce::dontSendNotification);
    // With a file name, the label is red while recording and white in any other state.
    if (recordingName.isEmpty())
        recordingLabel.setColour (juce::Label::textColourId, juce::Colours::darkgrey);
    else
        recordingLabel.setColour (juce::Label::textColourId,
                                  audioSource.getRecordingState() == AudioRecorder::recording ? juce::Colours::red : juce::Colours::white);
}

void WindowContent::schedulerChanged()
{
    // The count and the rows below are read at separate moments, so they can differ briefly.
    if (widgets != nullptr)
        widgets->schedulerButton.setButtonText (juce::String (engine.getScheduler().numScheduledEvents.load()));
    // A closed monitor is merely hidden, so once made it keeps receiving updates.
    if (schedulerWindow != nullptr)
        schedulerWindow->getSchedulerComponent().update();
}

void WindowContent::showSchedulerWindow()
{
    if (schedulerWindow == nullptr)
        schedulerWindow = std::make_unique<SchedulerWindow> (engine.getScheduler(), hasDisplay());
    // The component starts with no rows, and a reused one is refreshed too, so the copy is taken
    // before the window appears.
    schedulerWindow->getSchedulerComponent().update();
    schedulerWindow->setVisible (true);
    schedulerWindow->toFront (true);
}

void WindowContent::showMidiMonitorWindow()
{
    // Calling an empty std::function would throw, hence the test.
    if (onShowMidiMonitor)
        onShowMidiMonitor();
    else
        writeToLog ("No MIDI monitor window: showMidiMonitorWindow does nothing", logInfo);
}

void WindowContent::showLatencyTester()
{
    // The window reports its closing through this callback, which empties the pointer, so the next
    // request builds a new tester.
    if (latencyTesterWindow == nullptr)
        latencyTesterWindow = std::make_unique<LatencyTesterWindow> (audioDevices, hasDisplay(), [this] { closeLatencyTester(); });
    latencyTesterWindow->setVisible (true);
    latencyTesterWindow->toFront (true);
}

void WindowContent::closeLatencyTester()
{
    // The window is still inside its own close handling: it goes once that has returned, unless
    // the main window has gone first (taking it along).
    retiredLatencyTester = std::move (latencyTesterWindow);
    // SafePointer needs a Component, which this class is not, so it watches content instead. That
    // relies on no message running between the end of this object and the end of content. A tester
    // opened before the message runs sits in latencyTesterWindow and is left alone.
    juce::MessageManager::callAsync ([this, owner = juce::Component::SafePointer<juce::Component> (&content)]
                                     {
                                         if (owner != nullptr)
                                             retiredLatencyTester.reset();
                                     });
}

} // namespace vantorel
