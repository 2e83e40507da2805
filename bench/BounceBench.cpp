// Offline rendering against FluidSynth's own fast renderer, on the same music, bank and rate:
// a standard MIDI file (--song PATH, its first --seconds S, default 180; without a song, a
// generated General MIDI piece of piano, bass, strings and drums), once as a MIDI file for
// `fluidsynth -ni -F`, once as events for "bounce". For each core count (--cores 1,2,4) both
// run held to that many of the processors this process may use (as taskset holds them):
// fluidsynth with synth.cpu-cores at that count, bounce with its worker threads; the pairs
// alternate, --runs times (default 1), each render in a process of its own, so that wall time
// and peak memory are measured alike. On one core the bounce also renders as the live engine
// plays its synths (no parts), as the engine rendered before it had workers. Both WAV files are
// read back: their RMS says the music is the same. Prints figures only. --bank PATH (default
// FluidR3_GM).

#include "MidiFileEvents.h"
#include "control/Bounce.h"
#include "util/JsonReading.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace vantorel;

namespace
{
    constexpr double sampleRate = 44100.0;
    constexpr double tailMs = 2000.0;

    struct Options
    {
        std::string song, bank = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
        double seconds = 180.0;
        std::vector<int> cores { 1, 2, 4 };
        int runs = 1;
    };

    Options parse (int argc, char** argv)
    {
        Options options;
        for (int i = 1; i + 1 < argc; i += 2)
        {
            const std::string key = argv[i], value = argv[i + 1];
            if (key == "--song") options.song = value;
            else if (key == "--bank") options.bank = value;
            else if (key == "--seconds") options.seconds = std::stod (value);
            else if (key == "--runs") options.runs = std::max (1, std::stoi (value));
            else if (key == "--cores")
            {
                options.cores.clear();
                for (const auto& part : juce::StringArray::fromTokens (value, ",", ""))
                    options.cores.push_back (std::max (1, part.getIntValue()));
            }
        }
        return options;
    }

    std::vector<cli::TimedMidiMessage> generatedPiece (double seconds)
    {
        std::vector<cli::TimedMidiMessage> messages;
        const auto add = [&messages] (double time, int status, int d1, int d2)
        {
            cli::TimedMidiMessage m;
            m.timeMs = time;
            m.bytes[0] = (std::uint8_t) status;
            m.bytes[1] = (std::uint8_t) d1;
            m.bytes[2] = (std::uint8_t) d2;
            m.size = (status & 0xf0) == 0xc0 ? 2 : 3;
            messages.push_back (m);
        };
        const auto note = [&add] (double time, double length, int channel, int key, int velocity)
        {
            add (time, 0x90 | channel, key, velocity);
            add (time + length, 0x80 | channel, key, 0);
        };
        add (0, 0xc1, 33, 0);
        add (0, 0xc2, 48, 0);
        for (double t = 0; t < seconds * 1000.0; t += 125.0)
        {
            const int step = (int) (t / 125.0);
            note (t, 400.0, 0, 60 + (step * 5) % 24, 90);
            note (t, 80.0, 9, 42, 70);
            if (step % 4 == 0)
            {
                note (t, 450.0, 1, 36 + (step / 4) % 12, 100);
                note (t, 100.0, 9, 36, 110);
            }
            if (step % 8 == 0)
                for (int interval : { 0, 4, 7 })
                    note (t, 950.0, 2, 55 + interval + (step / 8) % 5, 70);
        }
        std::stable_sort (messages.begin(), messages.end(), [] (const auto& a, const auto& b) { return a.timeMs < b.timeMs; });
        return messages;
    }

