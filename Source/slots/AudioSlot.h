#pragma once
// One numbered audio-file slot: a loaded file played by its transport, then its compressor
// and its four-band equalizer, then the effects of its registry, with a send level into the
// master reverb. The main audio
// source builds a file's source chain on the responder thread and hands it to the audio
// thread, which installs it in the transport; scheduled events reach the transport and the
// effects on the audio thread.

#include "slots/CompressorAudioSource.h"
#include "slots/EQAudioSource.h"
#include "slots/PatchedAudioTransportSource.h"
#include "slots/SlotEffectChain.h"
#include "util/LockFreeText.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace vantorel
{

class AudioSlot : public juce::AudioSource
{
public:
    /** Makes one of each effect in the registry (allocates). */
    explicit AudioSlot (const EffectRegistry& registry = builtInEffects()) : effects (registry) {}

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    /** Audio thread: transport, then compressor, then equalizer, then the chain, in place. */
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    /** Responder thread: the file whose source was handed to the transport, or none. */
    void setFile (const juce::File& newFile, bool inMemory);

    const juce::File& getFile() const noexcept { return file; }
    /** Any thread, without a lock: the file's name without directories, empty when none. */
    juce::String getFileName() const { return fileName.get(); }
    bool isHeldInMemory() const noexcept { return heldInMemory; }

    /** Files up to this long are held in memory when loaded by a request; longer ones are streamed. */
    static constexpr double memoryLimitMs = 5000.0;

    float reverbSend = 0.0f;
    PatchedAudioTransportSource transport;
    CompressorAudioSource compressor;
    EQAudioSource equalizer { numEQBands };
    SlotEffectChain effects;

private:
    juce::File file;
    LockFreeText fileName;   // written with file, on the responder thread
    bool heldInMemory = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSlot)
};

} // namespace vantorel
