#pragma once
// What the engine's commands ask of the process that shows the engine: its window actions. The
// window side implements it; an engine without one (a bounce's, a test's) logs that the action
// is not implemented. Called on the responder thread: an implementation hands the work to the
// message thread and waits for it.

class HostServices
{
public:
    virtual ~HostServices() = default;

    virtual void bringToFront() = 0;
    virtual void hide() = 0;
    virtual void showSettings (bool showMidiInputs) = 0;
};
