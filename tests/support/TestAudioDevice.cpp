#include "TestAudioDevice.h"

namespace
{
    std::atomic<TestAudioDevice*> current { nullptr };
}

TestAudioDevice::TestAudioDevice() : juce::AudioIODevice ("Test Device", "Test") {}

TestAudioDevice::~TestAudioDevice()
{
    close();
    TestAudioDevice* self = this;
    current.compare_exchange_strong (self, nullptr);
}

juce::String TestAudioDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                    double newSampleRate, int bufferSizeSamples)
{
    close();
    sampleRate = newSampleRate > 0 ? newSampleRate : 48000.0;
    bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : getDefaultBufferSize();
    activeInputs = inputChannels;
    activeInputs.setRange (4, juce::jmax (0, activeInputs.getHighestBit() + 1 - 4), false);
    activeOutputs = outputChannels;
    activeOutputs.setRange (2, juce::jmax (0, activeOutputs.getHighestBit() + 1 - 2), false);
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
    if (! opened || newCallback == nullptr)
        return;
    newCallback->audioDeviceAboutToStart (this);
    const juce::ScopedLock lock (callbackLock);
    callback = newCallback;
}

void TestAudioDevice::stop()
{
    juce::AudioIODeviceCallback* old = nullptr;
    {
        const juce::ScopedLock lock (callbackLock);
        std::swap (old, callback);
    }
    if (old != nullptr)
        old->audioDeviceStopped();
}

bool TestAudioDevice::renderBlock (int numSamples)
{
    jassert (numSamples <= maxBlockSize);
    const juce::ScopedLock lock (callbackLock);
    if (callback == nullptr)
        return false;
    inputs.clear();
    outputs.clear();
    callback->audioDeviceIOCallbackWithContext (inputs.getArrayOfReadPointers(), inputs.getNumChannels(),
                                                outputs.getArrayOfWritePointers(), outputs.getNumChannels(),
                                                numSamples, {});
    return true;
}

//==============================================================================
TestAudioDeviceType::TestAudioDeviceType() : juce::AudioIODeviceType ("Test") {}

TestAudioDevice* TestAudioDeviceType::currentDevice()
{
    return current.load();
}

juce::AudioIODevice* TestAudioDeviceType::createDevice (const juce::String&, const juce::String&)
{
    return new TestAudioDevice();
}

AudioDevices::TypeFactory testDeviceTypes()
{
    return [] (juce::OwnedArray<juce::AudioIODeviceType>& types) { types.add (new TestAudioDeviceType()); };
}
