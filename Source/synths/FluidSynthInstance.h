#pragma once
// One FluidSynth synthesizer as the engine runs it, for the SoundFont synth and the General
// MIDI device alike: its settings and synth owned together, FluidSynth's log routed into the
// engine's from before either exists until both are gone, no API lock and no extra render
// threads (only the audio thread calls it once it is set up), the detune tunings made, and
// queued changes rendered here rather than in the first audio block. Built, loaded and
// re-rated on the thread that owns its synth, never while the audio thread renders it.

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

struct _fluid_hashtable_t;
struct _fluid_synth_t;

namespace vantorel
{

class FluidSynthLog;

class FluidSynthInstance
{
public:
    /** configure adjusts the settings before the synth is made from them. */
    explicit FluidSynthInstance (const std::function<void (_fluid_hashtable_t*)>& configure = {});
    ~FluidSynthInstance();

    /** FluidSynth sets up its shared tables with the first synth made in the process, unguarded:
        this makes (and drops) that first synth, once, before synths are made on several threads. */
    static void initialiseLibrary();

    /** The synth, or null when FluidSynth could not make one. */
    _fluid_synth_t* get() const noexcept { return synth.get(); }
    _fluid_hashtable_t* getSettings() const noexcept { return settings.get(); }
    bool operator== (std::nullptr_t) const noexcept { return synth == nullptr; }

    /** Loads a SoundFont bank; its FluidSynth font id, or -1 when it cannot be read. */
    int load (const juce::File& bank);

    /** Whether a voice of the channel's key still sounds (held, sustained or in its release).
        The thread that renders the synth, between renders. */
    bool soundsKey (int channel, int key) const noexcept;

    /** Sets the output rate and applies it at once. */
    void setSampleRate (double rate);

    /** FluidSynth applies a new polyphony or sample rate (reallocating its voice lists and its
        effects' delay lines) at its next render: a few frames rendered here take that work
        out of the audio thread. */
    void applyQueuedChanges();

private:
    struct SettingsDeleter { void operator() (_fluid_hashtable_t*) const; };
    struct SynthDeleter { void operator() (_fluid_synth_t*) const; };

    // First in, last out: FluidSynth logs while the synth is made, loads and is deleted.
    std::shared_ptr<FluidSynthLog> logRouting;
    std::unique_ptr<_fluid_hashtable_t, SettingsDeleter> settings;
    std::unique_ptr<_fluid_synth_t, SynthDeleter> synth;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FluidSynthInstance)
};

} // namespace vantorel
