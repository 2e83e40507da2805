#include "devices/JackAudioDevices.h"

#include "devices/DeviceCallbackSlot.h"
#include "devices/JackClient.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace vantorel
{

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
            // A bridge names the hardware behind its ports in their aliases. PipeWire's JACK
            // counts aliases it leaves empty.
            char* aliases[2] = { aliasRoom.data(), aliasRoom.data() + jack_port_name_size() };
            aliases[0][0] = aliases[1][0] = 0;
            const bool hasAlias = jack_port_get_aliases (port, aliases) > 0 && aliases[0][0] != 0;
            const auto shown = hasAlias ? juce::String (juce::CharPointer_UTF8 (aliases[0]))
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
    class JackDevice final : public juce::AudioIODevice, private JackClient::Handler
    {
    public:
        /** Where a client goes that a device never played on: back to the type, for its next device. */
        using GiveBack = std::function<void (std::unique_ptr<JackClient>)>;

        JackDevice (const juce::String& inName, const juce::String& outName, std::unique_ptr<JackClient> jackClient,
                    DeviceList& typeDevices, JackAudioDevices::MidiReceiver* receiver, juce::AudioIODeviceCallback* enginePath,
                    std::function<void()> portsChanged, GiveBack giveBackClient)
            : AudioIODevice (outName.isEmpty() ? inName : outName, "JACK"), inputName (inName), outputName (outName),
              client (std::move (jackClient)), devices (typeDevices), midiReceiver (receiver),
              onPortsChanged (std::move (portsChanged)), giveBack (std::move (giveBackClient)), callback (enginePath)
        {
            devices.add (this);
            if (client == nullptr)
            {
                lastError = "No JACK server running";
                return;
            }
            client->setHandler (this);

            // The other client's outputs feed our inputs, and our outputs feed its inputs. The
            // ports are registered when the device first opens: a device made only to ask for
            // its rates leaves the client as it found it.
            const std::lock_guard<std::mutex> calls (client->calls());
            if (auto* jack = client->get())
            {
                inputSources = portsOfClient (jack, inputName, JackPortIsOutput);
                outputDestinations = portsOfClient (jack, outputName, JackPortIsInput);
                sampleRate = jack_get_sample_rate (jack);
                bufferSize = (int) jack_get_buffer_size (jack);
            }
        }

        ~JackDevice() override
        {
            devices.removeFirstMatchingValue (this);
            stop();
            deviceIsOpen = false;
            if (client == nullptr)
                return;
            client->setHandler (nullptr);
            // A client that played is closed with its device (closing deactivates it): a restart
            // opens a new one.
            if (! hasOpened && client->isRunning() && giveBack)
                giveBack (std::move (client));
            else
                JackClient::closeInBackground (std::move (client));
        }

        juce::StringArray getOutputChannelNames() override { return shortNames (outputDestinations); }
        juce::StringArray getInputChannelNames() override  { return shortNames (inputSources); }

        juce::Array<double> getAvailableSampleRates() override { return hasClient() ? juce::Array<double> { (double) sampleRate } : juce::Array<double>(); }
        juce::Array<int> getAvailableBufferSizes() override    { return hasClient() ? juce::Array<int> { bufferSize.load() } : juce::Array<int>(); }
        int getDefaultBufferSize() override                    { return getCurrentBufferSizeSamples(); }
        int getCurrentBufferSizeSamples() override             { return hasClient() ? bufferSize.load() : 0; }
        double getCurrentSampleRate() override                 { return hasClient() ? (double) sampleRate : 0.0; }
        int getCurrentBitDepth() override                      { return 32; }

        /** The server's rate and buffer size are the only ones; the asked ones are ignored. */
        juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double, int) override
        {
            close();
            if (client == nullptr)
                return lastError = "No JACK server running";

            const std::lock_guard<std::mutex> calls (client->calls());
            auto* const jack = client->get();
            if (jack == nullptr)
                return lastError = "The JACK server has ended";

            registerPorts (jack);
            activeInputs = channelsWithin (inputChannels, (int) inputPorts.size());
            activeOutputs = channelsWithin (outputChannels, (int) outputPorts.size());
            xruns = 0;
            hasOpened = true;
            if (jack_activate (jack) != 0)
                return lastError = "Could not activate the JACK client";

            for (size_t i = 0; i < inputPorts.size(); ++i)
                if (activeInputs[(int) i] && inputPorts[i] != nullptr)
                    jack_connect (jack, inputSources[(int) i].toRawUTF8(), jack_port_name (inputPorts[i]));
            for (size_t i = 0; i < outputPorts.size(); ++i)
                if (activeOutputs[(int) i] && outputPorts[i] != nullptr)
                    jack_connect (jack, jack_port_name (outputPorts[i]), outputDestinations[(int) i].toRawUTF8());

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
            const std::lock_guard<std::mutex> calls (client->calls());
            if (auto* jack = client->get())
                jack_deactivate (jack);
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
            runs; false (and nothing listed) once the client is closed. A server that is ending
            takes its clients' ports away before its end reaches this client: until the client
            is closed, the device's own names stay listed, so that the manager does not close
            the device and its client in the middle of the server's end. */
        bool listClients (juce::StringArray& inputNames, juce::StringArray& outputNames)
        {
            if (client == nullptr)
                return false;
            const std::lock_guard<std::mutex> calls (client->calls());
            if (client->isClosed())
                return false;
            if (auto* jack = client->get())
                listClientsOf (jack, inputNames, outputNames);
            if (inputName.isNotEmpty())
                inputNames.addIfNotAlreadyThere (inputName);
            if (outputName.isNotEmpty())
                outputNames.addIfNotAlreadyThere (outputName);
            return true;
        }

        juce::Array<juce::MidiDeviceInfo> getMidiSources()
        {
            if (client == nullptr)
                return {};
            const std::lock_guard<std::mutex> calls (client->calls());
            auto* const jack = client->get();
            if (! deviceIsOpen || jack == nullptr || midiPortAt (0) == nullptr)
                return {};
            return midiSourcesOf (jack);
        }

        bool setMidiSourceEnabled (const juce::String& identifier, bool enabled)
        {
            if (client == nullptr)
                return false;
            const std::lock_guard<std::mutex> calls (client->calls());
            auto* const jack = client->get();
            if (! deviceIsOpen || jack == nullptr || midiPortAt (0) == nullptr)
                return false;
            const auto* name = identifier.toRawUTF8();
            auto* source = jack_port_by_name (jack, name);
            if (source == nullptr || jack_port_is_mine (jack, source) || (jack_port_flags (source) & JackPortIsOutput) == 0
                || std::strcmp (jack_port_type (source), JACK_DEFAULT_MIDI_TYPE) != 0)
                return false;

            if (enabled)
            {
                for (int i = 0; i < JackAudioDevices::maxMidiInputPorts; ++i)
                    if (auto* port = midiPortAt (i); port != nullptr && jack_port_connected_to (port, name) != 0)
                        return true;
                if (auto* port = midiPortAt (freeMidiPort (jack)))
                    jack_connect (jack, name, jack_port_name (port));
                return true;
            }

            for (int i = 0; i < JackAudioDevices::maxMidiInputPorts; ++i)
            {
                auto* port = midiPortAt (i);
                if (port == nullptr || jack_port_connected_to (port, name) == 0)
                    continue;
                jack_disconnect (jack, name, jack_port_name (port));
                // Told here and not only by JACK's later notice: the port may take another source
                // before that notice comes.
                if (midiReceiver != nullptr)
                    midiReceiver->jackMidiPortLeft (i);
            }
            return true;
        }

        const juce::String inputName, outputName;

    private:
        bool hasClient() const noexcept { return client != nullptr && client->isRunning(); }

        jack_port_t* midiPortAt (int index) const noexcept { return midiPorts[(size_t) index].load (std::memory_order_acquire); }

        // Under the client's lock, on the first opening: the ports stay while the device lives.
        void registerPorts (jack_client_t* jack)
        {
            if (hasOpened)
                return;
            for (int i = 0; i < inputSources.size(); ++i)
                inputPorts.push_back (jack_port_register (jack, (JackAudioDevices::audioInputPrefix + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
            for (int i = 0; i < outputDestinations.size(); ++i)
                outputPorts.push_back (jack_port_register (jack, (JackAudioDevices::audioOutputPrefix + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
            inputBuffers.resize (inputPorts.size());
            outputBuffers.resize (outputPorts.size());
            registerMidiPort (jack, 0);
        }

        void registerMidiPort (jack_client_t* jack, int index)
        {
            const auto name = index == 0 ? juce::String (JackAudioDevices::midiInputPort)
                                         : juce::String (JackAudioDevices::midiInputPort) + "_" + juce::String (index + 1);
            midiPorts[(size_t) index].store (jack_port_register (jack, name.toRawUTF8(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0),
                                             std::memory_order_release);
        }

        // Under the client's lock: the first port without a source, registered when all before
        // it are taken; the last one when every port is taken.
        int freeMidiPort (jack_client_t* jack)
        {
            for (int i = 0; i < JackAudioDevices::maxMidiInputPorts; ++i)
            {
                if (midiPortAt (i) == nullptr)
                    registerMidiPort (jack, i);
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
            if (client == nullptr)
                return 0;
            const std::lock_guard<std::mutex> calls (client->calls());
            if (client->get() == nullptr)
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
        void process (jack_nframes_t numFrames) noexcept override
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

        // Message thread: the device stops as an unplugged one does (the manager hears it), and
        // never calls into JACK with this client again.
        void serverEnded() override
        {
            stop();
            deviceIsOpen = false;
        }

        void xrun() noexcept override { xruns.fetch_add (1, std::memory_order_relaxed); }

        // JACK's notification thread, with the graph stopped; as the server's end, only a flag
        // for the message thread. Blocks of the new size that come before the restart are
        // rendered in pieces of the prepared size by the engine's path.
        void bufferSizeChanged (jack_nframes_t numFrames) noexcept override
        {
            if (bufferSize.exchange ((int) numFrames) != (int) numFrames)
                bufferSizeMoved.store (true, std::memory_order_release);
        }

        void messageThreadLook() override
        {
            if (bufferSizeMoved.exchange (false, std::memory_order_acquire))
                restartAtNewBufferSize();
        }

        // Message thread: everything is prepared again for the new size, as after any restart of
        // the device (the clock starts again), and the device manager hears of the change, which
        // goes out with the device list.
        void restartAtNewBufferSize()
        {
            if (! deviceIsOpen || ! callback.isPlaying())
                return;
            callback.restart (this);
            if (onPortsChanged)
                onPortsChanged();
        }

        // JACK's notification thread. A port of another client that came or went changes the
        // devices (audio) or the MIDI inputs. A port that goes is released in the server before
        // this is heard, and its kind may no longer be read: every removal counts.
        void portRegistered (jack_port_id_t id, bool registered) override
        {
            if (registered)
                if (auto* port = jack_port_by_id (client->get(), id); port != nullptr && jack_port_is_mine (client->get(), port))
                    return;
            if (onPortsChanged)
                onPortsChanged();
        }

        // JACK's notification thread, as portRegistered. A port of ours that a source left and
        // that no source feeds any more: what came through it is no longer played. (When the
        // engine disconnected it, the receiver knows already, and the port may have a new source.)
        void portConnected (jack_port_id_t a, jack_port_id_t b, bool connected) override
        {
            if (connected || midiReceiver == nullptr)
                return;
            for (auto id : { a, b })
            {
                auto* port = jack_port_by_id (client->get(), id);
                for (int i = 0; port != nullptr && i < JackAudioDevices::maxMidiInputPorts; ++i)
                    if (midiPortAt (i) == port && jack_port_connected (port) == 0)
                        midiReceiver->jackMidiPortLeft (i);
            }
        }

        std::unique_ptr<JackClient> client;
        std::atomic<bool> bufferSizeMoved { false };

        DeviceList& devices;
        juce::StringArray inputSources, outputDestinations;
        std::vector<jack_port_t*> inputPorts, outputPorts;
        std::array<std::atomic<jack_port_t*>, (size_t) JackAudioDevices::maxMidiInputPorts> midiPorts {};
        JackAudioDevices::MidiReceiver* const midiReceiver;
        const std::function<void()> onPortsChanged;
        const GiveBack giveBack;
        std::vector<const float*> inputBuffers;
        std::vector<float*> outputBuffers;
        juce::BigInteger activeInputs, activeOutputs;

        jack_nframes_t sampleRate = 0;
        std::atomic<int> bufferSize { 0 };
        std::atomic<int> xruns { 0 };

        bool deviceIsOpen = false;
        bool hasOpened = false;   // its ports are registered: the client goes with the device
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
            // waits as long). Without one, the client opened to look is kept for the next device.
            for (auto* device : devices)
                if (device->listClients (inputNames, outputNames))
                    return;

            auto* const client = spareClient();
            if (client == nullptr)
                return;
            const std::lock_guard<std::mutex> calls (client->calls());
            if (auto* jack = client->get())
                listClientsOf (jack, inputNames, outputNames);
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
            if (! inputNames.contains (inputDeviceName) && ! outputNames.contains (outputDeviceName))
                return nullptr;
            spareClient();
            return new JackDevice (inputDeviceName, outputDeviceName, std::move (spare), devices, midiReceiver, enginePath,
                                   [this] { portsChanged(); },
                                   [this] (std::unique_ptr<JackClient> unused) { spare = std::move (unused); });
        }

    private:
        // Message thread: the client kept for the next scan or device, opened when there is
        // none whose server runs; null when no server runs.
        JackClient* spareClient()
        {
            if (spare != nullptr && ! spare->isRunning())
                spare.reset();
            // A server still closing the engine's last client answers no other request: opening
            // now would wait as long (for ever, while a client before the engine's is stopped).
            if (spare == nullptr && JackClient::waitForBackgroundCloses (closeWaitMs))
                spare = JackClient::open (openWaitMs);
            return spare.get();
        }

        // Far beyond what a server that answers takes, on a busy machine too.
        static constexpr int closeWaitMs = 1000, openWaitMs = 2000;

        // JACK's notification thread: a port came or went. The server may tell of a port it
        // removes before its port list stops naming it, so the list is read now and once more
        // a moment later; a read that finds nothing new publishes nothing.
        void portsChanged()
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
        std::unique_ptr<JackClient> spare;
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

} // namespace vantorel
