/*
 * Measures round-trip delay by playing a random spike pattern and looking for the same pattern in
 * what the input recorded. A click in AudioLatencyComponent reaches beginTest, which builds a run
 * and leaves it in waitingRun; the audio callback takes it, plays and records sample by sample,
 * then publishes it through recordedRun. A 50 ms timer on the message thread notices that,
 * compares the two spike positions and appends the result to the editor. Runs are deleted outside
 * the audio callback, which returns a replaced one through retiredRun. The sample rate has to be
 * known before a test begins, because it sizes both buffers.
 */
#include "ui/LatencyTester.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace vantorel
{

namespace
{
    const juce::String introduction =
        "Running this test measures the round-trip latency between the audio output and input devices you've got selected.\n\n"
        "It'll play a sound, then try to measure the time at which the sound arrives back at the audio input. "
        "Obviously for this to work you need to have your microphone somewhere near your speakers...";

    /** A quarter of a second of quiet noise with sharp spikes at growing intervals. */
    void makeTestSound (double sampleRate, juce::AudioBuffer<float>& signal, juce::Array<int>& spikes)
    {
        const int length = ((int) sampleRate) / 4;
        signal.setSize (1, length);
        signal.clear();

        // A fresh seed gives each test its own noise and spacing. The four values combine to
        // between -2 and 2, so the noise stays within 0.12 of zero, far below the 0.99 spikes.
        juce::Random random;
        random.setSeedRandomly();
        auto* samples = signal.getWritePointer (0);
        for (int i = 0; i < length; ++i)
        {
            const float a = random.nextFloat(), b = random.nextFloat(), c = random.nextFloat(), d = random.nextFloat();
            samples[i] = (a - b + c - d) * 0.06f;
        }

        spikes.clearQuick();
        int spikePosition = 0, spikeDelta = 50;
        // Each gap grows by a sixth plus 0 to 4 samples: 50 is followed by 58 to 62, so the third
        // spike lies at 108 to 112. Unequal gaps let the pattern line up well at one offset only.
        // The bound leaves room for the second sample of the pair.
        while (spikePosition < length - 1)
        {
            spikes.add (spikePosition);
            samples[spikePosition] = 0.99f;
            samples[spikePosition + 1] = -0.99f;
            spikePosition += spikeDelta;
            spikeDelta += spikeDelta / 6 + random.nextInt (5);
        }
    }

    void appendToEditor (juce::TextEditor& editor, const juce::String& text)
    {
        // Inserting replaces a selection and otherwise lands at the caret, so the caret first goes
        // to the end in case the user has clicked or selected something in the text.
        editor.moveCaretToEnd();
        editor.insertTextAtCaret (text);
        editor.moveCaretToEnd();
    }
}

//==============================================================================
LatencyTester::LatencyTester (juce::TextEditor& editor) : resultsEditor (editor) {}

LatencyTester::~LatencyTester()
{
    // No block calls the tester any more: it was removed from the device's path first.
    stopTimer();
    // These three pointers own their runs. recordedRun is left out because it only refers to a run
    // that one of the others holds, and deleting it too would free that run twice.
    delete waitingRun.exchange (nullptr);
    delete retiredRun.exchange (nullptr);
    delete currentRun;
}

void LatencyTester::createTestSound()
{
    makeTestSound (deviceSampleRate, referenceSignal, spikeOffsets);
}

void LatencyTester::beginTest()
{
    appendToEditor (resultsEditor, juce::newLine + juce::newLine + "Starting test..." + juce::newLine);
    startTimer (50);
    freeRetiredRuns();
    // A pointer left from the previous test would make the next timer tick report that test's
    // recording. A finished run doesn't publish itself again, since the callback then takes its
    // silent branch.
    recordedRun.store (nullptr, std::memory_order_release);

    createTestSound();
    auto run = std::make_unique<Run>();
    // The run gets its own copy of the signal, so the next test can rebuild referenceSignal while
    // the audio thread still plays this one.
    run->reference = referenceSignal;
    // At 48000 Hz this is 43200 samples against 12000 of signal, so a pattern arriving up to 31200
    // samples late is still recorded whole.
    run->captured.setSize (1, (int) (0.9 * deviceSampleRate));
    run->captured.clear();
    // A run still waiting was never taken by the audio thread: it goes in its place.
    delete waitingRun.exchange (run.release(), std::memory_order_acq_rel);
}

void LatencyTester::freeRetiredRuns()
{
    if (auto* retired = retiredRun.exchange (nullptr, std::memory_order_acquire))
    {
        // The audio thread no longer reads it, nor says it has recorded.
        auto* recorded = retired;
        // Clears the report only if it names the run about to be deleted, so that a newer run's
        // report survives. The separate variable matters: a failed exchange overwrites it, and
        // retired must still be the pointer to delete.
        recordedRun.compare_exchange_strong (recorded, nullptr);
        delete retired;
    }
}

void LatencyTester::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // No block runs now: a test under way ends with the old device.
    recordedRun = nullptr;
    delete std::exchange (currentRun, nullptr);
    delete waitingRun.exchange (nullptr);
    delete retiredRun.exchange (nullptr);
    deviceSampleRate = device->getCurrentSampleRate();
    reportedInputLatency = device->getInputLatencyInSamples();
    reportedOutputLatency = device->getOutputLatencyInSamples();
}

