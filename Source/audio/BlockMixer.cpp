#include "audio/BlockMixer.h"

namespace vantorel
{

BlockMixer::BlockMixer (const juce::OwnedArray<MIDIAudioSource>& synthsToMix, const juce::OwnedArray<AudioSlot>& slotsToMix,
                        const MidiRouter& router, MasterReverb& masterReverb, double tailLimit)
    : synths (synthsToMix), slots (slotsToMix), midi (router), reverb (masterReverb), reverbTailLimit (tailLimit)
{
}

juce::Reverb::Parameters BlockMixer::defaultReverbParameters() noexcept
{
    juce::Reverb::Parameters p;
    p.roomSize = 0.8f;
    p.damping = 0.5f;
    p.wetLevel = 0.8f;
    p.dryLevel = 0.0f;
    p.width = 1.0f;
    p.freezeMode = 0.0f;
    return p;
}

void BlockMixer::prepare (int samplesPerBlock, double sampleRate)
{
    // Everything a block mixes is stereo; other channels carry the device input into the block
    // and leave it silent. Made for the whole block here: the audio thread never resizes them.
    scratchBuffer.setSize (2, std::max (1, samplesPerBlock));
    reverbBuffer.setSize (2, std::max (1, samplesPerBlock));
    reverb.setParameters (defaultReverbParameters());
    reverb.setSampleRate (sampleRate);
    reverb.reset();
    reverbWasActive = false;
    lastReverbInputTime = 0.0;
}

void BlockMixer::release()
{
    scratchBuffer.setSize (2, 0);
}

void BlockMixer::beginBlock (double now) noexcept
{
    reverbActive.store (reverbTailLimit == 0.0 || lastReverbInputTime + reverbTailLimit > now, std::memory_order_relaxed);
}

void BlockMixer::render (const juce::AudioSourceChannelInfo& info, double now) noexcept
{
    renderSynths (info);
    renderSlots (info, now);
    silenceUnplayedChannels (info);
}

void BlockMixer::renderSynths (const juce::AudioSourceChannelInfo& info) noexcept
{
    if (synths.isEmpty())
    {
        info.clearActiveBufferRegion();
        return;
    }

    if (synthRendering != nullptr)
    {
        synthRendering->renderSynths (info, midi);
        return;
    }

    synths.getUnchecked (0)->processNextAudioBlock (info, midi.midiFor (0));

    const int numChannels = std::min (info.buffer->getNumChannels(), scratchBuffer.getNumChannels());
    const juce::AudioSourceChannelInfo scratch (&scratchBuffer, 0, info.numSamples);
    for (int i = 1; i < synths.size(); ++i)
    {
        synths.getUnchecked (i)->processNextAudioBlock (scratch, midi.midiFor (i));
        for (int channel = 0; channel < numChannels; ++channel)
            info.buffer->addFrom (channel, info.startSample, scratchBuffer, channel, 0, info.numSamples);
    }
}

void BlockMixer::silenceUnplayedChannels (const juce::AudioSourceChannelInfo& info) noexcept
{
    // The engine plays in stereo: the channels after the first two still hold the device's
    // input (or whatever a synth left there), which must not reach the outputs.
    for (int channel = 2; channel < info.buffer->getNumChannels(); ++channel)
        info.buffer->clear (channel, info.startSample, info.numSamples);
}

void BlockMixer::renderSlots (const juce::AudioSourceChannelInfo& info, double now) noexcept
{
    const int n = info.numSamples;
    const juce::AudioSourceChannelInfo scratch (&scratchBuffer, 0, n);
    const int numChannels = std::min (info.buffer->getNumChannels(), scratchBuffer.getNumChannels());
    bool fed = false;

    for (auto* slot : slots)
    {
        // A slot told to stop still renders this block: its fade-out.
        if (slot->transport.isStopped())
            continue;

        slot->transport.setBlockStartTime (now);
        slot->getNextAudioBlock (scratch);
        for (int channel = 0; channel < numChannels; ++channel)
            info.buffer->addFrom (channel, info.startSample, scratchBuffer, channel, 0, n);

        if (slot->reverbSend > 0.0f)
        {
            if (! fed)
            {
                reverbBuffer.clear (0, n);
                fed = true;
                reverbActive.store (true, std::memory_order_relaxed);
                lastReverbInputTime = now;
            }
            for (int channel = 0; channel < 2; ++channel)
                reverbBuffer.addFrom (channel, 0, scratchBuffer, std::min (channel, scratchBuffer.getNumChannels() - 1), 0, n, slot->reverbSend);
        }
    }

    renderReverb (info, fed);
}

void BlockMixer::renderReverb (const juce::AudioSourceChannelInfo& info, bool fed) noexcept
{
    if (! reverbActive.load (std::memory_order_relaxed))
    {
        // The tail is over: what the reverb still holds must not come back with the next send.
        if (reverbWasActive)
            reverb.reset();
        reverbWasActive = false;
        return;
    }

    reverbWasActive = true;
    const int n = info.numSamples;
    if (! fed)
        reverbBuffer.clear (0, n);

    reverb.processStereo (reverbBuffer.getWritePointer (0), reverbBuffer.getWritePointer (1), n);
    for (int channel = 0; channel < std::min (2, info.buffer->getNumChannels()); ++channel)
        info.buffer->addFrom (channel, info.startSample, reverbBuffer, channel, 0, n);
}

} // namespace vantorel
