// Keyboard taps against a real X server: a window of this process (with _NET_WM_PID) holds the
// focus, XTEST types, and the tests look at what the host callbacks and the window receive.

#include "KeyTapHarness.h"
#include "WakeUpHold.h"

using namespace brimwell::test::keytaps;
using brimwell::test::XvfbServer;
using brimwell::test::armWakeUpHold;
using brimwell::test::wakeUpHeld;

// ---- Without a display -----------------------------------------------------------------------

TEST (KeyTaps, BeforeCreateEventTapsNoTapExists)
{
    // These checks need a process in which no taps have been created yet, so they run in a child
    // of their own.
    inChildProcess ([] {
        EXPECT_FALSE (KeyTapEnabled());
        EXPECT_FALSE (FlagTapEnabled());
        EXPECT_FALSE (SetKeyTapEnabled (true));
        EXPECT_FALSE (SetFlagTapEnabled (true));
        // The getters are asked a second time because a refused enable must leave no trace: the
        // request may not be remembered as an enabled state.
        EXPECT_FALSE (KeyTapEnabled());
        EXPECT_FALSE (FlagTapEnabled());
    });
}

// Each case must end in the same state as before any creation: both taps off, and an enable
// refused.
TEST (KeyTaps, CreateEventTapsReturnsMinusOneWhenNoUsableDisplay)
{
    struct Case
    {
        const char* name;
        // The server pointer is passed by reference so that a server started here outlives the
        // call and is still up when the taps are created. The first two cases leave it null.
        std::function<void (std::unique_ptr<XvfbServer>&)> prepare;
    };
    const Case cases[] = {
        { "DISPLAY unset", [] (auto&) { unsetenv ("DISPLAY"); } },
        { "no server on the display", [] (auto&) { setenv ("DISPLAY", ":4099", 1); } },
        { "server without generic events (no XInput 2)",
          [] (auto& server) {
              server = std::make_unique<XvfbServer> (std::vector<std::string> { "-extension", "Generic Event Extension" });
              ASSERT_TRUE (server->running());
              // The server picks its display number as it starts, so DISPLAY can be set only after
              // it is known to run.
              setenv ("DISPLAY", server->display().c_str(), 1);
          } },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A child per case keeps its change to DISPLAY, and whatever the failed creation did, away
        // from the next case.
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
            // Both records start empty for each key, because the comparisons below are exact: one
            // extra or repeated event from an earlier key would fail them.
            recorder.clear();
            host.desktop.received.clear();

            host.desktop.type (key);
            ASSERT_TRUE (host.settle());

            // The fields are event type, key code and autorepeat value. Comparing whole vectors
            // checks the order and the absence of further calls as well.
            const std::vector<KeyCall> expected { { kBrimwellEventKeyDown, key, 0 }, { kBrimwellEventKeyUp, key, 0 } };
            EXPECT_EQ (keysSeen(), expected) << "key " << key;
            EXPECT_EQ (pressesOn (host.desktop.received, host.window), std::vector<unsigned> { key }) << "key " << key;
            // The list of presses says nothing about releases, so the release is looked up
            // separately; the false asks for a key-up.
            EXPECT_TRUE (hasKey (host.desktop.received, host.window, false, key)) << "key " << key;
        }
    });
}

