#pragma once
// A short text that one thread at a time writes and any thread reads without a lock: a
// sequence count around a fixed buffer of atomic bytes; a reader that saw a write under way
// reads again. For names the windows show (a slot's file, the recording file) while the
// responder or the audio side replaces them. set never allocates; get allocates the copy.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace vantorel
{

class LockFreeText
{
public:
    /** Longest text kept, in bytes: a file name without directories fits (NAME_MAX). */
    static constexpr std::size_t capacity = 255;

    LockFreeText() = default;

    /** One writer at a time (the caller's thread contract says which). Longer texts are cut
        at a character boundary. */
    void set (const juce::String& text) noexcept
    {
        const auto* utf8 = text.toRawUTF8();
        const auto whole = std::strlen (utf8);
        std::size_t length = std::min (whole, capacity);
        while (length > 0 && length < whole && (static_cast<unsigned char> (utf8[length]) & 0xc0) == 0x80)
            --length;

        const auto start = sequence.load (std::memory_order_relaxed);
        sequence.store (start + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i].store (utf8[i], std::memory_order_relaxed);
        size.store (length, std::memory_order_relaxed);
        sequence.store (start + 2, std::memory_order_release);
    }

    /** Any thread: the text as last set. */
    juce::String get() const
    {
        std::array<char, capacity + 1> copy {};
        for (;;)
        {
            const auto before = sequence.load (std::memory_order_acquire);
            if ((before & 1) != 0)
                continue;
            const auto length = std::min (size.load (std::memory_order_relaxed), capacity);
            for (std::size_t i = 0; i < length; ++i)
                copy[i] = bytes[i].load (std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_acquire);
            if (sequence.load (std::memory_order_relaxed) == before)
                return juce::String::fromUTF8 (copy.data(), (int) length);
        }
    }

private:
    std::atomic<std::uint64_t> sequence { 0 };
    std::atomic<std::size_t> size { 0 };
    std::array<std::atomic<char>, capacity> bytes {};

    JUCE_DECLARE_NON_COPYABLE (LockFreeText)
};

} // namespace vantorel
