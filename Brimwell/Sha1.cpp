// SHA-1 (FIPS 180) in the shape of the RFC 3174 steps, because hosts drive the two block steps
// themselves through SHA1Context. Stateless apart from the context the caller owns.

#include "Brimwell.h"

#include <cstdio>
#include <cstring>

namespace
{
constexpr uint32_t initialHash[5] = { 0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u };

// bits must be 1 to 31, since a shift by 32 is undefined; the callers here use 1, 5 and 30.
// Rotating 0x80000001 left by 1 gives 0x00000003.
constexpr uint32_t rotateLeft (uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

// Built from shifts, so the result does not depend on the host's byte order. The casts come first
// because a promoted byte shifted by 24 could reach the sign bit of an int.
uint32_t readBigEndian (const uint8_t* bytes)
{
    return (uint32_t (bytes[0]) << 24) | (uint32_t (bytes[1]) << 16) | (uint32_t (bytes[2]) << 8) | uint32_t (bytes[3]);
}

void writeBigEndian (uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t (value >> 24);
    bytes[1] = uint8_t (value >> 16);
    bytes[2] = uint8_t (value >> 8);
    bytes[3] = uint8_t (value);
}

void reset (SHA1Context& context)
{
    std::memcpy (context.intermediateHash, initialHash, sizeof initialHash);
    context.lengthLow = 0;
    context.lengthHigh = 0;
    std::memset (context.messageBlock, 0, sizeof context.messageBlock);
    context.messageBlockIndex = 0;
    context.computed = 0;
    context.corrupted = 0;
}

// Needs messageBlockIndex below 64 on entry. That holds from call to call because a full block is
// compressed at once, which sets the index back to 0.
void addByte (SHA1Context& context, uint8_t byte)
{
    context.messageBlock[context.messageBlockIndex++] = byte;

    context.lengthLow += 8;
    // The length grows in steps of 8, so a wrap of the low word lands exactly on 0. The first
    // carry comes after 2^29 bytes.
    if (context.lengthLow == 0)
        ++context.lengthHigh;

    if (context.messageBlockIndex == 64)
        SHA1ProcessMessageBlock (&context);
}
} // namespace

extern "C" void SHA1ProcessMessageBlock (SHA1Context* context)
{
    if (context == nullptr)
        return;

    // The 64 block bytes fill the first 16 words; each later word mixes four earlier ones,
    // reaching back at most 16 places.
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = readBigEndian (context->messageBlock + 4 * t);
    for (int t = 16; t < 80; ++t)
        w[t] = rotateLeft (w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = context->intermediateHash[0];
    uint32_t b = context->intermediateHash[1];
    uint32_t c = context->intermediateHash[2];
    uint32_t d = context->intermediateHash[3];
    uint32_t e = context->intermediateHash[4];

    for (int t = 0; t < 80; ++t)
    {
        uint32_t f, k;
        // In the first 20 rounds each bit of b picks the bit of c or d; rounds 40 to 59 take the
        // majority of b, c and d.
        if (t < 20)      { f = (b & c) | (~b & d);          k = 0x5A827999u; }
        else if (t < 40) { f = b ^ c ^ d;                   k = 0x6ED9EBA1u; }
        else if (t < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDCu; }
        else             { f = b ^ c ^ d;                   k = 0xCA62C1D6u; }

        const uint32_t temp = rotateLeft (a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotateLeft (b, 30);
        b = a;
        a = temp;
    }

    // The rounds' result is added to the previous hash, modulo 2^32, which chains each block to
    // those before it.
    context->intermediateHash[0] += a;
    context->intermediateHash[1] += b;
    context->intermediateHash[2] += c;
    context->intermediateHash[3] += d;
    context->intermediateHash[4] += e;
    context->messageBlockIndex = 0;
}

extern "C" void SHA1PadMessage (SHA1Context* context)
{
    if (context == nullptr)
        return;

    // The index comes from host memory; out of range it would make us write past the block.
    if (context->messageBlockIndex < 0 || context->messageBlockIndex > 63)
    {
        context->corrupted = 1;
        return;
    }

    int index = context->messageBlockIndex;
    context->messageBlock[index++] = 0x80;

    // The length needs bytes 56 to 63. With 55 bytes pending, index is now 56 and one block is
    // enough; with 56 it is 57, so this block is zero-filled and compressed and the length goes
    // into a second one.
    if (index > 56)
    {
        std::memset (context->messageBlock + index, 0, size_t (64 - index));
        SHA1ProcessMessageBlock (context);
        index = 0;
    }

    // Compression leaves the old bytes in messageBlock, so the gap must be cleared explicitly.
    std::memset (context->messageBlock + index, 0, size_t (56 - index));
    // High word first makes one big-endian 64-bit count: for "abc" it is 24 bits, so the block's
    // last byte is 0x18.
    writeBigEndian (context->messageBlock + 56, context->lengthHigh);
    writeBigEndian (context->messageBlock + 60, context->lengthLow);
    SHA1ProcessMessageBlock (context);
}

extern "C" int sha1_string (const char* text, char* out)
{
    if (out == nullptr)
        return 0;

    if (text == nullptr)
    {
        out[0] = '\0';
        return 0;
    }

    SHA1Context context;
    reset (context);

    for (const char* p = text; *p != '\0'; ++p)
        addByte (context, static_cast<uint8_t> (*p));

    SHA1PadMessage (&context);
    context.computed = 1;

    std::snprintf (out, BRIMWELL_SHA1_STRING_SIZE, "%08x%08x%08x%08x%08x",
                   context.intermediateHash[0], context.intermediateHash[1], context.intermediateHash[2],
                   context.intermediateHash[3], context.intermediateHash[4]);
    return 1;
}
