#pragma once
// The SoundFonts tests play (Debian's packages) and configurations of synths on them.

#include "util/Configuration.h"

#include <string>

using namespace vantorel;

namespace TestEngine
{
    /** The small General MIDI bank: fast to load. */
    inline const juce::File timGM { "/usr/share/sounds/sf2/TimGM6mb.sf2" };
    /** A real SF3 file. */
    inline const juce::File fluidMonoSf3 { "/usr/share/sounds/sf3/FluidR3Mono_GM.sf3" };

    /** That many SoundFont synths on the small GM bank. */
    inline Configuration soundfontSynths (int count)
    {
        Configuration config;
        config.synths.clearQuick();
        for (int i = 0; i < count; ++i)
        {
            Configuration::Synth synth;
            synth.type = SynthType::soundfont;
            synth.soundfontPath = timGM;
            config.synths.add (synth);
        }
        return config;
    }

    /** The engine's "-c" text for one SoundFont synth on the small GM bank. */
    inline std::string oneSoundfontSynthJson()
    {
        return R"({"synths":[{"type":"soundfont","soundfontPath":")" + timGM.getFullPathName().toStdString() + R"("}]})";
    }
}
