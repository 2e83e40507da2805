#pragma once
// Makes the synthesizer a configuration entry asks for: the engine's synths and the extra parts
// of an offline render are made the same way. Not the audio thread: loading a bank allocates and
// takes time; throws FileDoesNotExist when a SoundFont cannot be loaded.

#include "synths/MIDIAudioSource.h"
#include "util/Configuration.h"

#include <memory>
#include <vector>

namespace vantorel
{

namespace SynthFactory
{
    /** Voices a SoundFont synth may sound at once. */
    constexpr int soundfontPolyphony = 256;

    /** The synth of the entry with its drum channels set; a SoundFont entry without a path
        plays the default SoundFont. */
    std::unique_ptr<MIDIAudioSource> makeSynth (const Configuration::Synth& entry, const juce::File& defaultSoundfont);

    /** The synths of the configuration, in its order, their banks loaded side by side on threads
        of their own where that costs no memory: synths of one bank take its samples from
        FluidSynth's sample cache once the first has loaded them (each still parses the bank's
        presets itself). Throws the first entry's failure. */
    std::vector<std::unique_ptr<MIDIAudioSource>> makeSynths (const Configuration& configuration);
}

} // namespace vantorel
