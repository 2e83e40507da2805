/*
 * Renders each device block in a fixed order: the source writes the outputs, then the extra
 * callbacks and the test tone are added on top. A device start sizes every buffer, prepares the
 * source and passes the start on to the extras; the stop undoes this, and blocks in between work
 * within the room made then. The message thread reaches a running block through atomics and one
 * spin lock, while the source and the buffers change only when no block runs. Counters and levels
 * go out through relaxed atomics, since no other data depends on them.
 */
#include "devices/EngineAudioPath.h"

#include "util/BlockPieces.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantorel
{

void EngineAudioPath::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const int bufferSize = device->getCurrentBufferSizeSamples();
    const double sampleRate = device->getCurrentSampleRate();
    const int numInputs = device->getActiveInputChannels().countNumberOfSetBits();
    const int numOutputs = device->getActiveOutputChannels().countNumberOfSetBits();

    capacity = std::max (1, bufferSize);
    // One channel per input or output, whichever are more: 4 inputs and 2 outputs give 4 channels.
    // The lower bounds of one keep the buffer usable for a device without channels or with no
    // buffer size.
    block.setSize (std::clamp (std::max (numInputs, numOutputs), 1, maxChannels), capacity);
    extraOutputs.setSize (std::max (1, numOutputs), maximumBlock);
    load.reset (sampleRate, bufferSize);
    // Only JUCE's ALSA device leaves dropouts uncounted; its buffer is its latency and one period.
    const bool countsEveryDropout = device->getTypeName() != "ALSA" || numOutputs == 0 || sampleRate <= 0.0;
    // With 256 samples a period, 512 of latency and 48000 Hz this passes 1000 * 768 / 48000 = 16
    // ms. The test above also keeps a rate of zero out of the division.
    gaps.restart (countsEveryDropout ? 0.0 : 1000.0 * (bufferSize + device->getOutputLatencyInSamples()) / sampleRate);
    makeTestSound (sampleRate);
    inputLevel.store (0.0f, std::memory_order_relaxed);

    if (source != nullptr)
        source->prepareToPlay (bufferSize, sampleRate);
    prepared = source != nullptr;

    runningDevice = device;
    for (int i = 0; i < numExtras; ++i)
        extras[(size_t) i]->audioDeviceAboutToStart (device);
    // Counted last, when the source and the extras are ready for the new run.
    starts.fetch_add (1, std::memory_order_relaxed);
}

void EngineAudioPath::audioDeviceStopped()
{
    runningDevice = nullptr;
    for (int i = 0; i < numExtras; ++i)
        extras[(size_t) i]->audioDeviceStopped();

    // The flag pairs each prepareToPlay with one releaseResources: a detach after this stop finds
    // it false and does not release again.
    if (prepared && source != nullptr)
        source->releaseResources();
    prepared = false;
    load.reset();
}

void EngineAudioPath::detach()
{
    if (prepared && source != nullptr)
        source->releaseResources();
    prepared = false;
    source = nullptr;
}

//==============================================================================
void EngineAudioPath::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                                        int numSamples, const juce::AudioIODeviceCallbackContext& context)
    VANTOREL_NONBLOCKING
{
    // Counted before any rendering, so a block that ends up silent still shows that the device is
    // calling.
    blocks.fetch_add (1, std::memory_order_relaxed);
    gaps.blockBegins (juce::Time::getMillisecondCounterHiRes());
    updateInputLevel (inputs, numInputs, numSamples);
    const juce::AudioProcessLoadMeasurer::ScopedTimer timer (load, numSamples);
    // Must come before the next two calls: it overwrites the outputs, they add to them.
    renderSource (inputs, numInputs, outputs, numOutputs, numSamples);
    renderExtraCallbacks (inputs, numInputs, outputs, numOutputs, numSamples, context);
    addTestSound (outputs, numOutputs, numSamples);
}

