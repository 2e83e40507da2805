// What the running engine publishes: its clock twice a second, the strings the host scheduled
// at their time (or never, once their group is cancelled), and MIDI echoed with "publish".
#include "ControlClient.h"
#include "EngineHost.h"
#include "JackFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    // Both members are in milliseconds: the tests compare periods of midiTime with 250 and 1000
    // for "twice a second", and spans of the two against each other.
    struct TimeMessage { double audioTime, midiTime; };

    // The whole message has to match, in this member order and with six decimals; an extra member,
    // a negative number or another precision gives nullopt, so the parser checks the format as
    // well.
    std::optional<TimeMessage> readTimeMessage (const std::string& message)
    {
        static const std::regex form (R"(^\{"msg":"time","audioTime":(\d+\.\d{6}),"midiTime":(\d+\.\d{6})\}$)");
        std::smatch match;
        if (! std::regex_match (message, match, form))
            return std::nullopt;
        return TimeMessage { std::stod (match[1]), std::stod (match[2]) };
    }

    /** The engine time in a "scheduleRelative" reply: {"result": {"time":T}} with six decimals. */
    std::optional<double> baseTime (const std::optional<std::string>& reply)
    {
        static const std::regex form (R"(^\{"result": \{"time":(\d+\.\d{6})\}\}$)");
        std::smatch match;
        // No reply and a reply of another form, such as an error, both become nullopt, so a caller
        // needs one assertion for either.
        if (! reply || ! std::regex_match (*reply, match, form))
            return std::nullopt;
        return std::stod (match[1]);
    }

    // Writes a time as the engine prints it, so that expected messages can be compared as whole
    // strings: 1534.5 becomes "1534.500000".
    std::string sixDecimals (double value)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.6f", value);
        return text;
    }
}

class Publishing : public OnJackServer
{
protected:
    void SetUp() override
    {
        OnJackServer::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check an
        // engine would be started after the failure; leaving here keeps host null, which TearDown
        // allows for.
        if (HasFatalFailure())
            return;
        host = std::make_unique<EngineHost> (std::vector<std::string> { "-c", LiveEngine::soundfontConfiguration() });
        ASSERT_TRUE (host->start());
    }

    // Each test that leaves its engine running also checks that it quits with code 0. A null host,
    // or an engine that has already ended, is passed over.
    void TearDown() override
    {
        if (host != nullptr && host->engine.process().isRunning())
        {
            EXPECT_EQ (host->engine.quit(), 0);
        }
    }

    // Looks only at what the subscriber has received so far and doesn't wait. Wait for a later
    // message with receiveUntil first, or an empty result proves nothing.
    std::vector<std::string> receivedOfKind (const std::string& kind) const
    {
        std::vector<std::string> result;
        for (const auto& message : host->subscriber.received())
            if (messageKind (message) == kind)
                result.push_back (message);
        return result;
    }

    std::unique_ptr<EngineHost> host;
};

TEST_F (Publishing, TimeMessagesComeTwiceASecondWithTheAudioClockAdvancing)
{
    std::vector<TimeMessage> times;
    // Eight messages give seven periods; after sorting, index 7 / 2 = 3 is the middle one, so a
    // single late message can't fail the test.
    while (times.size() < 8)
    {
        const auto message = host->subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; });
        ASSERT_TRUE (message) << "a time message at least every " << livenessBound.count() << " s";
        const auto time = readTimeMessage (*message);
        ASSERT_TRUE (time) << *message;
        times.push_back (*time);
    }

    std::vector<double> periods;
    for (size_t i = 1; i < times.size(); ++i)
    {
        EXPECT_GT (times[i].audioTime, times[i - 1].audioTime) << "the device runs, so the engine clock advances";
        periods.push_back (times[i].midiTime - times[i - 1].midiTime);
    }
    std::sort (periods.begin(), periods.end());
    const double medianPeriod = periods[periods.size() / 2];
    EXPECT_GT (medianPeriod, 250.0) << "about twice a second";
    EXPECT_LT (medianPeriod, 1000.0) << "about twice a second";

    // The engine clock counts rendered audio; the dummy driver renders at the wall clock's pace.
    const double audioSpan = times.back().audioTime - times.front().audioTime;
    // Seven periods of about 500 ms make a wall span near 3500 ms, for which the audio span may
    // lie between 1750 and 7000 ms. The wide bounds leave room for a loaded machine.
    const double wallSpan = times.back().midiTime - times.front().midiTime;
    EXPECT_GT (audioSpan, 0.5 * wallSpan);
    EXPECT_LT (audioSpan, 2.0 * wallSpan);
}

