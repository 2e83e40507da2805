#pragma once
// A JACK client of the tests that records what other clients play: its input ports are
// connected to their output ports, and its process callback (JACK's real-time thread) copies
// every period into memory allocated up front. Other threads read what has been recorded.

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

class JackCapture
{
public:
    /** Opens a client with two inputs on the named server; records at most maxSeconds. */
    JackCapture (const std::string& serverName, double maxSeconds);
    ~JackCapture();

    bool isOpen() const noexcept { return client != nullptr; }
    double sampleRate() const noexcept { return rate; }

    /** Connects source port i to input i once the sources exist (they appear when their client
        opens its device). False when they do not appear in time or cannot be connected. */
    bool connectFrom (const std::vector<std::string>& sourcePorts, std::chrono::milliseconds timeout);

    /** Recording starts with the next period; frames are counted from there. */
    void start() noexcept { recording.store (true); }
    int framesRecorded() const noexcept { return written.load (std::memory_order_acquire); }
    bool waitForFrames (int frames, std::chrono::milliseconds timeout) const;

    /** A copy of everything recorded so far. */
    juce::AudioBuffer<float> recorded() const;

    /** Dropouts the server reported since the client opened. In a dropout a late client can
        still be writing a period while the next client in the graph reads it. */
    int xruns() const noexcept { return xrunCount.load (std::memory_order_relaxed); }

private:
    static int process (unsigned int frames, void* self);
    static int countXrun (void* self);

    jack_client_t* client = nullptr;
    jack_port_t* inputs[2] {};
    double rate = 0;
    std::vector<float> channels[2];
    std::atomic<int> xrunCount { 0 };
    std::atomic<bool> recording { false };
    std::atomic<int> written { 0 };

    JackCapture (const JackCapture&) = delete;
    JackCapture& operator= (const JackCapture&) = delete;
};
