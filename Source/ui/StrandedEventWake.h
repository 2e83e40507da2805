#pragma once
// Keeps X events from waiting unseen in the client library's queue while a window is shown
// (see the .cpp). A timer on the message thread; only for a process with a display.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

std::unique_ptr<juce::Timer> makeStrandedEventWake();

/** True when an X server answers (DISPLAY, else :0.0, as JUCE opens it). Makes no juce::Desktop. */
bool xDisplayAvailable();

/** Before the first window: makes the atoms a window manager would make exist on the X server
    (DISPLAY), so that JUCE's windows work on a bare server too. Does nothing without one. */
void internWindowManagerAtoms();
