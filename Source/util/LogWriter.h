#pragma once
// The engine's logger. Threads that log only queue their line; a thread of its own writes the
// lines to standard error (or to a log file), so that no request, publishing or device thread
// ever waits for a reader that stopped reading. Lines that do not fit in the queue are counted,
// and the count is logged once writing works again. In a log file every line ends with a line
// feed; a line the file cannot take (a full disk) is cut off again, whole, and counted, and the
// count is written where the lines would have been once the file takes lines again. A line that
// comes without the time (JUCE's own) gets it here.

#include "util/WritableFile.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vantorel
{

class LogWriter : public juce::Logger
{
public:
    /** Lines go to the file when one is given (opened to append), otherwise to standard error. */
    explicit LogWriter (std::unique_ptr<WritableFile> file = {}, std::size_t capacity = 8192);
    /** Writes what is still queued, giving up on a reader that does not read within a bound. */
    ~LogWriter() override;

    void logMessage (const juce::String& message) override;

    /** Lines dropped so far because the queue was full or the file took no more. */
    std::uint64_t linesLost() const;

private:
    void run();
    /** Writes one line to standard error; false when it was given up while stopping. */
    bool writeToStandardError (const std::string& line);
    bool waitUntilWritable();
    /** Writes the line to the file, first the count of those the file did not take. */
    void writeToFile (const std::string& line);
    /** The line and its line feed, or nothing: what a failed write left is cut off. */
    bool appendToFile (const std::string& line);

    const std::unique_ptr<WritableFile> file;
    const std::size_t capacity;

    mutable std::mutex mutex;
    std::condition_variable linesQueued;
    std::deque<std::string> lines;
    std::uint64_t lost = 0, lostReported = 0;
    std::uint64_t fileLost = 0;        // guarded by mutex; written by the writing thread
    std::uint64_t fileLostPending = 0; // the writing thread's: not yet reported in the file
    juce::String fileError;            // the writing thread's
    bool stopping = false;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (LogWriter)
};

} // namespace vantorel
