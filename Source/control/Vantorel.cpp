/*
 * Serves the engine's JSON commands and turns them into work for the audio side. handleCommand
 * finds the name in a table the constructor has filled; the command's method reads its parameters
 * and then takes one of a few routes. Direct MIDI and allSoundOff are injected into the audio
 * source, timed events and effect settings pass through the scheduler, and a bounce builds its own
 * render. Text from the audio side comes back through handleScheduledString and leaves by the
 * virtual publish, which here writes to the log. The scheduler works on the audio source's queue
 * and clock, so its thread must have ended before the audio source goes.
 */
#include "control/Vantorel.h"

#include "audio/RenderWorkers.h"
#include "control/Bounce.h"
#include "control/ReadEvents.h"

#include "util/JsonReading.h"
#include "util/JsonWriting.h"
#include "util/Log.h"
#include "util/Misc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vantorel
{

namespace
{
    using Type = ScheduledEvent::Type;

    /** JSON true, and nothing else, switches an option on. */
    bool isTrue (const JsonValue& value) { return value.IsBool() && value.GetBool(); }

    /** A JSON number truncated toward zero; absent or another type counts as 0. */
    std::int64_t numberOrZero (const JsonValue& value)
    {
        if (value.IsInt()) return value.GetInt();
        // The limit lies just below 2^63, about 9.22e18, because casting a double outside the
        // 64-bit range is undefined. So -2.7 gives -2, while 1e19 passes the type test but fails
        // this one and counts as 0.
        if (value.IsNumber() && std::isfinite (value.GetDouble()) && std::abs (value.GetDouble()) < 9.0e18)
            return static_cast<std::int64_t> (value.GetDouble());
        return 0;
    }

    float readParameter (const JsonValue& object, const auto& parameter)
    {
        return static_cast<float> (JSON::getDoubleBetween (object, requestKey (parameter), parameter.minimum, parameter.maximum));
    }

    /** setCompressor's form: one event for each control of the table the request names, in the
        table's order, each value held to its row's range; keys of no control are left alone. */
    template <typename Controls, typename MakeEvent>
    juce::Array<ScheduledEvent> presentControls (const JsonValue& request, const Controls& controls, MakeEvent&& makeEvent)
    {
        // Events are gathered here and scheduled by the caller. If reading one value throws, the
        // controls before it have not been changed either.
        juce::Array<ScheduledEvent> events;
        for (std::size_t i = 0; i < controls.size(); ++i)
            if (has_object_key (request, requestKey (controls[i])))
                events.add (makeEvent (i, readParameter (request, controls[i])));
        return events;
    }

    /** Runs on the outgoing thread: writes the text when executed, frees it in any case. */
    void logScheduledText (const void* context, bool execute)
    {
        // Takes back the string that scheduleFunction released into the event. The callback must
        // therefore run once for each such event, whether executed or dropped: a second call would
        // free the text twice.
        std::unique_ptr<const std::string> text (static_cast<const std::string*> (context));
        if (execute)
            writeRawToLog (juce::String::fromUTF8 (text->data(), (int) text->size()));
    }
}

//==============================================================================
Vantorel::Vantorel (Configuration config, Mode mode, const EffectRegistry& effectRegistry)
    : configuration (std::move (config)),
      effects (effectRegistry),
      audioSource (configuration,
                   [this] (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                           std::string_view error)
                   { handleScheduledString (text, time, group, key, value, error); },
                   mode, effects),
      scheduler (std::make_unique<Scheduler> (audioSource.getScheduledEventQueue(),
                                              (unsigned int) configuration.schedulerInterval,
                                              (unsigned int) configuration.schedulerLookahead))
{
    // The clock is set and the commands are registered before the thread starts, so the
    // scheduler's first pass already has its time source. In a mode other than live no scheduler
    // thread is started here.
    scheduler->timeSource = &audioSource;
    registerCommands();
    if (mode == Mode::live)
        scheduler->startThread();
}

// The threads end while the members are still whole: the scheduler reads the audio source's clock
// and queue, and the outgoing thread calls handleScheduledString on this object. By now a derived
// class's publish is gone, so text still on its way would reach the log version.
Vantorel::~Vantorel()
{
    stopEngineThreads();
    scheduler.reset();
}

// The null test covers a call after the scheduler has been destroyed, and stopping a thread that
// has already ended returns at once, so a derived destructor may call this before the base does.
// With -1 JUCE waits without limit; a call from the scheduler's own thread would wait for itself.
void Vantorel::stopEngineThreads()
{
    // Asked to end and joined: a pass is short, and JUCE would kill a thread that outlasts a limit.
    if (scheduler != nullptr)
        scheduler->stopThread (-1);
    audioSource.stopOutgoingThread();
}

//==============================================================================
bool Vantorel::publish (const std::string& message, bool)
{
    writeToLog (juce::String::fromUTF8 (message.data(), (int) message.size()), logInfo);
    return true;
}

// The length is given in bytes, not characters, and the data needs no terminating zero.
bool Vantorel::publish (const char* data, int length, bool)
{
    writeToLog (juce::String::fromUTF8 (data, length), logInfo);
    return true;
}

// A string literal or a char array picks this overload rather than the std::string one. The text
// must end in a zero, since no length comes with it.
bool Vantorel::publish (const char* text, bool)
{
    writeToLog (juce::String::fromUTF8 (text), logInfo);
    return true;
}

// The void actions below drop this reply, and their commands answer success by themselves. A host
// that sends "hide" to the bare engine gets success, and the log line tells that nothing was done.
std::string Vantorel::notImplemented (const char* operation)
{
    writeRawToLog (juce::String (operation) + " is not implemented in the Vantorel class");
    return json_success();
}

// JUCE is only asked to end its message loop, so the call returns and quitCommand can still form
// its reply.
void Vantorel::quit() { juce::JUCEApplicationBase::quit(); }
void Vantorel::playTestSound() { notImplemented ("playTestSound"); }
void Vantorel::debugDump() { notImplemented ("debugDump"); }
void Vantorel::bringToFront() { notImplemented ("bringToFront"); }
void Vantorel::hide() { notImplemented ("hide"); }
void Vantorel::showSettings (bool) { notImplemented ("showSettings"); }

//==============================================================================
void Vantorel::registerCommands()
{
    using Command = std::string (Vantorel::*) (const JsonValue&);
    // Member pointers carry no object, so one static table serves every engine instance; the loop
    // below binds them to this one. A new command needs its method declared in the class and a row
    // here.
    static const std::pair<const char*, Command> engineCommands[] {
        { "midi", &Vantorel::midi },
        { "allSoundOff", &Vantorel::allSoundOffCommand },
        { "schedule", &Vantorel::scheduleCommand },
        { "scheduleRelative", &Vantorel::scheduleRelativeCommand },
        { "cancelGroup", &Vantorel::cancelGroupCommand },
        { "scheduleFunction", &Vantorel::scheduleFunction },
        { "initAudioRecording", &Vantorel::initAudioRecording },
        { "loadAudioFile", &Vantorel::loadAudioFile },
        { "unloadAudioFile", &Vantorel::unloadAudioFile },
        { "loadedAudioFiles", &Vantorel::loadedAudioFiles },
        { "bounce", &Vantorel::bounce },
        { "setEQ", &Vantorel::setEQ },
        { "setCompressor", &Vantorel::setCompressor },
        { "quit", &Vantorel::quitCommand },
        { "playTestSound", &Vantorel::playTestSoundCommand },
        { "bringToFront", &Vantorel::bringToFrontCommand },
        { "hide", &Vantorel::hideCommand },
        { "showSettings", &Vantorel::showSettingsCommand },
        { "dump", &Vantorel::dump },
        { "resetScheduler", &Vantorel::resetScheduler },
        { "setMasterTuning", &Vantorel::setMasterTuning },
        { "config", &Vantorel::config },
        { "version", &Vantorel::version },
        { "echo", &Vantorel::echo },
    };
    // The init-capture gives the stored function its own copy of the member pointer. It also holds
    // this, so the table must not be used after the engine is gone.
    for (const auto& [name, command] : engineCommands)
        commands.add (CommandTable::Section::engine, name,
                      [this, command = command] (const JsonValue& request) { return (this->*command) (request); });
    registerEffectCommands();
}

void Vantorel::registerEffectCommands()
{
    // The position in the registry is captured by value and looked up again by setEffect on each
    // call, so the registry must keep its order for as long as the commands can be served.
    for (std::size_t effect = 0; effect < effects.size(); ++effect)
        commands.add (CommandTable::Section::engine, effects.all()[effect].command(),
                      [this, effect] (const JsonValue& request) { return setEffect (effect, request); });
}

std::string Vantorel::handleCommand (const std::string& command, const JsonValue& request)
{
    // An empty result means that the engine section has no command of that name, which is answered
    // with an error reply. Exceptions thrown by a command for bad input are not caught here; they
    // go on to the caller.
    if (auto reply = commands.serve (CommandTable::Section::engine, command, request))
        return *reply;
    return json_error ("unknownCmd");
}

//==============================================================================
void Vantorel::toAudioMidi (std::uint32_t packed, int synth, bool publishIt)
{
    // The message is handed over before it is formatted for publishing, so publishing does not
    // delay the sound. The cast to one signed byte holds -1 and 0 to 127, and the caller must
    // already have checked the index.
    audioSource.inject (ExtendedMidiMessage::fromInteger (packed), static_cast<signed char> (synth));
    if (publishIt)
        publishMidiMessage (packed);
}

std::string Vantorel::midi (const JsonValue& request)
{
    // Tested before the synth index is read: without synths the allowed range would be -1 to -1,
    // and the default 0 would lie outside it.
    const int numSynths = configuration.synths.size();
    if (numSynths == 0)
        return json_error ("Current configuration has no synths, ignoring MIDI");

    const int synth = JSON::getIntegerBetween (request, "synth", -1, numSynths - 1, 0);
    const bool publishIt = isTrue (memberOrNull (request, "publish"));
    const auto& data = memberOrNull (request, "data");
    // A message is data or st: with neither there is nothing to play (status 0 is no message).
    if (! has_object_key (request, "data") && ! has_object_key (request, "st"))
        throw MissingParameter ("data");
    // A request with both forms is served from "data" and its "st" is ignored. A "data" that is
    // null or text is therefore an error even when a usable "st" stands beside it.
    if (has_object_key (request, "data") && ! data.IsNumber() && ! data.IsArray())
        return json_error ("badMidiData");

    if (data.IsNumber())
    {
        // Only a 32-bit integer is a packed message: 1.5 or 1e308 is refused as in the array form.
        const auto packed = JSON::packedMidiMessage (data);
        // This asks whether there is a value, not whether it differs from zero, so the packed
        // number 0 is not refused here.
        if (! packed)
            return json_error ("badMidiData");
        toAudioMidi (*packed, synth, publishIt);
        return json_success();
    }

    if (data.IsArray())
    {
        // Every element is checked before any is played: a host that retries after the
        // error must not hear the first ones twice.
        std::vector<std::uint32_t> messages;
        // An empty array is accepted: nothing is played and the reply is success.
        messages.reserve (data.Size());
        for (const auto& element : data.GetArray())
        {
            const auto packedElement = JSON::packedMidiMessage (element);
            if (! packedElement)
                return json_error ("badMidiData");
            messages.push_back (*packedElement);
        }
        for (const auto message : messages)
            toAudioMidi (message, synth, publishIt);
        return json_success();
    }

    // The third form gives the message in parts. The status must have no bits outside its high
    // four, which refuses negative numbers, numbers over 255 and a channel already mixed in: 144
    // (0x90) passes, 146 (0x92) is "badStatus".
    const auto status = numberOrZero (memberOrNull (request, "st"));
    const auto channel = numberOrZero (memberOrNull (request, "ch"));
    if ((status & ~std::int64_t (0xf0)) != 0)
        return json_error ("badStatus");
    if (channel < 0 || channel > 15)
        return json_error ("badChannel");

    // With the low four bits of the status known to be zero, adding the channel cannot carry: 0x90
    // and channel 2 give 0x92, and the largest sum is 0xf0 + 15 = 255. Data bytes keep their low
    // eight bits, so 300 becomes 44, and a missing one is 0.
    const ExtendedMidiMessage message (static_cast<std::uint8_t> ((status & 0xff) + channel),
                                       static_cast<std::uint8_t> (numberOrZero (memberOrNull (request, "d1")) & 0xff),
                                       static_cast<std::uint8_t> (numberOrZero (memberOrNull (request, "d2")) & 0xff),
                                       static_cast<std::uint8_t> (numberOrZero (memberOrNull (request, "d3")) & 0xff));
    // Packed into an integer so that this form takes the same way as the other two and is
    // published in the same shape.
    toAudioMidi (message.toInteger(), synth, publishIt);
    return json_success();
}

void Vantorel::publishMidiMessage (std::uint32_t packedMessage)
{
    // Written on the stack without building a string. The fixed text takes 30 characters and the
    // longest signed 32-bit number 11, which leaves 86 for the time beside the final zero. A
    // packed message with its top bit set appears as a negative number.
    char text[128];
    std::snprintf (text, sizeof (text), "{\"msg\":\"midi\",\"data\":%d,\"time\":%.2f}",
                   static_cast<std::int32_t> (packedMessage), audioSource.getTimeInMilliseconds());
    publish (text, true);
}

void Vantorel::allSoundOff()
{
    // Injected past the scheduler, so it does not wait behind events with later times. Those
    // events stay where they are and can still sound afterwards; resetScheduler is the command
    // that drops them.
    audioSource.inject (ScheduledEvent::make (Type::AllSoundOff));
}

std::string Vantorel::allSoundOffCommand (const JsonValue&)
{
    allSoundOff();
    return json_success();
}

//==============================================================================
void Vantorel::schedule (const JsonValue& events, double offset)
{
    // The whole list is read before the loop schedules its first event, so an error in a later
    // event leaves none of them scheduled.
    for (const auto& event : readEvents (events, effects.all()))
        scheduler->schedule (event, offset);
}

double Vantorel::scheduleRelative (const JsonValue& events, double offset)
{
    const auto read = readEvents (events, effects.all());
    return scheduleRelative (juce::Array<ScheduledEvent> (read.data(), (int) read.size()), offset);
}

double Vantorel::scheduleRelative (const juce::Array<ScheduledEvent>& events, double offset)
{
    // Without an event there is nothing to make the scheduler read the clock, so the caller gets
    // the time kept in lastTime and nothing is scheduled.
    if (events.isEmpty())
        return scheduler->lastTime.load();
    // The first one reads the clock; the others take the same now.
    const double now = scheduler->scheduleRelative (events.getFirst(), offset);
    // With offset 50 and a now of 1000, events at 0 and 250 land at 1050 and 1300. Reading the
    // clock anew for each one would shift them against each other by the time the loop takes.
    for (int i = 1; i < events.size(); ++i)
        scheduler->schedule (events.getReference (i), offset + now);
    return now;
}

std::string Vantorel::scheduleCommand (const JsonValue& request)
{
    if (! has_object_key (request, "data"))
        throw MissingParameter ("data");
    // No default is passed here, whereas scheduleRelativeCommand below passes 0 for an offset from
    // now.
    const double offset = JSON::getUnsignedDouble (request, "time");
    schedule (memberOrNull (request, "data"), offset);
    return json_success();
}

std::string Vantorel::scheduleRelativeCommand (const JsonValue& request)
{
    if (! has_object_key (request, "data"))
        throw MissingParameter ("data");
    const double offset = JSON::getUnsignedDouble (request, "time", 0.0);
    const double now = scheduleRelative (memberOrNull (request, "data"), offset);
    // The reply carries the shared now without the offset. A host finds an event's engine time by
    // adding the request's "time" and the event's own to it.
    return json_success ("{\"time\":" + std::to_string (now) + "}");
}

void Vantorel::cancelGroup (std::uint64_t group, double time)
{
    if (time > 0)
    {
        writeToLog ("Warning: cancelGroup with time > 0 is not fully implemented", logWarning);
        scheduler->cancelGroup (group, time);
        return;
    }

    // Dropped from the scheduler, and from what the audio thread already holds once it takes
    // the marker at its next block, in order with the group's events: none of them starts
    // anything after that, the notes they started end, and the id can be used again.
    scheduler->cancelGroupNow (group);
}

std::string Vantorel::cancelGroupCommand (const JsonValue& request)
{
    // Time 0 selects the immediate branch of cancelGroup, which reaches the events the audio
    // thread already holds as well as the waiting ones.
    cancelGroup (JSON::getUnsignedInteger (request, "group"), 0);
    return json_success();
}

std::string Vantorel::scheduleFunction (const JsonValue& request)
{
    const double time = JSON::getDouble (request, "time", 0.0);
    // A missing or non-string "str" is an error of the request, like any other missing text.
    auto text = std::make_unique<std::string> (JSON::getString (request, "str"));

    auto event = ScheduledEvent::make (Type::FunctionCall, time);
    event.call.callback = &logScheduledText;
    // From here the event owns the text and logScheduledText frees it. Nothing between this line
    // and the scheduling may return early or throw, or the string would leak; until now the
    // unique_ptr covered that.
    event.call.context = text.release();
    scheduler->scheduleRelative (event, 0);
    return json_success();
}

//==============================================================================
std::string Vantorel::initAudioRecording (const JsonValue& request)
{
    const auto file = JSON::getNonexistingFile (request, "path");

    const auto modeName = JSON::getString (request, "mode", "mono");
    // An unknown name gives no mode and is sent back in the error; a request without "mode"
    // records as "mono".
    const auto mode = recordingModeFromString (modeName);
    if (! mode)
        return json_bad_param ("mode", quote (modeName));

    unsigned int channel = 0;
    const auto& channelValue = memberOrNull (request, "channel");
    if (*mode == RecordingMode::mergeToMono || *mode == RecordingMode::mergeToStereo)
    {
        if (has_object_key (request, "channel"))
            return json_bad_param ("channel", channelValue, "Cannot choose channel in that mode");
    }
    else if (has_object_key (request, "channel"))
    {
        // The type is tested first because GetInt may only be called on an integer. Channels count
        // from 0, and a request that names none records channel 0.
        if (! channelValue.IsInt() || channelValue.GetInt() < 0)
            return json_bad_param ("channel", channelValue);
        channel = (unsigned int) channelValue.GetInt();
    }

    const auto metadata = JSON::getStringPairArray (request, "metadata", {});
    return toJson (audioSource.initRecording (file, *mode, channel, metadata));
}

//==============================================================================
namespace
{
    /** The slot number of an "audioFiles" key: base 10 to its end, else -1, which loading refuses. */
    int slotOfKey (const std::string& key)
    {
        char* end = nullptr;
        const long slot = std::strtol (key.c_str(), &end, 10);
        // Text after the digits makes the key invalid, so "12" is slot 12 and "12a" is -1. The
        // range test matters where long is wider than int: without it 4294967296 would be narrowed
        // to slot 0.
        return *end == '\0' && slot >= std::numeric_limits<int>::min() && slot <= std::numeric_limits<int>::max() ? (int) slot : -1;
    }
}

juce::Result Vantorel::renderToFile (const JsonValue& events, const std::vector<std::pair<int, juce::File>>& audioFiles,
                                     const juce::File& outputFile, double lengthMs, double sampleRate)
{
    // The render object lives for this call alone and shares with the live engine just the
    // configuration and the effect registry, both const here. The call returns when the render is
    // over, so the calling thread serves no other command meanwhile. Progress goes through the
    // virtual publish and so reaches a derived class's own output.
    Bounce render (configuration, RenderWorkers::threadsAvailable(), Bounce::Parts::asTheRequestNeeds, effects);
    return render.renderToFile (events, audioFiles, outputFile, lengthMs, sampleRate,
                                [this] (const std::string& progress) { publish (progress, false); });
}

std::string Vantorel::bounce (const JsonValue& request)
{
    const auto file = JSON::getNonexistingFile (request, "path");
    const double sampleRate = JSON::getDoubleBetween (request, "sampleRate", 11025, 192000, 44100);
    // In milliseconds, from a tenth of a second to 20 minutes; unlike the sample rate it is given
    // no default.
    const double length = JSON::getDoubleBetween (request, "length", 100, 1200000);

    std::vector<std::pair<int, juce::File>> audioFiles;
    const auto& files = memberOrNull (request, "audioFiles");
    // The keys are slot numbers as text and the values are paths, as in {"0": "/a.wav"}. A missing
    // "audioFiles", or one that is no object, means a render without files, while a path that is
    // no string ends the request.
    if (files.IsObject())
    {
        for (const auto& member : files.GetObject())
        {
            if (! member.value.IsString())
                return json_error ("Bad audio file path");
            audioFiles.emplace_back (slotOfKey (std::string (member.name.GetString(), member.name.GetStringLength())),
                                     juce::File (juce::String::fromUTF8 (member.value.GetString(), (int) member.value.GetStringLength())));
        }
    }

    // Before anything of the render is set up.
    if (! has_object_key (request, "data"))
        throw MissingParameter ("data");
    return toJson (renderToFile (memberOrNull (request, "data"), audioFiles, file, length, sampleRate));
}

//==============================================================================
std::uint64_t Vantorel::requestedSlot (const JsonValue& request) const
{
    // Slots count from 0, so with 8 of them the default is 7. The default needs a configuration
    // with at least one slot.
    return JSON::getUnsignedInteger (request, "slot", configuration.numPlaybackSlots - 1);
}

std::uint8_t Vantorel::requestedEventSlot (const JsonValue& request) const
{
    // One byte holds the slots 0 to 255; of a larger number only the low eight bits remain.
    return static_cast<std::uint8_t> (requestedSlot (request));
}

std::string Vantorel::loadAudioFile (const JsonValue& request)
{
    const auto slotNumber = requestedSlot (request);
    const auto file = JSON::getExistingFile (request, "path");
    const double position = JSON::getUnsignedDouble (request, "position", 0.0);
    const bool forceReload = isTrue (memberOrNull (request, "forceReload"));

    // The file already in the slot is only rewound (or moved): decoding it again would be wasted.
    if (auto* slot = audioSource.getSlot (slotNumber); slot != nullptr && ! forceReload && slot->getFile() == file)
        return toJson (audioSource.rewindAudioFile (slotNumber, position));

    // Also reached with forceReload for the file already in the slot. The comparison above is by
    // path, so that option is the way to pick up a file whose contents changed on disk. A number
    // without a slot comes here too, and the result of loading becomes the reply.
    return toJson (audioSource.loadAudioFile (slotNumber, file, position, AudioSlot::memoryLimitMs));
}

std::string Vantorel::unloadAudioFile (const JsonValue& request)
{
    const auto slotNumber = requestedSlot (request);
    return toJson (audioSource.unloadAudioFile (slotNumber));
}

std::string Vantorel::loadedAudioFiles (const JsonValue&)
{
    std::string list = "[";
    // The place in the list is the slot number, so an empty slot is written as null rather than
    // left out: a file in slot 1 alone of three gives [null,"/a.wav",null].
    for (std::uint64_t i = 0; i < audioSource.getNumSlots(); ++i)
    {
        if (i > 0)
            list += ",";
        const auto& file = audioSource.getSlot (i)->getFile();
        list += file == juce::File() ? "null" : quote (file.getFullPathName().toStdString());
    }
    return json_success (list + "]");
}

std::string Vantorel::setEQ (const JsonValue& request)
{
    const auto slot = requestedEventSlot (request);
    const auto group = JSON::getUnsignedInteger (request, "group", 0);

    // Filled for all bands and scheduled only at the end. An unknown key in band 3 therefore
    // returns its error before bands 0 to 2 are changed.
    juce::Array<ScheduledEvent> events;

    for (std::uint8_t band = 0; band < numEQBands; ++band)
    {
        // The band's key is a single digit with its closing zero, "0" for the first band. This
        // form holds for at most ten bands.
        const char name[] = { static_cast<char> ('0' + band), 0 };
        const auto& settings = memberOrNull (request, name);
        if (! settings.IsObject() || settings.ObjectEmpty())
            continue;

        // The loop over the table further down would pass over a misspelled key in silence, so the
        // request's own keys are checked against the table first.
        for (const auto& member : settings.GetObject())
        {
            const std::string key (member.name.GetString(), member.name.GetStringLength());
            if (std::none_of (EQParameters::all.begin(), EQParameters::all.end(), [&key] (const auto& parameter) { return key == parameter.key; }))
                return json_unknown_param (key);
        }

        for (const auto& parameter : EQParameters::all)
        {
            if (! has_object_key (settings, parameter.key))
                continue;
            // The argument's type picks the EQBandValue overload: the filter type is read as text,
            // the enabled switch as a boolean, and the remaining parameters as numbers within
            // their row's range, together with the control they belong to.
            if (parameter.control == EQParameters::type.control)
                events.add (ScheduledEvent::EQBandValue (0, group, slot, band, EQAudioSource::Band::typeFromString (JSON::getString (settings, parameter.key))));
            else if (parameter.control == EQParameters::enabled.control)
                events.add (ScheduledEvent::EQBandValue (0, group, slot, band, JSON::getBool (settings, parameter.key)));
            else
                events.add (ScheduledEvent::EQBandValue (0, group, slot, band, parameter.control, readParameter (settings, parameter)));
        }
    }

    // The event times and the offset are 0, so the changes share a single now. A request that
    // names no band schedules nothing and still succeeds.
    scheduleRelative (events, 0);
    return json_success();
}

std::string Vantorel::setCompressor (const JsonValue& request)
{
    const auto slot = requestedEventSlot (request);
    const auto group = JSON::getUnsignedInteger (request, "group", 0);

    // The event carries the control stored in the table row, not the row's index. Keys outside the
    // table are passed over, as they must be here, where "slot" and "group" stand beside the
    // controls.
    const auto& controls = CompressorParameters::all;
    scheduleRelative (presentControls (request, controls, [&] (std::size_t i, float value)
                                       { return ScheduledEvent::CompressorValue (0, group, slot, controls[i].control, value); }),
                      0);
    return json_success();
}

std::string Vantorel::setEffect (std::size_t effect, const JsonValue& request)
{
    // Here the row's index itself is the control number, and the effect is its index in the
    // registry. Both travel in one byte each, so a registry may hold at most 256 effects with at
    // most 256 controls each.
    const auto slot = requestedEventSlot (request);
    const auto group = JSON::getUnsignedInteger (request, "group", 0);

    scheduleRelative (presentControls (request, effects.all()[effect].controls, [&] (std::size_t control, float value)
                                       { return ScheduledEvent::EffectValue (0, group, slot, (std::uint8_t) effect, (std::uint8_t) control, value); }),
                      0);
    return json_success();
}

//==============================================================================
std::string Vantorel::quitCommand (const JsonValue&) { quit(); return json_success(); }
// These wrappers call the virtual actions on the thread that serves the request, normally the
// responder thread. An override that touches windows has to pass the work to JUCE's message thread
// itself.
std::string Vantorel::playTestSoundCommand (const JsonValue&) { playTestSound(); return json_success(); }

std::string Vantorel::bringToFrontCommand (const JsonValue&) { bringToFront(); return json_success(); }
std::string Vantorel::hideCommand (const JsonValue&) { hide(); return json_success(); }

std::string Vantorel::showSettingsCommand (const JsonValue& request)
{
    // Only a JSON true asks for the MIDI inputs; a missing "midiInputs" or the number 1 counts as
    // false.
    showSettings (isTrue (memberOrNull (request, "midiInputs")));
    return json_success();
}

std::string Vantorel::dump (const JsonValue&)
{
    debugDump();
    // An event that does nothing, through the scheduler to the audio thread: at the verbose level
    // its "Sending event" line shows, beside the dump, that the scheduling path is alive.
    scheduler->schedule (ScheduledEvent::make (Type::None));
    return json_success();
}

// Unlike allSoundOff this goes through the scheduler and empties it. Notes played by the midi
// command were never scheduled, so they are not among those it ends.
void Vantorel::resetSchedulerEndingItsNotes()
{
    // The reset's marker reaches the audio thread behind everything sent: it drops what the
    // audio thread holds and ends the notes scheduled events started.
    scheduler->reset();
}

std::string Vantorel::resetScheduler (const JsonValue&)
{
    resetSchedulerEndingItsNotes();
    return json_success();
}

std::string Vantorel::setMasterTuning (const JsonValue& request)
{
    // The tuning does not wait for the audio thread, only for room on its queue.
    return toJson (audioSource.setMasterTuning (static_cast<float> (JSON::getDoubleBetween (request, "a", MasterTuningRange::lowestHz,
                                                                                              MasterTuningRange::highestHz))));
}

std::string Vantorel::config (const JsonValue& request)
{
    const auto text = configuration.toJson();
    writeToLog (text, logInfo);
    // The configuration is JSON already and goes into the reply as an object. With "asText" it is
    // quoted, so the host receives the same JSON as one string.
    return json_success (isTrue (memberOrNull (request, "asText")) ? quote (text) : text);
}

std::string Vantorel::version (const JsonValue&)
{
    // The quotes are joined to the macro when compiling, so VANTOREL_VERSION must be a string
    // literal with nothing in it that JSON would need escaped.
    return json_success ("\"" VANTOREL_VERSION "\"");
}

std::string Vantorel::echo (const JsonValue& request)
{
    // The request itself is the reply, without the success wrapper the other commands use.
    return serialize (request);
}

//==============================================================================
void Vantorel::handleScheduledString (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                                      std::string_view error)
{
    // A text "beat" at 1500 in group 7 gives {"msg":"beat","time":1500.000000,"group":7}. The text
    // and the error are quoted and escaped, but the key is written as it stands and must be a
    // plain name. The value counts only when there is a key.
    std::string message = "{\"msg\":" + quote (text) + ",\"time\":" + std::to_string (time) + ",\"group\":" + std::to_string (group);
    if (key != nullptr)
        message += ",\"" + std::string (key) + "\":" + std::to_string (value);
    if (! error.empty())
        message += ",\"error\":" + quote (error);
    message += "}";
    // Passes false for dontBlock, so an override may wait here to deliver the message, whereas
    // publishMidiMessage asks not to be held up.
    publish (message, false);
}

} // namespace vantorel
