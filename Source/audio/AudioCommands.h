#pragma once
// The engine's commands to the audio thread, one class each, in three steps: the sending thread
// makes the command (allocating, opening, preparing: prepare), the audio thread carries it out at
// the start of a block (apply), and the outgoing thread deletes it, holding whatever it replaced
// (retire: the destructor). Deleting a command completes its receipt, so a sender that waits for
// the receipt knows that the audio side has applied the command and that what it replaced is gone.
// The commands are not events: they have no time, no group and no repeat.

#include "audio/RecordingWriter.h"
#include "events/OutgoingItem.h"
#include "slots/PatchedAudioTransportSource.h"
#include "synths/MIDIAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vantorel
{

class AudioRecorder;
class CommandReturns;
class SlotControl;

enum class RecordingMode : std::int32_t { mono = 0, stereo = 1, mergeToMono = 2, mergeToStereo = 3 };

/** Shared by a command and its sender: set once the command has been applied and deleted. */
class CommandReceipt
{
public:
    /** Any thread but the audio thread. */
    void complete();
    /** The sender: true when completed within the time. */
    bool waitFor (int timeoutMs);

    /** Set by the audio side when it did not apply the command, before it hands it back. */
    std::atomic<bool> refused { false };

private:
    std::mutex mutex;
    std::condition_variable completed;
    bool done = false;
};

/** What a command may change on the audio side, and where it goes once done with. */
struct CommandTarget
{
    SlotControl& slots;
    AudioRecorder& recorder;
    const juce::OwnedArray<MIDIAudioSource>& synths;
    CommandReturns& returns;
};

/** The base of every command: carried out once on the audio side, deleted off it. A command is
    handed back to the outgoing thread (CommandReturns::retire) by whoever is done with it last. */
struct AudioCommand : Retirable
{
    ~AudioCommand() override;

    /** Audio thread (or its sender while no block renders): never allocates, frees or waits. */
    virtual void apply (CommandTarget& target) noexcept = 0;
    /** For the log, off the audio thread. */
    virtual juce::String describe() const = 0;

    const std::shared_ptr<CommandReceipt> receipt = std::make_shared<CommandReceipt>();
};

/** The slot stops (its fade renders in the block), then, after that block, takes the new chain
    when replace is set and moves to the position when one is given. Once applied, chain holds
    the replaced one. */
struct SlotSourceChange final : AudioCommand
{
    void apply (CommandTarget& target) noexcept override;
    juce::String describe() const override { return "Slot source of slot " + juce::String (slot); }

    std::uint64_t slot = 0;
    bool replace = false;
    std::unique_ptr<SourceChain> chain;
    double positionSeconds = -1.0;   // negative: stays where it is
};

/** The writer of the next recording; refused while a recording runs. Once applied, writer holds
    the replaced one, or this one when refused. */
struct RecordingFileChange final : AudioCommand
{
    void apply (CommandTarget& target) noexcept override;
    juce::String describe() const override { return "Recording file"; }

    std::unique_ptr<RecordingWriter> writer;
    RecordingMode mode = RecordingMode::mono;
    unsigned int channel = 0;
};

/** A4 for every synth, from this block on. */
struct MasterTuningChange final : AudioCommand
{
    explicit MasterTuningChange (float newHz) noexcept : hz (newHz) {}
    void apply (CommandTarget& target) noexcept override;
    juce::String describe() const override { return "Master tuning " + juce::String (hz); }

    const float hz;
};

} // namespace vantorel