// The table covers single keys, sequences and overlapping keys. The answer decides only what the
// window gets: the callback hears the down and the up of a swallowed key too.
TEST (KeyTaps, AKeyAnsweredFalseNeverReachesTheWindow)
{
    // Press and release are separate steps so that keys can overlap. In a+ b+ b- a-, b is decided
    // while the refused a is still down.
    struct Step
    {
        char key; // 'a', 'b' or 's' (Shift)
        bool press;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        // There is no answer for Shift, since the key callback is not asked about modifiers. That
        // is why 's' can appear in the window's presses but not in the tap calls.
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

    // All cases share one host, so each one must release every key it presses and set both answers
    // anew; otherwise a held key or an old answer would carry over into the next.
    withTaps ([&] (Host& host) {
        const std::map<char, unsigned> codes { { 'a', host.a }, { 'b', host.b }, { 's', host.shift } };
        const auto letterOf = [&] (int64_t code) {
            for (const auto& [letter, value] : codes)
                if (value == code)
                    return letter;
            // An unexpected key code becomes '?' in the compared strings, so a stray event fails
            // the case instead of going unnoticed.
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
            // The one-character string is needed for the concatenation: a plain char plus a string
            // literal would be pointer arithmetic. For "swallowed" the loop builds "a+" and then
            // "a-".
            for (const KeyCall& call : keysSeen())
                calls += std::string (1, letterOf (call.keycode)) + (call.type == kBrimwellEventKeyDown ? "+" : "-");
            EXPECT_EQ (calls, c.tapCalls);
        }
    });
}

// The host is opened and the taps are created by hand here, because all three callbacks have to be
// null. Creation still succeeds and both taps count as enabled.
TEST (KeyTaps, WithoutCallbacksEveryKeyGoesThroughUntouched)
{
    inChildProcess ([] {
        Host host;
        ASSERT_TRUE (host.open());
        ASSERT_EQ (CreateEventTaps (nullptr, nullptr, nullptr), 0);
        EXPECT_TRUE (KeyTapEnabled());
        EXPECT_TRUE (FlagTapEnabled());
        EXPECT_TRUE (windowFreeOfKeyGrabs (host.window)) << "nothing to decide, so nothing to hold";

        host.desktop.type (host.shift);
        host.desktop.type (host.a);
        // False is passed where the key callback is not going to see the typed keys; the tests
        // that expect it to see them leave the argument out.
        ASSERT_TRUE (host.settle (host.window, false));
        EXPECT_EQ (pressesOn (host.desktop.received, host.window), (std::vector<unsigned> { host.shift, host.a }));
    });
}

// The key tap can be switched off and on without creating it again, and the flags tap keeps its
// own state meanwhile.
TEST (KeyTaps, DisablingTheKeyTapLetsKeysThroughUntouched)
{
    withTaps ([] (Host& host) {
        // With this answer a working tap would swallow the key. Its arrival below therefore proves
        // that the tap was bypassed, not that it was asked and agreed.
        setAnswer (host.a, false);

        // Shows that the window is grabbed while the tap is on; without this, finding it free
        // after the disable would prove nothing.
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
        // Only the window's record needs clearing, as the tap's was just found empty.
        host.desktop.received.clear();

        host.desktop.type (host.a);
        ASSERT_TRUE (host.settle());
        EXPECT_TRUE (pressesOn (host.desktop.received, host.window).empty());
        // The answer given before the disable still holds: both events are reported and the window
        // gets no press.
        const std::vector<KeyCall> expected { { kBrimwellEventKeyDown, host.a, 0 }, { kBrimwellEventKeyUp, host.a, 0 } };
        EXPECT_EQ (keysSeen(), expected);
    });
}

// The first key-down carries 0 and the later ones, made by the server while the key stays down, a
// nonzero value. A swallowed key repeats to the callback just as a passed one does.
TEST (KeyTaps, AutoRepeatedKeyDownsCarryTheRepeatValue)
{
    withTaps ([] (Host& host) {
        XKeyboardState keyboard {};
        XGetKeyboardControl (host.desktop.display(), &keyboard);
        // With repeat switched off, a held key would give one key-down and the wait for three
        // below could not succeed.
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
            // Three calls are the first press and at least two repeats. The key is released only
            // then, so the number of repeats is open and the checks below work from the actual
            // count.
            ASSERT_TRUE (host.desktop.pumpUntil ([&] { return keysSeen().size() >= 3; }));
            host.desktop.release (host.a);
            ASSERT_TRUE (host.settle());

            const auto keys = keysSeen();
            ASSERT_GE (keys.size(), 4u);
            EXPECT_EQ (keys.front(), (KeyCall { kBrimwellEventKeyDown, host.a, 0 }));
            // The first entry is the initial press and the last the release, so only those between
            // are repeats. With four calls the loop looks at indexes 1 and 2.
            for (size_t i = 1; i + 1 < keys.size(); ++i)
            {
                EXPECT_EQ (keys[i].type, uint32_t (kBrimwellEventKeyDown));
                EXPECT_NE (keys[i].autorepeat, 0) << "key-down " << i;
            }
            EXPECT_EQ (keys.back(), (KeyCall { kBrimwellEventKeyUp, host.a, 0 }));

            const auto presses = pressesOn (host.desktop.received, host.window);
            // All calls but the final key-up are key-downs, so four calls mean three presses at
            // the window. When swallowed, the repeats must be held back along with the first
            // press.
            EXPECT_EQ (presses.size(), letThrough ? keys.size() - 1 : 0u);
        }
    });
}

// A window counts as the process's own only if both the process id and the machine match. Each
// case breaks this in one way, and its keys must arrive without a callback.
TEST (KeyTaps, KeysOfOtherWindowsAreNotTapped)
{
    withTaps ([] (Host& host) {
        // The refusal makes a wrongly tapped window show: it would lose the key.
        setAnswer (host.a, false);

        struct Case
        {
            const char* name;
            long pid;
            const char* machine;
        };
        // The parent's id is sure to differ from this process's own. The last case has the right
        // id, so only the machine name tells the window apart.
        const Case cases[] = {
            { "window without _NET_WM_PID", 0, nullptr },
            { "window of another process", long (getppid()), nullptr },
            { "this process id on another machine", long (getpid()), "elsewhere.invalid" },
        };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.name);
            recorder.clear();
            host.desktop.received.clear();

            const Window foreign = host.desktop.openWindow (c.pid, c.machine);
            ASSERT_TRUE (SetFlagTapEnabled (true)); // the library has seen the window's properties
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

            // By now the focus is back on the host's window, so removing this one does not take
            // the focus with it.
            XDestroyWindow (host.desktop.display(), foreign);
        }
    });
}

