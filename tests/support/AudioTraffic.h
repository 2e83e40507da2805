#pragma once
// The traffic the audio-thread checks run through the real graph and scheduler: a second at a
// time of notes on every synth, scheduled strings, group mutes and an all-sound-off; and of
// audio-file slots restarting with their gain, pan, sends, equalizer, compressor and the
// reverb moving. The allocation counter and the sanitizer builds drive the same traffic.

#include "AudioFiles.h"
#include "util/Configuration.h"
#include "slots/EQAudioSource.h"
#include "MidiEvents.h"
#include "events/Scheduler.h"
#include "SlotEvents.h"

#include <gtest/gtest.h>

using namespace vantorel;

namespace AudioTraffic
{
    using TestEngine::groupMute;
    using TestEngine::midiEvent;
    using TestEngine::noteOff;
    using TestEngine::noteOn;
    using TestEngine::slotEvent;

    /** What one step of a second's notes plays: its detune (cents), channel and synth (-1: every synth). */
    struct Voice
    {
        int detune = 0;
        int channel = 0;
        std::int8_t synth = -1;
    };

    /** Schedules a second of traffic starting at the given time: forty notes, each played as
        voiceOf (step) says, mutes and unmutes of a group, scheduled strings in and out of that
        group, a controller and an all-sound-off. */
    template <typename VoiceOfStep>
    void scheduleSecondOfVoices (Scheduler& scheduler, double start, VoiceOfStep&& voiceOf)
    {
        for (int step = 0; step < 40; ++step)
        {
            const double t = start + step * 25.0;
            const int key = 48 + (step * 7) % 36;
            const std::uint64_t group = step % 3 == 0 ? 9 : 0;
            const Voice voice = voiceOf (step);
            scheduler.schedule (midiEvent (t, noteOn (key, 90, voice.detune, voice.channel), voice.synth, group));
            scheduler.schedule (midiEvent (t + 20.0, noteOff (key, voice.channel), voice.synth, group));
            scheduler.schedule (ScheduledEvent::ShortString (t + 1.0, 0, group, "tick"));
        }
        for (int i = 0; i < 4; ++i)
            scheduler.schedule (groupMute (start + i * 250.0, 9, i % 2 == 0));
        scheduler.schedule (midiEvent (start + 500.0, { 0xb0, 7, 100, 0 }));
        scheduler.schedule (ScheduledEvent::make (ScheduledEvent::Type::AllSoundOff, start + 990.0));
    }

    /** A second of traffic on the first channel of every synth, every other note detuned by the same amount. */
    inline void scheduleSecond (Scheduler& scheduler, double start, int detune)
    {
        scheduleSecondOfVoices (scheduler, start, [detune] (int step) { return Voice { step % 2 == 0 ? detune : 0, 0, -1 }; });
    }

    constexpr int numSlots = 8;

    /** A second of slot traffic: every slot restarts, glides its gain and pan, changes its
        send, equalizer and compressor; the reverb changes once. */
    inline void scheduleSlotSecond (Scheduler& scheduler, double start, int round)
    {
        using Type = ScheduledEvent::Type;
        using EQ = EQBandValue::Control;
        using Comp = CompressorValue::Control;
        for (int slot = 0; slot < numSlots; ++slot)
        {
            const double t = start + slot * 7.0;
            scheduler.schedule (slotEvent (Type::StartPlayback, t, slot, (float) ((round * 250 + slot * 40) % 2000)));
            scheduler.schedule (slotEvent (Type::AudioGain, t + 100.0, slot, 0.5f + 0.05f * (float) slot));
            scheduler.schedule (slotEvent (Type::AudioPan, t + 200.0, slot, (float) ((slot % 3) - 1)));
            scheduler.schedule (slotEvent (Type::ReverbSend, t + 300.0, slot, slot % 2 == 0 ? 0.3f : 0.0f));
            scheduler.schedule (ScheduledEvent::EQBandValue (t + 400.0, 0, (std::uint8_t) slot, (std::uint8_t) (round % 4),
                                                             (EQAudioSource::Band::Type) ((round + slot) % 8)));
            scheduler.schedule (ScheduledEvent::EQBandValue (t + 410.0, 0, (std::uint8_t) slot, (std::uint8_t) (round % 4), EQ::Gain, (float) (round % 13) - 6.0f));
            scheduler.schedule (ScheduledEvent::EQBandValue (t + 420.0, 0, (std::uint8_t) slot, (std::uint8_t) (round % 4), EQ::Frequency, 200.0f + 300.0f * (float) slot));
            scheduler.schedule (ScheduledEvent::EQBandValue (t + 430.0, 0, (std::uint8_t) slot, (std::uint8_t) ((round + 1) % 4), round % 2 == 0));
            scheduler.schedule (ScheduledEvent::CompressorValue (t + 500.0, 0, (std::uint8_t) slot, Comp::Threshold, -20.0f));
            scheduler.schedule (ScheduledEvent::CompressorValue (t + 510.0, 0, (std::uint8_t) slot, Comp::Ratio, 4.0f));
            scheduler.schedule (ScheduledEvent::CompressorValue (t + 520.0, 0, (std::uint8_t) slot, Comp::Gain, (float) (round % 5)));
            if (round % 3 == 2)
                scheduler.schedule (slotEvent (Type::StopPlayback, t + 900.0, slot, 0.0f));
        }
        juce::Reverb::Parameters reverb;
        reverb.roomSize = reverb.damping = reverb.dryLevel = reverb.width = -1.0f;
        reverb.wetLevel = 0.2f + 0.1f * (float) (round % 5);
        reverb.freezeMode = 0.0f;
        scheduler.schedule (ScheduledEvent::ReverbSettings (start + 600.0, 0, reverb));
    }

    /** Files for the slots: even slots stream ten seconds, odd slots hold three in memory. */
    struct SlotFiles
    {
        explicit SlotFiles (double sampleRate)
        {
            streamedFile = directory.file ("streamed.wav");
            memoryFile = directory.file ("memory.flac");
            AudioFiles::write (streamedFile, AudioFiles::Format::wav, 2, (int) (10 * sampleRate), sampleRate);
            AudioFiles::write (memoryFile, AudioFiles::Format::flac, 2, (int) (3 * sampleRate), sampleRate);
        }

        template <typename Source>
        void loadInto (Source& source)
        {
            for (int slot = 0; slot < numSlots; ++slot)
            {
                const auto result = source.loadAudioFile ((std::uint64_t) slot, slot % 2 == 0 ? streamedFile : memoryFile, 0.0, 5000.0);
                ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
            }
        }

        AudioFiles::ScratchDirectory directory;
        juce::File streamedFile, memoryFile;
    };
}
