/*
 * Plays one positionable source through a chain of an optional read-ahead buffer and an optional
 * resampler, then applies gain and pan per channel. makeChain builds a chain on the side, already
 * prepared if the transport is, and swapChain exchanges it for the current one. startAt sets
 * playing and clears stopped; getNextAudioBlock then pulls from the chain until playing is
 * cleared, and sets stopped once that block is done. Seeks, positions and lengths are counted in
 * samples at the output rate and converted to the source's own rate inside. Starts and stops are
 * reported through notices with a time in milliseconds.
 */
#include "slots/PatchedAudioTransportSource.h"

#include "events/EffectParameters.h"

#include <cmath>

namespace vantorel
{

// The body runs before the members are destroyed, so master still points at a live object here. A
// source that the chain does not own must still exist too, because the release reaches it through
// master.
SourceChain::~SourceChain()
{
    if (prepared && master != nullptr)
        master->releaseResources();
}

PatchedAudioTransportSource::~PatchedAudioTransportSource()
{
    // This clears the chain's prepared flag, so the chain's own destructor does not release a
    // second time.
    releaseMasterResources();
    chain.reset();
}

//==============================================================================
std::unique_ptr<SourceChain> PatchedAudioTransportSource::makeChain (juce::PositionableAudioSource* source,
                                                                     std::unique_ptr<juce::PositionableAudioSource> owned,
                                                                     int readAheadSize, juce::TimeSliceThread* readAheadThread,
                                                                     double sourceSampleRateToCorrectFor, int maxNumChannels) const
{
    // A null source gives a null chain, and swapping that in leaves the transport empty: blocks
    // are silent and positions read 0.
    if (source == nullptr)
        return nullptr;

    auto made = std::make_unique<SourceChain>();
    // Moved in only for its lifetime; everything below works through the raw source pointer. With
    // a null owned, as setSource passes, the caller keeps ownership and the source must outlive
    // the chain.
    made->ownedSource = std::move (owned);
    made->positionable = source;
    if (readAheadSize > 0 && readAheadThread != nullptr)
    {
        made->buffering = std::make_unique<PatchedBufferingAudioSource> (source, *readAheadThread, false,
                                                                         readAheadSize, maxNumChannels, false);
        // From here on, reads and seeks go through the buffer instead of the source, so the two
        // cannot get out of step.
        made->positionable = made->buffering.get();
    }
    made->positionable->setNextReadPosition (0);
    made->sourceSampleRate = sourceSampleRateToCorrectFor;

    // A rate of zero or less means no correction: no resampler is made, and positions pass through
    // unconverted.
    if (sourceSampleRateToCorrectFor > 0)
    {
        made->resampler = std::make_unique<juce::ResamplingAudioSource> (made->positionable, false, maxNumChannels);
        made->master = made->resampler.get();
    }
    else
    {
        made->master = made->positionable;
    }

    if (isPrepared)
    {
        if (made->resampler != nullptr)
        {
            // The ratio is source samples read per output sample: a 44100 Hz file on a 48000 Hz
            // device gives 0.91875.
            made->resampler->setResamplingRatio (sourceSampleRateToCorrectFor / sampleRate);
            made->resampling = std::abs (sourceSampleRateToCorrectFor - sampleRate) > 1.0e-9;
        }
        // master is the outermost stage. Preparing a resampler also prepares its input, so the
        // positionable source is ready even when it is rendered directly at equal rates.
        made->master->prepareToPlay (blockSize, sampleRate);
        made->prepared = true;
    }
    return made;
}

// Only pointers change hands, so nothing is allocated or freed here; the old chain goes back to
// the caller, who destroys it. No stop is reported, so stopForChange has to come before the swap:
// afterwards playing is already false and it would do nothing.
void PatchedAudioTransportSource::swapChain (std::unique_ptr<SourceChain>& other) noexcept
{
    std::swap (chain, other);
    playing = false;
    startOffset = 0;
}

void PatchedAudioTransportSource::setSource (juce::PositionableAudioSource* newSource, int readAheadSize,
                                             juce::TimeSliceThread* readAheadThread, double sourceSampleRateToCorrectFor,
                                             int maxNumChannels)
{
    auto replaced = makeChain (newSource, nullptr, readAheadSize, readAheadThread, sourceSampleRateToCorrectFor, maxNumChannels);
    // The old chain is destroyed when this method returns and releases its source on the way, so
    // the previous source must stay alive until then.
    swapChain (replaced);
}

//==============================================================================
void PatchedAudioTransportSource::start (std::uint32_t offset) noexcept
{
    // The offset in samples becomes milliseconds after the block's start: 480 samples at 48000 Hz
    // add 10 ms.
    startAt (offset, blockStartTime + offset * 1000.0 / sampleRate);
}

// The result tells only whether there is a chain. If the transport is already playing, the seek
// still takes effect, but startAt returns early, so the offset is dropped and no start is
// reported.
bool PatchedAudioTransportSource::startFrom (double seconds, std::uint32_t offset, double startTime) noexcept
{
    if (chain == nullptr)
        return false;
    if (sampleRate > 0.0)
        seek ((juce::int64) std::llround (seconds * sampleRate));
    startAt (offset, startTime);
    return true;
}

void PatchedAudioTransportSource::startAt (std::uint32_t offset, double startTime) noexcept
{
    if (playing.load() || chain == nullptr)
        return;

    playing = true;
    stopped = false;
    startOffset = offset;
    // Gain and pan set while stopped hold from the first sample: a glide needs sound before it.
    previousChannelGains[0] = channelGains[0];
    previousChannelGains[1] = channelGains[1];
    notifyChange (true, startTime);
}

void PatchedAudioTransportSource::notifyChange (bool started, double time) noexcept
{
    if (notices == nullptr)
        return;
    if (started)
        notices->toOutgoing (Outgoing::PlaybackStarted { time, slotNumber });
    else
        notices->toOutgoing (Outgoing::PlaybackStopped { time, slotNumber });
}

// Sound does not end here. The next block sees playing cleared, fades out and then sets stopped.
void PatchedAudioTransportSource::stopWithoutWaiting (double stopTime) noexcept
{
    // Every stop is said, as a stopped slot's stop always was.
    playing = false;
    notifyChange (false, stopTime);
}

void PatchedAudioTransportSource::stopForChange (double blockTime) noexcept
{
    if (playing.load())
        stopWithoutWaiting (blockTime);
}

bool PatchedAudioTransportSource::waitUntilBuffered (int length, int timeoutMs)
{
    if (! isBuffered())
        return true;
    // Relies on isBuffered being true only when the chain has a read-ahead buffer. The length
    // counts the source's own samples, not output samples, since it goes to the buffer
    // unconverted.
    auto& ring = *chain->buffering;
    return ring.waitUntilBuffered (ring.getNextReadPosition(), length, timeoutMs);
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

// Clearing playing is not enough: stopped follows only after a further block has been rendered, so
// this turns true once the fade-out has gone out.
bool PatchedAudioTransportSource::hasStreamFinished() const noexcept
{
    return ! playing.load() && stopped.load();
}

void PatchedAudioTransportSource::setNextReadPosition (juce::int64 newPosition)
{
    seek (newPosition);
}

void PatchedAudioTransportSource::seek (juce::int64 newPosition) noexcept
{
    if (chain == nullptr)
        return;

    // Scales from the output rate to the source's rate: 2 s on a 48000 Hz device arrives as 96000
    // and becomes 88200 for a 44100 Hz file.
    if (sampleRate > 0.0 && chain->sourceSampleRate > 0.0)
        newPosition = (juce::int64) ((double) newPosition * chain->sourceSampleRate / sampleRate);

    chain->positionable->setNextReadPosition (newPosition);
    // The resampler holds samples read before the jump, which would otherwise sound at the new
    // place. When it is not resampling it is not in the render path, so there is nothing to flush.
    if (chain->resampling)
        flushResampler (*chain->resampler);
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
    if (chain == nullptr)
        return 0;

    const auto position = chain->positionable->getNextReadPosition();
    const auto rate = chain->sourceSampleRate;
    // The inverse of the scaling in seek, so a position read here can be passed back to
    // setNextReadPosition, apart from rounding.
    return sampleRate > 0.0 && rate > 0.0 ? (juce::int64) ((double) position * sampleRate / rate) : position;
}

juce::int64 PatchedAudioTransportSource::getTotalLength() const
{
    if (chain == nullptr)
        return 0;

    const auto length = chain->positionable->getTotalLength();
    const auto rate = chain->sourceSampleRate;
    return sampleRate > 0.0 && rate > 0.0 ? (juce::int64) ((double) length * sampleRate / rate) : length;
}

bool PatchedAudioTransportSource::isLooping() const
{
    return chain != nullptr && chain->positionable->isLooping();
}

//==============================================================================
void PatchedAudioTransportSource::setGain (float newGain) noexcept
{
    gain = newGain;
    updateChannelGains();
}

void PatchedAudioTransportSource::setPan (float newPan) noexcept
{
    // A NaN would pass through the clamp, as it compares false with both limits, and spread into
    // every sample; a value that is not finite becomes centre instead. The square-root pan rules
    // also need the limit, since they give NaN when p leaves 0 to 1.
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
    // Maps pan from -1..1 to 0..1, with centre at 0.5. Each boost is the inverse of its rule's
    // centre value, so a centred slot plays at exactly its gain: linear gives 0.5 * 2, sin3dB
    // gives 0.707 * 1.414.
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
        // Only the far side is turned down. At pan 0.5, p is 0.75: left is 0.25 * 2 = 0.5 and
        // right stays at 0.5 * 2 = 1, where linear would raise right to 1.5.
        default:                    left = std::min (0.5f, 1.0f - p); right = std::min (0.5f, p); boost = 2.0f; break;
    }

    channelGains[0] = boost * gain * left;
    channelGains[1] = boost * gain * right;
}

//==============================================================================
void PatchedAudioTransportSource::prepareToPlay (int samplesPerBlockExpected, double newSampleRate)
{
    sampleRate = newSampleRate;
    blockSize = samplesPerBlockExpected;

    if (chain != nullptr)
    {
        if (chain->resampler != nullptr && chain->sourceSampleRate > 0.0)
        {
            chain->resampler->setResamplingRatio (chain->sourceSampleRate / sampleRate);
            chain->resampling = std::abs (chain->sourceSampleRate - sampleRate) > 1.0e-9;
        }
        chain->master->prepareToPlay (samplesPerBlockExpected, newSampleRate);
        chain->prepared = true;
    }

    isPrepared = true;
}

void PatchedAudioTransportSource::releaseResources()
{
    releaseMasterResources();
}

void PatchedAudioTransportSource::releaseMasterResources()
{
    if (chain != nullptr && chain->prepared)
    {
        chain->master->releaseResources();
        chain->prepared = false;
    }
    // Chains made after this stay unprepared until the next prepareToPlay.
    isPrepared = false;
}

// Needs the position and start offset from before the render, which changes both. With 441 samples
// left of a 44100 Hz file on a 48000 Hz device, remaining becomes 480, so the end lies 10 ms into
// the block, or later by the offset.
double PatchedAudioTransportSource::endOfFileTime (juce::int64 positionBefore, std::uint32_t offset) const noexcept
{
    // The file's last sample was read in this block: it ends after what was left of it.
    auto remaining = (double) std::max<juce::int64> (0, chain->positionable->getTotalLength() - positionBefore);
    if (chain->resampling && chain->sourceSampleRate > 0.0)
        remaining *= sampleRate / chain->sourceSampleRate;
    return blockStartTime + ((double) offset + remaining) * 1000.0 / sampleRate;
}

void PatchedAudioTransportSource::applyChannelGains (const juce::AudioSourceChannelInfo& info) noexcept
{
    auto& buffer = *info.buffer;
    const int n = info.numSamples;
    // A buffer marked as cleared holds only zeros, which no gain can change.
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
            // The last sample stops one step short of the target, and the next block begins on it:
            // from 0 to 1 over 4 samples the gains are 0, 0.25, 0.5, 0.75. A side that does not
            // change gets a zero step.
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
        // Even channels take the left gain and odd ones the right. A mono buffer therefore follows
        // the left gain, and pan changes its level.
        const int side = channel % 2;
        buffer.applyGainRamp (channel, info.startSample, n, previousChannelGains[side], channelGains[side]);
    }
}

void PatchedAudioTransportSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (chain != nullptr && ! stopped.load())
    {
        // At equal rates the resampler would only copy: the positionable source renders directly.
        auto* positionableSource = chain->positionable;
        auto* renderSource = chain->resampling ? chain->master : static_cast<juce::AudioSource*> (positionableSource);
        const int n = info.numSamples;
        const auto positionBefore = positionableSource->getNextReadPosition();
        const auto offsetBefore = startOffset;

        if (startOffset > 0)
        {
            // A start can lie several blocks ahead. With blocks of 512 and an offset of 700, the
            // first block is silent and leaves 188; the second clears 188 samples and renders 324.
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

        // playing was cleared since the last block, so this is the final one: it is rendered as
        // usual, ramped to zero and silent after that. The end-of-file check comes later, so a
        // file that runs out by itself is not faded.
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
            notifyChange (false, endOfFileTime (positionBefore, offsetBefore));
        }

        stopped = ! playing.load();

        applyChannelGains (info);
    }
    else
    {
        info.clearActiveBufferRegion();
        stopped = true;
    }

    // Kept up to date in silent blocks as well, so each glide begins at the gain the previous
    // block was heading for.
    previousChannelGains[0] = channelGains[0];
    previousChannelGains[1] = channelGains[1];
}

} // namespace vantorel
