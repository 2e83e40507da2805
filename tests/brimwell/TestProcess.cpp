/*
 * Runs child processes for the tests and makes sure each one started is also waited for. A
 * helper's output travels through two pipes that are drained together until both close, and only
 * then is its exit status collected. The Xvfb server instead reports its display number through
 * one inherited pipe, and lives until it is killed or its owner is destroyed. Both paths build
 * their argument array the same way and depend on the parent closing its own write ends.
 */
#include "TestProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brimwell::test
{
namespace
{
// The pointers refer into the strings of argv, which must stay alive and unchanged until exec. The
// closing null marks the end of the list for execvp.
std::vector<char*> argumentPointers (const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& argument : argv)
        pointers.push_back (const_cast<char*> (argument.c_str()));
    pointers.push_back (nullptr);
    return pointers;
}

// Both pipes are polled at once, because a child blocked on a full stderr pipe would never finish
// the stdout that a sequential reader waits for.
void readBoth (int outFd, int errFd, std::string& out, std::string& err)
{
    pollfd fds[] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 } };
    std::string* sinks[] = { &out, &err };
    int open = 2;
    while (open > 0)
    {
        if (poll (fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read (fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                sinks[i]->append (buffer, size_t (got));
            else if (got == 0 || errno != EINTR)
            {
                close (fds[i].fd);
                // poll ignores entries with a negative descriptor, so the finished stream drops
                // out while the other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}
} // namespace

ProcessResult runProcess (const std::vector<std::string>& argv)
{
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe2 (outPipe, O_CLOEXEC) != 0 || pipe2 (errPipe, O_CLOEXEC) != 0)
        return result;

    const pid_t pid = fork();
    if (pid == 0)
    {
        // The duplicates do not inherit close-on-exec, so of the pipe ends only these two survive
        // into the new program.
        dup2 (outPipe[1], STDOUT_FILENO);
        dup2 (errPipe[1], STDERR_FILENO);
        auto pointers = argumentPointers (argv);
        execvp (pointers[0], pointers.data());
        // Reached only when execvp failed. The text goes through the pipe into result.err, and
        // _exit avoids running the parent's exit handlers in the copy.
        std::fprintf (stderr, "cannot run %s: %s\n", pointers[0], std::strerror (errno));
        _exit (127);
    }

    // While the parent held a write end, the reads would never see the end of the stream.
    close (outPipe[1]);
    close (errPipe[1]);
    readBoth (outPipe[0], errPipe[0], result.out, result.err);

    int status = 0;
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED (status))
        result.exitCode = WEXITSTATUS (status);
    return result;
}

std::string lineValue (const std::string& output, const std::string& key, bool* found)
{
    std::istringstream lines (output);
    std::string line, value;
    bool seen = false;
    while (std::getline (lines, line))
    {
        // Comparing the blank as well keeps key "a" from matching a line "ab 1". Later matches
        // overwrite earlier ones.
        if (line.compare (0, key.size() + 1, key + " ") == 0)
        {
            value = line.substr (key.size() + 1);
            seen = true;
        }
        else if (line == key)
        {
            value.clear();
            seen = true;
        }
    }
    if (found != nullptr)
        *found = seen;
    return value;
}

std::string readFile (const std::string& path)
{
    std::ifstream file (path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

XvfbServer::XvfbServer (const std::vector<std::string>& extraArguments)
{
    int ready[2];
    if (pipe2 (ready, O_CLOEXEC) != 0)
        return;

    std::vector<std::string> argv { "Xvfb", "-displayfd", std::to_string (ready[1]), "-nolisten", "tcp",
                                     "-noreset", "-screen", "0", "640x480x24" };
    argv.insert (argv.end(), extraArguments.begin(), extraArguments.end());

    pid_ = fork();
    if (pid_ == 0)
    {
        prctl (PR_SET_PDEATHSIG, SIGTERM); // never outlive the test
        // Xvfb gets this descriptor by number, so it must stay open across exec.
        fcntl (ready[1], F_SETFD, 0);
        const int devNull = ::open ("/dev/null", O_RDWR);
        dup2 (devNull, STDOUT_FILENO);
        dup2 (devNull, STDERR_FILENO);
        auto pointers = argumentPointers (argv);
        execvp (pointers[0], pointers.data());
        _exit (127);
    }
    // If Xvfb dies early, the read below now ends instead of blocking, and display_ stays empty.
    close (ready[1]);

    std::string number;
    char c = 0;
    while (read (ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close (ready[0]);

    if (! number.empty())
        display_ = ":" + number;
}

XvfbServer::~XvfbServer()
{
    kill();
}

void XvfbServer::kill()
{
    // Makes a second call harmless, and keeps -1 from reaching ::kill, where it would address
    // every process the test may signal.
    if (pid_ <= 0)
        return;
    ::kill (pid_, SIGTERM);
    int status = 0;
    while (waitpid (pid_, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid_ = -1;
}
} // namespace brimwell::test
