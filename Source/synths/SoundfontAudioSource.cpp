/*
 * Translates MIDI messages into FluidSynth calls and renders the sound in short chunks. The active
 * flag decides whether a chunk is rendered: a note-on or a wake sets it, and a countdown started
 * by allSoundOff or systemReset clears it once the release tails have had their time. For each
 * chunk, processNextAudioBlock first applies the messages due in it, then a pending wake, then
 * renders. Detunes are remembered per key but selected per channel, so startNote selects the
 * tuning just before it starts the note.
 */
#include "synths/SoundfontAudioSource.h"

#include "synths/FluidSynthTuning.h"
#include "util/RequestErrors.h"
#include "util/Log.h"

#include <fluidsynth.h>

#include <cmath>

namespace vantorel
{

namespace
{
    // The SoundFont convention keeps percussion kits in bank 128, just above the 0 to 127 of
    // melodic banks.
    constexpr int drumBank = 128;
}

SoundfontAudioSource::SoundfontAudioSource (const juce::File& soundfontFile, int polyphony)
    : file (soundfontFile)
{
    // A missing file is said in one line, without FluidSynth's own attempts to open it.
    fontId = file.existsAsFile() ? synth.load (file) : FLUID_FAILED;
    // One test covers both a missing file and a bank that FluidSynth fails to load; the message
    // tells them apart.
    if (fontId == FLUID_FAILED)
        throw FileDoesNotExist (file, "Could not load soundfont " + file.getFullPathName().toStdString()
                                          + (file.existsAsFile() ? "" : ": no such file"));
    writeToLog ("Loaded soundfont " + file.getFullPathName(), logInfo);

    fluid_synth_set_polyphony (synth.get(), polyphony);
    // Marks the channels as having no known tuning selected, so a first note selects its own.
    selectedDetunes.fill (FluidSynthTuning::noDetune);
    synth.applyQueuedChanges();
}

SoundfontAudioSource::~SoundfontAudioSource() = default;

//==============================================================================
void SoundfontAudioSource::processMidiMessage (const ExtendedMidiMessage& message, unsigned int)
{
    // The sample offset is ignored: a message takes effect when it is handed over, so the caller
    // has to time the call between rendered chunks.
    const int channel = message.channel();
    if (message.startsNote())
        noteOnWithDetune (channel, message.data1, message.data2, message.detuneCents);
    else if (message.endsNote())
        noteOff (message.data1, channel);
    else switch (message.kind())
    {
        case Midi::controlChange: cc (message.data1, message.data2, channel); break;
        case Midi::programChange: programChange (message.data1, channel); break;
        case Midi::pitchBend: pitchBend (message.pitchBendValue(), channel); break;
        default: break;   // aftertouch, channel pressure and system messages are not played
    }
}

void SoundfontAudioSource::noteOnWithDetune (int channel, int key, int velocity, std::int8_t detune)
{
    // Stored first because startNote reads the detune back from this table. The masks keep the
    // indexes within 0 to 15 and 0 to 127.
    detunes[(size_t) (channel & 0x0f)][(size_t) (key & 0x7f)] = detune;
    startNote (channel, key, velocity);
}

void SoundfontAudioSource::startNote (int channel, int key, int velocity)
{
    // The key's detune, which stays until a later note-on for the key brings another one.
    const int detune = detunes[(size_t) (channel & 0x0f)][(size_t) (key & 0x7f)];
    auto& selected = selectedDetunes[(size_t) (channel & 0x0f)];
    // Skips the call when the channel already has this tuning. If the selection fails, selected
    // keeps its old value, so the next note with this detune tries again.
    if (selected != detune && FluidSynthTuning::selectDetune (synth.get(), channel, detune))
        selected = detune;

    fluid_synth_noteon (synth.get(), channel, key, velocity);
    ++soundingNotes;
    active = true;
    // Cancels a countdown still running from allSoundOff, which would otherwise silence this new
    // note when it ran out.
    silenceCountdown = -1;
}

void SoundfontAudioSource::noteOn (int key, int velocity, int channel, int)
{
    // MIDI treats a note-on with velocity 0 as a note-off.
    if (velocity == 0)
    {
        noteOff (key, channel);
        return;
    }
    startNote (channel, key, velocity);
}

// The released note still rings, so active stays set and rendering goes on.
void SoundfontAudioSource::noteOff (int key, int channel)
{
    fluid_synth_noteoff (synth.get(), channel, key);
    --soundingNotes;
}

void SoundfontAudioSource::programChange (int program, int channel) { fluid_synth_program_change (synth.get(), channel, program); }
void SoundfontAudioSource::cc (int controller, int value, int channel) { fluid_synth_cc (synth.get(), channel, controller, value); }
void SoundfontAudioSource::pitchBend (int value, int channel) { fluid_synth_pitch_bend (synth.get(), channel, value); }
void SoundfontAudioSource::bankSelect (unsigned int bank, int channel) { fluid_synth_bank_select (synth.get(), channel, bank); }
void SoundfontAudioSource::setPitchBendRange (int semitones, int channel) { fluid_synth_pitch_wheel_sens (synth.get(), channel, semitones); }

// A query that FluidSynth refuses gives 0, as it does in the two getters below.
int SoundfontAudioSource::getCc (int controller, int channel)
{
    int value = 0;
    return fluid_synth_get_cc (synth.get(), channel, controller, &value) == FLUID_OK ? value : 0;
}

int SoundfontAudioSource::getPitchBend (int channel)
{
    int value = 0;
    return fluid_synth_get_pitch_bend (synth.get(), channel, &value) == FLUID_OK ? value : 0;
}

int SoundfontAudioSource::getPitchBendRange (int channel)
{
    int value = 0;
    return fluid_synth_get_pitch_wheel_sens (synth.get(), channel, &value) == FLUID_OK ? value : 0;
}

// FluidSynth's all-notes-off moves the notes into their release instead of cutting them, so active
// stays set and the countdown gives them time to fade: 240000 samples are five seconds at 48 kHz.
void SoundfontAudioSource::allSoundOff()
{
    for (int channel = 0; channel < Midi::numChannels; ++channel)
        fluid_synth_all_notes_off (synth.get(), channel);
    soundingNotes = 0;
    silenceCountdown = tailSamples;
}

void SoundfontAudioSource::systemReset()
{
    fluid_synth_system_reset (synth.get());
    soundingNotes = 0;
    silenceCountdown = tailSamples;
}

void SoundfontAudioSource::setChannelMode (unsigned char channel, bool drum)
{
    writeToLog ("  setChannelMode ch " + juce::String (channel) + " drum: " + (drum ? "yes" : "no"), logVerbose);
    bankSelect (drum ? drumBank : 0, channel);
}

void SoundfontAudioSource::resetTuning()
{
    for (int channel = 0; channel < Midi::numChannels; ++channel)
    {
        detunes[(size_t) channel].fill (0);
        const bool selected = FluidSynthTuning::selectDetune (synth.get(), channel, 0);
        if (! selected)
            writeRawToLog ("Select tuning failed!");
        // A failed selection is recorded as noDetune, so the next note tries again even if its
        // detune is 0.
        selectedDetunes[(size_t) channel] = selected ? 0 : FluidSynthTuning::noDetune;
    }
}

void SoundfontAudioSource::applyMasterTuning (float tuning)
{
    FluidSynthTuning::transpose (synth.get(), Midi::centsFromStandardTuning (tuning));
    appliedTuning = tuning;
}

//==============================================================================
void SoundfontAudioSource::prepareToPlay (int, double sampleRate)
{
    synth.setSampleRate (sampleRate);
    resetTuning();
    // Forgets the tuning applied before, so that the next processNextAudioBlock finds a difference
    // and applies any nonzero masterTuning again.
    appliedTuning = 0.0f;
    setChannelModes();
    active = false;
}

void SoundfontAudioSource::releaseResources()
{
    fluid_synth_system_reset (synth.get());
    soundingNotes = 0;
    silenceCountdown = tailSamples;
    active = false;
}

// A negative countdown means none is running. The whole block is taken off before it renders, so
// the block that reaches zero stays silent: from 240000 in blocks of 512, 468 blocks render and
// the 469th does not.
void SoundfontAudioSource::countDownSilence (int numSamples)
{
    if (silenceCountdown < 0)
        return;
    silenceCountdown -= numSamples;
    if (silenceCountdown <= 0)
    {
        active = false;
        silenceCountdown = -1;
    }
}

void SoundfontAudioSource::render (const juce::AudioSourceChannelInfo& info, int offset, int numSamples)
{
    auto* buffer = info.buffer;
    const int start = info.startSample + offset;
    float* left = buffer->getWritePointer (0, start);
    float* right = buffer->getNumChannels() > 1 ? buffer->getWritePointer (1, start) : nullptr;

    if (right != nullptr)
    {
        fluid_synth_write_float (synth.get(), numSamples, left, 0, 1, right, 0, 1);
        return;
    }

    // A mono output keeps the left channel; the right one goes to a scratch area in pieces.
    for (int done = 0; done < numSamples; done += chunkSize)
    {
        // The scratch area holds one chunk, which bounds each piece: 100 samples go as 64 and then
        // 36.
        const int length = std::min (chunkSize, numSamples - done);
        fluid_synth_write_float (synth.get(), length, left + done, 0, 1, discardedChannel.data(), 0, 1);
    }
}

void SoundfontAudioSource::processNextAudioBlock (const juce::AudioSourceChannelInfo& info, const TimedMidiBuffer& midi)
{
    const int numSamples = info.numSamples;
    // Comes before the block's messages, so that a note among them can switch rendering back on.
    countDownSilence (numSamples);

    // A note may start partway through an idle block, and the chunks ahead of it are not written.
    // An active block needs no clearing, as each chunk is overwritten.
    if (! active)
        info.clearActiveBufferRegion();

    if (const float tuning = masterTuning.load(); tuning != appliedTuning)
        applyMasterTuning (tuning);

    int next = 0;
    for (int chunkStart = 0; chunkStart < numSamples; chunkStart += chunkSize)
    {
        const int chunkLength = std::min (chunkSize, numSamples - chunkStart);
        const int chunkEnd = chunkStart + chunkLength;

        // Needs the messages in offset order, as next moves on through the chunks. An offset of 70
        // falls in the second chunk and so takes effect at sample 64.
        for (; next < midi.size() && midi.getReference (next).sampleOffset < chunkEnd; ++next)
            processMidiMessage (midi.getReference (next).message, (unsigned int) midi.getReference (next).sampleOffset);
        wakeWithin (chunkEnd);

        if (active)
            render (info, chunkStart, chunkLength);
    }

    // FluidSynth writes two channels; a device's further outputs would keep what was there.
    for (int channel = 2; channel < info.buffer->getNumChannels(); ++channel)
        info.buffer->clear (channel, info.startSample, numSamples);
}

void SoundfontAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    // Cleared first because an idle synth writes nothing. A wake due anywhere in the block starts
    // rendering from its first sample.
    info.clearActiveBufferRegion();
    countDownSilence (info.numSamples);
    wakeWithin (info.numSamples);
    if (active)
        render (info, 0, info.numSamples);
}

void SoundfontAudioSource::wake (int sampleOffset) noexcept
{
    // Keeps the earliest of several wakes: 300 and then 100 leaves 100. Negative offsets become 0,
    // since a negative wakeOffset means that none is pending.
    if (wakeOffset < 0 || sampleOffset < wakeOffset)
        wakeOffset = std::max (0, sampleOffset);
}

void SoundfontAudioSource::wakeWithin (int chunkEnd) noexcept
{
    // As a note of its own would: rendering from this chunk on, the silence countdown off.
    if (wakeOffset >= 0 && wakeOffset < chunkEnd)
    {
        active = true;
        silenceCountdown = -1;
        wakeOffset = -1;
    }
}

// Counts voices, not keys: one key may start several, and releasing voices count too. PartedSynth
// uses this as a part's load.
int SoundfontAudioSource::getActiveVoiceCount() const noexcept
{
    return fluid_synth_get_active_voice_count (synth.get());
}

} // namespace vantorel
