#pragma once
// FluidSynth's own log, routed into the engine's log at the matching levels. FluidSynth logs
// from whichever thread calls it, the audio thread included ("Ringbuffer full" comes from a
// note-on there), so its callback only counts: it copies a new text into a fixed slot or
// counts one more repeat of a text it holds, without allocation or lock. A thread of its own
// ("FluidSynth log") writes the lines, collapsing repeats into "... repeated N times".

#include <juce_core/juce_core.h>

#include <memory>

namespace vantorel
{

class FluidSynthLog : private juce::Thread
{
public:
    /** Routes FluidSynth's log while at least one holder lives; the SoundFont synths hold it
        from before they create FluidSynth objects until those are gone. Not the audio thread. */
    static std::shared_ptr<FluidSynthLog> acquire();

    /** Writes what is left and stops the writer thread. */
    ~FluidSynthLog() override;

    /** Writes the texts and repeat counts gathered so far. Not the audio thread. */
    void flush();

    /** How often the writer thread looks for new texts. */
    static constexpr int writePeriodMs = 100;

private:
    FluidSynthLog();
    void run() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FluidSynthLog)
};

} // namespace vantorel
