#pragma once
// Our own rewrite of juce::BufferingAudioSource, under the name the engine has always used.
// Read-ahead for a streamed audio file: the file reader thread (a juce::TimeSliceThread)
// copies the source into a ring buffer ahead of the play position, and the audio thread
// plays out of the ring. The audio thread takes no lock and never reads the source's audio
// (it asks only its length and whether it loops, plain reads of a reader that is not moving,
// to place the play position): the valid span of the ring is published by the reader in a record the audio thread always
// finds whole (two sequence-locked records in turn), and a seek the ring cannot serve starts
// a new generation that the reader picks up. What is not read in time plays as silence, but
// the play position always advances, so a slow disk never shifts the file in time.
// The ring keeps this protocol of its own rather than the engine's hand-off: its data flows
// without end in blocks, not as replaced objects, and the reader must never wait for a block.
//
// prepareToPlay, releaseResources and the destructor register or unregister with the
// thread and allocate: never on the audio thread. getNextAudioBlock, setNextReadPosition
// and getNextReadPosition are real-time safe; wakeReader is for any other thread.

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

namespace vantorel
{

class PatchedBufferingAudioSource : public juce::PositionableAudioSource,
                                    private juce::TimeSliceClient
{
public:
    PatchedBufferingAudioSource (juce::PositionableAudioSource* source, juce::TimeSliceThread& thread,
                                 bool deleteSourceWhenDeleted, int numberOfSamplesToBuffer,
                                 int numberOfChannels = 2, bool prefillBufferOnPrepareToPlay = false);
    ~PatchedBufferingAudioSource() override;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    void setNextReadPosition (juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override { return source->getTotalLength(); }
    bool isLooping() const override { return source->isLooping(); }

    /** Any thread but the audio thread: has the reader look at the play position now. */
    void wakeReader();
    /** Audio thread side of wakeReader: true once after a seek the ring could not serve. */
    bool takeWakeRequest() noexcept { return wakeRequested.exchange (false, std::memory_order_acq_rel); }

    /** Any thread but the audio thread: waits until [position, position + length) is in the
        ring. For tests and tools that need the read-ahead complete. */
    bool waitUntilBuffered (juce::int64 position, int length, int timeoutMs);

    /** How far behind the furthest rendered position a seek may go and keep the ring's data. */
    static constexpr int keptBackwardSeek = 2048;

private:
    struct ValidRange
    {
        juce::int64 start = 0, end = 0;
        std::uint32_t generation = 0;
    };

    int useTimeSlice() override;
    bool readNextBufferChunk();
    void readBufferSection (juce::int64 start, int length, int bufferOffset);

    /** The generation of a range that could not be read consistently. */
    static constexpr std::uint32_t unpublished = 0xffffffffu;
    ValidRange loadValidRange() const noexcept;
    void publishValidRange (ValidRange range) noexcept;
    void startNewGeneration (juce::int64 position) noexcept;

    juce::OptionalScopedPointer<juce::PositionableAudioSource> source;
    juce::TimeSliceThread& backgroundThread;
    const int numberOfSamplesToBuffer, numberOfChannels;
    const bool prefill;
    juce::AudioBuffer<float> buffer;

    // The reader's record of what the ring holds, in source samples, and the generation of
    // play positions it was read for. Written only by the reader (or while unregistered), in
    // turns into one of two records, each sequence-locked.
    struct RangeRecord
    {
        std::atomic<std::uint32_t> sequence { 0 };
        std::atomic<juce::int64> start { 0 }, end { 0 };
        std::atomic<std::uint32_t> generation { 0 };
    };
    RangeRecord rangeRecords[2];
    std::atomic<std::uint32_t> currentRangeRecord { 0 };

    std::atomic<juce::int64> nextPlayPos { 0 };
    std::atomic<std::uint32_t> generation { 0 };
    juce::int64 furthestRendered = 0;       // audio side: highest position played out in this generation
    ValidRange lastSeenRange;               // audio side
    std::atomic<bool> wakeRequested { false };

    juce::CriticalSection callbackLock;     // reader thread and (un)preparing threads only
    bool wasSourceLooping = false;
    double sampleRate = 0;
    bool isPrepared = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchedBufferingAudioSource)
};

} // namespace vantorel
