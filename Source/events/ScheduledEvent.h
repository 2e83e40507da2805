#pragma once
// One timed action of the engine, or a marker for the scheduler's order (a cancel, a reset).
// The record is fixed in size and copied bit for bit through the lock-free queues between the
// responder, scheduler, audio and outgoing message threads. OwnedString and ReverbSettings own
// heap data, shared by all their copies: whoever consumes such an event last, or drops it
// undelivered, frees it (release); a kind's row in ScheduledEvent.cpp says how.
// fromJson and getDescription allocate and may run on any thread but the audio thread;
// fromJson throws the request errors of RequestErrors.h (NoSuchEventType for an unknown "type").

#include "events/EQBandType.h"
#include "events/EffectParameters.h"
#include "events/ExtendedMidiMessage.h"
#include "util/JsonValue.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace vantorel
{

struct ScheduledEvent
{
    enum class Type : std::int32_t
    {
        None = 0,
        Midi = 1,
        GroupMute = 2,
        CancelGroup = 3,
        StartRecording = 4,
        StopRecording = 5,
        StartPlayback = 6,
        StopPlayback = 7,
        AudioGain = 8,
        AudioPan = 9,
        ReverbSend = 10,
        AllSoundOff = 11,
        EQBandValue = 12,
        CompressorValue = 13,
        ReverbSettings = 14,
        ConstantString = 15,
        ShortString = 16,
        OwnedString = 17,
        FunctionCall = 18,
        ResetScheduler = 19,
        EffectValue = 20
    };
    static constexpr std::size_t numKinds = 21;

    /** Called exactly once: execute is true when the event is carried out, false when it is
        dropped; either way the callback disposes of its own context. */
    using Callback = void (*) (const void* context, bool execute);

    static constexpr std::size_t shortTextCapacity = 7;
    /** A repeating event's period is 0 or at least this many ms, so that one scheduler pass
        always ends; the event reader refuses anything between. */
    static constexpr double minimumRepeat = 1.0;

    /** What the engine knows of each kind, in one place. */
    struct Kind
    {
        const char* jsonName;   // null for kinds that only the engine itself creates
        bool mayBeMuted;        // skipped on the audio thread while its group is muted
        bool mayRepeat;         // copies may be sent again every `repeat` ms
        bool ownsHeap;          // frees heap memory (or runs a callback) when consumed or dropped
        bool handedOut;         // goes on to the outgoing thread once the audio thread applied it
    };

    static const Kind& kindOf (Type type) noexcept;
    const Kind& kind() const noexcept { return kindOf (type); }

    //==============================================================================
    /** An all-zero record of the given kind. */
    static ScheduledEvent make (Type type, double time = 0, double repeat = 0, std::uint64_t group = 0) noexcept;

    /** Points at the text, which must outlive the event and all its copies. */
    static ScheduledEvent ConstantString (double time, double repeat, std::uint64_t group, const char* text) noexcept;
    /** Keeps at most 7 bytes of the text inside the record, never cutting a UTF-8 character. */
    static ScheduledEvent ShortString (double time, double repeat, std::uint64_t group, const char* text) noexcept;
    static ScheduledEvent ShortString (double time, double repeat, std::uint64_t group, const std::string& text) noexcept;
    /** Heap copy of the text; such events never repeat. */
    static ScheduledEvent OwnedString (double time, std::uint64_t group, const std::string& text);
    /** Heap copy of the parameters; such events never repeat. */
    static ScheduledEvent ReverbSettings (double time, std::uint64_t group, const juce::Reverb::Parameters& parameters);
    /** Controls Frequency, Gain and Q. */
    static ScheduledEvent EQBandValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t band,
                                       EQBandValue::Control control, float value) noexcept;
    static ScheduledEvent EQBandValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t band, bool enabled) noexcept;
    static ScheduledEvent EQBandValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t band,
                                       EQBandType bandType) noexcept;
    static ScheduledEvent CompressorValue (double time, std::uint64_t group, std::uint8_t slot,
                                           CompressorValue::Control control, float value) noexcept;
    /** A control of an effect in the slot's chain: both numbered as the slot's registry and the
        effect's table order them. */
    static ScheduledEvent EffectValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t effect,
                                       std::uint8_t control, float value) noexcept;

    /** Reads one event of the JSON event form; throws RequestError subclasses. When it throws,
        nothing has been allocated for the event. A type that no kind reads may be the event of
        one of the effects (EffectForm::eventType), read as an EffectValue of the effect at its
        place among them. */
    static ScheduledEvent fromJson (const JsonValue& json, std::span<const EffectForm> effects = {});

    //==============================================================================
    /** Frees the heap data the event carries (its row says what), then makes the record a
        None event and returns its previous type. Does not call a FunctionCall callback. */
    Type release() noexcept;

    /** The one way to drop an event that will not be delivered: frees its heap data or tells a
        FunctionCall callback that it will not run. Leaves a None event, so disposing twice is
        harmless. Frees memory: never on the audio thread. */
    void disposeUndelivered();

    /** One line for logs and the scheduler monitor. */
    juce::String getDescription() const;

    //==============================================================================
    double time;                // ms on the engine clock
    double repeat;              // period in ms; 0 = once
    std::uint64_t group;        // 0 = no group
    Type type;

    struct MidiPayload
    {
        ExtendedMidiMessage message;
        std::int8_t synth;                          // -1 = all synths
        std::uint8_t liveInput;                     // 1 + the live MIDI input that played it; 0 = none
    };

    /** Slot, EQ, compressor, chain effect and group-mute settings. */
    struct SettingPayload
    {
        union
        {
            float value;
            bool enabled;                           // EQ control Enabled
            EQBandType bandType;     // EQ control Type
            std::int32_t unmute;                    // GroupMute: nonzero unmutes
        };
        std::uint8_t slot;
        union
        {
            std::uint8_t band;                      // EQBandValue
            std::uint8_t effect;                    // EffectValue: the effect's place in the chain
        };
        std::uint8_t control;                       // an EQBandValue::Control or CompressorValue::Control,
                                                    // or EffectValue's row of the effect's table
    };

    struct CallPayload
    {
        Callback callback;
        const void* context;
    };

    // One named member per kind that carries something; the other kinds carry nothing
    // (None, CancelGroup, StartRecording, StopRecording, AllSoundOff, ResetScheduler).
    union
    {
        MidiPayload midi;                           // Midi
        SettingPayload setting;                     // GroupMute, playback, gain, pan, reverb send, EQ, compressor, effect
        const char* text;                           // ConstantString
        char shortText[shortTextCapacity + 1];      // ShortString, always zero-terminated
        std::string* ownedText;                     // OwnedString
        juce::Reverb::Parameters* reverbParameters; // ReverbSettings
        CallPayload call;                           // FunctionCall
    };
};