    void writeMidiFile (const std::vector<cli::TimedMidiMessage>& messages, double endMs, const juce::File& file)
    {
        // 1000 ticks a quarter at 120 bpm: two ticks a millisecond. At the end every pedal goes
        // up and every note off, so that FluidSynth's renderer ends where the bounce does.
        juce::MidiMessageSequence track;
        track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);
        for (const auto& m : messages)
            track.addEvent (juce::MidiMessage (m.bytes, m.size, 0.0), m.timeMs * 2.0);
        for (int channel = 1; channel <= 16; ++channel)
        {
            track.addEvent (juce::MidiMessage::controllerEvent (channel, 64, 0), endMs * 2.0);
            track.addEvent (juce::MidiMessage::allNotesOff (channel), endMs * 2.0);
        }
        track.sort();
        juce::MidiFile midi;
        midi.setTicksPerQuarterNote (1000);
        midi.addTrack (track);
        file.deleteFile();
        juce::FileOutputStream out (file);
        midi.writeTo (out);
    }

    /** The first count processors of those this process may run on. */
    cpu_set_t firstProcessors (int count)
    {
        cpu_set_t allowed, chosen;
        CPU_ZERO (&allowed);
        CPU_ZERO (&chosen);
        sched_getaffinity (0, sizeof (allowed), &allowed);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET (cpu, &allowed))
            {
                CPU_SET (cpu, &chosen);
                ++taken;
            }
        return chosen;
    }

    struct Figures { double seconds = 0; long peakKilobytes = 0; bool ok = false; };

    /** Runs the work in a child process held to the processors; its wall time and resident peak. */
    template <typename Work>
    Figures inChild (int cores, Work&& work)
    {
        std::fflush (stdout);   // a child's own stdio would write what waits there once more
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0)
        {
            const auto processors = firstProcessors (cores);
            sched_setaffinity (0, sizeof (processors), &processors);
            _exit (work() ? 0 : 1);
        }
        int status = 0;
        rusage usage {};
        wait4 (pid, &status, 0, &usage);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return { elapsed.count(), usage.ru_maxrss, WIFEXITED (status) && WEXITSTATUS (status) == 0 };
    }

    double rmsOf (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr)
            return 0.0;
        double sum = 0.0;
        juce::AudioBuffer<float> block ((int) reader->numChannels, 65536);
        for (juce::int64 at = 0; at < reader->lengthInSamples; at += block.getNumSamples())
        {
            const int n = (int) std::min<juce::int64> (block.getNumSamples(), reader->lengthInSamples - at);
            reader->read (&block, 0, n, at, true, true);
            for (int c = 0; c < block.getNumChannels(); ++c)
                for (int i = 0; i < n; ++i)
                    sum += (double) block.getSample (c, i) * block.getSample (c, i);
        }
        return std::sqrt (sum / (double) std::max<juce::int64> (1, reader->lengthInSamples * reader->numChannels));
    }

    struct Pair { Figures fluidsynth, bounce; double fluidsynthRms = 0, bounceRms = 0; };
}