// A window opened after the taps were created must come under them without a further call from the
// host.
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
        // Each round clears the window's record and waits for that round's release, so b is up
        // again before the next try and an old release cannot end the wait early.
        while (! tapped() && std::chrono::steady_clock::now() < end)
        {
            host.desktop.received.clear();
            host.desktop.type (host.b);
            host.desktop.flush();
            ASSERT_TRUE (host.desktop.pumpUntil ([&] { return hasKey (host.desktop.received, later, false, host.b); }));
        }
        // The loop also ends when its time runs out, so success has to be checked apart.
        ASSERT_TRUE (tapped());
        // The key-up of b may be reported after its key-down was seen. It has to be in before the
        // recorder is cleared, or it would land among the calls expected for a.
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

// The callback is kept from answering until the window has the key, which can happen only if the
// library stops waiting. Its late "false" then changes nothing, and the host is told through the
// timeout callback.
TEST (KeyTaps, ASlowKeyCallbackTimesOutAndDisablesTheKeyTap)
{
    withTaps ([] (Host& host) {
        std::mutex gate;
        std::condition_variable opened;
        bool windowHasKey = false;
        {
            // The hook is called from another thread, so it is set and cleared under the
            // recorder's mutex. It refers to locals of this scenario and must be removed before
            // they go out of scope.
            std::lock_guard<std::mutex> lock (recorder.mutex);
            recorder.keyHook = [&] (const KeyCall& call) {
                if (call.keycode != host.a)
                    return true;
                // Hold the keyboard until the library has given up and let the key go.
                std::unique_lock<std::mutex> lock (gate);
                // The condition covers a flag set before the wait begins and spurious wake-ups.
                // The time bound lets the callback return even if the key never arrives.
                opened.wait_for (lock, hangGuard, [&] { return windowHasKey; });
                return false;
            };
        }

        host.desktop.type (host.a);
        host.desktop.flush();
        // The press arrives while the callback is still blocked, so it cannot be the result of an
        // answer.
        ASSERT_TRUE (host.desktop.pumpUntil ([&] { return hasKey (host.desktop.received, host.window, true, host.a); }));
        {
            // Setting the flag under the same mutex keeps the notification from falling between
            // the hook's check of the flag and its sleep.
            std::lock_guard<std::mutex> lock (gate);
            windowHasKey = true;
        }
        opened.notify_all();

        ASSERT_TRUE (host.desktop.pumpUntil ([] { return ! timeoutsSeen().empty(); }));
        const auto timeouts = timeoutsSeen();
        ASSERT_EQ (timeouts.size(), 1u);
        EXPECT_EQ (timeouts[0].type, kBrimwellEventTapDisabledByTimeout);
        EXPECT_EQ (timeouts[0].event.type, kBrimwellEventTapDisabledByTimeout);
        // The timeout event names the key whose answer was late.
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
        // A key not used so far, so that a late event of a cannot be taken for it. Its refusal
        // again makes arrival mean that the tap is off.
        setAnswer (host.c, false);
        recorder.clear();
        host.desktop.received.clear();
        host.desktop.type (host.c);
        ASSERT_TRUE (host.settle (host.window, false));
        EXPECT_EQ (pressesOn (host.desktop.received, host.window), std::vector<unsigned> { host.c });
        EXPECT_TRUE (keysSeen().empty());

        // Enabling is enough to recover from a timeout; the taps need not be created again.
        ASSERT_TRUE (SetKeyTapEnabled (true));
        host.desktop.received.clear();
        host.desktop.type (host.c);
        ASSERT_TRUE (host.settle());
        EXPECT_TRUE (pressesOn (host.desktop.received, host.window).empty());
    });
}

