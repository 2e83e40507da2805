// The device commands on a test device: exact replies for the parameter cases, the device
// snapshot, the settings file written by one component and read by the next, and a device that
// goes away. The test thread is the message thread, so device work runs while the test waits.
#include "LogCapture.h"
#include "app/MainComponent.h"
#include "Polling.h"
#include "FreePortConfiguration.h"
#include "TestAudioDevice.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    using Polling::eventually;
    /** Device changes are broadcast through this thread's message loop. */
    const Polling::MessageLoop messageLoop;

    // Compared character by character, so key order, the missing spaces and the six decimals of
    // the sample rate all count. It describes the test device as it opens without saved settings:
    // 48000 Hz, 256 samples, four inputs, two outputs and no MIDI. Other tests derive their
    // expected text from it by searching for exact pieces, so a changed key here must be changed
    // there too.
    const std::string testDeviceSnapshot =
        R"({"hosts":["Test"],"currentHost":"Test","separateInputsAndOutputs":false,)"
        R"("audioInputs":[{"type":"audio","name":"Test Device","transportType":"","sourceName":""}],)"
        R"("audioOutputs":[{"type":"audio","name":"Test Device","transportType":"","sourceName":""}],)"
        R"("currentAudioInput":"Test Device","currentAudioOutput":"Test Device",)"
        R"("currentSampleRate":48000.000000,"currentBufferSize":256,"currentInputLatency":0,"currentOutputLatency":0,"currentLatency":0,)"
        R"("audioInputChannels":[{"name":"In 1","active":true},{"name":"In 2","active":true},{"name":"In 3","active":true},{"name":"In 4","active":true}],)"
        R"("audioOutputChannels":[{"name":"Out 1","active":true},{"name":"Out 2","active":true}],)"
        R"("midiInputs":[],"midiOutputs":[]})";
}

