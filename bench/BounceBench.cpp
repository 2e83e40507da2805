// Offline rendering against FluidSynth's own fast renderer: the same generated General MIDI
// piece (piano, bass, strings and drums for a few minutes), once as a standard MIDI file for
// `fluidsynth -ni -F`, once as events for "bounce", same SoundFont, same rate. Each render runs
// in a process of its own, so that wall time and peak memory are measured alike. Prints figures
// only.

#include "control/Vantorel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
    constexpr double pieceSeconds = 180.0;
    constexpr double sampleRate = 44100.0;
    const char* const soundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

    // Times are in milliseconds. Channels count from 0, so 9 is the General MIDI drum channel.
    struct Note { double time, length; int channel, key, velocity; };

    std::vector<Note> composePiece()
    {
        std::vector<Note> notes;
        // 1440 steps of 125 ms give 4140 notes. On each channel a key ends before it starts again
        // (strings last 950 ms and change every 1000 ms), so every note-off belongs to one
        // note-on. Keep that when changing lengths, or the two renderers may pair them
        // differently.
        for (double t = 0; t < pieceSeconds * 1000.0; t += 125.0)
        {
            const int step = (int) (t / 125.0);
            notes.push_back ({ t, 400.0, 0, 60 + (step * 5) % 24, 90 });             // piano
            notes.push_back ({ t, 80.0, 9, 42, 70 });                                 // closed hi-hat
            if (step % 4 == 0)
            {
                notes.push_back ({ t, 450.0, 1, 36 + (step / 4) % 12, 100 });         // bass
                notes.push_back ({ t, 100.0, 9, 36, 110 });                           // kick
            }
            // A major triad whose root moves up one key each second and wraps after five: step 8
            // gives keys 56, 60 and 63.
            if (step % 8 == 0)
                for (int interval : { 0, 4, 7 })
                    notes.push_back ({ t, 950.0, 2, 55 + interval + (step / 8) % 5, 70 });   // strings
        }
        return notes;
    }

    // Pairs of channel and program, both counted from 0. The drum channel gets no program change.
    const int programs[][2] { { 0, 0 }, { 1, 33 }, { 2, 48 } };

    void writeMidiFile (const std::vector<Note>& notes, const juce::File& file)
    {
        // 1000 ticks a quarter at 120 bpm: two ticks a millisecond.
        juce::MidiMessageSequence track;
        track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);
        for (const auto& program : programs)
            track.addEvent (juce::MidiMessage::programChange (program[0] + 1, program[1]), 0);
        for (const auto& n : notes)
        {
            // JUCE counts channels from 1, hence the + 1. A note at 125 ms lands on tick 250.
            track.addEvent (juce::MidiMessage::noteOn (n.channel + 1, n.key, (juce::uint8) n.velocity), n.time * 2.0);
            track.addEvent (juce::MidiMessage::noteOff (n.channel + 1, n.key), (n.time + n.length) * 2.0);
        }
        track.updateMatchedPairs();
        juce::MidiFile midi;
        midi.setTicksPerQuarterNote (1000);
        midi.addTrack (track);
        // FileOutputStream appends to an existing file, so an old one has to go first. The stream
        // flushes when it leaves scope, so the file is complete before a child reads it.
        file.deleteFile();
        juce::FileOutputStream out (file);
        midi.writeTo (out);
    }

    std::string bounceEvents (const std::vector<Note>& notes)
    {
        std::string json = "[";
        const auto add = [&json] (double time, int status, int d1, int d2)
        {
            // A size of 1 means that only the opening bracket is there, so the first event gets no
            // comma.
            if (json.size() > 1)
                json += ",";
            json += "{\"type\":\"midi\",\"time\":" + std::to_string (time) + ",\"data\":[" + std::to_string (status) + ","
                  + std::to_string (d1) + "," + std::to_string (d2) + "]}";
        };
        // The channel goes into the low four bits of the status: 0xc0 | 2 is 194. A program change
        // has one data byte; the last 0 just fills the third place.
        for (const auto& program : programs)
            add (0, 0xc0 | program[0], program[1], 0);
        // Events are written note by note, not in time order: the first piano note's off at 400 ms
        // stands before the hi-hat's on at 0 ms.
        for (const auto& n : notes)
        {
            add (n.time, 0x90 | n.channel, n.key, n.velocity);
            add (n.time + n.length, 0x80 | n.channel, n.key, 0);
        }
        return json + "]";
    }

    struct Figures { double seconds; long peakKilobytes; bool ok; };

    /** Runs the work in a child process; its wall time and resident peak. */
    template <typename Work>
    Figures inChild (Work&& work)
    {
        // Taken before the fork, so starting the process counts for both renderers.
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which could
        // otherwise be written twice.
        if (pid == 0)
            _exit (work() ? 0 : 1);
        int status = 0;
        rusage usage {};
        // wait4 reports the usage of this one child, so the second render's peak is not mixed with
        // the first's. Linux gives ru_maxrss in kilobytes.
        wait4 (pid, &status, 0, &usage);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // A child killed by a signal counts as failed, as does a non-zero exit code.
        return { elapsed.count(), usage.ru_maxrss, WIFEXITED (status) && WEXITSTATUS (status) == 0 };
    }
}

