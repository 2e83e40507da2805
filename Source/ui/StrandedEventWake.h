#pragma once
// Keeps X events from waiting unseen in the client library's queue while a window is shown
// (see the .cpp). A timer on the message thread; only for a process with a display.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace vantorel
{

std::unique_ptr<juce::Timer> makeStrandedEventWake();

} // namespace vantorel
