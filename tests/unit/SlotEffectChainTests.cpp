// Two toy effects walked through a registry of the tests' own: each is a class of this file
// with its table of controls, and one registry line; no engine file names them. They reach a
// slot as the one EffectValue event, by their place in the registry and their control's row,
// and hosts reach them in the forms their rows give: an "<name>Value" event and a "set<Name>"
// command, read, held to range and heard in a bounce.

#include "FacadeEngine.h"
#include "SoundFonts.h"
#include "TestFiles.h"
#include "audio/BlockClock.h"
#include "audio/CommandReturns.h"
#include "audio/SlotControl.h"
#include "events/OutgoingEventQueue.h"
#include "slots/AudioSlot.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace vantorel;

namespace
{
    /** Adds a level to the first two channels: heard even from a slot that plays nothing. */
    class Offset final : public SlotEffect
    {
    public:
        static constexpr const char* name = "offset";
        // The position in this array is the control number that events carry, so level is control
        // 0. The range is -1 to 1: an EffectValue of 5 is held to 1, while a request with level
        // 1.5 is refused.
        static constexpr std::array<EffectControl, 1> controls {{ { "level", -1.0, 1.0 } }};

        void prepare (int, double) override { ++preparations; }
        void process (const juce::AudioSourceChannelInfo& info) noexcept override
        {
            // Capping at two channels while taking the buffer's own count lets a mono buffer
            // through without reaching past its end. Samples outside startSample and numSamples
            // stay as they were.
            for (int channel = 0; channel < std::min (2, info.buffer->getNumChannels()); ++channel)
                for (int i = 0; i < info.numSamples; ++i)
                    info.buffer->getWritePointer (channel, info.startSample)[i] += level;
        }
        // The control number is ignored because the table has a single row. A number past the
        // table therefore has to be stopped before it gets here, which
        // ControlBeyondTheTableIgnored checks.
        void set (std::size_t, float value) noexcept override { level = value; }

        // Shared by all Offset objects and not reset between tests, so a test must compare it with
        // a value read beforehand rather than with a fixed count.
        static inline int preparations = 0;

    private:
        float level = 0.0f;
    };

    /** Scales the block: after Offset, it scales the level too. */
    class Scale final : public SlotEffect
    {
    public:
        static constexpr const char* name = "scale";
        // Row order matters twice: it numbers the controls, mix 0 and factor 1, and it is the
        // order in which the JSON forms look for them, whatever order the request lists them in.
        static constexpr std::array<EffectControl, 2> controls {{ { "mix", 0.0, 1.0 }, { "factor", 0.0, 4.0, "x" } }};

        void prepare (int, double) override {}
        void process (const juce::AudioSourceChannelInfo& info) noexcept override
        {
            info.buffer->applyGain (info.startSample, info.numSamples, factor);
        }
        void set (std::size_t control, float value) noexcept override
        {
            // Only factor is kept. A mix value arrives as control 0 and changes nothing audible,
            // so a mix of 0 mistaken for a factor would show up as silence.
            if (control == 1)
                factor = value;
        }

    private:
        // Unity gain until set, so Scale leaves Offset's output alone in the cases that send it no
        // factor.
        float factor = 1.0f;
    };

    const EffectRegistry& testEffects()
    {
        // Built on first use and kept until the program ends, so one registry serves all slots and
        // engines of these tests, even when it is asked for inside a base class initialiser.
        static const EffectRegistry registry = [] {
            EffectRegistry made;
            // The order of these two lines is the order of processing as well as the numbering.
            // With level 0.25 and factor 3, offset first gives (0 + 0.25) * 3 = 0.75; scale first
            // would give 0.25.
            made.add<Offset>();
            made.add<Scale>();
            return made;
        }();
        return registry;
    }

    // These must follow the order of the add calls in testEffects; a toy inserted ahead of them
    // would shift both numbers.
    constexpr std::uint8_t offset = 0, scale = 1;

    /** Two slots of the test registry, played by the audio thread's own hand on them. */
    struct TwoSlots
    {
        TwoSlots()
        {
            // The array owns the slots, and add returns the new pointer, so the slot is prepared
            // as soon as it is stored.
            for (int i = 0; i < 2; ++i)
                slots.add (new AudioSlot (testEffects()))->prepareToPlay (blockSize, 48000.0);
            clock.restart (48000.0, blockSize);
        }

