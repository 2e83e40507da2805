/*
 * Records up to two JACK ports into buffers sized when the client opens. JACK's real-time thread
 * is the one writer: it copies a period, then publishes the new frame count, and readers touch
 * only frames below that count. A test connects the sources, calls start() and waits for frames
 * before taking a copy.
 */
#include "JackCapture.h"
#include "Polling.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstring>

JackCapture::JackCapture (const std::string& serverName, double maxSeconds)
{
    jack_status_t status {};
    // JackNoStartServer makes a missing server an error instead of launching one; isOpen() then
    // stays false.
    client = jack_client_open ("vantorel-capture", static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                               &status, serverName.c_str());
    if (client == nullptr)
        return;

    rate = jack_get_sample_rate (client);
    // Two seconds at 48000 Hz give 96000 frames per channel. The buffers never grow, since
    // allocating in the process callback could cause dropouts and would move data under a reader.
    const auto capacity = static_cast<size_t> (maxSeconds * rate);
    for (int i = 0; i < 2; ++i)
    {
        channels[i].assign (capacity, 0.0f);
        const auto name = "in_" + std::to_string (i + 1);
        inputs[i] = jack_port_register (client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    }

    // Activation comes last, as callbacks may run from then on and need both ports and buffers in
    // place. On failure the client is closed and nulled, so the destructor does not close it
    // again.
    if (inputs[0] == nullptr || inputs[1] == nullptr
        || jack_set_process_callback (client, &JackCapture::process, this) != 0
        || jack_set_xrun_callback (client, &JackCapture::countXrun, this) != 0
        || jack_activate (client) != 0)
    {
        jack_client_close (client);
        client = nullptr;
    }
}

JackCapture::~JackCapture()
{
    if (client != nullptr)
    {
        // No callback runs after deactivation, so the buffers can be destroyed.
        jack_deactivate (client);
        jack_client_close (client);
    }
}

int JackCapture::countXrun (void* arg)
{
    static_cast<JackCapture*> (arg)->xrunCount.fetch_add (1, std::memory_order_relaxed);
    return 0;
}

int JackCapture::process (unsigned int frames, void* arg)
{
    auto& self = *static_cast<JackCapture*> (arg);
    if (! self.recording.load (std::memory_order_relaxed))
        return 0;

    const int start = self.written.load (std::memory_order_relaxed);
    // The last period is cut to fit: with 96000 frames of room and 95900 written, a period of 256
    // adds 100. Later periods find no room and are dropped.
    const int count = std::min (static_cast<int> (frames), static_cast<int> (self.channels[0].size()) - start);
    if (count <= 0)
        return 0;

    for (int i = 0; i < 2; ++i)
    {
        const auto* source = static_cast<const float*> (jack_port_get_buffer (self.inputs[i], frames));
        std::memcpy (self.channels[i].data() + start, source, sizeof (float) * static_cast<size_t> (count));
    }
    // Stored after both channels are copied; the release pairs with the acquire in
    // framesRecorded(), so a reader that sees the count also sees the samples.
    self.written.store (start + count, std::memory_order_release);
    return 0;
}

bool JackCapture::connectFrom (const std::vector<std::string>& sourcePorts, std::chrono::milliseconds timeout)
{
    if (client == nullptr || sourcePorts.size() > 2)
        return false;

    const auto allRegistered = [&]
    {
        return std::all_of (sourcePorts.begin(), sourcePorts.end(),
                            [this] (const std::string& port) { return jack_port_by_name (client, port.c_str()) != nullptr; });
    };
    // JACK can connect only registered ports, so all sources must exist before the first
    // connection is made.
    if (! Polling::eventually (allRegistered, Polling::Pause {}, timeout))
        return false;
    for (size_t i = 0; i < sourcePorts.size(); ++i)
        if (jack_connect (client, sourcePorts[i].c_str(), jack_port_name (inputs[i])) != 0)
            return false;
    return true;
}

bool JackCapture::waitForFrames (int frames, std::chrono::milliseconds timeout) const
{
    // Asking for more frames than the buffers hold can only time out.
    return Polling::eventually ([&] { return framesRecorded() >= frames; }, Polling::Pause {}, timeout);
}

juce::AudioBuffer<float> JackCapture::recorded() const
{
    // The count is read once, so both channels get the same length while recording goes on.
    const int frames = framesRecorded();
    juce::AudioBuffer<float> copy (2, frames);
    for (int i = 0; i < 2; ++i)
        copy.copyFrom (i, 0, channels[i].data(), frames);
    return copy;
}
