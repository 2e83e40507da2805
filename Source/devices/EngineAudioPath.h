#pragma once
// The one audio callback of the device manager, between the device and the engine's source.
// The engine's own devices call its block straight from their audio thread (the manager then
// sits in no block of theirs, so its blocking callback lock is never met); JUCE's devices call
// it through the manager. It lays the device's channels out for the source as JUCE's
// AudioSourcePlayer does (the inputs in the first channels, each output after them silent),
// but in a block of its own, made when the device starts for its channels and buffer size,
// and with no lock: a block of any channel count costs no allocation, and a longer block than
// prepared is rendered in prepared pieces (BlockPieces.h). It measures the input level and
// the load as the manager would, and feeds the same block to the extra callbacks (the latency
// tester), mixing what they play into the output. It plays the test tone too, from a buffer made
// when the device starts and freed only when the device is stopped: a request only moves a counter.

#include "devices/BlockGapCounter.h"
#include "util/Realtime.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace vantorel
{

class EngineAudioPath final : public juce::AudioIODeviceCallback
{
public:
    /** The most extra callbacks at once. */
    static constexpr int maxExtraCallbacks = 4;
    /** The most channels a block lays out (as JUCE's player): what a device is offered up to. */
    static constexpr int maxChannels = 128;
    /** The channels a device opens with when no saved setting names others (on JACK the ports
        in_1 to in_4, out_1 and out_2). */
    static constexpr int defaultInputChannels = 4, defaultOutputChannels = 2;

    /** Message thread, while no device runs: the source the blocks render. */
    void setSource (juce::AudioSource* newSource) noexcept { source = newSource; }

    /** Any thread, at shutdown: every block from now on is silent at once, and stays so (nothing
        opens the path again). Under a flood of due events a block can outlast its period and JACK
        then calls again straight away: silencing first keeps the blocks short while the device is
        being closed. */
    void silenceForShutdown() noexcept { open.store (false, std::memory_order_release); }

    /** Message thread, after the device stopped: the source is released if it is prepared. */
    void detach();

    // The device's start and stop (message thread) and its blocks (audio thread).
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context)
        VANTOREL_NONBLOCKING override;
    void audioDeviceStopped() override;

    /** Any thread: what JUCE's device manager would report. */
    double getInputLevel() const noexcept { return inputLevel.load (std::memory_order_relaxed); }
    double getCpuUsage() const { return load.getLoadAsProportion(); }
    /** Blocks that took longer than their own length since the device started. */
    int getOverrunCount() const { return load.getXRunCount(); }
    /** Dropouts of a JUCE ALSA device that it recovered from without counting them, since it started. */
    int getUncountedDropouts() const noexcept { return gaps.getCount(); }
    /** Any thread: the blocks the devices have asked for (counted as they begin) and the times a
        device has started, since construction: what the watchdog looks at. */
    std::uint64_t getBlockCount() const noexcept { return blocks.load (std::memory_order_relaxed); }
    std::uint64_t getStartCount() const noexcept { return starts.load (std::memory_order_relaxed); }

    /** Any thread: the test tone (440 Hz, a second, up to half scale, as JUCE's device manager
        plays it) from the next block on, over whatever the engine plays. */
    void playTestSound() noexcept { testSoundRequests.fetch_add (1, std::memory_order_release); }

    /** Message thread: callback plays and records beside the engine from the next block on (it
        hears of the device's start and stop); false when maxExtraCallbacks are there already. */
    bool addExtraCallback (juce::AudioIODeviceCallback* callback);
    /** Message thread: once this returns, no block calls callback any more. */
    void removeExtraCallback (juce::AudioIODeviceCallback* callback);

private:
    void renderSource (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples) noexcept;
    void renderPiece (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int start, int length) noexcept;
    void renderExtraCallbacks (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                               int numSamples, const juce::AudioIODeviceCallbackContext& context) noexcept;
    void updateInputLevel (const float* const* inputs, int numInputs, int numSamples) noexcept;
    void addTestSound (float* const* outputs, int numOutputs, int numSamples) noexcept;
    void makeTestSound (double sampleRate);

    /** The longest block rendered, in pieces, before the device restarts at its new size; a
        longer one is silent. */
    static constexpr int maximumBlock = 8192;

    juce::AudioSource* source = nullptr;
    std::atomic<bool> open { true };
    bool prepared = false;
    juce::AudioIODevice* runningDevice = nullptr;

    // Audio thread, sized when the device starts.
    int capacity = 0;           // samples the source is prepared for
    juce::AudioBuffer<float> block, extraOutputs;

    juce::AudioBuffer<float> testSound;
    std::atomic<unsigned> testSoundRequests { 0 };
    unsigned testSoundRequestsPlayed = 0;   // audio thread, and the device's start
    int testSoundPosition = 0;              // the same

    juce::AudioProcessLoadMeasurer load;
    BlockGapCounter gaps;
    std::atomic<float> inputLevel { 0.0f };
    std::atomic<std::uint64_t> blocks { 0 }, starts { 0 };

    // The message thread changes them only under the whole lock; a block only tries it, and
    // leaves the extra callbacks out of the block that meets a change.
    juce::SpinLock extrasLock;
    std::array<juce::AudioIODeviceCallback*, maxExtraCallbacks> extras {};
    int numExtras = 0;
};

} // namespace vantorel
