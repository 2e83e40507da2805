/*
 * Creates, loads, queries and tears down one FluidSynth synthesizer. The settings come first
 * because the synth is built from them, and destruction runs the other way round. Creation can
 * leave synth null, which load and soundsKey answer with a failure value; setSampleRate and
 * applyQueuedChanges need a synth to exist.
 */
#include "synths/FluidSynthInstance.h"

#include "synths/FluidSynthLog.h"
#include "synths/FluidSynthTuning.h"
#include "synths/OpenMpRegions.h"

#include <fluidsynth.h>

#include <array>
#include <mutex>

namespace vantorel
{

void FluidSynthInstance::SettingsDeleter::operator() (fluid_settings_t* s) const { delete_fluid_settings (s); }
void FluidSynthInstance::SynthDeleter::operator() (fluid_synth_t* s) const { delete_fluid_synth (s); }

FluidSynthInstance::FluidSynthInstance (const std::function<void (fluid_settings_t*)>& configure)
    : logRouting (FluidSynthLog::acquire()), settings (new_fluid_settings())
{
    // Only the audio thread calls the synth once it is set up: FluidSynth's API lock would
    // only be an uncontended lock there.
    fluid_settings_setint (settings.get(), "synth.threadsafe-api", 0);
    OpenMpRegions::keepFluidSynthOnOneThread (settings.get());
    // Runs after the defaults above, so it can override them, and before the synth reads the
    // settings at its creation.
    if (configure)
        configure (settings.get());

    synth.reset (new_fluid_synth (settings.get()));
    if (synth != nullptr)
        FluidSynthTuning::makeDetuneTunings (synth.get());
}

void FluidSynthInstance::initialiseLibrary()
{
    static std::once_flag once;
    std::call_once (once, []
    {
        auto* settings = new_fluid_settings();
        fluid_settings_setint (settings, "synth.polyphony", 1);
        delete_fluid_synth (new_fluid_synth (settings));
        delete_fluid_settings (settings);
    });
}

FluidSynthInstance::~FluidSynthInstance()
{
    // The synth refers to its settings, so it goes first. logRouting is released after this body
    // and still catches messages from both deletions.
    synth.reset();
    settings.reset();
}

int FluidSynthInstance::load (const juce::File& bank)
{
    if (synth == nullptr)
        return FLUID_FAILED;
    return fluid_synth_sfload (synth.get(), bank.getFullPathName().toRawUTF8(), 1);
}

bool FluidSynthInstance::soundsKey (int channel, int key) const noexcept
{
    if (synth == nullptr)
        return false;
    // On the stack, so nothing is allocated. FluidSynth ends a shorter list with null, which stops
    // the loop; voices beyond 512 are not looked at.
    std::array<fluid_voice_t*, 512> voices {};
    fluid_synth_get_voicelist (synth.get(), voices.data(), (int) voices.size(), -1);
    for (const auto* voice : voices)
    {
        if (voice == nullptr)
            break;
        if (fluid_voice_get_channel (voice) == channel && fluid_voice_get_key (voice) == key)
            return true;
    }
    return false;
}

void FluidSynthInstance::setSampleRate (double rate)
{
    // The replacement (a settings change before creating the synth) would mean reloading the bank.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
    fluid_synth_set_sample_rate (synth.get(), (float) rate);
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
    applyQueuedChanges();
}

void FluidSynthInstance::applyQueuedChanges()
{
    // The output is discarded; a voice sounding now moves on 64 frames unheard.
    float scratch[2][64] {};
    fluid_synth_write_float (synth.get(), 64, scratch[0], 0, 1, scratch[1], 0, 1);
}

} // namespace vantorel
