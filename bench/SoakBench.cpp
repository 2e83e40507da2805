// The soak run: the real engine on a JACK dummy server of its own for a long time under the
// traffic of a busy host, then "quit" under that same load. Prints figures; asserts nothing.
//
//   SoakBench [--minutes M | --seconds S] [--quick] [--rounds N] [--rate R] [--no-realtime] [--busy-client US]
//
// jackd runs with real-time scheduling, as on an audio machine, when this machine grants it
// (the engine's and the trivial client's process threads then get it from libjack too);
// --no-realtime, or a machine that refuses it, runs everything under the ordinary scheduler.
//
// Default: one round of 10 minutes. --quick: a round of 60 s, then four of 10 s, each ending
// with "quit" under full load. A round: two SoundFont synths and four slots streaming 30 s
// files; a recording of the input running from the start to the quit; R (default 1 000)
// requests per second of mixed commands, at most 16 in flight: immediate MIDI, scheduled notes
// on both synths (detuned, program changes, pitch bends), strings the host counts, slots
// starting and stopping with their gain, pan, sends, equalizer and compressor, cancelled
// groups, queries. A trivial JACK client runs on the same server the whole time, so that the
// engine's lateness can be set against the machine's own noise. jackd names every client it
// finds not finished at the end of a cycle; those lines are counted per client. --busy-client US
// adds a second reference that spends US microseconds of processor time in every cycle: on a
// machine whose stalls hit a client for as long as it runs, the fair reference for the engine.
//
// The engine is single-instance: run this (through bench/soak) while no other engine runs.

