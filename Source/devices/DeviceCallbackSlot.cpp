/*
 * Swaps a device's callback under the spin lock, sending the start and stop notices outside it.
 */
#include "devices/DeviceCallbackSlot.h"

namespace vantorel
{

void DeviceCallbackSlot::start (juce::AudioIODevice* device, juce::AudioIODeviceCallback* newCallback)
{
    if (newCallback == callback)
        return;
    if (newCallback != nullptr)
        newCallback->audioDeviceAboutToStart (device);

    auto* const oldCallback = callback;
    {
        const juce::SpinLock::ScopedLockType swapping (swapLock);
        callback = newCallback;
    }
    if (oldCallback != nullptr)
        oldCallback->audioDeviceStopped();
}

void DeviceCallbackSlot::restart (juce::AudioIODevice* device)
{
    // Kept in a local because stop() clears callback, and without that stop start() would return
    // early on the same pointer.
    auto* const running = callback;
    if (running == nullptr)
        return;
    stop();
    start (device, running);
}

} // namespace vantorel
