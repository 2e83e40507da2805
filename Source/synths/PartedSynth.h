#pragma once
// One synth played by several synths made alike, its parts: every part takes the channel
// messages and the drum and tuning settings, each note goes to one part (see PartRouting), and
// the parts' outputs are added in part order. An offline render spreads the parts of its synths
// over worker threads: splitBlock, then renderPart for each part on any thread (one thread per
// part at a time), then mixParts; processNextAudioBlock does the three in turn on one thread.
// The thread that renders calls everything else, between blocks.

#include "synths/MIDIAudioSource.h"
#include "synths/PartRouting.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vantorel
{

class PartedSynth : public MIDIAudioSource,
                    private PartRouting::Parts
{
public:
    enum class Mix { replace, add };

    /** parts: one at least, made alike. midiPerBlock: the most MIDI events a block brings.
        channelsKeptWhole: bit c keeps channel c's notes in one part, as drum channels are. */
    PartedSynth (std::vector<std::unique_ptr<MIDIAudioSource>> parts, int midiPerBlock, std::uint16_t channelsKeptWhole);
    ~PartedSynth() override;

    void processMidiMessage (const ExtendedMidiMessage& message, unsigned int sampleOffset) override;
    void allSoundOff() override;
    void setChannelMode (unsigned char channel, bool drum) override;

    void processNextAudioBlock (const juce::AudioSourceChannelInfo& info, const TimedMidiBuffer& midi) override;
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    int getActiveVoiceCount() const noexcept override;

    int getNumParts() const noexcept { return (int) parts.size(); }
    /** Hands each part its share of the block's MIDI. */
    void splitBlock (const TimedMidiBuffer& midi) noexcept;
    /** Renders one part's block into its own buffer. Any thread, one at a time per part. */
    void renderPart (int part, int numSamples) noexcept;
    /** Puts (replace) or adds (add) the parts' outputs, in part order, into the block. */
    void mixParts (const juce::AudioSourceChannelInfo& info, Mix mix) noexcept;

private:
    int partLoad (int part) const noexcept override { return loads[(std::size_t) part]; }
    bool partSoundsKey (int part, int channel, int key) const noexcept override { return parts[(std::size_t) part]->soundsKey (channel, key); }
    void followTuning() noexcept;
    void followParts() noexcept;
    void wakeAllBut (int part, int sampleOffset) noexcept;

    std::vector<std::unique_ptr<MIDIAudioSource>> parts;
    std::vector<TimedMidiBuffer> partMidi;
    std::vector<juce::AudioBuffer<float>> partBlocks;
    std::vector<int> loads;
    PartRouting routing;
    const int midiPerBlock;
    float partsTuning = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PartedSynth)
};

} // namespace vantorel
