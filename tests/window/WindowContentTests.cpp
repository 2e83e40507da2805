// The main window's content on a real X display (the test run's Xvfb), with the engine behind it
// running on a test audio device that this thread drives block by block, and requests arriving
// over the real request socket. Widgets are read back through the component tree; the status
// timer and the scheduler's change messages run through this thread's message loop.
#include "AudioFiles.h"
#include "ui/LatencyTester.h"
#include "app/MainComponent.h"
#include "Polling.h"
#include "Ports.h"
#include "ui/SchedulerComponent.h"
#include "SoundFonts.h"
#include "TestAudioDevice.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <future>
#include <map>
#include <regex>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    using Polling::eventually;
    /** The status timer and the change messages reach the widgets through this thread's loop. */
    const Polling::MessageLoop messageLoop;

    // The DLS synth is inserted at the front, so it is synth 0 and the soundfont synth becomes
    // synth 1. The tests that play notes therefore send them with "synth":1. Both ports are picked
    // anew, so that the engine does not depend on fixed port numbers being free.
    Configuration dlsAndSoundfont()
    {
        auto config = TestEngine::soundfontSynths (1);
        Configuration::Synth dls;
        dls.type = SynthType::dls;
        config.synths.insert (0, dls);
        config.publisherPort = freeTcpPort();
        config.responderPort = freeTcpPort();
        return config;
    }

    // Looks at direct children only and returns the first match, or null. A widget nested deeper
    // has to be searched for from its own parent.
    juce::Component* findChild (juce::Component& parent, const std::function<bool (juce::Component&)>& matches)
    {
        for (auto* child : parent.getChildren())
            if (matches (*child))
                return child;
        return nullptr;
    }

    // The text has to match exactly at the time of the call. Keep the pointer for a button whose
    // text changes, since a later search for the old text would miss it. Null when no button
    // matches.
    juce::TextButton* buttonReading (juce::Component& parent, const juce::String& text)
    {
        return dynamic_cast<juce::TextButton*> (findChild (parent, [&] (juce::Component& c)
        {
            auto* button = dynamic_cast<juce::TextButton*> (&c);
            return button != nullptr && button->getButtonText() == text;
        }));
    }

    juce::Label* labelWithId (juce::Component& parent, const juce::String& id)
    {
        return dynamic_cast<juce::Label*> (parent.findChildWithID (id));
    }

    // Checks the type as well as the name, so that another kind of component with the same name is
    // passed over and does not end the search with a failed cast.
    juce::Label* labelNamed (juce::Component& parent, const juce::String& name)
    {
        return dynamic_cast<juce::Label*> (findChild (parent, [&] (juce::Component& c)
        {
            return dynamic_cast<juce::Label*> (&c) != nullptr && c.getName() == name;
        }));
    }

    // Goes from the list box, found by its component name, to the model that fills its rows. Null
    // if there is no such list or if its model has another type, so callers assert on the result
    // before use.
    template <typename Model>
    Model* listModel (juce::Component& parent, const juce::String& name)
    {
        auto* list = dynamic_cast<juce::ListBox*> (findChild (parent, [&] (juce::Component& c) { return c.getName() == name; }));
        return list != nullptr ? dynamic_cast<Model*> (list->getModel()) : nullptr;
    }

    juce::Colour textColour (juce::Label& label) { return label.findColour (juce::Label::textColourId); }
}

