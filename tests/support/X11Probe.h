#pragma once
// Looks at the engine's top-level window on a test X display from outside the engine.

#include <optional>
#include <string>
#include <vector>

class X11Probe
{
public:
    explicit X11Probe (const std::string& displayName);
    ~X11Probe();

    bool isOpen() const noexcept { return display != nullptr; }

    /** The window with exactly this title; with a process id, only one that process made
        (a window of an engine that just ended may linger for a moment). */
    std::optional<unsigned long> findWindow (const std::string& title, int processId = 0);
    /** How many windows anywhere in the tree carry exactly this title. */
    int countWindows (const std::string& title);
    bool isViewable (unsigned long window);
    /** The viewable windows with exactly this title that the process made. */
    int countViewable (const std::string& title, int processId);
    /** One viewable window with exactly this title that the process made. */
    std::optional<unsigned long> findViewable (const std::string& title, int processId);
    /** What a window manager sends when the title bar's close button is pressed. */
    void pressCloseButton (unsigned long window);

private:
    std::string windowTitle (unsigned long window);
    int windowProcess (unsigned long window);
    std::vector<unsigned long> windowsOf (const std::string& title, int processId);

    struct _XDisplay* display = nullptr;
};

/** The Xvfb display that the test run started (VANTOREL_XVFB_DISPLAY), or empty. */
std::string testDisplay();
