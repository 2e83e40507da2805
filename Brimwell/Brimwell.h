/* Brimwell: the host support library (machine identity, SHA-1, keyboard taps).
 *
 * Loaded by the host application, never by the engine. Text results go into buffers the caller
 * provides; nothing the library returns has to be freed. The identity and SHA-1 functions keep no
 * state and may be called from any thread at the same time. The tap functions share process-wide
 * state guarded inside the library; they may be called from any thread, and the host's tap
 * callbacks run on one thread of the library's own, one at a time, in event order.
 */
#ifndef BRIMWELL_H
#define BRIMWELL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#endif

/* The library is built with hidden visibility; only what carries this is exported. */
#define BRIMWELL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define BRIMWELL_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define BRIMWELL_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* Smallest buffers the writing functions need (terminating zero included). The MAC address
 * needs 18 bytes, but its error texts ("2 error 0x00000005") need 19. Computer names longer than
 * BRIMWELL_COMPUTER_NAME_SIZE - 1 bytes are cut at a UTF-8 character boundary, so a buffer of
 * that size is always enough. */
#define BRIMWELL_MAC_ADDRESS_SIZE 19
#define BRIMWELL_SHA1_STRING_SIZE 41
#define BRIMWELL_COMPUTER_NAME_SIZE 256

/* State of one SHA-1 computation; the layout is fixed (104 bytes) because hosts allocate it. */
typedef struct SHA1Context {
    uint32_t intermediateHash[5]; /* H0..H4 */
    uint32_t lengthLow;           /* message length in bits, low word */
    uint32_t lengthHigh;          /* message length in bits, high word */
    uint8_t messageBlock[64];     /* the block being filled */
    int32_t messageBlockIndex;    /* bytes in messageBlock */
    int32_t computed;             /* 1 once the digest is finished */
    int32_t corrupted;            /* 1 when the context was unusable (index out of range) */
} SHA1Context;

BRIMWELL_STATIC_ASSERT(sizeof(SHA1Context) == 104, "SHA1Context must be 104 bytes");
BRIMWELL_STATIC_ASSERT(offsetof(SHA1Context, lengthLow) == 20, "lengthLow at 20");
BRIMWELL_STATIC_ASSERT(offsetof(SHA1Context, lengthHigh) == 24, "lengthHigh at 24");
BRIMWELL_STATIC_ASSERT(offsetof(SHA1Context, messageBlock) == 28, "messageBlock at 28");
BRIMWELL_STATIC_ASSERT(offsetof(SHA1Context, messageBlockIndex) == 92, "messageBlockIndex at 92");
BRIMWELL_STATIC_ASSERT(offsetof(SHA1Context, computed) == 96, "computed at 96");
BRIMWELL_STATIC_ASSERT(offsetof(SHA1Context, corrupted) == 100, "corrupted at 100");

/* ---- Keyboard taps -------------------------------------------------------------------------
 * Built on X11 with XInput 2 over a display connection of the library's own ($DISPLAY).
 * The key tap holds a synchronous passive key grab on every top-level window of this process
 * (windows whose _NET_WM_PID is this process), so each key-down is put to the key callback before
 * the window sees it. Modifier keys are not key events here: they always reach the window and are
 * reported to the flags tap instead, which only listens, and only while the input focus is in one
 * of this process's windows.
 *
 * Key-ups: a key-up is reported once for every key-down that was reported. Its fate follows its
 * key-down (a swallowed key-down swallows its key-up, a key let through reaches the window with its
 * key-up); the answer for a key-up counts only when it arrives while the keyboard is held for
 * another swallowed key. A disabled tap reports nothing, not even owed key-ups.
 *
 * Timeout: while the key callback decides, the X server holds the whole keyboard. When it has not
 * answered within one second, the library lets that key through, disables the key tap (its grabs
 * are dropped) and calls the timeout callback with kBrimwellEventTapDisabledByTimeout. The tap
 * stays disabled until the host calls SetKeyTapEnabled(true). The flags tap never holds anything
 * and never times out.
 */

typedef uint32_t BrimwellEventType;

enum {
    kBrimwellEventKeyDown = 10,
    kBrimwellEventKeyUp = 11,
    kBrimwellEventFlagsChanged = 12
};

/* -2 as a signed 32-bit value. */
#define kBrimwellEventTapDisabledByTimeout ((BrimwellEventType) 0xFFFFFFFEu)

