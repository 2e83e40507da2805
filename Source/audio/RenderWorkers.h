#pragma once
// A fixed set of threads for one offline render: run hands out the jobs of one round (a block's
// parts) to them and to the calling thread, and returns when every job of the round is done.
// Between rounds the workers spin a moment, then sleep on the round counter. Made and destroyed
// (joining every worker) by the thread that renders; run is called by that thread only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace vantorel
{

class RenderWorkers
{
public:
    /** threads counts the calling thread: threads - 1 workers are started. */
    explicit RenderWorkers (int threads);
    ~RenderWorkers();

    /** The processors this process may run on (its CPU affinity, as taskset sets it). */
    static int threadsAvailable() noexcept;

    int getNumThreads() const noexcept { return (int) workers.size() + 1; }

    /** Runs job (0) to job (count - 1), each once, on the workers and this thread; count below 65536. */
    void run (int count, const std::function<void (int)>& job);

private:
    void workerLoop();
    void workOn (std::uint32_t round) noexcept;

    std::atomic<std::uint32_t> round { 0 };
    std::atomic<std::uint64_t> ticket { 0 };
    std::atomic<int> jobsDone { 0 };
    std::atomic<const std::function<void (int)>*> currentJob { nullptr };
    std::atomic<bool> stopping { false };
    std::vector<std::thread> workers;
};

} // namespace vantorel