void LatencyTester::takeNewRun() noexcept
{
    // There is one slot for giving a run back. While it is full, storing another pointer there
    // would lose the first, so the new run waits and the current one carries on until the message
    // thread empties the slot. The relaxed load only peeks; the exchange below does the taking,
    // with the acquire that makes the run's buffers visible.
    if (waitingRun.load (std::memory_order_relaxed) == nullptr || retiredRun.load (std::memory_order_acquire) != nullptr)
        return;
    if (auto* next = waitingRun.exchange (nullptr, std::memory_order_acquire))
    {
        retiredRun.store (currentRun, std::memory_order_release);
        currentRun = next;
    }
}

void LatencyTester::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                      int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext&)
    VANTOREL_NONBLOCKING
{
    takeNewRun();
    auto* const run = currentRun;
    const int length = run != nullptr ? run->captured.getNumSamples() : 0;
    // With no run, or a finished one, the outputs still have to be written, as the device plays
    // whatever the buffers hold.
    if (run == nullptr || run->position >= length)
    {
        for (int channel = 0; channel < numOutputs; ++channel)
            if (outputs[channel] != nullptr)
                juce::FloatVectorOperations::clear (outputs[channel], numSamples);
        return;
    }

    auto* captured = run->captured.getWritePointer (0);
    const auto* reference = run->reference.getReadPointer (0);
    const int played = run->reference.getNumSamples();
    // Input and output use the same index, so the distance between a spike in the reference and in
    // the recording is the round trip. The last block may run past the end: with blocks of 512 and
    // room for 43200, the 85th starts at 43008 and stores only its first 192 samples.
    for (int i = 0; i < numSamples; ++i)
    {
        const int position = run->position + i;
        if (position < length)
        {
            float sum = 0.0f;
            for (int channel = 0; channel < numInputs; ++channel)
                if (inputs[channel] != nullptr)
                    sum += inputs[channel][i];
            captured[position] = sum;
        }

        const float out = position < played ? reference[position] : 0.0f;
        for (int channel = 0; channel < numOutputs; ++channel)
            if (outputs[channel] != nullptr)
                outputs[channel][i] = out;
    }

    run->position += numSamples;
    // The release store comes after the last write to captured, so a thread that sees the pointer
    // also sees the full recording.
    if (run->position >= length)
        recordedRun.store (run, std::memory_order_release);
}

bool LatencyTester::hasRecordedEverything() const
{
    return recordedRun.load (std::memory_order_acquire) != nullptr;
}

void LatencyTester::timerCallback()
{
    // Freeing comes first because it also withdraws a report that belongs to a replaced run, which
    // the check below would otherwise accept.
    freeRetiredRuns();
    if (! hasRecordedEverything())
        return;
    stopTimer();

    const int latency = calculateLatencySamples();
    appendToEditor (resultsEditor, getMessageDescribingResult (latency));
}