TEST (DeviceCommands, RepliesExactly)
{
    // The second argument is the settings file; empty braces give a file without a path, so the
    // device opens with its defaults.
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    ASSERT_NE (TestAudioDeviceType::currentDevice(), nullptr);

    struct Case { const char* request; const char* reply; };
    // Two shapes of refusal are told apart. A bad parameter gives an error at the top level, with
    // the parameter and its value echoed; a well-formed request that the device side refuses gives
    // an error nested inside "result". The interval limits behave as if the number were rounded to
    // whole milliseconds first: 19.5 passes as 20 and 19.4 is refused, -0.4 passes as 0 and -0.5
    // is refused as negative.
    const Case cases[] = {
        { R"({"cmd":"setDevices"})", R"({"result": {"result": "ok"}})" },
        { R"({"cmd":"setDevices","audioInput":null,"midiPlayback":null})", R"({"result": {"result": "ok"}})" },
        { R"({"cmd":"setDevices","audioInput":false})", R"({"result": "error", "error":"badParam", "param":"audioInput","value":false})" },
        { R"({"cmd":"setDevices","audioOutput":3})", R"({"result": "error", "error":"badParam", "param":"audioOutput","value":3})" },
        { R"({"cmd":"setDevices","midiInputs":[1]})", R"({"result": "error", "error":"badParam", "param":"midiInputs","value":[1]})" },
        { R"({"cmd":"setDevices","midiPlayback":false})", R"({"result": "error", "error":"badParam", "param":"midiPlayback","value":false})" },
        { R"({"cmd":"setDevices","midiPlayback":true,"audioOutput":false,"audioInput":{}})", R"({"result": "error", "error":"badParam", "param":"audioInput","value":{}})" },
        { R"({"cmd":"setDevices","midiInputs":false})", R"({"result": {"result": "ok"}})" },
        { R"({"cmd":"setDevices","midiInputs":"all","midiPlayback":true})", R"({"result": {"result": "ok"}})" },
        { R"({"cmd":"setDevices","audioOutput":true})", R"({"result": {"result": "ok"}})" },
        { R"({"cmd":"setAudioHost","host":"Test"})", R"({"result": {"result": "ok"}})" },
        { R"({"cmd":"setAudioHost","host":"test"})", R"({"result": {"result": "error", "error":"noSuchHost"}})" },
        { R"({"cmd":"setAudioHost","host":"CoreAudio"})", R"({"result": {"result": "error", "error":"noSuchHost"}})" },
        { R"({"cmd":"getXrunCount"})", R"({"result": 0})" },
        { R"({"cmd":"publishJson","x":1})", R"({"result": "ok"})" },
        { R"({"cmd":"restartAudio"})", R"({"result": "ok"})" },
        { R"({"cmd":"getAudioSettings"})", R"({"result": {"inputDevice":"Test Device","outputDevice":"Test Device","bufferSize":256,"sampleRate":48000}})" },
        { R"({"cmd":"setAudioSettings","bufferSize":2048})", R"({"result": "ok"})" },
        { R"({"cmd":"setAudioSettings","bufferSize":"auto","sampleRate":"auto"})", R"({"result": "ok"})" },
        { R"({"cmd":"followInputLevel","interval":19.5})", R"({"result": "ok"})" },
        { R"({"cmd":"followInputLevel","interval":-0.4})", R"({"result": "ok"})" },
        { R"({"cmd":"followInputLevel","on":true})", R"({"result": "ok"})" },
        { R"({"cmd":"followInputLevel","on":"yes"})", R"({"result": "ok"})" },
        { R"({"cmd":"followInputLevel"})", R"({"result": "ok"})" },
        { R"({"cmd":"followInputLevel","interval":19.4})", R"({"result": "error", "error":"badParam", "param":"interval","value":19.400000,"details":"Cannot be < 20 ms"})" },
        { R"({"cmd":"followInputLevel","interval":1})", R"({"result": "error", "error":"badParam", "param":"interval","value":1,"details":"Cannot be < 20 ms"})" },
        { R"({"cmd":"followInputLevel","interval":-0.5})", R"({"result": "error", "error":"badParam", "param":"interval","value":-0.500000,"details":"Cannot be negative"})" },
        // Last: the device manager closes the open device before it refuses the new one.
        { R"({"cmd":"setDevices","audioInput":"No Such Device"})", nullptr },
    };
    // The cases share one component and run in order, so state carries over. getAudioSettings
    // expects 256 and therefore has to stand before the case that sets 2048.
    for (const auto& c : cases)
    {
        const auto reply = component.handleMessage (c.request);
        // A null reply means that only the beginning is compared, because the rest is the device
        // layer's own wording. Searching backwards from position 0 can match at position 0 alone,
        // so rfind works as a "starts with" test here and below.
        if (c.reply != nullptr)
            EXPECT_EQ (reply, c.reply) << c.request;
        else
            EXPECT_EQ (reply.rfind (R"({"result": {"result": "error", "error":)", 0), 0u) << c.request << " -> " << reply;
    }
}

// The numbers lie just outside the accepted ranges: 22049 and 192001 for the rate, 31 and 2049 for
// the buffer, where RepliesExactly shows 2048 accepted. A fraction, a word other than "auto" and a
// missing host are refused the same way.
TEST (DeviceCommands, RangedSettingsAreRefusedByTheirGetters)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    for (const char* request : { R"({"cmd":"setAudioSettings","sampleRate":22049})",
                                 R"({"cmd":"setAudioSettings","sampleRate":192001})",
                                 R"({"cmd":"setAudioSettings","sampleRate":"fast"})",
                                 R"({"cmd":"setAudioSettings","bufferSize":2049})",
                                 R"({"cmd":"setAudioSettings","bufferSize":31})",
                                 R"({"cmd":"setAudioSettings","bufferSize":64.5})",
                                 R"({"cmd":"setAudioHost"})" })
    {
        const auto reply = component.handleMessage (request);
        // The prefix demands the top-level error. A refusal from the device side would begin with
        // a nested object and fail here, so this also shows that the value was stopped before it
        // reached the device.
        EXPECT_EQ (reply.rfind (R"({"result": "error")", 0), 0u) << request << " -> " << reply;
    }
    // Nothing changed.
    EXPECT_EQ (component.getDeviceManager().getAudioDeviceSetup().bufferSize, 256);
}

