#pragma once
// What the engine's object-carrying event kinds carry into the audio thread and back. The
// sending thread builds the object (allocating, opening, preparing); the audio thread applies
// it at the start of a block and hands it, holding whatever it replaced, to the outgoing
// thread, where it is deleted. Deleting a command completes its receipt, so a sender that
// waits for the receipt knows that the audio side has applied the command and that what it
// replaced is gone.

#include "audio/RecordingWriter.h"
#include "scheduling/ScheduledEvent.h"
#include "slots/PatchedAudioTransportSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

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

/** The base of every command: its receipt completes when it is deleted. */
struct AudioCommand : ScheduledEvent::Carried
{
    ~AudioCommand() override;

    const std::shared_ptr<CommandReceipt> receipt = std::make_shared<CommandReceipt>();
};

/** SlotSource: the slot stops (its fade renders in the block), then, after that block, takes
    the new chain when replace is set and moves to the position when one is given. On the way
    back, chain holds the replaced one. */
struct SlotSourceChange : AudioCommand
{
    std::uint64_t slot = 0;
    bool replace = false;
    std::unique_ptr<SourceChain> chain;
    double positionSeconds = -1.0;   // negative: stays where it is
};

/** RecordingFile: the writer of the next recording; refused while a recording runs. On the
    way back, writer holds the replaced one, or this one when refused. */
struct RecordingFileChange : AudioCommand
{
    std::unique_ptr<RecordingWriter> writer;
    RecordingMode mode = RecordingMode::mono;
    unsigned int channel = 0;
};
