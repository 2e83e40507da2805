// Cost of one scheduler pass (drain a batch of 100 new events, send what is due) with
// many events pending. Prints figures only.
//
// A pass runs every 10 ms of engine time, and the pending events are spread so that the
// pending count stays near where it started while 100 new ones arrive per pass:
//   RandomTimes:   new events fall anywhere in the span of the pending ones (the costly case
//                  for a sorted list, which would move its tail for each of them); pending
//                  events 0.2 ms apart over that span;
//   LaterTimes:    new events come after everything pending (the host scheduling ahead);
//                  pending events 0.1 ms apart, so each pass sends about 100.
//
// And the audio thread's room of due events taking one block of 8 000 events and applying
// them in time order: arriving in time order (the scheduler's usual case), and each earlier
// than all before it (the worst case for the room's order).

#include "audio/DueEventRoom.h"
#include "audio/MainAudioSource.h"
#include "events/Scheduler.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace vantorel;

namespace
{
    constexpr int batchSize = 100;
    constexpr double passInterval = 10.0;   // ms of engine time per pass
    constexpr unsigned int lookahead = 80;

    enum class Arrivals { RandomTimes, LaterTimes };

    void drain (DueEventQueue& output)
    {
        ScheduledEvent event;
        while (output.try_dequeue (event))
            benchmark::DoNotOptimize (event);
    }

    void runPasses (benchmark::State& state, Arrivals arrivals)
    {
        const auto pendingCount = static_cast<std::size_t> (state.range (0));
        DueEventQueue output { 4096 };
        Scheduler scheduler { output, 10, lookahead };
        std::mt19937_64 random { 42 };
        const double spacing = arrivals == Arrivals::RandomTimes ? 0.2 : 0.1;     // ms between pending events
        const double span = static_cast<double> (pendingCount) * spacing;

        double now = 1.0;
        const double start = now + lookahead + 1.0;
        for (std::size_t i = 0; i < pendingCount; ++i)
        {
            auto event = ScheduledEvent::make (ScheduledEvent::Type::Midi, start + static_cast<double> (i) * spacing);
            event.midi.message = { 0x90, 60, 100, 0 };
            scheduler.schedule (event);
        }
        scheduler.processBlock (now);
        drain (output);

        std::vector<ScheduledEvent> batch (batchSize, ScheduledEvent::make (ScheduledEvent::Type::Midi));
        std::int64_t sent = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            now += passInterval;
            std::uniform_real_distribution<double> anywhere { now + lookahead, now + lookahead + span };

            for (int i = 0; i < batchSize; ++i)
            {
                auto event = batch[static_cast<std::size_t> (i)];
                event.time = arrivals == Arrivals::RandomTimes ? anywhere (random)
                                                               : now + lookahead + span + i * spacing;
                scheduler.schedule (event);
            }
            state.ResumeTiming();

            scheduler.processBlock (now);

            state.PauseTiming();
            sent += static_cast<std::int64_t> (output.size_approx());
            drain (output);
            state.ResumeTiming();
        }

        state.counters["pending"] = static_cast<double> (scheduler.numScheduledEvents.load());
        state.counters["sentPerPass"] = benchmark::Counter (static_cast<double> (sent), benchmark::Counter::kAvgIterations);
    }

    enum class RoomArrivals { InTimeOrder, EachEarlier };

    void fillAndEmptyTheRoom (benchmark::State& state, RoomArrivals arrivals)
    {
        constexpr int blockEvents = 8000;
        DueEventRoom room (dueRoomCapacity);
        for (auto _ : state)
        {
            for (int i = 0; i < blockEvents; ++i)
                room.insert (ScheduledEvent::make (ScheduledEvent::Type::Midi, arrivals == RoomArrivals::InTimeOrder ? i : blockEvents - i));
            while (! room.isEmpty())
            {
                benchmark::DoNotOptimize (room.front());
                room.popFront();
            }
        }
    }

    void RoomInTimeOrder (benchmark::State& state)  { fillAndEmptyTheRoom (state, RoomArrivals::InTimeOrder); }
    void RoomEachEarlier (benchmark::State& state)  { fillAndEmptyTheRoom (state, RoomArrivals::EachEarlier); }

    void RandomTimes (benchmark::State& state) { runPasses (state, Arrivals::RandomTimes); }
    void LaterTimes (benchmark::State& state)  { runPasses (state, Arrivals::LaterTimes); }
}

BENCHMARK (RandomTimes)->Arg (10000)->Arg (100000)->Arg (1000000)->Unit (benchmark::kMicrosecond)->Iterations (2000);
BENCHMARK (LaterTimes)->Arg (10000)->Arg (100000)->Arg (1000000)->Unit (benchmark::kMicrosecond)->Iterations (2000);

BENCHMARK (RoomInTimeOrder)->Unit (benchmark::kMicrosecond);
BENCHMARK (RoomEachEarlier)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