TEST (DeviceCommands, NewBufferSizeTakesEffectOnTheDevice)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    EXPECT_EQ (component.handleMessage (R"({"cmd":"setAudioSettings","bufferSize":128})"), R"({"result": "ok"})");
    // Looked up after the command, so the pointer belongs to whichever device is open once the new
    // size has been applied.
    auto* device = TestAudioDeviceType::currentDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 128);
    EXPECT_EQ (component.handleMessage (R"({"cmd":"getAudioSettings"})"),
               R"({"result": {"inputDevice":"Test Device","outputDevice":"Test Device","bufferSize":128,"sampleRate":48000}})");
    // getAudioSettings shows the new size at once, but the devices snapshot follows the manager's
    // change broadcast, which needs the message loop to run. Hence the polling here and the direct
    // comparison above.
    ASSERT_TRUE (eventually ([&] { return component.handleMessage (R"({"cmd":"devices"})").find (R"("currentBufferSize":128,)") != std::string::npos; }, messageLoop));

    // The count comes from the open device: 3 is set on it and 3 comes back, where a fresh device
    // gives 0.
    device->setXRunCount (3);
    EXPECT_EQ (component.handleMessage (R"({"cmd":"getXrunCount"})"), R"({"result": 3})");
}

TEST (DeviceCommands, DevicesGivesTheSnapshot)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    // Asked straight after construction, without running the message loop, so the snapshot has to
    // be complete by the time the constructor returns.
    EXPECT_EQ (component.handleMessage (R"({"cmd":"devices"})"), "{\"result\": " + testDeviceSnapshot + "}");
}

TEST (DeviceCommands, DeviceThatGoesAwayLeavesRateZeroAndKeepsTheLastBufferAndChannels)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    auto* device = TestAudioDeviceType::currentDevice();
    ASSERT_NE (device, nullptr);

    device->close();   // as a server that stops closes its client's device
    // The zero rate is the sign that the broadcast has been handled and the snapshot rebuilt;
    // comparing the whole text earlier could still meet the old one.
    ASSERT_TRUE (eventually ([&] { return component.handleMessage (R"({"cmd":"devices"})").find (R"("currentSampleRate":0.000000,)") != std::string::npos; }, messageLoop));
    auto expected = testDeviceSnapshot;
    // Just the current device names and the rate are replaced, so the comparison below also proves
    // that the buffer size of 256 and the channel lists stay. Each text to replace must occur in
    // the snapshot, since replace throws when find gives npos. The first pair spells out its type
    // because the list's element type cannot be deduced from bare braces.
    for (const auto& [from, to] : { std::pair<std::string, std::string> { R"("currentAudioInput":"Test Device","currentAudioOutput":"Test Device")",
                                                                           R"("currentAudioInput":"","currentAudioOutput":"")" },
                                    { R"("currentSampleRate":48000.000000)", R"("currentSampleRate":0.000000)" } })
        expected.replace (expected.find (from), from.size(), to);
    EXPECT_EQ (component.handleMessage (R"({"cmd":"devices"})"), "{\"result\": " + expected + "}");
    // A command that does not concern the device still gets its answer while none is open.
    EXPECT_EQ (component.handleMessage (R"({"cmd":"version"})").rfind (R"({"result": )", 0), 0u);

    // Restarting brings it back.
    EXPECT_EQ (component.handleMessage (R"({"cmd":"restartAudio"})"), R"({"result": "ok"})");
    ASSERT_NE (TestAudioDeviceType::currentDevice(), nullptr);
    // The whole snapshot must match again, names and rate included, not merely the rate that the
    // earlier wait looks for.
    ASSERT_TRUE (eventually ([&] { return component.handleMessage (R"({"cmd":"devices"})") == "{\"result\": " + testDeviceSnapshot + "}"; }, messageLoop));
}

TEST (DeviceCommands, DeviceStoppedByItsServerCountsAsGoneBeforeItIsMarkedClosed)
{
    // A JACK server that ends stops the device's callback first and marks it closed after; the
    // manager's change broadcast for the stop can be handled in between, and is the only one.
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    auto* device = TestAudioDeviceType::currentDevice();
    ASSERT_NE (device, nullptr);

    device->stop();
    // The precondition that sets this case apart from a closed device: it still reports itself
    // open, so the zero rate below has to come from its being stopped.
    ASSERT_TRUE (device->isOpen());
    ASSERT_TRUE (eventually ([&] { return component.handleMessage (R"({"cmd":"devices"})").find (R"("currentSampleRate":0.000000,)") != std::string::npos; }, messageLoop));
}

