#include "devices/JackAudioDevices.h"

#include "devices/DeviceCallbackSlot.h"
#include "util/Realtime.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace
{
    juce::String clientOf (const juce::String& port)    { return port.upToFirstOccurrenceOf (":", false, false); }
    juce::String shortNameOf (const juce::String& port) { return port.fromFirstOccurrenceOf (":", false, false); }

    /** Full names of the server's audio ports with these flags, in the server's order. */
    juce::StringArray audioPorts (jack_client_t* client, unsigned long flags)
    {
        juce::StringArray names;
        if (const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags))
        {
            for (auto** port = ports; *port != nullptr; ++port)
                names.add (juce::CharPointer_UTF8 (*port));
            jack_free (ports);
        }
        return names;
    }

    juce::StringArray portsOfClient (jack_client_t* client, const juce::String& owner, unsigned long flags)
    {
        juce::StringArray names;
        if (owner.isNotEmpty())
            for (const auto& port : audioPorts (client, flags))
                if (clientOf (port) == owner)
                    names.add (port);
        return names;
    }

    /** The clients with audio outputs (inputs of ours) and with audio inputs (outputs of ours),
        the client itself and the engine's own client left out. */
    void listClientsOf (jack_client_t* client, juce::StringArray& inputNames, juce::StringArray& outputNames)
    {
        const juce::String self (juce::CharPointer_UTF8 (jack_get_client_name (client)));
        const auto addClientsOf = [&] (const juce::StringArray& ports, juce::StringArray& names)
        {
            for (const auto& port : ports)
                if (clientOf (port) != JackAudioDevices::clientName && clientOf (port) != self)
                    names.addIfNotAlreadyThere (clientOf (port));
        };
        addClientsOf (audioPorts (client, JackPortIsOutput), inputNames);
        addClientsOf (audioPorts (client, JackPortIsInput), outputNames);
    }

    /** Full names of the server's MIDI output ports that are not the client's own. */
    juce::Array<juce::MidiDeviceInfo> midiSourcesOf (jack_client_t* client)
    {
        juce::Array<juce::MidiDeviceInfo> sources;
        const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
        if (ports == nullptr)
            return sources;

        std::vector<char> aliasRoom ((size_t) jack_port_name_size() * 2);
        for (auto** name = ports; *name != nullptr; ++name)
        {
            auto* port = jack_port_by_name (client, *name);
            if (port == nullptr || jack_port_is_mine (client, port))
                continue;
            // A bridge names the hardware behind its ports in their aliases.
            char* aliases[2] = { aliasRoom.data(), aliasRoom.data() + jack_port_name_size() };
            const auto shown = jack_port_get_aliases (port, aliases) > 0 ? juce::String (juce::CharPointer_UTF8 (aliases[0]))
                                                                         : juce::String (juce::CharPointer_UTF8 (jack_port_short_name (port)));
            sources.add ({ shown, juce::String (juce::CharPointer_UTF8 (*name)) });
        }
        jack_free (ports);
        return sources;
    }

    /** libjack prints its complaints (no server, a failed connection) on standard error; the
        engine says what matters in its own log. */
    void ignoreJackError (const char*) {}

    class JackDevice;

    /** Message thread: the devices of a type that exist now (not owned). */
    using DeviceList = juce::Array<JackDevice*>;

    //==============================================================================
    class JackDevice final : public juce::AudioIODevice, private juce::Timer
    {
    public:
        JackDevice (const juce::String& inName, const juce::String& outName, DeviceList& typeDevices,
                    JackAudioDevices::MidiReceiver* receiver, juce::AudioIODeviceCallback* enginePath,
                    std::function<void()> midiPortsChanged)
            : AudioIODevice (outName.isEmpty() ? inName : outName, "JACK"), inputName (inName), outputName (outName),
              devices (typeDevices), midiReceiver (receiver), onMidiPortsChanged (std::move (midiPortsChanged)),
              callback (enginePath)
        {
            devices.add (this);
            jack_status_t status {};
            client = jack_client_open (JackAudioDevices::clientName, JackNoStartServer, &status);
            if (client == nullptr)
            {
                lastError = "No JACK server running";
                return;
            }

            // The other client's outputs feed our inputs, and our outputs feed its inputs.
            inputSources = portsOfClient (client, inputName, JackPortIsOutput);
            outputDestinations = portsOfClient (client, outputName, JackPortIsInput);
            for (int i = 0; i < inputSources.size(); ++i)
                inputPorts.push_back (jack_port_register (client, ("in_" + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
            for (int i = 0; i < outputDestinations.size(); ++i)
                outputPorts.push_back (jack_port_register (client, ("out_" + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
            inputBuffers.resize (inputPorts.size());
            outputBuffers.resize (outputPorts.size());
            registerMidiPort (0);

            sampleRate = jack_get_sample_rate (client);
            bufferSize = (int) jack_get_buffer_size (client);
            jack_set_process_callback (client, processCallback, this);
            jack_set_xrun_callback (client, xrunCallback, this);
            jack_set_buffer_size_callback (client, bufferSizeCallback, this);
            jack_on_info_shutdown (client, serverEndedCallback, this);
            jack_set_port_registration_callback (client, portRegistrationCallback, this);
            jack_set_port_connect_callback (client, portConnectCallback, this);
            startTimer (serverWatchIntervalMs);
        }

        ~JackDevice() override
        {
            devices.removeFirstMatchingValue (this);
            stopTimer();
            close();
            releaseClient();
        }

        juce::StringArray getOutputChannelNames() override { return shortNames (outputDestinations); }
        juce::StringArray getInputChannelNames() override  { return shortNames (inputSources); }

        juce::Array<double> getAvailableSampleRates() override { return client != nullptr ? juce::Array<double> { (double) sampleRate } : juce::Array<double>(); }
        juce::Array<int> getAvailableBufferSizes() override    { return client != nullptr ? juce::Array<int> { bufferSize.load() } : juce::Array<int>(); }
        int getDefaultBufferSize() override                    { return getCurrentBufferSizeSamples(); }
        int getCurrentBufferSizeSamples() override             { return client != nullptr ? bufferSize.load() : 0; }
        double getCurrentSampleRate() override                 { return client != nullptr ? (double) sampleRate : 0.0; }
        int getCurrentBitDepth() override                      { return 32; }

        /** The server's rate and buffer size are the only ones; the asked ones are ignored. */
        juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double, int) override
        {
            close();
            if (client == nullptr)
                return lastError = "No JACK server running";

            const std::lock_guard<std::mutex> calls (jackCalls);
            if (serverGone.load (std::memory_order_acquire))
                return lastError = "The JACK server has ended";

            activeInputs = channelsWithin (inputChannels, (int) inputPorts.size());
            activeOutputs = channelsWithin (outputChannels, (int) outputPorts.size());
            xruns = 0;
            if (jack_activate (client) != 0)
                return lastError = "Could not activate the JACK client";

            for (size_t i = 0; i < inputPorts.size(); ++i)
                if (activeInputs[(int) i] && inputPorts[i] != nullptr)
                    jack_connect (client, inputSources[(int) i].toRawUTF8(), jack_port_name (inputPorts[i]));
            for (size_t i = 0; i < outputPorts.size(); ++i)
                if (activeOutputs[(int) i] && outputPorts[i] != nullptr)
                    jack_connect (client, jack_port_name (outputPorts[i]), outputDestinations[(int) i].toRawUTF8());

            deviceIsOpen = true;
            lastError.clear();
            return {};
        }

        void close() override
        {
            stop();
            if (! deviceIsOpen)
                return;
            deviceIsOpen = false;
            const std::lock_guard<std::mutex> calls (jackCalls);
            if (client != nullptr && ! serverGone.load (std::memory_order_acquire))
                jack_deactivate (client);
        }

        bool isOpen() override { return deviceIsOpen; }

        void start (juce::AudioIODeviceCallback* newCallback) override
        {
            if (deviceIsOpen || newCallback == nullptr)
                callback.start (this, newCallback);
        }

        void stop() override { callback.stop(); }
        bool isPlaying() override { return callback.isPlaying(); }
        juce::String getLastError() override { return lastError; }

        juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
        juce::BigInteger getActiveInputChannels() const override  { return activeInputs; }
        int getOutputLatencyInSamples() override { return latencyOf (outputPorts, JackPlaybackLatency); }
        int getInputLatencyInSamples() override  { return latencyOf (inputPorts, JackCaptureLatency); }
        int getXRunCount() const noexcept override { return xruns.load (std::memory_order_relaxed); }

        //==============================================================================
        /** Message thread: the other clients, as a scan lists them, while this client's server
            runs; false (and nothing listed) otherwise. */
        bool listClients (juce::StringArray& inputNames, juce::StringArray& outputNames)
        {
            const std::lock_guard<std::mutex> calls (jackCalls);
            if (client == nullptr || serverGone.load (std::memory_order_acquire))
                return false;
            listClientsOf (client, inputNames, outputNames);
            return true;
        }

        juce::Array<juce::MidiDeviceInfo> getMidiSources()
        {
            const std::lock_guard<std::mutex> calls (jackCalls);
            if (! deviceIsOpen || client == nullptr || serverGone.load (std::memory_order_acquire) || midiPortAt (0) == nullptr)
                return {};
            return midiSourcesOf (client);
        }

        bool setMidiSourceEnabled (const juce::String& identifier, bool enabled)
        {
            const std::lock_guard<std::mutex> calls (jackCalls);
            if (! deviceIsOpen || client == nullptr || serverGone.load (std::memory_order_acquire) || midiPortAt (0) == nullptr)
                return false;
            const auto* name = identifier.toRawUTF8();
            auto* source = jack_port_by_name (client, name);
            if (source == nullptr || jack_port_is_mine (client, source) || (jack_port_flags (source) & JackPortIsOutput) == 0
                || std::strcmp (jack_port_type (source), JACK_DEFAULT_MIDI_TYPE) != 0)
                return false;

            if (enabled)
            {
                for (int i = 0; i < JackAudioDevices::maxMidiInputPorts; ++i)
                    if (auto* port = midiPortAt (i); port != nullptr && jack_port_connected_to (port, name) != 0)
                        return true;
                if (auto* port = midiPortAt (freeMidiPort()))
                    jack_connect (client, name, jack_port_name (port));
                return true;
            }

            for (int i = 0; i < JackAudioDevices::maxMidiInputPorts; ++i)
            {
                auto* port = midiPortAt (i);
                if (port == nullptr || jack_port_connected_to (port, name) == 0)
                    continue;
                jack_disconnect (client, name, jack_port_name (port));
                // Told here and not only by JACK's later notice: the port may take another source
                // before that notice comes.
                if (midiReceiver != nullptr)
                    midiReceiver->jackMidiPortLeft (i);
            }
            return true;
        }

        const juce::String inputName, outputName;

    private:
        jack_port_t* midiPortAt (int index) const noexcept { return midiPorts[(size_t) index].load (std::memory_order_acquire); }

        void registerMidiPort (int index)
        {
            const auto name = index == 0 ? juce::String (JackAudioDevices::midiInputPort)
                                         : juce::String (JackAudioDevices::midiInputPort) + "_" + juce::String (index + 1);
            midiPorts[(size_t) index].store (jack_port_register (client, name.toRawUTF8(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0),
                                             std::memory_order_release);
        }

        // Under jackCalls: the first port without a source, registered when all before it are
        // taken; the last one when every port is taken.
        int freeMidiPort()
        {
            for (int i = 0; i < JackAudioDevices::maxMidiInputPorts; ++i)
            {
                if (midiPortAt (i) == nullptr)
                    registerMidiPort (i);
                if (auto* port = midiPortAt (i); port != nullptr && jack_port_connected (port) == 0)
                    return i;
            }
            return JackAudioDevices::maxMidiInputPorts - 1;
        }

        static juce::StringArray shortNames (const juce::StringArray& ports)
        {
            juce::StringArray names;
            for (const auto& port : ports)
                names.add (shortNameOf (port));
            return names;
        }

        static juce::BigInteger channelsWithin (const juce::BigInteger& asked, int count)
        {
            juce::BigInteger channels;
            for (int i = 0; i < count; ++i)
                channels.setBit (i, asked[i]);
            return channels;
        }

        int latencyOf (const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode)
        {
            const std::lock_guard<std::mutex> calls (jackCalls);
            if (client == nullptr || serverGone.load (std::memory_order_acquire))
                return 0;
            jack_nframes_t latency = 0;
            for (auto* port : ports)
            {
                if (port == nullptr)
                    continue;
                jack_latency_range_t range {};
                jack_port_get_latency_range (port, mode, &range);
                latency = std::max (latency, range.max);
            }
            return (int) latency;
        }

        // JACK's real-time thread. A block that meets a start or stop is silent, and its MIDI is
        // left unread as when the device is stopped.
        void process (jack_nframes_t numFrames) noexcept
        {
            int numOutputs = 0, numInputs = 0;
            for (size_t i = 0; i < outputPorts.size(); ++i)
                if (activeOutputs[(int) i] && outputPorts[i] != nullptr)
                    outputBuffers[(size_t) numOutputs++] = static_cast<float*> (jack_port_get_buffer (outputPorts[i], numFrames));
            for (size_t i = 0; i < inputPorts.size(); ++i)
                if (activeInputs[(int) i] && inputPorts[i] != nullptr)
                    inputBuffers[(size_t) numInputs++] = static_cast<const float*> (jack_port_get_buffer (inputPorts[i], numFrames));

            const bool rendered = callback.render (inputBuffers.data(), numInputs, outputBuffers.data(), numOutputs, (int) numFrames,
                                                   [&] { if (midiReceiver != nullptr) receiveMidi (numFrames); });
            if (! rendered)
                for (int i = 0; i < numOutputs; ++i)
                    std::fill_n (outputBuffers[(size_t) i], numFrames, 0.0f);
        }

        // JACK's real-time thread: the events of every MIDI port, in frame order across the ports
        // (each port's are in order already).
        void receiveMidi (jack_nframes_t numFrames) noexcept
        {
            constexpr auto numPorts = (size_t) JackAudioDevices::maxMidiInputPorts;
            std::array<void*, numPorts> buffers {};
            std::array<jack_nframes_t, numPorts> counts {}, next {};
            for (size_t i = 0; i < numPorts; ++i)
            {
                if (auto* port = midiPortAt ((int) i))
                {
                    buffers[i] = jack_port_get_buffer (port, numFrames);
                    counts[i] = buffers[i] != nullptr ? jack_midi_get_event_count (buffers[i]) : 0;
                }
            }

            for (;;)
            {
                int earliest = -1;
                jack_midi_event_t event {};
                for (size_t i = 0; i < numPorts; ++i)
                {
                    jack_midi_event_t candidate;
                    while (next[i] < counts[i] && jack_midi_event_get (&candidate, buffers[i], next[i]) != 0)
                        ++next[i];   // unreadable: skipped
                    if (next[i] < counts[i] && (earliest < 0 || candidate.time < event.time))
                    {
                        earliest = (int) i;
                        event = candidate;
                    }
                }
                if (earliest < 0)
                    return;
                ++next[(size_t) earliest];
                midiReceiver->handleJackMidi (earliest, event.buffer, event.size, (int) event.time);
            }
        }

        // JACK's notification thread, once, as a signal handler would be: no lock, no allocation,
        // no message posted. The message thread sees the flag on its next look.
        void serverEnded() noexcept { serverGone.store (true, std::memory_order_release); }

        // Message thread: the device stops as an unplugged one does (the manager hears it), and
        // the dead client is closed at once: libjack frees a client whose server ended only when
        // it is closed, and the device never calls into JACK with it again.
        void timerCallback() override
        {
            if (! serverGone.load (std::memory_order_acquire))
            {
                if (bufferSizeChanged.exchange (false, std::memory_order_acquire))
                    restartAtNewBufferSize();
                return;
            }
            stopTimer();
            stop();
            deviceIsOpen = false;
            releaseClient();
        }

        // Message thread. Closing is what libjack asks for after its shutdown callback too, as
        // long as it is not done on JACK's own threads. Closing ends the client's threads, so
        // no callback runs afterwards and the ports are never touched again.
        void releaseClient()
        {
            const std::lock_guard<std::mutex> calls (jackCalls);
            if (client != nullptr)
                jack_client_close (client);
            client = nullptr;
        }

        // Where the engine's audio thread starts: everything the block reaches is checked by the
        // realtime sanitizer from here.
        static int processCallback (jack_nframes_t numFrames, void* self) VANTOREL_NONBLOCKING
        {
            static_cast<JackDevice*> (self)->process (numFrames);
            return 0;
        }

        static int xrunCallback (void* self)
        {
            static_cast<JackDevice*> (self)->xruns.fetch_add (1, std::memory_order_relaxed);
            return 0;
        }

        // JACK's notification thread, with the graph stopped; as serverEnded, only a flag for the
        // message thread. Blocks of the new size that come before the restart are rendered in
        // pieces of the prepared size by the engine's path.
        static int bufferSizeCallback (jack_nframes_t numFrames, void* self)
        {
            auto* const device = static_cast<JackDevice*> (self);
            if (device->bufferSize.exchange ((int) numFrames) != (int) numFrames)
                device->bufferSizeChanged.store (true, std::memory_order_release);
            return 0;
        }

        // Message thread: everything is prepared again for the new size, as after any restart of
        // the device (the clock starts again), and the device manager hears of the change, which
        // goes out with the device list.
        void restartAtNewBufferSize()
        {
            if (! deviceIsOpen || ! callback.isPlaying())
                return;
            callback.restart (this);
            if (onMidiPortsChanged)
                onMidiPortsChanged();
        }

        // JACK's notification thread, which the server ending also uses: so this never meets a
        // client whose server is gone. No lock: the message thread holds it while it closes the
        // client, and closing ends this thread.
        void portRegistered (jack_port_id_t id)
        {
            auto* port = jack_port_by_id (client, id);
            // A port already gone may not be found: its kind is then unknown, and the list is read again.
            if (port != nullptr && (jack_port_is_mine (client, port) || std::strcmp (jack_port_type (port), JACK_DEFAULT_MIDI_TYPE) != 0))
                return;
            if (onMidiPortsChanged)
                onMidiPortsChanged();
        }

        static void portRegistrationCallback (jack_port_id_t id, int, void* self) { static_cast<JackDevice*> (self)->portRegistered (id); }

        // JACK's notification thread, as portRegistered. A port of ours that a source left and
        // that no source feeds any more: what came through it is no longer played. (When the
        // engine disconnected it, the receiver knows already, and the port may have a new source.)
        void portConnected (jack_port_id_t a, jack_port_id_t b, bool connected)
        {
            if (connected || midiReceiver == nullptr)
                return;
            for (auto id : { a, b })
            {
                auto* port = jack_port_by_id (client, id);
                for (int i = 0; port != nullptr && i < JackAudioDevices::maxMidiInputPorts; ++i)
                    if (midiPortAt (i) == port && jack_port_connected (port) == 0)
                        midiReceiver->jackMidiPortLeft (i);
            }
        }

        static void portConnectCallback (jack_port_id_t a, jack_port_id_t b, int connect, void* self)
        {
            static_cast<JackDevice*> (self)->portConnected (a, b, connect != 0);
        }

        static void serverEndedCallback (jack_status_t, const char*, void* self) { static_cast<JackDevice*> (self)->serverEnded(); }

        // How often the message thread looks for the end of the server.
        static constexpr int serverWatchIntervalMs = 20;

        jack_client_t* client = nullptr;
        std::mutex jackCalls;
        std::atomic<bool> serverGone { false };
        std::atomic<bool> bufferSizeChanged { false };

        DeviceList& devices;
        juce::StringArray inputSources, outputDestinations;
        std::vector<jack_port_t*> inputPorts, outputPorts;
        std::array<std::atomic<jack_port_t*>, (size_t) JackAudioDevices::maxMidiInputPorts> midiPorts {};
        JackAudioDevices::MidiReceiver* const midiReceiver;
        const std::function<void()> onMidiPortsChanged;
        std::vector<const float*> inputBuffers;
        std::vector<float*> outputBuffers;
        juce::BigInteger activeInputs, activeOutputs;

        jack_nframes_t sampleRate = 0;
        std::atomic<int> bufferSize { 0 };
        std::atomic<int> xruns { 0 };

        bool deviceIsOpen = false;
        DeviceCallbackSlot callback;
        juce::String lastError;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackDevice)
    };

    //==============================================================================
    class JackType final : public juce::AudioIODeviceType, private juce::AsyncUpdater, private juce::Timer
    {
    public:
        JackType (JackAudioDevices::MidiReceiver* receiver, juce::AudioIODeviceCallback* path)
            : AudioIODeviceType ("JACK"), midiReceiver (receiver), enginePath (path)
        {
            jack_set_error_function (ignoreJackError);
        }

        ~JackType() override { cancelPendingUpdate(); stopTimer(); }

        void scanForDevices() override
        {
            hasScanned = true;
            inputNames.clear();
            outputNames.clear();

            // A client of ours whose server runs is asked: a client opened while the server is
            // being stopped makes the server wait seconds for it before it ends (and the scan
            // waits as long).
            for (auto* device : devices)
                if (device->listClients (inputNames, outputNames))
                    return;

            jack_status_t status {};
            auto* const scanner = jack_client_open ((juce::String (JackAudioDevices::clientName) + "-scan").toRawUTF8(), JackNoStartServer, &status);
            if (scanner == nullptr)
                return;
            listClientsOf (scanner, inputNames, outputNames);
            jack_client_close (scanner);
        }

        juce::StringArray getDeviceNames (bool wantInputNames) const override
        {
            jassert (hasScanned);
            return wantInputNames ? inputNames : outputNames;
        }

        int getDefaultDeviceIndex (bool) const override { return 0; }
        bool hasSeparateInputsAndOutputs() const override { return true; }

        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
        {
            if (auto* jack = dynamic_cast<JackDevice*> (device))
                return asInput ? inputNames.indexOf (jack->inputName) : outputNames.indexOf (jack->outputName);
            return -1;
        }

        juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override
        {
            jassert (hasScanned);
            if (inputNames.contains (inputDeviceName) || outputNames.contains (outputDeviceName))
                return new JackDevice (inputDeviceName, outputDeviceName, devices, midiReceiver, enginePath, [this] { midiPortsChanged(); });
            return nullptr;
        }

    private:
        // JACK's notification thread: a MIDI port came or went. The server may tell of a port it
        // removes before its port list stops naming it, so the list is read now and once more
        // a moment later; a read that finds nothing new publishes nothing.
        void midiPortsChanged()
        {
            triggerAsyncUpdate();
            startTimer (portListSettleMs);
        }

        // Message thread: the device manager hears it as a device list change.
        void handleAsyncUpdate() override { callDeviceChangeListeners(); }
        void timerCallback() override
        {
            stopTimer();
            callDeviceChangeListeners();
        }

        static constexpr int portListSettleMs = 200;

        JackAudioDevices::MidiReceiver* const midiReceiver;
        juce::AudioIODeviceCallback* const enginePath;
        juce::StringArray inputNames, outputNames;
        DeviceList devices;
        bool hasScanned = false;
    };
}

std::unique_ptr<juce::AudioIODeviceType> JackAudioDevices::createType (MidiReceiver* midiReceiver, juce::AudioIODeviceCallback* enginePath)
{
    return std::make_unique<JackType> (midiReceiver, enginePath);
}

juce::Array<juce::MidiDeviceInfo> JackAudioDevices::getMidiSources (juce::AudioIODevice* device)
{
    if (auto* jack = dynamic_cast<JackDevice*> (device))
        return jack->getMidiSources();
    return {};
}

bool JackAudioDevices::setMidiSourceEnabled (juce::AudioIODevice* device, const juce::String& identifier, bool enabled)
{
    if (auto* jack = dynamic_cast<JackDevice*> (device))
        return jack->setMidiSourceEnabled (identifier, enabled);
    return false;
}
