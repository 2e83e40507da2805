/*
 * Deals one stream of MIDI over several part synths and sums what they render. A block passes
 * through splitBlock, renderPart for the parts, then mixParts. These stages hand over through
 * partMidi, partBlocks and loads, all indexed by part number, so a block needs them in that order.
 * The activity flag and note count seen from outside are copies of the parts' state, which
 * followParts refreshes.
 */
#include "synths/PartedSynth.h"

#include <algorithm>

namespace vantorel
{

namespace
{
    // About what a note-on starts in a General MIDI bank (a stereo pair, often a layer more):
    // the parts a block's notes went to count that much more work until the next block.
    constexpr int voicesPerNote = 2;
}

// The sizes come from the member parts, since partsToPlay has been moved from by then. This relies
// on parts being declared ahead of the other members in the class, as members initialise in
// declaration order.
PartedSynth::PartedSynth (std::vector<std::unique_ptr<MIDIAudioSource>> partsToPlay, int midiEventsPerBlock, std::uint16_t channelsKeptWhole)
    : parts (std::move (partsToPlay)),
      partMidi (parts.size()),
      partBlocks (parts.size()),
      loads (parts.size(), 0),
      routing ((int) parts.size()),
      midiPerBlock (midiEventsPerBlock)
{
    jassert (! parts.empty());
    for (int channel = 0; channel < Midi::numChannels; ++channel)
    {
        drumChannels[(std::size_t) channel] = parts.front()->isDrumChannel (channel);
        routing.setDrumChannel (channel, drumChannels[(std::size_t) channel]);
        // Bit c stands for channel c: 0x0201 keeps channels 0 and 9 whole.
        if ((channelsKeptWhole & (1u << channel)) != 0)
            routing.keepChannelWhole (channel);
    }
    // partsTuning starts equal to masterTuning, so followTuning leaves the parts alone until the
    // engine sets another value.
    masterTuning.store (parts.front()->getMasterTuning());
    partsTuning = masterTuning.load();
    // One part may get all of a block's messages, so each buffer reserves room for a full block.
    // splitBlock empties them with clearQuick, which keeps that storage for use while rendering.
    for (auto& midi : partMidi)
        midi.ensureStorageAllocated (midiPerBlock);
}

PartedSynth::~PartedSynth() = default;

//==============================================================================
void PartedSynth::processMidiMessage (const ExtendedMidiMessage& message, unsigned int sampleOffset)
{
    // route reads these through partLoad. Without the refresh it would compare counts from an
    // earlier block, with that block's voicesPerNote estimates still added.
    for (std::size_t i = 0; i < parts.size(); ++i)
        loads[i] = parts[i]->getActiveVoiceCount();
    const int part = routing.route (message, *this);
    if (part == PartRouting::everyPart)
        for (auto& p : parts)
            p->processMidiMessage (message, sampleOffset);
    else
        parts[(std::size_t) part]->processMidiMessage (message, sampleOffset);
    // The note is already with its part, ahead of the next block, so the other parts start at that
    // block's first sample.
    if (part != PartRouting::everyPart && message.startsNote())
        wakeAllBut (part, 0);
    followParts();
}

void PartedSynth::allSoundOff()
{
    for (auto& part : parts)
        part->allSoundOff();
    followParts();
}

void PartedSynth::setChannelMode (unsigned char channel, bool drum)
{
    // The routing has to learn of the change as well as the parts, or it would go on spreading a
    // new drum channel's mute groups over several parts.
    routing.setDrumChannel (channel, drum);
    for (auto& part : parts)
        part->setChannelMode (channel, drum);
}

void PartedSynth::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    // Stereo whatever the output has, as mixParts reads up to two channels. The length bounds the
    // numSamples renderPart may be given.
    for (auto& block : partBlocks)
        block.setSize (2, std::max (1, samplesPerBlockExpected));
    for (auto& part : parts)
        part->prepareToPlay (samplesPerBlockExpected, sampleRate);
    followParts();
}

