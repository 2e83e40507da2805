#pragma once
// The engine's JACK device type. It behaves as JUCE's does (one client "Vantorel" with ports
// in_N and out_N, the other clients as devices, the server's own rate and buffer size), and it
// survives its server going away. JUCE's type closes the device on JACK's notification thread
// while the message thread may still ask the client about its ports, and libjack asserts (the
// process aborts) when a port of a closed client is touched. Here the end of the server only
// raises a flag that the message thread looks for (JackClient); the device then stops and never
// calls into JACK again.
// The engine has one client on a server at a time: a scan asks the client of a device whose
// server runs, or the client the type keeps for its next device (opened by the first scan);
// a device made only to ask for its rates hands that client back unchanged. Only a device that
// played closes its client when it goes, so that a restart opens a new one.
// The same client has MIDI input ports, midi_in, midi_in_2 and so on: the MIDI output ports of
// the other clients are the engine's JACK MIDI inputs, each enabled by connecting it to a port
// of its own, so that what each input plays can be told apart. Their events go to the MIDI
// receiver on JACK's real-time thread just before the audio callback renders that block, in
// frame order, so each keeps its frame. A port of another client that comes or goes (audio or
// MIDI) is a change of the type's device list; a source that leaves one of the engine's ports
// (disabled, gone, or disconnected by anyone) is told to the receiver.
// JACK's process callback is where the engine's audio thread starts: from there a block goes
// to the engine's path without passing the device manager (DeviceCallbackSlot).

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantorel
{

namespace JackAudioDevices
{
    constexpr const char* clientName = "Vantorel";
    /** The audio ports are these followed by their number from 1: in_1, out_1. */
    constexpr const char* audioInputPrefix = "in_";
    constexpr const char* audioOutputPrefix = "out_";

    /** The first MIDI input port; the others are named midi_in_2 up to midi_in_16. They are
        registered as sources need them and kept while the device lives. When there are more
        sources than ports, the last port takes all the others. */
    constexpr const char* midiInputPort = "midi_in";
    constexpr int maxMidiInputPorts = 16;

    struct MidiReceiver
    {
        virtual ~MidiReceiver() = default;
        /** JACK's real-time thread: one event of the block about to be rendered, frame counted
            from its start, from the engine's MIDI input port number port (0 is midi_in). No
            allocation, no lock. */
        virtual void handleJackMidi (int port, const std::uint8_t* data, std::size_t size, int frame) noexcept = 0;
        /** The message thread or JACK's notification thread: a source left that port, so what
            came through it is no longer played. No lock. */
        virtual void jackMidiPortLeft (int port) noexcept = 0;
    };

    /** The "JACK" device type: devices are the clients of the running server. midiReceiver, when
        given, must outlive the type's devices. enginePath, when given, renders every block (the
        device manager only hears of start and stop) and must outlive the type's devices;
        without it the blocks go to the callback the device is started with. */
    std::unique_ptr<juce::AudioIODeviceType> createType (MidiReceiver* midiReceiver = nullptr,
                                                         juce::AudioIODeviceCallback* enginePath = nullptr);

    /** Message thread: the other clients' MIDI output ports (identifier = full port name, name =
        the port's alias or short name), while device is an open JACK device of this type whose
        server runs; otherwise none. */
    juce::Array<juce::MidiDeviceInfo> getMidiSources (juce::AudioIODevice* device);

    /** Message thread: connects the source port to a MIDI input port of the device (one no other
        source uses, the one left longest ago), or disconnects it. False when device is no open
        JACK device of this type or the port is no MIDI source. */
    bool setMidiSourceEnabled (juce::AudioIODevice* device, const juce::String& identifier, bool enabled);
}

} // namespace vantorel
