// The X declarations are needed here only, for the stranded-event wake below.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "WindowContent.h"

#include "Utilities/Misc.h"

/*  JUCE reads X events only when the display connection's socket becomes readable. Every round
    trip JUCE makes outside that handler (XSync when a window is shown or raised, the checks while
    painting) moves events that have arrived meanwhile into Xlib's own queue, where no poll sees
    them: such an event (a close button pressed while the window is being drawn) then waits for
    the next X event, which on a quiet display may never come. When events wait in that queue,
    this sends one event to ourselves, so the socket turns readable and JUCE's handler drains
    the queue in order. Message thread only. */
struct WindowContent::StrandedEventWake : juce::Timer
{
    static constexpr int periodMs = 50;

    StrandedEventWake() { startTimer (periodMs); }
    ~StrandedEventWake() override { stopTimer(); }

    void timerCallback() override
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
        if (display == nullptr || juce::ComponentPeer::getNumPeers() == 0)
            return;

        auto& x = *juce::X11Symbols::getInstance();
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        if (x.xEventsQueued (display, QueuedAlready) == 0)
            return;

        if (wakeAtom == None)
            wakeAtom = x.xInternAtom (display, "VANTOREL_WAKE", False);

        // A client message of a type JUCE does not know: its handler reads and ignores it.
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = (::Window) juce::ComponentPeer::getPeer (0)->getNativeHandle();
        event.xclient.message_type = wakeAtom;
        event.xclient.format = 32;
        x.xSendEvent (display, event.xclient.window, False, NoEventMask, &event);
        x.xFlush (display);
    }

    Atom wakeAtom = None;
};

WindowContent::WindowContent (juce::Component& c, juce::AudioDeviceManager& manager)
    : content (c), deviceManager (manager)
{
    if (hasDisplay())
        strandedEventWake = std::make_unique<StrandedEventWake>();
}

WindowContent::~WindowContent()
{
    shutDown();
}

void WindowContent::shutDown()
{
    messageThread.close();
    strandedEventWake.reset();
}

bool WindowContent::hasDisplay()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

bool WindowContent::doOnMessageThread (std::function<void()> action)
{
    // Through the gate: an action the caller gave up on never runs later on a destroyed window.
    return messageThread.call (std::move (action));
}

void WindowContent::playTestSound()
{
    deviceManager.playTestSound();
}

void WindowContent::doWindowAction (const char* name, std::function<void()> action)
{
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
    doWindowAction ("showSettings", [this, showMidiInputs]
    {
        juce::Process::makeForegroundProcess();
        auto selector = std::make_unique<juce::AudioDeviceSelectorComponent> (deviceManager, 0, 512, 1, 512,
                                                                              showMidiInputs, false, false, false);
        selector->setSize (400, 600);

        juce::DialogWindow::LaunchOptions options;
        options.dialogTitle = juce::translate ("Audio Settings");
        options.dialogBackgroundColour = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        options.content.setOwned (selector.release());
        options.useNativeTitleBar = true;
        options.resizable = true;
        options.launchAsync();
    });
}

void WindowContent::paint (juce::Graphics& g)
{
    g.fillAll (content.getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}