//==============================================================================
class MainWindowContent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a display no window can be made, so the test is skipped and not failed.
        // TearDown() still runs after a skip and then resets a null pointer, which does nothing.
        if (std::getenv ("DISPLAY") == nullptr)
            GTEST_SKIP() << "VANTOREL_XVFB_DISPLAY is not set (scripts/test sets it)";
        ASSERT_TRUE (MainComponent::hasDisplay());

        config = dlsAndSoundfont();
        // The last argument keeps the window off the desktop for now, so that the title bar and
        // the content are in place before addToDesktop() creates the native window.
        window = std::make_unique<juce::DocumentWindow> ("Window test", juce::Colours::black, juce::DocumentWindow::allButtons, false);
        window->setUsingNativeTitleBar (true);
        // The plain new is matched by setContentOwned() on the next line, which makes the window
        // the owner. The component member is just a borrowed pointer and must not be deleted.
        component = new MainComponent (config, {}, testDeviceTypes());
        window->setContentOwned (component, true);
        window->addToDesktop();
        window->setVisible (true);
        ASSERT_TRUE (component->isServing());
        // The test device belongs to the engine's audio setup, so it can be looked up only after
        // the component has been built. From here on, render() is what makes the engine's time
        // pass.
        device = TestAudioDeviceType::currentDevice();
        ASSERT_NE (device, nullptr);

        // A ZeroMQ connect succeeds even when nobody listens, so the isServing() check above is
        // what shows that the engine really answers on this port.
        requests.connect ("tcp://127.0.0.1:" + std::to_string (config.responderPort));
    }

    void TearDown() override
    {
        // Destroys the component together with the window, here and not in the fixture's
        // destructor, while the other members still exist. The component pointer is stale
        // afterwards.
        window.reset();
    }

    /** Over the request socket; the message loop runs meanwhile (some commands need it). */
    std::string request (const std::string& json)
    {
        // The blocking send and receive run on a second thread, because a command that needs the
        // message loop could never be answered if this thread waited for the reply itself. The
        // JSON is copied into the lambda.
        auto reply = std::async (std::launch::async, [this, json]
        {
            // Sent again while the engine answers "discarded", as a host does.
            for (int attempt = 0; attempt < 200; ++attempt)
            {
                // A REQ socket has to alternate strictly between send and receive, so a retry is
                // sent only after the "discarded" reply has been read. ZeroMQ sockets must not be
                // used by two threads at once, so requests have to follow one another.
                requests.send (zmq::buffer (json));
                zmq::message_t message;
                requests.set (zmq::sockopt::rcvtimeo, 20000);
                // After 20 s without a reply the result is an empty string, which fails the
                // caller's comparison instead of hanging the test. The socket still waits for that
                // reply then, so it cannot send another request.
                if (! requests.recv (message))
                    return std::string();
                if (message.to_string() != R"({"result": "discarded"})")
                    return message.to_string();
                std::this_thread::sleep_for (10ms);
            }
            return std::string();
        });
        eventually ([&] { return reply.wait_for (0ms) == std::future_status::ready; }, messageLoop);
        // Waits for the worker thread if it is still running, so the socket is free again when
        // this method returns.
        return reply.get();
    }

    /** Advances the engine clock by about ms, in blocks of 256 at 48 kHz. */
    void render (double ms)
    {
        // Rounds up to whole blocks: 10 ms are 480 frames, or 1.875 blocks, so two blocks are
        // rendered and the clock moves by about 10.7 ms. A failed assertion leaves just this
        // method, not the test that called it.
        const int blocks = (int) std::ceil (ms * 48.0 / 256.0);
        for (int i = 0; i < blocks; ++i)
            ASSERT_TRUE (device->renderBlock (256));
    }

    /** Renders while the message loop runs, until the predicate holds. */
    template <typename Predicate>
    bool renderUntil (Predicate predicate)
    {
        // Each round advances the engine by four blocks, about 21 ms, and then lets timers and
        // messages reach the widgets. Use this when the awaited change needs engine time, and
        // eventually() with the message loop alone when the clock should stand still.
        return eventually (predicate, [&] { render (20); messageLoop(); });
    }

    Configuration config;
    std::unique_ptr<juce::DocumentWindow> window;
    MainComponent* component = nullptr;
    TestAudioDevice* device = nullptr;
    // Declared before the socket, so that it is destroyed after it. Closing a ZeroMQ context waits
    // until its sockets are closed, and the reverse order would block.
    zmq::context_t context;
    zmq::socket_t requests { context, zmq::socket_type::req };
};

