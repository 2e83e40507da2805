/*
 * Holds key presses bound for this process's windows at the X server until an answer arrives, and
 * reports modifier changes while one of those windows has the focus. Windows are found by a scan
 * at start and by root events after it, and own ones get passive, synchronous key grabs. A grabbed
 * key becomes a job with a token; answer() or expireOverdue() then replays it to the window or
 * swallows it. The held_, grabs_ and keysDown_ tables must stay in step with the server's grab
 * state, so each path that replays a key also marks its grab inactive.
 */
#include "XTapConnection.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
// For XESetWireToError: errors on our connection must never reach the host's error handler.
#include <X11/Xlibint.h>

namespace brimwell
{
namespace
{
// Errors on this connection are expected (windows vanish between an event and our request);
// dropping them here keeps them away from the process-wide handler, which may exit the host.
Bool dropError (Display*, XErrorEvent*, xError*)
{
    return False;
}

void keepErrorsToConnection (Display* display)
{
    // Code 0 means success, so the hooks start at 1.
    for (int code = 1; code <= LastExtensionError; ++code)
        XESetWireToError (display, code, dropError);
}

// Xlib's I/O error handler is process-wide and its default exits the process. Ours passes every
// display but our own to the handler that was there before, so a lost tap connection ends the
// taps, not the host.
std::mutex connectionsGuard;
std::set<Display*> ourConnections;
XIOErrorHandler previousIOErrorHandler = nullptr;

int onIOError (Display* display)
{
    {
        // The lock ends with this block, before the earlier handler is called, since that handler
        // may never return.
        std::lock_guard<std::mutex> lock (connectionsGuard);
        if (ourConnections.count (display) != 0)
            return 0; // Xlib goes on to the connection's exit handler
    }
    return previousIOErrorHandler != nullptr ? previousIOErrorHandler (display) : 0;
}

void registerConnection (Display* display)
{
    // The handler is process-wide, so it is swapped once. A second swap would store onIOError as
    // its own predecessor and recurse without end.
    static std::once_flag installed;
    std::call_once (installed, [] { previousIOErrorHandler = XSetIOErrorHandler (onIOError); });
    std::lock_guard<std::mutex> lock (connectionsGuard);
    ourConnections.insert (display);
}

void unregisterConnection (Display* display)
{
    std::lock_guard<std::mutex> lock (connectionsGuard);
    ourConnections.erase (display);
}

std::string currentHostName()
{
    // The zeroed buffer is one byte longer than the size passed on, so the name stays terminated
    // even if it is cut short. On failure the host name is empty.
    char name[HOST_NAME_MAX + 1] {};
    if (gethostname (name, sizeof name - 1) != 0)
        return {};
    return name;
}

void setMaskBits (unsigned char* mask, std::initializer_list<int> events)
{
    for (int event : events)
        XISetMask (mask, event);
}
} // namespace

XTapConnection::XTapConnection (Display* display) : display_ (display), root_ (DefaultRootWindow (display))
{
}

XTapConnection::~XTapConnection()
{
    shutdown();
}

// From the moment the object owns the display, every early return closes it again through the
// destructor.
int64_t XTapConnection::open (std::unique_ptr<XTapConnection>& connection)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return -1;

    keepErrorsToConnection (display);
    std::unique_ptr<XTapConnection> opened (new XTapConnection (display));
    registerConnection (display);
    // The raw pointer stays valid after the move below: moving a unique_ptr hands over ownership
    // but leaves the object at its address.
    XSetIOErrorExitHandler (display, onConnectionLost, opened.get());