/* Identifies the tap that called; compare only, never dereference. */
typedef struct BrimwellTap* BrimwellTapProxy;

/* The event handed to the flags and timeout callbacks; valid only during the call. */
typedef struct BrimwellEvent {
    BrimwellEventType type;
    uint32_t keycode;    /* X key code behind the event; 0 when none */
    uint32_t flags;      /* X modifier state after the event (ShiftMask, LockMask, ControlMask...) */
    uint32_t autorepeat; /* 1 when the key behind the event was an auto-repeated key-down */
    uint64_t timestamp;  /* X server time in milliseconds */
} BrimwellEvent;

/* Answers true to let the key event through, false to swallow it. type is 10 or 11, keycode the
 * X key code, autorepeat non-zero for auto-repeated key-downs. Runs on the library's callback
 * thread; it should answer quickly (see Timeout above). */
typedef bool (*BrimwellKeyCallback)(uint32_t type, int64_t keycode, int64_t autorepeat);

/* Flags and timeout callbacks; the user pointer is always NULL and the result is not used. */
typedef BrimwellEvent* (*BrimwellTapCallback)(BrimwellTapProxy proxy, BrimwellEventType type,
                                              BrimwellEvent* event, void* user);

/* 0 on success; -1 when the key tap cannot be made (no display can be opened, or the X server has
 * no XInput 2.1); -2 when the flags tap cannot be made (no XKB). On failure nothing changes. A
 * further successful call replaces the taps and callbacks of the previous one; a callback of the
 * old taps that is running at that moment still finishes. Any thread, the callback thread too.
 * Any callback may be NULL: without a key callback every key goes through untouched. */
BRIMWELL_API int64_t CreateEventTaps(BrimwellKeyCallback keyCallback,
                                     BrimwellTapCallback flagsCallback,
                                     BrimwellTapCallback timeoutCallback);

/* Enable or disable a tap; true when the tap exists. The change is in force at the X server when
 * the call returns. May block briefly for a round trip to the X server. */
BRIMWELL_API bool SetKeyTapEnabled(bool enable);
BRIMWELL_API bool KeyTapEnabled(void);
BRIMWELL_API bool SetFlagTapEnabled(bool enable);
BRIMWELL_API bool FlagTapEnabled(void);

/* ---- Machine identity ------------------------------------------------------------------------ */

/* The hardware address of the primary Ethernet-type interface (the one carrying the IPv4 default
 * route, else the first non-loopback one) as "xx:xx:xx:xx:xx:xx"; returns 1. On failure returns 0
 * and writes "1 error 0x%08x" (interfaces could not be listed, with errno) or "2 error 0x%08x"
 * (5 when there is no such interface). out: at least BRIMWELL_MAC_ADDRESS_SIZE bytes. */
BRIMWELL_API int get_primary_mac_address(char* out);

/* PRETTY_HOSTNAME from /etc/machine-info when set, else the host name, else "not set". Returns
 * out. out: at least BRIMWELL_COMPUTER_NAME_SIZE bytes to be safe for any name. */
BRIMWELL_API char* get_computer_name(char* out);

/* ---- SHA-1 ----------------------------------------------------------------------------------- */

/* The SHA-1 digest of the bytes of the zero-terminated text as 40 lowercase hex digits; returns 1
 * (0 when text or out is NULL). out: at least BRIMWELL_SHA1_STRING_SIZE bytes. */
BRIMWELL_API int sha1_string(const char* text, char* out);

/* Compresses the full messageBlock into the hash words and resets messageBlockIndex to 0. */
BRIMWELL_API void SHA1ProcessMessageBlock(SHA1Context* context);

/* Appends the padding and length and compresses the last block(s); does not set computed.
 * A context whose messageBlockIndex is outside 0..63 is left alone and marked corrupted. */
BRIMWELL_API void SHA1PadMessage(SHA1Context* context);

#ifdef __cplusplus
} /* extern "C" */

/* The computer name for C++ hosts. */
class BRIMWELL_API ComputerInfo {
public:
    ComputerInfo() = delete;

    /* The computer name (PRETTY_HOSTNAME, else the host name), not cut to any size; an empty
     * string when the system has none. Any thread. */
    static std::string computerName();
};
#endif

#endif /* BRIMWELL_H */
