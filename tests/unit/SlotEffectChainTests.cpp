// Two toy effects walked through a registry of the tests' own: each is a class of this file
// with its table of controls, and one registry line; no engine file names them. They reach a
// slot as the one EffectValue event, by their place in the registry and their control's row.

#include "audio/BlockClock.h"
#include "audio/CommandReturns.h"
#include "audio/SlotControl.h"
#include "scheduling/OutgoingEventQueue.h"
#include "slots/AudioSlot.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace
{
    /** Adds a level to the first two channels: heard even from a slot that plays nothing. */
    class Offset final : public SlotEffect
    {
    public:
        static constexpr const char* name = "offset";
        static constexpr std::array<EffectControl, 1> controls {{ { "level", -1.0, 1.0 } }};

        void prepare (int, double) override { ++preparations; }
        void process (const juce::AudioSourceChannelInfo& info) noexcept override
        {
            for (int channel = 0; channel < std::min (2, info.buffer->getNumChannels()); ++channel)
                for (int i = 0; i < info.numSamples; ++i)
                    info.buffer->getWritePointer (channel, info.startSample)[i] += level;
        }
        void set (std::size_t, float value) noexcept override { level = value; }

        static inline int preparations = 0;

    private:
        float level = 0.0f;
    };

    /** Scales the block: after Offset, it scales the level too. */
    class Scale final : public SlotEffect
    {
    public:
        static constexpr const char* name = "scale";
        static constexpr std::array<EffectControl, 2> controls {{ { "mix", 0.0, 1.0 }, { "factor", 0.0, 4.0, "x" } }};

        void prepare (int, double) override {}
        void process (const juce::AudioSourceChannelInfo& info) noexcept override
        {
            info.buffer->applyGain (info.startSample, info.numSamples, factor);
        }
        void set (std::size_t control, float value) noexcept override
        {
            if (control == 1)
                factor = value;
        }

    private:
        float factor = 1.0f;
    };

    const EffectRegistry& testEffects()
    {
        static const EffectRegistry registry = [] {
            EffectRegistry made;
            made.add<Offset>();
            made.add<Scale>();
            return made;
        }();
        return registry;
    }

    constexpr std::uint8_t offset = 0, scale = 1;

    /** Two slots of the test registry, played by the audio thread's own hand on them. */
    struct TwoSlots
    {
        TwoSlots()
        {
            for (int i = 0; i < 2; ++i)
                slots.add (new AudioSlot (testEffects()))->prepareToPlay (blockSize, 48000.0);
            clock.restart (48000.0, blockSize);
        }

        /** Sample 10 of slot 1's next block, both channels equal. */
        float renderSlotOne()
        {
            juce::AudioBuffer<float> block (2, blockSize);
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

INSTANTIATE_TEST_SUITE_P (SlotEffectChain, SlotEffectChainCases, testing::ValuesIn (chainCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (SlotEffectChain, ASlotMakesAndPreparesOneOfEachRegisteredEffect)
{
    EXPECT_EQ (testEffects().find ("scale"), scale);
    EXPECT_EQ (testEffects().find ("delay"), -1);
    EXPECT_EQ (testEffects().all()[scale].controls[1].unit, std::string ("x"));

    const int before = Offset::preparations;
    AudioSlot slot (testEffects());
    EXPECT_EQ (slot.effects.size(), 2u);
    slot.prepareToPlay (512, 44100.0);
    EXPECT_EQ (Offset::preparations, before + 1);
}

TEST (SlotEffectChain, TheEngineRegistersNothingBeyondItsCompressorAndEqualizer)
{
    EXPECT_TRUE (builtInEffects().all().empty());
    EXPECT_EQ (AudioSlot().effects.size(), 0u);
}
