// Requests and published strings of the real engine, measured from the host's side. Prints
// figures only.
//
// The engine binary runs against a private JACK server with the dummy driver (real-time
// scheduling where the machine grants it; the figures say which); a bare cppzmq
// REP server that echoes each request (a thread of this process) serves as the floor. Both
// are reached over TCP on loopback with the same REQ client:
//   RoundTrip/<server>/<request>: one request in flight; p50/p99 of the round trips and
//                                 requests per second;
//   pipelined throughput:         32 requests in flight through a DEALER socket;
//   string lateness:              1 000 strings scheduled with "scheduleRelative"; each one's
//                                 arrival at the subscriber against the wall time of its due
//                                 time, derived from the "time" messages (engine clock and
//                                 millisecond counter read together, the same counter as here).
//
// The engine is started as the end-to-end tests start it (tests/support). Environment:
// VANTOREL_BINARY overrides the engine (default: the one built with this program). The engine
// is single-instance: run this while no other engine runs.

#include "ControlClient.h"
#include "JackServer.h"
#include "Ports.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>
#include <zmq.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
    std::string endpoint (int port) { return "tcp://127.0.0.1:" + std::to_string (port); }

    //==========================================================================
    // Clients and servers

    /** Sends on a REQ socket and waits for the reply; the engine's "discarded" counts as a reply here. */
    std::optional<std::string> roundTrip (zmq::socket_t& socket, const std::string& request)
    {
        socket.send (zmq::buffer (request), zmq::send_flags::none);
        zmq::message_t reply;
        if (! socket.recv (reply))
            return std::nullopt;
        return reply.to_string();
    }

    zmq::socket_t requestSocket (zmq::context_t& context, int port)
    {
        zmq::socket_t socket (context, zmq::socket_type::req);
        socket.set (zmq::sockopt::linger, 0);
        socket.set (zmq::sockopt::rcvtimeo, 20000);
        socket.connect (endpoint (port));
        return socket;
    }

    /** The floor: a REP socket that sends every request straight back. */
    class EchoServer
    {
    public:
        EchoServer() : socket (context, zmq::socket_type::rep)
        {
            socket.set (zmq::sockopt::linger, 0);
            socket.bind ("tcp://127.0.0.1:*");
            const auto bound = socket.get (zmq::sockopt::last_endpoint);
            port = std::stoi (bound.substr (bound.rfind (':') + 1));
            thread = std::thread ([this] { serve(); });
        }

        ~EchoServer()
        {
            context.shutdown();
            thread.join();
        }

        int port = 0;

    private:
        void serve()
        {
            try
            {
                for (;;)
                {
                    zmq::message_t request;
                    if (socket.recv (request))
                        socket.send (request, zmq::send_flags::none);
                }
            }
            catch (const zmq::error_t&)
            {
                // The context was shut down.
            }
            socket.close();
        }

        zmq::context_t context;
        zmq::socket_t socket;
        std::thread thread;
    };

    /** The engine with one SoundFont synth on a JACK dummy server of its own, with real-time
        scheduling where the machine grants it (as on an audio machine, so that the blocks keep
        their times), ready once it has served a request after its start-up discard period. */
    class Engine
    {
    public:
        Engine()
        {
            if (! server.isRunning())
            {
                std::fprintf (stderr, "JACK dummy server did not start\n");
                return;
            }
            live = std::make_unique<LiveEngine> (std::vector<std::string> { "-c", LiveEngine::soundfontConfiguration() }, server);
            if (! live->waitUntilStarted() || ! live->process().isRunning())
            {
                std::fprintf (stderr, "The engine ended at start-up (another engine running?):\n%s\n",
                              live->process().standardError().c_str());
                return;
            }
            publishPort = live->ports.publish;
            requestPort = live->ports.request;
            ready = RequestClient (requestPort).request (R"({"cmd":"version"})").has_value();
        }

        ~Engine()
        {
            if (ready)
                live->quit();
        }

        const JackServer server { "vantorel-bench-" + std::to_string (getpid()), JackServer::Options { true, {} } };

    private:
        std::unique_ptr<LiveEngine> live;

    public:
        bool ready = false;
        int publishPort = 0, requestPort = 0;
    };

    //==========================================================================
    // Figures

    struct Figures
    {
        double p50 = 0, p99 = 0, perSecond = 0;
    };

    double percentile (std::vector<double> values, double fraction)
    {
        if (values.empty())
            return 0;
        std::sort (values.begin(), values.end());
        const auto index = static_cast<size_t> (fraction * static_cast<double> (values.size() - 1) + 0.5);
        return values[std::min (index, values.size() - 1)];
    }

    std::map<std::string, Figures> roundTripFigures;
    std::map<std::string, double> pipelinedFigures;

    /** Requests that alternate, so that "midi" switches a note on and off instead of piling up voices. */
    const std::map<std::string, std::vector<std::string>> requestKinds {
        { "version", { R"({"cmd":"version"})" } },
        { "midi", { R"({"cmd":"midi","data":6569104})", R"({"cmd":"midi","data":15488})" } },
    };

    void measureRoundTrips (benchmark::State& state, int port, const std::string& server, const std::string& kind)
    {
        zmq::context_t context;
        auto socket = requestSocket (context, port);
        const auto& requests = requestKinds.at (kind);
        for (int i = 0; i < 200; ++i)
            roundTrip (socket, requests[(size_t) i % requests.size()]);   // warm the connection up

        std::vector<double> microseconds;
        microseconds.reserve (static_cast<size_t> (state.max_iterations));
        size_t i = 0;
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            const auto reply = roundTrip (socket, requests[i++ % requests.size()]);
            microseconds.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());
            if (! reply)
            {
                state.SkipWithError ("no reply");
                break;
            }
        }

        Figures figures { percentile (microseconds, 0.5), percentile (microseconds, 0.99), 0 };
        double total = 0;
        for (const auto value : microseconds)
            total += value;
        figures.perSecond = total > 0 ? 1.0e6 * static_cast<double> (microseconds.size()) / total : 0;
        roundTripFigures[server + "/" + kind] = figures;
        state.counters["p50_us"] = figures.p50;
        state.counters["p99_us"] = figures.p99;
        state.SetItemsProcessed (static_cast<int64_t> (microseconds.size()));
    }

    /** Requests per second with a window of requests in flight (REP serves them one after another). */
    double pipelinedThroughput (int port, const std::string& kind, int count, int window)
    {
        zmq::context_t context;
        zmq::socket_t socket (context, zmq::socket_type::dealer);
        socket.set (zmq::sockopt::linger, 0);
        socket.set (zmq::sockopt::rcvtimeo, 20000);
        socket.connect (endpoint (port));
        const auto& requests = requestKinds.at (kind);

        auto send = [&] (int i)
        {
            socket.send (zmq::message_t(), zmq::send_flags::sndmore);   // the envelope REP expects
            socket.send (zmq::buffer (requests[(size_t) i % requests.size()]), zmq::send_flags::none);
        };
        auto receive = [&]
        {
            zmq::message_t delimiter, reply;
            return socket.recv (delimiter).has_value() && socket.recv (reply).has_value();
        };

        for (int i = 0; i < 100; ++i)
        {
            send (i);
            if (! receive())
                return 0;
        }

        const auto start = std::chrono::steady_clock::now();
        int sent = 0, received = 0;
        while (sent < std::min (window, count))
            send (sent++);
        while (received < count)
        {
            if (! receive())
                return 0;
            ++received;
            if (sent < count)
                send (sent++);
        }
        return count / std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    //==========================================================================
    // Lateness of published strings

    bool messageKindIs (const std::string& message, const std::string& kind)
    {
        return message.rfind ("{\"msg\":\"" + kind + "\"", 0) == 0;
    }

    constexpr double blockMs = 1000.0 * JackServer::periodFrames / JackServer::sampleRate;

    struct Lateness
    {
        std::vector<double> milliseconds;       // after the due time
        std::vector<double> afterBlock;         // after the block that carries the string was rendered
        size_t scheduled = 0, received = 0, dropoutMessages = 0;
    };

    Lateness measureStringLateness (const Engine& engine, int strings)
    {
        zmq::context_t context;
        zmq::socket_t subscriber (context, zmq::socket_type::sub);
        subscriber.set (zmq::sockopt::linger, 0);
        subscriber.set (zmq::sockopt::subscribe, "");
        subscriber.connect (endpoint (engine.publishPort));

        struct Arrival { std::string text; double wallMs; };
        std::vector<Arrival> arrivals;
        arrivals.reserve (static_cast<size_t> (strings) + 200);
        std::atomic<bool> receiving { true };

        std::thread receiver ([&]
        {
            zmq::pollitem_t item { subscriber.handle(), 0, ZMQ_POLLIN, 0 };
            while (receiving)
            {
                if (zmq::poll (&item, 1, 50ms) <= 0)
                    continue;
                zmq::message_t message;
                while (subscriber.recv (message, zmq::recv_flags::dontwait))
                    arrivals.push_back ({ message.to_string(), juce::Time::getMillisecondCounterHiRes() });
            }
        });

        // Batches of 50 strings, one every 7.3 ms (never two in one 5.3 ms audio block, and at
        // every position inside the blocks), 200 ms after the request.
        zmq::context_t requestContext;
        auto requests = requestSocket (requestContext, engine.requestPort);
        std::this_thread::sleep_for (1200ms);   // a "time" message or two before the first string
        constexpr int batch = 50;
        constexpr double spacing = 7.3, lead = 200.0;
        Lateness result;
        for (int first = 0; first < strings; first += batch)
        {
            std::string request = R"({"cmd":"scheduleRelative","time":)" + std::to_string (lead) + R"(,"data":[)";
            for (int i = first; i < std::min (first + batch, strings); ++i)
                request += std::string (i > first ? "," : "") + R"({"type":"shortString","string":"s)" + std::to_string (i)
                           + R"(","time":)" + std::to_string ((i - first) * spacing) + "}";
            request += "]}";
            if (roundTrip (requests, request).value_or ("").find ("\"time\"") == std::string::npos)
                break;
            result.scheduled += static_cast<size_t> (std::min (batch, strings - first));
            std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (batch * spacing));
        }
        std::this_thread::sleep_for (lead * 1ms + 1500ms);
        receiving = false;
        receiver.join();

        // The engine clock advances a block at a time, so a "time" message reads it up to a
        // block behind: the smallest difference of the two clocks over the messages near a due
        // time is the moment the block reaching it had been rendered. A dropout stops the engine
        // clock while the counter runs on, so the difference jumps; a string due in such a gap
        // has no defined wall time and is left out.
        static const std::regex timeForm (R"(^\{"msg":"time","audioTime":([0-9.]+),"midiTime":([0-9.]+)\}$)");
        static const std::regex stringForm (R"(^\{"msg":"s\d+","time":([0-9.]+),"group":0\}$)");
        struct ClockPair { double engineMs, offset; int stretch; };
        std::vector<ClockPair> pairs;
        std::smatch match;
        for (const auto& arrival : arrivals)
        {
            if (messageKindIs (arrival.text, "xrun"))
                ++result.dropoutMessages;
            if (! std::regex_match (arrival.text, match, timeForm))
                continue;
            const double engineMs = std::stod (match[1]), offset = std::stod (match[2]) - engineMs;
            const bool gap = pairs.empty() || engineMs < pairs.back().engineMs || offset > pairs.back().offset + 10.0;
            pairs.push_back ({ engineMs, offset, pairs.empty() ? 0 : pairs.back().stretch + (gap ? 1 : 0) });
        }

        for (const auto& arrival : arrivals)
        {
            if (! std::regex_match (arrival.text, match, stringForm))
                continue;
            ++result.received;
            const double due = std::stod (match[1]);
            const auto after = std::find_if (pairs.begin(), pairs.end(), [due] (const ClockPair& p) { return p.engineMs >= due; });
            if (after == pairs.begin() || after == pairs.end() || std::prev (after)->stretch != after->stretch)
                continue;
            double offset = 1.0e300;
            for (const auto& pair : pairs)
                if (pair.stretch == after->stretch && std::abs (pair.engineMs - due) <= 1000.0)
                    offset = std::min (offset, pair.offset);
            result.milliseconds.push_back (arrival.wallMs - (due + offset));
            // The engine clock reads the end of the last rendered block: the string's block had
            // been rendered when the clock reached that block's end.
            const double blockEnd = (std::floor (due / blockMs) + 1.0) * blockMs;
            result.afterBlock.push_back (arrival.wallMs - (blockEnd + offset));
        }
        return result;
    }
}

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    Engine engine;
    if (! engine.ready)
        return 1;
    EchoServer echo;

    for (const auto& kind : { std::string ("version"), std::string ("midi") })
        for (const auto& [server, port] : { std::pair<std::string, int> { "bareEcho", echo.port }, { "engine", engine.requestPort } })
            benchmark::RegisterBenchmark (("RoundTrip/" + server + "/" + kind).c_str(),
                                          [port = port, server = server, kind] (benchmark::State& state) { measureRoundTrips (state, port, server, kind); })
                ->Iterations (20000)->UseRealTime()->Unit (benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();

    constexpr int window = 32;
    for (const auto& kind : { std::string ("version"), std::string ("midi") })
    {
        pipelinedFigures["bareEcho/" + kind] = pipelinedThroughput (echo.port, kind, 20000, window);
        pipelinedFigures["engine/" + kind] = pipelinedThroughput (engine.requestPort, kind, 20000, window);
    }

    std::printf ("\nRound trips over loopback, one in flight (20 000 each); throughput with %d in flight\n", window);
    std::printf ("%-8s | %-31s | %-31s | %s\n", "request", "bare REP echo: p50  p99  req/s", "engine: p50  p99  req/s", "p99 ratio (target <= 1.5)");
    for (const auto& kind : { std::string ("version"), std::string ("midi") })
    {
        const auto& bare = roundTripFigures["bareEcho/" + kind];
        const auto& live = roundTripFigures["engine/" + kind];
        std::printf ("%-8s | %6.1f us %6.1f us %7.0f/s | %6.1f us %6.1f us %7.0f/s | %.2f\n", kind.c_str(),
                     bare.p50, bare.p99, bare.perSecond, live.p50, live.p99, live.perSecond, bare.p99 > 0 ? live.p99 / bare.p99 : 0.0);
        const double echoPipelined = pipelinedFigures["bareEcho/" + kind], enginePipelined = pipelinedFigures["engine/" + kind];
        std::printf ("%-8s | pipelined %7.0f/s                | pipelined %7.0f/s               | pipelined ratio %.2f (target >= 0.5)\n", "",
                     echoPipelined, enginePipelined, echoPipelined > 0 ? enginePipelined / echoPipelined : 0.0);
    }

    // For scripts/bench: key, our figure, the anchor's.
    for (const auto& kind : { std::string ("version"), std::string ("midi") })
    {
        std::printf ("bench-row request.p99.%s %.1f %.1f\n", kind.c_str(), roundTripFigures["engine/" + kind].p99, roundTripFigures["bareEcho/" + kind].p99);
        std::printf ("bench-row request.pipelined.%s %.0f %.0f\n", kind.c_str(), pipelinedFigures["engine/" + kind], pipelinedFigures["bareEcho/" + kind]);
    }

    std::printf ("\nThe engine's JACK dummy server runs with %s scheduling.\n", engine.server.isRealtime() ? "real-time" : "the ordinary");
    const auto lateness = measureStringLateness (engine, 1000);
    std::printf ("\nPublished strings after their due time: %zu scheduled, %zu received, %zu measured (the others were due\n"
                 "while the audio clock stood still; %zu dropout messages during the run)\n",
                 lateness.scheduled, lateness.received, lateness.milliseconds.size(), lateness.dropoutMessages);
    if (! lateness.milliseconds.empty())
        std::printf ("  p50 %.2f ms   p99 %.2f ms   min %.2f ms   max %.2f ms\n",
                     percentile (lateness.milliseconds, 0.5), percentile (lateness.milliseconds, 0.99),
                     percentile (lateness.milliseconds, 0.0), percentile (lateness.milliseconds, 1.0));
    std::printf ("  (due time on the wall clock: the string's engine time plus the smallest millisecond-counter minus\n"
                 "   engine-clock difference of the \"time\" messages around it, i.e. when the audio block reaching\n"
                 "   it had been rendered; arrival: when this subscriber received it)\n");
    if (! lateness.afterBlock.empty())
        std::printf ("Published strings after the block that carries them was rendered (target p99 <= 5 ms):\n"
                     "  p50 %.2f ms   p99 %.2f ms   min %.2f ms   max %.2f ms\n"
                     "  (the same, from the end of the string's %.2f ms block: a string leaves with its block, so the time\n"
                     "   after its due time also holds the rest of the block)\n",
                     percentile (lateness.afterBlock, 0.5), percentile (lateness.afterBlock, 0.99),
                     percentile (lateness.afterBlock, 0.0), percentile (lateness.afterBlock, 1.0), blockMs);

    benchmark::Shutdown();
    return 0;
}
