#pragma once
#include <vector>
// An audio device type for tests: one device, "Test Device", that never runs a thread of its
// own. The test is its audio thread: renderBlock calls the device callback with the block size
// it chooses, so start, restart with another buffer size and stop happen exactly when the test
// says. Install it through AudioDevices::TypeFactory (testDeviceTypes): like the engine's JACK
// device, it renders every block straight through the engine's path, and a block is where the
// realtime sanitizer starts checking.

#include "devices/AudioDevices.h"
#include "devices/DeviceCallbackSlot.h"
#include "util/Realtime.h"

#include <juce_audio_devices/juce_audio_devices.h>

using namespace vantorel;

class TestAudioDevice : public juce::AudioIODevice
{
public:
    static constexpr int maxBlockSize = 4096;

    /** Channels of the devices made from now on (4 inputs and 2 outputs unless set), as an
        interface with more of them would offer. Any thread, before the device is made. */
    static void setChannelCounts (int numInputs, int numOutputs);

    /** enginePath: what renders the blocks (null: the callback the device is started with). */
    explicit TestAudioDevice (juce::AudioIODeviceCallback* enginePath = nullptr);
    ~TestAudioDevice() override;

    /** The test's audio thread: one block of numSamples (at most maxBlockSize; more than the
        buffer size is what a JACK server does just after its buffer size grew) through the
        callback, with the active channels, inputs silent. False when the device is not started. */
    bool renderBlock (int numSamples) VANTOREL_NONBLOCKING;
    /** What the callback wrote to the output channel in the last block. */
    const float* lastOutput (int channel) const { return outputs.getReadPointer (channel); }

    void setXRunCount (int count) noexcept { xruns = count; }

    juce::StringArray getOutputChannelNames() override { return channelNames ("Out ", outputs.getNumChannels()); }
    juce::StringArray getInputChannelNames() override { return channelNames ("In ", inputs.getNumChannels()); }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 64, 128, 256, 512, 1024 }; }
    int getDefaultBufferSize() override { return 256; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return callback.isPlaying(); }
    juce::String getLastError() override { return {}; }

    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
    int getXRunCount() const noexcept override { return xruns; }

private:
    static juce::StringArray channelNames (const juce::String& prefix, int count);

    DeviceCallbackSlot callback;
    bool opened = false;
    double sampleRate = 48000.0;
    int bufferSize = 256;
    int xruns = 0;
    juce::BigInteger activeInputs, activeOutputs;
    juce::AudioBuffer<float> inputs, outputs;
    std::vector<float*> activeInputPointers;
    std::vector<float*> activeOutputPointers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestAudioDevice)
};

class TestAudioDeviceType : public juce::AudioIODeviceType
{
public:
    explicit TestAudioDeviceType (juce::AudioIODeviceCallback* enginePath = nullptr);

    /** The device the manager opened last, while it is open; null otherwise. */
    static TestAudioDevice* currentDevice();

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override { return { "Test Device" }; }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override { return device != nullptr ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    juce::AudioIODeviceCallback* const enginePath;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestAudioDeviceType)
};

/** A factory that offers only the test device type. */
AudioDevices::TypeFactory testDeviceTypes();
