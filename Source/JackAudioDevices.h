#pragma once
// The engine's JACK device type. It behaves as JUCE's does (one client "Vantorel" with ports
// in_N and out_N, the other clients as devices, the server's own rate and buffer size), and it
// survives its server going away. JUCE's type closes the device on JACK's notification thread
// while the message thread may still ask the dead client about its ports, and libjack asserts
// (the process aborts) when a port of a client whose server ended is touched. Here the end of
// the server only raises a flag under the lock that every message-thread JACK call takes; the
// device then stops on the message thread and never calls into JACK again.

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace JackAudioDevices
{
    constexpr const char* clientName = "Vantorel";

    /** The "JACK" device type: devices are the clients of the running server. */
    std::unique_ptr<juce::AudioIODeviceType> createType();
}
