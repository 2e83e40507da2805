/*
 * Makes audio devices that render only when renderBlock is called, on the caller's thread. The
 * device type hands its engine path to each device it creates; open turns the requested channel
 * masks into lists of buffer pointers, start gives the callback to the slot, and renderBlock
 * passes the lists through it. The device opened last is published in an atomic, through which a
 * test reaches it.
 */
#include "TestAudioDevice.h"

using namespace vantorel;

namespace
{
    std::atomic<TestAudioDevice*> current { nullptr };
    std::atomic<int> numInputsOfNewDevices { 4 }, numOutputsOfNewDevices { 2 };
}

void TestAudioDevice::setChannelCounts (int numInputs, int numOutputs)
{
    numInputsOfNewDevices = numInputs;
    numOutputsOfNewDevices = numOutputs;
}

juce::StringArray TestAudioDevice::channelNames (const juce::String& prefix, int count)
{
    juce::StringArray names;
    for (int i = 1; i <= count; ++i)
        names.add (prefix + juce::String (i));
    return names;
}

// The buffers get their full length here and are never resized, so the pointers that open collects
// stay valid for every buffer size.
TestAudioDevice::TestAudioDevice (juce::AudioIODeviceCallback* enginePath)
    : juce::AudioIODevice ("Test Device", "Test"), callback (enginePath),
      inputs (numInputsOfNewDevices.load(), maxBlockSize), outputs (numOutputsOfNewDevices.load(), maxBlockSize)
{
}

TestAudioDevice::~TestAudioDevice()
{
    close();
    TestAudioDevice* self = this;
    // Clears the entry only while it still names this device; if another was opened since, that
    // one stays published.
    current.compare_exchange_strong (self, nullptr);
}

juce::String TestAudioDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                    double newSampleRate, int bufferSizeSamples)
{
    close();
    sampleRate = newSampleRate > 0 ? newSampleRate : 48000.0;
    bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : getDefaultBufferSize();
    const int numInputs = inputs.getNumChannels(), numOutputs = outputs.getNumChannels();
    activeInputs = inputChannels;
    // Drops requested channels the device lacks: with 2 inputs and bits 0 to 3 set, 3 + 1 - 2 = 2
    // bits are cleared from bit 2 on. An empty mask has highest bit -1, and jmax turns the
    // negative count into 0.
    activeInputs.setRange (numInputs, juce::jmax (0, activeInputs.getHighestBit() + 1 - numInputs), false);
    activeOutputs = outputChannels;
    activeOutputs.setRange (numOutputs, juce::jmax (0, activeOutputs.getHighestBit() + 1 - numOutputs), false);
    // The lists hold active channels only, so positions shift: with just bit 1 set, the callback's
    // channel 0 is the device's channel 1.
    activeInputPointers.clear();
    activeOutputPointers.clear();
    for (int i = 0; i < numInputs; ++i)
        if (activeInputs[i])
            activeInputPointers.push_back (inputs.getWritePointer (i));
    for (int i = 0; i < numOutputs; ++i)
        if (activeOutputs[i])
            activeOutputPointers.push_back (outputs.getWritePointer (i));
    opened = true;
    current = this;
    return {};
}

void TestAudioDevice::close()
{
    stop();
    opened = false;
}

void TestAudioDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (opened && newCallback != nullptr)
        callback.start (this, newCallback);
}

void TestAudioDevice::stop()
{
    callback.stop();
}

bool TestAudioDevice::renderBlock (int numSamples) VANTOREL_NONBLOCKING
{
    // The pointers lead into buffers of maxBlockSize samples; a longer block would run past their
    // end.
    jassert (numSamples <= maxBlockSize);
    return callback.render (activeInputPointers.data(), (int) activeInputPointers.size(),
                            activeOutputPointers.data(), (int) activeOutputPointers.size(), numSamples,
                            [this, numSamples]
                            {
                                // Written through the pointers, so the buffers' own clear flag cannot be trusted.
                                for (auto* channel : activeInputPointers)
                                    juce::FloatVectorOperations::clear (channel, numSamples);
                                for (auto* channel : activeOutputPointers)
                                    juce::FloatVectorOperations::clear (channel, numSamples);
                            });
}

//==============================================================================
TestAudioDeviceType::TestAudioDeviceType (juce::AudioIODeviceCallback* path) : juce::AudioIODeviceType ("Test"), enginePath (path) {}

TestAudioDevice* TestAudioDeviceType::currentDevice()
{
    return current.load();
}

juce::AudioIODevice* TestAudioDeviceType::createDevice (const juce::String&, const juce::String&)
{
    return new TestAudioDevice (enginePath);
}

AudioDevices::TypeFactory testDeviceTypes()
{
    return [] (juce::OwnedArray<juce::AudioIODeviceType>& types, juce::AudioIODeviceCallback& enginePath, JackAudioDevices::MidiReceiver*)
    {
        // The array owns the new type, which keeps only the address of enginePath, so the callback
        // must outlive it.
        types.add (new TestAudioDeviceType (&enginePath));
    };
}
