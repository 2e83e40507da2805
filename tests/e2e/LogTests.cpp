// The engine's log as a user reads it: every line, standard error's and the log file's alike,
// begins with the UTC time and ends with a line feed, also the lines of device changes, of
// scheduled functions and of texts of several lines. A log file on a full disk loses whole lines
// only, and says how many once there is room again.
#include "ControlClient.h"
#include "JackFixture.h"
#include "SmallFileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using TestEngine::SmallFileSystem;

namespace
{
    const std::regex stampedLine ("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  .*");

    /** Two time messages: what was scheduled to be logged within the next few ms has been. */
    void waitHalfASecondOfEngineTime (LiveEngine& engine)
    {
        Subscriber subscriber (engine.ports.publish);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; }));
    }

    /** Requests whose log lines used to come without the time. */
    void logDeviceChangesAndScheduledTexts (LiveEngine& engine)
    {
        RequestClient client (engine.ports.request);
        for (const char* request : { R"({"cmd":"restartAudio"})", R"({"cmd":"setDevices","audioInput":true})",
                                     R"({"cmd":"scheduleFunction","time":0,"str":"first line\nsecond line"})",
                                     R"({"cmd":"config"})", R"({"cmd":"cancelGroup"})" })
            ASSERT_TRUE (client.request (request)) << request;
        waitHalfASecondOfEngineTime (engine);
    }

    void expectEveryLineStamped (const std::string& log)
    {
        EXPECT_EQ (log.find ('\r'), std::string::npos) << "a line ends with a carriage return";
        std::istringstream lines (log);
        int count = 0;
        bool restart = false, multiLine = false, keyed = false;
        for (std::string line; std::getline (lines, line); ++count)
        {
            EXPECT_TRUE (std::regex_match (line, stampedLine)) << "no time: " << line;
            restart = restart || line.find ("  restartAudio: Done") != std::string::npos;
            multiLine = multiLine || line.find ("  second line") != std::string::npos;
            keyed = keyed || line.find ("  missingParam  (\"group\")") != std::string::npos;
        }
        EXPECT_GT (count, 20);
        EXPECT_TRUE (restart && multiLine && keyed) << log;
    }
}

class Log : public OnJackServer {};

TEST_F (Log, EveryLineBeginsWithTheTimeAndEndsWithALineFeed)
{
    TestEngine::TempDirectory directory;
    const auto logFile = directory.path ("engine.log");
    {
        LiveEngine engine ({ "--log-file=" + logFile, "-c", LiveEngine::soundfontConfiguration() });
        ASSERT_TRUE (engine.waitUntilStarted());
        logDeviceChangesAndScheduledTexts (engine);
        ASSERT_EQ (engine.quit(), 0);
    }
    expectEveryLineStamped (EngineProcess::readFile (logFile));

    LiveEngine toStandardError ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (toStandardError.waitUntilStarted());
    logDeviceChangesAndScheduledTexts (toStandardError);
    ASSERT_EQ (toStandardError.quit(), 0);
    expectEveryLineStamped (toStandardError.process().standardError());
}

TEST_F (Log, ALogFileOnAFullDiskLosesWholeLinesAndCountsThem)
{
    SmallFileSystem disk (2);
    ASSERT_TRUE (disk.isMounted()) << disk.whyNot();
    LiveEngine engine ({ "--log-file=" + disk.path ("engine.log"), "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    RequestClient client (engine.ports.request);
    ASSERT_TRUE (client.request (R"({"cmd":"version"})"));
    ASSERT_TRUE (disk.fillLeaving (8000));

    // 300 lines of about 100 bytes, logged as they fall due; room for some dozens.
    constexpr int total = 300;
    for (int i = 0; i < total; ++i)
        ASSERT_TRUE (client.request (R"({"cmd":"scheduleFunction","time":)" + std::to_string (i / 10) + R"(,"str":"numbered )"
                                     + std::to_string (i) + " " + std::string (70, '.') + "\"}"));
    waitHalfASecondOfEngineTime (engine);
    disk.freeUp();
    ASSERT_EQ (engine.quit(), 0);

    const auto log = EngineProcess::readFile (disk.path ("engine.log"));
    const std::regex numbered ("[0-9: -]{19}  numbered ([0-9]+) \\.{70}");
    const std::regex lost ("[0-9: -]{19}  ([0-9]+) log lines lost: the log file could not be written \\(No space left on device\\)");
    std::istringstream lines (log);
    int written = 0, counted = 0;
    for (std::string line; std::getline (lines, line);)
    {
        std::smatch found;
        if (std::regex_match (line, found, numbered))
            ++written;
        else if (std::regex_match (line, found, lost))
            counted += std::stoi (found[1]);
        else
            EXPECT_TRUE (std::regex_match (line, stampedLine) && line.find ("numbered") == std::string::npos) << "a line cut or glued: " << line;
    }
    std::cout << "[ figures  ] " << written << " of " << total << " lines written, " << counted << " counted as lost (and the lines around them)" << std::endl;
    EXPECT_GT (counted, 0);
    EXPECT_GE (written + counted, total) << "every line written or counted";
}
