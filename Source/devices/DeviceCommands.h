#pragma once
// The device commands: request parameters read and checked on the responder thread, the work
// handed to the audio devices (which carry it out on the message thread while the responder
// waits) or to the status publisher. Registered into the device section of the command table
// during construction, before the responder thread starts.

#include "control/CommandTable.h"

#include <functional>
#include <string>

namespace vantorel
{

class AudioDevices;

namespace DeviceCommands
{
    struct Targets
    {
        AudioDevices& devices;
        std::function<bool (const std::string&)> publish;   // any thread
        std::function<void (int)> publishInputLevel;        // message thread work; 0 stops
    };

    void registerInto (CommandTable& table, Targets targets);
}

} // namespace vantorel