TEST_F (MainWindowContent, ShowsTheButtonsAndLabelsLaidOutInTheirStrips)
{
    auto& c = *component;
    struct Expected { const char* text; juce::Rectangle<int> bounds; };
    // Each button sits 2 pixels inside its strip cell: the cell from 0 to 80 gives x 2 and width
    // 76. The last cell begins at 368 and would be 60 wide, but the dropout label starts at 425,
    // so 57 remain and the button gets 57 - 4 = 53.
    const Expected buttons[] {
        { "Settings",        { 2, 2, 76, 26 } },
        { "Reset Scheduler", { 82, 2, 76, 26 } },
        { "All Sound Off",   { 162, 2, 76, 26 } },
        { "0",               { 242, 2, 46, 26 } },
        { "MIDI Monitor",    { 292, 2, 74, 26 } },
        { "Test Latency",    { 370, 2, 53, 26 } },   // what is left of its 60
    };
    for (const auto& expected : buttons)
    {
        SCOPED_TRACE (expected.text);
        auto* button = buttonReading (c, expected.text);
        ASSERT_NE (button, nullptr);
        EXPECT_TRUE (button->isShowing());
        EXPECT_EQ (button->getBounds(), expected.bounds);
    }

    auto* cpu = labelNamed (c, "CPU");
    ASSERT_NE (cpu, nullptr);
    EXPECT_EQ (cpu->getBounds(), juce::Rectangle<int> (455, 0, 65, 30));
    EXPECT_EQ (labelWithId (c, "dropouts")->getBounds(), juce::Rectangle<int> (425, 0, 30, 30));

    auto* ports = labelWithId (c, "ports");
    ASSERT_NE (ports, nullptr);
    EXPECT_EQ (ports->getText(), juce::String (config.publisherPort) + "/" + juce::String (config.responderPort));
    EXPECT_EQ (ports->getBounds(), juce::Rectangle<int> (420, 40, 100, 20));
    EXPECT_EQ (textColour (*ports), juce::Colours::darkgrey);
    EXPECT_EQ (labelNamed (c, "Synths")->getText(), "Synths");
    EXPECT_EQ (labelNamed (c, "Synths")->getBounds(), juce::Rectangle<int> (0, 40, 420, 20));
    EXPECT_EQ (labelNamed (c, "Audio Slots")->getText(), "Audio Slots");

    auto* synthList = findChild (c, [] (juce::Component& w) { return w.getName() == "SynthListBox"; });
    auto* slotList = findChild (c, [] (juce::Component& w) { return w.getName() == "AudioSlotListBox"; });
    ASSERT_NE (synthList, nullptr);
    ASSERT_NE (slotList, nullptr);
    // From top to bottom the heights add up: the list covers 60 to 160, then come a gap of 10, the
    // slot heading from 170 to 190, the slot list up to 390 and the recording label up to 420.
    EXPECT_EQ (synthList->getBounds(), juce::Rectangle<int> (0, 60, 520, 100));
    EXPECT_EQ (labelNamed (c, "Audio Slots")->getBounds(), juce::Rectangle<int> (0, 170, 520, 20));
    EXPECT_EQ (slotList->getBounds(), juce::Rectangle<int> (0, 190, 520, 200));
    EXPECT_EQ (labelWithId (c, "recording")->getBounds(), juce::Rectangle<int> (0, 390, 520, 30));

    // Resized: the strip stays 30 high and the synth list 100; the slot list takes the rest.
    c.setSize (700, 600);
    EXPECT_EQ (synthList->getBounds(), juce::Rectangle<int> (0, 60, 700, 100));
    // The new height of 600 less the 190 above the list and the 30 of the recording label leaves
    // 380.
    EXPECT_EQ (slotList->getBounds(), juce::Rectangle<int> (0, 190, 700, 380));
    // The label keeps its width of 65 and stays at the right edge, so x is 700 - 65 = 635.
    EXPECT_EQ (cpu->getBounds(), juce::Rectangle<int> (635, 0, 65, 30));

    // The status timer fills the CPU and dropout labels, and follows the dropout count.
    ASSERT_TRUE (renderUntil ([&] { return cpu->getText().isNotEmpty(); }));
    EXPECT_TRUE (std::regex_match (cpu->getText().toStdString(), std::regex (R"(\d+\.\d\d % CPU)"))) << cpu->getText();
    // Yellow while the master reverb may still ring (its tail limit from the start), then orange.
    EXPECT_EQ (textColour (*cpu), component->getAudioSource().isReverbActive() ? juce::Colours::yellow : juce::Colours::darkorange);
    ASSERT_TRUE (renderUntil ([&] { return textColour (*cpu) == juce::Colours::darkorange; }));
    EXPECT_FALSE (component->getAudioSource().isReverbActive());
    // The count adds the blocks the engine's path saw overrun their period (on a busy machine,
    // some may have); no block renders from here on, so that part stays as it is now.
    auto* dropouts = labelWithId (c, "dropouts");
    // The total holds the device's own count plus the overruns the engine saw. Taking the device's
    // part away leaves the second part, to which the 3 set below is added.
    const int overruns = component->getAudioDevices().getXRunCount() - device->getXRunCount();
    EXPECT_TRUE (eventually ([&] { return dropouts->getText() == juce::String (overruns); }, messageLoop)) << dropouts->getText();
    device->setXRunCount (3);
    EXPECT_TRUE (eventually ([&] { return dropouts->getText() == juce::String (3 + overruns); }, messageLoop)) << dropouts->getText();
}

