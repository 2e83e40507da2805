#pragma once
// Tuning a FluidSynth synthesizer without heap calls on the audio thread, shared by the
// SoundFont synth and the General MIDI device. Changing a key of a tuning makes FluidSynth copy
// the tuning and free the old one; selecting an existing tuning on a channel does neither. So
// every per-note detune has its tuning made up front (message thread), and the audio thread
// only selects them. A voice takes its pitch from the channel's tuning as it starts and keeps it.

struct _fluid_synth_t;

namespace vantorel
{

namespace FluidSynthTuning
{
    /** The detunes, in cents, that have a tuning of their own. */
    constexpr int minimumDetune = -128, maximumDetune = 127;
    /** Stands for "no detune selected yet" in a caller's record of the selected detunes. */
    constexpr int noDetune = 1000;

    /** Makes one tuning per detune, every key at key × 100 cents plus the detune (banks 1 and 2).
        Not the audio thread: allocates. */
    void makeDetuneTunings (_fluid_synth_t* synth);

    /** Selects the detune's tuning on the channel for notes started from now on; false when
        FluidSynth refuses. Audio thread; no allocation. */
    bool selectDetune (_fluid_synth_t* synth, int channel, int detune);

    /** Every channel transposed by the cents, accurate to half a cent: the coarse and fine tuning
        generators, which FluidSynth adds to the pitch of each voice, sounding or to come.
        Audio thread; no allocation. */
    void transpose (_fluid_synth_t* synth, double cents);
}

} // namespace vantorel
