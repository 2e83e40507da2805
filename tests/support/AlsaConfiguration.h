#pragma once
// An ALSA configuration of the test's own, in place of the machine's (ALSA_CONFIG_PATH names it
// alone), whose default device is PipeWire's ALSA plugin, as on a desktop with pipewire-alsa
// installed. The plugin is the one scripts/setup takes out of its package into the build folder
// (it is never installed: that would make PipeWire the default of the whole machine). Whether a
// PipeWire daemon answers is up to the test.

#include <juce_core/juce_core.h>

#include <map>
#include <string>

namespace AlsaConfiguration
{
    /** The plugin's library of that kind ("pcm" or "ctl"), or an empty path when setup has not
        extracted it. */
    inline juce::File pipeWirePlugin (const juce::String& kind)
    {
#ifdef VANTOREL_PIPEWIRE_ALSA_DIR
        const juce::File root (VANTOREL_PIPEWIRE_ALSA_DIR);
        for (const auto& library : root.getChildFile ("usr/lib").findChildFiles (juce::File::findFiles, true,
                                                                                   "libasound_module_" + kind + "_pipewire.so"))
            return library;
#endif
        juce::ignoreUnused (kind);
        return {};
    }

    /** Writes the configuration into directory; the environment that points ALSA at it, or
        nothing when the plugin is missing. */
    inline std::map<std::string, std::string> withPipeWireDefault (const juce::File& directory)
    {
        const auto pcm = pipeWirePlugin ("pcm"), ctl = pipeWirePlugin ("ctl");
        if (pcm == juce::File() || ctl == juce::File())
            return {};
        const auto file = directory.getChildFile ("asound.conf");
        file.replaceWithText ("pcm_type.pipewire { lib \"" + pcm.getFullPathName() + "\" }\n"
                              "ctl_type.pipewire { lib \"" + ctl.getFullPathName() + "\" }\n"
                              "pcm.!default {\n"
                              "    type pipewire\n"
                              "    playback_node \"-1\"\n"
                              "    capture_node \"-1\"\n"
                              "    hint { show on description \"Default ALSA Output (currently PipeWire Media Server)\" }\n"
                              "}\n"
                              "ctl.!default { type pipewire }\n");
        return { { "ALSA_CONFIG_PATH", file.getFullPathName().toStdString() } };
    }
}