TEST_F (MainWindowContent, MidiMonitorShowsWhatTheInputsDeliverAndItsTogglesSwitchTheRouting)
{
    auto* button = buttonReading (*component, "MIDI Monitor");
    ASSERT_NE (button, nullptr);
    // triggerClick() only posts the click, and the button acts when the message loop runs. That is
    // why clicks in these tests are followed by a wait and not by a direct check.
    button->triggerClick();
    ASSERT_TRUE (eventually ([&] { return component->getMidiMonitorWindow() != nullptr && component->getMidiMonitorWindow()->isShowing(); }, messageLoop));
    // Hides the fixture's member of the same name for the rest of this test.
    auto& window = *component->getMidiMonitorWindow();
    EXPECT_EQ (window.getName(), "MIDI Monitor");
    auto& monitor = window.getMonitor();
    {
        std::atomic<bool> a { true }, c { true }, d { true };
        // Made on its own, outside any window, the component shows its default size. The flags are
        // declared before it and so outlive it.
        const MidiMonitorComponent made ({ a, {}, c, d });
        EXPECT_EQ (made.getBounds(), juce::Rectangle<int> (0, 0, 420, 300));
    }

    // Laid out in the size the window gave it (without a window manager X may not keep 420 x 300).
    const int w = monitor.getWidth(), h = monitor.getHeight();
    struct Expected { const char* text; juce::Rectangle<int> bounds; };
    // Three toggles are placed from the left, while the clock toggle is 125 wide and keeps 10
    // pixels from the right edge, so its x depends on the actual width. At a width of 420 it would
    // be 285.
    const Expected toggles[] {
        { "Play", { 10, 30, 65, 25 } }, { "Display", { 75, 30, 80, 25 } }, { "Publish", { 155, 30, 80, 25 } },
        { "Ignore MIDI Clock", { w - 10 - 125, 30, 125, 25 } },
    };
    std::map<juce::String, juce::ToggleButton*> toggleNamed;
    for (const auto& expected : toggles)
    {
        SCOPED_TRACE (expected.text);
        auto* toggle = dynamic_cast<juce::ToggleButton*> (findChild (monitor, [&] (juce::Component& child)
        {
            auto* b = dynamic_cast<juce::ToggleButton*> (&child);
            return b != nullptr && b->getButtonText() == expected.text;
        }));
        ASSERT_NE (toggle, nullptr);
        // Each toggle starts switched on, the one that ignores the clock included. The checks on
        // incoming messages below build on that.
        EXPECT_TRUE (toggle->getToggleState());
        EXPECT_EQ (toggle->getBounds(), expected.bounds);
        toggleNamed[expected.text] = toggle;
    }
    EXPECT_EQ (buttonReading (monitor, "Clear")->getBounds(), juce::Rectangle<int> (10, h - 34, 80, 24));
    EXPECT_EQ (buttonReading (monitor, "Copy")->getBounds(), juce::Rectangle<int> (90, h - 34, 80, 24));
    // The text fills the space between the toggles, which end at 55, and 8 pixels above the
    // buttons. For a height of 300 that is 300 - 34 - 8 - 55 = 203.
    EXPECT_EQ (monitor.getText().getBounds(), juce::Rectangle<int> (10, 55, w - 20, h - 34 - 8 - 55));
    EXPECT_EQ (monitor.getText().getName(), "MIDI Messages ");

    // Through the MIDI input callback, as JUCE's inputs deliver: a clock is dropped by default.
    auto& input = static_cast<juce::MidiInputCallback&> (*component);
    // The timestamps are in seconds and are shown as seconds and milliseconds: 12.25 becomes "12
    // 250". 7.0625 on the next line becomes "7 62", since the half millisecond is cut off and the
    // number is not padded with zeros.
    const auto noteOn = juce::MidiMessage::noteOn (1, 69, (juce::uint8) 110).withTimeStamp (12.25);
    const auto controller = juce::MidiMessage::controllerEvent (2, 7, 90).withTimeStamp (7.0625);
    input.handleIncomingMidiMessage (nullptr, juce::MidiMessage::midiClock().withTimeStamp (1.0));
    input.handleIncomingMidiMessage (nullptr, noteOn);
    input.handleIncomingMidiMessage (nullptr, controller);
    const auto firstLines = "12 250  " + noteOn.getDescription() + "\n7 62  " + controller.getDescription() + "\n";
    EXPECT_TRUE (eventually ([&] { return monitor.getText().getText() == firstLines; }, messageLoop)) << monitor.getText().getText();

    // Display off: what arrives meanwhile is dropped, not kept for later.
    toggleNamed["Display"]->triggerClick();
    // The input reads this flag when a message arrives, so the note-off may be sent only after the
    // click has really changed it.
    EXPECT_TRUE (eventually ([&] { return ! component->getMidiInput().displayIncomingMidi.load(); }, messageLoop));
    input.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOff (1, 69).withTimeStamp (13.0));
    // Waits until nothing is pending before the display is switched on again, so that a late
    // note-off could not slip into the text.
    EXPECT_TRUE (eventually ([&] { return component->getMidiInput().hasNothingPending(); }, messageLoop));
    toggleNamed["Display"]->triggerClick();
    toggleNamed["Ignore MIDI Clock"]->triggerClick();
    EXPECT_TRUE (eventually ([&] { return component->getMidiInput().displayIncomingMidi.load() && ! component->getMidiInput().ignoreMidiClock.load(); }, messageLoop));
    const auto clock = juce::MidiMessage::midiClock().withTimeStamp (14.5);
    input.handleIncomingMidiMessage (nullptr, clock);
    // The first two lines are followed directly by the clock. The comparison covers the whole
    // text, so it would also fail if the note-off from the time without display turned up.
    const auto withClock = firstLines + "14 500  " + clock.getDescription() + "\n";
    EXPECT_TRUE (eventually ([&] { return monitor.getText().getText() == withClock; }, messageLoop)) << monitor.getText().getText();

    // The other two toggles write the router's switches.
    toggleNamed["Play"]->triggerClick();
    toggleNamed["Publish"]->triggerClick();
    EXPECT_TRUE (eventually ([&] { return ! component->getMidiInput().isPlayingIncomingMidi() && ! component->getMidiInput().publishIncomingMidi.load(); }, messageLoop));

    buttonReading (monitor, "Clear")->triggerClick();
    EXPECT_TRUE (eventually ([&] { return monitor.getText().getText().isEmpty(); }, messageLoop));

    // Closing hides it; the button shows the same window again.
    window.closeButtonPressed();
    EXPECT_FALSE (window.isVisible());
    button->triggerClick();
    // Comparing the address shows that the window was kept and not built again.
    EXPECT_TRUE (eventually ([&] { return component->getMidiMonitorWindow() == &window && window.isShowing(); }, messageLoop));
}

