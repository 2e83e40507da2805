/*
 * Prepares one slot's stages with the same block size and rate, then renders each block through
 * them in place.
 */
#include "slots/AudioSlot.h"

namespace vantorel
{

void AudioSlot::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    transport.prepareToPlay (samplesPerBlockExpected, sampleRate);
    compressor.prepareToPlay (samplesPerBlockExpected, sampleRate);
    equalizer.prepareToPlay (samplesPerBlockExpected, sampleRate);
    effects.prepare (samplesPerBlockExpected, sampleRate);
}

void AudioSlot::releaseResources()
{
    transport.releaseResources();
    compressor.releaseResources();
    equalizer.releaseResources();
}

void AudioSlot::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    transport.getNextAudioBlock (info);
    // The equalizer runs the compressor itself, in a shared loop when it can; a separate
    // compressor call here would compress the block twice.
    equalizer.processAfter (compressor, info);
    effects.process (info);
}

void AudioSlot::setFile (const juce::File& newFile, bool inMemory)
{
    file = newFile;
    heldInMemory = inMemory;
    fileName.set (file.getFileName());
}

} // namespace vantorel
