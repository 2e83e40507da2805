#include "synths/FluidSynthTuning.h"

#include "events/ExtendedMidiMessage.h"

#include <fluidsynth.h>

#include <array>
#include <cmath>

namespace vantorel
{

namespace
{
    // Tunings 0 to 255 of banks 1 and 2 stand for detunes -128 to 127 cents.
    constexpr int firstTuningBank = 1;
    int tuningBankOf (int detune) noexcept { return firstTuningBank + ((detune - FluidSynthTuning::minimumDetune) >> 7); }
    int tuningProgramOf (int detune) noexcept { return (detune - FluidSynthTuning::minimumDetune) & 127; }
}

void FluidSynthTuning::makeDetuneTunings (fluid_synth_t* synth)
{
    std::array<double, Midi::numKeys> pitches {};
    for (int detune = minimumDetune; detune <= maximumDetune; ++detune)
    {
        for (int key = 0; key < Midi::numKeys; ++key)
            pitches[(size_t) key] = key * 100.0 + detune;
        fluid_synth_activate_key_tuning (synth, tuningBankOf (detune), tuningProgramOf (detune), "", pitches.data(), 0);
    }
}

bool FluidSynthTuning::selectDetune (fluid_synth_t* synth, int channel, int detune)
{
    if (detune < minimumDetune || detune > maximumDetune)
        return false;
    return fluid_synth_activate_tuning (synth, channel, tuningBankOf (detune), tuningProgramOf (detune), 0) == FLUID_OK;
}

void FluidSynthTuning::transpose (fluid_synth_t* synth, double cents)
{
    const double coarse = std::trunc (cents / 100.0);
    // FluidSynth turns pitch into frequency in whole cents, truncating; half a cent more makes
    // that rounding, so a tuning such as 442 Hz (7.85 cents) lands within half a cent.
    const double fine = cents - coarse * 100.0 + 0.5;
    for (int channel = 0; channel < Midi::numChannels; ++channel)
    {
        fluid_synth_set_gen (synth, channel, GEN_COARSETUNE, (float) coarse);
        fluid_synth_set_gen (synth, channel, GEN_FINETUNE, (float) fine);
    }
}

} // namespace vantorel