TEST_F (MainWindowContent, ListsShowTheSynthsAndLoadedSlotsByNameAndFollowTheirState)
{
    auto& c = *component;
    auto* synths = listModel<SynthListBox> (c, "SynthListBox");
    auto* slots = listModel<AudioSlotListBox> (c, "AudioSlotListBox");
    ASSERT_NE (synths, nullptr);
    ASSERT_NE (slots, nullptr);
    auto& lookAndFeel = c.getLookAndFeel();
    const auto defaultText = lookAndFeel.findColour (juce::ListBox::textColourId);

    ASSERT_EQ (synths->getNumRows(), 2);
    EXPECT_EQ (synths->describeRow (0, lookAndFeel)->name, "DLS Synth");
    // The row shows the file name of the default soundfont without its folder. The number in the
    // next check is the synth's index, counted from 0.
    EXPECT_EQ (synths->describeRow (1, lookAndFeel)->name, "TimGM6mb.sf2");
    EXPECT_EQ (synths->describeRow (1, lookAndFeel)->number, "1.");
    EXPECT_EQ (synths->describeRow (1, lookAndFeel)->colour, defaultText);
    // A row past the end gives an empty optional, so code that goes through the result without
    // checking has to stay below getNumRows().
    EXPECT_FALSE (synths->describeRow (2, lookAndFeel).has_value());

    AudioFiles::ScratchDirectory files;
    const char* names[] { "first.wav", "second.wav", "third.wav" };
    for (int slot = 0; slot < 3; ++slot)
    {
        const auto file = files.file (names[slot]);
        // Four seconds of audio, so that slot 1 is still playing while the checks below wait and
        // render.
        ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 48000 * 4, 48000.0));
        EXPECT_EQ (request (R"({"cmd":"loadAudioFile","slot":)" + std::to_string (slot) + R"(,"path":")"
                            + file.getFullPathName().toStdString() + "\"}"),
                   R"({"result": "ok"})");
    }

    ASSERT_EQ (slots->getNumRows(), 8);
    using Mark = EngineListRow::Mark;
    for (int slot = 0; slot < 3; ++slot)
    {
        const auto row = slots->describeRow (slot, lookAndFeel);
        EXPECT_EQ (row->name, names[slot]);
        EXPECT_EQ (row->mark, Mark::stoppedSquare);
    }
    for (int slot = 3; slot < 8; ++slot)
    {
        const auto row = slots->describeRow (slot, lookAndFeel);
        EXPECT_EQ (row->name, "Empty slot");
        EXPECT_EQ (row->mark, Mark::emptySquare);
    }

    // A playing slot turns green, a sounding synth too, with its note count.
    EXPECT_EQ (request (R"({"cmd":"scheduleRelative","data":[{"type":"startPlayback","slot":1}]})").rfind (R"({"result": {"time":)", 0), 0u);
    EXPECT_EQ (request (R"({"cmd":"midi","synth":1,"data":6569104})"), R"({"result": "ok"})");
    ASSERT_TRUE (renderUntil ([&] { return slots->describeRow (1, lookAndFeel)->mark == Mark::playingTriangle; }));
    EXPECT_EQ (slots->describeRow (1, lookAndFeel)->colour, SynthListBox::activeColour);
    EXPECT_EQ (slots->describeRow (0, lookAndFeel)->mark, Mark::stoppedSquare);
    // The single note-on above has no note-off, so the note goes on sounding and the count stays
    // at 1 while the row is checked.
    ASSERT_TRUE (renderUntil ([&] { return synths->describeRow (1, lookAndFeel)->count == "1"; }));
    EXPECT_EQ (synths->describeRow (1, lookAndFeel)->colour, SynthListBox::activeColour);

    // And what is painted shows it: the playing slot's mark in green, the stopped ones not.
    auto* slotList = dynamic_cast<juce::ListBox*> (findChild (c, [] (juce::Component& w) { return w.getName() == "AudioSlotListBox"; }));
    const auto shot = slotList->createComponentSnapshot (slotList->getLocalBounds(), true, 1.0f);
    // Rows are 24 pixels high, so 24 + 12 is the middle of row 1, the playing slot, and 12 is the
    // middle of row 0. At x 33 both points fall on the slot's mark.
    const auto green = shot.getPixelAt (33, 24 + 12);
    EXPECT_GT (green.getGreen(), green.getRed() + 60) << green.toDisplayString (true).toStdString();
    const auto stopped = shot.getPixelAt (33, 12);
    // Green and red lie close together in the stopped mark, so it is nearly neutral in tone, while
    // the playing one has to show at least 61 more green than red.
    EXPECT_LT (std::abs ((int) stopped.getGreen() - (int) stopped.getRed()), 20) << stopped.toDisplayString (true).toStdString();

    EXPECT_EQ (request (R"({"cmd":"scheduleRelative","data":[{"type":"stopPlayback","slot":1}]})").rfind (R"({"result": )", 0), 0u);
    EXPECT_TRUE (renderUntil ([&] { return slots->describeRow (1, lookAndFeel)->mark == Mark::stoppedSquare; }));
}

