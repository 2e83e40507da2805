/*
 * Sends requests from a ZeroMQ REQ client to a ResponderThread on a loopback port and compares
 * replies, log lines and the handler's call count with what is expected. The fixture owns the
 * context, the handler and a clock driven by hand; start() configures the responder before its
 * thread runs, and the tests then talk to it through connect() and request(). TestHandler echoes
 * what it was given or throws on demand, so a reply shows both what the parser understood and how
 * a failure is reported. Two tests call handleMessage() directly, with no thread or socket.
 */
#include "LogCapture.h"
#include "Polling.h"
#include "Ports.h"
#include "control/Responder.h"
#include "util/JsonReading.h"
#include "util/JsonWriting.h"
#include "util/Log.h"
#include "util/Misc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace vantorel;

namespace
{
    /** Echoes the request, or throws what the command names. */
    struct TestHandler : Responder
    {
        std::string handleCommand (const std::string& command, const JsonValue& request) override
        {
            // Counted before the throws, so a request that ends in an error counts as well. In the
            // socket tests this runs on the responder's thread while the test reads the count from
            // its own, hence the atomic.
            ++calls;
            if (command == "missing") throw MissingParameter ("channel");
            if (command == "runtime") throw std::runtime_error ("bad");
            // Not derived from std::exception, so a catch for that type lets it pass; only a
            // catch-all can turn it into a reply.
            if (command == "int")     throw 42;
            return json_success ("[" + quote (command) + "," + serialize (request) + "]");
        }

        std::atomic<int> calls { 0 };
    };

    struct ScopedLogLevel
    {
        // The initialiser saves the level in force before the body changes it, so nested scopes
        // unwind in the right order.
        explicit ScopedLogLevel (logLevel level) : previous (currentLogLevel) { setLogLevel (level); }
        ~ScopedLogLevel() { setLogLevel (previous); }
        logLevel previous;
    };

    // Built from a range, not from a C string, so zero bytes are kept: the Binary case has length
    // 5 although its first byte is 0.
    std::string bytes (std::initializer_list<unsigned char> values) { return std::string (values.begin(), values.end()); }

    constexpr int livenessBoundMs = (int) std::chrono::milliseconds (livenessBound).count();

    /** Destroys the responder; a stop that hangs ends the run, as nothing after it could finish. */
    void stopWithinBound (std::unique_ptr<ResponderThread>& responder)
    {
        // The reset runs on a thread of its own so that this one can put a limit on the wait.
        auto stopped = std::async (std::launch::async, [&responder] { responder.reset(); });
        if (stopped.wait_for (livenessBound) != std::future_status::ready)
        {
            ADD_FAILURE() << "the responder thread did not stop";
            // Returning would hang as well: the destructor of a future from std::async waits for
            // its task to end.
            std::abort();
        }
    }
}

//==============================================================================
class ResponderOverSocket : public ::testing::Test
{
protected:
    // The caller sets now and step first, as the new thread may read the clock at once. An empty
    // bindAddress leaves the responder's own default in place.
    void start (const std::string& bindAddress = {})
    {
        port = freeTcpPort();
        responder = std::make_unique<ResponderThread> (context, 0);
        responder->setHandler (handler);
        responder->setPort (port);
        if (! bindAddress.empty())
            responder->setBindAddress (bindAddress);
        // Each read returns the old value and then advances it. With step 0 the clock stands still
        // until the test moves it; with now 5000 and step 1000 successive reads give 5000, 6000,
        // 7000.
        responder->setMillisecondCounter ([this] { return now.fetch_add (step); });
        responder->startThread();
    }

    /** The clock read when the loop is ready and the clock read for the first request lie
        a second apart, so requests are served from the first one on. */
    void startServing (const std::string& bindAddress = {})
    {
        now = 5000;
        step = 1000;
        start (bindAddress);
    }

    // May be called before the responder has bound its port: ZeroMQ connects in the background and
    // holds the request until then. Without linger, closing the socket drops unsent data instead
    // of holding up the context's destructor.
    zmq::socket_t connect (const std::string& host = "127.0.0.1")
    {
        zmq::socket_t client (context, zmq::socket_type::req);
        client.set (zmq::sockopt::linger, 0);
        client.set (zmq::sockopt::rcvtimeo, livenessBoundMs);
        client.connect ("tcp://" + host + ":" + std::to_string (port));
        return client;
    }