int LatencyTester::calculateLatencySamples()
{
    // A recorded run is no longer written by the audio thread.
    const auto* run = recordedRun.load (std::memory_order_acquire);
    if (run == nullptr)
        return -1;
    // Both signals pass through the same detector, so a constant shift it adds cancels out in the
    // subtraction.
    const int referenceStart = findOffsetOfSpikes (referenceSignal);
    const int recordedStart = findOffsetOfSpikes (run->captured);
    return recordedStart < 0 ? -1 : recordedStart - referenceStart;
}

juce::String LatencyTester::getMessageDescribingResult (int latencySamples) const
{
    juce::String message;
    if (latencySamples >= 0)
    {
        // For example, 1264 samples measured with 512 reported each way leaves 240, which is 5 ms
        // at 48000 Hz. It turns negative if the device reports more than was measured.
        const int corrected = latencySamples - reportedInputLatency - reportedOutputLatency;
        message << juce::newLine << "Results:" << juce::newLine
                << latencySamples << " samples (" << juce::String (latencySamples * 1000.0 / deviceSampleRate, 1) << " milliseconds)"
                << juce::newLine << "The audio device reports an input latency of " << reportedInputLatency
                << " samples, output latency of " << reportedOutputLatency << " samples."
                << juce::newLine << "So the corrected latency = " << corrected << " samples ("
                << juce::String (corrected * 1000.0 / deviceSampleRate, 2) << " milliseconds)";
    }
    else
    {
        message << juce::newLine << "Couldn't detect the test signal!!" << juce::newLine
                << "Make sure there's no background noise that might be confusing it..";
    }
    return message;
}

int LatencyTester::findOffsetOfSpikes (const juce::AudioBuffer<float>& buffer) const
{
    const int length = buffer.getNumSamples();
    const auto* samples = buffer.getNumChannels() > 0 ? buffer.getReadPointer (0) : nullptr;
    const double minSpikeLevel = 5.0, smooth = 0.975;
    double runningAverage = 0.0;
    int lastSpike = 0;

    juce::Array<int> spikesFound;
    for (int i = 0; i < length - 10; ++i)
    {
        const double sample = std::abs ((double) samples[i]);
        // A spike must exceed five times the recent average level: with an average of 0.03,
        // anything above 0.15. The gap of 20 samples counts a spike's two halves once, yet is well
        // under the pattern's smallest spacing of 50. It also rules out samples 0 to 20, so the
        // reference's own first spike is not found; the others are enough to fix the offset.
        if (sample > runningAverage * minSpikeLevel && i > lastSpike + 20)
        {
            lastSpike = i;
            spikesFound.add (i);
        }
        // Updated after the comparison, so a spike doesn't raise the threshold it is judged by.
        // The average reaches back roughly 40 samples.
        runningAverage = runningAverage * smooth + sample * (1.0 - smooth);
    }

    const int numSpikes = spikeOffsets.size();
    if (spikesFound.isEmpty() || spikesFound.size() < numSpikes / 3 || length <= 2048)
        return -1;

    // An offset must match more than a third of the pattern: with 20 spikes, at least 7. The
    // strict comparison below keeps the earliest of equally good offsets, which alignedOffset
    // relies on.
    int bestMatch = -1, bestNumMatches = numSpikes / 3;
    for (int offsetToTest = 0; offsetToTest < length - 2048; ++offsetToTest)
    {
        const int numMatchesHere = matchSpikes (spikesFound, offsetToTest, nullptr);

        if (numMatchesHere > bestNumMatches)
        {
            bestNumMatches = numMatchesHere;
            bestMatch = offsetToTest;
            if (numMatchesHere == numSpikes)
                break;
        }
    }
    return bestMatch < 0 ? -1 : alignedOffset (spikesFound, bestMatch);
}