    // XInput 2 events travel as generic events; 2.1 brings the raw key-ups we need.
    int opcode = 0, event = 0, error = 0;
    // Both numbers go in as the version wanted and come back as the version the server agrees to:
    // 2.0 is refused below, 2.1 and 2.2 pass.
    int major = 2, minor = 2;
    if (! XQueryExtension (display, "Generic Event Extension", &opcode, &event, &error)
        || ! XQueryExtension (display, "XInputExtension", &opened->inputOpcode_, &event, &error)
        || XIQueryVersion (display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
        return -1;

    int xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (! XkbQueryExtension (display, &opcode, &opened->xkbEventBase_, &error, &xkbMajor, &xkbMinor))
        return -2;

    opened->netWmPid_ = XInternAtom (display, "_NET_WM_PID", False);
    connection = std::move (opened);
    return 0;
}

void XTapConnection::start (pid_t pid, Callbacks callbacks, TapJobSink& sink)
{
    // considerWindow() compares against the process id and host name, and grabWindow() reads the
    // callbacks, so these are set before any window is looked at.
    pid_ = pid;
    hostName_ = currentHostName();
    callbacks_ = callbacks;
    sink_ = &sink;

    // Events are selected before the scan, so a window created meanwhile shows up in one or both;
    // considerWindow() ignores the second sighting. The keyboard list must also be filled first,
    // because grabs are made per listed keyboard.
    selectRootEvents();
    refreshMasterKeyboards();
    refreshModifierKeycodes();
    scanExistingWindows();
    XSync (display_, False);
}

int XTapConnection::fileDescriptor() const
{
    return ConnectionNumber (display_);
}

void XTapConnection::selectRootEvents()
{
    // Reports creation, mapping, reparenting and destruction of the root's direct children, but
    // not of windows deeper in the tree.
    XSelectInput (display_, root_, SubstructureNotifyMask);

    unsigned char mask[XIMaskLen (XI_LASTEVENT)] {};
    // Raw releases cover keys that were replayed to the window: their key-up no longer passes
    // through a grab, yet the host is still owed it.
    setMaskBits (mask, { XI_RawKeyRelease });
    unsigned char hierarchyMask[XIMaskLen (XI_LASTEVENT)] {};
    setMaskBits (hierarchyMask, { XI_HierarchyChanged });

    // XInput 2 accepts hierarchy events only for XIAllDevices, hence two masks with different
    // device selectors.
    XIEventMask masks[] = { { XIAllMasterDevices, int (sizeof mask), mask },
                            { XIAllDevices, int (sizeof hierarchyMask), hierarchyMask } };
    XISelectEvents (display_, root_, masks, 2);

    XkbSelectEventDetails (display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask, XkbModifierStateMask);
}

void XTapConnection::refreshMasterKeyboards()
{
    masterKeyboards_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice (display_, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i)
        if (devices[i].use == XIMasterKeyboard)
            masterKeyboards_.push_back (devices[i].deviceid);
    if (devices != nullptr)
        XIFreeDeviceInfo (devices);
}

void XTapConnection::refreshModifierKeycodes()
{
    modifierKeycodes_.clear();
    XModifierKeymap* map = XGetModifierMapping (display_);
    if (map == nullptr)
        return;
    // The map is eight modifiers times max_keypermod slots, with 0 for an empty slot: 4 keys per
    // modifier gives 32 entries to look through.
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
        if (map->modifiermap[i] != 0)
            modifierKeycodes_.insert (map->modifiermap[i]);
    XFreeModifiermap (map);
}

void XTapConnection::scanExistingWindows()
{
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (! XQueryTree (display_, root_, &rootReturn, &parent, &children, &count))
        return;
    // Copied so that Xlib's array can be freed at once, before the many requests made per window.
    const std::vector<Window> topLevel (children, children + count);
    if (children != nullptr)
        XFree (children);

    for (Window window : topLevel)
    {
        considerWindow (window);

        // Under a reparenting window manager the client windows sit one level down, in frames.
        Window* inner = nullptr;
        unsigned innerCount = 0;
        if (XQueryTree (display_, window, &rootReturn, &parent, &inner, &innerCount))
        {
            const std::vector<Window> framed (inner, inner + innerCount);
            if (inner != nullptr)
                XFree (inner);
            for (Window client : framed)
                considerWindow (client);
        }
    }
}

XTapConnection::Owner XTapConnection::ownerOf (Window window)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;

    // Asks for one 32-bit unit. A missing property comes back as type None, which is different
    // from one that holds another process's id.
    if (XGetWindowProperty (display_, window, netWmPid_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data)
        != Success)
        return Owner::other; // the window is gone

    if (type == None)
        return Owner::notYetKnown;

    // Xlib hands out format 32 data as an array of long, even where long has 64 bits. A property
    // of the wrong type or size leaves -1 and so counts as another owner.
    long pid = -1;
    if (type == XA_CARDINAL && format == 32 && items == 1)
        pid = *reinterpret_cast<long*> (data);
    if (data != nullptr)
        XFree (data);

    if (pid != long (pid_))
        return Owner::other;

    // A process id only means something on the machine that set it.
    XTextProperty machine {};
    // A window without WM_CLIENT_MACHINE is judged by its process id alone. If the property
    // arrives later, recheckWindow() asks again.
    if (XGetWMClientMachine (display_, window, &machine) != 0)
    {
        const bool sameMachine = machine.value != nullptr && machine.format == 8
                              && hostName_ == std::string (reinterpret_cast<char*> (machine.value), machine.nitems);
        if (machine.value != nullptr)
            XFree (machine.value);
        if (! sameMachine)
            return Owner::other;
    }
    return Owner::thisProcess;
}

void XTapConnection::considerWindow (Window window)
{
    // A window can be reported several times, by the scan, its creation, mapping and reparenting;
    // this keeps it from being grabbed again.
    if (ownWindows_.count (window) != 0)
        return;

    switch (ownerOf (window))
    {
        case Owner::thisProcess:
            // StructureNotifyMask, selected below, brings the DestroyNotify of a client inside a
            // window manager's frame, which the root selection would not report.
            ownWindows_.insert (window);
            // Property changes too: WM_CLIENT_MACHINE may still arrive and say it is not ours.
            XSelectInput (display_, window, StructureNotifyMask | PropertyChangeMask);
            if (keyEnabled_)
                grabWindow (window);
            break;
        case Owner::notYetKnown:
            // Toolkits may set _NET_WM_PID only after creating the window.
            XSelectInput (display_, window, PropertyChangeMask);
            break;
        case Owner::other:
            // Drops the property selection that an earlier notYetKnown verdict may have left on
            // the window.
            XSelectInput (display_, window, NoEventMask);
            break;
    }
}

void XTapConnection::forgetWindow (Window window)
{
    // No ungrab is needed for a destroyed window, as the server removes its passive grabs with it.
    // recheckWindow() ungrabs first because there the window lives on.
    ownWindows_.erase (window);
}

void XTapConnection::recheckWindow (Window window)
{
    // An unknown window may have just received its process id, so it gets a full look. A known one
    // can only lose its place here.
    if (ownWindows_.count (window) == 0)
    {
        considerWindow (window);
        return;
    }
    if (ownerOf (window) == Owner::thisProcess)
        return;

    // While the tap is off no grabs are in place, so there is nothing to take back.
    if (keyEnabled_)
        ungrabWindow (window);
    forgetWindow (window);
    XSelectInput (display_, window, NoEventMask);
}

void XTapConnection::grabWindow (Window window)
{
    // Without a key callback there is nothing to decide; holding the keyboard would only delay it.
    if (! callbacks_.key)
        return;

    unsigned char bits[XIMaskLen (XI_LASTEVENT)] {};
    setMaskBits (bits, { XI_KeyPress, XI_KeyRelease });

    for (int device : masterKeyboards_)
    {
        // Grabbing per master keyboard rather than for all of them: a replayed event only
        // reaches the window for grabs made on its own device.
        XIEventMask mask { device, int (sizeof bits), bits };
        // Any modifier state matches, so a key is caught with Shift or Caps Lock on as well. The
        // server reports failures through this struct, so each device gets a fresh one.
        XIGrabModifiers modifiers { int (XIAnyModifier), 0 };
        // The synchronous mode freezes this keyboard on each grabbed press; the asynchronous one
        // leaves the paired pointer moving meanwhile.
        XIGrabKeycode (display_, device, XIAnyKeycode, window, XIGrabModeSync, XIGrabModeAsync, False, &mask, 1,
                       &modifiers);
    }
}

void XTapConnection::ungrabWindow (Window window)
{
    for (int device : masterKeyboards_)
    {
        XIGrabModifiers modifiers { int (XIAnyModifier), 0 };
        XIUngrabKeycode (display_, device, XIAnyKeycode, window, 1, &modifiers);
    }
}

// Changes only the server's grabs. Callers keep keyEnabled_ in line, since considerWindow() uses
// it to decide whether a new window is grabbed.
void XTapConnection::setGrabs (bool grabbed)
{
    for (Window window : ownWindows_)
        grabbed ? grabWindow (window) : ungrabWindow (window);
}

void XTapConnection::processEvents()
{
    // lost_ is tested again on every round because handling an event can itself make requests that
    // find the connection broken.
    while (! lost_ && XPending (display_) > 0)
    {
        XEvent event;
        XNextEvent (display_, &event);
        dispatch (event);
    }
}

void XTapConnection::dispatch (XEvent& event)
{
    if (event.type == GenericEvent && event.xcookie.extension == inputOpcode_)
    {
        // The payload of a generic event is fetched separately and must be freed again, so
        // handlers copy what they need from it.
        if (XGetEventData (display_, &event.xcookie))
        {
            onInputEvent (event.xcookie);
            XFreeEventData (display_, &event.xcookie);
        }
        return;
    }

    // All XKB events share this one type number; onModifierState() picks out the kind it wants.
    if (event.type == xkbEventBase_)
    {
        onModifierState (event);
        return;
    }

    switch (event.type)
    {
        case CreateNotify:
            if (event.xcreatewindow.parent == root_)
                considerWindow (event.xcreatewindow.window);
            break;
        case MapNotify:
            // An own window also reports its mapping to itself through StructureNotifyMask. Only
            // the copy sent to the root concerns a top-level window.
            if (event.xmap.event == root_)
                considerWindow (event.xmap.window);
            break;
        case ReparentNotify:
            if (event.xreparent.parent == root_)
                considerWindow (event.xreparent.window);
            break;
        case PropertyNotify:
            if (event.xproperty.atom == netWmPid_ || event.xproperty.atom == XA_WM_CLIENT_MACHINE)
                recheckWindow (event.xproperty.window);
            break;
        case DestroyNotify:
            forgetWindow (event.xdestroywindow.window);
            break;
        case MappingNotify:
            XRefreshKeyboardMapping (&event.xmapping);
            if (event.xmapping.request == MappingModifier || event.xmapping.request == MappingKeyboard)
                refreshModifierKeycodes();
            break;
        default:
            break;
    }
}

void XTapConnection::onInputEvent (XGenericEventCookie& cookie)
{
    switch (cookie.evtype)
    {
        case XI_KeyPress:
        case XI_KeyRelease:
        {
            const auto* device = static_cast<const XIDeviceEvent*> (cookie.data);
            KeyEvent key;
            key.device = device->deviceid;
            key.keycode = device->detail;
            key.press = cookie.evtype == XI_KeyPress;
            key.repeat = (device->flags & XIKeyRepeat) != 0;
            key.time = device->time;
            onGrabbedKey (key);
            break;
        }
        case XI_RawKeyRelease:
        {
            const auto* raw = static_cast<const XIRawEvent*> (cookie.data);
            onRawKeyRelease (raw->deviceid, raw->detail);
            break;
        }
        case XI_HierarchyChanged:
        {
            const auto* change = static_cast<const XIHierarchyEvent*> (cookie.data);
            if ((change->flags & (XIMasterAdded | XIMasterRemoved)) != 0)
            {
                // Ungrabbing walks masterKeyboards_, so it has to run with the old list, and
                // grabbing again with the new one.
                if (keyEnabled_)
                    setGrabs (false);
                refreshMasterKeyboards();
                // A keyboard that is gone can't be thawed. Once its held key is dropped, a late
                // answer finds no token and has no effect.
                for (auto it = held_.begin(); it != held_.end();)
                    it = std::find (masterKeyboards_.begin(), masterKeyboards_.end(), it->first) == masterKeyboards_.end()
                           ? held_.erase (it)
                           : std::next (it);
                if (keyEnabled_)
                    setGrabs (true);
            }
            break;
        }
        default:
            break;
    }
}

// Every key event reaching us comes through one of our grabs. All of them hold the keyboard
// until XIAllowEvents, except the release of the key that activated the grab: that release ends
// the grab and so frees the keyboard by itself.
void XTapConnection::onGrabbedKey (const KeyEvent& key)
{
    DeviceGrab& grab = grabs_[key.device];
    // Say key 38 opened the grab and the host swallowed it. A release of 39 then still freezes the
    // keyboard, while the release of 38 ends the grab and needs no XIAllowEvents.
    const bool endsGrab = ! key.press && grab.active && key.keycode == grab.keycode;
    const bool held = key.press || (grab.active && ! endsGrab);

    if (key.press && ! grab.active)
        grab = { true, key.keycode };
    if (endsGrab)
        grab.active = false;

    const std::pair<int, int> id { key.device, key.keycode };
    // Erasing both tests and settles the debt, so a key-up is reported at most once per recorded
    // key-down.
    const bool owedKeyUp = ! key.press && keysDown_.erase (id) != 0;

    // Modifiers belong to the flags tap and always reach the window; a disabled tap touches nothing;
    // a key-up whose key-down was never reported is none of the host's business.
    const bool modifier = modifierKeycodes_.count (key.keycode) != 0;
    if (modifier || ! keyEnabled_ || ! callbacks_.key || (! key.press && ! owedKeyUp))
    {
        if (held)
        {
            // A replay ends the active grab at the server, so the record is cleared with it. Left
            // active, it would make onRawKeyRelease() ignore the coming key-up.
            allow (key, XIReplayDevice);
            grab.active = false;
        }
        return;
    }

    // Autorepeat presses insert the same pair again, which leaves one entry and therefore one
    // key-up owed.
    if (key.press)
        keysDown_.insert (id);

    // The keyboard is already free, so the host is only told. Token 0 marks this; real tokens
    // start at 1, so no held key ever matches it.
    if (! held)
    {
        deliverKey (key, 0);
        return;
    }

    const uint64_t token = nextToken_++;
    // Entered before the job goes out, so the token can be found when the answer comes. A frozen
    // keyboard sends no further key, which is why one slot per device is enough.
    held_[key.device] = { token, key, Clock::now() + callbackLimit };
    deliverKey (key, token);
}

void XTapConnection::onRawKeyRelease (int device, int keycode)
{
    // While one of our grabs is active the release comes through it as well; report it there.
    const auto grab = grabs_.find (device);
    if (grab != grabs_.end() && grab->second.active)
        return;

    // The erase comes first so that the debt is settled even while the tap is off. Otherwise a
    // stale entry could produce a key-up after the tap is enabled again.
    if (keysDown_.erase ({ device, keycode }) == 0 || ! keyEnabled_)
        return;

    KeyEvent key;
    key.device = device;
    key.keycode = keycode;
    deliverKey (key, 0);
}

void XTapConnection::deliverKey (const KeyEvent& key, uint64_t token)
{
    TapJob job;
    job.kind = TapJob::Kind::key;
    job.token = token;
    job.type = key.press ? kBrimwellEventKeyDown : kBrimwellEventKeyUp;
    job.keycode = key.keycode;
    job.autorepeat = key.repeat ? 1 : 0;
    sink_->deliver (job);
}

// Searches by token because held_ is keyed by device. A token that has already expired, or whose
// keyboard was removed, matches nothing and the answer is dropped.
void XTapConnection::answer (uint64_t token, bool letThrough)
{
    for (auto it = held_.begin(); it != held_.end(); ++it)
    {
        if (it->second.token != token)
            continue;

        // Copied because the erase destroys the entry that the calls below still need.
        const KeyEvent key = it->second.key;
        held_.erase (it);

        if (letThrough)
        {
            allow (key, XIReplayDevice);
            grabs_[key.device].active = false;
        }
        else
        {
            // Sync rather than async: the keyboard stays ours event by event, so keys pressed
            // while this one is held are still put to the host one at a time.
            allow (key, XISyncDevice);
        }
        return;
    }
}

// Empty when no key is held. With two keyboards held until 10.2 s and 10.7 s it gives 10.2 s.
std::optional<XTapConnection::Clock::time_point> XTapConnection::deadline() const
{
    std::optional<Clock::time_point> earliest;
    for (const auto& [device, held] : held_)
        if (! earliest || held.deadline < *earliest)
            earliest = held.deadline;
    return earliest;
}

// Lets each overdue key through and turns the key tap off, so that a stuck callback costs one wait
// and not one per key. A key held at 5.0 s is overdue from 6.0 s on, that moment included.
void XTapConnection::expireOverdue (Clock::time_point now)
{
    if (lost_)
        return;

    for (auto it = held_.begin(); it != held_.end();)
    {
        if (it->second.deadline > now)
        {
            ++it;
            continue;
        }

        const KeyEvent key = it->second.key;
        it = held_.erase (it);
        allow (key, XIReplayDevice);
        grabs_[key.device].active = false;

        // With two overdue keyboards the first turns the tap off and the second skips this, but
        // each still reports its own timeout.
        if (keyEnabled_)
        {
            keyEnabled_ = false;
            setGrabs (false);
            XFlush (display_);
        }

        if (callbacks_.timeout)
        {
            TapJob job;
            job.kind = TapJob::Kind::timeout;
            job.type = kBrimwellEventTapDisabledByTimeout;
            job.keycode = key.keycode;
            job.event.type = kBrimwellEventTapDisabledByTimeout;
            job.event.keycode = uint32_t (key.keycode);
            job.event.autorepeat = key.repeat ? 1 : 0;
            job.event.timestamp = key.time;
            sink_->deliver (job);
        }
    }
}

void XTapConnection::onModifierState (const XEvent& event)
{
    const auto& xkb = reinterpret_cast<const XkbEvent&> (event);
    // One XKB event type carries many kinds, and a state change may concern only the group, which
    // is not a flags change.
    if (xkb.any.xkb_type != XkbStateNotify || (xkb.state.changed & XkbModifierStateMask) == 0)
        return;
    // The focus test comes last because it costs several round trips to the server.
    if (! flagsEnabled_ || ! callbacks_.flags || ! focusInOwnWindow())
        return;

    TapJob job;
    job.kind = TapJob::Kind::flags;
    job.type = kBrimwellEventFlagsChanged;
    job.keycode = xkb.state.keycode;
    job.event.type = kBrimwellEventFlagsChanged;
    job.event.keycode = xkb.state.keycode;
    job.event.flags = xkb.state.mods;
    job.event.timestamp = xkb.state.time;
    sink_->deliver (job);
}

// Climbs from the focused window to the root, since the focus often sits on a child of a recorded
// window. None and PointerRoot are special values, not windows, and end the walk at once.
bool XTapConnection::focusInOwnWindow()
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus (display_, &focus, &revert);

