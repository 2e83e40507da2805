/*
 * Translates JSON requests into calls on the audio devices or the two publishing callbacks, and
 * their outcomes into JSON replies. The helpers read the parameters and refuse bad ones before
 * anything is changed, and deviceReply() gives the device operations a common form of answer. The
 * registered handlers hold a reference to the audio devices and copies of the callbacks, so the
 * devices have to outlive the command table.
 */
#include "devices/DeviceCommands.h"

#include "devices/AudioDevices.h"
#include "util/JsonReading.h"
#include "util/JsonWriting.h"

#include <cmath>
#include <optional>

namespace vantorel
{

namespace
{
    /** One "setDevices" parameter: nothing (unchanged), a text, or the bad-parameter reply. */
    struct DeviceChoice
    {
        // An empty text is a choice of its own and differs from no text, which leaves the device
        // as it is.
        std::optional<juce::String> text;
        std::optional<std::string> badReply;
    };

    // How a parameter takes JSON false: as a bad parameter, or as the empty text, which only
    // "midiInputs" asks for.
    enum class FalseMeans { error, emptyText };

    /** The reply of a device operation: the same error for all four when it ended with no open
        device; otherwise their own success replies (setDevices and setAudioHost wrap their
        result, refusals included, in one more "result"). */
    std::string deviceReply (const DeviceOutcome& outcome, bool wrapsResult)
    {
        // Looked at before the result, so a refusal while no device is open is answered with
        // noAudioDevice.
        if (! outcome.hasOpenDevice())
            return json_error_with_details ("noAudioDevice", outcome.notOpened.toStdString());
        return wrapsResult ? json_success (toJson (outcome.result)) : json_success();
    }

    /** true gives the empty text (the default device, or none for playback). */
    DeviceChoice readDeviceChoice (const JsonValue& request, const char* name, FalseMeans falseMeans)
    {
        const auto& value = memberOrNull (request, name);
        // An explicit null in the request also means unchanged.
        if (value.IsNull())
            return {};
        if (value.IsString())
            return { juce::String::fromUTF8 (value.GetString(), (int) value.GetStringLength()), std::nullopt };
        if (value.IsTrue())
            return { juce::String(), std::nullopt };
        if (value.IsFalse() && falseMeans == FalseMeans::emptyText)
            return { juce::String(), std::nullopt };
        return { std::nullopt, json_bad_param (name, value) };
    }

    std::string setDevices (AudioDevices& devices, const JsonValue& request)
    {
        // All four parameters are read before the devices are touched, so one bad value refuses
        // the whole request and nothing is half applied. The first bad one in this order is
        // reported.
        const auto audioInput = readDeviceChoice (request, "audioInput", FalseMeans::error);
        if (audioInput.badReply) return *audioInput.badReply;
        const auto audioOutput = readDeviceChoice (request, "audioOutput", FalseMeans::error);
        if (audioOutput.badReply) return *audioOutput.badReply;
        // false disables every input: no device is named by the empty text.
        const auto midiInputs = readDeviceChoice (request, "midiInputs", FalseMeans::emptyText);
        if (midiInputs.badReply) return *midiInputs.badReply;
        const auto midiPlayback = readDeviceChoice (request, "midiPlayback", FalseMeans::error);
        if (midiPlayback.badReply) return *midiPlayback.badReply;

        // The raw value is needed again because true and false both became the empty text. True
        // gives an empty text with allMidiInputs set, false an empty text without it, and the text
        // "all" sets it too.
        const auto& midiValue = memberOrNull (request, "midiInputs");
        const bool allMidiInputs = midiValue.IsTrue() || (midiValue.IsString() && midiInputs.text == juce::String ("all"));

        // Takes the optional by reference, so the pointer leads into the locals above and holds
        // only until this function returns. No text becomes a null pointer.
        const auto pointer = [] (const std::optional<juce::String>& text) { return text ? &*text : nullptr; };
        const auto outcome = devices.setDevices (pointer (audioInput.text), pointer (audioOutput.text),
                                                 pointer (midiInputs.text), pointer (midiPlayback.text), allMidiInputs);
        return deviceReply (outcome, true);
    }

