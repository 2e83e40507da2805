// Feeds arbitrary bytes to the whole command table of the real engine: the facade with every
// engine command and the device commands on the test device type (no JACK, no sockets), the
// audio graph rendered a block after every input. Built with AddressSanitizer (and
// LeakSanitizer) beside the request fuzzer.
//
// What the harness keeps from happening, and how:
//   - files: every "path" member, and every value of a bounce's "audioFiles", is rewritten to a
//     file of the same (cleaned) name in a scratch folder, which is emptied after each input
//     but for two audio files that loads may find; renders are cut to at most a second;
//   - ending the process: "quit" is answered, and the harness's quit() only counts it;
//   - windows: the window actions keep the facade's own forms, which only log.
//
// Invariants checked on every input:
//   - the reply is strict JSON (valid UTF-8, no NaN): one object with a "result" member (but
//     for "echo", which answers with the request), in a form the protocol schema gives the
//     command (published messages are not held to it: a host may schedule any string);
//   - every message the engine published meanwhile, from any thread, is strict JSON;
//   - no input takes longer than a generous bound;
//   - afterwards the engine still answers "version" as it did at the start.

#include "control/Vantorel.h"
#include "devices/AudioDevices.h"
#include "devices/DeviceCommands.h"
#include "util/JsonReading.h"
#include "util/JsonWriting.h"
#include "util/Log.h"
#include "ProtocolSchema.h"
#include "TestAudioDevice.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace vantorel;

namespace juce
{
    // JUCE's own step of its message loop (juce_events): one message if one waits, without the
    // millisecond of sleep that runDispatchLoopUntil takes when none does.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    constexpr double longestRenderMs = 1000.0;
    constexpr auto inputBound = std::chrono::seconds (10);
    const char* const fixtureNames[] { "tone.wav", "short.wav" };

    struct SilentLogger : juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    [[noreturn]] void fail (const char* what, const std::string& text)
    {
        std::fprintf (stderr, "%s: %.300s\n", what, text.c_str());
        std::abort();
    }

    bool isStrictJson (const std::string& text)
    {
        rapidjson::Document document;
        document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag> (text.data(), text.size());
        return ! document.HasParseError();
    }

    /** "echo" answers with the request itself, which need not have a "result". */
    bool isEcho (const std::string& request)
    {
        const ParsedJson parsed (request);
        if (! parsed.isValid() || ! parsed.root().IsObject())
            return false;
        const auto& command = memberOrNull (parsed.root(), "cmd");
        return command.IsString() && std::string_view (command.GetString(), command.GetStringLength()) == "echo";
    }

    //==============================================================================
    /** The scratch folder: files the requests name end up here, and only here. */
    struct Scratch
    {
        Scratch()
        {
            folder.createDirectory();
            writeTone (folder.getChildFile (fixtureNames[0]), 44100.0, 22050);
            writeTone (folder.getChildFile (fixtureNames[1]), 48000.0, 64);
        }

        ~Scratch() { folder.deleteRecursively(); }

