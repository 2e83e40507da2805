// The X side of the keyboard taps: a display connection of the library's own, the passive key
// grabs on this process's top-level windows, and the decisions on held (frozen) key events.
//
// Threads: open() and start() run on the thread calling CreateEventTaps before the X thread
// exists; everything else runs on the X thread only, except the two enabled-state reads, which
// are atomic. Nothing here calls host code: jobs go out through TapJobSink and answers come back
// through answer(), so the X thread never waits for the host.
#pragma once

#include "TapJob.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <sys/types.h>

namespace brimwell
{
class XTapConnection
{
public:
    using Clock = std::chrono::steady_clock;

    // How long the keyboard may stay held for one key callback before the key tap gives up.
    static constexpr std::chrono::milliseconds callbackLimit { 1000 };

    struct Callbacks
    {
        bool key = false;
        bool flags = false;
        bool timeout = false;
    };

    // 0 with a connection, -1 when no display or no XInput 2.1, -2 when no XKB.
    static int64_t open (std::unique_ptr<XTapConnection>& connection);

    ~XTapConnection();
    XTapConnection (const XTapConnection&) = delete;
    XTapConnection& operator= (const XTapConnection&) = delete;

    // Selects the events, grabs the windows of process pid and waits until the server has done it.
    void start (pid_t pid, Callbacks callbacks, TapJobSink& sink);

    int fileDescriptor() const;
    bool lost() const { return lost_; }

    // Handles everything the connection has to say; never blocks on the server or the host.
    void processEvents();

    // The host's answer for the held key event with this token.
    void answer (uint64_t token, bool letThrough);

    // Earliest moment a held key event runs out of time, if any is held.
    std::optional<Clock::time_point> deadline() const;
    void expireOverdue (Clock::time_point now);

    // In force at the server on return (round trip); earlier events still see the old state.
    void setKeyTapEnabled (bool enable);
    void setFlagTapEnabled (bool enable);

    bool keyTapEnabled() const { return keyEnabled_.load(); }
    bool flagTapEnabled() const { return flagsEnabled_.load(); }

    // Lets held keys through and closes the connection (which drops every grab).
    void shutdown();

private:
    struct KeyEvent
    {
        int device = 0;
        int keycode = 0;
        bool press = false;
        bool repeat = false;
        Time time = 0;
    };

    struct HeldKey
    {
        uint64_t token = 0;
        KeyEvent key;
        Clock::time_point deadline;
    };

    struct DeviceGrab
    {
        bool active = false; // a passive grab of ours has turned active on this keyboard
        int keycode = 0;     // the key that activated it; its release ends the grab
    };

    enum class Owner { thisProcess, notYetKnown, other };

    explicit XTapConnection (Display* display);

    void selectRootEvents();
    void refreshMasterKeyboards();
    void refreshModifierKeycodes();
    void scanExistingWindows();

    Owner ownerOf (Window window);
    void considerWindow (Window window);
    void forgetWindow (Window window);
    void recheckWindow (Window window);
    void grabWindow (Window window);
    void ungrabWindow (Window window);
    void setGrabs (bool grabbed);

    void dispatch (XEvent& event);
    void onInputEvent (XGenericEventCookie& cookie);
    void onGrabbedKey (const KeyEvent& key);
    void onRawKeyRelease (int device, int keycode);
    void onModifierState (const XEvent& event);
    bool focusInOwnWindow();

    void allow (const KeyEvent& key, int mode);
    void deliverKey (const KeyEvent& key, uint64_t token);

    static void onConnectionLost (Display* display, void* self);

    Display* display_ = nullptr;
    Window root_ = 0;
    int inputOpcode_ = 0;
    int xkbEventBase_ = 0;
    Atom netWmPid_ = 0;

    pid_t pid_ = 0;
    std::string hostName_;
    Callbacks callbacks_;
    TapJobSink* sink_ = nullptr;

    std::set<Window> ownWindows_;
    std::vector<int> masterKeyboards_;
    std::set<int> modifierKeycodes_;
    std::map<int, DeviceGrab> grabs_;
    std::map<int, HeldKey> held_;            // per master keyboard
    std::set<std::pair<int, int>> keysDown_; // (device, keycode) whose key-up is still owed
    uint64_t nextToken_ = 1;

    bool lost_ = false;
    std::atomic<bool> keyEnabled_ { true };
    std::atomic<bool> flagsEnabled_ { true };
};
} // namespace brimwell
