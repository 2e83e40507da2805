/*
 * Plays a General MIDI bank through FluidSynth, holding events back until the render reaches the
 * grid point nearest their frame. midiEvent, startNote and stopNote stamp an event on the output
 * timeline and put it in a ring buffer; render then alternates between applying the events that
 * are due and letting FluidSynth write up to the next one. SysEx, tuning and reverb changes bypass
 * that queue and act at once. keyHolders ties a note instance to its key, so a stop for a note
 * that has been replaced does nothing, and channelDetunes remembers the tuning selected on each
 * channel.
 */
#include "synths/GeneralMidiDevice.h"

#include "synths/FluidSynthTuning.h"
#include "util/Log.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

namespace vantorel
{

namespace
{
    constexpr int allChannels = -1;
    constexpr int allEffectGroups = -1;
    // GS messages address device 0x10; FluidSynth ignores those for another device id.
    constexpr int gsDeviceId = 0x10;
    constexpr std::uint8_t midiTuningSubId = 0x08;
    constexpr float maximumTuningCents = 1200.0f;

    // An instance id holds the key, the channel and a serial number that is never 0.
    constexpr int keyBits = 7, channelBits = 4;
    // The key and channel take 11 bits, which leaves 21 for the serial: it runs from 1 to 2097151
    // and its shift in startNote loses no bits.
    constexpr std::uint32_t serialLimit = 1u << (32 - keyBits - channelBits);

    int keyOf (GeneralMidiDevice::NoteInstanceID id) noexcept { return (int) (id & 0x7f); }
    int channelOf (GeneralMidiDevice::NoteInstanceID id) noexcept { return (int) ((id >> keyBits) & 0x0f); }

    // Rounds to the nearest multiple of 64, halfway going up: frame 95 gives 64, frame 96 gives
    // 128.
    std::uint64_t gridPointNearest (std::uint64_t frame) noexcept
    {
        constexpr std::uint64_t grid = GeneralMidiDevice::gridFrames;
        return (frame + grid / 2) / grid * grid;
    }

