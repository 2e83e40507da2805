#pragma once
// Our own rewrite of juce::AudioTransportSource, under the name the engine has always used.
// The transport of an audio slot: plays a positionable source (through read-ahead for
// streamed files, and a resampler when the file's rate differs from the device's) with a
// start offset inside the block, a gain and a pan that glide over one block, and a fade on
// every stop over the first 256 samples of the next block (the whole block when it is shorter).
//
// Threads: the render, start, stopWithoutWaiting, setPosition, setGain and setPan run on the
// audio thread (events); setSource, stop and releaseResources on the responder thread. The
// callback lock guards the source pointers and the render. The audio thread only ever tries
// it and never waits: the other threads hold it while they replace or rewind the source,
// and a slot in that moment stops anyway. The audio thread never sends a change message
// itself: it marks one pending, and deliverPendingChange (a background thread) sends it.

#include "slots/PatchedBufferingAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

class PatchedAudioTransportSource : public juce::PositionableAudioSource,
                                    public juce::ChangeBroadcaster
{
public:
    PatchedAudioTransportSource() = default;
    ~PatchedAudioTransportSource() override;

    /** Responder thread. Read-ahead of that many samples on the thread when both are given. */
    void setSource (juce::PositionableAudioSource* newSource, int readAheadSize = 0,
                    juce::TimeSliceThread* readAheadThread = nullptr, double sourceSampleRateToCorrectFor = 0.0,
                    int maxNumChannels = 2);

    /** Audio thread: plays from offset samples into the next block rendered. */
    void start (std::uint32_t offset = 0) noexcept;
    /** Audio thread: moves to the position, then plays as start does; startTime is the engine
        time the start stands for. Skipped (false) while another thread replaces or rewinds the
        source: that stops the slot, so the start counts as having come just before it. */
    bool startFrom (double seconds, std::uint32_t offset, double startTime) noexcept;
    /** Responder thread: asks for the fade-out and waits (1 s at most) for the audio thread to render it. */
    void stop();
    /** Audio thread: asks for the fade-out; stopTime is the engine time the stop stands for. */
    void stopWithoutWaiting (double stopTime);

    void setPosition (double seconds);
    double getCurrentPosition() const;
    double getLengthInSeconds() const;
    bool hasStreamFinished() const noexcept;

    void setGain (float newGain) noexcept;
    void setPan (float newPan) noexcept;
    void setPanRule (juce::dsp::PannerRule rule) noexcept;

    bool isPlaying() const noexcept { return playing.load(); }
    /** Any thread: the engine time of the latest start, stop or end of file the audio thread
        made; NaN when another thread stopped the slot last. */
    double getChangeTime() const noexcept { return changeTime.load (std::memory_order_acquire); }
    /** Audio thread, before each render: the engine time of the block's first sample, from
        which the end of a file is timed. */
    void setBlockStartTime (double milliseconds) noexcept { blockStartTime = milliseconds; }
    bool isStopped() const noexcept { return stopped.load(); }
    float getGain() const noexcept { return gain; }

    /** Any thread but the audio thread: has read-ahead look at the current position at once. */
    void wakeReader();
    /** Background thread: sends the change message the audio thread left pending, and wakes
        read-ahead after a seek it could not serve. */
    void deliverPendingChange();

    /** True when a read-ahead buffer sits between the source and the render. */
    bool isBuffered() const noexcept { return bufferingSource != nullptr; }
    /** The thread that sets the source, for tests and tools: waits until the read-ahead holds
        the next length samples. */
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
    void seekLocked (juce::int64 newPosition) noexcept;
    [[gnu::noinline]] static void flushResampler (juce::ResamplingAudioSource& resampler) noexcept;
    void startLocked (std::uint32_t offset, double startTime) noexcept;
    void markChangePending (double time) noexcept;
    double endOfFileTime (juce::int64 positionBefore, std::uint32_t offset) const noexcept;

    juce::PositionableAudioSource* source = nullptr;
    std::unique_ptr<juce::ResamplingAudioSource> resamplerSource;
    std::unique_ptr<PatchedBufferingAudioSource> bufferingSource;
    juce::PositionableAudioSource* positionableSource = nullptr;
    juce::AudioSource* masterSource = nullptr;

    // A spin lock: the audio thread only tries it, and a mutex's unlock may enter the kernel.
    juce::SpinLock callbackLock;
    // Guards the read-ahead pointer between setSource and deliverPendingChange; the audio
    // thread never takes it.
    juce::CriticalSection sourceLock;
    bool resampling = false;    // the resampler is used: the rates differ
    juce::dsp::PannerRule panRule = juce::dsp::PannerRule::balanced;
    float gain = 1.0f;
    float pan = 0.0f;
    float channelGains[2] { 1.0f, 1.0f };
    float previousChannelGains[2] { 1.0f, 1.0f };
    std::atomic<bool> playing { false };
    std::atomic<bool> stopped { true };
    std::atomic<bool> changePending { false };
    std::atomic<double> changeTime { std::numeric_limits<double>::quiet_NaN() };
    double blockStartTime = 0.0;   // audio thread only
    double sampleRate = 44100.0;
    double sourceSampleRate = 0.0;
    int blockSize = 128;
    int readAheadBufferSize = 0;
    bool isPrepared = false;
    std::uint32_t startOffset = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchedAudioTransportSource)
};
