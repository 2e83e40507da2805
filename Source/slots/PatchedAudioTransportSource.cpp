#include "slots/PatchedAudioTransportSource.h"

#include "scheduling/EffectParameters.h"

#include <cmath>

PatchedAudioTransportSource::~PatchedAudioTransportSource()
{
    setSource (nullptr);
    releaseMasterResources();
}

//==============================================================================
void PatchedAudioTransportSource::setSource (juce::PositionableAudioSource* newSource, int readAheadSize,
                                             juce::TimeSliceThread* readAheadThread, double sourceSampleRateToCorrectFor,
                                             int maxNumChannels)
{
    if (source == newSource)
    {
        if (source == nullptr)
            return;
        setSource (nullptr);
    }

    std::unique_ptr<PatchedBufferingAudioSource> newBufferingSource;
    std::unique_ptr<juce::ResamplingAudioSource> newResamplerSource;
    juce::PositionableAudioSource* newPositionableSource = nullptr;
    juce::AudioSource* newMasterSource = nullptr;
    bool newResampling = false;

    if (newSource != nullptr)
    {
        newPositionableSource = newSource;
        if (readAheadSize > 0 && readAheadThread != nullptr)
        {
            newBufferingSource = std::make_unique<PatchedBufferingAudioSource> (newSource, *readAheadThread, false,
                                                                                readAheadSize, maxNumChannels, false);
            newPositionableSource = newBufferingSource.get();
        }

        newPositionableSource->setNextReadPosition (0);

        if (sourceSampleRateToCorrectFor > 0)
        {
            newResamplerSource = std::make_unique<juce::ResamplingAudioSource> (newPositionableSource, false, maxNumChannels);
            newMasterSource = newResamplerSource.get();
        }
        else
        {
            newMasterSource = newPositionableSource;
        }

        if (isPrepared)
        {
            if (newResamplerSource != nullptr)
            {
                newResamplerSource->setResamplingRatio (sourceSampleRateToCorrectFor / sampleRate);
                newResampling = std::abs (sourceSampleRateToCorrectFor - sampleRate) > 1.0e-9;
            }
            newMasterSource->prepareToPlay (blockSize, sampleRate);
        }
    }

    auto* oldMasterSource = masterSource;
    {
        const juce::ScopedLock sourceLocked (sourceLock);
        const juce::SpinLock::ScopedLockType sl (callbackLock);
        source = newSource;
        std::swap (resamplerSource, newResamplerSource);
        std::swap (bufferingSource, newBufferingSource);
        masterSource = newMasterSource;
        positionableSource = newPositionableSource;
        readAheadBufferSize = readAheadSize;
        sourceSampleRate = sourceSampleRateToCorrectFor;
        resampling = newResampling;
        playing = false;
        startOffset = 0;
    }

    // The old chain leaves the render first; it is released and deleted only then.
    if (oldMasterSource != nullptr)
        oldMasterSource->releaseResources();
    newResamplerSource.reset();
    newBufferingSource.reset();
}

//==============================================================================
void PatchedAudioTransportSource::start (std::uint32_t offset) noexcept
{
    const juce::SpinLock::ScopedTryLockType sl (callbackLock);
    if (sl.isLocked())
        startLocked (offset, blockStartTime + offset * 1000.0 / sampleRate);
}

bool PatchedAudioTransportSource::startFrom (double seconds, std::uint32_t offset, double startTime) noexcept
{
    const juce::SpinLock::ScopedTryLockType sl (callbackLock);
    if (! sl.isLocked())
        return false;
    if (sampleRate > 0.0)
        seekLocked ((juce::int64) std::llround (seconds * sampleRate));
    startLocked (offset, startTime);
    return true;
}

void PatchedAudioTransportSource::startLocked (std::uint32_t offset, double startTime) noexcept
{
    if (playing.load() || masterSource == nullptr)
        return;

    playing = true;
    stopped = false;
    startOffset = offset;
    // Gain and pan set while stopped hold from the first sample: a glide needs sound before it.
    previousChannelGains[0] = channelGains[0];
    previousChannelGains[1] = channelGains[1];
    markChangePending (startTime);
}