    while (focus != None && focus != PointerRoot && focus != root_)
    {
        if (ownWindows_.count (focus) != 0)
            return true;

        Window rootReturn = 0, parent = None, *children = nullptr;
        unsigned count = 0;
        if (! XQueryTree (display_, focus, &rootReturn, &parent, &children, &count))
            return false;
        if (children != nullptr)
            XFree (children);
        focus = parent;
    }
    return false;
}

void XTapConnection::allow (const KeyEvent& key, int mode)
{
    if (lost_)
        return;
    XIAllowEvents (display_, key.device, mode, key.time);
    // Without the flush the request could wait in Xlib's buffer while the keyboard stays frozen.
    XFlush (display_);
}

void XTapConnection::setKeyTapEnabled (bool enable)
{
    if (lost_)
        return;
    // The sync brings in every event the server sent before this moment, and processEvents()
    // handles them under the old state before the switch.
    XSync (display_, False);
    processEvents();
    if (lost_ || enable == keyEnabled_)
        return;

    keyEnabled_ = enable;
    setGrabs (enable);
    // Waits until the server has carried out the grab changes, so they are in force on return.
    XSync (display_, False);
}

void XTapConnection::setFlagTapEnabled (bool enable)
{
    if (lost_)
        return;
    XSync (display_, False);
    processEvents();
    flagsEnabled_ = enable;
}

// Can be called repeatedly: the display pointer is cleared at the end, and a later call, such as
// the destructor's, returns at once.
void XTapConnection::shutdown()
{
    if (display_ == nullptr)
        return;

    if (! lost_)
    {
        // Held keys are replayed while the connection still works, so they reach their window and
        // are not lost.
        for (const auto& [device, held] : held_)
            allow (held.key, XIReplayDevice);
        XCloseDisplay (display_);
        unregisterConnection (display_);
    }
    // After a lost connection Xlib's state is unusable; the Display is left behind on purpose.
    display_ = nullptr;
    held_.clear();
    keyEnabled_ = false;
    flagsEnabled_ = false;
}

void XTapConnection::onConnectionLost (Display*, void* self)
{
    // Only sets the flag, as the display can't be used from here on. The other methods test it
    // before making requests.
    static_cast<XTapConnection*> (self)->lost_ = true;
}
} // namespace brimwell
