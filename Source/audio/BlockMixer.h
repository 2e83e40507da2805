#pragma once
// The mix of a block: the synths with the MIDI collected for them (the first in place, the
// others through the mixing room), the playing slots with their sends into the master reverb,
// and the reverb while a send feeds it or its tail lasts; the channels after the first two end
// silent. Audio thread; prepare while no block renders.

#include "audio/MasterReverb.h"
#include "audio/MidiRouter.h"
#include "slots/AudioSlot.h"
#include "synths/MIDIAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace vantorel
{

class BlockMixer
{
public:
    /** Renders every synth's block with the MIDI gathered for it and sums them in synth order
        into the block, in place of the mixer's own loop: an offline render spreads the synths
        over worker threads this way. */
    struct SynthRendering
    {
        virtual ~SynthRendering() = default;
        virtual void renderSynths (const juce::AudioSourceChannelInfo& info, const MidiRouter& midi) = 0;
    };

    BlockMixer (const juce::OwnedArray<MIDIAudioSource>& synths, const juce::OwnedArray<AudioSlot>& slots,
                const MidiRouter& midi, MasterReverb& reverb, double reverbTailLimit);

    /** While no block renders: room for blocks of the size; the reverb starts again. */
    void prepare (int samplesPerBlock, double sampleRate);
    void release();

    /** Audio thread: whether the reverb runs in this block (the tail may have ended at now). */
    void beginBlock (double now) noexcept;
    void render (const juce::AudioSourceChannelInfo& info, double now) noexcept;

    /** Stereo room of the block's length, for whoever mixes before the render (the recorder). */
    juce::AudioBuffer<float>& mixingRoom() noexcept { return scratchBuffer; }

    /** While no block renders: who renders the synths (null: the mixer itself). */
    void setSynthRendering (SynthRendering* rendering) noexcept { synthRendering = rendering; }

    /** Any thread (the main window shows it). */
    bool isReverbActive() const noexcept { return reverbActive.load (std::memory_order_relaxed); }

    static juce::Reverb::Parameters defaultReverbParameters() noexcept;

private:
    void renderSynths (const juce::AudioSourceChannelInfo& info) noexcept;
    void renderSlots (const juce::AudioSourceChannelInfo& info, double now) noexcept;
    void renderReverb (const juce::AudioSourceChannelInfo& info, bool fed) noexcept;
    static void silenceUnplayedChannels (const juce::AudioSourceChannelInfo& info) noexcept;

    const juce::OwnedArray<MIDIAudioSource>& synths;
    const juce::OwnedArray<AudioSlot>& slots;
    const MidiRouter& midi;
    MasterReverb& reverb;
    const double reverbTailLimit;
    SynthRendering* synthRendering = nullptr;

    juce::AudioBuffer<float> scratchBuffer, reverbBuffer;
    bool reverbWasActive = false;
    double lastReverbInputTime = 0.0;
    std::atomic<bool> reverbActive { false };   // written by the audio thread only
};

} // namespace vantorel