TEST_F (MainWindowContent, RecordingLabelShowsTheFileRedWhileRecordingAndWhiteBefore)
{
    auto* label = labelWithId (*component, "recording");
    ASSERT_NE (label, nullptr);
    // Dark grey with no text is the idle state. It is waited for because the label is brought up
    // to date while the loop runs, so it need not be right as soon as the window is open.
    ASSERT_TRUE (renderUntil ([&] { return textColour (*label) == juce::Colours::darkgrey; }));
    EXPECT_EQ (label->getText(), "");

    AudioFiles::ScratchDirectory files;
    const auto take = files.file ("take one.wav");
    ASSERT_EQ (request (R"({"cmd":"initAudioRecording","path":")" + take.getFullPathName().toStdString() + "\"}"), R"({"result": "ok"})");
    // Preparing the recording is enough to show the name, without its folder. No block is rendered
    // here, so recording cannot have started, and the label has to be white, not red.
    ASSERT_TRUE (eventually ([&] { return label->getText() == "take one.wav"; }, messageLoop));
    EXPECT_EQ (textColour (*label), juce::Colours::white);

    request (R"({"cmd":"scheduleRelative","data":[{"type":"startRecording"}]})");
    ASSERT_TRUE (renderUntil ([&] { return textColour (*label) == juce::Colours::red; }));
    EXPECT_EQ (label->getText(), "take one.wav");

    request (R"({"cmd":"scheduleRelative","data":[{"type":"stopRecording"}]})");
    // Both conditions are tested in one predicate, so the wait ends only when the label is fully
    // back in its idle state.
    EXPECT_TRUE (renderUntil ([&] { return label->getText().isEmpty() && textColour (*label) == juce::Colours::darkgrey; }));
}

