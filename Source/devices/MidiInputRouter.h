#pragma once
// Routes MIDI from the enabled input devices by four switches: played on the first synth,
// published to the host as "midi" messages, and collected for the MIDI monitor. A clock message
// stops at the first switch when ignored, and is never played. Two ways in:
// - handleIncomingMidiMessage: a MIDI input thread of JUCE's devices; played at the start of
//   the engine's next block.
// - handleJackMidi: JACK's real-time thread, just before the engine renders that same block;
//   played at the event's own frame. Publishing and collecting are then left to the router's
//   own thread: the event reaches it through preallocated room (no allocation, no lock).
// handOverToMonitor runs on the message thread. The switches are written on the message thread
// and read anywhere.

#include "devices/JackAudioDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class Vantorel;

class MidiInputRouter : public JackAudioDevices::MidiReceiver
{
public:
    /** monitorUpdate: any thread but JACK's real-time one; makes the message thread call
        handOverToMonitor soon. */
    MidiInputRouter (Vantorel& engine, std::function<void()> monitorUpdate);
    ~MidiInputRouter() override;

    /** A MIDI input thread of JUCE's devices. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message);

    /** JACK's real-time thread: no allocation, no lock. */
    void handleJackMidi (const std::uint8_t* data, std::size_t size, int frame) noexcept override;

    using Monitor = std::function<void (juce::Array<juce::MidiMessage>&)>;
    /** Message thread: takes the messages collected so far and hands them to monitor when the
        display switch is on and there is a monitor; otherwise they are dropped. */
    void handOverToMonitor (const Monitor& monitor);

    /** Any thread: no message waits for the monitor. */
    bool hasNothingPending() const
    {
        const juce::ScopedLock sl (monitorLock);
        return pendingMonitorMessages.isEmpty();
    }

    /** Message thread: ends the router's thread; nothing is published after this returns. */
    void stop();

    std::atomic<bool> publishIncomingMidi { true };
    std::atomic<bool> playIncomingMidi { true };
    std::atomic<bool> displayIncomingMidi { true };
    std::atomic<bool> ignoreMidiClock { true };

    /** Longest JACK message that is published and shown; a longer one (SysEx) is only counted. */
    static constexpr std::size_t maxJackMessageBytes = 64;
    /** JACK messages not published for want of room or for their length. Any thread. */
    std::uint64_t getNumJackMessagesDropped() const noexcept { return jackDropped.load (std::memory_order_relaxed); }

private:
    struct JackEvent
    {
        std::uint8_t data[maxJackMessageBytes];
        std::uint32_t size;
        double timeStampSeconds;
    };

    /** Whatever comes after playing: publish and collect for the monitor. */
    void deliver (const juce::MidiMessage& message);
    void deliverJackEvents();

    Vantorel& engine;
    const std::function<void()> monitorUpdate;

    juce::CriticalSection monitorLock;
    juce::Array<juce::MidiMessage> pendingMonitorMessages;

    moodycamel::BlockingReaderWriterQueue<JackEvent> jackEvents { 1024 };
    std::atomic<std::uint64_t> jackDropped { 0 };
    std::atomic<bool> stopping { false };
    std::unique_ptr<juce::Thread> jackThread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiInputRouter)
};
