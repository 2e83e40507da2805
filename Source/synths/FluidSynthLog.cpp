#include "synths/FluidSynthLog.h"

#include "util/Log.h"

#include <fluidsynth.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace vantorel
{

namespace
{
    /** A slot's state, generation and pending count in one word, so that a repeat is counted
        with one compare-and-swap and never lands on a slot that was meanwhile given to
        another text (the generation changes whenever a slot is taken). */
    struct SlotWord
    {
        enum State : std::uint64_t { empty = 0, writing = 1, ready = 2 };

        static constexpr int countBits = 40;
        static constexpr std::uint64_t countMask = (std::uint64_t { 1 } << countBits) - 1;
        static constexpr std::uint64_t generationMask = (std::uint64_t { 1 } << 22) - 1;

        static std::uint64_t make (State state, std::uint64_t generation, std::uint64_t count)
        {
            return (std::uint64_t (state) << 62) | ((generation & generationMask) << countBits) | (count & countMask);
        }
        static State state (std::uint64_t word) { return State (word >> 62); }
        static std::uint64_t generation (std::uint64_t word) { return (word >> countBits) & generationMask; }
        static std::uint64_t count (std::uint64_t word) { return word & countMask; }
    };

    struct Slot
    {
        std::atomic<std::uint64_t> word { 0 };
        std::atomic<std::uint32_t> hash { 0 };
        std::atomic<int> level { 0 };
        std::array<char, 256> text {};
        bool written = false;   // writer thread only: the text itself is in the log
    };

    constexpr size_t numSlots = 32;

    // Static: FluidSynth keeps the callback for the whole process, also while no synth exists.
    std::array<Slot, numSlots> slots;
    std::atomic<std::uint64_t> unrecorded { 0 };

    logLevel engineLevel (int fluidLevel)
    {
        switch (fluidLevel)
        {
            case FLUID_PANIC: return logFatal;
            case FLUID_ERR:   return logError;
            case FLUID_WARN:  return logWarning;
            case FLUID_INFO:  return logInfo;
            default:          return logDebug;
        }
    }

    // Eight bytes at a time: under a flood of notes FluidSynth repeats a warning millions of
    // times a second ("Ringbuffer full"), all of them on the audio thread.
    std::uint32_t hashOf (const char* text, size_t length)
    {
        std::uint64_t hash = 0xcbf29ce484222325ull ^ length;
        auto mix = [&hash] (std::uint64_t word)
        {
            hash = (hash ^ word) * 0x100000001b3ull;
            hash ^= hash >> 29;
        };
        size_t i = 0;
        for (; i + 8 <= length; i += 8)
        {
            std::uint64_t word;
            std::memcpy (&word, text + i, 8);
            mix (word);
        }
        std::uint64_t tail = 0;
        std::memcpy (&tail, text + i, length - i);
        mix (tail);
        return static_cast<std::uint32_t> (hash ^ (hash >> 32));
    }

    bool countRepeat (std::uint32_t hash, int level)
    {
        for (auto& slot : slots)
        {
            auto word = slot.word.load (std::memory_order_acquire);
            while (SlotWord::state (word) == SlotWord::ready
                   && slot.hash.load (std::memory_order_relaxed) == hash
                   && slot.level.load (std::memory_order_relaxed) == level)
            {
                // On failure word holds the new value: a changed generation ends the loop.
                if (slot.word.compare_exchange_weak (word, word + 1, std::memory_order_acq_rel))
                    return true;
            }
        }
        return false;
    }

    bool recordNew (const char* text, size_t length, std::uint32_t hash, int level)
    {
        for (auto& slot : slots)
        {
            auto word = slot.word.load (std::memory_order_acquire);
            if (SlotWord::state (word) != SlotWord::empty)
                continue;
            const auto generation = SlotWord::generation (word) + 1;
            if (! slot.word.compare_exchange_strong (word, SlotWord::make (SlotWord::writing, generation, 0), std::memory_order_acq_rel))
                continue;

            std::memcpy (slot.text.data(), text, length);
            slot.text[length] = 0;
            slot.hash.store (hash, std::memory_order_relaxed);
            slot.level.store (level, std::memory_order_relaxed);
            slot.word.store (SlotWord::make (SlotWord::ready, generation, 1), std::memory_order_release);
            return true;
        }
        return false;
    }

    /** FluidSynth's callback, on any thread, the audio thread included: no allocation, no lock. */
    void receive (int level, const char* message, void*)
    {
        if (message == nullptr || engineLevel (level) > currentLogLevel)
            return;

        const size_t length = strnlen (message, std::tuple_size_v<decltype (Slot::text)> - 1);
        const auto hash = hashOf (message, length);
        if (! countRepeat (hash, level) && ! recordNew (message, length, hash, level))
            unrecorded.fetch_add (1, std::memory_order_relaxed);
    }

    juce::String lineFor (const Slot& slot)
    {
        return "FluidSynth: " + juce::String::fromUTF8 (slot.text.data());
    }

    void writePending()
    {
        for (auto& slot : slots)
        {
            auto word = slot.word.load (std::memory_order_acquire);
            if (SlotWord::state (word) != SlotWord::ready)
                continue;

            const auto taken = SlotWord::make (SlotWord::ready, SlotWord::generation (word), 0);
            while (! slot.word.compare_exchange_weak (word, taken, std::memory_order_acq_rel)) {}
            auto count = SlotWord::count (word);
            const auto level = engineLevel (slot.level.load (std::memory_order_relaxed));

            if (! slot.written)
            {
                writeToLog (lineFor (slot), level);
                slot.written = true;
                --count;
            }

            if (count > 0)
            {
                writeToLog (lineFor (slot) + " ... repeated " + juce::String (count) + " times", level);
            }
            else
            {
                // Quiet for a whole period: the slot is free for another text, unless a repeat
                // came in just now.
                auto expected = taken;
                if (slot.word.compare_exchange_strong (expected, SlotWord::make (SlotWord::empty, SlotWord::generation (taken), 0),
                                                       std::memory_order_acq_rel))
                    slot.written = false;
            }
        }

        if (const auto lost = unrecorded.exchange (0, std::memory_order_relaxed); lost > 0)
            writeToLog ("FluidSynth: " + juce::String (lost) + " more messages were not logged (too many different ones at once)", logWarning);
    }

    std::mutex holderLock;
    std::weak_ptr<FluidSynthLog> holder;

    // FluidSynth formats a message before it calls the function, also on the audio thread (its
    // debug lines when polyphony runs out, say): levels the engine does not write get none.
    void registerForCurrentLevel()
    {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function (level, engineLevel (level) <= currentLogLevel ? receive : nullptr, nullptr);
    }
}

//==============================================================================
std::shared_ptr<FluidSynthLog> FluidSynthLog::acquire()
{
    const std::lock_guard<std::mutex> lock (holderLock);
    if (auto existing = holder.lock())
        return existing;

    std::shared_ptr<FluidSynthLog> routing (new FluidSynthLog());
    holder = routing;
    return routing;
}

FluidSynthLog::FluidSynthLog() : juce::Thread ("FluidSynth log")
{
    registerForCurrentLevel();
    followLogLevel (registerForCurrentLevel);
    startThread();
}

FluidSynthLog::~FluidSynthLog()
{
    stopThread (-1);
    flush();
}

void FluidSynthLog::flush()
{
    // The writer thread and a caller of flush must not write the same slot at once.
    static std::mutex writerLock;
    const std::lock_guard<std::mutex> lock (writerLock);
    writePending();
}

void FluidSynthLog::run()
{
    while (! threadShouldExit())
    {
        wait (writePeriodMs);
        flush();
    }
}

} // namespace vantorel
