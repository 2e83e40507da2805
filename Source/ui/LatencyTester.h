#pragma once
// Round-trip latency of the selected device: plays noise with a pattern of spikes, records the
// input for 0.9 s, finds the pattern in both, and reports the offset with the latencies the
// device itself reports. The tester is an extra audio callback of the engine's path, beside
// the engine. Each test is a run made whole on the message thread (its signal and its room to
// record) and handed to the audio thread through an atomic pointer, as the engine hands over
// its commands; the audio thread gives the run it replaces back the same way, and says through
// another that a run has recorded everything. No lock is shared with the audio thread. The
// analysis and the results text run on the message thread.

#include "devices/AudioDevices.h"
#include "util/Realtime.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace vantorel
{

class LatencyTester : public juce::AudioIODeviceCallback,
                      private juce::Timer
{
public:
    explicit LatencyTester (juce::TextEditor& resultsEditor);
    ~LatencyTester() override;

    /** Message thread: a new test signal, played and recorded from the next block on. */
    void beginTest();

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context)
        VANTOREL_NONBLOCKING override;
    void audioDeviceStopped() override {}

    /** Any thread: the recording of the running test is complete (what the timer waits for). */
    bool hasRecordedEverything() const;

    // Message thread, once the recording is complete.
    int calculateLatencySamples();
    juce::String getMessageDescribingResult (int latencySamples) const;
    /** Where the spike pattern starts in channel 0 of the buffer, or -1. */
    int findOffsetOfSpikes (const juce::AudioBuffer<float>& buffer) const;

    /** The pattern to find: sets the spike positions and fills the reference signal. */
    void createTestSound();

    const juce::AudioBuffer<float>& getReferenceSignal() const noexcept { return referenceSignal; }
    const juce::Array<int>& getSpikeOffsets() const noexcept { return spikeOffsets; }
    /** For the analysis without a device: the rate its texts and signals are made for. */
    void setSampleRateForAnalysis (double rate) { deviceSampleRate = rate; }

private:
    /** One test: the signal it plays and what it records. Made and freed on the message thread. */
    struct Run
    {
        juce::AudioBuffer<float> reference, captured;
        int position = 0;
    };

    void timerCallback() override;
    /** Message thread: frees the runs the audio thread gave back. */
    void freeRetiredRuns();
    /** Audio thread: takes a new run when one waits and the old one can be given back. */
    void takeNewRun() noexcept;
    /** How many spikes of the pattern, moved by the offset, lie within five samples of a found
        one; their distances from the pattern's positions go to distances when given. */
    int matchSpikes (const juce::Array<int>& spikesFound, int offset, std::vector<int>* distances) const;
    /** Where the spikes matched at a found offset really are. */
    int alignedOffset (const juce::Array<int>& spikesFound, int roughOffset) const;

    juce::TextEditor& resultsEditor;

    // Message thread: the signal of the latest test and its pattern, for the analysis.
    juce::AudioBuffer<float> referenceSignal { 1, 0 };
    juce::Array<int> spikeOffsets;
    double deviceSampleRate = 0;
    int reportedInputLatency = 0, reportedOutputLatency = 0;

    std::atomic<Run*> waitingRun { nullptr };    // message thread to audio thread
    std::atomic<Run*> retiredRun { nullptr };    // audio thread back to the message thread
    std::atomic<Run*> recordedRun { nullptr };   // the current run, once it has recorded everything
    Run* currentRun = nullptr;                   // audio thread (message thread while no block runs)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LatencyTester)
};

class AudioLatencyComponent : public juce::Component
{
public:
    explicit AudioLatencyComponent (AudioDevices& audioDevices);
    ~AudioLatencyComponent() override;

    /** Message thread: the button's action; the first click registers the tester with the device. */
    void startTest();

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::TextEditor& getResultsEditor() noexcept { return resultsEditor; }
    LatencyTester* getTester() const noexcept { return tester.get(); }

private:
    AudioDevices& audioDevices;
    std::unique_ptr<LatencyTester> tester;
    juce::TextButton startTestButton { "Test Latency" };
    juce::TextEditor resultsEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioLatencyComponent)
};

class LatencyTesterWindow : public juce::DocumentWindow
{
public:
    /** closeAction runs when the close button is pressed; it may not delete the window at once.
        Placed on the desktop only when there is a display. */
    LatencyTesterWindow (AudioDevices& audioDevices, bool withPeer, std::function<void()> closeAction);

    void closeButtonPressed() override;

    AudioLatencyComponent& getLatencyComponent() noexcept { return *component; }

private:
    AudioLatencyComponent* component;   // owned as the window's content
    std::function<void()> closeAction;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LatencyTesterWindow)
};

} // namespace vantorel
