#pragma once
// Transposing a whole FluidSynth synthesizer: the coarse and fine tuning generators of every
// MIDI channel, which FluidSynth adds to the pitch of each voice, sounding or to come. Shared
// by the SoundFont synth and the General MIDI device. Audio thread; no allocation.

struct _fluid_synth_t;

namespace FluidSynthTransposition
{
    /** Every channel transposed by the cents, accurate to half a cent. */
    void apply (_fluid_synth_t* synth, double cents);
}