void EngineAudioPath::renderSource (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples) noexcept
{
    if (source == nullptr || ! prepared || numSamples > maximumBlock || ! open.load (std::memory_order_acquire))
    {
        for (int i = 0; i < numOutputs; ++i)
            if (outputs[i] != nullptr)
                juce::FloatVectorOperations::clear (outputs[i], numSamples);
        return;
    }

    // No piece exceeds the capacity the source was prepared for: 1000 samples at a capacity of 256
    // take at least four. The start offset applies to the device's buffers only; the block is
    // filled from its beginning each time.
    renderInPreparedPieces (numSamples, capacity, [&] (int start, int length)
                            { renderPiece (inputs, numInputs, outputs, numOutputs, start, length); });
}

void EngineAudioPath::renderPiece (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                   int start, int length) noexcept
{
    // The outputs take the inputs in order, inputs beyond the outputs get channels of their own,
    // and outputs beyond the inputs start silent. Sized within the room made at the start, the
    // block's channels move but nothing is allocated.
    const int numChannels = block.getNumChannels();
    block.setSize (numChannels, length, false, false, true);
    auto* const* channels = block.getArrayOfWritePointers();
    const auto bytes = sizeof (float) * (size_t) length;

    int channel = 0, input = 0;
    // Hands out each connected input once, moved to the piece's start, and null when none is left.
    // The position is shared by both loops below, so the second carries on where the first
    // stopped.
    const auto nextInput = [&]() -> const float*
    {
        while (input < numInputs && inputs[input] == nullptr)
            ++input;
        return input < numInputs ? inputs[input++] + start : nullptr;
    };
    // With 4 inputs and 2 outputs, this loop fills channels 0 and 1 and the next one 2 and 3. With
    // 1 input and 2 outputs, channel 1 is cleared.
    for (int i = 0; i < numOutputs && channel < numChannels; ++i)
    {
        if (outputs[i] == nullptr)
            continue;
        if (const auto* in = nextInput())
            std::memcpy (channels[channel], in, bytes);
        else
            juce::FloatVectorOperations::clear (channels[channel], length);
        ++channel;
    }
    for (const float* in = nextInput(); in != nullptr && channel < numChannels; in = nextInput())
        std::memcpy (channels[channel++], in, bytes);
    // Null device channels can leave some of the block unfilled; without this the source would be
    // given samples of an earlier piece.
    for (int rest = channel; rest < numChannels; ++rest)
        juce::FloatVectorOperations::clear (channels[rest], length);

    source->getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, length));

    // Counts channels as the first loop did, skipping null outputs, so each output gets back the
    // channel laid out for it.
    channel = 0;
    for (int i = 0; i < numOutputs && channel < numChannels; ++i)
        if (outputs[i] != nullptr)
            std::memcpy (outputs[i] + start, block.getReadPointer (channel++), bytes);
}

void EngineAudioPath::renderExtraCallbacks (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                            int numSamples, const juce::AudioIODeviceCallbackContext& context) noexcept
{
    // Held until the callbacks have returned, which is what makes removeExtraCallback wait for a
    // block that is using them.
    const juce::SpinLock::ScopedTryLockType reading (extrasLock);
    if (! reading.isLocked() || numExtras == 0 || numSamples > extraOutputs.getNumSamples() || numOutputs > extraOutputs.getNumChannels())
        return;

    auto* const* mixed = extraOutputs.getArrayOfWritePointers();
    for (int e = 0; e < numExtras; ++e)
    {
        // Cleared for each callback, or what the one before played would be mixed in twice.
        extraOutputs.clear (0, numSamples);
        extras[(size_t) e]->audioDeviceIOCallbackWithContext (inputs, numInputs, mixed, numOutputs, numSamples, context);
        for (int i = 0; i < numOutputs; ++i)
            if (outputs[i] != nullptr)
                juce::FloatVectorOperations::add (outputs[i], mixed[i], numSamples);
    }
}

