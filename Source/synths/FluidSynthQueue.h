#pragma once
// FluidSynth applies a new polyphony or sample rate (reallocating its voice lists and its
// effects' delay lines) at its next render. Rendering a few frames right after such a change,
// off the audio thread, keeps that work out of the first audio block.

#include <fluidsynth.h>

inline void applyQueuedFluidSynthChanges (fluid_synth_t* synth)
{
    float scratch[2][64] {};
    fluid_synth_write_float (synth, 64, scratch[0], 0, 1, scratch[1], 0, 1);
}
