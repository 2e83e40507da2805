#pragma once
// The engine's version as the build gives it (the project's version), in the forms the engine
// shows it: tests compare with these, so that a new version changes no test.

#include <string>

#ifndef VANTOREL_VERSION
 #error "VANTOREL_VERSION comes with the engine library"
#endif

namespace EngineVersion
{
    inline const std::string number { VANTOREL_VERSION };
    /** The reply to {"cmd":"version"}. */
    inline const std::string reply { R"({"result": ")" VANTOREL_VERSION R"("})" };
    /** The main window's title and the first line the engine prints. */
    inline const std::string title { "Vantorel " VANTOREL_VERSION };
}
