#pragma once
// Drives a main audio source and its scheduler without a device, as the audio thread and the
// scheduler thread would: one scheduler pass at the time of the block's first sample, then the
// block. Offline renders, tests and benchmarks all render through here.

#include "audio/MainAudioSource.h"
#include "events/Scheduler.h"

namespace vantorel
{

/** Renders the next numSamples of the source into the start of block. */
inline void renderNextBlock (MainAudioSource& source, Scheduler& scheduler, juce::AudioBuffer<float>& block, int numSamples)
{
    scheduler.processBlock (source.getTimeInMilliseconds());
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, numSamples));
}

} // namespace vantorel