void PatchedAudioTransportSource::markChangePending (double time) noexcept
{
    // The time first: whoever sees the change pending must find its time.
    changeTime.store (time, std::memory_order_release);
    changePending.store (true, std::memory_order_release);
}

void PatchedAudioTransportSource::stop()
{
    if (! playing.load())
        return;

    playing = false;
    changeTime.store (std::numeric_limits<double>::quiet_NaN(), std::memory_order_release);
    for (int i = 0; i < 500 && ! stopped.load(); ++i)
        juce::Thread::sleep (2);
    sendChangeMessage();
}

void PatchedAudioTransportSource::stopWithoutWaiting (double stopTime)
{
    playing = false;
    markChangePending (stopTime);
}

void PatchedAudioTransportSource::deliverPendingChange()
{
    if (changePending.exchange (false, std::memory_order_acq_rel))
        sendChangeMessage();

    const juce::ScopedLock sourceLocked (sourceLock);
    if (bufferingSource != nullptr && bufferingSource->takeWakeRequest())
        bufferingSource->wakeReader();
}

void PatchedAudioTransportSource::wakeReader()
{
    const juce::ScopedLock sourceLocked (sourceLock);
    if (bufferingSource != nullptr)
        bufferingSource->wakeReader();
}

bool PatchedAudioTransportSource::waitUntilBuffered (int length, int timeoutMs)
{
    // No lock while waiting: the reader thread passes through sourceLock. Only this thread
    // changes the source, so the pointer stays valid.
    if (bufferingSource == nullptr)
        return true;
    return bufferingSource->waitUntilBuffered (bufferingSource->getNextReadPosition(), length, timeoutMs);
}

//==============================================================================
void PatchedAudioTransportSource::setPosition (double seconds)
{
    if (sampleRate > 0.0)
        setNextReadPosition ((juce::int64) std::llround (seconds * sampleRate));
}

double PatchedAudioTransportSource::getCurrentPosition() const
{
    return sampleRate > 0.0 ? (double) getNextReadPosition() / sampleRate : 0.0;
}

double PatchedAudioTransportSource::getLengthInSeconds() const
{
    return sampleRate > 0.0 ? (double) getTotalLength() / sampleRate : 0.0;
}

bool PatchedAudioTransportSource::hasStreamFinished() const noexcept
{
    return ! playing.load() && stopped.load();
}

void PatchedAudioTransportSource::setNextReadPosition (juce::int64 newPosition)
{
    const juce::SpinLock::ScopedLockType sl (callbackLock);
    seekLocked (newPosition);
}

void PatchedAudioTransportSource::seekLocked (juce::int64 newPosition) noexcept
{
    if (positionableSource == nullptr)
        return;

    if (sampleRate > 0.0 && sourceSampleRate > 0.0)
        newPosition = (juce::int64) ((double) newPosition * sourceSampleRate / sampleRate);

    positionableSource->setNextReadPosition (newPosition);
    if (resampling)
        flushResampler (*resamplerSource);
}

void PatchedAudioTransportSource::flushResampler (juce::ResamplingAudioSource& resampler) noexcept
{
    // A frame of its own (never inlined, never a tail call) names JUCE's resampler lock in the
    // realtime job's suppressions: JUCE's flushBuffers ends in a tail call to the unlock.
    resampler.flushBuffers();
    asm volatile ("" ::: "memory");
}

juce::int64 PatchedAudioTransportSource::getNextReadPosition() const
{
    const juce::SpinLock::ScopedLockType sl (callbackLock);
    if (positionableSource == nullptr)
        return 0;

    const auto position = positionableSource->getNextReadPosition();
    return sampleRate > 0.0 && sourceSampleRate > 0.0 ? (juce::int64) ((double) position * sampleRate / sourceSampleRate) : position;
}

