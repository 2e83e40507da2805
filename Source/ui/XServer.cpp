// The X declarations are needed here only.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "ui/XServer.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vantorel
{

bool xDisplayAvailable()
{
    // JUCE's window system alone: the Desktop would start a child process (gsettings, for a
    // theme) as it is made, and an engine without a display shows nothing to theme.
    auto* windowSystem = juce::XWindowSystem::getInstance();
    return windowSystem != nullptr && windowSystem->getDisplay() != nullptr;
}

void internWindowManagerAtoms()
{
    auto* x = juce::X11Symbols::getInstance();
    if (x == nullptr || ! x->loadAllSymbols())
        return;
    if (auto* display = x->xOpenDisplay (nullptr))
    {
        for (auto* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE",
                            "WM_CHANGE_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE" })
            x->xInternAtom (display, name, False);
        x->xSync (display, False);
        x->xCloseDisplay (display);
    }
}

} // namespace vantorel
