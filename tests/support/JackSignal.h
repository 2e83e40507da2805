#pragma once
// A JACK client of the tests that plays a known signal into other clients' inputs: on output
// channel c, frame f (counted from the client's first period) carries numberedSample (f, c), or,
// when made with a sine, every channel carries the same steady sine, or, made with
// EverySixteenBitValue, every16BitValue (f, c): all 65536 values in turn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

class JackSignal
{
public:
    static constexpr int numOutputs = 4;

    /** Distinct 16-bit values, exact in a 16-bit file, small enough that four add up unclipped. */
    static float numberedSample (std::int64_t frame, int channel) noexcept
    {
        return (float) (((frame * 4 + channel) % 7000) - 3500) / 32768.0f;
    }

    /** The frame number of a sample of channel 0 within one run of 1750 frames, or -1. */
    static int phaseOf (float sample) noexcept;

    struct EverySixteenBitValue {};
    /** The 16-bit value (-32768 to 32767) of frame f on channel c: every value once in 65536 frames. */
    static int every16BitValue (std::int64_t frame, int channel) noexcept
    {
        return (int) ((frame * 7 + channel * 1000) % 65536) - 32768;
    }
    /** The frame (modulo 65536) whose channel-0 sample is this value. */
    static int frameOf16BitValue (int value) noexcept
    {
        constexpr std::int64_t inverseOf7 = 28087;   // 7 * 28087 = 1 modulo 65536
        return (int) (((value + 32768) * inverseOf7) % 65536);
    }

    explicit JackSignal (const std::string& serverName);
    /** A steady sine of the given peak amplitude and frequency on every output. */
    JackSignal (const std::string& serverName, float sineAmplitude, double sineFrequency);
    JackSignal (const std::string& serverName, EverySixteenBitValue);
    ~JackSignal();

    bool isOpen() const noexcept { return client != nullptr; }
    /** Connects output i to destination i once the destinations exist. */
    bool connectTo (const std::vector<std::string>& destinationPorts, std::chrono::milliseconds timeout);
    std::int64_t framesPlayed() const noexcept { return frames.load (std::memory_order_acquire); }

private:
    static int process (unsigned int numFrames, void* self);

    void open (const std::string& serverName);

    float amplitude = 0;
    double frequency = 0;   // 0: numbered samples
    bool everyValue = false;
    double rate = 48000;
    jack_client_t* client = nullptr;
    jack_port_t* outputs[numOutputs] {};
    std::atomic<std::int64_t> frames { 0 };

    JackSignal (const JackSignal&) = delete;
    JackSignal& operator= (const JackSignal&) = delete;
};
