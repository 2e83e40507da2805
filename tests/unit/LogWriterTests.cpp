// The engine's logger: callers only queue their line, its own thread writes it to a log file or
// to standard error. Every line of many threads arrives, each thread's in its order. A reader of
// standard error that stops reading (here a pipe of one page that the test leaves full) holds no
// caller; the lines dropped meanwhile are counted, and the count is written once reading goes
// on; and stopping gives up on a reader that never reads again. A log file on a full disk loses
// whole lines only, counted where they would have been once the disk has room again; every line
// there ends with a line feed and begins with the time.
#include "Polling.h"
#include "SmallFileSystem.h"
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

using namespace vantorel;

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
    /** The time every line begins with, "YYYY-MM-DD HH:MM:SS" and two blanks (the writer adds it where it lacks). */
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  ";
}

TEST (LogWriter, EveryLineOfManyThreadsIsWrittenEachThreadsInItsOrder)
{
    TempDirectory directory;
    const auto file = directory.file ("engine.log");
    constexpr int numThreads = 4, perThread = 2000;
    {
        LogWriter writer (std::make_unique<WritableFile> (file, WritableFile::Mode::append), numThreads * perThread);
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

    const std::regex numbered (stamp + "thread ([0-9]+) line ([0-9]+)");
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
    ASSERT_TRUE (Polling::eventually ([&] { return standardError.text.find ("  after\n") != std::string::npos; },
                                      [&] { standardError.drain(); writer->logMessage ("after"); Polling::Pause {}(); }));
    const auto lostInAll = writer->linesLost();
    auto stopping = std::async (std::launch::async, [&] { writer.reset(); });
    ASSERT_TRUE (Polling::eventually ([&] { return stopping.wait_for (std::chrono::seconds (0)) == std::future_status::ready; },
                                      [&] { standardError.drain(); Polling::Pause {}(); }));
    standardError.drain();

    // The numbered lines in order; wherever some were dropped (also early on, while the writing
    // thread was still filling the pipe), the count of exactly those comes before the next line
    // that found room.
    const std::regex numberedLine (stamp + "line ([0-9]+) \\.+");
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
            ASSERT_TRUE (std::regex_match (line, std::regex (stamp + "after"))) << line;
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

TEST (LogWriter, AFullDiskLosesWholeLinesOnlyAndTheirCountComesWhereTheyWere)
{
    SmallFileSystem disk (1);
    ASSERT_TRUE (disk.isMounted()) << disk.whyNot();
    ASSERT_TRUE (disk.fillLeaving (6000));   // a page or two: some dozens of lines
    const auto log = disk.file ("engine.log");
    const auto linesInFile = [&]
    {
        const auto lines = juce::StringArray::fromLines (log.loadFileAsString());
        return std::count_if (lines.begin(), lines.end(), [] (const juce::String& line) { return line.contains ("  line "); });
    };

    const auto numbered = [] (int i) { return "line " + std::to_string (i) + " " + std::string (60 + i % 50, '.'); };
    constexpr int beforeRoom = 300, afterRoom = 20;
    {
        LogWriter writer (std::make_unique<WritableFile> (log, WritableFile::Mode::append), 10000);
        for (int i = 0; i < beforeRoom; ++i)
            writer.logMessage (numbered (i));
        // Every line tried: in the file, or lost.
        ASSERT_TRUE (Polling::eventually ([&] { return (int) writer.linesLost() + linesInFile() == beforeRoom; }))
            << writer.linesLost() << " lost, " << linesInFile() << " in the file";
        EXPECT_GT (writer.linesLost(), 0u) << "300 lines fitted in the last pages";
        disk.freeUp();
        for (int i = beforeRoom; i < beforeRoom + afterRoom; ++i)
            writer.logMessage (numbered (i));
    }

    const auto text = log.loadFileAsString().toStdString();
    ASSERT_FALSE (text.empty());
    EXPECT_EQ (text.find ('\r'), std::string::npos) << "lines end with a line feed alone";
    EXPECT_EQ (text.back(), '\n');

    const std::regex numberedLine (stamp + "line ([0-9]+) (\\.+)");
    const std::regex fileLost (stamp + "([0-9]+) log lines lost: the log file could not be written \\(No space left on device\\)");
    std::istringstream lines (text);
    int next = 0, written = 0, reports = 0;
    std::uint64_t counted = 0, pending = 0;
    for (std::string line; std::getline (lines, line);)
    {
        std::smatch found;
        if (std::regex_match (line, found, fileLost))
        {
            // While the disk is all but full a short count may fit where a longer line did not.
            pending += std::stoull (found[1]);
            counted += std::stoull (found[1]);
            ++reports;
            continue;
        }
        ASSERT_TRUE (std::regex_match (line, found, numberedLine)) << "a line glued or cut: " << line;
        const int i = std::stoi (found[1]);
        ASSERT_EQ (found[2].length(), (std::size_t) (60 + i % 50)) << "line " << i << " is whole";
        ASSERT_GE (i, next) << "in order";
        EXPECT_EQ ((std::uint64_t) (i - next), pending) << "the count before line " << i;
        pending = 0;
        next = i + 1;
        ++written;
    }
    std::cout << "[ figures  ] " << written << " lines written, " << counted << " counted as lost in " << reports << " lines" << std::endl;
    EXPECT_EQ (next, beforeRoom + afterRoom) << "the last lines, written once there was room";
    EXPECT_EQ ((std::uint64_t) written + counted, (std::uint64_t) (beforeRoom + afterRoom)) << "every line written or counted";
    EXPECT_GE (reports, 1);
}
