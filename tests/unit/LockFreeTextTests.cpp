// The text the windows read without a lock: what was set comes back whole, long texts are cut at
// a character boundary, and a reader racing a writer only ever sees one of the texts written.
#include "util/LockFreeText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vantorel;

TEST (LockFreeText, ReturnsWhatWasSetAndCutsLongTextsAtACharacterBoundary)
{
    LockFreeText text;
    EXPECT_EQ (text.get(), "");
    text.set ("first take.wav");
    EXPECT_EQ (text.get(), "first take.wav");
    text.set ({});
    EXPECT_EQ (text.get(), "");

    // 254 ASCII bytes, then a two-byte character that would end one byte beyond the room.
    const auto longName = juce::String::repeatedString ("a", 254) + juce::String::fromUTF8 ("\xc3\xa9") + "b";
    text.set (longName);
    EXPECT_EQ (text.get(), juce::String::repeatedString ("a", 254));
    text.set (juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e.wav"));
    EXPECT_EQ (text.get(), juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e.wav"));
}

TEST (LockFreeText, ReaderRacingAWriterSeesOnlyWholeTexts)
{
    LockFreeText text;
    const juce::String a = juce::String::repeatedString ("x", 200), b = juce::String::repeatedString ("y", 37);
    text.set (a);
    std::atomic<bool> done { false };
    std::thread writer ([&]
    {
        for (int i = 0; i < 200000; ++i)
            text.set (i % 2 == 0 ? b : a);
        done = true;
    });

    int reads = 0, torn = 0;
    while (! done.load() || reads < 1000)
    {
        const auto seen = text.get();
        torn += (seen == a || seen == b) ? 0 : 1;
        ++reads;
    }
    writer.join();
    EXPECT_EQ (torn, 0) << "of " << reads << " reads";
}