// Creating the taps while a set exists succeeds and moves all events to the new callbacks. The
// template number tells which set was called.
TEST (KeyTaps, CreatingTheTapsAgainReplacesThem)
{
    withTaps ([] (Host& host) {
        setAnswer (host.a, false);
        ASSERT_EQ (CreateEventTaps (keyCallback<2>, flagsCallback<2>, timeoutCallback<2>), 0);
        EXPECT_TRUE (KeyTapEnabled());
        recorder.clear();

        host.desktop.type (host.a);
        host.desktop.type (host.shift);
        // The marker is typed last. Once both the window and the second set have its release, the
        // events of a and Shift before it have been dealt with.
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
        // Shift's press and release make two changes. A first set still at work would add its own
        // and raise the count.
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
        // The flags give the state after the change: Shift's press reports ShiftMask and its
        // release 0, then Control does the same. The key a, typed while Control is held, adds no
        // entry.
        const Expected expected[] = { { host.shift, ShiftMask }, { host.shift, 0 }, { host.control, ControlMask }, { host.control, 0 } };
        ASSERT_EQ (flags.size(), std::size (expected));
        for (size_t i = 0; i < flags.size(); ++i)
        {
            SCOPED_TRACE ("flags change " + std::to_string (i));
            EXPECT_EQ (flags[i].type, uint32_t (kBrimwellEventFlagsChanged));
            EXPECT_EQ (flags[i].event.type, uint32_t (kBrimwellEventFlagsChanged));
            EXPECT_EQ (flags[i].event.keycode, expected[i].keycode);
            // Only these two bits are compared, so a lock modifier such as Caps Lock cannot
            // disturb the result.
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

// Changes made while the flags tap is off are dropped, not saved up for when it comes on again.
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
        // Control's press and release make two. A late report of Shift would raise the count, and
        // the key codes below would show it.
        ASSERT_EQ (flags.size(), 2u);
        EXPECT_EQ (flags[0].event.keycode, host.control);
        EXPECT_EQ (flags[1].event.keycode, host.control);
    });
}

// ---- Lifetime ----------------------------------------------------------------------------------

TEST (KeyTaps, CallsMadeAsTheTapThreadWakesAreServed)
{
    // The library's X thread is held just as it takes in its wake-ups, and the call is made then:
    // nothing else on the display wakes the thread again, so a wake-up it swallows unseen hangs
    // the caller (seen under load, where the thread was preempted at that point).
    struct Case
    {
        const char* name;
        std::function<bool()> call;
    };
    const Case cases[] = {
        { "enabling a tap", [] { return SetFlagTapEnabled (false) && ! FlagTapEnabled() && KeyTapEnabled(); } },
        { "creating the taps again", [] {
             return CreateEventTaps (keyCallback<2>, flagsCallback<2>, timeoutCallback<2>) == 0 && KeyTapEnabled();
         } },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The hold is kept in process-wide flags and catches a single read, so each case gets a
        // fresh process.
        inChildProcess ([&] {
            Host host;
            ASSERT_TRUE (host.open());
            // Arming has to come before the taps are created, so that the new thread's first
            // eventfd read is the one caught.
            armWakeUpHold();
            ASSERT_EQ (createTaps(), 0);
            ASSERT_TRUE (wakeUpHeld (hangGuard)) << "the X thread no longer reads its wake-ups from an eventfd";
            // The hold ends when the eventfd becomes readable, so the wake-up sent by this very
            // call releases the thread. The hold's own limit of 10000 ms keeps it from blocking
            // for good.
            EXPECT_TRUE (c.call());
        });
    }
}

// By default Xlib ends the process when its connection breaks, so getting past the kill is itself
// part of the check. The scenario starts its own server because it destroys it.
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
        // The loss is noticed some time after the kill, so enabling may still succeed for a while.
        // It is retried every 10 ms until it is refused or the time runs out.
        while (SetKeyTapEnabled (true) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (10ms);
        // Asked once more because the loop may have ended on its time limit, and because the
        // refusal has to last.
        EXPECT_FALSE (SetKeyTapEnabled (true));
        EXPECT_FALSE (KeyTapEnabled());
        EXPECT_FALSE (FlagTapEnabled());
    });
}

// After a fork only the calling thread exists in the child, while the memory still describes taps
// that are on. The library has to tell the two processes apart.
TEST (KeyTaps, AForkedChildHasNoTaps)
{
    withTaps ([] (Host&) {
        ASSERT_TRUE (KeyTapEnabled());
        const pid_t child = fork();
        if (child == 0)
        {
            // Must answer at once rather than wait for threads the child does not have.
            const bool none = ! KeyTapEnabled() && ! SetKeyTapEnabled (true) && ! FlagTapEnabled();
            // _exit skips the exit handlers and stream buffers copied from the parent, which would
            // otherwise run or be written twice. The exit code carries the result, as a failed
            // expectation in the child would not reach the parent.
            _exit (none ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ (waitpid (child, &status, 0), child);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
        // The child's calls must not have disturbed the taps of the parent.
        EXPECT_TRUE (KeyTapEnabled());
    });
}

// The program has its own main because the X server environment must be registered before the
// tests run. GoogleTest takes ownership of it, so it is not deleted here.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new XvfbEnvironment);
    return RUN_ALL_TESTS();
}