        /** Sample 10 of slot 1's next block, both channels equal. */
        float renderSlotOne()
        {
            juce::AudioBuffer<float> block (2, blockSize);
            // A new AudioBuffer holds undefined samples. Starting from zero makes the result
            // depend on the effects alone, since the slot plays nothing.
            block.clear();
            slots[1]->getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
            EXPECT_EQ (block.getSample (0, 10), block.getSample (1, 10));
            return block.getSample (0, 10);
        }

        static constexpr int blockSize = 256;
        juce::OwnedArray<AudioSlot> slots;
        BlockClock clock;
        OutgoingEventQueue outgoing;
        CommandReturns returns { outgoing };
        // Members are built in declaration order, so the four that control takes must stay above
        // it. It is given slots while that array is still empty; the constructor body fills it
        // afterwards.
        SlotControl control { slots, clock, outgoing, returns };
    };

    struct ChainCase
    {
        const char* name;
        std::vector<ScheduledEvent> events;
        float expected;
    };

    ScheduledEvent effectValue (std::uint8_t slot, std::uint8_t effect, std::uint8_t control, float value)
    {
        return ScheduledEvent::EffectValue (0, 0, slot, effect, control, value);
    }

    // Offset acts on silence, so the expected value is the held level times the held factor: 0.5
    // with a factor of -2 held to 0 gives 0. The ignored cases use the first number past the end,
    // which is 2 for effects and slots and 1 for Offset's controls, and leave the block silent.
    const ChainCase chainCases[] {
        { "NothingSet", {}, 0.0f },
        { "OffsetLevel", { effectValue (1, offset, 0, 0.25f) }, 0.25f },
        { "ScaleRunsAfterOffset", { effectValue (1, offset, 0, 0.25f), effectValue (1, scale, 1, 3.0f) }, 0.75f },
        { "LevelHeldToItsRange", { effectValue (1, offset, 0, 5.0f) }, 1.0f },
        { "FactorHeldToItsRange", { effectValue (1, offset, 0, 0.5f), effectValue (1, scale, 1, -2.0f) }, 0.0f },
        { "ScaleMixIsNotFactor", { effectValue (1, offset, 0, 0.5f), effectValue (1, scale, 0, 0.0f) }, 0.5f },
        { "EffectBeyondTheRegistryIgnored", { effectValue (1, 2, 0, 0.5f) }, 0.0f },
        { "ControlBeyondTheTableIgnored", { effectValue (1, offset, 1, 0.5f) }, 0.0f },
        { "OtherSlotUntouched", { effectValue (0, offset, 0, 0.5f) }, 0.0f },
        { "SlotBeyondTheLastIgnored", { effectValue (2, offset, 0, 0.5f) }, 0.0f },
    };

    class SlotEffectChainCases : public testing::TestWithParam<ChainCase> {};
}

