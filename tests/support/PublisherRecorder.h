#pragma once
// Stands in for the engine's publisher (the outgoing thread's callback) and records each call,
// from any thread; tests wait for what they expect with a bound.

#include "events/EventQueues.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace vantorel;

namespace TestEngine
{
    struct Published
    {
        Published (std::string t = {}, double at = 0, std::uint64_t g = 0, std::optional<std::string> k = {}, std::uint64_t v = 0,
                   std::string e = {})
            : text (std::move (t)), time (at), group (g), key (std::move (k)), value (v), error (std::move (e))
        {
        }

        std::string text;
        double time = 0;
        std::uint64_t group = 0;
        std::optional<std::string> key;
        std::uint64_t value = 0;
        std::string error;

        bool operator== (const Published&) const = default;

        friend std::ostream& operator<< (std::ostream& out, const Published& p)
        {
            return out << "(" << p.text << ", " << p.time << ", " << p.group << ", "
                       << (p.key ? *p.key : "null") << ", " << p.value << (p.error.empty() ? "" : ", " + p.error) << ")";
        }
    };

    class Recorder
    {
    public:
        /** Texts are cut after maxTextLength bytes, so that recording a large payload can keep
            no large copy alive. */
        explicit Recorder (std::size_t maxTextLength = std::string::npos) : maxLength (maxTextLength) {}

        Publisher publisher()
        {
            return [this] (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                           std::string_view error)
            {
                add ({ text.substr (0, maxLength), time, group, key != nullptr ? std::optional<std::string> (key) : std::nullopt, value,
                       std::string (error) });
            };
        }

        void add (Published call)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                calls.push_back (std::move (call));
            }
            arrived.notify_all();
        }

        /** Waits (10 s at most) until count calls have come; returns all so far. */
        std::vector<Published> waitFor (std::size_t count)
        {
            std::unique_lock<std::mutex> lock (mutex);
            arrived.wait_for (lock, std::chrono::seconds (10), [&] { return calls.size() >= count; });
            return calls;
        }

        /** Waits (10 s at most) until a call with this text has come. */
        bool waitForText (const std::string& text)
        {
            std::unique_lock<std::mutex> lock (mutex);
            return arrived.wait_for (lock, std::chrono::seconds (10), [&]
            {
                for (const auto& call : calls)
                    if (call.text == text)
                        return true;
                return false;
            });
        }

        std::size_t size()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return calls.size();
        }

        std::vector<Published> get()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return calls;
        }

    private:
        const std::size_t maxLength;
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Published> calls;
    };
}