juce::int64 PatchedAudioTransportSource::getTotalLength() const
{
    const juce::SpinLock::ScopedLockType sl (callbackLock);
    if (positionableSource == nullptr)
        return 0;

    const auto length = positionableSource->getTotalLength();
    return sampleRate > 0.0 && sourceSampleRate > 0.0 ? (juce::int64) ((double) length * sampleRate / sourceSampleRate) : length;
}

bool PatchedAudioTransportSource::isLooping() const
{
    const juce::SpinLock::ScopedLockType sl (callbackLock);
    return positionableSource != nullptr && positionableSource->isLooping();
}

//==============================================================================
void PatchedAudioTransportSource::setGain (float newGain) noexcept
{
    gain = newGain;
    updateChannelGains();
}

void PatchedAudioTransportSource::setPan (float newPan) noexcept
{
    pan = std::isfinite (newPan) ? juce::jlimit ((float) SlotParameters::minimumPan, (float) SlotParameters::maximumPan, newPan) : 0.0f;
    updateChannelGains();
}

void PatchedAudioTransportSource::setPanRule (juce::dsp::PannerRule rule) noexcept
{
    panRule = rule;
    updateChannelGains();
}

void PatchedAudioTransportSource::updateChannelGains() noexcept
{
    using Rule = juce::dsp::PannerRule;
    const float p = (pan + 1.0f) * 0.5f;
    const float halfPi = juce::MathConstants<float>::halfPi;
    float left, right, boost;

    switch (panRule)
    {
        case Rule::linear:          left = 1.0f - p; right = p; boost = 2.0f; break;
        case Rule::sin3dB:          left = std::sin ((1.0f - p) * halfPi); right = std::sin (p * halfPi); boost = std::sqrt (2.0f); break;
        case Rule::sin4p5dB:        left = std::pow (std::sin ((1.0f - p) * halfPi), 1.5f); right = std::pow (std::sin (p * halfPi), 1.5f);
                                    boost = std::pow (2.0f, 0.75f); break;
        case Rule::sin6dB:          left = std::pow (std::sin ((1.0f - p) * halfPi), 2.0f); right = std::pow (std::sin (p * halfPi), 2.0f);
                                    boost = 2.0f; break;
        case Rule::squareRoot3dB:   left = std::sqrt (1.0f - p); right = std::sqrt (p); boost = std::sqrt (2.0f); break;
        case Rule::squareRoot4p5dB: left = std::pow (std::sqrt (1.0f - p), 1.5f); right = std::pow (std::sqrt (p), 1.5f);
                                    boost = std::pow (2.0f, 0.75f); break;
        case Rule::balanced:
        default:                    left = std::min (0.5f, 1.0f - p); right = std::min (0.5f, p); boost = 2.0f; break;
    }

    channelGains[0] = boost * gain * left;
    channelGains[1] = boost * gain * right;
}

//==============================================================================
void PatchedAudioTransportSource::prepareToPlay (int samplesPerBlockExpected, double newSampleRate)
{
    const juce::SpinLock::ScopedLockType sl (callbackLock);
    sampleRate = newSampleRate;
    blockSize = samplesPerBlockExpected;

    if (resamplerSource != nullptr && sourceSampleRate > 0.0)
    {
        resamplerSource->setResamplingRatio (sourceSampleRate / sampleRate);
        resampling = std::abs (sourceSampleRate - sampleRate) > 1.0e-9;
    }
    if (masterSource != nullptr)
        masterSource->prepareToPlay (samplesPerBlockExpected, newSampleRate);

    isPrepared = true;
}

void PatchedAudioTransportSource::releaseResources()
{
    releaseMasterResources();
}

void PatchedAudioTransportSource::releaseMasterResources()
{
    const juce::SpinLock::ScopedLockType sl (callbackLock);
    if (masterSource != nullptr)
        masterSource->releaseResources();
    isPrepared = false;
}

