// Sound from the running engine, captured from its JACK output ports and measured in the samples.
#include "AudioAnalysis.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "EngineVersion.h"
#include "JackCapture.h"
#include "JackServer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vantorel;

using namespace std::chrono_literals;

// The capture client is opened before the engine and connected once the engine's ports exist.
// Recording begins only after the version request is answered, so the first recorded second shows
// an idle engine.
TEST (AudioOutput, MidiNoteToASoundfontSynthIsHeardAfterSilence)
{
    auto& server = JackServer::shared();
    ASSERT_TRUE (server.isRunning()) << "jackd with the dummy driver";
    JackCapture capture (server.name(), 20.0);
    ASSERT_TRUE (capture.isOpen());

    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    ASSERT_TRUE (capture.connectFrom (TestEngine::engineOutputs, livenessBound));
    RequestClient client (engine.ports.request);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);

    const double rate = capture.sampleRate();
    const int silenceFrames = static_cast<int> (rate);
    capture.start();
    ASSERT_TRUE (capture.waitForFrames (silenceFrames, livenessBound));

    // Middle C, velocity 100, on channel 1 of synth 0; held for a second.
    const int requestFrame = capture.framesRecorded();
    // Status 144 is 0x90, note on; the release below sends 128, which is 0x80, note off. The
    // channel travels in its own member, counted from 0.
    ASSERT_EQ (client.request (R"({"cmd":"midi","st":144,"ch":0,"d1":60,"d2":100})"), R"({"result": "ok"})");
    ASSERT_TRUE (capture.waitForFrames (requestFrame + static_cast<int> (rate), livenessBound));
    EXPECT_EQ (client.request (R"({"cmd":"midi","st":128,"ch":0,"d1":60,"d2":0})"), R"({"result": "ok"})");

    const auto audio = capture.recorded();
    // The frame count was read before the request was sent, so the note cannot fall into this
    // range and exact zero can be demanded.
    EXPECT_EQ (AudioAnalysis::peak (audio, 0, requestFrame), 0.0f) << "silence before the request";

    const auto onset = AudioAnalysis::firstSampleAbove (audio, 0.01f, requestFrame);
    ASSERT_TRUE (onset) << "peak after the request: " << AudioAnalysis::peak (audio, requestFrame, audio.getNumSamples() - requestFrame);

    // The note, not just any noise: its fundamental is middle C.
    const double expectedPeriod = rate / 261.6256;
    // Skips the first tenth of a second, where the attack would disturb the measurement, then
    // takes 0.4 s of the held note: 4800 and 19200 frames at 48 kHz.
    const int start = *onset + static_cast<int> (0.1 * rate);
    const int length = static_cast<int> (0.4 * rate);
    ASSERT_LE (start + length, audio.getNumSamples());
    const double period = AudioAnalysis::measurePeriod (audio, start, length, expectedPeriod);
    // At 48 kHz the period is about 183.5 samples, and 25 cents is about 2.7 of them. A
    // neighbouring semitone, 100 cents away, fails.
    EXPECT_NEAR (AudioAnalysis::centsBetween (expectedPeriod, period), 0.0, 25.0) << "period " << period;

    EXPECT_EQ (engine.quit(), 0);
}
