/*
 * Renders events and audio files offline, block by block, and hands each block to a sink;
 * renderToFile supplies a sink that writes a WAV file. render builds its own source and scheduler,
 * loads the audio files, reads the events, settles from them whether the synths are played by
 * parts, then schedules everything and loops until the source's clock reaches the length. Failures
 * come back as a juce::Result, while exceptions from reading the events or setting up the parts
 * pass through to the caller.
 */
#include "control/Bounce.h"

#include "audio/BlockRenderer.h"
#include "audio/ParallelSynthRendering.h"
#include "control/ReadEvents.h"
#include "util/PartialFile.h"
#include "util/WritableFile.h"
#include "util/WritableFileStream.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <optional>

namespace vantorel
{

namespace
{
    // Milliseconds of rendered audio, not of elapsed time.
    constexpr double progressInterval = 2000.0;

    // Controllers after which a channel's notes depend on each other (portamento, legato, mono).
    bool joinsNotes (const ExtendedMidiMessage& message) noexcept
    {
        if (message.kind() != Midi::controlChange)
            return false;
        switch (message.data1 & 0x7f)
        {
            // Switches: 64 and above is on, so a value of 63 joins nothing.
            case 65: case 68: return (message.data2 & 0x7f) >= 64;
            // These count whatever their value.
            case 84: case 126: return true;
            default: return false;
        }
    }

    /** What each synth has to play in the render, for sharing the threads out. */
    std::vector<ParallelSynthRendering::SynthWork> workOf (const std::vector<ScheduledEvent>& events, int numSynths)
    {
        std::vector<ParallelSynthRendering::SynthWork> work ((std::size_t) numSynths);
        for (const auto& event : events)
        {
            if (event.type != ScheduledEvent::Type::Midi || event.midi.synth >= numSynths)
                continue;
            // A negative synth number addresses all synths, so the event counts for each of them.
            const int first = event.midi.synth < 0 ? 0 : event.midi.synth;
            const int last = event.midi.synth < 0 ? numSynths - 1 : event.midi.synth;
            for (int synth = first; synth <= last; ++synth)
            {
                auto& w = work[(std::size_t) synth];
                if (event.midi.message.startsNote())
                    ++w.notes;
                else if (joinsNotes (event.midi.message))
                    w.channelsKeptWhole |= (std::uint16_t) (1u << event.midi.message.channel());
            }
        }
        return work;
    }
}

Bounce::Bounce (const Configuration& config, int renderThreads, Parts partsToUse, const EffectRegistry& effectRegistry)
    : configuration (config), effects (effectRegistry), threads (std::max (1, renderThreads)), parts (partsToUse)
{
}

juce::Result Bounce::renderToFile (const JsonValue& events, const AudioFiles& audioFiles, const juce::File& outputFile,
                                   double lengthMs, double sampleRate, const Publish& publish)
{
    // Rendered under a temporary name: the asked name appears only with the whole file, and a
    // render that fails or is killed leaves nothing under it.
    PartialFile output (outputFile);
    // Written straight through, each write checked: a buffer whose write failed only at the end
    // would leave a cut file that passes for complete.
    WritableFile file (output.getFile(), WritableFile::Mode::createNew);
    if (! file.isOpen())
        return juce::Result::fail ("Could not create file for writing");

    if (! (lengthMs > 0))
        return juce::Result::fail ("renderToFile needs a positive length");

    // Shared by reference: the stream reports into it and the sink reads it after each block, so
    // it must outlive the writer.
    bool writeFailed = false;
    juce::WavAudioFormat wav;
    auto stream = std::make_unique<WritableFileStream> (file, writeFailed);
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 16, {}, 0));
    if (writer == nullptr)
        return juce::Result::fail ("Could not create writer");
    // A writer that was made owns the stream and deletes it; until then the unique_ptr frees it on
    // the failure path above.
    stream.release();

    const auto rendered = render (events, audioFiles, lengthMs, sampleRate, publish,
                                  [&writer, &writeFailed] (const juce::AudioBuffer<float>& block, int numSamples)
                                  { return writer->writeFromAudioSampleBuffer (block, 0, numSamples) && ! writeFailed; });
    if (rendered.failed())
        return rendered;

    writer.reset();   // completes the file
    // Checked once more because completing the file writes the header again. The sync comes before
    // complete, so the asked name appears only after the data was pushed to the disk.
    if (writeFailed || ! file.sync())
        return juce::Result::fail ("Could not write to file");
    return output.complete();
}

juce::Result Bounce::render (const JsonValue& events, const AudioFiles& audioFiles, double lengthMs, double sampleRate,
                             const Publish& publish, const BlockSink& sink)
{
    // Written as a negation so that NaN is refused too.
    if (! (lengthMs > 0))
        return juce::Result::fail ("renderToFile needs a positive length");

    MainAudioSource source (configuration, MainAudioSource::Mode::offline, effects);
    Scheduler renderScheduler (source.getScheduledEventQueue(), 10, 100);
    renderScheduler.timeSource = &source;

    // Loaded before the events are read, so a failed load can return with no events to dispose of.
    for (const auto& [slot, file] : audioFiles)
        if (const auto loaded = source.loadAudioFile (slot, file, 0, AudioSlot::memoryLimitMs); loaded.failed())
            return loaded;

    auto read = readEvents (events, effects.all());
    // Declared after source, which it refers to, and therefore destroyed before it.
    std::optional<ParallelSynthRendering> parallel;
    partsUsed = source.getNumSynths();
    const auto work = workOf (read, source.getNumSynths());
    // Parts are used when some synth is split (more parts than synths), or when several threads
    // can share several whole synths. Two unsplit synths take this path on four threads but not on
    // one.
    if (parts == Parts::asTheRequestNeeds
        && (ParallelSynthRendering::totalParts (work) > source.getNumSynths() || (threads > 1 && source.getNumSynths() > 1)))
    {
        try
        {
            parallel.emplace (source, configuration, threads, work);
        }
        catch (...)
        {
            // Nothing has been scheduled yet, so every event read is still undelivered and is
            // disposed of here before the exception goes on.
            for (auto& event : read)
                event.disposeUndelivered();
            throw;
        }
        partsUsed = parallel->getNumParts();
    }

    source.prepareToPlay (blockSize, sampleRate);
    for (const auto& event : read)
        renderScheduler.schedule (event);

    juce::AudioBuffer<float> block (2, blockSize);
    double lastProgress = 0.0;
    // Only whole blocks are rendered: 1000 ms at 44100 Hz takes 44 blocks, 45056 samples or about
    // 1021.7 ms.
    while (source.getTimeInMilliseconds() < lengthMs)
    {
        // A quit (the command, a signal, the parent gone) ends the render here, within a block;
        // the workers end with it, and the temporary file goes too.
        if (juce::Thread::currentThreadShouldExit())
            return juce::Result::fail ("Bounce stopped: the engine is quitting");
        block.clear();
        renderNextBlock (source, renderScheduler, block, blockSize);
        if (! sink (block, blockSize))
            return juce::Result::fail ("Could not write to file");

        const double rendered = source.getTimeInMilliseconds();
        // Tested once per block, so messages come slightly late: at 44100 Hz the first follows
        // block 87, at about 2020 ms, and the next is due 2000 ms after that point.
        if (rendered >= lastProgress + progressInterval)
        {
            publish ("{\"msg\":\"rendering\",\"progress\":" + std::to_string (rendered / lengthMs) + "}");
            lastProgress = rendered;
        }
    }
    source.releaseResources();
    return juce::Result::ok();
}

} // namespace vantorel