    /** True the first time the process reports this text. */
    bool firstReportOf (const juce::String& text)
    {
        static std::mutex mutex;
        static std::set<juce::String> reported;
        const std::lock_guard<std::mutex> guard (mutex);
        return reported.insert (text).second;
    }
}

juce::Array<juce::File> GeneralMidiDevice::systemBankSearchOrder()
{
    juce::Array<juce::File> order;
    // A relative name in the variable counts from the working directory; an absolute path is taken
    // as it is.
    if (const auto chosen = juce::SystemStats::getEnvironmentVariable ("VANTOREL_GM_BANK", {}); chosen.isNotEmpty())
        order.add (juce::File::getCurrentWorkingDirectory().getChildFile (chosen));
    for (const auto* path : { "/usr/share/sounds/sf2/default-GM.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2" })
        order.add (juce::File (path));
    return order;
}

std::unique_ptr<GeneralMidiDevice> GeneralMidiDevice::open (const juce::Array<juce::File>& searchOrder)
{
    std::unique_ptr<GeneralMidiDevice> device (new GeneralMidiDevice());
    // A file that is absent or fails to load is passed over, and the search goes on with the same
    // device.
    if (device->synth != nullptr)
        for (const auto& file : searchOrder)
            if (file.existsAsFile() && device->load (file))
                return device;

    juce::StringArray places;
    for (const auto& file : searchOrder)
        places.add (file.getFullPathName());
    const auto text = "No General MIDI bank found (searched " + places.joinIntoString (", ")
                    + "; VANTOREL_GM_BANK names one): dls synths are silent";
    if (firstReportOf (text))
        writeToLog (text, logWarning);
    return nullptr;
}

GeneralMidiDevice::GeneralMidiDevice()
    : synth ([] (fluid_settings_t* settings) { fluid_settings_setint (settings, "synth.device-id", gsDeviceId); })
{
    // 0 dB of reverb volume is FluidSynth's own level.
    fluid_settings_getnum_default (synth.getSettings(), "synth.reverb.level", &standardReverbLevel);
    forgetDetunes();
}

GeneralMidiDevice::~GeneralMidiDevice() = default;

bool GeneralMidiDevice::load (const juce::File& file)
{
    if (synth.load (file) == FLUID_FAILED)
        return false;
    bank = file;
    writeToLog ("General MIDI bank: " + file.getFullPathName(), logDebug);
    return true;
}

//==============================================================================
GeneralMidiDevice::Status GeneralMidiDevice::setSampleRate (double rate)
{
    // Written as a negation so that NaN is refused along with zero and negative rates.
    if (! (rate > 0.0))
        return invalidParameter;
    synth.setSampleRate (rate);
    return noError;
}

GeneralMidiDevice::Status GeneralMidiDevice::setMaximumFramesPerSlice (std::uint32_t frames)
{
    if (frames == 0)
        return invalidParameter;
    // Only a limit that render checks; no buffer depends on it here.
    maximumFrames = frames;
    return noError;
}

GeneralMidiDevice::Status GeneralMidiDevice::reset()
{
    // A system reset only releases the sounding notes, whose tails would go on for a second:
    // all sounds off after it cuts them.
    fluid_synth_system_reset (synth.get());
    fluid_synth_all_sounds_off (synth.get(), allChannels);
    // framesRendered is not set back: later events are stamped relative to it, so the timeline
    // simply runs on.
    dropEvents();
    keyHolders = {};
    forgetDetunes();
    applyTuning();   // the reset clears the channels' generators
    return noError;
}

GeneralMidiDevice::Status GeneralMidiDevice::initialize()
{
    initialized = true;
    // setTuning works before initialization too, and tuningCents outlives reset and uninitialize,
    // so the stored value is sent again here.
    applyTuning();
    synth.applyQueuedChanges();
    return noError;
}

GeneralMidiDevice::Status GeneralMidiDevice::uninitialize()
{
    fluid_synth_all_sounds_off (synth.get(), allChannels);
    dropEvents();
    // With the holders cleared, a stop for a note from before this call finds no match and
    // releases nothing.
    keyHolders = {};
    initialized = false;
    return noError;
}

//==============================================================================
GeneralMidiDevice::Status GeneralMidiDevice::midiEvent (std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t offsetFrames)
{
    Event event;
    // Makes the offset absolute: with 4096 frames rendered, offset 100 becomes frame 4196, whose
    // nearest grid point is 4224.
    event.frame = framesRendered + offsetFrames;
    event.kind = Event::Kind::midi;
    event.status = status;
    event.data1 = data1 & 0x7f;
    event.data2 = data2 & 0x7f;
    return enqueue (event);
}

// Splits the pitch into the nearest key and a detune in whole cents: 60.25 gives key 60 and 25
// cents, 60.5 gives key 61 and -50. The detune travels in the event, because the channel's tuning
// must be selected just before this note starts and not when it is queued.
GeneralMidiDevice::Status GeneralMidiDevice::startNote (std::uint8_t channel, float pitch, std::uint8_t velocity, std::uint32_t offsetFrames,
                                                NoteInstanceID& instance)
{
    if (! initialized)
        return uninitialized;
    // Velocity 0 would mean a note-off in MIDI. The pitch must be known to be finite before it is
    // rounded, as lround has no defined result for NaN or infinity.
    if (channel >= Midi::numChannels || velocity == 0 || velocity > 127 || ! std::isfinite (pitch))
        return invalidParameter;

    // A pitch beyond the keyboard keeps the end key and gets a larger detune: 128 becomes key 127
    // plus 100 cents, while 129 would need 200 cents and is refused below.
    const int key = (int) std::clamp (std::lround (pitch), 0L, (long) Midi::numKeys - 1);
    const long detune = std::lround ((pitch - (float) key) * 100.0f);
    if (detune < FluidSynthTuning::minimumDetune || detune > FluidSynthTuning::maximumDetune)
        return invalidParameter;

    // Serial 1, channel 2 and key 60 give 2048 + 256 + 60 = 2364; keyOf and channelOf take the 60
    // and the 2 out again.
    const NoteInstanceID id = nextSerial << (keyBits + channelBits) | (NoteInstanceID) channel << keyBits | (NoteInstanceID) key;
    // Wraps to 1 and skips 0, since an id of 0 stands for no note in stopNote and keyHolders.
    nextSerial = nextSerial + 1 < serialLimit ? nextSerial + 1 : 1;

    Event event;
    event.frame = framesRendered + offsetFrames;
    event.kind = Event::Kind::start;
    event.status = (std::uint8_t) (Midi::noteOn | channel);
    event.data1 = (std::uint8_t) key;
    event.data2 = velocity;
    event.detune = (std::int16_t) detune;
    event.instance = id;
    // Set only once the checks have passed, so a refused start leaves the caller's variable alone.
    instance = id;
    return enqueue (event);
}

GeneralMidiDevice::Status GeneralMidiDevice::stopNote (std::uint8_t channel, NoteInstanceID instance, std::uint32_t offsetFrames)
{
    if (! initialized)
        return uninitialized;
    // Only the id's form is checked here. Whether the note still holds its key is decided when the
    // event is applied, so stopping a replaced note returns noError.
    if (instance == 0 || channelOf (instance) != channel)
        return invalidParameter;

    Event event;
    event.frame = framesRendered + offsetFrames;
    event.kind = Event::Kind::stop;
    event.instance = instance;
    return enqueue (event);
}

GeneralMidiDevice::Status GeneralMidiDevice::sysEx (const std::uint8_t* data, std::uint32_t length)
{
    if (! initialized)
        return uninitialized;
    if (data == nullptr || length < 2 || data[0] != 0xf0 || data[length - 1] != 0xf7)
        return invalidParameter;
    // MIDI tuning messages would have FluidSynth build tunings here, on the audio thread.
    const bool universal = length > 4 && (data[1] == 0x7e || data[1] == 0x7f);
    // The sub-id follows F0, the universal id and the device id, hence index 3; the length test
    // above ensures that this byte is not the closing F7.
    if (universal && data[3] == midiTuningSubId)
        return invalidParameter;
    // FluidSynth wants the message without its F0 and F7, so a 6-byte message is passed as 4
    // bytes. The handled flag is not requested: noError does not tell whether FluidSynth
    // recognised the message.
    if (fluid_synth_sysex (synth.get(), reinterpret_cast<const char*> (data + 1), (int) length - 2, nullptr, nullptr, nullptr, 0) != FLUID_OK)
        return invalidParameter;
    // A GM or GS reset among them clears the channels' generators and tunings.
    applyTuning();
    forgetDetunes();
    return noError;
}

GeneralMidiDevice::Status GeneralMidiDevice::setTuning (float cents)
{
    // NaN would slip through the range comparison, so it needs the separate test.
    if (! std::isfinite (cents) || std::abs (cents) > maximumTuningCents)
        return invalidParameter;
    tuningCents = cents;
    applyTuning();
    return noError;
}

GeneralMidiDevice::Status GeneralMidiDevice::setReverbVolume (float decibels)
{
    if (! (decibels >= reverbOffDecibels && decibels <= 0.0f))
        return invalidParameter;
    if (decibels <= reverbOffDecibels)
        return fluid_synth_reverb_on (synth.get(), allEffectGroups, 0) == FLUID_OK ? noError : invalidParameter;

    // An earlier call with -120 dB may have switched the reverb off, so it is switched on before
    // its level is set.
    fluid_synth_reverb_on (synth.get(), allEffectGroups, 1);
    // Converts decibels to a factor on the standard level: 0 dB keeps it, -20 dB gives a tenth.
    return fluid_synth_set_reverb_group_level (synth.get(), allEffectGroups, standardReverbLevel * std::pow (10.0, decibels / 20.0)) == FLUID_OK
               ? noError : invalidParameter;
}

GeneralMidiDevice::Status GeneralMidiDevice::render (float* left, float* right, std::uint32_t numFrames)
{
    if (! initialized)
        return uninitialized;
    if (numFrames > maximumFrames)
        return tooManyFramesToProcess;
    if (left == nullptr || right == nullptr)
        return invalidParameter;

    const std::uint64_t start = framesRendered;
    const std::uint64_t end = start + numFrames;
    while (framesRendered < end)
    {
        // Leaves no event whose grid point is at or before framesRendered, so the stretch below is
        // at least one frame long and the loop advances.
        applyEventsDueBy (framesRendered);
        // For 256 frames from 0 with an event at frame 100, this writes 128 frames, applies the
        // event, then writes the other 128. An event whose grid point equals the end waits for the
        // next render, which applies it first.
        const std::uint64_t until = numEvents > 0 ? std::min (end, gridPointNearest (events[(size_t) firstEvent].frame)) : end;
        const auto done = (int) (framesRendered - start);
        fluid_synth_write_float (synth.get(), (int) (until - framesRendered), left + done, 0, 1, right + done, 0, 1);
        framesRendered = until;
    }
    return noError;
}

int GeneralMidiDevice::getActiveVoiceCount() const noexcept
{
    return fluid_synth_get_active_voice_count (synth.get());
}

//==============================================================================
GeneralMidiDevice::Status GeneralMidiDevice::enqueue (const Event& event)
{
    if (! initialized)
        return uninitialized;

    // Full room: the oldest event goes ahead early rather than any being lost or reordered.
    if (numEvents == eventCapacity)
    {
        apply (events[(size_t) firstEvent]);
        firstEvent = (firstEvent + 1) % eventCapacity;
        --numEvents;
    }
    // The slot index wraps: with firstEvent 1020 and 10 events waiting, the new one goes to slot
    // 6. After a full buffer has given up its oldest event, the new one takes the slot just freed.
    events[(size_t) ((firstEvent + numEvents) % eventCapacity)] = event;
    ++numEvents;
    return noError;
}

// Stops at the first event that is not yet due. Events behind it wait even if their own frame is
// earlier, which keeps the order they were sent in.
void GeneralMidiDevice::applyEventsDueBy (std::uint64_t frame)
{
    // FluidSynth acts on what it is given at the next grid point of its output: an event goes
    // in once the render has reached the grid point nearest to its frame.
    while (numEvents > 0 && gridPointNearest (events[(size_t) firstEvent].frame) <= frame)
    {
        apply (events[(size_t) firstEvent]);
        firstEvent = (firstEvent + 1) % eventCapacity;
        --numEvents;
    }
}

void GeneralMidiDevice::apply (const Event& event)
{
    switch (event.kind)
    {
        case Event::Kind::midi:  applyMidi (event); break;
        case Event::Kind::start: applyStart (event); break;
        case Event::Kind::stop:  applyStop (event); break;
    }
}

void GeneralMidiDevice::applyMidi (const Event& e)
{
    auto* s = synth.get();
    const int channel = Midi::channelOf (e.status);
    if (Midi::startsNote (e.status, e.data2))
    {
        // An earlier startNote may have left the channel on another tuning; a plain note-on must
        // sound at the key's own pitch.
        selectDetune (channel, 0);
        fluid_synth_noteon (s, channel, e.data1, e.data2);
    }
    else if (Midi::endsNote (e.status, e.data2))
        fluid_synth_noteoff (s, channel, e.data1);
    else switch (Midi::kindOf (e.status))
    {
        case Midi::polyPressure: fluid_synth_key_pressure (s, channel, e.data1, e.data2); break;
        case Midi::controlChange: fluid_synth_cc (s, channel, e.data1, e.data2); break;
        case Midi::programChange: fluid_synth_program_change (s, channel, e.data1); break;
        case Midi::channelPressure: fluid_synth_channel_pressure (s, channel, e.data1); break;
        case Midi::pitchBend: fluid_synth_pitch_bend (s, channel, Midi::pitchBendValue (e.data1, e.data2)); break;
        default: break;   // system messages
    }
}

void GeneralMidiDevice::applyStart (const Event& e)
{
    const int channel = Midi::channelOf (e.status);
    selectDetune (channel, e.detune);
    if (fluid_synth_noteon (synth.get(), channel, e.data1, e.data2) != FLUID_OK)
        return;
    // Replaces any earlier instance on this key, whose stop is then ignored. When the note-on
    // fails, the previous holder stays and this instance's stop finds no match.
    keyHolders[(size_t) channel][e.data1] = e.instance;
}

void GeneralMidiDevice::applyStop (const Event& e)
{
    // FluidSynth released the note already when a later one started on its key.
    const int channel = channelOf (e.instance), key = keyOf (e.instance);
    auto& holder = keyHolders[(size_t) channel][(size_t) key];
    if (holder != e.instance)
        return;
    fluid_synth_noteoff (synth.get(), channel, key);
    // A second stop for the same instance then has no effect.
    holder = 0;
}

void GeneralMidiDevice::selectDetune (int channel, int cents)
{
    auto& selected = channelDetunes[(size_t) channel];
    // Skips the call when the channel already has this detune. The record changes only on success,
    // so after a failure the next note tries again.
    if (selected != cents && FluidSynthTuning::selectDetune (synth.get(), channel, cents))
        selected = cents;
}

void GeneralMidiDevice::forgetDetunes() noexcept
{
    channelDetunes.fill (FluidSynthTuning::noDetune);
}

// Sends the stored transposition again; it must follow whatever clears the channels' generators,
// as reset and sysEx may do.
void GeneralMidiDevice::applyTuning()
{
    FluidSynthTuning::transpose (synth.get(), tuningCents);
}

} // namespace vantorel