double PatchedAudioTransportSource::endOfFileTime (juce::int64 positionBefore, std::uint32_t offset) const noexcept
{
    // The file's last sample was read in this block: it ends after what was left of it.
    auto remaining = (double) std::max<juce::int64> (0, positionableSource->getTotalLength() - positionBefore);
    if (resampling && sourceSampleRate > 0.0)
        remaining *= sampleRate / sourceSampleRate;
    return blockStartTime + ((double) offset + remaining) * 1000.0 / sampleRate;
}

void PatchedAudioTransportSource::applyChannelGains (const juce::AudioSourceChannelInfo& info) noexcept
{
    auto& buffer = *info.buffer;
    const int n = info.numSamples;
    if (buffer.hasBeenCleared() || n <= 0)
        return;

    int channel = 0;
    if (buffer.getNumChannels() >= 2)
    {
        // Both sides in one pass when either glides: each ramp adds its step after every
        // sample, as AudioBuffer::applyGainRamp does.
        const float from[2] { previousChannelGains[0], previousChannelGains[1] };
        const float to[2] { channelGains[0], channelGains[1] };
        if (from[0] != to[0] || from[1] != to[1])
        {
            float* left = buffer.getWritePointer (0, info.startSample);
            float* right = buffer.getWritePointer (1, info.startSample);
            float leftGain = from[0], rightGain = from[1];
            const float leftStep = from[0] != to[0] ? (to[0] - from[0]) / (float) n : 0.0f;
            const float rightStep = from[1] != to[1] ? (to[1] - from[1]) / (float) n : 0.0f;
            for (int i = 0; i < n; ++i)
            {
                left[i] *= leftGain;
                right[i] *= rightGain;
                leftGain += leftStep;
                rightGain += rightStep;
            }
        }
        else
        {
            buffer.applyGain (0, info.startSample, n, to[0]);
            buffer.applyGain (1, info.startSample, n, to[1]);
        }
        channel = 2;
    }

    for (; channel < buffer.getNumChannels(); ++channel)
    {
        const int side = channel % 2;
        buffer.applyGainRamp (channel, info.startSample, n, previousChannelGains[side], channelGains[side]);
    }
}

void PatchedAudioTransportSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const juce::SpinLock::ScopedTryLockType sl (callbackLock);
    if (! sl.isLocked())
    {
        // Another thread is replacing or rewinding the source, which stops the slot: this
        // block is silent rather than late.
        info.clearActiveBufferRegion();
        return;
    }

    if (masterSource != nullptr && ! stopped.load())
    {
        // At equal rates the resampler would only copy: the positionable source renders directly.
        auto* renderSource = resampling ? masterSource : static_cast<juce::AudioSource*> (positionableSource);
        const int n = info.numSamples;
        const auto positionBefore = positionableSource->getNextReadPosition();
        const auto offsetBefore = startOffset;

        if (startOffset > 0)
        {
            if (startOffset < (std::uint32_t) n)
            {
                const int offset = (int) startOffset;
                info.buffer->clear (info.startSample, offset);
                renderSource->getNextAudioBlock ({ info.buffer, info.startSample + offset, n - offset });
                startOffset = 0;
            }
            else
            {
                info.clearActiveBufferRegion();
                startOffset -= (std::uint32_t) n;
            }
        }
        else
        {
            renderSource->getNextAudioBlock (info);
        }

        if (! playing.load())
        {
            const int fade = std::min (n, fadeOutLength);
            for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
            {
                info.buffer->applyGainRamp (channel, info.startSample, fade, 1.0f, 0.0f);
                if (n > fade)
                    info.buffer->clear (channel, info.startSample + fade, n - fade);
            }
        }

        // A memory source stops its position at the end of the file; a streamed one runs on.
        if (positionableSource->getNextReadPosition() >= positionableSource->getTotalLength()
            && ! positionableSource->isLooping() && playing.load())
        {
            playing = false;
            markChangePending (endOfFileTime (positionBefore, offsetBefore));
        }

        stopped = ! playing.load();

        applyChannelGains (info);
    }
    else
    {
        info.clearActiveBufferRegion();
        stopped = true;
    }

    previousChannelGains[0] = channelGains[0];
    previousChannelGains[1] = channelGains[1];
}
