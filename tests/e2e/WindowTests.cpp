// The main window on a real (Xvfb) display: shown or kept hidden, and what its close button does.
#include "ControlClient.h"
#include "EngineProcess.h"
#include "X11Probe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace
{
    const std::string title = "Vantorel 2.0.19";

    std::unique_ptr<EngineProcess> startOnDisplay (std::vector<std::string> arguments, int requestPort = freeTcpPort())
    {
        arguments.insert (arguments.end(), { "-p", std::to_string (freeTcpPort()), "-r", std::to_string (requestPort) });
        EngineProcess::Options options { arguments, { { "DISPLAY", testDisplay() } }, {}, {} };
        auto engine = std::make_unique<EngineProcess> (options);
        EXPECT_TRUE (engine->waitForOutput ("Initialization finished", 20s));
        return engine;
    }

    /** Polls until the predicate holds or 10 s pass (the window system's work is asynchronous). */
    template <typename Predicate>
    bool eventually (Predicate predicate)
    {
        for (int i = 0; i < 500; ++i)
        {
            if (predicate())
                return true;
            std::this_thread::sleep_for (20ms);
        }
        return false;
    }
}

class Window : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testDisplay().empty())
            GTEST_SKIP() << "VANTOREL_XVFB_DISPLAY is not set (scripts/test sets it)";
        probe = std::make_unique<X11Probe> (testDisplay());
        ASSERT_TRUE (probe->isOpen());
    }

    std::unique_ptr<X11Probe> probe;
};

TEST_F (Window, ShownAtStartAndCloseButtonQuits)
{
    auto engine = startOnDisplay ({});
    std::optional<unsigned long> window;
    ASSERT_TRUE (eventually ([&] { window = probe->findWindow (title, engine->pid()); return window && probe->isViewable (*window); }));

    probe->pressCloseButton (*window);
    EXPECT_EQ (engine->waitForExit (20s), 0);
    EXPECT_NE (engine->standardError().find ("Quitting..."), std::string::npos);
}

TEST_F (Window, InvisibleKeepsTheWindowHiddenAndCloseButtonOnlyHides)
{
    auto engine = startOnDisplay ({ "--invisible" });
    std::this_thread::sleep_for (300ms);
    const auto window = probe->findWindow (title, engine->pid());
    EXPECT_FALSE (window && probe->isViewable (*window));

    if (window)
    {
        probe->pressCloseButton (*window);
        std::this_thread::sleep_for (300ms);
        EXPECT_TRUE (engine->isRunning()) << "closing an invisible engine's window hides it";
    }
    engine->sendSignal (SIGTERM);
    EXPECT_EQ (engine->waitForExit (20s), 0);
}

TEST_F (Window, HostCommandsShowAndHideTheWindow)
{
    const int port = freeTcpPort();
    auto engine = startOnDisplay ({ "--invisible" }, port);
    RequestClient client (port);
    auto request = [&client] (const std::string& json) { return client.request (json).value_or (""); };
    std::optional<unsigned long> window;
    ASSERT_TRUE (eventually ([&] { window = probe->findWindow (title, engine->pid()); return window.has_value(); }));
    EXPECT_FALSE (probe->isViewable (*window));

    EXPECT_EQ (request (R"({"cmd":"bringToFront"})"), R"({"result": "ok"})");
    EXPECT_TRUE (eventually ([&] { return probe->isViewable (*window); }));
    EXPECT_EQ (request (R"({"cmd":"hide"})"), R"({"result": "ok"})");
    EXPECT_TRUE (eventually ([&] { return ! probe->isViewable (*window); }));
    EXPECT_EQ (request (R"({"cmd":"bringToFront"})"), R"({"result": "ok"})");
    EXPECT_TRUE (eventually ([&] { return probe->isViewable (*window); }));

    // Shown by the host, the close button of an invisible engine hides the window again.
    probe->pressCloseButton (*window);
    EXPECT_TRUE (eventually ([&] { return ! probe->isViewable (*window); }));
    EXPECT_TRUE (engine->isRunning());

    // Each request opens a (modal) dialog of its own.
    EXPECT_EQ (request (R"({"cmd":"showSettings"})"), R"({"result": "ok"})");
    EXPECT_EQ (request (R"({"cmd":"showSettings","midiInputs":true})"), R"({"result": "ok"})");
    EXPECT_TRUE (eventually ([&] { return probe->countWindows ("Audio Settings") == 2; }));

    EXPECT_EQ (request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    EXPECT_EQ (engine->waitForExit (20s), 0);
}
