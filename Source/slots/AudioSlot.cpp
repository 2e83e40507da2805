#include "slots/AudioSlot.h"

namespace
{
    // How soon a start, stop or end of file the audio thread marked is passed on.
    constexpr int watchIntervalMs = 5;
}

AudioSlot::~AudioSlot()
{
    if (watchingThread != nullptr)
        watchingThread->removeTimeSliceClient (this);
}

void AudioSlot::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    transport.prepareToPlay (samplesPerBlockExpected, sampleRate);
    compressor.prepareToPlay (samplesPerBlockExpected, sampleRate);
    equalizer.prepareToPlay (samplesPerBlockExpected, sampleRate);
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
    equalizer.processAfter (compressor, info);
}

void AudioSlot::setFile (const juce::File& newFile, bool inMemory)
{
    file = newFile;
    heldInMemory = inMemory;
    fileName.set (file.getFileName());
}

void AudioSlot::watchFrom (juce::TimeSliceThread& thread)
{
    jassert (watchingThread == nullptr);
    watchingThread = &thread;
    thread.addTimeSliceClient (this);
}

int AudioSlot::useTimeSlice()
{
    transport.deliverPendingChange();
    return watchIntervalMs;
}
