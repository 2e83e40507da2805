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
// Each input is played as a live input of its own (JACK's MIDI ports first, then JUCE's devices
// by identifier), so that when one stops being played (disabled, unplugged, its port gone, or the
// Play switch off) the engine lets go of the notes and pedals it holds.

#include "audio/LiveInputNotes.h"
#include "devices/JackAudioDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <readerwriterqueue/readerwriterqueue.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vantorel
{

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
    /** The same for the input with this identifier (JUCE's devices deliver so; tests too). */
    void handleIncomingMidiMessage (const juce::String& inputIdentifier, const juce::MidiMessage& message);

    /** JACK's real-time thread: no allocation, no lock. */
    void handleJackMidi (int port, const std::uint8_t* data, std::size_t size, int frame) noexcept override;

    /** Any thread, no lock: the source of that JACK port left it. */
    void jackMidiPortLeft (int port) noexcept override;
    /** Message thread: the JUCE input with this identifier was disabled or unplugged. One that
        never played anything has nothing to let go of. */
    void inputStopped (const juce::String& inputIdentifier);

    /** Message thread: the Play switch. Switched off, every input lets go of what it holds. */
    void setPlayIncomingMidi (bool play) noexcept;
    bool isPlayingIncomingMidi() const noexcept { return playIncomingMidi.load(); }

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

    /** Message thread, once no device calls handleJackMidi any more: ends the router's thread;
        nothing is published after this returns. */
    void stop();

    std::atomic<bool> publishIncomingMidi { true };
    std::atomic<bool> displayIncomingMidi { true };
    std::atomic<bool> ignoreMidiClock { true };

    /** Live input numbers: JACK's ports, then as many JUCE devices; further JUCE devices share
        the last number. */
    static constexpr int numJackInputs = JackAudioDevices::maxMidiInputPorts;
    static constexpr int numJuceInputs = LiveInputNotes::numInputs - numJackInputs;
    static_assert (numJuceInputs > 0);

    /** Longest JACK message that is published and shown; a longer one (SysEx) is only counted. */
    static constexpr std::size_t maxJackMessageBytes = 64;
    /** JACK messages not published for want of room or for their length. Any thread. */
    std::uint64_t getNumJackMessagesDropped() const noexcept { return jackDropped.load (std::memory_order_relaxed); }

private:
    struct JackEvent
    {
        std::uint8_t data[maxJackMessageBytes];
        std::uint32_t size = 0;   // 0: only wakes the thread
        double timeStampSeconds = 0;
    };

    /** The live input number of a JUCE device: the one it had, else a free one. */
    int juceInputNumber (const juce::String& identifier);

    /** Whatever comes after playing: publish and collect for the monitor. */
    void deliver (const juce::MidiMessage& message);
    void deliverJackEvents();

    Vantorel& engine;
    const std::function<void()> monitorUpdate;
    std::atomic<bool> playIncomingMidi { true };

    struct JuceInput
    {
        juce::String identifier;
        bool used = false;
    };
    juce::CriticalSection juceInputsLock;
    std::array<JuceInput, numJuceInputs> juceInputs;

    juce::CriticalSection monitorLock;
    juce::Array<juce::MidiMessage> pendingMonitorMessages;

    moodycamel::BlockingReaderWriterQueue<JackEvent> jackEvents { 1024 };
    std::atomic<std::uint64_t> jackDropped { 0 };
    std::atomic<bool> stopping { false };
    std::unique_ptr<juce::Thread> jackThread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiInputRouter)
};

} // namespace vantorel
