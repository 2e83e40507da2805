// The engine binary's main window and window actions from outside: a screenshot of the window
// on the test run's Xvfb display read by content, the test sound in the captured JACK output,
// and every window action on a machine without a display.
#include "AudioAnalysis.h"
#include "AudioFiles.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "EngineVersion.h"
#include "JackCapture.h"
#include "JackServer.h"
#include "Polling.h"
#include "X11Probe.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    using Polling::eventually;

    /** The window's own pixels as the X server has them (xwd), converted by ImageMagick. */
    juce::Image screenshot (const std::string& display, unsigned long window, const juce::File& png)
    {
        // xwd writes the dump to its standard output and convert reads it through the pipe, so the
        // PNG is the only file made. The single quotes keep a path with spaces in one piece.
        const auto command = "xwd -silent -display " + display + " -id " + std::to_string (window)
                           + " | convert xwd:- png:'" + png.getFullPathName().toStdString() + "'";
        // A pipeline's status is that of its last command, here convert. The null image returned
        // on failure lets a caller polling with isValid simply try again.
        if (std::system (command.c_str()) != 0)
            return {};
        return juce::ImageFileFormat::loadFrom (png);
    }

    /** How many pixels of the area satisfy the predicate. */
    template <typename Predicate>
    int countPixels (const juce::Image& image, juce::Rectangle<int> area, Predicate predicate)
    {
        // Pixels beyond the image's edge read as transparent black, so an area that sticks out of
        // a smaller image counts fewer hits instead of failing.
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += predicate (image.getPixelAt (x, y)) ? 1 : 0;
        return count;
    }

    // Text is drawn anti-aliased over the dark background: strokes are red, not always pure red.
    bool isRed (juce::Colour c) { return c.getRed() > 120 && c.getRed() > 2 * c.getGreen() && c.getRed() > 2 * c.getBlue(); }
    // Green must lead by a fixed margin of 60, so greys and white never pass: (0, 160, 60) counts,
    // (150, 150, 150) does not.
    bool isGreen (juce::Colour c) { return c.getGreen() > 100 && c.getGreen() > c.getRed() + 60 && c.getGreen() > c.getBlue() + 60; }
}

// Brings the engine into a known state by requests (three loaded slots, slot 1 playing, a
// recording running), then polls screenshots until both marks show. The checks for what must not
// be drawn use that same last shot.
TEST (MainWindow, ScreenshotShowsTheSynthsSlotsAndRecordingByContent)
{
    const auto display = testDisplay();
    if (display.empty())
        GTEST_SKIP() << "VANTOREL_XVFB_DISPLAY is not set (scripts/test sets it)";
    X11Probe probe (display);
    ASSERT_TRUE (probe.isOpen());
    auto& server = JackServer::shared();
    ASSERT_TRUE (server.isRunning());

    AudioFiles::ScratchDirectory files;
    const std::string timGM = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    const LiveEngine::Ports ports;
    // The engine has to reach both the shared JACK server and the X display, so DISPLAY is added
    // to the environment the server hands its clients.
    auto environment = server.clientEnvironment();
    environment["DISPLAY"] = display;
    EngineProcess engine ({ { "-c", R"({"synths":[{"type":"dls"},{"type":"soundfont","soundfontPath":")" + timGM + "\"}]}",
                              "-p", std::to_string (ports.publish), "-r", std::to_string (ports.request) },
                            environment, {}, {} });
    ASSERT_TRUE (engine.waitForOutput ("Initialization finished", livenessBound));
    RequestClient client (ports.request);
    // A missing reply becomes an empty string, which fails the comparison with the expected text
    // instead of dereferencing an empty optional.
    auto request = [&client] (const std::string& json) { return client.request (json).value_or (""); };

    const char* names[] { "drums.wav", "strings.wav", "voice.wav" };
    // 48000 * 30 frames at 48000 Hz last 30 s, long enough for slot 1 to be still playing while
    // the window is polled.
    for (int slot = 0; slot < 3; ++slot)
    {
        const auto file = files.file (names[slot]);
        ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 48000 * 30, 48000.0, AudioFiles::sine (220.0, 0.1f, 48000.0)));
        ASSERT_EQ (request (R"({"cmd":"loadAudioFile","slot":)" + std::to_string (slot) + R"(,"path":")"
                            + file.getFullPathName().toStdString() + "\"}"),
                   R"({"result": "ok"})");
    }
    const auto take = files.file ("session take.wav");
    ASSERT_EQ (request (R"({"cmd":"initAudioRecording","path":")" + take.getFullPathName().toStdString() + "\"}"), R"({"result": "ok"})");
    // rfind with position 0 tests only the beginning of the reply, since what follows inside the
    // result object is not fixed here. Slot 1 and the recording file must have been set up by the
    // requests above.
    ASSERT_EQ (request (R"({"cmd":"scheduleRelative","data":[{"type":"startRecording"},{"type":"startPlayback","slot":1}]})").rfind ("{\"result\": {", 0), 0u);
    // 6569104 is 0x643C90, lowest byte first: note-on on channel 1 (0x90), key 60 (0x3C), velocity
    // 100 (0x64).
    ASSERT_EQ (request (R"({"cmd":"midi","synth":1,"data":6569104})"), R"({"result": "ok"})");
    // 44,000 bytes are far more than a WAV header, so audio data has reached the file.
    ASSERT_TRUE (eventually ([&] { return take.getSize() > 44 * 1000; })) << "the recording runs";

    std::optional<unsigned long> window;
    // Matching the process id as well as the title keeps another engine's window from being taken.
    // The window must be viewable before xwd can read its pixels.
    ASSERT_TRUE (eventually ([&] { window = probe.findWindow (EngineVersion::title, engine.pid()); return window && probe.isViewable (*window); }));

    // The status timer repaints every half second: the recording label turns red within a few.
    const auto png = juce::File (EngineProcess::binary()).getParentDirectory().getParentDirectory().getChildFile ("main-window.png");
    // Rectangles are x, y, width, height. Slot rows are 24 pixels apart from y = 190, so slot 1's
    // mark is sought from y = 220 and slot 0's from y = 197.
    const juce::Rectangle<int> recordingLabel (0, 390, 520, 30), playingMark (30, 190 + 24 + 6, 11, 13), stoppedMark (30, 190 + 7, 10, 10);
    juce::Image shot;
    // Everything is polled together because a shot may fall before the repaint; validity is tested
    // first, and the accepted shot stays in the outer variable.
    ASSERT_TRUE (eventually ([&]
    {
        shot = screenshot (display, *window, png);
        return shot.isValid() && countPixels (shot, recordingLabel, isRed) > 10 && countPixels (shot, playingMark, isGreen) > 20;
    })) << "see " << png.getFullPathName();
    EXPECT_EQ (shot.getWidth(), 520);
    EXPECT_EQ (shot.getHeight(), 420);
    EXPECT_EQ (countPixels (shot, stoppedMark, isGreen), 0) << "a loaded slot that does not play has no green mark";
    // The area ends at y = 380, above the recording label that starts at 390.
    EXPECT_EQ (countPixels (shot, juce::Rectangle<int> (0, 0, 520, 380), isRed), 0) << "red only for the recording";

    ASSERT_EQ (request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    EXPECT_EQ (engine.waitForExit (livenessBound), 0);
}

