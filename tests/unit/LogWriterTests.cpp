// The engine's logger: callers only queue their line, its own thread writes it to a log file or
// to standard error. Every line of many threads arrives, each thread's in its order. A reader of
// standard error that stops reading (here a pipe of one page that the test leaves full) holds no
// caller; the lines dropped meanwhile are counted, and the count is written once reading goes
// on; and stopping gives up on a reader that never reads again.
#include "Polling.h"
#include "TestFiles.h"
#include "util/LogWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace TestEngine;

namespace
{
    /** Standard error as a small pipe that this test reads, or leaves full; put back at the end. */
    struct StandardErrorPipe
    {
        StandardErrorPipe()
        {
            int ends[2];
            if (pipe (ends) != 0)
                return;
            fcntl (ends[1], F_SETPIPE_SZ, 4096);
            fcntl (ends[0], F_SETFL, O_NONBLOCK);
            readEnd = ends[0];
            saved = dup (STDERR_FILENO);
            dup2 (ends[1], STDERR_FILENO);
            close (ends[1]);
        }

        ~StandardErrorPipe()
        {
            if (saved >= 0)
            {
                dup2 (saved, STDERR_FILENO);
                close (saved);
            }
            if (readEnd >= 0)
                close (readEnd);
        }

        /** Takes everything that has arrived. */
        void drain()
        {
            char chunk[65536];
            for (ssize_t got; (got = read (readEnd, chunk, sizeof (chunk))) > 0;)
                text.append (chunk, (std::size_t) got);
        }

        std::vector<std::string> lines() const
        {
            std::vector<std::string> result;
            std::istringstream in (text);
            for (std::string line; std::getline (in, line);)
                result.push_back (line);
            return result;
        }

        int readEnd = -1, saved = -1;
        std::string text;
    };

    /** Waits for a task that must end; when it does not, the pipe is read until it does, so
        that a fault fails the test instead of hanging it. */
    bool endsOnItsOwn (std::future<void>& task, StandardErrorPipe& standardError)
    {
        if (task.wait_for (livenessBound) == std::future_status::ready)
            return true;
        Polling::eventually ([&] { return task.wait_for (std::chrono::seconds (0)) == std::future_status::ready; },
                             [&] { standardError.drain(); Polling::Pause {}(); });
        return false;
    }

    const std::regex lostLine (R"(.*  ([0-9]+) log lines lost: the log was not being read)");
}

TEST (LogWriter, EveryLineOfManyThreadsIsWrittenEachThreadsInItsOrder)
{
    TempDirectory directory;
    const auto file = directory.file ("engine.log");
    juce::FileLogger fileLogger (file, {}, 0);
    constexpr int numThreads = 4, perThread = 2000;
    {
        LogWriter writer (&fileLogger, numThreads * perThread);
        std::vector<std::thread> callers;
        for (int t = 0; t < numThreads; ++t)
            callers.emplace_back ([&writer, t]
            {
                for (int i = 0; i < perThread; ++i)
                    writer.logMessage ("thread " + juce::String (t) + " line " + juce::String (i));
            });
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ (writer.linesLost(), 0u) << "the queue had room for every line";
    }   // stopping writes what is still queued

    const std::regex numbered ("thread ([0-9]+) line ([0-9]+)\r?");
    std::map<int, int> next;
    int count = 0;
    for (const auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
    {
        std::smatch found;
        const auto text = line.toStdString();
        if (! std::regex_match (text, found, numbered))
            continue;
        const int thread = std::stoi (found[1]), i = std::stoi (found[2]);
        ASSERT_EQ (i, next[thread]++) << "thread " << thread;
        ++count;
    }
    EXPECT_EQ (count, numThreads * perThread);
}

TEST (LogWriter, AReaderThatStopsReadingHoldsNoCallerAndItsLossIsCountedOnceItReadsAgain)
{
    StandardErrorPipe standardError;
    ASSERT_GE (standardError.readEnd, 0);
    auto writer = std::make_unique<LogWriter> (nullptr, 64);

    // Far more than the pipe and the queue hold, while nobody reads.
    constexpr int lineCount = 3000;
    const auto numbered = [] (int i) { return "line " + std::to_string (i) + " " + std::string (80, '.'); };
    auto logging = std::async (std::launch::async, [&] { for (int i = 0; i < lineCount; ++i) writer->logMessage (numbered (i)); });
    ASSERT_TRUE (endsOnItsOwn (logging, standardError)) << "a caller waited for the reader";
    const auto lostUnread = writer->linesLost();
    EXPECT_GT (lostUnread, 0u);

    // Reading again: the first line that finds room in the queue brings the count before it.
    ASSERT_TRUE (Polling::eventually ([&] { return standardError.text.find ("\nafter\n") != std::string::npos; },
                                      [&] { standardError.drain(); writer->logMessage ("after"); Polling::Pause {}(); }));
    const auto lostInAll = writer->linesLost();
    auto stopping = std::async (std::launch::async, [&] { writer.reset(); });
    ASSERT_TRUE (Polling::eventually ([&] { return stopping.wait_for (std::chrono::seconds (0)) == std::future_status::ready; },
                                      [&] { standardError.drain(); Polling::Pause {}(); }));
    standardError.drain();

    // The numbered lines in order; wherever some were dropped (also early on, while the writing
    // thread was still filling the pipe), the count of exactly those comes before the next line
    // that found room.
    const std::regex numberedLine ("line ([0-9]+) \\.+");
    int written = 0, last = -1;
    std::uint64_t pendingReport = 0, reported = 0, afterLines = 0;
    for (const auto& line : standardError.lines())
    {
        std::smatch found;
        if (std::regex_match (line, found, lostLine))
        {
            EXPECT_EQ (pendingReport, 0u) << "one count for each gap";
            pendingReport = std::stoull (found[1]);
            reported += pendingReport;
        }
        else if (std::regex_match (line, found, numberedLine))
        {
            const int i = std::stoi (found[1]);
            ASSERT_EQ (afterLines, 0u) << "line " << i << " came after the later ones";
            ASSERT_GT (i, last) << "in order, none twice";
            EXPECT_EQ ((std::uint64_t) (i - last - 1), pendingReport) << "the count before line " << i;
            pendingReport = 0;
            last = i;
            ++written;
        }
        else
        {
            ASSERT_EQ (line, "after");
            if (afterLines++ == 0)
            {
                EXPECT_GE (pendingReport, (std::uint64_t) (lineCount - 1 - last)) << "the count before the first line after the gap";
            }
            pendingReport = 0;
        }
    }
    EXPECT_GT (afterLines, 0u);
    EXPECT_EQ ((std::uint64_t) written + lostUnread, (std::uint64_t) lineCount) << "every line written or counted";
    EXPECT_LE (reported, lostInAll);
}

TEST (LogWriter, StoppingGivesUpOnAReaderThatNeverReadsAgain)
{
    StandardErrorPipe standardError;
    ASSERT_GE (standardError.readEnd, 0);
    auto writer = std::make_unique<LogWriter> (nullptr, 64);
    // Queued lines longer than any pipe holds: the writing thread is left waiting for room.
    for (int i = 0; i < 64; ++i)
        writer->logMessage (juce::String::repeatedString ("x", 2000));

    auto stopping = std::async (std::launch::async, [&] { writer.reset(); });
    EXPECT_TRUE (endsOnItsOwn (stopping, standardError)) << "stopping waited for a reader that does not read";
}