static_assert (std::is_trivially_copyable_v<ScheduledEvent>);
static_assert (std::is_standard_layout_v<ScheduledEvent>);
static_assert (sizeof (ScheduledEvent) == 48, "time, repeat, group, type and a two-pointer payload");

//==============================================================================
/** Names one kind at compile time, so that a visitor can have one overload per kind. */
template <ScheduledEvent::Type kind>
struct EventKind
{
    static constexpr ScheduledEvent::Type type = kind;
};

namespace EventDispatch
{
    template <typename Visitor, std::size_t... kinds>
    void visit (ScheduledEvent& event, Visitor& visitor, std::index_sequence<kinds...>)
    {
        using Call = void (*) (ScheduledEvent&, Visitor&);
        static constexpr Call calls[] {
            [] (ScheduledEvent& e, Visitor& v) { v (EventKind<static_cast<ScheduledEvent::Type> (kinds)> {}, e); }...
        };
        if (const auto index = static_cast<std::size_t> (event.type); index < sizeof... (kinds))
            calls[index] (event, visitor);
    }
}

/** What a visitor leaves alone, named kind by kind: a visitor derives from it with the kinds it
    does nothing with (and `using` its operator()). There is no overload for all the other kinds:
    a kind that a visitor neither handles nor lists here does not compile, so a new kind needs a
    decision on every thread. */
template <ScheduledEvent::Type... kinds>
struct LeavesAlone
{
    template <ScheduledEvent::Type kind>
        requires ((kind == kinds) || ...)
    void operator() (EventKind<kind>, ScheduledEvent&) const noexcept {}

    template <ScheduledEvent::Type kind>
        requires ((kind == kinds) || ...)
    void operator() (EventKind<kind>, const ScheduledEvent&) const noexcept {}
};

/** Calls visitor (EventKind<kind> {}, event) for the event's kind: what a thread does with each
    kind is one overload of that thread's visitor, or a kind it lists in LeavesAlone. A table,
    not a switch, picks the overload. */
template <typename Visitor>
void visitKind (ScheduledEvent& event, Visitor& visitor)
{
    EventDispatch::visit (event, visitor, std::make_index_sequence<ScheduledEvent::numKinds> {});
}

} // namespace vantorel
