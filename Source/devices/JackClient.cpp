#include "devices/JackClient.h"

#include "devices/JackAudioDevices.h"
#include "util/Realtime.h"

#include <condition_variable>
#include <thread>
#include <utility>

namespace vantorel
{

namespace
{
    // How often the message thread looks for the end of the server.
    constexpr int serverWatchIntervalMs = 20;

    // The clients being closed in the background.
    std::mutex closingLock;
    std::condition_variable closed;
    int closing = 0;
}

namespace
{
    // One opening at a time, on a thread of its own: its answer may be long in coming.
    struct Opening
    {
        std::mutex lock;
        std::condition_variable answered;
        bool inProgress = false, done = false;
        jack_client_t* client = nullptr;
    };

    Opening& opening()
    {
        static Opening instance;
        return instance;
    }
}

std::unique_ptr<JackClient> JackClient::open (int timeoutMs)
{
    auto& o = opening();
    std::unique_lock<std::mutex> lock (o.lock);
    if (o.inProgress)
        return nullptr;   // waited for once already: the server still does not answer
    if (! o.done)
    {
        o.inProgress = true;
        std::thread ([&o]
        {
            jack_status_t status {};
            auto* const client = jack_client_open (JackAudioDevices::clientName, JackNoStartServer, &status);
            const std::lock_guard<std::mutex> answer (o.lock);
            o.client = client;
            o.inProgress = false;
            o.done = true;
            o.answered.notify_all();
        }).detach();
        o.answered.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&o] { return o.done; });
        if (! o.done)
            return nullptr;
    }
    o.done = false;
    auto* const client = std::exchange (o.client, nullptr);
    lock.unlock();
    return client != nullptr ? std::unique_ptr<JackClient> (new JackClient (client)) : nullptr;
}

bool JackClient::isOpenPending()
{
    auto& o = opening();
    const std::lock_guard<std::mutex> lock (o.lock);
    return o.inProgress;
}

JackClient::JackClient (jack_client_t* c) : client (c)
{
    // Set once for the client's life: they only pass on to whoever handles the client now.
    jack_set_process_callback (client, processCallback, this);
    jack_set_xrun_callback (client, xrunCallback, this);
    jack_set_buffer_size_callback (client, bufferSizeCallback, this);
    jack_set_port_registration_callback (client, portRegistrationCallback, this);
    jack_set_port_connect_callback (client, portConnectCallback, this);
    jack_on_info_shutdown (client, serverEndedCallback, this);
    startTimer (serverWatchIntervalMs);
}

JackClient::~JackClient()
{
    stopTimer();
    close();
}

void JackClient::closeInBackground (std::unique_ptr<JackClient> client)
{
    if (client == nullptr)
        return;
    client->stopTimer();
    client->setHandler (nullptr);
    {
        const std::lock_guard<std::mutex> lock (closingLock);
        ++closing;
    }
    std::thread ([c = std::move (client)] () mutable
    {
        c.reset();
        const std::lock_guard<std::mutex> lock (closingLock);
        --closing;
        closed.notify_all();
    }).detach();
}

bool JackClient::waitForBackgroundCloses (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (closingLock);
    return closed.wait_for (lock, std::chrono::milliseconds (timeoutMs), [] { return closing == 0; });
}

void JackClient::setHandler (Handler* newHandler)
{
    const std::lock_guard<std::mutex> notifications (notificationLock);
    handler.store (newHandler);
    // A block under way on the old handler ends before it may be let go of (the client may stay
    // active: a device that never played gives it back to the type).
    while (processing.load() != 0)
        std::this_thread::yield();
}

// Message thread: the handler stops as an unplugged device does, and the dead client is closed at
// once: libjack frees a client whose server ended only when it is closed.
void JackClient::timerCallback()
{
    if (! serverGone.load (std::memory_order_acquire))
    {
        if (auto* h = handler.load (std::memory_order_acquire))
            h->messageThreadLook();
        return;
    }
    stopTimer();
    if (auto* h = handler.load (std::memory_order_acquire))
        h->serverEnded();
    close();
}

// Message thread. Closing is what libjack asks for after its shutdown callback too, as long as
// it is not done on JACK's own threads. libjack ends the notification thread by cancelling it
// wherever it is: none of the engine's code may be running on it then (a lock of ours, or of the
// allocator, would be left held), so the handler is let go of first and the callbacks do nothing
// from then on.
void JackClient::close()
{
    const std::lock_guard<std::mutex> lock (callLock);
    setHandler (nullptr);
    if (client != nullptr)
        jack_client_close (client);
    client = nullptr;
}

//==============================================================================
// Where the engine's audio thread starts: everything the block reaches is checked by the
// realtime sanitizer from here. The handler changes only while the client is not active.
int JackClient::processCallback (jack_nframes_t numFrames, void* self) VANTOREL_NONBLOCKING
{
    // Counted in before the handler is read: setHandler waits for a block that took the old one.
    auto& c = *static_cast<JackClient*> (self);
    c.processing.fetch_add (1);
    if (auto* h = c.handler.load())
        h->process (numFrames);
    c.processing.fetch_sub (1);
    return 0;
}

// JACK's notification thread, as the port callbacks: under the notification lock, which
// setHandler takes, so that a handler let go of (a device being deleted) is never called after.
int JackClient::xrunCallback (void* self)
{
    auto& c = *static_cast<JackClient*> (self);
    const std::lock_guard<std::mutex> notifications (c.notificationLock);
    if (auto* h = c.handler.load (std::memory_order_acquire))
        h->xrun();
    return 0;
}

int JackClient::bufferSizeCallback (jack_nframes_t numFrames, void* self)
{
    auto& c = *static_cast<JackClient*> (self);
    const std::lock_guard<std::mutex> notifications (c.notificationLock);
    if (auto* h = c.handler.load (std::memory_order_acquire))
        h->bufferSizeChanged (numFrames);
    return 0;
}

// JACK's notification thread, which the server ending also uses: so this never meets a client
// whose server is gone.
void JackClient::portRegistrationCallback (jack_port_id_t id, int registered, void* self)
{
    auto& c = *static_cast<JackClient*> (self);
    const std::lock_guard<std::mutex> notifications (c.notificationLock);
    if (auto* h = c.handler.load (std::memory_order_acquire))
        h->portRegistered (id, registered != 0);
}

void JackClient::portConnectCallback (jack_port_id_t a, jack_port_id_t b, int connected, void* self)
{
    auto& c = *static_cast<JackClient*> (self);
    const std::lock_guard<std::mutex> notifications (c.notificationLock);
    if (auto* h = c.handler.load (std::memory_order_acquire))
        h->portConnected (a, b, connected != 0);
}

// JACK's notification thread, once, as a signal handler would be: no lock, no allocation, no
// message posted. The message thread sees the flag on its next look.
void JackClient::serverEndedCallback (jack_status_t, const char*, void* self)
{
    static_cast<JackClient*> (self)->serverGone.store (true, std::memory_order_release);
}

} // namespace vantorel