// A request that came since the last block starts the tone again from its beginning.
void EngineAudioPath::addTestSound (float* const* outputs, int numOutputs, int numSamples) noexcept
{
    const auto requests = testSoundRequests.load (std::memory_order_acquire);
    // Only a difference matters: three requests between two blocks start the tone once.
    if (requests != testSoundRequestsPlayed)
    {
        testSoundRequestsPlayed = requests;
        testSoundPosition = 0;
    }
    // The last stretch is cut to what remains: at position 47900 of 48000, a block of 256 adds 100
    // samples. At the end the length is zero and nothing is added.
    const int length = std::min (numSamples, testSound.getNumSamples() - testSoundPosition);
    if (length <= 0)
        return;
    const auto* const tone = testSound.getReadPointer (0, testSoundPosition);
    for (int i = 0; i < numOutputs; ++i)
        if (outputs[i] != nullptr)
            juce::FloatVectorOperations::add (outputs[i], tone, length);
    testSoundPosition += length;
}

// Message thread, while no block runs. A request from before the start is not played.
void EngineAudioPath::makeTestSound (double sampleRate)
{
    constexpr double frequency = 440.0;
    constexpr float amplitude = 0.5f;
    const int length = std::max (1, (int) sampleRate);
    const double phasePerSample = juce::MathConstants<double>::twoPi * frequency / std::max (1.0, sampleRate);
    testSound.setSize (1, length);
    for (int i = 0; i < length; ++i)
        testSound.setSample (0, i, amplitude * (float) std::sin (i * phasePerSample));
    // At 44100 Hz the tone rises over its first 4410 samples and falls over its last 11025, so it
    // neither starts nor ends with a click.
    testSound.applyGainRamp (0, 0, length / 10, 0.0f, 1.0f);
    testSound.applyGainRamp (0, length - length / 4, length / 4, 1.0f, 0.0f);
    testSoundRequestsPlayed = testSoundRequests.load (std::memory_order_acquire);
    // The position at the end means silence until a request sets it back to zero.
    testSoundPosition = length;
}

// The level JUCE's device manager reports: the peak of the inputs' mean magnitude, decaying slowly.
void EngineAudioPath::updateInputLevel (const float* const* inputs, int numInputs, int numSamples) noexcept
{
    // Applied per sample: at 48000 Hz a peak of 1.0 falls to about 0.02 in a second. Below 0.001
    // the level drops straight to zero.
    constexpr float decayFactor = 0.99992f;
    float level = inputLevel.load (std::memory_order_relaxed);
    if (numInputs <= 0)
    {
        inputLevel.store (0.0f, std::memory_order_relaxed);
        return;
    }
    for (int j = 0; j < numSamples; ++j)
    {
        float sum = 0.0f;
        for (int i = 0; i < numInputs; ++i)
            if (inputs[i] != nullptr)
                sum += std::abs (inputs[i][j]);
        // Null inputs count as silent ones: 0.8 on one of four inputs gives 0.2.
        const float s = sum / (float) numInputs;
        if (s > level)
            level = s;
        else if (level > 0.001f)
            level *= decayFactor;
        else
            level = 0.0f;
    }
    inputLevel.store (level, std::memory_order_relaxed);
}

//==============================================================================
bool EngineAudioPath::addExtraCallback (juce::AudioIODeviceCallback* callback)
{
    if (callback == nullptr || numExtras == maxExtraCallbacks
        || std::find (extras.begin(), extras.begin() + numExtras, callback) != extras.begin() + numExtras)
        return false;
    // Prepared before it enters the list, so no block calls it unprepared, and outside the lock,
    // so the other extras keep playing meanwhile.
    if (runningDevice != nullptr)
        callback->audioDeviceAboutToStart (runningDevice);

    const juce::SpinLock::ScopedLockType changing (extrasLock);
    extras[(size_t) numExtras++] = callback;
    return true;
}

void EngineAudioPath::removeExtraCallback (juce::AudioIODeviceCallback* callback)
{
    {
        const juce::SpinLock::ScopedLockType changing (extrasLock);
        const auto end = extras.begin() + numExtras;
        const auto found = std::find (extras.begin(), end, callback);
        if (found == end)
            return;
        // Closes the hole, as blocks read the first numExtras entries without a null check: A, B,
        // C without A becomes B, C and a null.
        std::copy (found + 1, end, found);
        extras[(size_t) --numExtras] = nullptr;
    }
    // Comes after the lock is released, when no block can reach the callback any more. A callback
    // that was not in the list hears nothing.
    if (runningDevice != nullptr)
        callback->audioDeviceStopped();
}

} // namespace vantorel
