#pragma once
// The synths of one offline render spread over worker threads. Each synth of the source is
// played by parts (PartedSynth): its own synth and, for a busy synth, more made alike from its
// configuration entry, so that its voices divide among them. Every block the synths' MIDI is
// split among their parts on the rendering thread, the parts render on the workers (the
// rendering thread among them), and are summed in a fixed order: synth by synth, part by part.
// How many parts a synth has depends on the request alone, never on the threads: the same
// request renders the same samples on one thread or on many. A synth of one part renders and
// sums exactly as the source's own loop does.
// Made, used and destroyed by the thread that renders, while no block renders; it puts its
// synths into the source for good, and takes its rendering out of the source when destroyed.

#include "audio/MainAudioSource.h"
#include "audio/RenderWorkers.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vantorel
{

class PartedSynth;

class ParallelSynthRendering : public BlockMixer::SynthRendering
{
public:
    struct SynthWork
    {
        int notes = 0;                         // note-ons of the render for the synth
        std::uint16_t channelsKeptWhole = 0;   // channels whose notes act on each other
    };

    /** work holds one entry per synth of the source; the parts go to the synths by their notes
        (partsPerSynth). At most threads threads render, the calling one among them. Builds the
        extra parts, their banks loaded on the workers. Throws FileDoesNotExist as building the
        source's own synths does. */
    ParallelSynthRendering (MainAudioSource& source, const Configuration& configuration, int threads,
                            const std::vector<SynthWork>& work);
    ~ParallelSynthRendering() override;

    /** How many parts all the synths of a render have together, at most: what four threads
        render in about a quarter of the time one needs, for a few more effects to run. */
    static constexpr int partBudget = 4;
    /** How many parts each synth has: one each, the rest of the budget one by one to the synth
        with the most notes per part. */
    static std::vector<int> partsPerSynth (const std::vector<SynthWork>& work);
    static int totalParts (const std::vector<SynthWork>& work);

    void renderSynths (const juce::AudioSourceChannelInfo& info, const MidiRouter& midi) override;

    int getNumThreads() const noexcept { return workers.getNumThreads(); }
    int getNumParts() const noexcept { return (int) jobs.size(); }

private:
    struct Job { PartedSynth* synth; int part; };

    MainAudioSource& source;
    RenderWorkers workers;
    std::vector<PartedSynth*> parted;   // owned by the source
    std::vector<Job> jobs;
    int blockLength = 0;
    std::function<void (int)> renderJob;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ParallelSynthRendering)
};

} // namespace vantorel
