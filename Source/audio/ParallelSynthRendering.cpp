/*
 * Divides a fixed budget of parts among the synths by their note counts, replaces each synth of
 * the source with a PartedSynth built around it, and then renders every block in three steps:
 * split the MIDI, run one job per part on the workers, mix. The list of jobs is settled at
 * construction; from block to block only blockLength changes, and the jobs read it through this
 * object.
 */
#include "audio/ParallelSynthRendering.h"

#include "synths/PartedSynth.h"
#include "synths/SynthFactory.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <numeric>

namespace vantorel
{

std::vector<int> ParallelSynthRendering::partsPerSynth (const std::vector<SynthWork>& work)
{
    // Ties go to the earlier synth, so that the same request always gets the same parts.
    std::vector<int> parts (work.size(), 1);
    // With notes 90 and 10 two parts are spare: 90 against 10 gives 2 and 1, then 45 against 10
    // gives 3 and 1. With as many synths as the budget or more, nothing is spare and each keeps
    // its one part.
    for (int spare = partBudget - (int) work.size(); spare > 0; --spare)
    {
        std::size_t busiest = 0;
        double most = 0.0;
        for (std::size_t i = 0; i < work.size(); ++i)
            if (const double perPart = (double) work[i].notes / parts[i]; perPart > most)
            {
                most = perPart;
                busiest = i;
            }
        if (most <= 0.0)
            break;
        ++parts[busiest];
    }
    return parts;
}

int ParallelSynthRendering::totalParts (const std::vector<SynthWork>& work)
{
    const auto parts = partsPerSynth (work);
    return std::accumulate (parts.begin(), parts.end(), 0);
}

ParallelSynthRendering::ParallelSynthRendering (MainAudioSource& sourceToRender, const Configuration& configuration, int threads,
                                                const std::vector<SynthWork>& work)
    : source (sourceToRender),
      workers (std::clamp (threads, 1, std::max (1, totalParts (work))))
{
    const int numSynths = source.getNumSynths();
    jassert ((int) work.size() == numSynths && configuration.synths.size() == numSynths);
    const auto parts = partsPerSynth (work);

    // The extra parts load their banks on the workers, side by side.
    std::vector<std::vector<std::unique_ptr<MIDIAudioSource>>> made ((std::size_t) numSynths);
    // Part 0 is not listed, because it is the synth the source already has.
    std::vector<std::pair<int, int>> toMake;
    for (int i = 0; i < numSynths; ++i)
    {
        made[(std::size_t) i].resize ((std::size_t) parts[(std::size_t) i]);
        for (int p = 1; p < parts[(std::size_t) i]; ++p)
            toMake.emplace_back (i, p);
    }
    // Jobs may fail at the same time; one exception is kept and rethrown on the constructing
    // thread.
    std::mutex failureLock;
    std::exception_ptr failure;
    workers.run ((int) toMake.size(), [&] (int job)
    {
        const auto [synth, part] = toMake[(std::size_t) job];
        try
        {
            made[(std::size_t) synth][(std::size_t) part] = SynthFactory::makeSynth (configuration.synths.getReference (synth),
                                                                                     configuration.defaultSoundfontPath);
        }
        catch (...)
        {
            const std::lock_guard<std::mutex> lock (failureLock);
            failure = std::current_exception();
        }
    });
    // Thrown before the first exchangeSynth, so a failed load leaves the source with its own
    // synths.
    if (failure)
        std::rethrow_exception (failure);

    for (int i = 0; i < numSynths; ++i)
    {
        auto& synthParts = made[(std::size_t) i];
        synthParts.front() = source.exchangeSynth (i, nullptr);
        auto synth = std::make_unique<PartedSynth> (std::move (synthParts), MidiRouter::eventsPerBlock,
                                                    work[(std::size_t) i].channelsKeptWhole);
        // The raw pointer is taken before ownership moves to the source below.
        parted.push_back (synth.get());
        for (int p = 0; p < synth->getNumParts(); ++p)
            jobs.push_back ({ synth.get(), p });
        source.exchangeSynth (i, std::move (synth));
    }

    renderJob = [this] (int job) { jobs[(std::size_t) job].synth->renderPart (jobs[(std::size_t) job].part, blockLength); };
    source.setSynthRendering (this);
}

ParallelSynthRendering::~ParallelSynthRendering()
{
    source.setSynthRendering (nullptr);
}

void ParallelSynthRendering::renderSynths (const juce::AudioSourceChannelInfo& info, const MidiRouter& midi)
{
    for (std::size_t i = 0; i < parted.size(); ++i)
        parted[i]->splitBlock (midi.midiFor ((int) i));
    // Must be set before the workers run, as renderJob reads it.
    blockLength = info.numSamples;
    workers.run ((int) jobs.size(), renderJob);
    // The first synth overwrites what the buffer held and the others add to it; the loop's order
    // keeps the floating-point sum independent of which job ended first.
    for (std::size_t i = 0; i < parted.size(); ++i)
        parted[i]->mixParts (info, i == 0 ? PartedSynth::Mix::replace : PartedSynth::Mix::add);
}

} // namespace vantorel
