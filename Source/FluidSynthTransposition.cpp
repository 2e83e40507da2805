#include "FluidSynthTransposition.h"

#include <fluidsynth.h>

#include <cmath>

namespace
{
    constexpr int numChannels = 16;
}

void FluidSynthTransposition::apply (fluid_synth_t* synth, double cents)
{
    const double coarse = std::trunc (cents / 100.0);
    // FluidSynth turns pitch into frequency in whole cents, truncating; half a cent more makes
    // that rounding, so a tuning such as 442 Hz (7.85 cents) lands within half a cent.
    const double fine = cents - coarse * 100.0 + 0.5;
    for (int channel = 0; channel < numChannels; ++channel)
    {
        fluid_synth_set_gen (synth, channel, GEN_COARSETUNE, (float) coarse);
        fluid_synth_set_gen (synth, channel, GEN_FINETUNE, (float) fine);
    }
}