// Both lists ascend, so foundIndex only moves forward and one pass is enough. It stops at the last
// element, and spikesFound must not be empty because the access is unchecked.
int LatencyTester::matchSpikes (const juce::Array<int>& spikesFound, int offset, std::vector<int>* distances) const
{
    int matches = 0, foundIndex = 0;
    for (const int position : spikeOffsets)
    {
        const int target = position + offset;
        while (spikesFound.getUnchecked (foundIndex) < target - 5 && foundIndex < spikesFound.size() - 1)
            ++foundIndex;
        const int spike = spikesFound.getUnchecked (foundIndex);
        if (spike >= target - 5 && spike <= target + 5)
        {
            ++matches;
            if (distances != nullptr)
                distances->push_back (spike - position);
        }
    }
    return matches;
}

int LatencyTester::alignedOffset (const juce::Array<int>& spikesFound, int roughOffset) const
{
    // The search takes the first offset whose window of five samples either way holds the
    // spikes, which is five samples before a pattern that is seen whole. Where the matched
    // spikes really lie is the median of their distances from the pattern.
    std::vector<int> distances;
    // Distances are taken from the unshifted pattern, so they are complete offsets: with a true
    // delay of 1000 the search stops at 995, but each matched spike gives about 1000. The median
    // ignores a few stray matches.
    matchSpikes (spikesFound, roughOffset, &distances);
    if (distances.empty())
        return roughOffset;
    const auto middle = distances.begin() + (std::ptrdiff_t) (distances.size() / 2);
    std::nth_element (distances.begin(), middle, distances.end());
    return *middle;
}

//==============================================================================
AudioLatencyComponent::AudioLatencyComponent (AudioDevices& devices) : audioDevices (devices)
{
    setOpaque (true);

    resultsEditor.setMultiLine (true);
    resultsEditor.setReturnKeyStartsNewLine (true);
    resultsEditor.setReadOnly (true);
    resultsEditor.setScrollbarsShown (true);
    resultsEditor.setCaretVisible (false);
    resultsEditor.setPopupMenuEnabled (true);
    resultsEditor.setColour (juce::TextEditor::outlineColourId, juce::Colour (0x1c000000));
    resultsEditor.setColour (juce::TextEditor::shadowColourId, juce::Colour (0x16000000));
    resultsEditor.setText (introduction);
    addAndMakeVisible (resultsEditor);

    startTestButton.onClick = [this] { startTest(); };
    addAndMakeVisible (startTestButton);

    setSize (500, 500);
}

AudioLatencyComponent::~AudioLatencyComponent()
{
    // The callback is removed while the tester still exists, as members are destroyed only after
    // this body.
    if (tester != nullptr)
        audioDevices.removeAudioCallback (tester.get());
}

void AudioLatencyComponent::startTest()
{
    // The tester is created and registered once; later clicks only begin a new run. Registration
    // precedes beginTest because the sample rate arrives through audioDeviceAboutToStart.
    if (tester == nullptr)
    {
        tester = std::make_unique<LatencyTester> (resultsEditor);
        audioDevices.addAudioCallback (tester.get());
    }
    tester->beginTest();
}

void AudioLatencyComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void AudioLatencyComponent::resized()
{
    auto bounds = getLocalBounds().reduced (5);
    startTestButton.setBounds (bounds.removeFromBottom (bounds.getHeight() / 10));
    bounds.removeFromBottom (10);
    resultsEditor.setBounds (bounds);
}

//==============================================================================
LatencyTesterWindow::LatencyTesterWindow (AudioDevices& audioDevices, bool withPeer, std::function<void()> action)
    : DocumentWindow ("Latency Tester", juce::Colours::darkgrey, DocumentWindow::closeButton, false),
      closeAction (std::move (action))
{
    component = new AudioLatencyComponent (audioDevices);
    // The window now deletes the component and takes its size from it; the raw pointer stays valid
    // as long as the content isn't replaced.
    setContentOwned (component, true);
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setTopLeftPosition (300, 50);
    if (withPeer)
        addToDesktop();
}

void LatencyTesterWindow::closeButtonPressed()
{
    if (closeAction)
        closeAction();
}

} // namespace vantorel