int main()
{
    const auto notes = composePiece();
    // createTempFile only picks an unused name; the directory is made by the next call.
    const auto directory = juce::File::createTempFile ("bounce-bench");
    directory.createDirectory();
    const auto midiFile = directory.getChildFile ("piece.mid");
    writeMidiFile (notes, midiFile);
    // Built before any clock starts, so composing the JSON is not timed. The length is 182000 ms:
    // the last note ends at 180275 ms, which leaves over a second and a half for its release.
    const auto request = "{\"cmd\":\"bounce\",\"path\":\"" + directory.getChildFile ("bounce.wav").getFullPathName().toStdString()
                       + "\",\"sampleRate\":" + std::to_string (sampleRate) + ",\"length\":" + std::to_string (pieceSeconds * 1000.0 + 2000.0)
                       + ",\"data\":" + bounceEvents (notes) + "}";

    // inChild waits for its child, so the two renders never compete for the processor.
    const auto fluidsynth = inChild ([&]
    {
        const auto output = directory.getChildFile ("fluidsynth.wav").getFullPathName().toStdString();
        // The cast gives "44100"; std::to_string on the double would give "44100.000000".
        const auto rate = std::to_string ((int) sampleRate);
        const auto midi = midiFile.getFullPathName().toStdString();
        std::freopen ("/dev/null", "w", stdout);
        execlp ("fluidsynth", "fluidsynth", "-ni", "-F", output.c_str(), "-r", rate.c_str(), "-T", "wav", "-O", "s16",
                soundFont, midi.c_str(), (char*) nullptr);
        // Reached only when execlp fails, for instance because fluidsynth is not installed; on
        // success the process image has been replaced.
        return false;
    });

    const auto bounce = inChild ([&]
    {
        std::freopen ("/dev/null", "w", stderr);   // the progress lines the facade logs
        Configuration config;
        // Makes the SoundFont synth added below the only one, whatever a default configuration
        // holds.
        config.synths.clearQuick();
        Configuration::Synth synth;
        synth.type = SynthType::soundfont;
        synth.soundfontPath = juce::File (soundFont);
        config.synths.add (synth);
        // Built inside the child, so the engine's construction and destruction count in its time
        // and memory, as FluidSynth's start and end do in its own.
        Vantorel engine (config, Vantorel::Mode::offline);
        // The reply must match to the character, so a change in its spacing shows up as a failed
        // render.
        return engine.handleMessage (request) == R"({"result": "ok"})";
    });

    std::printf ("%zu notes, %.0f s at %.0f Hz, %s\n", notes.size(), pieceSeconds, sampleRate, soundFont);
    std::printf ("fluidsynth -F : %7.2f s wall, %7.1f MB peak%s\n", fluidsynth.seconds, fluidsynth.peakKilobytes / 1024.0, fluidsynth.ok ? "" : "  (failed)");
    std::printf ("bounce        : %7.2f s wall, %7.1f MB peak%s\n", bounce.seconds, bounce.peakKilobytes / 1024.0, bounce.ok ? "" : "  (failed)");
    // Below 1 means that bounce took less than FluidSynth.
    std::printf ("bounce / fluidsynth: %.3f in time, %.3f in memory (target: time at most 1.05)\n",
                 bounce.seconds / fluidsynth.seconds, (double) bounce.peakKilobytes / (double) fluidsynth.peakKilobytes);
    // For scripts/bench: key, our figure, the anchor's.
    std::printf ("bench-row bounce.time %.3f %.3f\n", bounce.seconds, fluidsynth.seconds);
    std::printf ("bench-row bounce.memory %.1f %.1f\n", bounce.peakKilobytes / 1024.0, fluidsynth.peakKilobytes / 1024.0);
    directory.deleteRecursively();
    // The exit code tells whether both renders succeeded; missing the time target does not change
    // it.
    return bounce.ok && fluidsynth.ok ? 0 : 1;
}
