// The path between a device and the engine's source: the channel layout the source sees (as
// JUCE's AudioSourcePlayer gives it), the input level, an extra callback mixed in and taken out,
// silence once closed; and, in the whole component on the test device, a block that does not
// wait for the device manager's callback lock.
#include "app/MainComponent.h"
#include "devices/EngineAudioPath.h"
#include "Polling.h"
#include "Ports.h"
#include "TestAudioDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    /** A source that writes each channel's number + 1 after noting what the channel held. */
    struct ChannelSource : juce::AudioSource
    {
        void prepareToPlay (int, double) override { ++prepared; }
        void releaseResources() override { ++released; }
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            seen.clear();
            for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
            {
                seen.push_back (info.buffer->getSample (channel, info.startSample));
                info.buffer->clear (channel, info.startSample, info.numSamples);
                for (int i = 0; i < info.numSamples; ++i)
                    info.buffer->setSample (channel, info.startSample + i, (float) (channel + 1));
            }
        }
        std::vector<float> seen;
        int prepared = 0, released = 0;
    };

    /** A callback that plays a constant and counts its blocks. */
    struct ConstantCallback : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            ++blocks;
            for (int i = 0; i < numOutputs; ++i)
                juce::FloatVectorOperations::fill (outputs[i], 0.25f, numSamples);
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override { started = true; }
        void audioDeviceStopped() override { started = false; }
        int blocks = 0;
        bool started = false;
    };

    constexpr int blockSize = 64;

    /** A device's block: numInputs inputs holding 10, 20, ... and numOutputs outputs. */
    struct Block
    {
        Block (int numInputs, int numOutputs) : inputs (std::max (1, numInputs), blockSize), outputs (std::max (1, numOutputs), blockSize),
                                                 numInputs (numInputs), numOutputs (numOutputs)
        {
            for (int i = 0; i < numInputs; ++i)
                juce::FloatVectorOperations::fill (inputs.getWritePointer (i), 10.0f * (float) (i + 1), blockSize);
            outputs.clear();
            for (int i = 0; i < numOutputs; ++i)
                juce::FloatVectorOperations::fill (outputs.getWritePointer (i), -1.0f, blockSize);   // what the device left there
        }
        void renderThrough (EngineAudioPath& path)
        {
            path.audioDeviceIOCallbackWithContext (inputs.getArrayOfReadPointers(), numInputs, outputs.getArrayOfWritePointers(),
                                                   numOutputs, blockSize, {});
        }
        juce::AudioBuffer<float> inputs, outputs;
        int numInputs, numOutputs;
    };

    /** A test device opened with these channels, started on the path. */
    struct RunningPath
    {
        RunningPath (int numInputs, int numOutputs)
        {
            juce::BigInteger ins, outs;
            ins.setRange (0, numInputs, true);
            outs.setRange (0, numOutputs, true);
            device.open (ins, outs, 48000.0, blockSize);
            path.setSource (&source);
            path.audioDeviceAboutToStart (&device);
        }
        ~RunningPath()
        {
            if (source.released == 0)
                path.audioDeviceStopped();
        }

        TestAudioDevice device;
        ChannelSource source;
        EngineAudioPath path;
    };
}

TEST (EngineAudioPath, SourceSeesTheInputsFirstThenSilentOutputsAndWritesTheOutputs)
{
    const struct { int inputs, outputs; std::vector<float> seen; } cases[] {
        { 4, 2, { 10.0f, 20.0f, 30.0f, 40.0f } },   // inputs beyond the outputs get channels of their own
        { 1, 2, { 10.0f, 0.0f } },                  // outputs beyond the inputs start silent
        { 0, 2, { 0.0f, 0.0f } },
        { 2, 2, { 10.0f, 20.0f } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.inputs) + " in, " + std::to_string (c.outputs) + " out");
        RunningPath running (c.inputs, c.outputs);
        EXPECT_EQ (running.source.prepared, 1);
        Block block (c.inputs, c.outputs);
        block.renderThrough (running.path);

        EXPECT_EQ (running.source.seen, c.seen);
        for (int i = 0; i < c.outputs; ++i)
            EXPECT_EQ (block.outputs.getSample (i, blockSize - 1), (float) (i + 1)) << "output " << i;
        for (int i = 0; i < c.inputs; ++i)
            EXPECT_EQ (block.inputs.getSample (i, 0), 10.0f * (float) (i + 1)) << "the device's input " << i << " is left as it was";
    }
}

TEST (EngineAudioPath, ClosedPathIsSilentAndTheSourceIsReleasedOnce)
{
    RunningPath running (2, 2);
    running.path.silenceForShutdown();
    Block block (2, 2);
    block.renderThrough (running.path);
    EXPECT_TRUE (running.source.seen.empty()) << "the source is not called";
    EXPECT_EQ (block.outputs.getMagnitude (0, 0, blockSize), 0.0f);
    EXPECT_EQ (block.outputs.getMagnitude (1, 0, blockSize), 0.0f);

    running.path.audioDeviceStopped();
    EXPECT_EQ (running.source.released, 1);
    running.path.detach();
    EXPECT_EQ (running.source.released, 1) << "released already when the device stopped";
}

