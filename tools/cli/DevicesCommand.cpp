// vantorel-cli devices: the engine's device snapshot ("devices") as readable tables: hosts,
// audio devices with the open ones marked, rate, buffer, latencies, channels, MIDI devices.

#include "Cli.h"
#include "EngineConnection.h"

#include <rapidjson/document.h>

#include <iomanip>
#include <iostream>
#include <sstream>

namespace cli
{
    namespace
    {
        using Row = std::vector<std::string>;

        /** Columns padded to their widest cell, indented under a title; an empty header is left out. */
        void printTable (const std::string& title, const Row& header, const std::vector<Row>& rows)
        {
            std::cout << title << "\n";
            // Without rows the header is not printed either, just the title and "(none)".
            if (rows.empty())
            {
                std::cout << "  (none)\n\n";
                return;
            }
            std::vector<Row> all;
            // The header joins the rows so that its cells count towards the column widths as well.
            if (! header.empty())
                all.push_back (header);
            all.insert (all.end(), rows.begin(), rows.end());
            std::vector<std::size_t> widths;
            for (const auto& row : all)
            {
                // Rows may differ in length; the widths grow to the longest row seen so far and
                // never shrink. New columns start at width 0.
                widths.resize (std::max (widths.size(), row.size()));
                for (std::size_t c = 0; c < row.size(); ++c)
                    widths[c] = std::max (widths[c], row[c].size());
            }
            for (const auto& row : all)
            {
                std::string line = " ";
                // The last cell of a row gets no padding, so lines do not end in blanks. With
                // cells "ab" and "x" and a first column 4 wide, two blanks follow "ab" before the
                // separator.
                for (std::size_t c = 0; c < row.size(); ++c)
                    line += " " + row[c] + (c + 1 < row.size() ? std::string (widths[c] - row[c].size(), ' ') : std::string());
                std::cout << line << "\n";
            }
            std::cout << "\n";
        }

        // A missing member and one of another type both give an empty string, so an incomplete
        // snapshot still prints. The value passed in must be an object, since FindMember asserts
        // that; the callers check it first.
        std::string text (const rapidjson::Value& object, const char* key)
        {
            const auto member = object.FindMember (key);
            return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : std::string();
        }

        // Falls back to 0, which the summary shows as "(no open device)" when it is the sample
        // rate.
        double number (const rapidjson::Value& object, const char* key)
        {
            const auto member = object.FindMember (key);
            return member != object.MemberEnd() && member->value.IsNumber() ? member->value.GetDouble() : 0.0;
        }

        // Callers can loop over the result without checking it. The fallback is static because a
        // reference is returned; otherwise the reference points into the parsed document and is
        // valid as long as that is.
        const rapidjson::Value& list (const rapidjson::Value& object, const char* key)
        {
            static const rapidjson::Value empty (rapidjson::kArrayType);
            const auto member = object.FindMember (key);
            return member != object.MemberEnd() && member->value.IsArray() ? member->value : empty;
        }

        // 512 samples at 48000 Hz give "10.67 ms". A rate of 0 gives "0.00 ms" instead of a
        // division by zero.
        std::string milliseconds (double samples, double rate)
        {
            std::ostringstream out;
            out << std::fixed << std::setprecision (2) << (rate > 0 ? samples / rate * 1000.0 : 0.0) << " ms";
            return out.str();
        }

        // Numbers are read from the JSON as doubles; this drops the fraction, so 44100.0 prints as
        // "44100".
        std::string integer (double value) { return std::to_string ((long long) value); }

        // The open device is found by comparing names. An empty current name marks nothing, not
        // even a device that has no name itself.
        void printAudioDevices (const std::string& title, const rapidjson::Value& devices, const std::string& current)
        {
            std::vector<Row> rows;
            for (const auto& device : devices.GetArray())
                if (device.IsObject())
                    rows.push_back ({ text (device, "name") == current && ! current.empty() ? "*" : " ", text (device, "name"),
                                      text (device, "transportType"), text (device, "sourceName") });
            printTable (title, { "", "name", "transport", "source" }, rows);
        }

        // Channels are numbered from 1 in list order, and an entry that is not an object is
        // skipped without using up a number. A channel whose "active" is missing or not a boolean
        // is listed as "no".
        void printChannels (const std::string& title, const rapidjson::Value& channels)
        {
            std::vector<Row> rows;
            int index = 1;
            for (const auto& channel : channels.GetArray())
                if (channel.IsObject())
                {
                    const auto active = channel.FindMember ("active");
                    rows.push_back ({ std::to_string (index++), text (channel, "name"),
                                      active != channel.MemberEnd() && active->value.IsBool() && active->value.GetBool() ? "yes" : "no" });
                }
            printTable (title, { "#", "name", "active" }, rows);
        }

