#pragma once
// Our own rewrite of juce::AudioTransportSource, under the name the engine has always used.
// The transport of an audio slot: plays a positionable source (through read-ahead for
// streamed files, and a resampler when the file's rate differs from the device's) with a
// start offset inside the block, a gain and a pan that glide over one block, and a fade on
// every stop over the first 256 samples of the next block (the whole block when it is shorter).
//
// Threads: what the transport plays is a SourceChain, built and prepared on another thread
// (makeChain), swapped in by the audio thread (swapChain) and deleted off it: the audio thread
// alone reads the installed chain, so the render takes no lock. The render, starts, stops,
// seeks, gain and pan run on the audio thread (events); setSource and prepareToPlay only while
// no block renders. Each start, stop and end of file the audio thread makes goes out at once,
// with its own engine time, as a notice on the outgoing queue (publishChangesTo), in order.

#include "events/OutgoingEventQueue.h"
#include "slots/PatchedBufferingAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

namespace vantorel
{

/** What a transport plays: a source with its read-ahead and resampler, prepared for the
    transport's rate. Deleted off the audio thread (it releases the source's resources). */
struct SourceChain
{
    SourceChain() = default;
    ~SourceChain();

    std::unique_ptr<juce::PositionableAudioSource> ownedSource;   // null when the caller owns it
    std::unique_ptr<PatchedBufferingAudioSource> buffering;
    std::unique_ptr<juce::ResamplingAudioSource> resampler;
    juce::PositionableAudioSource* positionable = nullptr;         // what is read and sought
    juce::AudioSource* master = nullptr;                           // what renders
    double sourceSampleRate = 0.0;
    bool resampling = false;                                       // the rates differ
    bool prepared = false;

    JUCE_DECLARE_NON_COPYABLE (SourceChain)
};

class PatchedAudioTransportSource : public juce::PositionableAudioSource
{
public:
    PatchedAudioTransportSource() = default;
    ~PatchedAudioTransportSource() override;

    /** Any thread but the audio thread, while the transport's rate does not change (the main
        audio source builds chains under the lock it prepares under): a chain for the source,
        prepared at the transport's rate. Read-ahead of that many samples on the thread when
        both are given; owned is the source itself when the chain is to own it. */
    std::unique_ptr<SourceChain> makeChain (juce::PositionableAudioSource* source, std::unique_ptr<juce::PositionableAudioSource> owned,
                                            int readAheadSize = 0, juce::TimeSliceThread* readAheadThread = nullptr,
                                            double sourceSampleRateToCorrectFor = 0.0, int maxNumChannels = 2) const;
    /** Audio thread (or no block rendering): installs the chain and gives back the one it
        replaces, which must be deleted off the audio thread. A replaced source stops at once. */
    void swapChain (std::unique_ptr<SourceChain>& chain) noexcept;
    /** Only while no block renders: makeChain, swapChain and the old chain deleted. */
    void setSource (juce::PositionableAudioSource* newSource, int readAheadSize = 0,
                    juce::TimeSliceThread* readAheadThread = nullptr, double sourceSampleRateToCorrectFor = 0.0,
                    int maxNumChannels = 2);
    bool hasSource() const noexcept { return chain != nullptr; }

    /** Audio thread: plays from offset samples into the next block rendered. */
    void start (std::uint32_t offset = 0) noexcept;
    /** Audio thread: moves to the position, then plays as start does; startTime is the engine
        time the start stands for. False, and nothing changes, when there is no source. */
    bool startFrom (double seconds, std::uint32_t offset, double startTime) noexcept;
    /** Audio thread: asks for the fade-out; stopTime is the engine time the stop stands for. */
    void stopWithoutWaiting (double stopTime) noexcept;
    /** Audio thread: asks for the fade-out of a stop another thread asked for, at the engine time
        of the block it is applied in. */
    void stopForChange (double blockTime) noexcept;

    /** Before the first block: every start, stop and end of file is handed to the queue as a
        PlaybackStarted or PlaybackStopped notice of the slot. Without it nothing is said (offline). */
    void publishChangesTo (OutgoingEventQueue& queue, std::uint8_t slot) noexcept { notices = &queue; slotNumber = slot; }

    void setPosition (double seconds);
    double getCurrentPosition() const;
    double getLengthInSeconds() const;
    bool hasStreamFinished() const noexcept;

    void setGain (float newGain) noexcept;
    void setPan (float newPan) noexcept;
    void setPanRule (juce::dsp::PannerRule rule) noexcept;

    bool isPlaying() const noexcept { return playing.load(); }
    /** Audio thread, before each render: the engine time of the block's first sample, from
        which the end of a file is timed. */
    void setBlockStartTime (double milliseconds) noexcept { blockStartTime = milliseconds; }
    bool isStopped() const noexcept { return stopped.load(); }
    float getGain() const noexcept { return gain; }

    /** While the chain does not change (tests and tools): true when a read-ahead buffer sits
        between the source and the render. */
    bool isBuffered() const noexcept { return chain != nullptr && chain->buffering != nullptr; }
    /** While the chain does not change (tests and tools): waits until the read-ahead holds the
        next length samples. */
    bool waitUntilBuffered (int length, int timeoutMs);

    //==============================================================================
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void releaseMasterResources();
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    void setNextReadPosition (juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override;
    bool isLooping() const override;

    static constexpr int fadeOutLength = 256;

private:
    void updateChannelGains() noexcept;
    /** The gain and pan glide from the previous block's values to the current ones. */
    void applyChannelGains (const juce::AudioSourceChannelInfo& info) noexcept;
    void seek (juce::int64 newPosition) noexcept;
    [[gnu::noinline]] static void flushResampler (juce::ResamplingAudioSource& resampler) noexcept;
    void startAt (std::uint32_t offset, double startTime) noexcept;
    void notifyChange (bool started, double time) noexcept;
    double endOfFileTime (juce::int64 positionBefore, std::uint32_t offset) const noexcept;

    std::unique_ptr<SourceChain> chain;     // audio thread, or while no block renders
    juce::dsp::PannerRule panRule = juce::dsp::PannerRule::balanced;
    float gain = 1.0f;
    float pan = 0.0f;
    float channelGains[2] { 1.0f, 1.0f };
    float previousChannelGains[2] { 1.0f, 1.0f };
    std::atomic<bool> playing { false };
    std::atomic<bool> stopped { true };
    OutgoingEventQueue* notices = nullptr;
    std::uint8_t slotNumber = 0;
    double blockStartTime = 0.0;   // audio thread only
    double sampleRate = 44100.0;
    int blockSize = 128;
    bool isPrepared = false;
    std::uint32_t startOffset = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchedAudioTransportSource)
};

} // namespace vantorel
