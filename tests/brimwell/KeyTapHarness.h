// The host side of the key-tap tests: a recorder behind the host callbacks, a desktop on the X
// server (windows, focus, XTEST typing) and the child-process runner.
//
// The taps are process-wide and live until the process ends, so every scenario runs in a child
// process of its own (gtest's EXPECT_EXIT forks). The parent stays single-threaded and only owns
// the Xvfb.
//
// Absence ("never reaches the window") is shown by order, not by waiting: after the keys under
// test, a marker key that is let through is typed; X delivers key events in order, so once the
// window has the marker, everything before it has been decided.
#pragma once

#include "Brimwell.h"
#include "TestProcess.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace brimwell::test::keytaps
{
using namespace std::chrono_literals;

// Only a guard against hanging: every wait ends as soon as its condition holds.
constexpr auto hangGuard = 30s;

inline std::string sharedDisplay;

// ---- What the host callbacks saw ---------------------------------------------------------------

struct KeyCall
{
    uint32_t type;
    int64_t keycode;
    int64_t autorepeat;
    bool operator== (const KeyCall& other) const
    {
        return type == other.type && keycode == other.keycode && autorepeat == other.autorepeat;
    }
};

inline std::ostream& operator<< (std::ostream& stream, const KeyCall& call)
{
    return stream << "{" << call.type << ", key " << call.keycode << ", repeat " << call.autorepeat << "}";
}

struct TapCall
{
    int set;
    BrimwellTapProxy proxy;
    BrimwellEventType type;
    BrimwellEvent event;
    void* user;
};

struct Recorder
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<KeyCall> keys[3];    // per callback set
    std::vector<TapCall> flags;
    std::vector<TapCall> timeouts;
    std::map<int64_t, bool> answers; // key code -> answer; missing means let through
    std::function<bool (const KeyCall&)> keyHook; // replaces the answer when set

    void clear()
    {
        std::lock_guard<std::mutex> lock (mutex);
        for (auto& list : keys)
            list.clear();
        flags.clear();
        timeouts.clear();
    }
};

inline Recorder recorder;

template <int Set>
bool keyCallback (uint32_t type, int64_t keycode, int64_t autorepeat)
{
    const KeyCall call { type, keycode, autorepeat };
    std::function<bool (const KeyCall&)> hook;
    bool answer = true;
    {
        std::lock_guard<std::mutex> lock (recorder.mutex);
        recorder.keys[Set].push_back (call);
        hook = recorder.keyHook;
        if (const auto it = recorder.answers.find (keycode); it != recorder.answers.end())
            answer = it->second;
    }
    recorder.changed.notify_all();
    return hook ? hook (call) : answer;
}

template <int Set>
BrimwellEvent* flagsCallback (BrimwellTapProxy proxy, BrimwellEventType type, BrimwellEvent* event, void* user)
{
    {
        std::lock_guard<std::mutex> lock (recorder.mutex);
        recorder.flags.push_back ({ Set, proxy, type, *event, user });
    }
    recorder.changed.notify_all();
    return event;
}

template <int Set>
BrimwellEvent* timeoutCallback (BrimwellTapProxy proxy, BrimwellEventType type, BrimwellEvent* event, void* user)
{
    {
        std::lock_guard<std::mutex> lock (recorder.mutex);
        recorder.timeouts.push_back ({ Set, proxy, type, *event, user });
    }
    recorder.changed.notify_all();
    return event;
}

inline int64_t createTaps()
{
    return CreateEventTaps (keyCallback<1>, flagsCallback<1>, timeoutCallback<1>);
}

// ---- The host side on the X server --------------------------------------------------------------

struct WindowKey
{
    Window window;
    bool press;
    unsigned keycode;
};

class Desktop
{
public:
    Desktop()
    {
        // A shared server started without -noreset refuses connections while it resets after
        // its last client has gone.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while ((display_ = XOpenDisplay (nullptr)) == nullptr && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (20ms);
        if (display_ == nullptr)
            return;
        releaseHeldKeys();
    }

    ~Desktop()
    {
        if (display_ != nullptr)
            XCloseDisplay (display_);
    }

    bool connected() const { return display_ != nullptr; }
    Display* display() const { return display_; }

