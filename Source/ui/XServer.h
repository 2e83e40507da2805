#pragma once

namespace vantorel
{

// The X server the windows use, asked before JUCE's Desktop exists. Main or message thread.

/** True when an X server answers (DISPLAY, else :0.0, as JUCE opens it). Makes no juce::Desktop. */
bool xDisplayAvailable();

/** Before the first window: makes the atoms a window manager would make exist on the X server
    (DISPLAY). JUCE writes properties named by them, and on a bare server without a window
    manager that write is a BadAtom error, which ends the process. Does nothing without a server. */
void internWindowManagerAtoms();

} // namespace vantorel
