/*
 * Turns MIDI messages and audio blocks into calls on one General MIDI device. For each block the
 * messages are handed over first and the render follows, so the device already holds the events
 * when it fills the buffer. The noteInstances table ties a note's start to its end: startNote
 * stores the id the device returned, stopNote uses it up, and 0 means that no note is held.
 * prepareToPlay clears that table and sizes the scratch channel that mono rendering relies on, so
 * it has to run before playback.
 */
#include "synths/DLSAudioSource.h"

#include "util/Log.h"

#include <cmath>

namespace vantorel
{

namespace
{

    // The tuning line keeps the wording that log readers have always matched.
    const char* const deviceCallErrors[] = { "Error sending noteOn: ", "Error sending noteOff: ",
                                             "DLSSynth: Could not set master tuning, OSStatus: " };
}

DLSAudioSource::DLSAudioSource() : DLSAudioSource (GeneralMidiDevice::open()) {}

DLSAudioSource::DLSAudioSource (std::unique_ptr<GeneralMidiDevice> device) : unit (std::move (device)) {}

// Writes errors recorded since the last releaseResources; counts already written are zero and add
// no line.
DLSAudioSource::~DLSAudioSource()
{
    writeDeviceErrors();
}

//==============================================================================
std::array<std::uint8_t, 11> DLSAudioSource::rhythmPartMessage (unsigned char channel, bool drum) noexcept
{
    // GS numbers its parts from 1 with the rhythm part (channel 9) first: channels 0-8 are
    // blocks 1-9, channel 9 is block 0, channels 10-15 keep their number.
    const int block = channel == 9 ? 0 : (channel < 9 ? channel + 1 : channel);
    // Channel 9 gives 0x10, channel 0 gives 0x11 and channel 15 gives 0x1f.
    const auto address = (std::uint8_t) (0x10 + block);
    const std::uint8_t data = drum ? 0x02 : 0x00;
    // Makes address, data and checksum add up to a multiple of 128. Channel 9 as drum: 0x40 + 0x10
    // + 0x15 + 0x02 is 103, so the checksum is 25 (0x19). The outer modulus turns 128 into 0,
    // since a SysEx data byte has only seven bits.
    const auto checksum = (std::uint8_t) ((128 - (0x40 + address + 0x15 + data) % 128) % 128);
    return { 0xf0, 0x41, 0x10, 0x42, 0x12, 0x40, address, 0x15, data, checksum, 0xf7 };
}

void DLSAudioSource::setChannelMode (unsigned char channel, bool drum)
{
    if (unit == nullptr)
        return;
    const auto message = rhythmPartMessage (channel, drum);
    if (const auto status = unit->sysEx (message.data(), (std::uint32_t) message.size()); status != GeneralMidiDevice::noError)
        writeRawToLog ("SysEx error: " + juce::String (status));
}

//==============================================================================
void DLSAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    if (unit == nullptr)
        return;

    // Longer blocks than prepared reach a synth in prepared pieces (BlockPieces.h): twice the
    // block is the device's margin, not room for growth.
    const auto maximumFrames = (std::uint32_t) std::max (1, 2 * samplesPerBlockExpected);
    // As long as the device's limit, and allocated here so that rendering need not. An expected
    // block of 512 gives 1024 frames, and 0 still gives one.
    discardedChannel.assign (maximumFrames, 0.0f);
    unit->setSampleRate (sampleRate);
    unit->setMaximumFramesPerSlice (maximumFrames);
    unit->reset();
    unit->initialize();
    unit->setTuning (0.0f);
    appliedTuning = 0.0f;   // the master tuning goes to the device again at the next block
    unit->setReverbVolume (GeneralMidiDevice::reverbOffDecibels);
    for (auto& channel : noteInstances)
        channel.fill (0);
    // The device has just been reset, so the old ids are dropped without note-offs and the count
    // restarts with the table.
    soundingNotes = 0;
    setChannelModes();
}

void DLSAudioSource::releaseResources()
{
    if (unit != nullptr)
        unit->uninitialize();
    writeDeviceErrors();
}

void DLSAudioSource::processNextAudioBlock (const juce::AudioSourceChannelInfo& info, const TimedMidiBuffer& midi)
{
    for (const auto& m : midi)
        processMidiMessage (m.message, (unsigned int) m.sampleOffset);
    getNextAudioBlock (info);
}

void DLSAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    auto* buffer = info.buffer;
    if (unit == nullptr || buffer->getNumChannels() == 0)
    {
        info.clearActiveBufferRegion();
        return;
    }

    // Compares with the value last handed over, so an unchanged tuning costs no device call per
    // block.
    if (masterTuning.load() != appliedTuning)
        internalUpdateMasterTuning();

    const auto numFrames = (std::uint32_t) info.numSamples;
    float* left = buffer->getWritePointer (0, info.startSample);
    // The device fills two channels even for a mono buffer; its right channel then lands in the
    // scratch and is not mixed into the left.
    float* right = buffer->getNumChannels() > 1 ? buffer->getWritePointer (1, info.startSample) : discardedChannel.data();
    if (right == discardedChannel.data() && numFrames > discardedChannel.size())
        right = nullptr;   // the device refuses it as it would refuse the length

    // The device overwrites both channels; a refused render leaves silence.
    if (unit->render (left, right, numFrames) != GeneralMidiDevice::noError)
    {
        info.clearActiveBufferRegion();
        return;
    }
    // The device writes only the first two channels; further ones would keep their old content.
    for (int channel = 2; channel < buffer->getNumChannels(); ++channel)
        buffer->clear (channel, info.startSample, info.numSamples);
}

//==============================================================================
void DLSAudioSource::processMidiMessage (const ExtendedMidiMessage& message, unsigned int sampleOffset)
{
    if (unit == nullptr)
        return;

    const int channel = message.channel();
    // Notes and all-sound-off take their own paths because they change the instance table and
    // soundingNotes; sent as plain events they would leave both out of step with the device.
    if (message.startsNote())
        startNote (channel, message, sampleOffset);
    else if (message.endsNote())
        stopNote (channel, message.data1 & 0x7f, sampleOffset);
    else if (message.kind() == Midi::controlChange && message.data1 == Midi::allSoundOff)
        allSoundOff();
    else
    {
        saveMidiParameter (message);
        unit->midiEvent (message.status, message.data1, message.data2, sampleOffset);
    }
}

void DLSAudioSource::startNote (int channel, const ExtendedMidiMessage& message, unsigned int offset)
{
    const int key = message.data1 & 0x7f;
    auto& instance = noteInstances[(size_t) channel][(size_t) key];
    // The table holds one id per key. A repeated note-on therefore stops the earlier instance
    // first; overwriting its id would leave no way to stop it.
    if (instance != 0)
    {
        unit->stopNote ((std::uint8_t) channel, instance, offset);
        instance = 0;
        --soundingNotes;
    }

    // The detune is read as a signed byte of cents: key 60 with -25 becomes 59.75.
    const float pitch = (float) key + (float) (std::int8_t) message.detuneCents / 100.0f;
    GeneralMidiDevice::NoteInstanceID started = 0;
    if (const auto status = unit->startNote ((std::uint8_t) channel, pitch, message.data2, offset, started); status != GeneralMidiDevice::noError)
    {
        // The slot stays 0 and the count is unchanged, so the matching note-off finds nothing to
        // stop.
        noteDeviceError (DeviceCall::noteOn, status);
        return;
    }
    instance = started;
    ++soundingNotes;
}

void DLSAudioSource::stopNote (int channel, int key, unsigned int offset)
{
    auto& instance = noteInstances[(size_t) channel][(size_t) key];
    // Reached when the start was refused or the note was already stopped, for example by
    // allSoundOff.
    if (instance == 0)
        return;
    if (const auto status = unit->stopNote ((std::uint8_t) channel, instance, offset); status != GeneralMidiDevice::noError)
        noteDeviceError (DeviceCall::noteOff, status);
    // Forgotten even if the device refused the stop, so the next note-on for this key starts
    // afresh.
    instance = 0;
    if (soundingNotes.load() > 0)
        --soundingNotes;
}

