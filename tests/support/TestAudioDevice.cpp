/*
 * Implements a device whose blocks are rendered by whoever calls renderBlock. The device type
 * creates devices that share its engine path, open publishes the device in an atomic pointer, and
 * currentDevice hands that pointer to the test. Blocks render only between start and stop, and
 * start takes effect only after open.
 */
#include "TestAudioDevice.h"

namespace
{
    std::atomic<TestAudioDevice*> current { nullptr };
}

TestAudioDevice::TestAudioDevice (juce::AudioIODeviceCallback* enginePath)
    : juce::AudioIODevice ("Test Device", "Test"), callback (enginePath)
{
}

TestAudioDevice::~TestAudioDevice()
{
    close();
    // Clears the pointer only if it still names this device, so destroying an old device cannot
    // hide a newer one. The exchange overwrites its expected value on failure, hence the local
    // copy.
    TestAudioDevice* self = this;
    current.compare_exchange_strong (self, nullptr);
}

juce::String TestAudioDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                    double newSampleRate, int bufferSizeSamples)
{
    // Reopening stops the callback first, so rate and block size never change under a running one.
    close();
    sampleRate = newSampleRate > 0 ? newSampleRate : 48000.0;
    bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : getDefaultBufferSize();
    activeInputs = inputChannels;
    // Drops channels beyond the four inputs: with bits 0 to 5 set, the highest is 5, so two bits
    // from 4 on are cleared. With no bits set the count is clamped to 0.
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
    if (opened && newCallback != nullptr)
        callback.start (this, newCallback);
}

void TestAudioDevice::stop()
{
    callback.stop();
}

bool TestAudioDevice::renderBlock (int numSamples) VANTOREL_NONBLOCKING
{
    // The buffers are allocated once at maxBlockSize, so a larger block would run past their end.
    jassert (numSamples <= maxBlockSize);
    return callback.render (inputs.getArrayOfReadPointers(), inputs.getNumChannels(),
                            outputs.getArrayOfWritePointers(), outputs.getNumChannels(), numSamples,
                            [this] { inputs.clear(); outputs.clear(); });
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
    // The types array owns the new type, which keeps only a pointer to the engine path; that path
    // must outlive it.
    return [] (juce::OwnedArray<juce::AudioIODeviceType>& types, juce::AudioIODeviceCallback& enginePath, JackAudioDevices::MidiReceiver*)
    {
        types.add (new TestAudioDeviceType (&enginePath));
    };
}
