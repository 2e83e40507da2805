// The latency tester's signal and analysis without a device: the spike pattern, finding it in
// a recording delayed by a known number of samples, and the exact result texts.
#include "ui/LatencyTester.h"
#include "TestAudioDevice.h"

#include <gtest/gtest.h>

using namespace vantorel;

namespace
{
    struct Tester
    {
        explicit Tester (double rate) { tester.setSampleRateForAnalysis (rate); tester.createTestSound(); }

        /** What a perfect loop would record: the reference, delay samples late, in 0.9 s. */
        juce::AudioBuffer<float> recordingDelayedBy (int delay, float gain = 1.0f) const
        {
            const auto& reference = tester.getReferenceSignal();
            juce::AudioBuffer<float> recording (1, (int) (0.9 * rate));
            recording.clear();
            for (int i = 0; i < reference.getNumSamples() && i + delay < recording.getNumSamples(); ++i)
                recording.setSample (0, i + delay, gain * reference.getSample (0, i));
            return recording;
        }

        double rate = 48000.0;
        juce::TextEditor editor;
        LatencyTester tester { editor };
    };
}

TEST (LatencyTester, TestSoundIsAQuarterSecondOfNoiseWithGrowingSpikeSteps)
{
    Tester t (48000.0);
    const auto& reference = t.tester.getReferenceSignal();
    const auto& spikes = t.tester.getSpikeOffsets();
    ASSERT_EQ (reference.getNumSamples(), 12000);
    ASSERT_GT (spikes.size(), 10);
    EXPECT_EQ (spikes[0], 0);
    EXPECT_EQ (spikes[1], 50);
    int step = 50;
    for (int i = 1; i < spikes.size(); ++i)
    {
        const int gap = spikes[i] - spikes[i - 1];
        EXPECT_GE (gap, step) << i;
        EXPECT_EQ (reference.getSample (0, spikes[i]), 0.99f);
        EXPECT_EQ (reference.getSample (0, spikes[i] + 1), -0.99f);
        if (i > 1)
        {
            EXPECT_LE (gap - step, step / 6 + 4) << i;
        }
        step = gap;
    }
    EXPECT_LT (spikes.getLast(), 12000 - 1);
    EXPECT_LE (reference.findMinMax (0, 2, 48).getEnd(), 0.24f) << "noise between spikes stays below 4 x 0.06";
}

TEST (LatencyTester, FindsThePatternWhereItReallyLies)
{
    // The search window of five samples either way would take the earliest offset that holds
    // the spikes, five samples early; the found spikes then place it exactly. A spike within the
    // first 20 samples is never seen (the reference's own first one, at 0), the others place it.
    const struct { int delay; float gain; } cases[] { { 0, 0.5f }, { 1, 0.5f }, { 37, 0.5f }, { 512, 0.5f }, { 4096, 0.5f }, { 20000, 0.5f }, { 256, 0.05f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.delay);
        Tester t (48000.0);
        EXPECT_EQ (t.tester.findOffsetOfSpikes (t.tester.getReferenceSignal()), 0);
        EXPECT_EQ (t.tester.findOffsetOfSpikes (t.recordingDelayedBy (c.delay, c.gain)), c.delay);
    }
}

TEST (LatencyTester, LoopThroughItsCallbackIsMeasuredAndReportedWithTheDeviceLatencies)
{
    // What the callback plays comes back as its input `delay` samples later.
    const struct { int delay, reported; } cases[] { { 0, 0 }, { 300, 300 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.delay);
        TestAudioDevice device;   // 48 kHz; reports 0 input and output latency
        juce::TextEditor editor;
        LatencyTester tester (editor);
        tester.audioDeviceAboutToStart (&device);
        tester.beginTest();
        const auto& played = tester.getReferenceSignal();
        ASSERT_EQ (played.getNumSamples(), 12000);

        constexpr int block = 256;
        juce::AudioBuffer<float> out (2, block), in (1, block);
        const juce::AudioIODeviceCallbackContext context {};
        for (int position = 0; position < 43200 + block; position += block)
        {
            for (int i = 0; i < block; ++i)
            {
                const int source = position + i - c.delay;
                in.setSample (0, i, juce::isPositiveAndBelow (source, played.getNumSamples()) ? played.getSample (0, source) : 0.0f);
            }
            tester.audioDeviceIOCallbackWithContext (in.getArrayOfReadPointers(), 1, out.getArrayOfWritePointers(), 2, block, context);
            for (int i = 0; i < block; ++i)
            {
                const int index = position + i;
                const float expected = index < played.getNumSamples() ? played.getSample (0, index) : 0.0f;
                ASSERT_EQ (out.getSample (0, i), expected);
                ASSERT_EQ (out.getSample (1, i), expected);
            }
        }

        const int latency = tester.calculateLatencySamples();
        EXPECT_EQ (latency, c.reported);
        EXPECT_TRUE (tester.getMessageDescribingResult (latency).endsWith (
            "So the corrected latency = " + juce::String (c.reported) + " samples (" + juce::String (c.reported / 48.0, 2) + " milliseconds)"));
    }
}

TEST (LatencyTester, WithoutADeviceTheTestFindsNothing)
{
    juce::TextEditor editor;
    LatencyTester tester (editor);
    tester.beginTest();
    EXPECT_EQ (tester.getReferenceSignal().getNumSamples(), 0);
    EXPECT_EQ (tester.calculateLatencySamples(), -1);
    EXPECT_TRUE (editor.getText().contains ("Starting test..."));
}

TEST (LatencyTester, SilenceAndShortBuffersFindNothing)
{
    Tester t (44100.0);
    juce::AudioBuffer<float> silence (1, 39690);
    silence.clear();
    EXPECT_EQ (t.tester.findOffsetOfSpikes (silence), -1);
    EXPECT_EQ (t.tester.findOffsetOfSpikes (juce::AudioBuffer<float> (1, 0)), -1);
    EXPECT_EQ (t.tester.findOffsetOfSpikes (juce::AudioBuffer<float> (1, 2048)), -1);
}

TEST (LatencyTester, ResultTextsAreExact)
{
    Tester t (48000.0);
    const juce::String crlf = "\r\n";
    // Without a device the reported latencies are 0.
    EXPECT_EQ (t.tester.getMessageDescribingResult (480),
               crlf + "Results:" + crlf + "480 samples (10.0 milliseconds)" + crlf
             + "The audio device reports an input latency of 0 samples, output latency of 0 samples." + crlf
             + "So the corrected latency = 480 samples (10.00 milliseconds)");
    EXPECT_EQ (t.tester.getMessageDescribingResult (-1),
               crlf + "Couldn't detect the test signal!!" + crlf + "Make sure there's no background noise that might be confusing it..");
}
