#pragma once
// What a request changes on the audio side, made here and sent as a command: a slot's file
// (read and decoded here, never on the audio thread), its rewind or removal, a recording's
// writer, the master tuning. Responder thread (any thread but the audio thread).

#include "audio/AudioRecorder.h"
#include "audio/BlockClock.h"
#include "audio/CommandChannel.h"
#include "slots/AudioSlot.h"
#include "synths/MIDIAudioSource.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace vantorel
{

class AudioRequests
{
public:
    struct Parts
    {
        const juce::OwnedArray<AudioSlot>& slots;
        juce::TimeSliceThread& fileReaderThread;
        AudioRecorder& recorder;
        const BlockClock& clock;
        CommandChannel& channel;
        bool offline;
    };

    explicit AudioRequests (Parts parts);

    /** Files up to memoryLimitMs long with at most 2 channels are decoded into memory; longer
        ones are streamed (read ahead on the file reader thread when live). The reply waits until
        the audio thread has installed it (a playing slot fades out first). */
    juce::Result loadAudioFile (std::uint64_t slot, const juce::File& file, double positionMs, double memoryLimitMs);
    /** What loadAudioFile does with the decoded file: the source goes to the audio thread,
        read ahead when streamed, resampled from sourceRate. */
    juce::Result loadSource (std::uint64_t slot, std::unique_ptr<juce::PositionableAudioSource> source, const juce::File& file,
                             double sourceRate, bool heldInMemory, double positionMs);
    /** Stops the slot (after its fade) and moves it to the position, keeping its file. */
    juce::Result rewindAudioFile (std::uint64_t slot, double positionMs);
    juce::Result unloadAudioFile (std::uint64_t slot);

    /** Opens the file that the next StartRecording event records into; its writer is handed
        to the audio thread, which refuses it ("already recording") while a recording runs. */
    juce::Result initRecording (const juce::File& file, RecordingMode mode, unsigned int channel, const juce::StringPairArray& metadata);
    /** A4 in Hz for every synth, from the next block. Fails, changing nothing, outside the range
        the engine accepts, or when the command queue stayed full ("Audio thread busy"). */
    juce::Result setMasterTuning (float hz);

private:
    /** Replaces (replace) or moves (positionMs not negative) a slot's source; makeChain, when given,
        fills in the new chain under the delivery lock. */
    juce::Result sendSlotSourceChange (std::uint64_t slot, bool replace, double positionMs,
                                       const std::function<void (SlotSourceChange&)>& makeChain);
    std::uint64_t numSlots() const noexcept { return (std::uint64_t) parts.slots.size(); }

    Parts parts;
    juce::AudioFormatManager formatManager;
};

} // namespace vantorel
