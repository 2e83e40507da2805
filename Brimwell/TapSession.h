// One pair of keyboard taps: the X connection with its own thread, and the thread that runs the
// host's callbacks, one at a time in event order.
//
// The X thread never waits for the host: key decisions travel as jobs to the callback thread and
// come back as answers, so a slow callback can only run into the connection's time limit. Host
// threads reach the X thread through commands that they wait for (a short server round trip).
#pragma once

#include "TapJob.h"
#include "XTapConnection.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

// The opaque proxy handed to the host's callbacks.
struct BrimwellTap
{
    enum class Kind { key, flags } kind;
};

namespace brimwell
{
class TapSession final : public std::enable_shared_from_this<TapSession>, private TapJobSink
{
public:
    struct Callbacks
    {
        BrimwellKeyCallback key = nullptr;
        BrimwellTapCallback flags = nullptr;
        BrimwellTapCallback timeout = nullptr;
    };

    // 0 with a session ready to start, else the -1 / -2 of CreateEventTaps. Any thread.
    static int64_t open (const Callbacks& callbacks, std::shared_ptr<TapSession>& session);

    ~TapSession() override;
    TapSession (const TapSession&) = delete;
    TapSession& operator= (const TapSession&) = delete;

    // Grabs this process's windows (in force on return) and starts both threads. Once.
    void start (pid_t pid);

    // Closes the connection and ends the X thread before returning. A host callback already
    // running finishes on its own; no further callback starts.
    void stop();

    // False when the taps are gone (stopped, or the X server went away). Any host thread,
    // including the callback thread; blocks for a round trip to the X server.
    bool setKeyTapEnabled (bool enable);
    bool setFlagTapEnabled (bool enable);

    bool keyTapEnabled() const;
    bool flagTapEnabled() const;

private:
    struct Command
    {
        enum class Kind { keyTap, flagTap } kind;
        bool enable = false;
        std::promise<bool> done;
    };

    TapSession (const Callbacks& callbacks, std::unique_ptr<XTapConnection> connection);

    bool send (Command::Kind kind, bool enable);
    void wakeXThread();

    void runXThread();
    void runCommand (Command& command);

    void deliver (const TapJob& job) override; // X thread
    static void runCallbackThread (std::shared_ptr<TapSession> session);
    void runJob (const TapJob& job);

    const Callbacks callbacks_;
    BrimwellTap keyProxy_ { BrimwellTap::Kind::key };
    BrimwellTap flagsProxy_ { BrimwellTap::Kind::flags };

    std::unique_ptr<XTapConnection> connection_; // X thread only once started
    int wakeFd_ = -1;

    mutable std::mutex mutex_; // guards everything below
    std::deque<Command> commands_;
    std::deque<std::pair<uint64_t, bool>> answers_;
    std::deque<TapJob> jobs_;
    std::condition_variable jobsChanged_;
    bool xRunning_ = false;
    bool stopping_ = false;

    std::thread xThread_;
};
} // namespace brimwell
