#pragma once
// The callback of a device of the engine's own types (JACK, and the tests' device). The device
// manager starts and stops the device with its own callback, which hears of both (and prepares
// and releases the engine's path through it). The blocks go straight to the engine's path when
// the device has one, past the manager's lock; otherwise to the manager's callback, as JUCE's
// devices do. The audio thread only tries the slot's spin lock: a block that meets a start or
// stop is not rendered, and start and stop wait for a block in progress to end, so nothing is
// released under a running block.

#include "util/Realtime.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace vantorel
{

class DeviceCallbackSlot
{
public:
    /** blockPath: what renders every block while the device runs; null means the callback the
        device was started with. */
    explicit DeviceCallbackSlot (juce::AudioIODeviceCallback* blockPath) noexcept : enginePath (blockPath) {}

    /** Message thread: newCallback (null stops) replaces the one the device runs with. The new
        one hears that the device starts before its first block, the old one that it stopped
        after its last. */
    void start (juce::AudioIODevice* device, juce::AudioIODeviceCallback* newCallback);
    void stop() { start (nullptr, nullptr); }

    /** Message thread: the running callback hears that the device stopped, then that it starts
        again (with what the device says now: its buffer size changed). Nothing when stopped. */
    void restart (juce::AudioIODevice* device);

    /** Message thread. */
    bool isPlaying() const noexcept { return callback != nullptr; }

    /** Audio thread: one block, beforeBlock() first (what the device hands over with the
        block); false (neither called) when the device is stopped or the block met a start or
        stop. */
    template <typename BeforeBlock>
    bool render (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                 int numSamples, BeforeBlock&& beforeBlock) noexcept VANTOREL_NONBLOCKING
    {
        const juce::SpinLock::ScopedTryLockType rendering (swapLock);
        if (! rendering.isLocked() || callback == nullptr)
            return false;
        beforeBlock();
        auto* const target = enginePath != nullptr ? enginePath : callback;
        target->audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, {});
        return true;
    }

    bool render (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                 int numSamples) noexcept VANTOREL_NONBLOCKING
    {
        return render (inputs, numInputs, outputs, numOutputs, numSamples, [] {});
    }

private:
    juce::AudioIODeviceCallback* const enginePath;
    juce::SpinLock swapLock;
    juce::AudioIODeviceCallback* callback = nullptr;
};

} // namespace vantorel
