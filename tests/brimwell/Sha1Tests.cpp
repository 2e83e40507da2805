// SHA-1: the FIPS 180 vectors, lengths around the block and padding edges checked against the
// system's sha1sum, and the two block steps driven directly through SHA1Context.

#include "Brimwell.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

namespace
{
using brimwell::test::runProcess;

// The buffer is 8 bytes longer than the digest string needs and is prefilled with 0x7f. A missing
// terminator or a write one byte too far therefore shows up in the two byte checks. Only a pointer
// goes to sha1_string, so text must hold no zero byte, or the digest would cover just the part
// before it.
std::string digestOf (const std::string& text)
{
    char out[BRIMWELL_SHA1_STRING_SIZE + 8];
    std::memset (out, 0x7f, sizeof out);
    EXPECT_EQ (sha1_string (text.c_str(), out), 1);
    EXPECT_EQ (out[BRIMWELL_SHA1_STRING_SIZE - 1], '\0');
    EXPECT_EQ (out[BRIMWELL_SHA1_STRING_SIZE], 0x7f) << "wrote past 41 bytes";
    return out;
}

// mkstemp fills in the X's of path and creates the file. The unnamed ofstream is destroyed at the
// end of its statement, which flushes the bytes before sha1sum reads them. The tool prints 40 hex
// digits and then the file name, so only the first 40 characters are kept.
std::string sha1sumOf (const std::string& bytes)
{
    char path[] = "/tmp/brimwell-sha1-XXXXXX";
    const int fd = mkstemp (path);
    EXPECT_GE (fd, 0);
    std::ofstream (path, std::ios::binary) << bytes;
    close (fd);
    const auto result = runProcess ({ "sha1sum", path });
    unlink (path);
    EXPECT_EQ (result.exitCode, 0) << result.err;
    return result.out.substr (0, 40);
}

// Varied bytes, high-bit ones included, so sign extension or byte order slips show.
std::string patternOfLength (size_t length)
{
    // Values run from 1 to 255, never 0, so the text survives being passed as a C string. Index 0
    // gives 1, index 6 gives 223 (high bit set) and index 7 wraps to 5. The i / 251 term shifts
    // the sequence so that it does not simply repeat every 255 bytes.
    std::string text (length, ' ');
    for (size_t i = 0; i < length; ++i)
        text[i] = char (1 + (i * 37 + i / 251) % 255);
    return text;
}

// Value initialisation zeroes the lengths, the index, the block and both flags. The five words are
// the starting hash value of SHA-1, which the block steps need in place before the first block.
SHA1Context freshContext()
{
    SHA1Context context {};
    const uint32_t initial[5] = { 0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u };
    std::memcpy (context.intermediateHash, initial, sizeof initial);
    return context;
}

std::string hexOf (const SHA1Context& context)
{
    // Five words of eight digits plus the terminator make 41. The zero padding in %08x keeps small
    // words at full width, as sha1sum prints them.
    char out[41];
    std::snprintf (out, sizeof out, "%08x%08x%08x%08x%08x", context.intermediateHash[0], context.intermediateHash[1],
                   context.intermediateHash[2], context.intermediateHash[3], context.intermediateHash[4]);
    return out;
}
} // namespace

TEST (Sha1String, GivesTheFips180Digests)
{
    struct Case { const char* text; const char* digest; };
    const Case cases[] = {
        { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
    };
    for (const Case& c : cases)
        EXPECT_EQ (digestOf (c.text), c.digest) << "text \"" << c.text << "\"";

    // 1000000 is 15625 blocks of 64 exactly, so the padding takes a block of its own.
    EXPECT_EQ (digestOf (std::string (1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST (Sha1String, MatchesSha1sumAroundTheBlockAndPaddingEdges)
{
    // 55 fits the length into the last block, 56..63 force a second one, 64 fills a block exactly.
    for (size_t length : { 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000000u })
    {
        const std::string text = patternOfLength (length);
        EXPECT_EQ (digestOf (text), sha1sumOf (text)) << "length " << length;
    }
}

TEST (Sha1String, RefusesMissingBuffers)
{
    // Starting from "x" proves that the call without a text emptied the output itself.
    char out[BRIMWELL_SHA1_STRING_SIZE] = "x";
    EXPECT_EQ (sha1_string ("abc", nullptr), 0);
    EXPECT_EQ (sha1_string (nullptr, out), 0);
    EXPECT_STREQ (out, "");
}

TEST (Sha1Steps, DrivenByHandGiveTheSameDigestAndLeaveComputedToTheCaller)
{
    const std::string text = patternOfLength (150);
    SHA1Context context = freshContext();

    for (char c : text)
    {
        // 150 bytes fill the block twice and leave 22 in it, with a bit length of 1200.
        context.messageBlock[context.messageBlockIndex++] = uint8_t (c);
        context.lengthLow += 8;
        if (context.messageBlockIndex == 64)
        {
            // The step must set the index back to 0, or the next byte would land beyond the
            // 64-byte block.
            SHA1ProcessMessageBlock (&context);
            EXPECT_EQ (context.messageBlockIndex, 0);
        }
    }
    EXPECT_EQ (context.messageBlockIndex, 150 % 64);

    SHA1PadMessage (&context);
    EXPECT_EQ (context.computed, 0);
    EXPECT_EQ (context.corrupted, 0);
    EXPECT_EQ (context.lengthLow, 150u * 8);
    EXPECT_EQ (hexOf (context), sha1sumOf (text));
}

TEST (Sha1Steps, PaddingWritesTheBitLengthHighWordFirst)
{
    // A length with a non-zero high word: only the final block is compressed here, so the
    // expectation is computed by a second context fed the same block bytes by hand.
    SHA1Context context = freshContext();
    // Eight different byte values make any swap of words or bytes change the digest.
    context.lengthHigh = 0x01020304u;
    context.lengthLow = 0x05060708u;
    SHA1PadMessage (&context);

    SHA1Context reference = freshContext();
    reference.messageBlock[0] = 0x80;
    const uint8_t length[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    std::memcpy (reference.messageBlock + 56, length, 8);
    SHA1ProcessMessageBlock (&reference);

    EXPECT_EQ (hexOf (context), hexOf (reference));
}

TEST (Sha1Steps, PaddingRefusesAnIndexOutsideTheBlock)
{
    // 64 is the first index past the block, and the negative values catch a check of the upper
    // bound alone.
    for (int32_t index : { -1, 64, 1000, INT32_MIN })
    {
        SHA1Context context = freshContext();
        context.messageBlockIndex = index;
        const std::string before = hexOf (context);
        SHA1PadMessage (&context);
        EXPECT_EQ (context.corrupted, 1) << "index " << index;
        EXPECT_EQ (hexOf (context), before) << "index " << index;
    }
}

TEST (Sha1Context, HasTheFixedLayout)
{
    // 20 bytes of hash, two 4-byte length words, 64 bytes of block and three 4-byte fields add up
    // to 104.
    EXPECT_EQ (sizeof (SHA1Context), 104u);
    EXPECT_EQ (offsetof (SHA1Context, intermediateHash), 0u);
    EXPECT_EQ (offsetof (SHA1Context, lengthLow), 20u);
    EXPECT_EQ (offsetof (SHA1Context, lengthHigh), 24u);
    EXPECT_EQ (offsetof (SHA1Context, messageBlock), 28u);
    EXPECT_EQ (offsetof (SHA1Context, messageBlockIndex), 92u);
    EXPECT_EQ (offsetof (SHA1Context, computed), 96u);
    EXPECT_EQ (offsetof (SHA1Context, corrupted), 100u);
}
