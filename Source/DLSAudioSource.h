#pragma once
// Synthesizer for type "dls" entries. For now this is the behaviour without a General
// MIDI music device: it renders silence and ignores MIDI. The device-backed synthesizer
// replaces this body without changing the interface.

#include "MIDIAudioSource.h"

class DLSAudioSource : public MIDIAudioSource
{
public:
    DLSAudioSource() = default;

    void processMidiMessage (const ExtendedMidiMessage&, unsigned int) override {}
    void allSoundOff() override { soundingNotes = 0; }
    void setChannelMode (unsigned char, bool) override {}

    void processNextAudioBlock (const juce::AudioSourceChannelInfo& info, const MidiBuffer&) override { info.clearActiveBufferRegion(); }
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override { info.clearActiveBufferRegion(); }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DLSAudioSource)
};