void PartedSynth::releaseResources()
{
    for (auto& part : parts)
        part->releaseResources();
    followParts();
}

int PartedSynth::getActiveVoiceCount() const noexcept
{
    int voices = 0;
    for (const auto& part : parts)
        voices += part->getActiveVoiceCount();
    return voices;
}

//==============================================================================
void PartedSynth::followTuning() noexcept
{
    // The engine sets the master tuning on this synth; the parts take it before they render.
    if (const float tuning = masterTuning.load(); tuning != partsTuning)
    {
        for (auto& part : parts)
            part->setMasterTuning (tuning);
        partsTuning = tuning;
    }
}

void PartedSynth::wakeAllBut (int part, int sampleOffset) noexcept
{
    // One synth renders from its first note on, effects and all: so do all of its parts.
    for (std::size_t p = 0; p < parts.size(); ++p)
        if ((int) p != part)
            parts[p]->wake (sampleOffset);
}

// Active when at least one part is, with the notes added up: parts with 3 and 2 sounding notes
// give 5. Needed after whatever may change a part, since nothing else updates these copies.
void PartedSynth::followParts() noexcept
{
    bool anyActive = false;
    std::int64_t notes = 0;
    for (const auto& part : parts)
    {
        anyActive = anyActive || part->isActive();
        notes += part->getSoundingNotes();
    }
    active = anyActive;
    soundingNotes = notes;
}

void PartedSynth::splitBlock (const TimedMidiBuffer& midi) noexcept
{
    followTuning();
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        partMidi[i].clearQuick();
        loads[i] = parts[i]->getActiveVoiceCount();
    }

    // Each part's buffer holds at most what the block's does, in the same order.
    for (const auto& timed : midi)
    {
        const int part = routing.route (timed.message, *this);
        if (part == PartRouting::everyPart)
        {
            for (auto& buffer : partMidi)
                buffer.add (timed);
        }
        else
        {
            partMidi[(std::size_t) part].add (timed);
            if (timed.message.startsNote())
            {
                // A part's voice count does not rise until it gets the note at rendering, so the
                // estimate keeps a chord from landing on one part. With loads 4 and 5, a free note
                // goes to the first part, making it 6, and the next free note goes to the second.
                loads[(std::size_t) part] += voicesPerNote;
                wakeAllBut (part, timed.sampleOffset);
            }
        }
    }
}

// Touches one index of parts, partMidi and partBlocks, which is what lets different parts render
// on different threads.
void PartedSynth::renderPart (int part, int numSamples) noexcept
{
    const auto p = (std::size_t) part;
    parts[p]->processNextAudioBlock (juce::AudioSourceChannelInfo (&partBlocks[p], 0, numSamples), partMidi[p]);
}

void PartedSynth::mixParts (const juce::AudioSourceChannelInfo& info, Mix mix) noexcept
{
    const int numChannels = std::min (info.buffer->getNumChannels(), 2);
    for (std::size_t p = 0; p < parts.size(); ++p)
        for (int channel = 0; channel < numChannels; ++channel)
        {
            // In replace mode the first part overwrites what the block held and the others add to
            // it. The fixed part order gives the same floating-point sum whichever thread finished
            // first.
            if (p == 0 && mix == Mix::replace)
                info.buffer->copyFrom (channel, info.startSample, partBlocks[p], channel, 0, info.numSamples);
            else
                info.buffer->addFrom (channel, info.startSample, partBlocks[p], channel, 0, info.numSamples);
        }
    followParts();
}

void PartedSynth::processNextAudioBlock (const juce::AudioSourceChannelInfo& info, const TimedMidiBuffer& midi)
{
    splitBlock (midi);
    for (int part = 0; part < getNumParts(); ++part)
        renderPart (part, info.numSamples);
    mixParts (info, Mix::replace);
}

void PartedSynth::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    processNextAudioBlock (info, {});
}

} // namespace vantorel