    // pid: the _NET_WM_PID to claim, 0 for none; machine: the WM_CLIENT_MACHINE to claim, if any.
    Window openWindow (long pid, const char* machine = nullptr)
    {
        const Window window = XCreateSimpleWindow (display_, DefaultRootWindow (display_), 10, 10, 200, 150, 0, 0, 0);
        if (pid != 0)
        {
            const Atom netWmPid = XInternAtom (display_, "_NET_WM_PID", False);
            XChangeProperty (display_, window, netWmPid, XA_CARDINAL, 32, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (&pid), 1);
        }
        if (machine != nullptr)
            XChangeProperty (display_, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (machine), int (std::strlen (machine)));
        XSelectInput (display_, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapRaised (display_, window);
        pumpUntil ([&] { return mapped_.count (window) != 0; });
        return window;
    }

    void focus (Window window)
    {
        XSetInputFocus (display_, window, RevertToPointerRoot, CurrentTime);
        XSync (display_, False);
    }

    unsigned code (KeySym symbol) { return XKeysymToKeycode (display_, symbol); }

    void press (unsigned keycode) { XTestFakeKeyEvent (display_, keycode, True, CurrentTime); }
    void release (unsigned keycode) { XTestFakeKeyEvent (display_, keycode, False, CurrentTime); }
    void type (unsigned keycode)
    {
        press (keycode);
        release (keycode);
    }
    void flush() { XSync (display_, False); }

    // Reads the window events that have arrived, until condition holds (or the guard ends).
    bool pumpUntil (const std::function<bool()>& condition)
    {
        const auto end = std::chrono::steady_clock::now() + hangGuard;
        for (;;)
        {
            XSync (display_, False);
            while (XPending (display_) > 0)
            {
                XEvent event;
                XNextEvent (display_, &event);
                if (event.type == MapNotify)
                    mapped_.insert (event.xmap.window);
                if (event.type == KeyPress || event.type == KeyRelease)
                    received.push_back ({ event.xkey.window, event.type == KeyPress, event.xkey.keycode });
            }
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;

            std::unique_lock<std::mutex> lock (recorder.mutex);
            recorder.changed.wait_for (lock, 10ms);
        }
    }

    std::vector<WindowKey> received;

private:
    void releaseHeldKeys()
    {
        // A scenario that failed half-way may have left XTEST keys down on a shared server.
        char keys[32];
        XQueryKeymap (display_, keys);
        for (unsigned code = 8; code < 256; ++code)
            if ((keys[code / 8] >> (code % 8)) & 1)
                release (code);
        XSync (display_, False);
    }

    Display* display_ = nullptr;
    std::set<Window> mapped_;
};

inline std::vector<unsigned> pressesOn (const std::vector<WindowKey>& events, Window window)
{
    std::vector<unsigned> codes;
    for (const WindowKey& key : events)
        if (key.press && key.window == window)
            codes.push_back (key.keycode);
    return codes;
}

inline bool hasKey (const std::vector<WindowKey>& events, Window window, bool press, unsigned keycode)
{
    return std::any_of (events.begin(), events.end(), [&] (const WindowKey& key) {
        return key.window == window && key.press == press && key.keycode == keycode;
    });
}

inline std::vector<KeyCall> keysSeen (int set = 1)
{
    std::lock_guard<std::mutex> lock (recorder.mutex);
    return recorder.keys[set];
}

inline std::vector<TapCall> flagsSeen()
{
    std::lock_guard<std::mutex> lock (recorder.mutex);
    return recorder.flags;
}

inline std::vector<TapCall> timeoutsSeen()
{
    std::lock_guard<std::mutex> lock (recorder.mutex);
    return recorder.timeouts;
}

inline void setAnswer (unsigned keycode, bool letThrough)
{
    std::lock_guard<std::mutex> lock (recorder.mutex);
    recorder.answers[keycode] = letThrough;
}

// Whether another client could take a passive grab of every key on the window: the server refuses
// it while a grab of the library is in place there.
inline bool windowFreeOfKeyGrabs (Window window)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (! XQueryExtension (display, "XInputExtension", &opcode, &event, &error) || XIQueryVersion (display, &major, &minor) != Success)
        return false;

    int keyboard = 0;
    XIGetClientPointer (display, None, &keyboard);
    int count = 0;
    XIDeviceInfo* pointer = XIQueryDevice (display, keyboard, &count);
    keyboard = count == 1 ? pointer->attachment : 0; // the master keyboard paired with it
    XIFreeDeviceInfo (pointer);

    unsigned char bits[XIMaskLen (XI_LASTEVENT)] {};
    XISetMask (bits, XI_KeyPress);
    XIEventMask mask { keyboard, int (sizeof bits), bits };
    XIGrabModifiers modifiers { int (XIAnyModifier), 0 };
    const int failed = XIGrabKeycode (display, keyboard, XIAnyKeycode, window, XIGrabModeAsync, XIGrabModeAsync, False,
                                      &mask, 1, &modifiers);
    XCloseDisplay (display);
    return failed == 0;
}

// One host process: a focused window of its own and the taps installed.
struct Host
{
    Desktop desktop;
    Window window = 0;
    unsigned a = 0, b = 0, c = 0, marker = 0, shift = 0, control = 0;