TEST_F (MainWindowContent, SchedulerMonitorListsPendingEventsAndEmptiesAsTheyFallDue)
{
    // Found by its starting text "0". The pointer is kept because the text follows the number of
    // pending events and is "3" and "1" later on.
    auto* countButton = buttonReading (*component, "0");
    ASSERT_NE (countButton, nullptr);
    render (10);

    // Sent after the short render, with times in milliseconds on the engine's clock. The first
    // event is due at 500, well ahead of the clock, so none of the three falls due before the
    // table has been read.
    ASSERT_EQ (request (R"({"cmd":"schedule","time":0,"data":[
                   {"type":"shortString","string":"first","time":500,"group":7},
                   {"type":"shortString","string":"second","time":1000},
                   {"type":"allSoundOff","time":5000,"group":9}]})"),
               R"({"result": "ok"})");
    ASSERT_TRUE (eventually ([&] { return countButton->getButtonText() == "3"; }, messageLoop));

    countButton->triggerClick();
    auto& content = component->getWindowContent();
    ASSERT_TRUE (eventually ([&] { return content.getSchedulerWindow() != nullptr && content.getSchedulerWindow()->isShowing(); }, messageLoop));
    auto* schedulerWindow = content.getSchedulerWindow();
    EXPECT_EQ (schedulerWindow->getName(), "Scheduled Events");
    EXPECT_EQ (schedulerWindow->getScreenPosition(), juce::Point<int> (100, 300));
    auto& monitor = schedulerWindow->getSchedulerComponent();

    ASSERT_EQ (monitor.getNumRows(), 3);
    // No block is rendered between opening the window and the end of the row checks, so the clock
    // stands still and this one value holds for the due times of all three rows.
    const auto lastTime = component->getScheduler().lastTime.load();
    const struct { const char* number; const char* group; double time; const char* event; } rows[] {
        { "0", "7", 500.0, "first" }, { "1", "0", 1000.0, "second" }, { "2", "9", 5000.0, "All sound off" } };
    for (int row = 0; row < 3; ++row)
    {
        SCOPED_TRACE (row);
        EXPECT_EQ (monitor.cellText (row, SchedulerComponent::numberColumn), rows[row].number);
        EXPECT_EQ (monitor.cellText (row, SchedulerComponent::groupColumn), rows[row].group);
        EXPECT_EQ (monitor.cellText (row, SchedulerComponent::eventColumn), rows[row].event);
        // The table shows whole milliseconds, and the bar covers the last second. With a last time
        // of 10.5, the event at 500 would show 489 and a bar of 0.4895, while the one at 5000 is
        // capped at a full bar.
        const double due = rows[row].time - lastTime;
        EXPECT_EQ (monitor.cellText (row, SchedulerComponent::dueColumn), juce::String ((juce::int64) due));
        EXPECT_FLOAT_EQ (*monitor.dueBarFraction (row), (float) std::min (due / 1000.0, 1.0));
    }

    // As the clock passes them, the events leave the table; the one 5 s away stays, its bar full.
    ASSERT_TRUE (renderUntil ([&] { return monitor.getNumRows() == 1; }));
    EXPECT_EQ (monitor.cellText (0, SchedulerComponent::eventColumn), "All sound off");
    EXPECT_EQ (countButton->getButtonText(), "1");
    // Needs about four more seconds of engine time, which the rendering supplies as fast as the
    // blocks can be computed.
    ASSERT_TRUE (renderUntil ([&] { return monitor.getNumRows() == 0; }));
    EXPECT_TRUE (eventually ([&] { return countButton->getButtonText() == "0"; }, messageLoop));

    // Closing hides the window; the next opening shows the same one.
    schedulerWindow->closeButtonPressed();
    EXPECT_FALSE (schedulerWindow->isVisible());
    countButton->triggerClick();
    EXPECT_TRUE (eventually ([&] { return schedulerWindow->isShowing(); }, messageLoop));
    EXPECT_EQ (content.getSchedulerWindow(), schedulerWindow);
}