TEST (MainWindow, PlayTestSoundIsHeardInTheOutput)
{
    auto& server = JackServer::shared();
    ASSERT_TRUE (server.isRunning()) << "jackd with the dummy driver";
    JackCapture capture (server.name(), 10.0);
    ASSERT_TRUE (capture.isOpen());

    LiveEngine engine;
    ASSERT_TRUE (engine.waitUntilStarted());
    ASSERT_TRUE (capture.connectFrom (TestEngine::engineOutputs, livenessBound));
    RequestClient client (engine.ports.request);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);

    const double rate = capture.sampleRate();
    capture.start();
    ASSERT_TRUE (capture.waitForFrames ((int) (rate / 2), livenessBound));
    // Taken before the request is sent, so every frame up to here must be silent and the tone can
    // only start later. At 48000 Hz at least 24000 frames come before it and 72000 are awaited
    // after it.
    const int requestFrame = capture.framesRecorded();
    ASSERT_EQ (client.request (R"({"cmd":"playTestSound"})"), R"({"result": "ok"})");
    ASSERT_TRUE (capture.waitForFrames (requestFrame + (int) (1.5 * rate), livenessBound));

    const auto audio = capture.recorded();
    EXPECT_EQ (AudioAnalysis::peak (audio, 0, requestFrame), 0.0f) << "silence before the request";
    const auto onset = AudioAnalysis::firstSampleAbove (audio, 0.05f, requestFrame);
    ASSERT_TRUE (onset) << "peak after the request: " << AudioAnalysis::peak (audio, requestFrame, audio.getNumSamples() - requestFrame);

    // JUCE's test tone: 440 Hz, up to half scale, for a second.
    const double expectedPeriod = rate / 440.0;
    // Measures from 0.1 s to 0.5 s after the onset, clear of the tone's start and well inside its
    // one second.
    const int start = *onset + (int) (0.1 * rate);
    const int length = (int) (0.4 * rate);
    ASSERT_LE (start + length, audio.getNumSamples());
    // 10 cents are about 0.6 percent, or 2.5 Hz at 440 Hz.
    EXPECT_NEAR (AudioAnalysis::centsBetween (expectedPeriod, AudioAnalysis::medianPeriod (audio, start, length, expectedPeriod)), 0.0, 10.0);
    EXPECT_GT (AudioAnalysis::peak (audio, start, length), 0.3f);
    EXPECT_LE (AudioAnalysis::peak (audio, start, length), 0.51f);

    EXPECT_EQ (engine.quit(), 0);
}

TEST (MainWindow, WithoutADisplayEveryWindowActionRepliesOkAndLogs)
{
    LiveEngine engine;   // started without DISPLAY
    ASSERT_TRUE (engine.waitUntilStarted());
    RequestClient client (engine.ports.request);

    // A null log text means that only the reply is checked: the test sound needs no window, so no
    // line about a missing display is expected.
    const struct { const char* request; const char* logged; } actions[] {
        { R"({"cmd":"bringToFront"})",                     "No display: bringToFront does nothing" },
        { R"({"cmd":"hide"})",                             "No display: hide does nothing" },
        { R"({"cmd":"showSettings"})",                     "No display: showSettings does nothing" },
        { R"({"cmd":"showSettings","midiInputs":true})",   "No display: showSettings does nothing" },
        { R"({"cmd":"playTestSound"})",                    nullptr },
    };
    for (const auto& action : actions)
    {
        SCOPED_TRACE (action.request);
        EXPECT_EQ (client.request (action.request), R"({"result": "ok"})");
        if (action.logged != nullptr)
        {
            EXPECT_TRUE (engine.process().waitForOutput (action.logged, livenessBound, true));
        }
    }

    // Still serving, and it ends in order.
    EXPECT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);
    // Checked before quitting, so that an engine which died after its last reply is told apart
    // from one that ends badly.
    EXPECT_TRUE (engine.process().isRunning());
    EXPECT_EQ (engine.quit(), 0);
}