TEST_P (SlotEffectChainCases, EffectValueReachesTheEffectAndControlItNumbers)
{
    TwoSlots engine;
    for (const auto& event : GetParam().events)
        engine.control.setEffect (event);
    EXPECT_FLOAT_EQ (engine.renderSlotOne(), GetParam().expected);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P (SlotEffectChain, SlotEffectChainCases, testing::ValuesIn (chainCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (SlotEffectChain, ASlotMakesAndPreparesOneOfEachRegisteredEffect)
{
    // The lookup by name gives the same number that events carry, and -1 for a name that is not
    // registered.
    EXPECT_EQ (testEffects().find ("scale"), scale);
    EXPECT_EQ (testEffects().find ("delay"), -1);
    EXPECT_EQ (testEffects().all()[scale].controls[1].unit, std::string ("x"));

    const int before = Offset::preparations;
    AudioSlot slot (testEffects());
    // The effects exist from construction, before prepareToPlay is called.
    EXPECT_EQ (slot.effects.size(), 2u);
    slot.prepareToPlay (512, 44100.0);
    EXPECT_EQ (Offset::preparations, before + 1);
}

TEST (SlotEffectChain, TheEngineRegistersNothingBeyondItsCompressorAndEqualizer)
{
    EXPECT_TRUE (builtInEffects().all().empty());
    EXPECT_EQ (AudioSlot().effects.size(), 0u);

    // So none of the toys' forms reaches the engine itself.
    TestEngine::FacadeEngine engine (TestEngine::soundfontSynths (1));
    EXPECT_EQ (engine.request (R"({"cmd":"schedule","time":0,"data":{"type":"offsetValue","slot":0,"level":0.5}})"),
               R"({"result": "error", "error":"badEventType","eventType":"offsetValue"})");
    EXPECT_EQ (engine.request (R"({"cmd":"setOffset","slot":0,"level":0.5})"), R"({"result": "error", "error":"unknownCmd"})");
}

//==============================================================================
namespace
{
    /** The engine facade with the toys in every slot. */
    struct ToyEngine : TestEngine::FacadeEngine
    {
        ToyEngine() : FacadeEngine (TestEngine::soundfontSynths (1), testEffects()) {}
    };

    struct FormCase
    {
        // Compared with the engine's answer as whole text, so spacing and the six decimals of
        // numbers count.
        const char* request;
        const char* reply;
        // Empty for a refused request, and also for a set command that names no control, which
        // still answers ok. A value event yields one entry, for the first table row present: with
        // factor 9 and mix 0.5 mix is taken and factor is not range checked. A set command yields
        // one entry per control given, in table order, or none if one is out of range.
        std::vector<ScheduledEvent> due;    // what the scheduler then hands to the audio thread
    };

    constexpr auto ok = R"({"result": "ok"})";

    ScheduledEvent effectValueIn (std::uint64_t group, std::uint8_t slot, std::uint8_t effect, std::uint8_t control, float value)
    {
        return ScheduledEvent::EffectValue (0, group, slot, effect, control, value);
    }

    // The event in the compressorValue event's form and the command in the setCompressor
    // command's form, with their replies, for the toys' rows.
    const FormCase formCases[] {
        { R"({"cmd":"schedule","time":0,"data":{"type":"offsetValue","slot":1,"level":-0.25}})", ok, { effectValueIn (0, 1, offset, 0, -0.25f) } },
        { R"({"cmd":"schedule","time":0,"data":{"type":"scaleValue","slot":0,"factor":4,"group":3}})", ok, { effectValueIn (3, 0, scale, 1, 4.0f) } },
        { R"({"cmd":"schedule","time":0,"data":{"type":"scaleValue","slot":2,"factor":9,"mix":0.5}})", ok, { effectValueIn (0, 2, scale, 0, 0.5f) } },
        { R"({"cmd":"schedule","time":0,"data":{"type":"scaleValue","slot":0}})",
          R"({"result": "error", "error":"missingParam","param":"mix"})", {} },
        { R"({"cmd":"schedule","time":0,"data":{"type":"offsetValue","slot":0,"level":1.5}})",
          R"({"result": "error", "error":"badParam", "param":"level","value":1.500000,"details":"level is too big, must be <= 1.000000"})", {} },
        { R"({"cmd":"schedule","time":0,"data":{"type":"scaleValue","slot":0,"factor":-1}})",
          R"({"result": "error", "error":"badParam", "param":"factor","value":-1.000000,"details":"factor is too small, must be >= 0.000000"})", {} },
        { R"({"cmd":"schedule","time":0,"data":{"type":"offsetValue","level":0.5}})", R"({"result": "error", "error":"missingParam","param":"slot"})", {} },
        { R"({"cmd":"schedule","time":0,"data":{"type":"delayValue","slot":0,"time":5}})",
          R"({"result": "error", "error":"badEventType","eventType":"delayValue"})", {} },
        { R"({"cmd":"setScale","slot":1,"group":4,"factor":2,"mix":0.25,"other":1})", ok,
          { effectValueIn (4, 1, scale, 0, 0.25f), effectValueIn (4, 1, scale, 1, 2.0f) } },
        { R"({"cmd":"setOffset","level":1})", ok, { effectValueIn (0, 7, offset, 0, 1.0f) } },   // the last slot, as setCompressor's
        { R"({"cmd":"setOffset","slot":0})", ok, {} },
        { R"({"cmd":"setScale","slot":0,"mix":0.5,"factor":5})",
          R"({"result": "error", "error":"badParam", "param":"factor","value":5.000000,"details":"factor is too big, must be <= 4.000000"})", {} },
    };

    class ToyRequestForms : public testing::TestWithParam<FormCase> {};

    void expectSameEvents (const std::vector<ScheduledEvent>& due, const std::vector<ScheduledEvent>& expected)
    {
        // Stops before the loop can index past the shorter list. The assertion leaves this helper
        // alone, not the calling test.
        ASSERT_EQ (due.size(), expected.size());
        for (std::size_t i = 0; i < due.size(); ++i)
        {
            SCOPED_TRACE (i);
            EXPECT_EQ (due[i].type, ScheduledEvent::Type::EffectValue);
            EXPECT_EQ (due[i].group, expected[i].group);
            EXPECT_EQ (due[i].setting.slot, expected[i].setting.slot);
            EXPECT_EQ (due[i].setting.effect, expected[i].setting.effect);
            EXPECT_EQ (due[i].setting.control, expected[i].setting.control);
            // Exact comparison works because the values in the cases, such as 0.25 and 4, have
            // exact binary forms.
            EXPECT_EQ (due[i].setting.value, expected[i].setting.value);
        }
    }
}

TEST_P (ToyRequestForms, AreReadFromTheRegistryRowsWithTheCompressorFormsReplies)
{
    ToyEngine engine;
    EXPECT_EQ (engine.request (GetParam().request), GetParam().reply);
    // Read after the request, and even when the reply differs, so a refused request is also
    // checked to have queued nothing.
    expectSameEvents (engine.dueAfterPass(), GetParam().due);
}

// Cases are named by position, Case0 onwards, so a row inserted in the middle renames those after
// it.
INSTANTIATE_TEST_SUITE_P (SlotEffectChain, ToyRequestForms, testing::ValuesIn (formCases),
                          [] (const auto& info) { return "Case" + std::to_string (info.index); });

TEST (SlotEffectChain, TheToysJsonFormsAreHeardInABounce)
{
    // A slot plays a constant level; the offset raises it, then the scale multiplies what the
    // offset left (a factor beyond the range would have been refused; within it, it is heard).
    using namespace TestEngine;
    TempDirectory temp;
    const auto source = temp.file ("level.wav");
    {
        // One second of sound at 48000 Hz outlasts the 400 ms bounce, so the file cannot run out
        // while levels are being measured. The enclosing braces end the writer's life before the
        // bounce opens the file.
        juce::AudioBuffer<float> samples (2, 48000);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (samples.getWritePointer (c), 0.05f, samples.getNumSamples());
        juce::WavAudioFormat wav;
        // The writer takes over the stream and completes the file when destroyed. A 16-bit step is
        // about 0.00003, far below the 0.001 tolerance used at the end.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (source), 48000, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
    }

    ToyEngine engine;
    const auto output = temp.path ("toys.wav");
    // Times are in milliseconds and key 1 of audioFiles gives slot 1 its file. Slot 1 should step
    // from 0.05 to 0.15 at 100 and to 0.45 at 200. The factor 0 sent to slot 0 would silence the
    // output if it reached slot 1.
    ASSERT_EQ (engine.request (R"({"cmd":"bounce","path":")" + output + R"(","length":400,"sampleRate":48000,"audioFiles":{"1":")"
                               + source.getFullPathName().toStdString() + R"("},"data":[)"
                               R"({"type":"startPlayback","slot":1,"time":0},)"
                               R"({"type":"offsetValue","slot":1,"level":0.1,"time":100},)"
                               R"({"type":"scaleValue","slot":1,"factor":3,"time":200},)"
                               R"({"type":"scaleValue","slot":0,"factor":0,"time":200}]})"),
               ok);

    const auto audio = readWav (temp.file ("toys.wav"));
    // 400 ms at 48 samples per millisecond is 19200, which keeps the latest reading, sample 14400,
    // inside the buffer.
    ASSERT_GE (audio.getNumSamples(), 19200);
    const auto levelAround = [&audio] (double ms)
    {
        // The readings fall at samples 2400, 7200 and 14400, well away from the changes at 4800
        // and 9600, so they do not depend on the exact sample where a change lands.
        const int at = (int) std::lround (ms * 48.0);
        EXPECT_EQ (audio.getSample (0, at), audio.getSample (1, at));
        return audio.getSample (0, at);
    };
    EXPECT_NEAR (levelAround (50), 0.05f, 1.0e-3f) << "the file alone";
    EXPECT_NEAR (levelAround (150), 0.15f, 1.0e-3f) << "the offset";
    EXPECT_NEAR (levelAround (300), 0.45f, 1.0e-3f) << "the scale after the offset, and slot 0's scale is not slot 1's";
}
