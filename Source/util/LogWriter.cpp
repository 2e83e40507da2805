#include "util/LogWriter.h"

#include "util/Log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vantorel
{

namespace
{
    // Once shutting down, a reader that takes no byte for this long is given up on.
    constexpr int stopWaitMs = 1000;
    constexpr int pollIntervalMs = 100;
}

LogWriter::LogWriter (std::unique_ptr<WritableFile> logFile, std::size_t queueCapacity)
    : file (std::move (logFile)), capacity (queueCapacity), thread ([this] { run(); })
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
        lines.push_back ((startsWithTimestamp (message) ? message : withTimestamps (message)).toStdString());
    }
    linesQueued.notify_one();
}

std::uint64_t LogWriter::linesLost() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return lost + fileLost;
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
        if (file != nullptr)
            writeToFile (line);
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

void LogWriter::writeToFile (const std::string& line)
{
    if (fileLostPending > 0)
    {
        const auto report = utcTimestamp() + "  " + std::to_string (fileLostPending)
                            + " log lines lost: the log file could not be written (" + fileError.toStdString() + ")";
        if (appendToFile (report))
            fileLostPending = 0;
    }

    if (fileLostPending == 0 && appendToFile (line))
        return;

    // This line waits no more than the ones before it: it is counted with them.
    fileError = file->getLastError();
    ++fileLostPending;
    const std::lock_guard<std::mutex> lock (mutex);
    ++fileLost;
}

bool LogWriter::appendToFile (const std::string& line)
{
    const auto end = file->getPosition();
    if (file->write ((line + "\n").data(), line.size() + 1))
        return true;
    // A line cut short would be glued to the next one.
    file->truncate (end);
    return false;
}

} // namespace vantorel
