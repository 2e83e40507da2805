#pragma once
// One effect in a slot's chain, after the transport and the compressor and equalizer (which
// run fused, EQAudioSource::processAfter). An effect is its class and its table of controls;
// EffectRegistry makes it by name. It is made and prepared off the audio thread (prepare may
// allocate); process and set run on the audio thread and never allocate or lock.

#include "events/EffectParameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>

namespace vantorel
{

class SlotEffect
{
public:
    virtual ~SlotEffect() = default;

    virtual void prepare (int samplesPerBlockExpected, double sampleRate) = 0;
    /** Audio thread: the block, in place. */
    virtual void process (const juce::AudioSourceChannelInfo& info) noexcept = 0;
    /** Audio thread: control numbers a row of the effect's table; the value is within its range. */
    virtual void set (std::size_t control, float value) noexcept = 0;
};

} // namespace vantorel
