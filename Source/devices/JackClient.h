#pragma once
// One client of the engine on a JACK server (JACK2's, or PipeWire's JACK library), opened once
// and used for everything until a device that played on it goes: the device type's scans, the
// rate queries of the devices JUCE's manager makes only to ask, and the device that plays. A
// client opened and closed beside a client that is still starting on the server leaves that
// other client waking the closed one's semaphore instead of the next client that takes its place
// in the server's table (libjack skips the removal in a client that has not finished opening),
// so the engine's next client is never woken once that other client feeds it: the engine opens
// no short-lived client at all.
// The server's end only raises a flag (JACK's notification thread, as a signal handler would);
// the message thread looks for it on a timer, tells the handler and closes the dead client
// (libjack frees it only then) under the lock that every message-thread JACK call takes. JACK's
// callbacks reach the one handler the client has at a time.

#include <juce_events/juce_events.h>

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace vantorel
{

class JackClient final : private juce::Timer
{
public:
    struct Handler
    {
        virtual ~Handler() = default;
        /** JACK's real-time thread, while the client is active. */
        virtual void process (jack_nframes_t numFrames) noexcept = 0;
        virtual void xrun() noexcept {}
        virtual void bufferSizeChanged (jack_nframes_t) noexcept {}
        /** JACK's notification thread: a port of another client came or went (registered) or
            two ports were connected or disconnected. No lock of the message thread's. */
        virtual void portRegistered (jack_port_id_t, bool /*registered*/) {}
        virtual void portConnected (jack_port_id_t, jack_port_id_t, bool /*connected*/) {}
        /** Message thread: the server ended; the client is closed right after. */
        virtual void serverEnded() {}
        /** Message thread, every look for the server's end while it runs: what the notification
            thread flagged is taken up here. */
        virtual void messageThreadLook() {}
    };

    /** Message thread: a client of the server that JACK_DEFAULT_SERVER names (never starting
        one); null when none runs, or when it has not answered within timeoutMs (as a JACK2
        server does not while a client in its graph is stopped). Such an opening goes on in the
        background, a later call takes its client, and no call waits meanwhile. */
    static std::unique_ptr<JackClient> open (int timeoutMs);
    /** Any thread: an opening that did not get its answer in time is still waiting for it. */
    static bool isOpenPending();
    /** Message thread: closes the client (its callbacks have all returned then). */
    ~JackClient() override;

    /** Every call on the client from a thread of the engine's holds this. */
    std::mutex& calls() noexcept { return callLock; }
    /** Under calls(): the client while its server runs, null once it ended. */
    jack_client_t* get() const noexcept { return isRunning() ? client : nullptr; }
    bool isRunning() const noexcept { return client != nullptr && ! serverGone.load (std::memory_order_acquire); }
    /** Under calls(): closed after its server ended (or being destroyed). */
    bool isClosed() const noexcept { return client == nullptr; }

    /** Message thread, while the client is not active: who hears its callbacks (null: nobody). */
    void setHandler (Handler* newHandler);

    /** Message thread: the client is closed on a thread of its own. A JACK2 server serves its
        clients' requests one at a time and answers none while a client before the engine's in
        the graph is stopped (SIGSTOP, a debugger): closing would hold the message thread that long. */
    static void closeInBackground (std::unique_ptr<JackClient> client);
    /** Any thread: waits up to timeoutMs for the clients being closed in the background; false
        when one is still being closed (its server answers nothing meanwhile). */
    static bool waitForBackgroundCloses (int timeoutMs);

private:
    explicit JackClient (jack_client_t* client);

    void timerCallback() override;
    void close();

    static int processCallback (jack_nframes_t numFrames, void* self);
    static int xrunCallback (void* self);
    static int bufferSizeCallback (jack_nframes_t numFrames, void* self);
    static void portRegistrationCallback (jack_port_id_t id, int registered, void* self);
    static void portConnectCallback (jack_port_id_t a, jack_port_id_t b, int connected, void* self);
    static void serverEndedCallback (jack_status_t, const char*, void* self);

    jack_client_t* client = nullptr;
    std::mutex callLock;
    std::atomic<bool> serverGone { false };
    std::atomic<Handler*> handler { nullptr };
    std::atomic<int> processing { 0 };   // process callbacks under way
    // Held by the notification callbacks while they call the handler, and by setHandler: a
    // handler that is replaced hears nothing more once setHandler returns.
    std::mutex notificationLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackClient)
};

} // namespace vantorel
