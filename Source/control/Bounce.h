#pragma once
// One offline render ("bounce"): a private audio source and scheduler built from the engine's
// configuration, driven block by block on the calling thread (the responder), a busy synth
// played by parts that worker threads render side by side (ParallelSynthRendering). The parts
// depend on the request alone: the samples are the same on any number of threads. The live
// engine is not touched. A quit of the engine (the calling thread asked to exit) ends the
// render within a block, workers and all. Made for one render and destroyed after it.

#include "slots/EffectRegistry.h"
#include "util/Configuration.h"
#include "util/JsonValue.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel
{

class Bounce
{
public:
    using AudioFiles = std::vector<std::pair<int, juce::File>>;
    /** Takes each rendered block (2 channels, numSamples long, before any conversion to the
        file's format); false ends the render. */
    using BlockSink = std::function<bool (const juce::AudioBuffer<float>& block, int numSamples)>;
    /** Publishes a progress message. */
    using Publish = std::function<void (const std::string&)>;

    /** Whether busy synths are played by parts (always, but for measuring the synths as the
        live engine plays them). */
    enum class Parts { asTheRequestNeeds, none };

    /** threads: how many threads may render (1: the calling thread alone). The slots hold the
        effects of the registry, whose events the render reads too. */
    Bounce (const Configuration& configuration, int threads, Parts parts = Parts::asTheRequestNeeds,
            const EffectRegistry& effects = builtInEffects());

    /** The stereo 16-bit WAV file of the render; no file under that name unless it succeeds.
        Throws the event reader's errors. */
    juce::Result renderToFile (const JsonValue& events, const AudioFiles& audioFiles, const juce::File& outputFile,
                               double lengthMs, double sampleRate, const Publish& publish);

    /** The render's blocks, each handed to the sink. Throws the event reader's errors. */
    juce::Result render (const JsonValue& events, const AudioFiles& audioFiles, double lengthMs, double sampleRate,
                         const Publish& publish, const BlockSink& sink);

    /** Samples per block; the file holds whole blocks covering the length. */
    static constexpr int blockSize = 1024;

    /** The parts the synths of the last render were played by. */
    int getNumParts() const noexcept { return partsUsed; }

private:
    const Configuration& configuration;
    const EffectRegistry& effects;
    const int threads;
    const Parts parts;
    int partsUsed = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Bounce)
};

} // namespace vantorel
