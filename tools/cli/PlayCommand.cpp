// vantorel-cli play: a standard MIDI file played on the running engine. The first batch goes out
// with "scheduleRelative", whose reply gives the engine time the run is anchored to; later
// batches go out a little ahead of the engine's clock with "schedule" on that same anchor, so
// that no batch carries the request's travel time. All events of a run are in one group: Ctrl-C
// cancels what is pending and sends all-sound-off.

#include "Cli.h"
#include "EngineConnection.h"
#include "Interruption.h"
#include "MidiFileEvents.h"

#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>
#include <thread>

namespace cli
{
    namespace
    {
        constexpr std::size_t maxEventsPerRequest = 512;

        /** A group of this run only; below 2^31, as the engine reads group ids in requests. */
        std::uint64_t freshGroup()
        {
            std::random_device random;
            return 1 + random() % 0x7ffffffe;
        }

        std::optional<double> replyTime (const std::string& reply)
        {
            rapidjson::Document document;
            document.Parse (reply.c_str(), reply.size());
            if (document.HasParseError() || ! document.IsObject() || ! document.HasMember ("result"))
                return std::nullopt;
            const auto& result = document["result"];
            if (! result.IsObject() || ! result.HasMember ("time") || ! result["time"].IsNumber())
                return std::nullopt;
            return result["time"].GetDouble();
        }

        std::string formatSeconds (double ms)
        {
            char text[32];
            std::snprintf (text, sizeof text, "%d:%04.1f", (int) (ms / 60000.0), std::fmod (ms / 1000.0, 60.0));
            return text;
        }
    }

    int play (const Endpoint& where, const PlayOptions& options)
    {
        std::string error;
        const auto file = MidiFileEvents::read (juce::File::getCurrentWorkingDirectory().getChildFile (options.midiFile), error);
        if (! file)
        {
            complain (error);
            return localFailure;
        }
        const auto& messages = file->messages;
        if (messages.empty())
        {
            std::cout << options.midiFile << " holds no notes or other channel messages: nothing to play" << std::endl;
            return success;
        }

        catchInterruptions();
        zmq::context_t context;
        RequestChannel channel (context, where);
        const auto group = freshGroup();

        // The first batch: as much as the look-ahead covers.
        std::size_t next = 0;
        const auto batchEnd = [&] (double untilMs)
        {
            auto end = next;
            while (end < messages.size() && end - next < maxEventsPerRequest && messages[end].timeMs < untilMs)
                ++end;
            return end;
        };
        auto end = std::max (batchEnd (options.aheadMs), next + 1);
        const auto first = channel.request ("{\"cmd\":\"scheduleRelative\",\"time\":" + std::to_string (options.leadMs)
                                            + ",\"data\":" + midiEventsJson (messages, next, end, options.synth, group) + "}");
        if (! first)
            return reportNoAnswer (where);
        const auto now = replyTime (*first);
        if (! now)
        {
            complain ("the engine refused the first events: " + *first);
            return errorReply;
        }
        const auto started = std::chrono::steady_clock::now();
        const double anchor = *now + options.leadMs;
        next = end;

        std::cout << "Playing " << options.midiFile << " (format " << file->format << ", " << file->tracks << " tracks, "
                  << messages.size() << " messages, " << formatSeconds (file->lengthMs()) << ") on synth " << options.synth
                  << " in group " << group << "; Ctrl-C stops" << std::endl;

        const auto playedMs = [&]
        {
            return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - started).count() - options.leadMs;
        };

        // Later batches, each sent when the engine's clock (estimated here) comes within reach.
        while (! interruptionRequested() && playedMs() < file->lengthMs() + 250.0)
        {
            if (next < messages.size() && messages[next].timeMs < playedMs() + options.aheadMs)
            {
                end = batchEnd (playedMs() + options.aheadMs);
                const auto reply = channel.request ("{\"cmd\":\"schedule\",\"time\":" + std::to_string (anchor)
                                                    + ",\"data\":" + midiEventsJson (messages, next, end, options.synth, group) + "}");
                if (! reply)
                    return reportNoAnswer (where);
                if (isErrorReply (*reply))
                {
                    complain ("the engine refused events: " + *reply);
                    channel.request ("{\"cmd\":\"cancelGroup\",\"group\":" + std::to_string (group) + "}");
                    return errorReply;
                }
                next = end;
                continue;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        if (interruptionRequested())
        {
            // The group's pending events go, and its sounding notes end; then everything else too.
            const auto cancelled = channel.request ("{\"cmd\":\"cancelGroup\",\"group\":" + std::to_string (group) + "}");
            const auto silenced = channel.request (R"({"cmd":"allSoundOff"})");
            if (! cancelled || ! silenced)
                return reportNoAnswer (where);
            std::cout << "Stopped: the pending events of group " << group << " are cancelled, all sound off" << std::endl;
            return interrupted;
        }
        std::cout << "Done" << std::endl;
        return success;
    }
}
