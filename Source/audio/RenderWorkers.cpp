#include "audio/RenderWorkers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace vantorel
{

namespace
{
    // Long enough to cover what the rendering thread does between two rounds (the scheduler's
    // pass, mixing, writing the block): a worker asleep costs a futex wake every block.
    constexpr auto spinBeforeSleeping = std::chrono::microseconds (300);

    inline void pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // A ticket holds the round (its low 16 bits), the round's job count and the next job, so
    // that a worker late from the last round can never take a job of this one by mistake.
    constexpr std::uint32_t roundMask = 0xffff;
    constexpr std::uint64_t makeTicket (std::uint32_t round, int count, int index) noexcept
    {
        return (std::uint64_t) (round & roundMask) << 48 | (std::uint64_t) (count & 0xffff) << 32 | (std::uint32_t) index;
    }
    constexpr std::uint32_t roundOf (std::uint64_t ticket) noexcept { return (std::uint32_t) (ticket >> 48); }
    constexpr int countOf (std::uint64_t ticket) noexcept { return (int) ((ticket >> 32) & 0xffff); }
    constexpr int indexOf (std::uint64_t ticket) noexcept { return (int) (ticket & 0xffffffffu); }

    /** Waits until the value is no longer old. */
    template <typename T>
    void awaitChange (const std::atomic<T>& value, T old) noexcept
    {
        const auto until = std::chrono::steady_clock::now() + spinBeforeSleeping;
        do
        {
            for (int i = 0; i < 64; ++i)
            {
                if (value.load (std::memory_order_acquire) != old)
                    return;
                pause();
            }
        }
        while (std::chrono::steady_clock::now() < until);
        while (value.load (std::memory_order_acquire) == old)
            value.wait (old, std::memory_order_acquire);
    }
}

RenderWorkers::RenderWorkers (int threads)
{
    for (int i = 1; i < threads; ++i)
    {
        workers.emplace_back ([this] { workerLoop(); });
        const auto name = "Bounce worker " + std::to_string (i);
        pthread_setname_np (workers.back().native_handle(), name.c_str());
    }
}

RenderWorkers::~RenderWorkers()
{
    stopping.store (true, std::memory_order_release);
    round.fetch_add (1, std::memory_order_acq_rel);
    round.notify_all();
    for (auto& worker : workers)
        worker.join();
}

int RenderWorkers::threadsAvailable() noexcept
{
    cpu_set_t set;
    CPU_ZERO (&set);
    if (sched_getaffinity (0, sizeof (set), &set) != 0)
        return 1;
    return std::max (1, CPU_COUNT (&set));
}

void RenderWorkers::run (int count, const std::function<void (int)>& job)
{
    if (count <= 0)
        return;
    if (workers.empty() || count == 1)
    {
        for (int i = 0; i < count; ++i)
            job (i);
        return;
    }

    jobsDone.store (0, std::memory_order_relaxed);
    currentJob.store (&job, std::memory_order_relaxed);
    const auto next = round.load (std::memory_order_relaxed) + 1;
    ticket.store (makeTicket (next, count, 0), std::memory_order_release);
    round.store (next, std::memory_order_release);
    round.notify_all();

    workOn (next);
    for (int done = jobsDone.load (std::memory_order_acquire); done != count; done = jobsDone.load (std::memory_order_acquire))
        awaitChange (jobsDone, done);
}

void RenderWorkers::workerLoop()
{
    std::uint32_t seen = 0;
    for (;;)
    {
        awaitChange (round, seen);
        if (stopping.load (std::memory_order_acquire))
            return;
        seen = round.load (std::memory_order_acquire);
        workOn (seen);
    }
}

void RenderWorkers::workOn (std::uint32_t current) noexcept
{
    for (;;)
    {
        auto value = ticket.load (std::memory_order_acquire);
        if (roundOf (value) != (current & roundMask))
            return;   // a round that is over
        const int index = indexOf (value), count = countOf (value);
        if (index >= count)
            return;
        if (! ticket.compare_exchange_weak (value, value + 1, std::memory_order_acq_rel))
            continue;
        (*currentJob.load (std::memory_order_acquire)) (index);
        if (jobsDone.fetch_add (1, std::memory_order_acq_rel) + 1 == count)
            jobsDone.notify_all();
    }
}

} // namespace vantorel