        void printMidiDevices (const std::string& title, const rapidjson::Value& devices)
        {
            // The snapshot may say whether an input is enabled; when it does not, the column is left out.
            bool withEnabled = false;
            // A first pass over the list is needed because the header and each row must agree on
            // the number of columns. One device with the member is enough to bring the column in.
            for (const auto& device : devices.GetArray())
                withEnabled = withEnabled || (device.IsObject() && device.HasMember ("enabled"));
            Row header { "name", "identifier" };
            if (withEnabled)
                header.push_back ("enabled");
            std::vector<Row> rows;
            for (const auto& device : devices.GetArray())
                if (device.IsObject())
                {
                    Row row { text (device, "name"), text (device, "id") };
                    if (withEnabled)
                    {
                        const auto enabled = device.FindMember ("enabled");
                        // With the column present, a device that does not state a boolean gets
                        // "?", which keeps unknown apart from "no".
                        row.push_back (enabled != device.MemberEnd() && enabled->value.IsBool() ? (enabled->value.GetBool() ? "yes" : "no") : "?");
                    }
                    rows.push_back (row);
                }
            printTable (title, header, rows);
        }
    }

    // Asks once, turns down replies that are not a snapshot, then prints the summary followed by
    // the device and channel lists. Members missing inside the snapshot do not fail the command;
    // they show as empty, zero or "(none)".
    int devices (const Endpoint& where)
    {
        zmq::context_t context;
        RequestChannel channel (context, where);
        const auto reply = channel.request (R"({"cmd":"devices"})");
        if (! reply)
            return reportNoAnswer (where);
        // This also takes replies that are not JSON objects, because isErrorReply counts those as
        // errors. The reply is printed as it came.
        if (isErrorReply (*reply))
        {
            std::cout << *reply << std::endl;
            return errorReply;
        }

        rapidjson::Document document;
        document.Parse (reply->c_str(), reply->size());
        // After the error test above, what remains to catch is a "result" that is missing or not
        // an object, for example a plain text. The helpers below rely on it being an object.
        if (document.HasParseError() || ! document.IsObject() || ! document.HasMember ("result") || ! document["result"].IsObject())
        {
            complain ("the engine's device snapshot is not an object: " + *reply);
            return errorReply;
        }
        // A reference into the document, which therefore has to stay alive until the last table is
        // printed.
        const auto& d = document["result"];

        std::string hosts;
        for (const auto& host : list (d, "hosts").GetArray())
            if (host.IsString())
                hosts += (hosts.empty() ? "" : ", ") + std::string (host.GetString());
        // A rate of 0 stands for no open device here, and milliseconds() then gives 0.00 ms for
        // the buffer and the latencies.
        const double rate = number (d, "currentSampleRate");
        const auto buffer = number (d, "currentBufferSize");
        const std::vector<Row> summary {
            { "Audio host", text (d, "currentHost") + "  (hosts: " + hosts + ")" },
            { "Input device", text (d, "currentAudioInput").empty() ? "(none)" : text (d, "currentAudioInput") },
            { "Output device", text (d, "currentAudioOutput").empty() ? "(none)" : text (d, "currentAudioOutput") },
            { "Sample rate", rate > 0 ? integer (rate) + " Hz" : "(no open device)" },
            { "Buffer size", integer (buffer) + " samples, " + milliseconds (buffer, rate) },
            { "Input latency", integer (number (d, "currentInputLatency")) + " samples, " + milliseconds (number (d, "currentInputLatency"), rate) },
            { "Output latency", integer (number (d, "currentOutputLatency")) + " samples, " + milliseconds (number (d, "currentOutputLatency"), rate) },
            { "Total latency", integer (number (d, "currentLatency")) + " samples, " + milliseconds (number (d, "currentLatency"), rate) },
        };
        // The summary rows carry their own labels, so the empty header makes printTable leave out
        // the heading line.
        printTable ("Audio", {}, summary);
        printAudioDevices ("Audio inputs (* open)", list (d, "audioInputs"), text (d, "currentAudioInput"));
        printAudioDevices ("Audio outputs (* open)", list (d, "audioOutputs"), text (d, "currentAudioOutput"));
        printChannels ("Input channels", list (d, "audioInputChannels"));
        printChannels ("Output channels", list (d, "audioOutputChannels"));
        printMidiDevices ("MIDI inputs", list (d, "midiInputs"));
        printMidiDevices ("MIDI outputs", list (d, "midiOutputs"));
        // The tables end their lines with "\n" alone, so the output is flushed once here.
        std::cout << std::flush;
        return success;
    }
}
