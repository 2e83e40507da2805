// vantorel-cli bounce: a standard MIDI file (and audio files in slots) rendered by the engine's
// "bounce" into a WAV file, with the render's progress from its "rendering" messages: a bar on a
// terminal, plain percentage lines otherwise; at the end the wall time and the speed against
// real time. A MIDI file that does not read is refused here: the engine is never asked and no
// output file appears.

#include "Cli.h"
#include "EngineConnection.h"
#include "Interruption.h"
#include "MidiFileEvents.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace cli
{
    namespace
    {
        constexpr double maxLengthMs = 1200000;   // the engine renders 20 minutes at most
        // Floor for the requested length: a MIDI file without events and a tail of 0 still ask for
        // a 100 ms render rather than an empty one.
        constexpr double minLengthMs = 100;

        // One audio file argument after parsing. The path is absolute by then, so it can go into
        // the request as it is.
        struct SlotFile
        {
            int slot = 0;
            std::string path;
        };

        // Splits at the first equals sign, so the path may contain more of them: "3=a=b.wav" gives
        // slot 3 and the path "a=b.wav". Slots run from 0 to 255. An empty slot text needs its own
        // test, because strtol would read it as 0, which is a valid slot. On failure the error
        // text is filled in and nothing is returned; bounce then stops.
        std::optional<SlotFile> parseSlotFile (const std::string& text, std::string& error)
        {
            const auto equals = text.find ('=');
            char* end = nullptr;
            const long slot = equals == std::string::npos ? -1 : std::strtol (text.substr (0, equals).c_str(), &end, 10);
            if (equals == std::string::npos || equals == 0 || *end != '\0' || slot < 0 || slot > 255 || equals + 1 == text.size())
            {
                error = "--audio-file takes SLOT=PATH with a slot number, not " + text;
                return std::nullopt;
            }
            // The engine is another process and may have another working directory, so a relative
            // path is resolved here. An absolute path passes through getChildFile unchanged.
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (text.substr (equals + 1));
            return SlotFile { (int) slot, file.getFullPathName().toStdString() };
        }

        /** The length of an audio file here, when it can be read here (the engine may see other files). */
        double audioFileLengthMs (const std::string& path)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (path)));
            // 441000 samples at 44100 Hz give 10000 ms. A file that cannot be read gives 0, which
            // has no effect on the maximum that bounce takes over the lengths.
            return reader != nullptr && reader->sampleRate > 0 ? (double) reader->lengthInSamples / reader->sampleRate * 1000.0 : 0.0;
        }

        // Builds the request in two stages: the MIDI events, which must be a JSON array, are
        // parsed so that one startPlayback event per slot can be appended, then the command is
        // written around them. Without those events the request would name the audio files but
        // contain no start for them.
        std::string bounceRequest (const std::string& output, double lengthMs, double rate, const std::vector<SlotFile>& slots,
                                   const std::string& midiEvents)
        {
            rapidjson::Document events;
            events.Parse (midiEvents.c_str(), midiEvents.size());
            // The added events must use the array's own allocator, because PushBack moves them
            // into the array and their memory has to last as long as it does.
            auto& allocator = events.GetAllocator();
            for (const auto& slot : slots)
            {
                rapidjson::Value start (rapidjson::kObjectType);
                start.AddMember ("type", "startPlayback", allocator);
                start.AddMember ("time", 0, allocator);
                start.AddMember ("slot", slot.slot, allocator);
                events.PushBack (start, allocator);
            }

            rapidjson::StringBuffer text;
            rapidjson::Writer<rapidjson::StringBuffer> json (text);
            json.StartObject();
            json.Key ("cmd");
            json.String ("bounce");
            json.Key ("path");
            json.String (output);
            json.Key ("length");
            json.Double (lengthMs);
            json.Key ("sampleRate");
            json.Double (rate);
            if (! slots.empty())
            {
                json.Key ("audioFiles");
                json.StartObject();
                for (const auto& slot : slots)
                {
                    // JSON object keys are strings, so slot 3 is written as "3" here, while the
                    // startPlayback event carries it as a number.
                    const auto key = std::to_string (slot.slot);
                    json.Key (key.c_str(), (rapidjson::SizeType) key.size());
                    json.String (slot.path);
                }
                json.EndObject();
            }
            json.Key ("data");
            // Replays the parsed array into the same writer, so it lands in the request as nested
            // JSON and not as a quoted string.
            events.Accept (json);
            json.EndObject();
            return text.GetString();
        }

        std::optional<double> progressOf (const std::string& message)
        {
            rapidjson::Document document;
            document.Parse (message.c_str(), message.size());
            // The order matters: RapidJSON asserts when HasMember is called on something that is
            // not an object, and when a missing member is indexed.
            if (document.HasParseError() || ! document.IsObject() || ! document.HasMember ("progress") || ! document["progress"].IsNumber())
                return std::nullopt;
            return document["progress"].GetDouble();
        }

        /** Progress on standard output: one line redrawn on a terminal, a line per step elsewhere. */
        class ProgressDisplay
        {
        public:
            ProgressDisplay() : terminal (isatty (STDOUT_FILENO) != 0) {}

            void show (double fraction)
            {
                // The fraction runs from 0 to 1 and is cut, not rounded: 0.559 shows as 55%. The
                // clamp also protects the bar below, where a value outside 0 to 100 would make one
                // of the two string lengths negative and, as size_t, huge.
                const int percent = std::clamp ((int) (fraction * 100.0), 0, 100);
                // Progress may arrive more often than the whole percentage changes; repeats print
                // nothing. The initial -1 matches no percentage, so 0% is shown too.
                if (percent == shown)
                    return;
                shown = percent;
                if (! terminal)
                {
                    std::cout << "rendering " << percent << "%" << std::endl;
                    return;
                }
                constexpr int width = 40;
                // 55% fills 55 * 40 / 100 = 22 cells and leaves 18 dots.
                const int filled = percent * width / 100;
                // The carriage return goes back over the previous bar. Without a newline the text
                // could stay in the buffer, hence the explicit flush.
                std::cout << "\r[" << std::string ((size_t) filled, '#') << std::string ((size_t) (width - filled), '.') << "] "
                          << percent << "%" << std::flush;
            }

            // Ends the display before other text is printed. A completed render shows 100% even if
            // the last progress message said less. The newline is needed only where a bar was
            // drawn, since the plain lines already end with one.
            void finish (bool complete)
            {
                if (complete)
                    show (1.0);
                if (terminal && shown >= 0)
                    std::cout << std::endl;
            }

        private:
            const bool terminal;
            int shown = -1;
        };
    }

    // Works in two phases: everything that can fail locally is settled first, then the engine is
    // contacted and one loop watches both the reply and the progress messages until an exit code
    // is known.
    int bounce (const Endpoint& where, const BounceOptions& options)
    {
        std::string error;
        const auto file = MidiFileEvents::read (juce::File::getCurrentWorkingDirectory().getChildFile (options.midiFile), error);
        if (! file)
        {
            complain (error + "; nothing rendered");
            return localFailure;
        }

        std::vector<SlotFile> slots;
        double lengthMs = file->lengthMs();
        for (const auto& text : options.audioFiles)
        {
            const auto slot = parseSlotFile (text, error);
            if (! slot)
            {
                complain (error);
                return localFailure;
            }
            slots.push_back (*slot);
            lengthMs = std::max (lengthMs, audioFileLengthMs (slot->path));
        }
        // The tail is added after the longest source is found: MIDI of 10000 ms, an audio file of
        // 12000 ms and a tail of 2000 ms give 14000 ms.
        lengthMs = std::max (minLengthMs, lengthMs + options.tailMs);
        if (lengthMs > maxLengthMs)
        {
            complain ("the render would last " + std::to_string ((int) (lengthMs / 1000)) + " s; the engine renders 1200 s at most");
            return localFailure;
        }

        const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (options.outputFile).getFullPathName().toStdString();
        const auto request = bounceRequest (output, lengthMs, options.sampleRate, slots,
                                            midiEventsJson (file->messages, 0, file->messages.size(), options.synth, 0));

        catchInterruptions();
        // Declared before the two connections so that it is destroyed after them; closing a ZeroMQ
        // context waits for its sockets to be closed.
        zmq::context_t context;
        RequestChannel channel (context, where);
        MessageStream messages (context, where);

        // The engine must be there, and the subscription live before the render publishes anything:
        // the first message of any kind ("time" comes every 500 ms) shows that it is.
        const auto version = channel.request (R"({"cmd":"version"})");
        if (! version)
            return reportNoAnswer (where);
        // The message itself is dropped, and silence is not an error: after at most 1500 ms the
        // render is requested anyway, at worst without its first progress messages.
        messages.next (std::chrono::milliseconds (std::min (where.timeoutMs, 1500)));

        ProgressDisplay progress;
        const auto started = std::chrono::steady_clock::now();
        auto lastSign = started;
        // Loading synths takes a while before the first progress message: a generous bound on silence.
        const auto silenceBound = std::chrono::milliseconds (std::max (where.timeoutMs, 60000));
        // Sent without request(), which would wait for the reply alone and give up after the
        // normal timeout. A render can take far longer, and its progress has to be read meanwhile.
        channel.send (request);
        for (;;)
        {
            // Tested on each pass; since the poll below waits 200 ms at most, an interruption is
            // noticed soon even when the engine is silent.
            if (interruptionRequested())
            {
                progress.finish (false);
                complain ("interrupted; the engine finishes the render on its own and writes " + output);
                return interrupted;
            }
            // Index 0 is the reply and index 1 the published messages, as the tests below assume.
            // The array is rebuilt on each pass, so revents starts at 0.
            zmq::pollitem_t items[] { { channel.socket().handle(), 0, ZMQ_POLLIN, 0 }, { messages.socket().handle(), 0, ZMQ_POLLIN, 0 } };
            pollSockets (items, 2, std::chrono::milliseconds (200));
            // Progress is drained before the reply is looked at, so messages already queued are
            // shown before the summary. The zero timeout ends the inner loop as soon as the queue
            // is empty.
            if ((items[1].revents & ZMQ_POLLIN) != 0)
                while (const auto message = messages.next (std::chrono::milliseconds (0)))
                    if (messageKind (*message) == "rendering")
                    {
                        // Other kinds must not count as a sign of life: the regular "time"
                        // messages would keep a stalled render from reaching the silence bound. A
                        // rendering message without a readable fraction does count.
                        lastSign = std::chrono::steady_clock::now();
                        if (const auto fraction = progressOf (*message))
                            progress.show (*fraction);
                    }
            if ((items[0].revents & ZMQ_POLLIN) != 0)
            {
                const auto reply = channel.receive (std::chrono::milliseconds (0));
                if (reply && isDiscarded (*reply))
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));
                    // The reply has been received, so the request socket may send again. The wall
                    // time keeps running from the first attempt.
                    channel.send (request);
                    continue;
                }
                if (reply)
                {
                    const double wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
                    if (isErrorReply (*reply))
                    {
                        progress.finish (false);
                        complain ("the engine refused the render: " + *reply);
                        return errorReply;
                    }
                    progress.finish (true);
                    char summary[256];
                    // 120 s of audio rendered in 8 s is reported as 15.0x. snprintf cuts the line
                    // to the buffer when the output path is very long.
                    std::snprintf (summary, sizeof summary, "Rendered %.2f s of audio at %g Hz into %s in %.2f s: %.1fx real time",
                                   lengthMs / 1000.0, options.sampleRate, output.c_str(), wallSeconds,
                                   wallSeconds > 0 ? lengthMs / 1000.0 / wallSeconds : 0.0);
                    std::cout << summary << std::endl;
                    return success;
                }
            }
            if (std::chrono::steady_clock::now() - lastSign > silenceBound)
            {
                progress.finish (false);
                complain ("no reply and no progress from the engine for " + std::to_string (silenceBound.count()) + " ms");
                return noAnswer;
            }
        }
    }
}