TEST (EngineAudioPath, InputLevelFollowsThePeakMeanMagnitudeOfTheInputsAndDecaysPerSample)
{
    constexpr double decayPerSample = 0.99992;   // the device manager's meter
    RunningPath running (2, 2);
    EXPECT_EQ (running.path.getInputLevel(), 0.0);

    // Inputs 10 and 20 throughout: a mean magnitude of 15. A sample no louder than the level
    // lets it decay by one step, the next one takes it back up.
    Block loud (2, 2);
    loud.renderThrough (running.path);
    const double afterLoud = running.path.getInputLevel();
    EXPECT_NEAR (afterLoud, 15.0 * decayPerSample, 1.0e-4);

    Block quiet (2, 2);
    quiet.inputs.clear();
    quiet.renderThrough (running.path);
    EXPECT_NEAR (running.path.getInputLevel(), afterLoud * std::pow (decayPerSample, blockSize), 1.0e-4);
}

TEST (EngineAudioPath, ExtraCallbackIsMixedIntoTheOutputUntilRemoved)
{
    RunningPath running (1, 2);
    ConstantCallback extra;
    ASSERT_TRUE (running.path.addExtraCallback (&extra));
    EXPECT_TRUE (extra.started) << "it hears that the device runs";
    EXPECT_FALSE (running.path.addExtraCallback (&extra)) << "once only";

    Block mixed (1, 2);
    mixed.renderThrough (running.path);
    EXPECT_EQ (extra.blocks, 1);
    EXPECT_EQ (mixed.outputs.getSample (0, 0), 1.25f);
    EXPECT_EQ (mixed.outputs.getSample (1, 0), 2.25f);

    running.path.removeExtraCallback (&extra);
    EXPECT_FALSE (extra.started);
    Block alone (1, 2);
    alone.renderThrough (running.path);
    EXPECT_EQ (extra.blocks, 1);
    EXPECT_EQ (alone.outputs.getSample (0, 0), 1.0f);
}

TEST (EngineAudioPath, TestDeviceBlockDoesNotWaitForTheDeviceManagersCallbackLock)
{
    Configuration config;
    config.publisherPort = freeTcpPort();
    config.responderPort = freeTcpPort();
    MainComponent component (config, {}, testDeviceTypes());
    auto* device = TestAudioDeviceType::currentDevice();
    ASSERT_NE (device, nullptr);

    std::future<bool> rendered;
    {
        const juce::ScopedLock managerHeld (component.getDeviceManager().getAudioCallbackLock());
        rendered = std::async (std::launch::async, [device] { return device->renderBlock (256); });
        EXPECT_TRUE (Polling::eventually ([&] { return rendered.wait_for (0s) == std::future_status::ready; }))
            << "the block waits for the manager's lock";
    }
    EXPECT_TRUE (rendered.get());
}

TEST (EngineAudioPath, TestSoundIsJucesToneOverTheOutputsForASecondAndARequestStartsItAgain)
{
    TestAudioDevice device;
    juce::BigInteger outs;
    outs.setRange (0, 2, true);
    device.open ({}, outs, 48000.0, blockSize);
    EngineAudioPath path;   // no source: the outputs hold only the tone
    path.playTestSound();   // before the start: not played
    path.audioDeviceAboutToStart (&device);

    const auto renderSeconds = [&] (double seconds)
    {
        const int blocks = (int) (seconds * 48000.0) / blockSize;
        juce::AudioBuffer<float> played (2, blocks * blockSize);
        for (int b = 0; b < blocks; ++b)
        {
            Block block (0, 2);
            block.renderThrough (path);
            for (int channel = 0; channel < 2; ++channel)
                played.copyFrom (channel, b * blockSize, block.outputs, channel, 0, blockSize);
        }
        return played;
    };
    EXPECT_EQ (renderSeconds (0.1).getMagnitude (0, 0, 4800), 0.0f);

    path.playTestSound();
    const auto tone = renderSeconds (1.2);
    // 440 Hz at half scale between a fade-in over the first tenth and a fade-out over the last quarter.
    const int middle = 24000;
    const float expected = 0.5f * (float) std::sin (middle * juce::MathConstants<double>::twoPi * 440.0 / 48000.0);
    EXPECT_NEAR (tone.getSample (0, middle), expected, 1.0e-5f);
    EXPECT_EQ (tone.getSample (1, middle), tone.getSample (0, middle)) << "on every output";
    EXPECT_NEAR (tone.getMagnitude (0, 4800, 31200), 0.5f, 0.01f);
    EXPECT_EQ (tone.getMagnitude (0, 48000, 9600), 0.0f) << "a second long";

    path.playTestSound();
    EXPECT_NEAR (renderSeconds (0.5).getMagnitude (0, 4800, 19200), 0.5f, 0.01f) << "played again";
    path.audioDeviceStopped();
}