    /** Sends the parts as one message and returns the one reply; a second reply would be refused by REQ. */
    static std::string request (zmq::socket_t& client, const std::vector<std::string>& parts)
    {
        for (size_t i = 0; i < parts.size(); ++i)
            client.send (zmq::buffer (parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        zmq::message_t reply;
        // An empty result means the receive timed out. The text returned equals no expected reply,
        // so the caller's comparison fails instead of the test hanging.
        if (! client.recv (reply))
            return "<no reply>";
        EXPECT_FALSE (reply.more());
        return reply.to_string();
    }

    static std::string request (zmq::socket_t& client, const std::string& text) { return request (client, std::vector<std::string> { text }); }

    // Runs after the locals of the test body are gone, a LogCapture among them; a test that wants
    // the shutdown captured has to stop the responder itself.
    void TearDown() override { responder.reset(); }

    // Declared first and so destroyed last: its destructor waits until the sockets made from it
    // are closed. The responder, declared last, goes before the handler and the clock it uses.
    zmq::context_t context;
    TestHandler handler;
    std::atomic<juce::uint32> now { 0 }, step { 0 };
    int port = 0;
    std::unique_ptr<ResponderThread> responder;
};

TEST_F (ResponderOverSocket, DiscardsRequestsOfTheFirst100msThenServesThem)
{
    ScopedLogLevel debugLevel (logDebug);
    LogCapture log;
    now = 1000;
    start();
    auto client = connect();

    // The first request is answered at 1000, which fixes the start of the period there before the
    // clock moves. Then 1099 - 1000 = 99 is still discarded, and 1100 - 1000 = 100 is the first to
    // be served.
    const struct { juce::uint32 clock; const char* reply; } steps[] {
        { 1000, R"({"result": "discarded"})" },
        { 1099, R"({"result": "discarded"})" },
        { 1100, R"({"result": ["echo",{"cmd":"echo"}]})" },
        { 1101, R"({"result": ["echo",{"cmd":"echo"}]})" },
    };
    for (const auto& s : steps)
    {
        now = s.clock;
        EXPECT_EQ (request (client, R"({"cmd":"echo"})"), s.reply) << "at " << s.clock;
    }
    EXPECT_EQ (handler.calls.load(), 2);
    EXPECT_TRUE (log.hasLineEndingWith ("  Discarding request"));
}

TEST_F (ResponderOverSocket, KeepsServingWhenTheMillisecondCounterWraps)
{
    now = 0xffffffc0u;      // the discard period ends after the counter wrapped
    start();
    auto client = connect();

    // Unsigned subtraction carries over the wrap: 0xfffffff0 - 0xffffffc0 = 48 is within the 100
    // ms, 0x30 - 0xffffffc0 = 112 is past it. The last step is again 48 from the start, yet must
    // be served: once over, the discard period does not come back when the counter has gone round.
    const struct { juce::uint32 clock; bool served; } steps[] {
        { 0xffffffc0u, false },
        { 0xfffffff0u, false },
        { 0x00000030u, true },
        { 0x7fffffffu, true },
        { 0xfffffff0u, true },
    };
    for (const auto& s : steps)
    {
        now = s.clock;
        EXPECT_EQ (request (client, R"({"cmd":"x"})") != R"({"result": "discarded"})", s.served) << "at " << s.clock;
    }
}

struct ReplyCase
{
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Sent as the frames of a single message, in this order.
    std::vector<std::string> parts;
    std::string reply;
    const char* logLine;    // the end of a line the request must log, or nullptr
};

class ResponderReplies : public ResponderOverSocket, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P (ResponderReplies, AnswerEveryRequestOnceAndKeepServing)
{
    const auto& c = GetParam();
    LogCapture log;
    startServing();
    auto client = connect();

    EXPECT_EQ (request (client, c.parts), c.reply);
    // Nothing waits for the line, so the responder has to log it before it sends the reply.
    if (c.logLine != nullptr)
        EXPECT_TRUE (log.hasLineEndingWith (c.logLine)) << log.lines.joinIntoString ("\n");

    // Shows that the loop outlived the first request, whatever that one contained or threw.
    EXPECT_EQ (request (client, R"({"cmd":"after"})"), R"({"result": ["after",{"cmd":"after"}]})");
    responder.reset();    // stopped while the log it writes to is still captured
}

const std::string noCmd = R"({"result": "error", "error":"noCmd"})";
// 8 388 608 characters, echoed in full, so both the request and the reply exceed 8 MiB.
const std::string hugeText (8 * 1024 * 1024, 'x');

// A null log line means that the log is not checked, not that nothing is logged. DeepNesting would
// exhaust the stack of a parser that recursed without limit. MultiPart splits the JSON between two
// frames, neither valid alone, so it passes only if they are joined before parsing. In
// SurrogatePairEscape the escapes come back as plain UTF-8 bytes, not as escapes.
INSTANTIATE_TEST_SUITE_P (Responder, ResponderReplies, ::testing::Values (
    ReplyCase { "Command", { R"({"cmd":"play","channel":3})" }, R"({"result": ["play",{"cmd":"play","channel":3}]})", nullptr },
    ReplyCase { "NotJson", { "hello" }, noCmd, nullptr },
    ReplyCase { "CmdNotString", { R"({"cmd":5})" }, noCmd, nullptr },
    ReplyCase { "Array", { "[1]" }, noCmd, nullptr },
    ReplyCase { "NoCmd", { R"({"command":"x"})" }, noCmd, nullptr },
    ReplyCase { "Empty", { "" }, noCmd, nullptr },
    ReplyCase { "Scalar", { "\"cmd\"" }, noCmd, nullptr },
    ReplyCase { "TrailingGarbage", { R"({"cmd":"x"} {)" }, noCmd, nullptr },
    ReplyCase { "DeepNesting", { std::string (200000, '[') }, noCmd, nullptr },
    ReplyCase { "Binary", { bytes ({ 0x00, 0xff, 0x7b, 0x00, 0x80 }) }, noCmd, nullptr },
    // Strings that are not valid UTF-8 would come back in replies that strict readers refuse.
    ReplyCase { "InvalidUtf8InCommand", { bytes ({ '{', '"', 'c', 'm', 'd', '"', ':', '"', 0xc3, 0x28, 0xff, '"', '}' }) }, noCmd, nullptr },
    ReplyCase { "InvalidUtf8InParameter", { bytes ({ '{', '"', 'c', 'm', 'd', '"', ':', '"', 'x', '"', ',', '"', 's', '"', ':', '"', 0xff, '"', '}' }) },
                noCmd, nullptr },
    ReplyCase { "InvalidUtf8InKey", { bytes ({ '{', '"', 'c', 'm', 'd', '"', ':', '"', 'x', '"', ',', '"', 0x80, '"', ':', '1', '}' }) }, noCmd, nullptr },
    ReplyCase { "TruncatedUtf8Sequence", { bytes ({ '{', '"', 'c', 'm', 'd', '"', ':', '"', 'x', '"', ',', '"', 's', '"', ':', '"', 0xe2, 0x82, '"', '}' }) },
                noCmd, nullptr },
    ReplyCase { "OverlongUtf8", { bytes ({ '{', '"', 'c', 'm', 'd', '"', ':', '"', 0xc0, 0xaf, '"', '}' }) }, noCmd, nullptr },
    ReplyCase { "LoneSurrogateEscape", { R"({"cmd":"x","s":"\udddd"})" }, noCmd, nullptr },
    ReplyCase { "LoneSurrogateEscapeInKey", { R"({"cmd":"x","\udc00":1})" }, noCmd, nullptr },
    ReplyCase { "SurrogatePairEscape", { R"({"cmd":"x","s":"\ud83c\udfb5\u00e9"})" },
                "{\"result\": [\"x\",{\"cmd\":\"x\",\"s\":\"\xf0\x9f\x8e\xb5\xc3\xa9\"}]}", nullptr },
    ReplyCase { "ValidUtf8", { "{\"cmd\":\"x\",\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\"}" },
                "{\"result\": [\"x\",{\"cmd\":\"x\",\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\"}]}", nullptr },
    ReplyCase { "Huge", { R"({"cmd":"big","pad":")" + hugeText + "\"}" }, R"({"result": ["big",{"cmd":"big","pad":")" + hugeText + "\"}]}", nullptr },
    ReplyCase { "MultiPart", { R"({"cmd":)", R"("joined"})" }, R"({"result": ["joined",{"cmd":"joined"}]})", nullptr },
    ReplyCase { "MissingParameter", { R"({"cmd":"missing"})" }, R"({"result": "error", "error":"missingParam","param":"channel"})",
                "  Parameter channel is missing" },
    ReplyCase { "StandardException", { R"({"cmd":"runtime"})" }, R"({"result": "error", "error":"exception","str":"bad"})", "  bad" },
    ReplyCase { "OtherException", { R"({"cmd":"int"})" }, R"({"result": "error", "error":"Unknown exception"})", "  Unknown exception" }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (Responder, ErrorRepliesLogAtErrorLevelAndWriteTheKeyedLine)
{
    TestHandler handler;
    LogCapture log;
    {
        ScopedLogLevel errorsOnly (logError);
        EXPECT_EQ (handler.handleMessage (std::string (R"({"cmd":"missing"})")), R"({"result": "error", "error":"missingParam","param":"channel"})");
    }
    // One line for readers, subject to the log level, and then the keyed one.
    ASSERT_EQ (log.lines.size(), 2);
    EXPECT_TRUE (log.lines[0].endsWith ("  Parameter channel is missing"));
    // Written whatever the level, and like every line with the time first.
    EXPECT_TRUE (startsWithTimestamp (log.lines[1]));
    // The first 21 characters hold the time and change from run to run.
    EXPECT_EQ (log.lines[1].substring (21), "missingParam  (\"channel\")");

    log.lines.clear();
    {
        ScopedLogLevel fatalOnly (logFatal);
        handler.handleMessage (std::string (R"({"cmd":"runtime"})"));
    }
    // At this level the readable line is held back and the keyed line alone remains.
    ASSERT_EQ (log.lines.size(), 1);
    EXPECT_EQ (log.lines[0].substring (21), "exception  (\"bad\")");
}

// The overload for text turns a handler's exception into an error reply; this one passes it to the
// caller. Input without a usable command still gives the noCmd reply and does not throw.
TEST (Responder, ParsedFormLetsHandlerErrorsThrough)
{
    TestHandler handler;
    EXPECT_THROW (handler.handleMessage (ParsedJson (R"({"cmd":"missing"})")), MissingParameter);
    EXPECT_THROW (handler.handleMessage (ParsedJson (R"({"cmd":"runtime"})")), std::runtime_error);
    EXPECT_EQ (handler.handleMessage (ParsedJson ("nonsense")), noCmd);
    // With a key given twice the first value names the command, while the echo keeps both.
    EXPECT_EQ (handler.handleMessage (ParsedJson (R"({"cmd":"first","cmd":"second"})")),
               R"({"result": ["first",{"cmd":"first","cmd":"second"}]})");
}

//==============================================================================
TEST_F (ResponderOverSocket, BindsToLoopbackUnlessWidened)
{
    const struct { const char* bindAddress; bool otherAddressFree; } cases[] {
        { "", true },           // default 127.0.0.1
        { "*", false },         // every interface, 127.0.0.2 included
    };
    for (const auto& c : cases)
    {
        startServing (c.bindAddress);
        auto client = connect();
        // The reply also proves that the responder has bound its port; without it the socket below
        // could get there first.
        ASSERT_EQ (request (client, R"({"cmd":"x"})"), R"({"result": ["x",{"cmd":"x"}]})");

        // Binding the same port on another loopback address only works when the responder left it alone.
        zmq::socket_t other (context, zmq::socket_type::rep);
        other.set (zmq::sockopt::linger, 0);
        bool bound = true;
        try { other.bind ("tcp://127.0.0.2:" + std::to_string (port)); }
        catch (const zmq::error_t&) { bound = false; }
        EXPECT_EQ (bound, c.otherAddressFree) << "bind address '" << c.bindAddress << "'";

        other.close();
        client.close();
        // Stopped before the next round, because start() creates the new responder before the
        // assignment would destroy the old one.
        responder.reset();
    }
}

TEST_F (ResponderOverSocket, ServesOnTheGivenBindAddress)
{
    startServing ("127.0.0.2");
    auto client = connect ("127.0.0.2");
    EXPECT_EQ (request (client, R"({"cmd":"x"})"), R"({"result": ["x",{"cmd":"x"}]})");
}

TEST_F (ResponderOverSocket, TakenPortLogsFatalAndEndsTheThread)
{
    LogCapture log;
    zmq::socket_t squatter (context, zmq::socket_type::rep);
    squatter.set (zmq::sockopt::linger, 0);
    squatter.bind ("tcp://127.0.0.1:*");
    const auto endpoint = squatter.get (zmq::sockopt::last_endpoint);

    responder = std::make_unique<ResponderThread> (context, 0);
    responder->setHandler (handler);
    responder->setPort (std::stoi (endpoint.substr (endpoint.rfind (':') + 1)));
    responder->startThread();

    // True only if the thread ended by itself, as nobody has asked it to stop.
    ASSERT_TRUE (responder->waitForThreadToExit (livenessBoundMs));
    EXPECT_TRUE (log.hasLineEndingWith ("  Could not bind socket"));
    EXPECT_EQ (handler.calls.load(), 0);
}

TEST_F (ResponderOverSocket, InvalidPortOrAddressFailsLikeATakenPort)
{
    // libzmq itself would take -1 as 65535, 70000 as 4464 and 0 as any free port.
    const struct { int port; const char* address; } cases[] {
        { -1, "127.0.0.1" }, { 0, "127.0.0.1" }, { 65536, "127.0.0.1" }, { 70000, "127.0.0.1" }, { 5000, "not an address" }
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        // Declared after the LogCapture, so it is destroyed while the log is still captured.
        ResponderThread thread (context, 0);
        thread.setHandler (handler);
        thread.setPort (c.port);
        thread.setBindAddress (c.address);
        thread.startThread();
        ASSERT_TRUE (thread.waitForThreadToExit (livenessBoundMs));
        EXPECT_TRUE (log.hasLineEndingWith ("  Could not bind socket")) << c.port << " " << c.address;
    }
}

TEST_F (ResponderOverSocket, StopsWhileIdleThroughTheWakeUpMessage)
{
    startServing();
    auto client = connect();
    ASSERT_EQ (request (client, R"({"cmd":"x"})"), R"({"result": ["x",{"cmd":"x"}]})");

    // The loop now waits in a poll without time limit; pokes that are not a stop are dropped.
    responder->poke();
    responder->poke();
    // Answered only if the two pokes neither ended the loop nor were taken for requests.
    ASSERT_EQ (request (client, R"({"cmd":"y"})"), R"({"result": ["y",{"cmd":"y"}]})");

    stopWithinBound (responder);
}

TEST_F (ResponderOverSocket, StopsRightAfterStartingAndWithoutEverStarting)
{
    LogCapture log;
    auto neverStarted = std::make_unique<ResponderThread> (context, 0);
    stopWithinBound (neverStarted);
    // Repeated because the stop meets the thread at a different point of its set-up from run to
    // run.
    for (int i = 0; i < 20; ++i)
    {
        startServing();
        stopWithinBound (responder);    // may race the thread's own set-up
    }
    EXPECT_FALSE (log.contains ("Could not bind socket"));
    EXPECT_EQ (handler.calls.load(), 0);

    // Each stop gave the wake-up socket's name back: the next responder on this context binds
    // it, serves, and its own stop is woken through it.
    startServing();
    auto client = connect();
    EXPECT_EQ (request (client, R"({"cmd":"x"})"), R"({"result": ["x",{"cmd":"x"}]})");
    client.close();
    stopWithinBound (responder);
    EXPECT_EQ (handler.calls.load(), 1);
}

TEST_F (ResponderOverSocket, RequestWithoutHandlerIsDiscardedNotServed)
{
    port = freeTcpPort();
    responder = std::make_unique<ResponderThread> (context, port);
    // The reads give 0 and then 1000, well past the first 100 ms, so the discard comes from the
    // missing handler and not from the start-up period.
    responder->setMillisecondCounter ([this] { return now.fetch_add (1000); });
    responder->startThread();
    auto client = connect();
    EXPECT_EQ (request (client, R"({"cmd":"x"})"), R"({"result": "discarded"})");
}