TEST_F (MainWindowContent, ResetSchedulerButtonEndsTheNotesScheduledEventsStarted)
{
    // An organ note whose note-off lies a minute ahead: the reset drops the note-off, and the
    // button, like the command, ends the note.
    const auto level = [this]
    {
        // The peak of the left channel over the 256 frames of the last rendered block. It follows
        // the sound only as far as render() has been called.
        float peak = 0.0f;
        for (int i = 0; i < 256; ++i)
            peak = std::max (peak, std::abs (device->lastOutput (0)[i]));
        return peak;
    };
    render (10);
    // In a scheduled event the array holds the bytes of one message: 192, 19 selects a program,
    // 144, 60, 110 is a note-on and 128, 60, 0 its note-off. The program change comes first at the
    // same time, so the note already uses the new sound.
    ASSERT_EQ (request (R"({"cmd":"scheduleRelative","data":[
                   {"type":"midi","synth":1,"data":[192,19],"time":20},
                   {"type":"midi","synth":1,"data":[144,60,110],"time":20},
                   {"type":"midi","synth":1,"data":[128,60,0],"time":60000}]})").rfind (R"({"result": {"time":)", 0), 0u);
    ASSERT_TRUE (renderUntil ([&] { return level() > 0.01f; }));
    // Half a second later the note must still sound. Otherwise the silence after the reset might
    // come from a sound that had died away by itself.
    render (500);
    ASSERT_GT (level(), 0.01f) << "the organ holds";

    auto* resetButton = buttonReading (*component, "Reset Scheduler");
    ASSERT_NE (resetButton, nullptr);
    resetButton->triggerClick();
    EXPECT_TRUE (renderUntil ([&] { return component->getScheduler().numScheduledEvents.load() == 0; }));
    // Two seconds leave the release and any reverb time to fade before the level is compared with
    // the much lower limit.
    render (2000);
    EXPECT_LT (level(), 1.0e-4f) << "the note ended with the reset";
}

TEST_F (MainWindowContent, LatencyTesterWindowOpensWithItsTextAndIsMadeAfreshAfterClosing)
{
    auto* latencyButton = buttonReading (*component, "Test Latency");
    ASSERT_NE (latencyButton, nullptr);
    auto& content = component->getWindowContent();

    latencyButton->triggerClick();
    ASSERT_TRUE (eventually ([&] { return content.getLatencyTesterWindow() != nullptr && content.getLatencyTesterWindow()->isShowing(); }, messageLoop));
    auto* first = content.getLatencyTesterWindow();
    EXPECT_EQ (first->getName(), "Latency Tester");
    auto& editor = first->getLatencyComponent().getResultsEditor();
    EXPECT_TRUE (editor.getText().startsWith ("Running this test measures the round-trip latency"));

    // A test on the silent test device finds nothing.
    first->getLatencyComponent().startTest();
    // The tester needs engine blocks to play and listen, so the wait renders and does not just run
    // the message loop.
    EXPECT_TRUE (renderUntil ([&] { return editor.getText().contains ("Couldn't detect the test signal!!"); }));
    EXPECT_TRUE (editor.getText().contains ("Starting test..."));

    first->closeButtonPressed();
    // Unlike the MIDI monitor and the scheduler window, this one is destroyed when it is closed,
    // not hidden. The pointer first and the editor reference must not be used from here on.
    ASSERT_TRUE (eventually ([&] { return content.getLatencyTesterWindow() == nullptr; }, messageLoop));
    latencyButton->triggerClick();
    ASSERT_TRUE (eventually ([&] { return content.getLatencyTesterWindow() != nullptr && content.getLatencyTesterWindow()->isShowing(); }, messageLoop));
    // The opening text alone would look the same in a kept window, so the test looks for the line
    // written by the earlier run. Its absence shows that the results start anew.
    EXPECT_FALSE (content.getLatencyTesterWindow()->getLatencyComponent().getResultsEditor().getText().contains ("Starting test..."));
}