TEST (DeviceCommands, MidiDevicesFollowThePlatformListInItsOrder)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    // Two inputs share the name "Keys" and differ in their identifier alone, so a list keyed by
    // name would lose one of them.
    juce::Array<juce::MidiDeviceInfo> inputs { juce::MidiDeviceInfo ("Keys", "hw:1"), juce::MidiDeviceInfo ("Pads", "hw:2"), juce::MidiDeviceInfo ("Keys", "hw:3") };
    juce::Array<juce::MidiDeviceInfo> outputs { juce::MidiDeviceInfo ("Synth", "out:1") };
    // The function reads the arrays by reference, so editing them later changes what the platform
    // appears to report.
    component.getMidiDevices().setPlatformDeviceList ([&] (bool isInput) { return isInput ? inputs : outputs; });
    // Cuts the reply from "midiInputs" to its end. This relies on the two MIDI lists being last in
    // the snapshot, and it keeps the two closing braces, one of the snapshot and one of the reply
    // around it, which the expected texts therefore carry.
    const auto midiPart = [&]
    {
        const auto reply = component.handleMessage (R"({"cmd":"devices"})");
        return reply.substr (reply.find (R"("midiInputs":)"));
    };

    // Plugged in: the platform says so through the device manager's change broadcast. Two
    // devices with one name are two entries.
    component.getDeviceManager().sendChangeMessage();
    // The change message is delivered asynchronously, so the list is polled until it matches.
    EXPECT_TRUE (eventually ([&] { return midiPart() == R"("midiInputs":[{"type":"midi","name":"Keys","id":"hw:1"},{"type":"midi","name":"Pads","id":"hw:2"},)"
                                                          R"({"type":"midi","name":"Keys","id":"hw:3"}],"midiOutputs":[{"type":"midi","name":"Synth","id":"out:1"}]}})"; }, messageLoop))
        << midiPart();

    // Unplugged: the others keep the platform's order.
    inputs.remove (1);
    // An emptied list must appear as [], not vanish from the snapshot.
    outputs.clear();
    component.getDeviceManager().sendChangeMessage();
    EXPECT_TRUE (eventually ([&] { return midiPart() == R"("midiInputs":[{"type":"midi","name":"Keys","id":"hw:1"},{"type":"midi","name":"Keys","id":"hw:3"}],)"
                                                          R"("midiOutputs":[]}})"; }, messageLoop))
        << midiPart();

    // The accepted ways to choose inputs: an identifier, a name (here one that two devices share),
    // true and false.
    for (const char* request : { R"({"cmd":"setDevices","midiInputs":"hw:3"})", R"({"cmd":"setDevices","midiInputs":"Keys"})",
                                 R"({"cmd":"setDevices","midiInputs":true})", R"({"cmd":"setDevices","midiInputs":false})" })
        EXPECT_EQ (component.handleMessage (request), R"({"result": {"result": "ok"}})") << request;
    // "all" is the word; a name nobody has is refused as an audio device nobody has is.
    EXPECT_EQ (component.handleMessage (R"({"cmd":"setDevices","midiInputs":"All"})"), R"({"result": {"result": "error", "error":"No such MIDI input: All"}})");
}

