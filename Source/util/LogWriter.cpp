#include "util/LogWriter.h"

#include "util/Misc.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace
{
    // Once shutting down, a reader that takes no byte for this long is given up on.
    constexpr int stopWaitMs = 1000;
    constexpr int pollIntervalMs = 100;
}

LogWriter::LogWriter (juce::FileLogger* file, std::size_t queueCapacity)
    : fileLogger (file), capacity (queueCapacity), thread ([this] { run(); })
{
}

LogWriter::~LogWriter()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    linesQueued.notify_one();
    thread.join();
}

void LogWriter::logMessage (const juce::String& message)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (lines.size() >= capacity)
        {
            ++lost;
            return;
        }
        // There is room again: the count of what was dropped goes where the lines were.
        if (lost > lostReported)
        {
            lines.push_back (utcTimestamp() + "  " + std::to_string (lost - lostReported) + " log lines lost: the log was not being read");
            lostReported = lost;
        }
        lines.push_back (message.toStdString());
    }
    linesQueued.notify_one();
}

std::uint64_t LogWriter::linesLost() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return lost;
}

void LogWriter::run()
{
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        linesQueued.wait (lock, [this] { return stopping || ! lines.empty(); });
        if (lines.empty())
            return;

        std::string line = std::move (lines.front());
        lines.pop_front();
        lock.unlock();

        bool written = true;
        if (fileLogger != nullptr)
            fileLogger->logMessage (line);
        else
            written = writeToStandardError (line);

        lock.lock();
        if (! written)
        {
            // Shutting down behind a reader that does not read: what is left is dropped.
            lost += lines.size() + 1;
            lines.clear();
            return;
        }
    }
}

bool LogWriter::waitUntilWritable()
{
    int waitedWhileStopping = 0;
    for (;;)
    {
        pollfd descriptor { STDERR_FILENO, POLLOUT, 0 };
        const int ready = ::poll (&descriptor, 1, pollIntervalMs);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;

        const std::lock_guard<std::mutex> lock (mutex);
        if (stopping && (waitedWhileStopping += pollIntervalMs) >= stopWaitMs)
            return false;
    }
}

bool LogWriter::writeToStandardError (const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size())
    {
        if (! waitUntilWritable())
            return false;

        // A pipe that polls writable takes up to PIPE_BUF bytes without blocking.
        const auto chunk = std::min<std::size_t> (text.size() - done, PIPE_BUF);
        const auto written = ::write (STDERR_FILENO, text.data() + done, chunk);
        if (written < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return true;   // no standard error (closed, or its reader gone): nothing to wait for
        }
        done += (std::size_t) written;
    }
    return true;
}