        static void writeTone (const juce::File& file, double rate, int length)
        {
            juce::AudioBuffer<float> tone (2, length);
            for (int i = 0; i < length; ++i)
                for (int channel = 0; channel < 2; ++channel)
                    tone.setSample (channel, i, 0.25f * std::sin (0.05f * (float) i));
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 2, 16, {}, 0));
            writer->writeFromAudioSampleBuffer (tone, 0, length);
        }

        /** A name of the request as a file of this folder: no directories, no way up. */
        juce::String confine (const char* path, rapidjson::SizeType length) const
        {
            auto name = juce::String::fromUTF8 (path, (int) length).fromLastOccurrenceOf ("/", false, false)
                            .retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")
                            .substring (0, 48);
            if (name.isEmpty() || name.containsOnly ("."))
                name = "unnamed";
            return folder.getChildFile (name).getFullPathName();
        }

        /** Everything the last input wrote goes; the audio files stay. */
        void empty() const
        {
            for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
                if (file.getFileName() != fixtureNames[0] && file.getFileName() != fixtureNames[1])
                    file.deleteRecursively();
        }

        const juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                      .getNonexistentChildFile ("vantorel-command-fuzz", "", false) };
    };

    //==============================================================================
    /** The request as the engine gets it: its paths confined, its renders short. */
    class Confinement
    {
    public:
        explicit Confinement (const Scratch& s) : scratch (s) {}

        /** The text to serve: the input itself when the engine would not parse it (it names no
            file then), else the parsed request rewritten. */
        std::string apply (const std::string& input)
        {
            const ParsedJson parsed (input);
            if (! parsed.isValid())
                return input;
            rapidjson::Document request;
            request.CopyFrom (parsed.root(), request.GetAllocator());
            rewrite (request, request.GetAllocator());
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer (buffer);
            request.Accept (writer);
            return { buffer.GetString(), buffer.GetSize() };
        }

    private:
        void rewrite (rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator)
        {
            if (value.IsArray())
            {
                for (auto& element : value.GetArray())
                    rewrite (element, allocator);
                return;
            }
            if (! value.IsObject())
                return;
            for (auto& member : value.GetObject())
            {
                const std::string name (member.name.GetString(), member.name.GetStringLength());
                if (name == "path" && member.value.IsString())
                    confine (member.value, allocator);
                else if (name == "audioFiles" && member.value.IsObject())
                    for (auto& file : member.value.GetObject())
                        if (file.value.IsString())
                            confine (file.value, allocator);
                        else
                            rewrite (file.value, allocator);
                else if (name == "length" && member.value.IsNumber() && member.value.GetDouble() > longestRenderMs)
                    member.value.SetDouble (longestRenderMs);
                else
                    rewrite (member.value, allocator);
            }
        }

        void confine (rapidjson::Value& path, rapidjson::Document::AllocatorType& allocator)
        {
            const auto confined = scratch.confine (path.GetString(), path.GetStringLength()).toStdString();
            path.SetString (confined.data(), (rapidjson::SizeType) confined.size(), allocator);
        }

        const Scratch& scratch;
    };

    //==============================================================================
    /** The engine as the main component wires it, without window and sockets: the facade, the
        audio devices on the test device type, and the device commands served ahead of the
        engine's. What it publishes is kept for the harness to check. */
    class FuzzedEngine : public Vantorel, private juce::AudioSource, private juce::ChangeListener
    {
    public:
        FuzzedEngine (Configuration configuration, juce::File settingsFile)
            : Vantorel (std::move (configuration), Mode::live), devices (std::move (settingsFile), testDeviceTypes())
        {
            devices.initialise (*this);
            DeviceCommands::registerInto (getCommandTable(),
                                          { devices,
                                            [this] (const std::string& message) { return publish (message, false); },
                                            [] (int) {} });
            devices.startWatching ([this] (const std::string& message) { return publish (message, false); });
            devices.getDeviceManager().addChangeListener (this);
        }

        ~FuzzedEngine() override
        {
            devices.getDeviceManager().removeChangeListener (this);
            devices.beginShutdown();
            devices.shutdownAudio();
            stopEngineThreads();
        }

        std::string handleCommand (const std::string& command, const JsonValue& request) override
        {
            if (auto reply = getCommandTable().serve (CommandTable::Section::device, command, request))
                return *reply;
            return Vantorel::handleCommand (command, request);
        }

        bool publish (const std::string& message, bool) override { return keep (message); }
        bool publish (const char* data, int length, bool) override { return keep (std::string (data, (std::size_t) length)); }
        bool publish (const char* text, bool) override { return keep (text); }

        /** Answered, never carried out: the fuzzer goes on. */
        void quit() override { ++quitRequests; }
        void playTestSound() override { devices.playTestSound(); }

        /** One block through the device, as its audio thread would; nothing when it is closed. */
        void renderBlock()
        {
            if (auto* device = TestAudioDeviceType::currentDevice())
                device->renderBlock (juce::jlimit (1, TestAudioDevice::maxBlockSize, device->getCurrentBufferSizeSamples()));
        }

        std::vector<std::string> takePublished()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return std::exchange (published, {});
        }

        int quitRequests = 0;

    private:
        void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override
        {
            getScheduler().restartClock ([&] { getAudioSource().prepareToPlay (samplesPerBlockExpected, sampleRate); });
        }
        void releaseResources() override { getAudioSource().releaseResources(); }
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override { getAudioSource().getNextAudioBlock (info); }
        void changeListenerCallback (juce::ChangeBroadcaster*) override { devices.devicesChanged(); }

        bool keep (std::string message)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // A flood of published texts is checked in part: the harness must not run out of memory.
            if (published.size() < 10000)
                published.push_back (std::move (message));
            return true;
        }

        AudioDevices devices;
        std::mutex mutex;
        std::vector<std::string> published;
    };

    Configuration fuzzConfiguration()
    {
        // A SoundFont synth and a General MIDI one, both on the small bank, and two slots.
        const juce::String bank ("/usr/share/sounds/sf2/TimGM6mb.sf2");
        return Configuration::fromString (R"({"synths": [{"type": "soundfont", "soundfontPath": ")" + bank + R"("},
                                                         {"type": "dls"}], "numPlaybackSlots": 2})");
    }

    struct Harness
    {
        Harness() : confinement (scratch), engine (fuzzConfiguration(), scratch.folder.getChildFile ("settings.xml"))
        {
            versionReply = engine.handleMessage (R"({"cmd":"version"})");
        }

        void serve (const std::string& input)
        {
            const auto started = std::chrono::steady_clock::now();

            const auto request = confinement.apply (input);
            const auto reply = engine.handleMessage (request);
            if (! isStrictJson (reply))
                fail ("reply is not strict JSON", reply);
            const ParsedJson parsed (reply);
            if (! parsed.isValid() || ! parsed.root().IsObject())
                fail ("reply is not an object", reply);
            if (! has_object_key (parsed.root(), "result") && ! isEcho (request))
                fail ("reply has no result", reply);
            if (const auto complaint = ProtocolSchema::compiledIn().checkReply (ProtocolSchema::commandOf (request), reply))
                fail (("reply breaks the protocol schema " + complaint->describe()).c_str(), reply);

            engine.renderBlock();
            // What the input posted to the message thread (device changes, scheduler changes) runs now.
            while (juce::dispatchNextMessageOnSystemQueue (true))
                ;
            for (const auto& message : engine.takePublished())
                if (! isStrictJson (message))
                    fail ("published message is not strict JSON", message);

            if (const auto version = engine.handleMessage (R"({"cmd":"version"})"); version != versionReply)
                fail ("the engine no longer answers version", version);
            if (std::chrono::steady_clock::now() - started > inputBound)
                fail ("input took longer than its bound", input);

            // What one input scheduled or wrote does not pile up across millions of them.
            engine.resetSchedulerEndingItsNotes();
            scratch.empty();
        }

        Scratch scratch;
        Confinement confinement;
        FuzzedEngine engine;
        std::string versionReply;
    };

    Harness* harness = nullptr;
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    static SilentLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    setLogLevel (logVerbose);   // format every log line, even though they go nowhere
    ::setenv ("VANTOREL_GM_BANK", "/usr/share/sounds/sf2/TimGM6mb.sf2", 1);

    // Every schema document is built before the first input, not within one.
    ProtocolSchema::compiledIn().prepare();

    // This thread is the message thread: the device commands' work runs on it directly.
    juce::MessageManager::getInstance();
    static Harness instance;
    harness = &instance;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    harness->serve (std::string (reinterpret_cast<const char*> (data), size));
    return 0;
}