#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineProcess.h"
#include "JackServer.h"
#include "PipelinedClient.h"
#include "ProcessMemory.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <jack/jack.h>
#include <zmq.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
    constexpr int numSlots = 4;
    // The server's own rate, so that the files the slots stream, the recorded length and the cycle
    // arithmetic below all follow the clock the engine runs on.
    constexpr int sampleRate = JackServer::sampleRate;
    const char* const bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

    double secondsSince (Clock::time_point start) { return std::chrono::duration<double> (Clock::now() - start).count(); }

    /** User and system processor time of the process so far, all threads. */
    double processorSeconds (int pid)
    {
        // The text of stat is one line. When the process is gone the file cannot be read, the line
        // stays empty, no ')' is found and the result is 0 instead of an exception.
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string text;
        std::getline (stat, text);
        // The fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
        const auto afterName = text.rfind (')');
        if (afterName == std::string::npos)
            return 0.0;
        // Searching from the right finds the end of the name even when the name itself holds a
        // ')'. The two characters skipped are that bracket and the space after it, so the first
        // field read is the state, number 3, which is why the loop starts counting there.
        std::istringstream fields (text.substr (afterName + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int index = 3; fields >> field && index <= 15; ++index)
        {
            if (index == 14)
                utime = std::stoull (field);
            else if (index == 15)
                stime = std::stoull (field);
        }
        // Both fields are in clock ticks, not seconds. With 100 ticks per second, a utime of 200
        // and a stime of 50 give 2.5 s.
        return (double) (utime + stime) / (double) sysconf (_SC_CLK_TCK);
    }

    //==========================================================================
    /** jackd with the dummy driver, its output kept in a file for the per-client lateness lines. */
    struct DummyServer
    {
        // The log path must be initialised before jack, which is given it as its output file.
        // Members are initialised in order of declaration, so log has to stay declared above jack.
        // The process id in the server name keeps it apart from the servers of other runs.
        DummyServer (const std::string& directory, bool realtime)
            : log (directory + "/jackd.log"),
              jack ("vantorel-soak-" + std::to_string (getpid()), JackServer::Options { realtime, log })
        {
        }

        /** Lines of jackd's output naming the client as late, in [fromLine, toLine). */
        int latenessLines (const std::string& client, size_t fromLine, size_t toLine) const
        {
            std::ifstream in (log);
            std::string line;
            int count = 0;
            for (size_t i = 0; i < toLine && std::getline (in, line); ++i)
                if (i >= fromLine && line.find ("XRun") != std::string::npos && line.find (client) != std::string::npos)
                    ++count;
            return count;
        }

        // The length of the log at this moment, used as a bookmark: the value taken now is the
        // index of the next line jackd will write. soakRound() takes one before the engine starts,
        // one before the load and one at the end of it, and hands them to latenessLines().
        size_t numLines() const
        {
            std::ifstream in (log);
            std::string line;
            size_t count = 0;
            while (std::getline (in, line))
                ++count;
            return count;
        }

        const std::string log;
        const JackServer jack;
    };

    //==========================================================================
    /** A JACK client that writes silence and nothing else: whatever makes it late is the machine.
        Given work, it also spends that much processor time in each cycle: a reference that is as
        exposed to the machine's stalls as a client doing real work. */
    struct ReferenceClient
    {
        // Opens, registers and activates in one go. Failure is reported by client being null
        // afterwards, which main() checks for the trivial client. The object's address is handed
        // to JACK as the callback argument, so it must stay where it is until the destructor has
        // closed the client.
        ReferenceClient (const std::string& server, std::string clientName, std::chrono::microseconds workPerCycle = {})
            : name (std::move (clientName)), work (workPerCycle)
        {
            jack_status_t status {};
            // JackServerName makes the call read the extra server argument, and JackNoStartServer
            // makes it fail rather than launch a server when the dummy one is not there. Without
            // the name, the client would go to the default server and measure something else.
            client = jack_client_open (name.c_str(), (jack_options_t) (JackServerName | JackNoStartServer), &status, server.c_str());
            if (client == nullptr)
                return;
            port = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            // Callbacks have to be in place before jack_activate(), since the process thread may
            // run from that moment on. For the same reason the port is registered first: process()
            // uses it without a check.
            jack_set_process_callback (client, process, this);
            jack_set_xrun_callback (client, xrun, this);
            if (port == nullptr || jack_activate (client) != 0)
            {
                // Closing here and clearing the pointer leaves one state for every kind of
                // failure, and keeps the destructor from closing the same client a second time.
                jack_client_close (client);
                client = nullptr;
            }
        }

        ~ReferenceClient()
        {
            if (client != nullptr)
            {
                jack_deactivate (client);
                jack_client_close (client);
            }
        }

        // Processor time of the calling thread, not wall time. It stands still while the thread is
        // preempted, so the work loop in process() really uses up its share: given 200 us of work
        // and a stall of 1 ms in the middle, the cycle lasts about 1.2 ms.
        static double threadSeconds()
        {
            timespec now {};
            clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
            return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
        }

        // Runs on JACK's process thread once per cycle, so it must neither block nor allocate. The
        // counters it shares with the main thread are atomic; lastFrameTime is touched nowhere
        // else and needs no protection.
        static int process (jack_nframes_t frames, void* self)
        {
            auto& me = *static_cast<ReferenceClient*> (self);
            if (me.work.count() > 0)
                for (const double until = threadSeconds() + (double) me.work.count() * 1.0e-6; threadSeconds() < until;) {}
            // JACK does not clear output buffers, so silence has to be written in every cycle.
            std::memset (jack_port_get_buffer (me.port, frames), 0, frames * sizeof (float));
            const auto frameTime = jack_last_frame_time (me.client);
            // Consecutive cycles start exactly one period apart, so a larger step means cycles
            // that never ran here. With 256 frames, a step from 10240 to 11008 is 768 frames, or
            // 768 / 256 - 1 = 2 missed cycles. The first cycle has no predecessor, which the 0 in
            // lastFrameTime marks. The subtraction is unsigned and stays right when the frame
            // counter wraps.
            if (me.lastFrameTime != 0 && frameTime - me.lastFrameTime > frames)
                me.cyclesMissed += (frameTime - me.lastFrameTime) / frames - 1;
            me.lastFrameTime = frameTime;
            ++me.cycles;
            return 0;
        }

        // Counts the server's notices, which go to every client whichever of them was late. That
        // is why the figures also use the lines in jackd's log, where the late client is named.
        static int xrun (void* self)
        {
            ++static_cast<ReferenceClient*> (self)->serverXruns;
            return 0;
        }

        const std::string name;
        const std::chrono::microseconds work;
        jack_client_t* client = nullptr;
        jack_port_t* port = nullptr;
        jack_nframes_t lastFrameTime = 0;
        std::atomic<std::uint64_t> cycles { 0 }, cyclesMissed { 0 }, serverXruns { 0 };
    };

    //==========================================================================
    /** Everything the engine publishes that the run counts; its own thread receives. */
    struct PublishedCounts
    {
        // The thread is started last, in the body, when every member it uses has been built. After
        // that the socket belongs to that thread alone, as a ZeroMQ socket must not be used by two
        // threads at once; other threads read the results through the atomics and wasReceived().
        explicit PublishedCounts (int port) : socket (context, zmq::socket_type::sub)
        {
            socket.set (zmq::sockopt::linger, 0);
            // A high-water mark of 0 means no limit on the receive queue. With the default limit,
            // a subscriber that falls behind has messages dropped, and the run would then report
            // strings as lost that the engine did publish.
            socket.set (zmq::sockopt::rcvhwm, 0);
            socket.set (zmq::sockopt::subscribe, "");
            socket.connect ("tcp://127.0.0.1:" + std::to_string (port));
            thread = std::thread ([this] { run(); });
        }

        // The thread must be joined before the members go, since it still uses the socket and the
        // context. The poll in run() times out after 50 ms, which bounds the wait for it to notice
        // the flag.
        ~PublishedCounts()
        {
            going = false;
            thread.join();
        }

        void run()
        {
            zmq::pollitem_t item { socket.handle(), 0, ZMQ_POLLIN, 0 };
            while (going)
            {
                if (zmq::poll (&item, 1, 50ms) <= 0)
                    continue;
                zmq::message_t message;
                // Takes everything already queued before polling again, so a burst costs one poll
                // and not one per message.
                while (socket.recv (message, zmq::recv_flags::dontwait))
                    take (message.to_string());
            }
        }

        void take (const std::string& m)
        {
            static const std::string counted = "{\"msg\":\"k", xrunCount = "\"xrunCount\":";
            // Counted strings arrive as messages whose text is "k" and a number, as written by
            // Host::request(). The prefix and the digit after it are compared directly, before any
            // further parsing, as these messages are frequent. A text that begins with k but goes
            // on with something else falls through to the kinds below.
            if (m.rfind (counted, 0) == 0 && m.size() > counted.size() && std::isdigit ((unsigned char) m[counted.size()]))
            {
                // The conversion stops at the first character that is no digit: k123 followed by a
                // quote gives 123.
                const auto id = std::strtoull (m.c_str() + counted.size(), nullptr, 10);
                const std::lock_guard<std::mutex> lock (mutex);
                // Grows in steps, with the new entries at 0 for "not received". Id 5 arriving
                // first makes 1029 entries, so the ids up to 1028 need no further allocation while
                // the lock is held. Ids may come in any order, and a repeated one merely sets its
                // entry again.
                if (id >= received.size())
                    received.resize (id + 1024, 0);
                received[id] = 1;
                return;
            }
            const auto kind = messageKind (m);
            if (kind == "xrun")
            {
                const auto at = m.find (xrunCount);
                // The message carries a running count, so the highest value seen is the total and
                // messages are not added up. The receiving thread alone writes here, so the
                // separate read and store of the atomic lose nothing.
                if (at != std::string::npos)
                    engineXruns = std::max<long> (engineXruns, std::strtol (m.c_str() + at + xrunCount.size(), nullptr, 10));
            }
            else if (kind == "recordingStarted")
            {
                // The time is stored before the flag is set. The time itself is not atomic: a
                // reader that sees recording as true may then read it, whereas the opposite order
                // would allow it to be read half written.
                recordingStarted = Clock::now();
                recording = true;
            }
            else if (kind == "time")
            {
                ++timeMessages;
            }
        }

        // Called from the main thread while the receiver may be resizing the vector, hence the
        // lock. An id beyond the end was never received.
        bool wasReceived (std::uint64_t id)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return id < received.size() && received[id] != 0;
        }

        zmq::context_t context;
        zmq::socket_t socket;
        std::atomic<bool> going { true };
        std::mutex mutex;
        std::vector<std::uint8_t> received;
        std::atomic<long> engineXruns { 0 };
        std::atomic<long> timeMessages { 0 };
        std::atomic<bool> recording { false };
        Clock::time_point recordingStarted;
        std::thread thread;
    };

    //==========================================================================
    /** The host: requests at a steady rate, a mix of everything a host sends. */
    class Host
    {
    public:
        // At most 16 requests are unanswered at a time. The callback captures this, so a Host must
        // stay at its address for as long as its client can deliver replies.
        Host (int port, double rate) : client (port, 16, 10s), requestsPerSecond (rate)
        {
            client.onReply = [this] (const std::string& reply) { onReply (reply); };
        }

        /** Sends at the rate until stop is set; strings are counted while countStrings is. */
        void run (const std::atomic<bool>& stop)
        {
            const auto start = Clock::now();
            std::uint64_t i = 0;
            while (! stop)
            {
                // Each due time is computed from the start and the request's number, not from the
                // previous send, so delays do not add up. At 1000 requests per second, number 2500
                // is due 2.5 s after the start; if the loop gets there late, it sends without
                // sleeping until it has caught up. The rate must be above 0, which main() ensures.
                const auto due = start + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((double) i / requestsPerSecond));
                if (Clock::now() < due)
                {
                    // Sleeps at most 5 ms at a time so that a stop is noticed soon even at a low
                    // rate: at 1 request per second the next one can be almost a second away.
                    std::this_thread::sleep_until (std::min (due, Clock::now() + 5ms));
                    continue;
                }
                if (! send (i++))
                {
                    // A failed send ends the load for good. The flag tells soakRound()'s waiting
                    // loop, which would otherwise sit out the remaining minutes with nothing being
                    // sent.
                    stalled = true;
                    return;
                }
            }
        }

        /** Waits for every reply still out; false when one does not come. */
        bool drain() { return client.drain(); }

        std::uint64_t sent() const noexcept { return client.sent(); }
        std::uint64_t replies() const noexcept { return client.replies(); }

        std::atomic<bool> countStrings { true };
        std::atomic<bool> stalled { false };
        /** Ids of the counted strings whose scheduling was answered. */
        std::vector<std::uint64_t> scheduledStrings;
        // Guards what sending and reply handling share: scheduledStrings and the queue of requests
        // in flight. Code outside the class has to take it as well before reading
        // scheduledStrings.
        std::mutex stringsLock;
        std::uint64_t errorReplies = 0;
        std::string firstError;

    private:
        // What a request has to tell the handler of its reply: the first id and the number of
        // counted strings it schedules. Requests without strings leave numStrings at 0 but are
        // queued all the same.
        struct Pending
        {
            std::uint64_t firstString = 0, numStrings = 0;
        };

        // Returns the event without its closing brace, so that timed() can append the time and
        // close it; used alone it would not be valid JSON. The detune is sent as one byte in two's
        // complement: -30 becomes 226, and 30 stays 30.
        static std::string note (int status, int key, int velocity, int detune, int synth)
        {
            return R"({"type":"midi","synth":)" + std::to_string (synth) + R"(,"data":[)" + std::to_string (status) + ","
                   + std::to_string (key) + "," + std::to_string (velocity) + "," + std::to_string (detune & 0xff) + "]";
        }

        static std::string timed (const std::string& event, double ms)
        {
            return event + R"(,"time":)" + std::to_string (ms) + "}";
        }

        // Puts the three MIDI bytes into one integer with the status lowest: status 0x93, key 72
        // and velocity 70 give 0x464893, sent as 4606099. The shifts are done unsigned, and data
        // bytes below 128 keep the result positive.
        static std::string packedMidi (int status, int data1, int data2)
        {
            return std::to_string ((std::int32_t) ((std::uint32_t) status | (std::uint32_t) data1 << 8 | (std::uint32_t) data2 << 16));
        }

        std::string scheduledNotes (std::uint64_t i, int group)
        {
            std::string events;
            for (int synth = 0; synth < 2; ++synth)
            {
                // Everything is derived from the request number, so every run sends the same
                // notes. For i = 3 the keys are 61 on synth 0 and 66 on synth 1, both on channel 3
                // with a detune of 9; they start after 73 ms and end after 209 ms. Starts lie
                // between 40 and 128 ms and ends at 140 ms or later, so a note is never ended
                // before it begins.
                const int channel = (int) (i % 4), key = 40 + (int) ((i * 7 + (std::uint64_t) synth * 5) % 48);
                const int detune = (int) ((i * 13) % 61) - 30;
                events += (events.empty() ? "" : ",") + timed (note (0x90 | channel, key, 80, detune, synth), 40.0 + (double) (i % 9) * 11.0)
                          + "," + timed (note (0x80 | channel, key, 0, 0, synth), 140.0 + (double) (i % 9) * 23.0);
            }
            return R"({"cmd":"scheduleRelative","group":)" + std::to_string (group) + R"(,"data":[)" + events + "]}";
        }

        // Expression, modulation and pan moving on the channels that play.
        static std::string scheduledControllers (std::uint64_t i)
        {
            static constexpr int controllers[] = { 11, 1, 10 };
            std::string events;
            for (int synth = 0; synth < 2; ++synth)
                events += (events.empty() ? "" : ",") + timed (note (0xb0 | (int) (i % 4), controllers[i % 3], 40 + (int) ((i * 11) % 80), 0, synth),
                                                               10.0 + (double) (i % 7) * 13.0);
            return R"({"cmd":"scheduleRelative","group":0,"data":[)" + events + "]}";
        }

        // Builds request number i from a cycle of 20 kinds, so the mix is the same in every block
        // of 20. Quotients such as i / 20 change from block to block and spread the blocks over
        // synths and slots. Fills in pending when the request carries counted strings and leaves
        // it empty otherwise.
        std::string request (std::uint64_t i, Pending& pending)
        {
            // One slot serves a whole block of 20 requests and the next block takes the next one:
            // requests 0 to 19 use slot 0, 20 to 39 slot 1, and 80 is back at slot 0.
            const int slot = (int) ((i / 20) % numSlots);
            switch (i % 20)
            {
                case 0:  return R"({"cmd":"version"})";
                case 1:  return R"({"cmd":"midi","synth":)" + std::to_string ((i / 20) % 2) + R"(,"data":)" + packedMidi (0x93, 72, 70) + "}";
                case 2:  return R"({"cmd":"midi","synth":)" + std::to_string ((i / 20) % 2) + R"(,"data":)" + packedMidi (0x83, 72, 0) + "}";
                case 3: case 4: case 5: case 6:
                {
                    std::string events = i % 20 == 3 ? scheduledNotes (i, 0) : scheduledControllers (i);
                    if (countStrings)
                    {
                        // The ids are noted before nextString moves on in the loop below. With
                        // nextString at 10, the request carries k10 and k11, pending becomes { 10,
                        // 2 } and the next such request starts at 12.
                        pending = { nextString, 2 };
                        // Takes off the closing "]}" so that the strings can join the same data
                        // array; it is put back after the loop. Both helpers that build events
                        // must therefore keep ending in exactly these two characters. The strings
                        // fall due 30 to 273 ms after scheduling, which the wait after the load
                        // relies on.
                        events.pop_back();
                        events.pop_back();
                        for (int k = 0; k < 2; ++k)
                            events += R"(,{"type":"shortString","string":"k)" + std::to_string (nextString++) + R"(","time":)"
                                      + std::to_string (30.0 + (double) ((i + (std::uint64_t) k * 3) % 10) * 27.0) + "}";
                        events += "]}";
                    }
                    return events;
                }
                // Group 77 is there to be cancelled: case 14 does so seven requests later. At the
                // default rate that is about 7 ms, well before the first of these notes, due after
                // 40 ms or more, so the engine has to remove events that are still pending.
                case 7:  return scheduledNotes (i, 77);
                case 8:  return R"({"cmd":"scheduleRelative","time":20,"data":[{"type":"startPlayback","slot":)" + std::to_string (slot)
                                + R"(,"position":)" + std::to_string ((i * 37) % 20000) + R"(},{"type":"gain","slot":)" + std::to_string (slot)
                                + R"(,"value":0.5},{"type":"pan","slot":)" + std::to_string (slot) + R"(,"value":-0.4,"time":100}]})";
                // Stops the slot that was started two blocks earlier: request 8 starts slot 0 and
                // request 49 stops it. Slots thus overlap, and at the default rate each plays for
                // about 41 ms at a time.
                case 9:  return R"({"cmd":"scheduleRelative","time":20,"data":{"type":"stopPlayback","slot":)" + std::to_string ((slot + 2) % numSlots) + "}}";
                case 10: return R"({"cmd":"scheduleRelative","data":[{"type":"reverb","slot":)" + std::to_string (slot) + R"(,"value":0.25},{"type":"eqBandValue","slot":)"
                                + std::to_string (slot) + R"(,"band":1,"gain":)" + std::to_string ((int) (i % 7) - 3) + R"(},{"type":"compressorValue","slot":)"
                                + std::to_string (slot) + R"(,"threshold":-18}]})";
                // Alternates between the two tunings from one block to the next: request 11 sends
                // 441, request 31 sends 440 and request 51 sends 441 again, so the tuning really
                // changes each time.
                case 11: return R"({"cmd":"setMasterTuning","a":)" + std::string (i % 40 == 11 ? "441" : "440") + "}";
                case 12: return R"({"cmd":"loadedAudioFiles"})";
                case 13: return R"({"cmd":"echo","n":)" + std::to_string (i) + "}";
                case 14: return R"({"cmd":"cancelGroup","group":77})";
                case 15: return R"({"cmd":"setCompressor","slot":)" + std::to_string (slot) + R"(,"ratio":3})";
                case 16: return R"({"cmd":"setEQ","slot":)" + std::to_string (slot) + R"(,"2":{"freq":2000,"gain":-2}})";
                case 17: return R"({"cmd":"midi","synth":-1,"data":)" + packedMidi (0xc1, (int) ((i / 20) % 16), 0) + "}";
                case 18: return R"({"cmd":"scheduleRelative","data":[)" + timed (note (0xe0 | (int) (i % 4), 0, 0x40 + (int) (i % 9), 0, (int) ((i / 20) % 2)), 10.0) + "]}";
                default: return R"({"cmd":"config"})";
            }
        }

        bool send (std::uint64_t i)
        {
            Pending pending;
            const auto json = request (i, pending);
            {
                const std::lock_guard<std::mutex> lock (stringsLock);
                // Queued before sending, because the reply may be handled before send() returns
                // and onReply() takes the front entry without checking for an empty queue. Every
                // request needs its entry, or the replies after it would be matched with the wrong
                // strings.
                inFlight.push_back (pending);
            }
            return client.send (json);
        }

        void onReply (const std::string& reply)
        {
            const std::lock_guard<std::mutex> lock (stringsLock);
            // Replies are matched by order alone: the oldest entry belongs to this reply. That
            // holds as long as replies come in the order of the requests.
            const auto pending = inFlight.front();
            inFlight.pop_front();
            if (reply.find ("\"error\"") != std::string::npos)
            {
                // Keeps the text of the first error only, as an example to print, and counts the
                // rest. Strings of a refused request are not added to the scheduled ones, so they
                // cannot show up as lost.
                if (errorReplies++ == 0)
                    firstError = reply;
                return;
            }
            for (std::uint64_t k = 0; k < pending.numStrings; ++k)
                scheduledStrings.push_back (pending.firstString + k);
        }

        PipelinedClient client;
        const double requestsPerSecond;
        std::uint64_t nextString = 0;
        std::deque<Pending> inFlight;
    };

    //==========================================================================
    struct Files
    {
        explicit Files (const std::string& dir) : directory (dir)
        {
            juce::WavAudioFormat wav;
            for (int slot = 0; slot < numSlots; ++slot)
            {
                const auto file = juce::File (directory).getChildFile ("slot" + juce::String (slot) + ".wav");
                auto stream = file.createOutputStream();
                std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 16, {}, 0));
                if (writer == nullptr)
                    continue;
                // The writer owns the stream from here on and deletes it. Releasing it only after
                // the check matters, since a failed createWriterFor() leaves the stream with the
                // caller.
                stream.release();
                juce::AudioBuffer<float> second (2, sampleRate);
                for (int s = 0; s < 30; ++s)
                {
                    // The phase runs on over the whole file (s * sampleRate + i), so the seconds
                    // join without a click although the one-second buffer is reused. Slot and
                    // channel set the pitch: slot 0 has factors 1 and 2 on its two channels, slot
                    // 1 has 2 and 3.
                    for (int i = 0; i < sampleRate; ++i)
                        for (int c = 0; c < 2; ++c)
                            second.setSample (c, i, 0.1f * (float) std::sin ((s * sampleRate + i) * 0.01 * (slot + 1 + c)));
                    writer->writeFromAudioSampleBuffer (second, 0, sampleRate);
                }
                paths.push_back (file.getFullPathName().toStdString());
            }
        }

        std::string directory;
        std::vector<std::string> paths;
    };

    std::string configuration()
    {
        const std::string synth = R"({"type":"soundfont","soundfontPath":")" + std::string (bank) + "\"}";
        return R"({"synths":[)" + synth + "," + synth + R"(],"numPlaybackSlots":)" + std::to_string (numSlots) + "}";
    }

    //==========================================================================
    struct Options
    {
        double firstRoundSeconds = 600.0, laterRoundSeconds = 10.0, rate = 1000.0;
        int rounds = 1;
        bool realtime = true;
        /** Processor time the busy reference client spends per cycle; none runs at 0. */
        std::chrono::microseconds busyWork { 0 };
    };

    /** One engine from start to "quit" under load; prints its figures. False when it could not run. */
    bool soakRound (int round, double seconds, const Options& options, const DummyServer& server, ReferenceClient& trivial,
                    const ReferenceClient* busy, const Files& files, const std::string& directory)
    {
        std::printf ("\n== Round %d: %.0f s at %.0f requests/s\n", round + 1, seconds, options.rate);
        const auto serverLinesBefore = server.numLines();
        // The trivial client lives through all rounds and its counters are never reset, so each
        // round remembers where they stood and reports differences.
        const auto trivialXrunsBefore = trivial.serverXruns.load(), trivialMissedBefore = trivial.cyclesMissed.load();

        const LiveEngine::Ports ports;
        EngineProcess engine ({ { "-i", "-p", std::to_string (ports.publish), "-r", std::to_string (ports.request), "-c", configuration() },
                                server.jack.clientEnvironment(), { "DISPLAY" }, {} });
        if (! engine.waitForOutput ("Initialization finished", 30s) || ! engine.isRunning())
        {
            std::printf ("The engine did not start (another engine running?):\n%s\n", engine.standardError().c_str());
            return false;
        }

        // Connected before the recording is requested, because a subscriber gets nothing that was
        // published before it joined, and the message that the recording has started is needed for
        // its wall time.
        PublishedCounts published (ports.publish);
        RequestClient setup (ports.request);
        if (! setup.request (R"({"cmd":"version"})"))
            return false;
        for (int slot = 0; slot < numSlots; ++slot)
            setup.request (R"({"cmd":"loadAudioFile","slot":)" + std::to_string (slot) + R"(,"path":")" + files.paths[(size_t) slot] + "\"}");
        const auto recordingPath = directory + "/recording" + std::to_string (round) + ".wav";
        setup.request (R"({"cmd":"initAudioRecording","mode":"stereo","path":")" + recordingPath + "\"}");
        setup.request (R"({"cmd":"scheduleRelative","time":50,"data":{"type":"startRecording"}})");
        // Waits at most 2 s (200 times 10 ms). If the message does not come the round goes on all
        // the same, and the wall time of the recording is printed as -1.
        for (int i = 0; i < 200 && ! published.recording; ++i)
            std::this_thread::sleep_for (10ms);

        // The soak.
        const auto soakLinesFrom = server.numLines();
        Host host (ports.request, options.rate);
        std::atomic<bool> stopHost { false };
        const auto start = Clock::now();
        const long rssStart = residentKilobytes (engine.pid());
        const double processorAtStart = processorSeconds (engine.pid());
        std::thread hostThread ([&] { host.run (stopHost); });

        // The memory is compared with a sample taken once the engine has been under load for a
        // while, so that the growth of the first moments does not count: after 60 s in a run of
        // 600 s, after 30 s in one of 60 s and after 5 s in one of 10 s.
        const double sampleAt = seconds >= 120.0 ? 60.0 : seconds / 2.0;
        // Stays at -1 when the loop ends before the sampling time, for example because the engine
        // died; the printed change is then 0.
        long rssSampled = -1;
        while (secondsSince (start) < seconds && engine.isRunning() && ! host.stalled)
        {
            std::this_thread::sleep_for (200ms);
            if (rssSampled < 0 && secondsSince (start) >= sampleAt)
                rssSampled = residentKilobytes (engine.pid());
        }
        const long rssEnd = residentKilobytes (engine.pid());
        // Processor time used during the load divided by the number of JACK cycles in the same
        // time. For instance, 10 s at 48000 Hz with 256 frames hold 1875 cycles, so 1.5 s of
        // processor time would make 800 us per cycle. It is taken, like the memory and the end of
        // the log range, while the host is still sending.
        const double processorPerCycle = (processorSeconds (engine.pid()) - processorAtStart)
                                       / (secondsSince (start) * sampleRate / JackServer::periodFrames);
        const auto soakLinesTo = server.numLines();

        // Counted strings end here; the last ones fall due within a third of a second.
        host.countStrings = false;
        stopHost = true;
        hostThread.join();
        // The host's thread has been joined, so nothing new is sent. All replies must be in before
        // the strings are checked, since it is a reply that puts a string on the list.
        const bool drained = host.drain();
        const auto sent = host.sent(), replies = host.replies();
        // Longer than the latest time a counted string can have, 273 ms, with room for delivery. A
        // string that has still not come after that is counted as lost.
        std::this_thread::sleep_for (1500ms);

        std::uint64_t stringsLost = 0, stringsScheduled = 0;
        {
            const std::lock_guard<std::mutex> lock (host.stringsLock);
            stringsScheduled = host.scheduledStrings.size();
            for (const auto id : host.scheduledStrings)
                stringsLost += published.wasReceived (id) ? 0 : 1;
        }
        const long engineXruns = published.engineXruns.load();
        const auto engineLate = server.latenessLines ("Vantorel", soakLinesFrom, soakLinesTo);
        const auto trivialLate = server.latenessLines (trivial.name, soakLinesFrom, soakLinesTo);
        const auto busyLate = busy != nullptr ? server.latenessLines (busy->name, soakLinesFrom, soakLinesTo) : 0;
        const auto engineLateAtStart = server.latenessLines ("Vantorel", serverLinesBefore, soakLinesFrom);
        const auto trivialLateAtStart = server.latenessLines (trivial.name, serverLinesBefore, soakLinesFrom);

        // "quit" under the same load.
        Host quitLoad (ports.request, options.rate);
        // A second host without counted strings, so that nothing cut off by the quit is taken for
        // a loss. It gets 1 s to build up its load and keeps sending through the shutdown, until
        // the engine has exited or 60 s have passed.
        quitLoad.countStrings = false;
        std::atomic<bool> stopQuitLoad { false };
        std::thread quitLoadThread ([&] { quitLoad.run (stopQuitLoad); });
        std::this_thread::sleep_for (1s);
        const auto quitSent = Clock::now();
        // Sent over a connection of its own, as the host's client is in use on another thread and
        // its requests queue up in order. The reply and the exit are both timed from quitSent.
        const auto quitReply = RequestClient (ports.request).request (R"({"cmd":"quit"})", 30s);
        const double replySeconds = secondsSince (quitSent);
        const auto quitAnswered = Clock::now();
        const auto exitCode = engine.waitForExit (60s);
        const double exitSeconds = secondsSince (quitSent);
        stopQuitLoad = true;
        quitLoadThread.join();

        // The recording, finished by the quit.
        double recordedSeconds = -1.0;
        {
            juce::WavAudioFormat wav;
            // The reader takes the stream over and, with true as the second argument, deletes it
            // even when the file cannot be read as WAV. In that case, or without a file,
            // recordedSeconds keeps its -1.
            if (auto stream = juce::File (recordingPath).createInputStream())
                if (std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true)); reader != nullptr)
                    recordedSeconds = (double) reader->lengthInSamples / reader->sampleRate;
        }
        // The recording ends as the engine starts shutting its audio down, just after answering "quit".
        const double recordingWall = published.recording ? std::chrono::duration<double> (quitAnswered - published.recordingStarted).count() : -1.0;
        // Time in which the trivial client got no cycles during this round, in seconds. It helps
        // to judge a recording that is shorter than the wall time: periods the server skipped can
        // be missing from both.
        const double trivialSkippedSeconds = (double) (trivial.cyclesMissed.load() - trivialMissedBefore) * (double) JackServer::periodFrames / sampleRate;
        juce::File (recordingPath).deleteFile();

        std::printf ("requests            %" PRIu64 " sent, %" PRIu64 " answered, replies lost: %" PRIu64 "%s (%.0f/s over %.0f s; %" PRIu64 " error replies%s%s)\n",
                     sent, replies, sent - replies, drained ? "" : " (the engine stopped answering)",
                     (double) sent / seconds, seconds, host.errorReplies, host.errorReplies > 0 ? ", first: " : "", host.firstError.c_str());
        std::printf ("published strings   %" PRIu64 " scheduled and answered, lost: %" PRIu64 "\n", stringsScheduled, stringsLost);
        std::printf ("xruns               JACK server notices: engine counted %ld, trivial client counted %" PRIu64 "\n",
                     engineXruns, trivial.serverXruns.load() - trivialXrunsBefore);
        std::printf ("                    cycles not finished in time (jackd): engine %d, trivial client %d; trivial client's cycles skipped: %" PRIu64 "\n",
                     engineLate, trivialLate, trivial.cyclesMissed.load() - trivialMissedBefore);
        std::printf ("                    (not counted above: while the engine started and the host set it up, engine %d, trivial client %d)\n",
                     engineLateAtStart, trivialLateAtStart);
        if (busy != nullptr)
            std::printf ("                    busy reference client (%lld us of processor time per cycle): %d cycles not finished in time\n",
                         (long long) busy->work.count(), busyLate);
        std::printf ("processor time      engine, all threads: %.0f us per %d-frame cycle\n", processorPerCycle * 1.0e6, JackServer::periodFrames);
        // The first round is the long one, so it alone yields the machine-readable rows; later
        // rounds would repeat the same keys.
        if (round == 0)
        {
            // For scripts/bench: key, our figure, the anchor's (the busy reference when it runs).
            std::printf ("bench-row soak.late %d %d\n", engineLate, busy != nullptr ? busyLate : trivialLate);
            std::printf ("bench-row soak.processor %.0f %lld\n", processorPerCycle * 1.0e6, busy != nullptr ? (long long) busy->work.count() : 0LL);
        }
        std::printf ("resident memory     start %ld kB, after %.0f s %ld kB, end %ld kB (end vs %.0f s: %+.1f %%)\n",
                     rssStart, sampleAt, rssSampled, rssEnd, sampleAt, rssSampled > 0 ? 100.0 * (double) (rssEnd - rssSampled) / (double) rssSampled : 0.0);
        std::printf ("recording           %.3f s recorded, %.3f s wall time from \"recordingStarted\" to the reply to \"quit\" (%+.3f s;\n"
                     "                    the periods JACK skipped of the trivial client in this round make %.3f s)\n",
                     recordedSeconds, recordingWall, recordedSeconds - recordingWall, trivialSkippedSeconds);
        std::printf ("quit under load     reply %s after %.3f s, exit code %s after %.3f s\n",
                     quitReply ? quitReply->c_str() : "none", replySeconds,
                     exitCode ? std::to_string (*exitCode).c_str() : "none (hung: killed)", exitSeconds);
        if (! exitCode)
        {
            // An engine that did not exit has to be removed here, because the engine is
            // single-instance and the next round could not start beside it.
            engine.sendSignal (SIGKILL);
            engine.waitForExit (10s);
        }
        return exitCode.has_value();
    }
}

