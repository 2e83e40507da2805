// The main window on a real (Xvfb) display: shown or kept hidden, and what its close button does.
#include "ControlClient.h"
#include "EngineProcess.h"
#include "EngineVersion.h"
#include "Polling.h"
#include "X11Probe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace
{
    const std::string title = EngineVersion::title;
    const std::string settingsTitle = "Audio Settings";

    std::unique_ptr<EngineProcess> startOnDisplay (std::vector<std::string> arguments, int requestPort = freeTcpPort())
    {
        arguments.insert (arguments.end(), { "-p", std::to_string (freeTcpPort()), "-r", std::to_string (requestPort) });
        EngineProcess::Options options { arguments, { { "DISPLAY", testDisplay() } }, {}, {} };
        auto engine = std::make_unique<EngineProcess> (options);
        EXPECT_TRUE (engine->waitForOutput ("Initialization finished", 20s));
        return engine;
    }

    using Polling::eventually;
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
    const int port = freeTcpPort();
    auto engine = startOnDisplay ({ "--invisible" }, port);
    RequestClient client (port);
    auto request = [&client] (const std::string& json) { return client.request (json).value_or (""); };
    const auto viewableDialogs = [&] { return probe->countViewable (settingsTitle, engine->pid()); };

    // Marker: a dialog the engine maps after start-up. The server handles one connection's
    // requests in order, so had the engine mapped its main window, that would show by now.
    ASSERT_EQ (request (R"({"cmd":"showSettings"})"), R"({"result": "ok"})");
    ASSERT_TRUE (eventually ([&] { return viewableDialogs() == 1; }));
    const auto window = probe->findWindow (title, engine->pid());
    ASSERT_TRUE (window.has_value());
    EXPECT_FALSE (probe->isViewable (*window));

    // Marker: the dialog's close message travels behind the window's, and the engine handles
    // its X events in order; a second dialog then proves its message loop still runs.
    const auto dialog = probe->findViewable (settingsTitle, engine->pid());
    ASSERT_TRUE (dialog.has_value());
    probe->pressCloseButton (*window);
    probe->pressCloseButton (*dialog);
    ASSERT_TRUE (eventually ([&] { return viewableDialogs() == 0; }));
    ASSERT_EQ (request (R"({"cmd":"showSettings"})"), R"({"result": "ok"})");
    EXPECT_TRUE (eventually ([&] { return viewableDialogs() == 1; })) << "closing an invisible engine's window hides it";
    EXPECT_TRUE (engine->isRunning());
    EXPECT_FALSE (probe->isViewable (*window));

    engine->sendSignal (SIGTERM);
    EXPECT_EQ (engine->waitForExit (20s), 0);
}

TEST_F (Window, CloseButtonRightAfterBringToFrontHidesTheWindowEveryTime)
{
    // The close message may reach the engine while it is busy drawing the window it has just
    // shown; it must be handled then too, not left waiting for some later X event.
    const int port = freeTcpPort();
    auto engine = startOnDisplay ({ "--invisible" }, port);
    RequestClient client (port);
    std::optional<unsigned long> window;
    ASSERT_TRUE (eventually ([&] { window = probe->findWindow (title, engine->pid()); return window.has_value(); }));

    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        ASSERT_EQ (client.request (R"({"cmd":"bringToFront"})").value_or (""), R"({"result": "ok"})");
        ASSERT_TRUE (eventually ([&] { return probe->isViewable (*window); }));
        probe->pressCloseButton (*window);
        ASSERT_TRUE (eventually ([&] { return ! probe->isViewable (*window); }));
    }

    EXPECT_EQ (client.request (R"({"cmd":"quit"})").value_or (""), R"({"result": "ok"})");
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