TEST_F (Publishing, ScheduledStringIsPublishedOnceWithItsTimeAndGroup)
{
    // The string's own time is added to the request's: 300 + 0 after the engine time in the reply,
    // hence base + 300 below.
    const auto base = baseTime (host->client->request (
        R"({"cmd":"scheduleRelative","time":300,"data":{"type":"shortString","string":"hey","time":0,"group":3}})"));
    ASSERT_TRUE (base);
    // Strings go out in the order of their times: once this later one is out, "hey" had its chance to repeat.
    const auto later = baseTime (host->client->request (
        R"({"cmd":"scheduleRelative","time":800,"data":{"type":"shortString","string":"later","group":5}})"));
    ASSERT_TRUE (later);

    ASSERT_TRUE (host->subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "later"; }));
    const auto strings = receivedOfKind ("hey");
    ASSERT_EQ (strings.size(), 1u);
    EXPECT_EQ (strings[0], R"({"msg":"hey","time":)" + sixDecimals (*base + 300) + R"(,"group":3})");
    EXPECT_EQ (receivedOfKind ("later")[0], R"({"msg":"later","time":)" + sixDecimals (*later + 800) + R"(,"group":5})");
}

TEST_F (Publishing, CancelledGroupsStringsNeverArriveAndTheGroupCanBeUsedAgain)
{
    // The two "gone" strings are first due at base + 300 and at base + 300 + 600.
    const auto base = baseTime (host->client->request (R"({"cmd":"scheduleRelative","time":300,"data":[
        {"type":"shortString","string":"kept","group":3},
        {"type":"shortString","string":"gone","group":4},
        {"type":"shortString","string":"gone","time":600,"group":4,"repeat":100}]})"));
    ASSERT_TRUE (base);
    EXPECT_EQ (host->client->request (R"({"cmd":"cancelGroup","group":4})"), R"({"result": "ok"})");

    // Scheduled after the cancel, in the same group: due after every cancelled string.
    const auto after = baseTime (host->client->request (
        R"({"cmd":"scheduleRelative","time":1200,"data":{"type":"shortString","string":"again","group":4}})"));
    ASSERT_TRUE (after);
    // The cancel was answered before this request was sent, so its time is no later than this
    // reply's. Otherwise "gone" might rightly have been published already.
    ASSERT_LT (*after, *base + 300) << "the cancel must come before the first cancelled string is due";

    ASSERT_TRUE (host->subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "again"; }))
        << "the group is unmuted after the cancel";
    EXPECT_TRUE (receivedOfKind ("gone").empty());
    EXPECT_EQ (receivedOfKind ("kept").size(), 1u);
    EXPECT_EQ (receivedOfKind ("again")[0], R"({"msg":"again","time":)" + sixDecimals (*after + 1200) + R"(,"group":4})");
}

TEST_F (Publishing, MidiWithPublishIsEchoedWithTheIntegerAsReceived)
{
    // The integers hold status, key and velocity from the lowest byte up: 6569104 is 0x643C90,
    // note-on, key 60, velocity 100. The negative value has the same three bytes with the top bit
    // set, so its sign must survive. With separate members, channel 2 turns status 0x90 into 0x92.
    // An empty list means no echo: "publish" counts only as true, not as 1.
    struct Case { std::string request; std::vector<std::int64_t> published; };
    const Case cases[] = {
        { R"({"cmd":"midi","data":6569104,"publish":true})", { 6569104 } },
        { R"({"cmd":"midi","data":15488,"publish":true})", { 15488 } },
        { R"({"cmd":"midi","data":-2140914544,"publish":true})", { -2140914544 } },
        { R"({"cmd":"midi","data":[6569104,15488],"publish":true})", { 6569104, 15488 } },
        { R"({"cmd":"midi","st":144,"ch":2,"d1":60,"d2":100,"publish":true})", { 0x643C92 } },
        { R"({"cmd":"midi","data":15489})", {} },
        { R"({"cmd":"midi","data":15489,"publish":1})", {} },
        { R"({"cmd":"midi","data":[-2140914544,15488],"publish":false})", {} },
    };
    // Each case ends with a published marker, so a message that should not be there shows up before it.
    constexpr std::int64_t marker = 0x8F;   // note off, channel 16, key 0
    // All cases share one engine. Reading up to the marker leaves nothing over for the next case,
    // provided that no case publishes the marker's own value, 143.
    for (const auto& [request, published] : cases)
    {
        SCOPED_TRACE (request);
        EXPECT_EQ (host->client->request (request), R"({"result": "ok"})");
        EXPECT_EQ (host->client->request (R"({"cmd":"midi","data":143,"publish":true})"), R"({"result": "ok"})");

        static const std::regex form (R"(^\{"msg":"midi","data":(-?\d+),"time":\d+\.\d{2}\}$)");
        auto expected = published;
        expected.push_back (marker);
        std::vector<std::int64_t> seen;
        while (seen.empty() || seen.back() != marker)
        {
            const auto message = host->subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "midi"; });
            ASSERT_TRUE (message);
            std::smatch match;
            ASSERT_TRUE (std::regex_match (*message, match, form)) << *message;
            seen.push_back (std::stoll (match[1]));
        }
        // Compares order and number too: the array case must give 6569104, 15488, 143.
        EXPECT_EQ (seen, expected);
    }
}
