/*
 * Plays a computed test signal from a JACK client and connects its outputs to other clients'
 * inputs. The constructors choose the signal before they open the client, because JACK's thread
 * may call process as soon as the client is active. From then on that thread computes each sample
 * from a running frame count, which other threads can read.
 */
#include "JackSignal.h"
#include "Polling.h"

#include <jack/jack.h>

#include <algorithm>
#include <cmath>

// Undoes numberedSample for channel 0: frame 10 gives 40 - 3500 = -3460, and adding 3500 and
// dividing by 4 returns 10. Channel 1 gives 41 there, no multiple of 4, hence -1.
int JackSignal::phaseOf (float sample) noexcept
{
    const int value = (int) std::lround (sample * 32768.0f) + 3500;
    return value >= 0 && value < 7000 && value % 4 == 0 ? value / 4 : -1;
}

JackSignal::JackSignal (const std::string& serverName) { open (serverName); }

JackSignal::JackSignal (const std::string& serverName, float sineAmplitude, double sineFrequency)
    : amplitude (sineAmplitude), frequency (sineFrequency)
{
    open (serverName);
}

JackSignal::JackSignal (const std::string& serverName, EverySixteenBitValue) : everyValue (true)
{
    open (serverName);
}

void JackSignal::open (const std::string& serverName)
{
    jack_status_t status {};
    client = jack_client_open ("vantorel-signal", static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                               &status, serverName.c_str());
    if (client == nullptr)
        return;

    rate = jack_get_sample_rate (client);
    bool registered = true;
    for (int i = 0; i < numOutputs; ++i)
    {
        const auto name = "out_" + std::to_string (i + 1);
        outputs[i] = jack_port_register (client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        registered = registered && outputs[i] != nullptr;
    }

    // The callback has to be set before activation. On failure the client is closed and nulled, so
    // isOpen reports it and the destructor does not close it twice.
    if (! registered || jack_set_process_callback (client, &JackSignal::process, this) != 0 || jack_activate (client) != 0)
    {
        jack_client_close (client);
        client = nullptr;
    }
}

JackSignal::~JackSignal()
{
    if (client != nullptr)
    {
        jack_deactivate (client);
        jack_client_close (client);
    }
}

int JackSignal::process (unsigned int numFrames, void* arg)
{
    auto& self = *static_cast<JackSignal*> (arg);
    const auto first = self.frames.load (std::memory_order_relaxed);
    for (int c = 0; c < numOutputs; ++c)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (self.outputs[c], numFrames));
        // The sine takes its frame modulo the sample rate to keep the argument small; the wrap is
        // seamless for whole-number frequencies, as 440 Hz completes 440 cycles in those frames.
        if (self.everyValue)
            for (unsigned int i = 0; i < numFrames; ++i)
                out[i] = (float) every16BitValue (first + i, c) / 32768.0f;
        else if (self.frequency > 0)
            for (unsigned int i = 0; i < numFrames; ++i)
                out[i] = self.amplitude * (float) std::sin (2.0 * M_PI * self.frequency * (double) ((first + i) % (std::int64_t) self.rate) / self.rate);
        else
            for (unsigned int i = 0; i < numFrames; ++i)
                out[i] = numberedSample (first + i, c);
    }
    // Stored after the buffers are filled; only this callback writes the count, so its own load
    // can be relaxed.
    self.frames.store (first + numFrames, std::memory_order_release);
    return 0;
}

bool JackSignal::connectTo (const std::vector<std::string>& destinationPorts, std::chrono::milliseconds timeout)
{
    if (client == nullptr || destinationPorts.size() > (size_t) numOutputs)
        return false;

    const auto allRegistered = [&]
    {
        return std::all_of (destinationPorts.begin(), destinationPorts.end(),
                            [this] (const std::string& port) { return jack_port_by_name (client, port.c_str()) != nullptr; });
    };
    if (! Polling::eventually (allRegistered, Polling::Pause {}, timeout))
        return false;
    // Outputs beyond the given destinations stay unconnected, and a failure part way leaves the
    // earlier connections in place.
    for (size_t i = 0; i < destinationPorts.size(); ++i)
        if (jack_connect (client, jack_port_name (outputs[i]), destinationPorts[i].c_str()) != 0)
            return false;
    return true;
}