    bool open()
    {
        if (! desktop.connected())
            return false;
        window = desktop.openWindow (getpid());
        desktop.focus (window);
        a = desktop.code (XK_a);
        b = desktop.code (XK_b);
        c = desktop.code (XK_c);
        marker = desktop.code (XK_m);
        shift = desktop.code (XK_Shift_L);
        control = desktop.code (XK_Control_L);
        return true;
    }

    // Types the marker and waits until the window has it and, when the key tap is expected to see
    // it, the key callback too; then forgets the marker's traces.
    bool settle (Window target = 0, bool tapSeesMarker = true)
    {
        target = target != 0 ? target : window;
        desktop.type (marker);
        desktop.flush();
        const bool settled = desktop.pumpUntil ([&] {
            if (! hasKey (desktop.received, target, false, marker))
                return false;
            if (! tapSeesMarker)
                return true;
            const auto keys = keysSeen();
            return std::find (keys.begin(), keys.end(), KeyCall { kBrimwellEventKeyUp, marker, 0 }) != keys.end();
        });

        auto& received = desktop.received;
        received.erase (std::remove_if (received.begin(), received.end(),
                                        [&] (const WindowKey& key) { return key.keycode == marker; }),
                        received.end());
        std::lock_guard<std::mutex> lock (recorder.mutex);
        auto& keys = recorder.keys[1];
        keys.erase (std::remove_if (keys.begin(), keys.end(), [&] (const KeyCall& call) { return call.keycode == marker; }),
                    keys.end());
        return settled;
    }

    // The same for the flags tap, with the Control key as marker.
    bool settleFlags()
    {
        desktop.type (control);
        desktop.flush();
        const bool settled = desktop.pumpUntil ([&] {
            const auto flags = flagsSeen();
            return std::any_of (flags.begin(), flags.end(), [&] (const TapCall& call) {
                return call.event.keycode == control && (call.event.flags & ControlMask) == 0;
            });
        });
        std::lock_guard<std::mutex> lock (recorder.mutex);
        auto& flags = recorder.flags;
        flags.erase (std::remove_if (flags.begin(), flags.end(),
                                     [&] (const TapCall& call) { return call.event.keycode == control; }),
                     flags.end());
        return settled;
    }
};

// The parent waits for a scenario's child without bound, so the child bounds itself: a scenario
// stuck in a library call or a wait ends as a failure saying so, not as a silent ctest timeout.
// Short enough for two stuck scenarios of one test to be reported within ctest's limit.
constexpr unsigned scenarioBoundSeconds = std::chrono::duration_cast<std::chrono::seconds> (hangGuard + 15s).count();

inline void failStuckScenario (int)
{
    static const char text[] = "scenario still running after its bound: a library call or a wait never returned\n";
    [[maybe_unused]] const ssize_t written = write (STDERR_FILENO, text, sizeof text - 1);
    _exit (2);
}

// Runs body in a child process. gtest silences a death-test child's own reports, so its results
// are collected here, printed where the parent shows the child's output, and turned into the exit
// code.
inline void inChildProcess (const std::function<void()>& body)
{
    EXPECT_EXIT (
        {
            std::signal (SIGALRM, failStuckScenario);
            alarm (scenarioBoundSeconds);
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter (
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i)
            {
                const auto& result = results.GetTestPartResult (i);
                failed = failed || result.failed();
                std::fprintf (stderr, "%s:%d: %s%s\n", result.file_name() != nullptr ? result.file_name() : "?",
                              result.line_number(), result.skipped() ? "skipped: " : "", result.message());
            }
            std::fflush (nullptr);
            _exit (failed ? 1 : 0);
        },
        ::testing::ExitedWithCode (0), "");
}

// The usual scenario: a host with its window focused and taps created.
inline void withTaps (const std::function<void (Host&)>& body)
{
    inChildProcess ([&] {
        Host host;
        ASSERT_TRUE (host.open()) << "cannot open display " << (getenv ("DISPLAY") ? getenv ("DISPLAY") : "(unset)");
        setAnswer (host.marker, true);
        ASSERT_EQ (createTaps(), 0);
        body (host);
    });
}

class XvfbEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (const char* given = std::getenv ("VANTOREL_XVFB_DISPLAY"); given != nullptr && *given != '\0')
            sharedDisplay = given;
        else
        {
            server_ = std::make_unique<XvfbServer>();
            ASSERT_TRUE (server_->running()) << "cannot start Xvfb";
            sharedDisplay = server_->display();
        }
        setenv ("DISPLAY", sharedDisplay.c_str(), 1);
    }

    void TearDown() override { server_.reset(); }

private:
    std::unique_ptr<XvfbServer> server_;
};
} // namespace brimwell::test::keytaps
