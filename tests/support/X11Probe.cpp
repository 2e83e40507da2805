/*
 * Opens a connection of its own to an X display and answers questions about the windows there by
 * walking the tree recursively from the default root window. The walks compare the title and,
 * where asked, the process id, both read from window properties; the viewable queries then filter
 * those matches by map state. The methods share the one connection and use it unchecked, so
 * isOpen() has to be true before they are called. Nothing is cached: a window id can be stale by
 * the time it is used.
 */
#include "X11Probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <functional>

std::string testDisplay()
{
    const char* name = std::getenv ("VANTOREL_XVFB_DISPLAY");
    return name != nullptr ? name : "";
}

namespace
{
    /** Windows of other processes come and go while the probe walks the tree: a window gone
        between listing and reading it is simply skipped (the default handler exits). */
    int ignoreVanishedWindows (Display*, XErrorEvent*) { return 0; }
}

X11Probe::X11Probe (const std::string& displayName) : display (XOpenDisplay (displayName.c_str()))
{
    // Xlib keeps one error handler for the whole process, so this one also serves other
    // connections in the test binary and stays after the probe is gone.
    XSetErrorHandler (ignoreVanishedWindows);

    // A window manager makes these atoms exist; on a bare Xvfb the engine's windows would
    // otherwise advertise no close protocol at all.
    if (display != nullptr)
    {
        // False for only_if_exists makes the server create a missing atom.
        XInternAtom (display, "WM_PROTOCOLS", False);
        XInternAtom (display, "WM_DELETE_WINDOW", False);
        XSync (display, False);
    }
}

X11Probe::~X11Probe()
{
    if (display != nullptr)
        XCloseDisplay (display);
}

std::string X11Probe::windowTitle (unsigned long window)
{
    // The length of 1024 counts 32-bit units, so up to 4096 bytes are read. A window that is gone
    // or has no title gives an empty string.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::string title;
    // JUCE writes WM_NAME as UTF8_STRING, which XFetchName does not read.
    if (XGetWindowProperty (display, window, XA_WM_NAME, 0, 1024, False, AnyPropertyType,
                            &type, &format, &count, &remaining, &data) == Success && data != nullptr)
    {
        title.assign (reinterpret_cast<const char*> (data), count);
        XFree (data);
    }
    return title;
}

int X11Probe::windowProcess (unsigned long window)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    int pid = 0;
    const Atom netWmPid = XInternAtom (display, "_NET_WM_PID", False);
    if (XGetWindowProperty (display, window, netWmPid, 0, 1, False, XA_CARDINAL,
                            &type, &format, &count, &remaining, &data) == Success && data != nullptr)
    {
        // Success can come with no items, for instance when the property has another type. Xlib
        // hands out 32-bit items as longs, hence the cast.
        if (count == 1)
            pid = static_cast<int> (*reinterpret_cast<unsigned long*> (data));
        XFree (data);
    }
    return pid;
}

// Depth first, a window before its children, and the first match ends the walk. The process id is
// read only once the title matches.
std::optional<unsigned long> X11Probe::findWindow (const std::string& title, int processId)
{
    std::function<std::optional<Window> (Window)> search = [&] (Window window) -> std::optional<Window>
    {
        if (windowTitle (window) == title && (processId == 0 || windowProcess (window) == processId))
            return window;
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        std::optional<Window> result;
        // Returns zero for a window that has vanished; the walk then goes on with its siblings.
        if (XQueryTree (display, window, &root, &parent, &children, &count))
        {
            for (unsigned int i = 0; i < count && ! result; ++i)
                result = search (children[i]);
            if (children != nullptr)
                XFree (children);
        }
        return result;
    };
    return search (DefaultRootWindow (display));
}

int X11Probe::countWindows (const std::string& title)
{
    std::function<int (Window)> count = [&] (Window window)
    {
        // A match does not end the walk, so windows nested in it count too, whichever process made
        // them.
        int found = windowTitle (window) == title ? 1 : 0;
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree (display, window, &root, &parent, &children, &n))
        {
            for (unsigned int i = 0; i < n; ++i)
                found += count (children[i]);
            if (children != nullptr)
                XFree (children);
        }
        return found;
    };
    return count (DefaultRootWindow (display));
}

std::vector<unsigned long> X11Probe::windowsOf (const std::string& title, int processId)
{
    std::vector<unsigned long> found;
    std::function<void (Window)> search = [&] (Window window)
    {
        // Process id 0 is no wildcard here, unlike in findWindow: it matches windows without a
        // readable id.
        if (windowTitle (window) == title && windowProcess (window) == processId)
            found.push_back (window);
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree (display, window, &root, &parent, &children, &n))
        {
            for (unsigned int i = 0; i < n; ++i)
                search (children[i]);
            if (children != nullptr)
                XFree (children);
        }
    };
    search (DefaultRootWindow (display));
    return found;
}

int X11Probe::countViewable (const std::string& title, int processId)
{
    int count = 0;
    for (auto window : windowsOf (title, processId))
        count += isViewable (window) ? 1 : 0;
    return count;
}

std::optional<unsigned long> X11Probe::findViewable (const std::string& title, int processId)
{
    for (auto window : windowsOf (title, processId))
        if (isViewable (window))
            return window;
    return std::nullopt;
}

bool X11Probe::isViewable (unsigned long window)
{
    XWindowAttributes attributes {};
    // IsViewable requires the window's ancestors to be mapped as well; a vanished window gives
    // false.
    return XGetWindowAttributes (display, window, &attributes) && attributes.map_state == IsViewable;
}

void X11Probe::pressCloseButton (unsigned long window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long> (XInternAtom (display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent (display, window, False, NoEventMask, &event);
    // No reply is awaited, so without the flush the event could stay in Xlib's output buffer.
    XFlush (display);
}
