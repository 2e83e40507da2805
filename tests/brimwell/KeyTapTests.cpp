// Keyboard taps against a real X server: a window of this process (with _NET_WM_PID) holds the
// focus, XTEST types, and the tests look at what the host callbacks and the window receive.
//
// The taps are process-wide and live until the process ends, so every scenario runs in a child
// process of its own (gtest's EXPECT_EXIT forks). The parent stays single-threaded and only owns
// the Xvfb.
//
// Absence ("never reaches the window") is shown by order, not by waiting: after the keys under
// test, a marker key that is let through is typed; X delivers key events in order, so once the
// window has the marker, everything before it has been decided.

#include "Brimwell.h"
#include "TestProcess.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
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

namespace
{
using namespace std::chrono_literals;
using brimwell::test::XvfbServer;

// Only a guard against hanging: every wait ends as soon as its condition holds.
constexpr auto hangGuard = 30s;

std::string sharedDisplay;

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

std::ostream& operator<< (std::ostream& stream, const KeyCall& call)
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

Recorder recorder;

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

int64_t createTaps()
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

    // pid: the _NET_WM_PID to claim; 0 for none.
    Window openWindow (long pid)
    {
        const Window window = XCreateSimpleWindow (display_, DefaultRootWindow (display_), 10, 10, 200, 150, 0, 0, 0);
        if (pid != 0)
        {
            const Atom netWmPid = XInternAtom (display_, "_NET_WM_PID", False);
            XChangeProperty (display_, window, netWmPid, XA_CARDINAL, 32, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (&pid), 1);
        }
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

std::vector<unsigned> pressesOn (const std::vector<WindowKey>& events, Window window)
{
    std::vector<unsigned> codes;
    for (const WindowKey& key : events)
        if (key.press && key.window == window)
            codes.push_back (key.keycode);
    return codes;
}

bool hasKey (const std::vector<WindowKey>& events, Window window, bool press, unsigned keycode)
{
    return std::any_of (events.begin(), events.end(), [&] (const WindowKey& key) {
        return key.window == window && key.press == press && key.keycode == keycode;
    });
}

std::vector<KeyCall> keysSeen (int set = 1)
{
    std::lock_guard<std::mutex> lock (recorder.mutex);
    return recorder.keys[set];
}

std::vector<TapCall> flagsSeen()
{
    std::lock_guard<std::mutex> lock (recorder.mutex);
    return recorder.flags;
}

std::vector<TapCall> timeoutsSeen()
{
    std::lock_guard<std::mutex> lock (recorder.mutex);
    return recorder.timeouts;
}

void setAnswer (unsigned keycode, bool letThrough)
{
    std::lock_guard<std::mutex> lock (recorder.mutex);
    recorder.answers[keycode] = letThrough;
}

// Whether another client could take a passive grab of every key on the window: the server refuses
// it while a grab of the library is in place there.
bool windowFreeOfKeyGrabs (Window window)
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

// Runs body in a child process. gtest silences a death-test child's own reports, so its results
// are collected here, printed where the parent shows the child's output, and turned into the exit
// code.
void inChildProcess (const std::function<void()>& body)
{
    EXPECT_EXIT (
        {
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
void withTaps (const std::function<void (Host&)> body)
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
} // namespace

// ---- Without a display -----------------------------------------------------------------------

TEST (KeyTaps, BeforeCreateEventTapsNoTapExists)
{
    inChildProcess ([] {
        EXPECT_FALSE (KeyTapEnabled());
        EXPECT_FALSE (FlagTapEnabled());
        EXPECT_FALSE (SetKeyTapEnabled (true));
        EXPECT_FALSE (SetFlagTapEnabled (true));
        EXPECT_FALSE (KeyTapEnabled());
        EXPECT_FALSE (FlagTapEnabled());
    });
}

TEST (KeyTaps, CreateEventTapsReturnsMinusOneWhenNoUsableDisplay)
{
    struct Case
    {
        const char* name;
        std::function<void (std::unique_ptr<XvfbServer>&)> prepare;
    };
    const Case cases[] = {
        { "DISPLAY unset", [] (auto&) { unsetenv ("DISPLAY"); } },
        { "no server on the display", [] (auto&) { setenv ("DISPLAY", ":4099", 1); } },
        { "server without generic events (no XInput 2)",
          [] (auto& server) {
              server = std::make_unique<XvfbServer> (std::vector<std::string> { "-extension", "Generic Event Extension" });
              ASSERT_TRUE (server->running());
              setenv ("DISPLAY", server->display().c_str(), 1);
          } },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        inChildProcess ([&] {
            std::unique_ptr<XvfbServer> server;
            c.prepare (server);
            EXPECT_EQ (createTaps(), -1);
            EXPECT_FALSE (KeyTapEnabled());
            EXPECT_FALSE (FlagTapEnabled());
            EXPECT_FALSE (SetKeyTapEnabled (true));
        });
    }
}

// ---- Key tap -----------------------------------------------------------------------------------

TEST (KeyTaps, KeyDownAndUpReachTheKeyCallbackWithTheKeyCode)
{
    withTaps ([] (Host& host) {
        EXPECT_TRUE (KeyTapEnabled());
        EXPECT_TRUE (FlagTapEnabled());

        for (KeySym symbol : { XK_a, XK_F5, XK_Return, XK_space })
        {
            const unsigned key = host.desktop.code (symbol);
            recorder.clear();
            host.desktop.received.clear();

            host.desktop.type (key);
            ASSERT_TRUE (host.settle());

            const std::vector<KeyCall> expected { { kBrimwellEventKeyDown, key, 0 }, { kBrimwellEventKeyUp, key, 0 } };
            EXPECT_EQ (keysSeen(), expected) << "key " << key;
            EXPECT_EQ (pressesOn (host.desktop.received, host.window), std::vector<unsigned> { key }) << "key " << key;
            EXPECT_TRUE (hasKey (host.desktop.received, host.window, false, key)) << "key " << key;
        }
    });
}

TEST (KeyTaps, AKeyAnsweredFalseNeverReachesTheWindow)
{
    struct Step
    {
        char key; // 'a', 'b' or 's' (Shift)
        bool press;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        bool aLetThrough, bLetThrough;
        std::string windowPresses; // keys whose presses the window gets, in order
        std::string tapCalls;      // "a+" key-down of a, "a-" key-up, in order
    };
    const Case cases[] = {
        { "swallowed", { { 'a', true }, { 'a', false } }, false, true, "", "a+a-" },
        { "let through", { { 'a', true }, { 'a', false } }, true, true, "a", "a+a-" },
        { "swallowed then let through", { { 'a', true }, { 'a', false }, { 'b', true }, { 'b', false } }, false, true,
          "b", "a+a-b+b-" },
        { "let through while a swallowed key is held",
          { { 'a', true }, { 'b', true }, { 'b', false }, { 'a', false } }, false, true, "b", "a+b+b-a-" },
        { "swallowed while a swallowed key is held",
          { { 'a', true }, { 'b', true }, { 'b', false }, { 'a', false } }, false, false, "", "a+b+b-a-" },
        { "swallowed under Shift, Shift untouched",
          { { 's', true }, { 'a', true }, { 'a', false }, { 's', false } }, false, true, "s", "a+a-" },
    };

    withTaps ([&] (Host& host) {
        const std::map<char, unsigned> codes { { 'a', host.a }, { 'b', host.b }, { 's', host.shift } };
        const auto letterOf = [&] (int64_t code) {
            for (const auto& [letter, value] : codes)
                if (value == code)
                    return letter;
            return '?';
        };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.name);
            setAnswer (host.a, c.aLetThrough);
            setAnswer (host.b, c.bLetThrough);
            recorder.clear();
            host.desktop.received.clear();

            for (const Step& step : c.steps)
                step.press ? host.desktop.press (codes.at (step.key)) : host.desktop.release (codes.at (step.key));
            ASSERT_TRUE (host.settle());

            std::string presses;
            for (unsigned code : pressesOn (host.desktop.received, host.window))
                presses += letterOf (code);
            EXPECT_EQ (presses, c.windowPresses);

            std::string calls;
            for (const KeyCall& call : keysSeen())
                calls += std::string (1, letterOf (call.keycode)) + (call.type == kBrimwellEventKeyDown ? "+" : "-");
            EXPECT_EQ (calls, c.tapCalls);
        }
    });
}

TEST (KeyTaps, DisablingTheKeyTapLetsKeysThroughUntouched)
{
    withTaps ([] (Host& host) {
        setAnswer (host.a, false);

        EXPECT_FALSE (windowFreeOfKeyGrabs (host.window));
        ASSERT_TRUE (SetKeyTapEnabled (false));
        EXPECT_FALSE (KeyTapEnabled());
        EXPECT_TRUE (FlagTapEnabled());
        EXPECT_TRUE (windowFreeOfKeyGrabs (host.window)) << "a disabled tap still holds its grabs";

        host.desktop.type (host.a);
        ASSERT_TRUE (host.settle (host.window, false));
        EXPECT_EQ (pressesOn (host.desktop.received, host.window), std::vector<unsigned> { host.a });
        EXPECT_TRUE (hasKey (host.desktop.received, host.window, false, host.a));
        EXPECT_TRUE (keysSeen().empty());

        ASSERT_TRUE (SetKeyTapEnabled (true));
        EXPECT_TRUE (KeyTapEnabled());
        host.desktop.received.clear();

        host.desktop.type (host.a);
        ASSERT_TRUE (host.settle());
        EXPECT_TRUE (pressesOn (host.desktop.received, host.window).empty());
        const std::vector<KeyCall> expected { { kBrimwellEventKeyDown, host.a, 0 }, { kBrimwellEventKeyUp, host.a, 0 } };
        EXPECT_EQ (keysSeen(), expected);
    });
}

TEST (KeyTaps, AutoRepeatedKeyDownsCarryTheRepeatValue)
{
    withTaps ([] (Host& host) {
        XKeyboardState keyboard {};
        XGetKeyboardControl (host.desktop.display(), &keyboard);
        if (keyboard.global_auto_repeat != AutoRepeatModeOn)
            GTEST_SKIP() << "the X server does not repeat keys";

        for (bool letThrough : { true, false })
        {
            SCOPED_TRACE (letThrough ? "let through" : "swallowed");
            setAnswer (host.a, letThrough);
            recorder.clear();
            host.desktop.received.clear();

            host.desktop.press (host.a);
            host.desktop.flush();
            ASSERT_TRUE (host.desktop.pumpUntil ([&] { return keysSeen().size() >= 3; }));
            host.desktop.release (host.a);
            ASSERT_TRUE (host.settle());

            const auto keys = keysSeen();
            ASSERT_GE (keys.size(), 4u);
            EXPECT_EQ (keys.front(), (KeyCall { kBrimwellEventKeyDown, host.a, 0 }));
            for (size_t i = 1; i + 1 < keys.size(); ++i)
            {
                EXPECT_EQ (keys[i].type, uint32_t (kBrimwellEventKeyDown));
                EXPECT_NE (keys[i].autorepeat, 0) << "key-down " << i;
            }
            EXPECT_EQ (keys.back(), (KeyCall { kBrimwellEventKeyUp, host.a, 0 }));

            const auto presses = pressesOn (host.desktop.received, host.window);
            EXPECT_EQ (presses.size(), letThrough ? keys.size() - 1 : 0u);
        }
    });
}

TEST (KeyTaps, KeysOfOtherWindowsAreNotTapped)
{
    withTaps ([] (Host& host) {
        setAnswer (host.a, false);

        for (long pid : { 0L, long (getppid()) })
        {
            SCOPED_TRACE (pid == 0 ? "window without _NET_WM_PID" : "window of another process");
            recorder.clear();
            host.desktop.received.clear();

            const Window foreign = host.desktop.openWindow (pid);
            host.desktop.focus (foreign);
            host.desktop.type (host.a);
            host.desktop.type (host.shift);
            ASSERT_TRUE (host.settle (foreign, false));
            // A round trip through the taps: the library has handled every event before it.
            ASSERT_TRUE (SetFlagTapEnabled (true));

            EXPECT_EQ (pressesOn (host.desktop.received, foreign), (std::vector<unsigned> { host.a, host.shift }));
            EXPECT_TRUE (keysSeen().empty());

            // Modifier changes outside this process's windows stay unreported too.
            host.desktop.focus (host.window);
            ASSERT_TRUE (host.settleFlags());
            EXPECT_TRUE (flagsSeen().empty());

            XDestroyWindow (host.desktop.display(), foreign);
        }
    });
}

TEST (KeyTaps, WindowsMappedLaterAreTappedToo)
{
    withTaps ([] (Host& host) {
        setAnswer (host.a, false);
        const Window later = host.desktop.openWindow (getpid());
        host.desktop.focus (later);

        // The library learns of the window asynchronously: type a let-through key until the tap
        // sees it. A tapped key-down is recorded before the window can get the key.
        const auto tapped = [&] {
            const auto keys = keysSeen();
            return std::find (keys.begin(), keys.end(), KeyCall { kBrimwellEventKeyDown, host.b, 0 }) != keys.end();
        };
        const auto end = std::chrono::steady_clock::now() + hangGuard;
        while (! tapped() && std::chrono::steady_clock::now() < end)
        {
            host.desktop.received.clear();
            host.desktop.type (host.b);
            host.desktop.flush();
            ASSERT_TRUE (host.desktop.pumpUntil ([&] { return hasKey (host.desktop.received, later, false, host.b); }));
        }
        ASSERT_TRUE (tapped());
        ASSERT_TRUE (host.desktop.pumpUntil ([&] {
            const auto keys = keysSeen();
            return std::find (keys.begin(), keys.end(), KeyCall { kBrimwellEventKeyUp, host.b, 0 }) != keys.end();
        }));

        host.desktop.received.clear();
        recorder.clear();
        host.desktop.type (host.a);
        ASSERT_TRUE (host.settle (later));
        EXPECT_TRUE (pressesOn (host.desktop.received, later).empty());
        const std::vector<KeyCall> expected { { kBrimwellEventKeyDown, host.a, 0 }, { kBrimwellEventKeyUp, host.a, 0 } };
        EXPECT_EQ (keysSeen(), expected);
    });
}

TEST (KeyTaps, ASlowKeyCallbackTimesOutAndDisablesTheKeyTap)
{
    withTaps ([] (Host& host) {
        std::mutex gate;
        std::condition_variable opened;
        bool windowHasKey = false;
        {
            std::lock_guard<std::mutex> lock (recorder.mutex);
            recorder.keyHook = [&] (const KeyCall& call) {
                if (call.keycode != host.a)
                    return true;
                // Hold the keyboard until the library has given up and let the key go.
                std::unique_lock<std::mutex> lock (gate);
                opened.wait_for (lock, hangGuard, [&] { return windowHasKey; });
                return false;
            };
        }

        host.desktop.type (host.a);
        host.desktop.flush();
        ASSERT_TRUE (host.desktop.pumpUntil ([&] { return hasKey (host.desktop.received, host.window, true, host.a); }));
        {
            std::lock_guard<std::mutex> lock (gate);
            windowHasKey = true;
        }
        opened.notify_all();

        ASSERT_TRUE (host.desktop.pumpUntil ([] { return ! timeoutsSeen().empty(); }));
        const auto timeouts = timeoutsSeen();
        ASSERT_EQ (timeouts.size(), 1u);
        EXPECT_EQ (timeouts[0].type, kBrimwellEventTapDisabledByTimeout);
        EXPECT_EQ (timeouts[0].event.type, kBrimwellEventTapDisabledByTimeout);
        EXPECT_EQ (timeouts[0].event.keycode, host.a);
        EXPECT_NE (timeouts[0].proxy, nullptr);
        EXPECT_EQ (timeouts[0].user, nullptr);
        EXPECT_FALSE (KeyTapEnabled());
        EXPECT_TRUE (FlagTapEnabled());

        // Disabled by the timeout: keys pass untouched until the host enables the tap again.
        {
            std::lock_guard<std::mutex> lock (recorder.mutex);
            recorder.keyHook = nullptr;
        }
        setAnswer (host.c, false);
        recorder.clear();
        host.desktop.received.clear();
        host.desktop.type (host.c);
        ASSERT_TRUE (host.settle (host.window, false));
        EXPECT_EQ (pressesOn (host.desktop.received, host.window), std::vector<unsigned> { host.c });
        EXPECT_TRUE (keysSeen().empty());

        ASSERT_TRUE (SetKeyTapEnabled (true));
        host.desktop.received.clear();
        host.desktop.type (host.c);
        ASSERT_TRUE (host.settle());
        EXPECT_TRUE (pressesOn (host.desktop.received, host.window).empty());
    });
}

TEST (KeyTaps, CreatingTheTapsAgainReplacesThem)
{
    withTaps ([] (Host& host) {
        setAnswer (host.a, false);
        ASSERT_EQ (CreateEventTaps (keyCallback<2>, flagsCallback<2>, timeoutCallback<2>), 0);
        EXPECT_TRUE (KeyTapEnabled());
        recorder.clear();

        host.desktop.type (host.a);
        host.desktop.type (host.shift);
        host.desktop.type (host.marker);
        host.desktop.flush();
        ASSERT_TRUE (host.desktop.pumpUntil ([&] {
            const auto keys = keysSeen (2);
            return hasKey (host.desktop.received, host.window, false, host.marker)
                && std::find (keys.begin(), keys.end(), KeyCall { kBrimwellEventKeyUp, host.marker, 0 }) != keys.end();
        }));

        EXPECT_EQ (pressesOn (host.desktop.received, host.window), (std::vector<unsigned> { host.shift, host.marker }));
        EXPECT_TRUE (keysSeen (1).empty());
        const std::vector<KeyCall> expected { { kBrimwellEventKeyDown, host.a, 0 },      { kBrimwellEventKeyUp, host.a, 0 },
                                              { kBrimwellEventKeyDown, host.marker, 0 }, { kBrimwellEventKeyUp, host.marker, 0 } };
        EXPECT_EQ (keysSeen (2), expected);
        const auto flags = flagsSeen();
        ASSERT_EQ (flags.size(), 2u);
        EXPECT_EQ (flags[0].set, 2);
        EXPECT_EQ (flags[1].set, 2);
    });
}

// ---- Flags tap ---------------------------------------------------------------------------------

TEST (KeyTaps, AModifierPressReachesTheFlagsCallback)
{
    withTaps ([] (Host& host) {
        host.desktop.type (host.shift);
        host.desktop.press (host.control);
        host.desktop.press (host.a);
        host.desktop.release (host.a);
        host.desktop.release (host.control);
        ASSERT_TRUE (host.settle());

        const auto flags = flagsSeen();
        struct Expected
        {
            unsigned keycode;
            unsigned flags;
        };
        const Expected expected[] = { { host.shift, ShiftMask }, { host.shift, 0 }, { host.control, ControlMask }, { host.control, 0 } };
        ASSERT_EQ (flags.size(), std::size (expected));
        for (size_t i = 0; i < flags.size(); ++i)
        {
            SCOPED_TRACE ("flags change " + std::to_string (i));
            EXPECT_EQ (flags[i].type, uint32_t (kBrimwellEventFlagsChanged));
            EXPECT_EQ (flags[i].event.type, uint32_t (kBrimwellEventFlagsChanged));
            EXPECT_EQ (flags[i].event.keycode, expected[i].keycode);
            EXPECT_EQ (flags[i].event.flags & (ShiftMask | ControlMask), expected[i].flags);
            EXPECT_NE (flags[i].proxy, nullptr);
            EXPECT_EQ (flags[i].user, nullptr);
        }

        // Modifiers are the flags tap's: the key callback never hears of them, the window gets them.
        const std::vector<KeyCall> keys { { kBrimwellEventKeyDown, host.a, 0 }, { kBrimwellEventKeyUp, host.a, 0 } };
        EXPECT_EQ (keysSeen(), keys);
        EXPECT_EQ (pressesOn (host.desktop.received, host.window), (std::vector<unsigned> { host.shift, host.control, host.a }));
    });
}

TEST (KeyTaps, DisablingTheFlagsTapSilencesIt)
{
    withTaps ([] (Host& host) {
        ASSERT_TRUE (SetFlagTapEnabled (false));
        EXPECT_FALSE (FlagTapEnabled());
        EXPECT_TRUE (KeyTapEnabled());

        // Modifiers pass the key tap's grab too: once the window has the release, the server has
        // sent its modifier change, and enabling (a round trip) handles it under the old state.
        host.desktop.type (host.shift);
        host.desktop.flush();
        ASSERT_TRUE (host.desktop.pumpUntil ([&] { return hasKey (host.desktop.received, host.window, false, host.shift); }));
        ASSERT_TRUE (SetFlagTapEnabled (true));
        EXPECT_TRUE (FlagTapEnabled());

        host.desktop.type (host.control);
        host.desktop.flush();
        ASSERT_TRUE (host.desktop.pumpUntil ([] { return flagsSeen().size() >= 2; }));
        const auto flags = flagsSeen();
        ASSERT_EQ (flags.size(), 2u);
        EXPECT_EQ (flags[0].event.keycode, host.control);
        EXPECT_EQ (flags[1].event.keycode, host.control);
    });
}

// ---- Lifetime ----------------------------------------------------------------------------------

TEST (KeyTaps, LosingTheXServerLeavesTheHostRunning)
{
    inChildProcess ([] {
        XvfbServer server;
        ASSERT_TRUE (server.running());
        setenv ("DISPLAY", server.display().c_str(), 1);
        ASSERT_EQ (createTaps(), 0);
        ASSERT_TRUE (KeyTapEnabled());

        server.kill();

        const auto end = std::chrono::steady_clock::now() + hangGuard;
        while (SetKeyTapEnabled (true) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (10ms);
        EXPECT_FALSE (SetKeyTapEnabled (true));
        EXPECT_FALSE (KeyTapEnabled());
        EXPECT_FALSE (FlagTapEnabled());
    });
}

TEST (KeyTaps, AForkedChildHasNoTaps)
{
    withTaps ([] (Host&) {
        ASSERT_TRUE (KeyTapEnabled());
        const pid_t child = fork();
        if (child == 0)
        {
            // Must answer at once rather than wait for threads the child does not have.
            const bool none = ! KeyTapEnabled() && ! SetKeyTapEnabled (true) && ! FlagTapEnabled();
            _exit (none ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ (waitpid (child, &status, 0), child);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
        EXPECT_TRUE (KeyTapEnabled());
    });
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new XvfbEnvironment);
    return RUN_ALL_TESTS();
}
