// Child processes for the Brimwell tests: running helpers (also inside namespaces via unshare)
// and owning an Xvfb server.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace brimwell::test
{
struct ProcessResult
{
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with the given arguments and waits for it.
ProcessResult runProcess (const std::vector<std::string>& argv);

// The value of "KEY value" on the last line starting with KEY, or "" with found = false.
std::string lineValue (const std::string& output, const std::string& key, bool* found = nullptr);

std::string readFile (const std::string& path);

// An Xvfb of the test's own, on a display number it picks itself (-displayfd).
class XvfbServer
{
public:
    explicit XvfbServer (const std::vector<std::string>& extraArguments = {});
    ~XvfbServer();
    XvfbServer (const XvfbServer&) = delete;
    XvfbServer& operator= (const XvfbServer&) = delete;

    bool running() const { return pid_ > 0 && ! display_.empty(); }
    const std::string& display() const { return display_; }
    void kill();

private:
    pid_t pid_ = -1;
    std::string display_;
};
} // namespace brimwell::test