TEST (DeviceCommands, MidiInputUnpluggedOrSwitchedOffLetsGoOfTheNotesItStarted)
{
    auto config = onFreePorts();
    // A default entry is added first and then filled in through its reference, so settings not
    // named here keep their defaults.
    config.synths.add ({});
    config.synths.getReference (0).type = SynthType::soundfont;
    // The test needs this soundfont on the machine, since it counts notes that a real synth is
    // sounding.
    config.synths.getReference (0).soundfontPath = juce::File ("/usr/share/sounds/sf2/TimGM6mb.sf2");
    MainComponent component (config, {}, testDeviceTypes());
    juce::Array<juce::MidiDeviceInfo> inputs { juce::MidiDeviceInfo ("Keys", "hw:1"), juce::MidiDeviceInfo ("Pads", "hw:2"),
                                               juce::MidiDeviceInfo ("Drums", "hw:3") };
    component.getMidiDevices().setPlatformDeviceList ([&] (bool isInput) { return isInput ? inputs : juce::Array<juce::MidiDeviceInfo>(); });
    auto* device = TestAudioDeviceType::currentDevice();
    ASSERT_NE (device, nullptr);
    auto& synth = *component.getAudioSource().getSynth (0);
    // Plays the part of the audio thread: four blocks of 256 samples, 1024 in all or about 21 ms
    // at 48 kHz. Notes begin and end as blocks are rendered, so the count is read after a call to
    // this. A failed ASSERT leaves the lambda, not the test.
    const auto renderSome = [&] { for (int i = 0; i < 4; ++i) ASSERT_TRUE (device->renderBlock (256)); };

    component.getDeviceManager().sendChangeMessage();
    // The inputs must be known before they send notes, or there would be no loss to notice later.
    // "hw:3" is the last entry, so finding it means that the new list is in place.
    ASSERT_TRUE (eventually ([&] { return component.handleMessage (R"({"cmd":"devices"})").find ("hw:3") != std::string::npos; }, messageLoop));

    // As the devices' MIDI thread delivers them: each holds a note.
    component.getMidiInput().handleIncomingMidiMessage ("hw:1", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    // The first argument names the device a note came from. Channels and keys differ between the
    // three devices, so a drop in the count can be traced to one of them.
    component.getMidiInput().handleIncomingMidiMessage ("hw:2", juce::MidiMessage::noteOn (2, 64, (juce::uint8) 100));
    component.getMidiInput().handleIncomingMidiMessage ("hw:3", juce::MidiMessage::noteOn (10, 38, (juce::uint8) 100));
    renderSome();
    // Three sounding notes are the starting point; the counts of 2, 1 and 0 below mean nothing
    // without it.
    ASSERT_EQ (synth.getSoundingNotes(), 3);

    // Unplugged: gone from the platform's list.
    inputs.remove (0);
    component.getDeviceManager().sendChangeMessage();
    ASSERT_TRUE (eventually ([&] { return component.handleMessage (R"({"cmd":"devices"})").find ("hw:1") == std::string::npos; }, messageLoop));
    renderSome();
    EXPECT_EQ (synth.getSoundingNotes(), 2) << "the keys' note ended";

    // Choosing one input switches the others off, which must end their notes just as unplugging
    // does. The chosen input stays on throughout, so its note has to survive the change.
    EXPECT_EQ (component.handleMessage (R"({"cmd":"setDevices","midiInputs":"Pads"})"), R"({"result": {"result": "ok"}})");
    renderSome();
    EXPECT_EQ (synth.getSoundingNotes(), 1) << "the drums' note ended, the pads' sounds on";

    // false leaves no input on, so the last note ends as well.
    EXPECT_EQ (component.handleMessage (R"({"cmd":"setDevices","midiInputs":false})"), R"({"result": {"result": "ok"}})");
    renderSome();
    EXPECT_EQ (synth.getSoundingNotes(), 0);
}

TEST (DeviceCommands, SettingsFileWrittenByOneRunIsReadByTheNext)
{
    // JUCE picks a name that does not exist yet and does not create the file, so the first
    // component starts without saved settings.
    const auto file = juce::File::createTempFile (".xml");
    {
        // Declared before the component, so that lines logged during construction are captured
        // too.
        LogCapture log;
        MainComponent component (onFreePorts(), file, testDeviceTypes());
        // Defaults chosen by nobody are no state of the manager's: nothing to save yet.
        EXPECT_FALSE (log.contains ("Wrote audio settings"));
        EXPECT_EQ (component.handleMessage (R"({"cmd":"setAudioSettings","bufferSize":512})"), R"({"result": "ok"})");
        // Saved after the change broadcast reaches the message loop.
        ASSERT_TRUE (eventually ([&] { return file.loadFileAsString().contains ("audioDeviceBufferSize=\"512\""); }, messageLoop))
            << file.loadFileAsString();
        EXPECT_TRUE (log.contains ("Wrote audio settings to " + file.getFullPathName()));
    }
    {
        // The first component is gone by the end of the block above, so the size can reach this
        // one only through the file.
        MainComponent component (onFreePorts(), file, testDeviceTypes());
        auto* device = TestAudioDeviceType::currentDevice();
        ASSERT_NE (device, nullptr);
        // 512 differs from the default of 256, so a file that was ignored would show here.
        EXPECT_EQ (device->getCurrentBufferSizeSamples(), 512);
    }
    file.deleteFile();
}

TEST (DeviceCommands, UnreadableSettingsFileIsLoggedAndDefaultsUsed)
{
    const auto file = juce::File::createTempFile (".xml");
    // Unlike a missing file, this one exists and has content, but it cannot be parsed as XML.
    ASSERT_TRUE (file.replaceWithText ("not xml"));
    // The file is read while the component is constructed, so the capture has to be in place
    // before that.
    LogCapture log;
    MainComponent component (onFreePorts(), file, testDeviceTypes());
    EXPECT_TRUE (log.contains ("Could not read audio settings from " + file.getFullPathName()));
    ASSERT_NE (TestAudioDeviceType::currentDevice(), nullptr);
    // 256 is the size the device has without a settings file, so the unreadable file counts as
    // none.
    EXPECT_EQ (TestAudioDeviceType::currentDevice()->getCurrentBufferSizeSamples(), 256);
    file.deleteFile();
}

TEST (DeviceCommands, WaitingDeviceCommandGivesUpWhenTheComponentShutsDown)
{
    // The responder thread waits for the message thread, which is busy destroying the component
    // and waits for the responder thread: the wait must end instead of deadlocking.
    auto config = onFreePorts();
    LogCapture log;
    // Held by pointer so that the test can destroy it at a chosen moment while the log and the
    // client socket live on.
    auto component = std::make_unique<MainComponent> (config, juce::File(), testDeviceTypes());

    zmq::context_t context;
    zmq::socket_t client (context, zmq::socket_type::req);
    // The last request gets no reply read. Without lingering, closing the socket drops what is
    // unsent, so the context's destructor does not wait for it.
    client.set (zmq::sockopt::linger, 0);
    client.connect ("tcp://127.0.0.1:" + std::to_string (config.responderPort));

    // Past the responder's start-up discard period: a served request proves it listens.
    for (bool served = false; ! served;)
    {
        // A request socket must alternate between sending and receiving, so each turn reads its
        // reply before the next request. Replies other than the count of 0 lead to another turn.
        client.send (zmq::str_buffer (R"({"cmd":"getXrunCount"})"));
        zmq::message_t reply;
        ASSERT_TRUE (client.recv (reply));
        served = reply.to_string() == R"({"result": 0})";
    }

    // The marker: the responder thread has entered the device command that waits for this thread.
    std::atomic<bool> entered { false };
    // This handler runs on the responder thread. It raises the flag and then calls the real
    // restartAudio, which has to wait for the message thread, that is, for this test.
    component->getCommandTable().add (CommandTable::Section::device, "restartWhileWatched",
                                      [&entered, &c = *component] (const JsonValue&)
                                      {
                                          entered = true;
                                          return c.handleMessage (R"({"cmd":"restartAudio"})");
                                      });
    client.send (zmq::str_buffer (R"({"cmd":"restartWhileWatched"})"));
    // Polls without the message loop, unlike the other waits. Running the loop would carry out the
    // queued restart, and the command would finish before the shutdown it is meant to meet.
    ASSERT_TRUE (eventually ([&] { return entered.load(); }));

    component.reset();   // returns: no deadlock

    // The work queued for the message thread never runs on the destroyed component: a message
    // posted now is delivered after it (one queue, in order).
    auto markerDelivered = std::make_shared<std::atomic<bool>> (false);
    // The callback shares ownership of the flag, so the flag stays valid even if the test ends
    // before the message is delivered.
    juce::MessageManager::callAsync ([markerDelivered] { *markerDelivered = true; });
    ASSERT_TRUE (eventually ([&] { return markerDelivered->load(); }, messageLoop));
    // The restart logs this line when it really runs. The capture is older than the component, so
    // its absence shows that the queued work was dropped.
    EXPECT_FALSE (log.contains ("restartAudio: Restarting..."));
}