int main (int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // An option that needs a value but stands last fails its condition and ends in the usage
        // message, so argv is never read past its end.
        const bool hasValue = i + 1 < argc;
        if (arg == "--quick")
        {
            // Options take effect from left to right, and this one sets two values that others can
            // change: "--quick --rounds 3" runs 3 rounds, while "--rounds 3 --quick" runs 5.
            options.firstRoundSeconds = 60.0;
            options.rounds = 5;
        }
        else if (arg == "--minutes" && hasValue)
            options.firstRoundSeconds = 60.0 * std::atof (argv[++i]);
        else if (arg == "--seconds" && hasValue)
            options.firstRoundSeconds = std::atof (argv[++i]);
        else if (arg == "--rounds" && hasValue)
            options.rounds = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--rate" && hasValue)
            options.rate = std::max (1.0, std::atof (argv[++i]));
        else if (arg == "--no-realtime")
            options.realtime = false;
        else if (arg == "--busy-client" && hasValue)
            options.busyWork = std::chrono::microseconds (std::max (0, std::atoi (argv[++i])));
        else
        {
            std::fprintf (stderr, "usage: %s [--minutes M | --seconds S] [--quick] [--rounds N] [--rate R] [--no-realtime] [--busy-client US]\n", argv[0]);
            return 2;
        }
    }

    const auto directory = EngineProcess::makeTempDirectory();
    int result = 0;
    {
        // The block around these objects ends before the directory is deleted, since jackd's log
        // and the slot files are in it. They are destroyed in reverse order, so both reference
        // clients leave the server before it stops.
        DummyServer server (directory, options.realtime);
        if (! server.jack.isRunning())
        {
            std::fprintf (stderr, "jackd with the dummy driver did not start\n");
            return 1;
        }
        ReferenceClient trivial (server.jack.name(), "soak-trivial");
        if (trivial.client == nullptr)
        {
            std::fprintf (stderr, "the trivial JACK client could not start\n");
            return 1;
        }
        std::unique_ptr<ReferenceClient> busy;
        if (options.busyWork.count() > 0)
            busy = std::make_unique<ReferenceClient> (server.jack.name(), "soak-busy", options.busyWork);
        const Files files (directory);

        std::printf ("Soak: engine %s, JACK dummy server %s (%d Hz, %d frames, %s scheduling), two synths on %s,\n"
                     "%d streamed slots, recording throughout, %d round(s)\n", EngineProcess::binary().c_str(), server.jack.name().c_str(),
                     sampleRate, JackServer::periodFrames,
                     server.jack.isRealtime() ? "real-time" : "ordinary", bank, numSlots, options.rounds);
        int hung = 0;
        for (int round = 0; round < options.rounds; ++round)
        {
            const double seconds = round == 0 ? options.firstRoundSeconds : options.laterRoundSeconds;
            // A round whose engine did not start also returns false and is counted here, so the
            // process ends with 0 only when every round ran up to an exit of the engine.
            if (! soakRound (round, seconds, options, server, trivial, busy.get(), files, directory))
                ++hung;
        }
        std::printf ("\n\"quit\" under full load: %d of %d ended in order\n", options.rounds - hung, options.rounds);
        result = hung == 0 ? 0 : 1;
    }
    juce::File (directory).deleteRecursively();
    return result;
}
