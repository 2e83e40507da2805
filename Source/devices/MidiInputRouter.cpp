/*
 * Incoming MIDI takes two paths that meet in deliver: a JUCE message gets there on its own input
 * thread, a JACK message is copied into jackEvents and picked up by the thread running
 * deliverJackEvents. Playing comes before that, on the calling thread, so a JACK message that is
 * too long or finds the queue full misses only publishing and the monitor. deliver collects under
 * monitorLock and calls monitorUpdate; handOverToMonitor later empties the list. stop must follow
 * the last handleJackMidi, because it enqueues on the same single-producer queue.
 */
#include "devices/MidiInputRouter.h"

#include "events/ExtendedMidiMessage.h"
#include "util/Misc.h"
#include "control/Vantorel.h"

#include <cstring>

namespace vantorel
{

namespace
{
    constexpr std::uint8_t midiClock = 0xf8;

    class CallingThread final : public juce::Thread
    {
    public:
        CallingThread (const juce::String& name, std::function<void()> work) : juce::Thread (name), body (std::move (work)) {}
        void run() override { body(); }

    private:
        std::function<void()> body;
    };
}

MidiInputRouter::MidiInputRouter (Vantorel& e, std::function<void()> update)
    : engine (e), monitorUpdate (std::move (update))
{
    // Started in the body, once the queue and the stopping flag that the thread reads are built.
    jackThread = std::make_unique<CallingThread> ("JACK MIDI Input", [this] { deliverJackEvents(); });
    jackThread->startThread();
}

MidiInputRouter::~MidiInputRouter() { stop(); }

void MidiInputRouter::stop()
{
    // The destructor calls stop again after an explicit call; the second one ends here.
    if (jackThread == nullptr)
        return;
    stopping = true;
    // No device produces any more (the JACK device is closed first): an empty event wakes the
    // thread now instead of at the end of its wait.
    jackEvents.try_enqueue (JackEvent {});
    // -1 waits without limit, so the thread is never killed in the middle of deliver.
    jackThread->stopThread (-1);
    jackThread.reset();
}

//==============================================================================
void MidiInputRouter::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    handleIncomingMidiMessage (source != nullptr ? source->getIdentifier() : juce::String(), message);
}

void MidiInputRouter::handleIncomingMidiMessage (const juce::String& inputIdentifier, const juce::MidiMessage& message)
{
    const bool isClock = message.getRawDataSize() > 0 && message.getRawData()[0] == midiClock;
    if (isClock && ignoreMidiClock)
        return;
    // The clock is ruled out first, so a device that sends nothing else takes up no input number.
    if (! isClock && playIncomingMidi)
        engine.getAudioSource().toAudioFromLiveInput (numJackInputs + juceInputNumber (inputIdentifier), ExtendedMidiMessage (message));
    deliver (message);
}

void MidiInputRouter::handleJackMidi (int port, const std::uint8_t* data, std::size_t size, int frame) noexcept
{
    if (size == 0)
        return;
    const bool isClock = data[0] == midiClock;
    if (isClock && ignoreMidiClock)
        return;
    // Bytes the message lacks are played as zero: c0 05 goes out as c0 05 00.
    if (! isClock && playIncomingMidi)
        engine.getAudioSource().toAudioLiveMidi (port, { data[0], size > 1 ? data[1] : std::uint8_t (0), size > 2 ? data[2] : std::uint8_t (0), 0 }, frame);

    // Keeps the copy below within the event's fixed array: 64 bytes still fit, 65 are counted as
    // dropped.
    if (size > maxJackMessageBytes)
    {
        jackDropped.fetch_add (1, std::memory_order_relaxed);
        return;
    }
    JackEvent event;
    std::memcpy (event.data, data, size);
    event.size = (std::uint32_t) size;
    // The clock JUCE's own MIDI inputs stamp their messages with.
    event.timeStampSeconds = juce::Time::getMillisecondCounterHiRes() * 0.001;
    if (! jackEvents.try_enqueue (event))
        jackDropped.fetch_add (1, std::memory_order_relaxed);
}

void MidiInputRouter::jackMidiPortLeft (int port) noexcept
{
    // A number past the JACK range would release the notes of a JUCE device.
    if (port >= 0 && port < numJackInputs)
        engine.getAudioSource().stopLiveInput (port);
}

int MidiInputRouter::juceInputNumber (const juce::String& identifier)
{
    const juce::ScopedLock sl (juceInputsLock);
    int free = -1;
    for (int i = 0; i < numJuceInputs; ++i)
    {
        const auto& input = juceInputs[(size_t) i];
        if (input.used && input.identifier == identifier)
            return i;
        // The first free place is only remembered, as the identifier may sit further on: with
        // place 0 freed and the device in place 1, the answer is 1.
        if (! input.used && free < 0)
            free = i;
    }
    if (free < 0)
        return numJuceInputs - 1;
    juceInputs[(size_t) free] = { identifier, true };
    return free;
}

void MidiInputRouter::inputStopped (const juce::String& identifier)
{
    const juce::ScopedLock sl (juceInputsLock);
    for (int i = 0; i < numJuceInputs; ++i)
    {
        auto& input = juceInputs[(size_t) i];
        if (input.used && input.identifier == identifier)
        {
            // Freed and released under one lock, so no other device can be given this number
            // before its notes are stopped.
            input = {};
            engine.getAudioSource().stopLiveInput (numJackInputs + i);
        }
    }
}

// exchange returns the previous setting, so only a change from on to off reaches the release.
void MidiInputRouter::setPlayIncomingMidi (bool play) noexcept
{
    // Off before the release: nothing played after it can sound on.
    if (! playIncomingMidi.exchange (play) || play)
        return;
    engine.getAudioSource().stopAllLiveInputs();
}

void MidiInputRouter::deliverJackEvents()
{
    JackEvent event;
    // The wait is in microseconds, 50 ms at most; a timeout or an empty event just leads back to
    // this test.
    while (! stopping.load())
        // Waits with a bound only so that stop is seen: the real-time thread cannot be asked to wake it.
        if (jackEvents.wait_dequeue_timed (event, std::int64_t (50000)) && event.size > 0)
            deliver (juce::MidiMessage (event.data, (int) event.size, event.timeStampSeconds));
}

void MidiInputRouter::deliver (const juce::MidiMessage& message)
{
    if (publishIncomingMidi)
        engine.publishMidiMessage (midiMessageToInteger (message));
    {
        // The lock ends before monitorUpdate, so the message thread it prompts need not wait for
        // this one.
        const juce::ScopedLock sl (monitorLock);
        pendingMonitorMessages.add (message);
    }
    if (monitorUpdate)
        monitorUpdate();
}

void MidiInputRouter::handOverToMonitor (const Monitor& monitor)
{
    juce::Array<juce::MidiMessage> messages;
    {
        // Swapped out even when nothing is shown, so the list cannot pile up; monitor then runs
        // without holding up the input threads.
        const juce::ScopedLock sl (monitorLock);
        messages.swapWith (pendingMonitorMessages);
    }
    if (displayIncomingMidi && monitor && ! messages.isEmpty())
        monitor (messages);
}

} // namespace vantorel
