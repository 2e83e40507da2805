/*
 * Renders each device block in layers: the source writes the device's outputs first, then what the
 * extra callbacks play and the test tone are added on top. audioDeviceAboutToStart must run before
 * the blocks, as it sizes the buffers, prepares the source and builds the tone; without a prepared
 * source renderSource gives silence. The message thread and the blocks share the list of extras,
 * under a spin lock the blocks only try, and a few atomics. detach lets go of the source once the
 * device has stopped.
 */
#include "devices/EngineAudioPath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void EngineAudioPath::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const int bufferSize = device->getCurrentBufferSizeSamples();
    const double sampleRate = device->getCurrentSampleRate();
    const int numInputs = device->getActiveInputChannels().countNumberOfSetBits();
    const int numOutputs = device->getActiveOutputChannels().countNumberOfSetBits();

    capacity = std::max (bufferSize, minimumCapacity);
    // Room for the inputs that have no output to share: 4 inputs and 2 outputs need 2 channels
    // here, 2 inputs and 2 outputs still get the minimum of 1.
    extraInputs.setSize (std::max (1, numInputs - numOutputs), capacity);
    extraOutputs.setSize (std::max (1, numOutputs), capacity);
    load.reset (sampleRate, bufferSize);
    makeTestSound (sampleRate);
    inputLevel.store (0.0f, std::memory_order_relaxed);

    if (source != nullptr)
        source->prepareToPlay (bufferSize, sampleRate);
    prepared = source != nullptr;

    // From here addExtraCallback starts a newcomer itself; those already listed are started by the
    // loop below.
    runningDevice = device;
    for (int i = 0; i < numExtras; ++i)
        extras[(size_t) i]->audioDeviceAboutToStart (device);
}

void EngineAudioPath::audioDeviceStopped()
{
    // Cleared so that a callback removed after the stop is not told of it a second time.
    runningDevice = nullptr;
    for (int i = 0; i < numExtras; ++i)
        extras[(size_t) i]->audioDeviceStopped();

    if (prepared && source != nullptr)
        source->releaseResources();
    prepared = false;
    load.reset();
}

void EngineAudioPath::detach()
{
    // After audioDeviceStopped, prepared is already false, so the source is not released twice for
    // one start.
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
    updateInputLevel (inputs, numInputs, numSamples);
    // The timer runs to the end of the function: the load covers the source, the extras and the
    // tone, but not the level measurement above.
    const juce::AudioProcessLoadMeasurer::ScopedTimer timer (load, numSamples);
    renderSource (inputs, numInputs, outputs, numOutputs, numSamples);
    renderExtraCallbacks (inputs, numInputs, outputs, numOutputs, numSamples, context);
    addTestSound (outputs, numOutputs, numSamples);
}

void EngineAudioPath::renderSource (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples) noexcept
{
    const auto silence = [&]
    {
        for (int i = 0; i < numOutputs; ++i)
            if (outputs[i] != nullptr)
                juce::FloatVectorOperations::clear (outputs[i], numSamples);
    };
    // A block longer than capacity would overrun extraInputs, so it is silenced whole. The outputs
    // must be cleared on this path too, because the later steps add to them.
    if (source == nullptr || ! prepared || numSamples > capacity || ! open.load (std::memory_order_acquire))
        return silence();

    // The outputs take the inputs in order; inputs beyond the outputs get channels of their own
    // (the device's input buffers are not to be written), and outputs beyond the inputs start silent.
    int numChannels = 0;
    int input = 0;
    for (int i = 0; i < numOutputs && numChannels < maxChannels; ++i)
    {
        if (outputs[i] == nullptr)
            continue;
        while (input < numInputs && inputs[input] == nullptr)
            ++input;
        if (input < numInputs)
            std::memcpy (outputs[i], inputs[input++], sizeof (float) * (size_t) numSamples);
        else
            juce::FloatVectorOperations::clear (outputs[i], numSamples);
        channels[(size_t) numChannels++] = outputs[i];
    }
    // With 3 inputs and 2 outputs, the loop above put inputs 0 and 1 into the outputs; input 2 is
    // copied here and becomes the source's third channel. Inputs that find no room left are
    // dropped.
    for (int extra = 0; input < numInputs && extra < extraInputs.getNumChannels() && numChannels < maxChannels; ++input)
    {
        if (inputs[input] == nullptr)
            continue;
        auto* const channel = extraInputs.getWritePointer (extra++);
        std::memcpy (channel, inputs[input], sizeof (float) * (size_t) numSamples);
        channels[(size_t) numChannels++] = channel;
    }

    // The buffer only refers to these channels, so what the source writes to the first ones lands
    // directly in the device's outputs.
    juce::AudioBuffer<float> block (channels.data(), numChannels, numSamples);
    source->getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, numSamples));
}

