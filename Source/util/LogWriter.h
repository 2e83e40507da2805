#pragma once
// The engine's logger. Threads that log only queue their line; a thread of its own writes the
// lines to standard error (or to a log file), so that no request, publishing or device thread
// ever waits for a reader that stopped reading. Lines that do not fit in the queue are counted,
// and the count is logged once writing works again.

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class LogWriter : public juce::Logger
{
public:
    /** Lines go to the file logger when one is given, otherwise to standard error. */
    explicit LogWriter (juce::FileLogger* fileLogger = nullptr, std::size_t capacity = 8192);
    /** Writes what is still queued, giving up on a reader that does not read within a bound. */
    ~LogWriter() override;

    void logMessage (const juce::String& message) override;

    /** Lines dropped so far because the queue was full. */
    std::uint64_t linesLost() const;

private:
    void run();
    /** Writes one line to standard error; false when it was given up while stopping. */
    bool writeToStandardError (const std::string& line);
    bool waitUntilWritable();

    juce::FileLogger* const fileLogger;
    const std::size_t capacity;

    mutable std::mutex mutex;
    std::condition_variable linesQueued;
    std::deque<std::string> lines;
    std::uint64_t lost = 0, lostReported = 0;
    bool stopping = false;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (LogWriter)
};
