// The X declarations are needed here only.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "ui/StrandedEventWake.h"

namespace vantorel
{

namespace
{
    /*  JUCE reads X events only when the display connection's socket becomes readable. Every round
        trip JUCE makes outside that handler (XSync when a window is shown or raised, the checks while
        painting) moves events that have arrived meanwhile into Xlib's own queue, where no poll sees
        them: such an event (a close button pressed while the window is being drawn) then waits for
        the next X event, which on a quiet display may never come. When events wait in that queue,
        this sends one event to ourselves, so the socket turns readable and JUCE's handler drains
        the queue in order. Message thread only. */
    struct StrandedEventWake : juce::Timer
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
}

std::unique_ptr<juce::Timer> makeStrandedEventWake()
{
    return std::make_unique<StrandedEventWake>();
}

} // namespace vantorel