void EngineAudioPath::renderExtraCallbacks (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                            int numSamples, const juce::AudioIODeviceCallbackContext& context) noexcept
{
    const juce::SpinLock::ScopedTryLockType reading (extrasLock);
    if (! reading.isLocked() || numExtras == 0 || numSamples > capacity || numOutputs > extraOutputs.getNumChannels())
        return;

    auto* const* mixed = extraOutputs.getArrayOfWritePointers();
    for (int e = 0; e < numExtras; ++e)
    {
        // Cleared for each callback, or the sound of the one before could be mixed in twice.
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
    // Compared as a count, so several requests between two blocks restart the tone just once.
    if (requests != testSoundRequestsPlayed)
    {
        testSoundRequestsPlayed = requests;
        testSoundPosition = 0;
    }
    // At 48000 Hz with blocks of 512, 93 whole blocks play 47616 samples and the next one the last
    // 384; after that length is 0 and nothing is added.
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
    // At 48000 Hz the tone fades in over 4800 samples and out over the last 12000, so it starts
    // and ends without a click.
    testSound.applyGainRamp (0, 0, length / 10, 0.0f, 1.0f);
    testSound.applyGainRamp (0, length - length / 4, length / 4, 1.0f, 0.0f);
    testSoundRequestsPlayed = testSoundRequests.load (std::memory_order_acquire);
    // The position at the end means "finished": the tone stays quiet until a new request rewinds
    // it.
    testSoundPosition = length;
}

// The level JUCE's device manager reports: the peak of the inputs' mean magnitude, decaying slowly.
void EngineAudioPath::updateInputLevel (const float* const* inputs, int numInputs, int numSamples) noexcept
{
    // Applied per sample: at 48000 Hz a level falls to about 2 % of itself in a second of silence.
    constexpr float decayFactor = 0.99992f;
    float level = inputLevel.load (std::memory_order_relaxed);
    // Returning here also keeps the mean below from dividing by zero.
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
        // A null input still counts in the divisor. Two inputs at 0.8 and 0.2 give 0.5, which
        // replaces a lower level at once.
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
    // A callback already in the list is refused as well, so none is called twice in a block.
    if (callback == nullptr || numExtras == maxExtraCallbacks
        || std::find (extras.begin(), extras.begin() + numExtras, callback) != extras.begin() + numExtras)
        return false;
    // Started before it enters the list, so no block reaches an unprepared callback, and outside
    // the lock, so a slow start does not make blocks skip the other extras.
    if (runningDevice != nullptr)
        callback->audioDeviceAboutToStart (runningDevice);

    const juce::SpinLock::ScopedLockType changing (extrasLock);
    extras[(size_t) numExtras++] = callback;
    return true;
}

void EngineAudioPath::removeExtraCallback (juce::AudioIODeviceCallback* callback)
{
    {
        // Waits for a block that is in the middle of the extras; blocks that come while it is held
        // leave them out.
        const juce::SpinLock::ScopedLockType changing (extrasLock);
        const auto end = extras.begin() + numExtras;
        const auto found = std::find (extras.begin(), end, callback);
        if (found == end)
            return;
        // Closes the gap and keeps the order: removing A from A, B, C leaves B, C and a null slot.
        std::copy (found + 1, end, found);
        extras[(size_t) --numExtras] = nullptr;
    }
    // Told only after the lock is released, when no block can still be inside the callback.
    if (runningDevice != nullptr)
        callback->audioDeviceStopped();
}