void DLSAudioSource::allSoundOff()
{
    if (unit != nullptr)
    {
        for (int channel = 0; channel < Midi::numChannels; ++channel)
            for (int key = 0; key < Midi::numKeys; ++key)
                if (auto& instance = noteInstances[(size_t) channel][(size_t) key]; instance != 0)
                {
                    unit->stopNote ((std::uint8_t) channel, instance, 0);
                    instance = 0;
                }
        unit->midiEvent (Midi::controlChange, Midi::allSoundOff, 0, 0);
    }
    // Outside the device check, so the count is zero afterwards even without a device.
    soundingNotes = 0;
}

//==============================================================================
void DLSAudioSource::saveMidiParameter (const ExtendedMidiMessage& message)
{
    auto& saved = savedControllers[(size_t) message.channel()];
    switch (message.kind())
    {
        case Midi::controlChange:
            // Controllers 0, 7 and 10 carry the coarse part of bank, volume and pan; the fine part
            // is 32 higher, at 32, 39 and 42.
            switch (message.data1)
            {
                case 0:  saved.bank = message.data2; break;
                case 7:  saved.volume = message.data2; break;
                case 10: saved.pan = message.data2; break;
                case 32: saved.bankFine = message.data2; break;
                case 39: saved.volumeFine = message.data2; break;
                case 42: saved.panFine = message.data2; break;
                default: break;
            }
            break;
        case Midi::programChange:
            saved.program = message.data1;
            // Tells a chosen program 0 from no program change at all.
            saved.programSaved = true;
            break;
        default:
            break;
    }
}

void DLSAudioSource::restoreMidiParameters()
{
    if (unit == nullptr)
        return;
    for (int channel = 0; channel < Midi::numChannels; ++channel)
    {
        const auto& saved = savedControllers[(size_t) channel];
        const auto cc = (std::uint8_t) (Midi::controlChange | channel);
        // Bank values have to precede the program change below, because a MIDI bank select takes
        // effect with the next program change. Channels that never received a controller get the
        // defaults of SavedControllers.
        const std::pair<std::uint8_t, std::uint8_t> controllers[] = { { 10, saved.pan }, { 42, saved.panFine }, { 7, saved.volume },
                                                                      { 39, saved.volumeFine }, { 0, saved.bank }, { 32, saved.bankFine } };
        for (const auto& [controller, value] : controllers)
            unit->midiEvent (cc, controller, value, 0);
        if (saved.programSaved)
            writeRawToLog (juce::String::formatted ("Restoring program for channel %d to %d", channel, (int) saved.program));
        unit->midiEvent ((std::uint8_t) (Midi::programChange | channel), saved.programSaved ? saved.program : 0, 0, 0);
    }
}

void DLSAudioSource::internalUpdateMasterTuning()
{
    // Read once, so the value sent and the value recorded agree even if masterTuning changes
    // meanwhile. Needs a device; getNextAudioBlock has checked for one.
    const float tuning = masterTuning.load();
    const auto cents = (float) Midi::centsFromStandardTuning (tuning);
    if (const auto status = unit->setTuning (cents); status != GeneralMidiDevice::noError)
        noteDeviceError (DeviceCall::masterTuning, status);
    // Kept in masterTuning's own unit, not cents, for the comparison in getNextAudioBlock. Set
    // after a failure too, so a refused tuning is not sent again every block.
    appliedTuning = tuning;
}

//==============================================================================
void DLSAudioSource::noteDeviceError (DeviceCall call, GeneralMidiDevice::Status status) noexcept
{
    // DeviceCall's order must match both deviceErrors and the texts in deviceCallErrors, as its
    // value indexes each.
    auto& errors = deviceErrors[(size_t) call];
    errors.lastStatus.store (status, std::memory_order_relaxed);
    errors.count.fetch_add (1, std::memory_order_relaxed);
}

void DLSAudioSource::writeDeviceErrors()
{
    for (size_t call = 0; call < deviceErrors.size(); ++call)
    {
        // Takes and clears the count in one step, so a failure recorded meanwhile stays for the
        // next call.
        const auto count = deviceErrors[call].count.exchange (0);
        if (count == 0)
            continue;
        // Three failed note-ons, the last with status -1, give "Error sending noteOn: -1 (3
        // times)".
        auto line = deviceCallErrors[call] + juce::String (deviceErrors[call].lastStatus.load());
        if (count > 1)
            line << " (" << juce::String (count) << " times)";
        writeRawToLog (line);
    }
}

} // namespace vantorel