int main (int argc, char** argv)
{
    const auto options = parse (argc, argv);
    std::vector<cli::TimedMidiMessage> messages;
    std::string source = "generated piece";
    if (! options.song.empty())
    {
        std::string error;
        const auto read = cli::MidiFileEvents::read (juce::File (options.song), error);
        if (! read)
        {
            std::fprintf (stderr, "%s\n", error.c_str());
            return 1;
        }
        for (const auto& m : read->messages)
            if (m.timeMs < options.seconds * 1000.0)
                messages.push_back (m);
        source = options.song;
    }
    else
    {
        messages = generatedPiece (options.seconds);
    }
    const double endMs = options.seconds * 1000.0;
    const auto notes = std::count_if (messages.begin(), messages.end(), [] (const auto& m) { return (m.bytes[0] & 0xf0) == 0x90 && m.bytes[2] > 0; });

    const auto directory = juce::File::createTempFile ("bounce-bench");
    directory.createDirectory();
    const auto midiFile = directory.getChildFile ("piece.mid");
    writeMidiFile (messages, endMs, midiFile);
    auto events = cli::midiEventsJson (messages, 0, messages.size(), 0, 0);
    {
        // The same ending as the MIDI file's.
        std::string ending;
        for (int channel = 0; channel < 16; ++channel)
            ending += ",{\"type\":\"midi\",\"time\":" + std::to_string (endMs) + ",\"data\":[" + std::to_string (0xb0 | channel) + ",64,0]}"
                    + ",{\"type\":\"midi\",\"time\":" + std::to_string (endMs) + ",\"data\":[" + std::to_string (0xb0 | channel) + ",123,0]}";
        events.insert (events.size() - 1, events.size() > 2 ? ending : ending.substr (1));
    }
    const auto fluidsynthWav = directory.getChildFile ("fluidsynth.wav");
    const auto bounceWav = directory.getChildFile ("bounce.wav");

    Configuration config;
    config.synths.clearQuick();
    Configuration::Synth synth;
    synth.type = SynthType::soundfont;
    synth.soundfontPath = juce::File (options.bank);
    config.synths.add (synth);

    const auto runFluidsynth = [&] (int cores)
    {
        return inChild (cores, [&]
        {
            fluidsynthWav.deleteFile();
            const auto output = fluidsynthWav.getFullPathName().toStdString();
            const auto rate = std::to_string ((int) sampleRate);
            const auto threads = "synth.cpu-cores=" + std::to_string (cores);
            const auto midi = midiFile.getFullPathName().toStdString();
            std::freopen ("/dev/null", "w", stdout);
            std::freopen ("/dev/null", "w", stderr);
            execlp ("fluidsynth", "fluidsynth", "-ni", "-F", output.c_str(), "-r", rate.c_str(), "-T", "wav", "-O", "s16",
                    "-o", threads.c_str(), options.bank.c_str(), midi.c_str(), (char*) nullptr);
            return false;
        });
    };
    const auto runBounce = [&] (int cores, Bounce::Parts parts)
    {
        return inChild (cores, [&]
        {
            bounceWav.deleteFile();
            std::freopen ("/dev/null", "w", stderr);
            const ParsedJson json (events);
            Bounce bounce (config, cores, parts);
            return json.isValid()
                && bounce.renderToFile (json.root(), {}, bounceWav, endMs + tailMs, sampleRate, [] (const std::string&) {}).wasOk();
        });
    };

    std::printf ("%s, its first %.0f s: %zu MIDI messages, %ld notes; %s, %.0f Hz; %d run(s) of each pair\n", source.c_str(),
                 options.seconds, messages.size(), (long) notes, options.bank.c_str(), sampleRate, options.runs);
    std::printf ("%5s | %-34s | %-34s | %6s | %s\n", "cores", "fluidsynth -F (synth.cpu-cores)", "bounce", "ratio", "RMS bounce / fluidsynth");
    bool ok = true;
    for (int run = 0; run < options.runs; ++run)
    {
        for (const int cores : options.cores)
        {
            Pair pair;
            pair.fluidsynth = runFluidsynth (cores);
            pair.fluidsynthRms = rmsOf (fluidsynthWav);
            pair.bounce = runBounce (cores, Bounce::Parts::asTheRequestNeeds);
            pair.bounceRms = rmsOf (bounceWav);
            ok = ok && pair.fluidsynth.ok && pair.bounce.ok;
            std::printf ("%5d | %7.2f s wall, %7.1f MB peak%s | %7.2f s wall, %7.1f MB peak%s | %6.3f | %.4f\n", cores,
                         pair.fluidsynth.seconds, pair.fluidsynth.peakKilobytes / 1024.0, pair.fluidsynth.ok ? "       " : " FAILED",
                         pair.bounce.seconds, pair.bounce.peakKilobytes / 1024.0, pair.bounce.ok ? "       " : " FAILED",
                         pair.bounce.seconds / pair.fluidsynth.seconds, pair.bounceRms / std::max (1.0e-12, pair.fluidsynthRms));
            // For scripts/bench: key, our figure, the anchor's.
            std::printf ("bench-row bounce.cores%d %.3f %.3f\n", cores, pair.bounce.seconds, pair.fluidsynth.seconds);
            std::printf ("bench-row bounce.memory.cores%d %.1f %.1f\n", cores, pair.bounce.peakKilobytes / 1024.0, pair.fluidsynth.peakKilobytes / 1024.0);
            if (cores == 1)
            {
                // The render without parts, as the engine rendered on one thread before.
                const auto unparted = runBounce (1, Bounce::Parts::none);
                ok = ok && unparted.ok;
                std::printf ("    1 | bounce without parts (as before): %7.2f s wall, %7.1f MB peak; parted / without: %.3f; RMS %.4f\n",
                             unparted.seconds, unparted.peakKilobytes / 1024.0, pair.bounce.seconds / unparted.seconds,
                             rmsOf (bounceWav) / std::max (1.0e-12, pair.fluidsynthRms));
                std::printf ("bench-row bounce.unparted %.3f %.3f\n", pair.bounce.seconds, unparted.seconds);
            }
            std::fflush (stdout);
        }
    }
    directory.deleteRecursively();
    return ok ? 0 : 1;
}