    std::string setAudioSettings (AudioDevices& devices, const JsonValue& request)
    {
        // Only the exact lower-case text "auto" counts.
        const auto isAuto = [&] (const char* name)
        {
            const auto& value = memberOrNull (request, name);
            return value.IsString() && std::string_view (value.GetString(), value.GetStringLength()) == "auto";
        };
        // Automatic is passed on as 0. The fallback of -1 lies outside both ranges and stays
        // distinct from that 0.
        const double sampleRate = isAuto ("sampleRate") ? 0.0 : JSON::getDoubleBetween (request, "sampleRate", 22050, 192000, -1);
        const int bufferSize = isAuto ("bufferSize") ? 0 : JSON::getIntegerBetween (request, "bufferSize", 32, 2048, -1);
        return deviceReply (devices.setAudioSettings (sampleRate, bufferSize), false);
    }

    std::string followInputLevel (const std::function<void (int)>& publishInputLevel, const JsonValue& request)
    {
        const auto& interval = memberOrNull (request, "interval");
        if (interval.IsNumber())
        {
            // The limits apply to the rounded value: 19.5 becomes 20 and is accepted, 19.4 becomes
            // 19 and is refused, and 0.4 becomes 0, which stops the reports.
            const double rounded = std::round (interval.GetDouble());   // halves away from zero
            if (rounded < 0)
                return json_bad_param ("interval", interval, "Cannot be negative");
            if (rounded > 0 && rounded < 20)
                return json_bad_param ("interval", interval, "Cannot be < 20 ms");
            // Limited before the cast, since converting a double beyond the range of int is
            // undefined: 3000000000 becomes 2147483647.
            publishInputLevel (rounded > (double) std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : (int) rounded);
            return json_success();
        }
        // Without a numeric interval "on" decides: true means every 100 ms, anything else stops.
        publishInputLevel (memberOrNull (request, "on").IsTrue() ? 100 : 0);
        return json_success();
    }
}

void DeviceCommands::registerInto (CommandTable& table, Targets targets)
{
    using Section = CommandTable::Section;
    // Binds to the object itself, so the handlers stay valid after the targets parameter is gone.
    auto& devices = targets.devices;

    table.add (Section::device, "devices", [&devices] (const JsonValue&)
    {
        return json_success (devices.getDevicesJson (true, true));
    });
    table.add (Section::device, "publishJson", [publish = targets.publish] (const JsonValue& request)
    {
        publish (serialize (request));
        return json_success();
    });
    table.add (Section::device, "setDevices", [&devices] (const JsonValue& request) { return setDevices (devices, request); });
    table.add (Section::device, "setAudioHost", [&devices] (const JsonValue& request)
    {
        const auto host = JSON::getString (request, "host");
        return deviceReply (devices.setAudioHost (juce::String::fromUTF8 (host.data(), (int) host.size())), true);
    });
    table.add (Section::device, "getAudioSettings", [&devices] (const JsonValue&)
    {
        return json_success (devices.getAudioSettingsJson());
    });
    table.add (Section::device, "setAudioSettings", [&devices] (const JsonValue& request) { return setAudioSettings (devices, request); });
    table.add (Section::device, "followInputLevel", [level = targets.publishInputLevel] (const JsonValue& request)
    {
        return followInputLevel (level, request);
    });
    table.add (Section::device, "restartAudio", [&devices] (const JsonValue&) { return deviceReply (devices.restartAudio(), false); });
    table.add (Section::device, "getXrunCount", [&devices] (const JsonValue&)
    {
        return json_success (std::to_string (devices.getXRunCount()));
    });
}

} // namespace vantorel
