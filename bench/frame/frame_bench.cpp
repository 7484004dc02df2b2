// The frame's own cost: SubProcess against a direct call of the process
// function, the cost of each event in a block, and AddEvent for short and
// long in-order queues.
#include <benchmark/benchmark.h>
#include <math.h>

#include <chrono>
#include <new>

#include "frame/one_pole_module.h"
#include "support/allocations.h"
#include "support/bench_host.h"
#include "support/figures.h"
#include "support/signals.h"

namespace {

// The block length in frames for every Smoother, and the size of its two buffers. kEventsPerBlock
// divides it evenly, which keeps the event spacing in PostBlockEvents a whole number of frames.
constexpr int32_t kBlock = 64;
constexpr float kSampleRate = 44100.0f;
constexpr int32_t kEventsPerBlock = 8;
// The two queue lengths also appear as literals in main's lookups, "BM_AddEventInOrder/1000" and
// "/100000". Change them together, or the lookup yields NaN and the figure prints as not measured.
constexpr int32_t kShortQueue = 1000;
constexpr int32_t kLongQueue = 100000;

// One opened OnePoleModule with its two buffers connected.
struct Smoother {
  Smoother()
      : module(new (std::nothrow) OnePoleModule(&sebench::HostCallback)),
        instance(module->GetHostRecord()), clock(0) {
    // The rate and block size are set before Open, as a host does, and the buffers are connected
    // only once the module is open.
    instance.SetSampleRate(kSampleRate);
    instance.SetBlockSize(kBlock);
    instance.Open();
    for (int32_t k = 0; k < kBlock; ++k) {
      // One period is about 63 samples, so the block holds roughly one cycle. Every block renders
      // this same input again, since Process is called at offset 0.
      input[k] = static_cast<float>(sin(0.1 * k));
      output[k] = 0.0f;
    }
    instance.Connect(OnePoleModule::kInputPin, input);
    instance.Connect(OnePoleModule::kOutputPin, output);
  }

  // Queues kEventsPerBlock coefficient updates spread over the next block.
  void PostBlockEvents() {
    for (int32_t j = 0; j < kEventsPerBlock; ++j) {
      // Frames 4, 12, 20 up to 60 of the next block: rising, all inside its 64 frames and none on
      // the first one.
      const uint32_t time = clock + 4 + static_cast<uint32_t>(j * (kBlock / kEventsPerBlock));
      instance.PostPinUpdate(time, OnePoleModule::kCoefficientPin, StatusSteady,
                             sebench::FloatBits(0.1f));
    }
  }

  void Block() {
    instance.Process(0, kBlock);
    // PostBlockEvents stamps from clock, so it must advance by exactly the frames rendered, or
    // events would no longer fall in the block about to run.
    clock += kBlock;
  }

  // Declared before instance because members are initialised in declaration order and instance is
  // built from this pointer.
  OnePoleModule *module; // owned by instance
  sebench::Instance instance;
  uint32_t clock;
  float input[kBlock];
  float output[kBlock];
};

void BM_DirectCall(benchmark::State &state) {
  Smoother s;
  for (auto _ : state) {
    // Bypasses the frame but uses the same buffers and coefficient as Block, so the difference
    // between the two timings is the frame's own share.
    s.module->ProcessSmooth(0, kBlock);
    // Makes the compiler assume that memory is read here, so the writes to the output buffer
    // cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = kBlock;
}
SE_BENCHMARK(BM_DirectCall);

void BM_SubProcessEmptyQueue(benchmark::State &state) {
  Smoother s;
  for (auto _ : state) {
    s.Block();
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = kBlock;
}
SE_BENCHMARK(BM_SubProcessEmptyQueue);

// The host posts the block's events, then renders it: every event is copied,
// queued, applied at its frame and freed.
void BM_SubProcessEightEvents(benchmark::State &state) {
  Smoother s;
  for (auto _ : state) {
    s.PostBlockEvents();
    s.Block();
    benchmark::ClobberMemory();
  }
  state.counters["events"] = kEventsPerBlock;
}
SE_BENCHMARK(BM_SubProcessEightEvents);

// n pin updates in time order, two per time stamp; only the posting is timed.
void BM_AddEventInOrder(benchmark::State &state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // A fresh module per iteration starts each run with an empty queue. Its construction and
    // destruction lie outside the two clock readings.
    Smoother s;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < n; ++k) {
      // k / 2 gives the stamps 0, 0, 1, 1, 2, 2 and so on; n = 1,000 ends at 499.
      s.instance.PostPinUpdate(static_cast<uint32_t>(k / 2), OnePoleModule::kCoefficientPin,
                               StatusSteady, sebench::FloatBits(0.1f));
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["events"] = n;
}
SE_BENCHMARK(BM_AddEventInOrder)->Arg(kShortQueue)->Arg(kLongQueue)->UseManualTime();

} // namespace

int main(int argc, char **argv) {
  constexpr int32_t kCountedBlocks = 1000;
  sebench::PerCall empty;
  sebench::PerCall eventful;
  {
    // Both counts share one module. The empty-queue count runs first, while nothing has been
    // posted yet; in the second, posting is the uncounted prepare step, so its allocations stay
    // out of the figures.
    Smoother s;
    empty = sebench::CountPerCall(
        kCountedBlocks, [] {}, [&s] { s.Block(); });
    eventful = sebench::CountPerCall(
        kCountedBlocks, [&s] { s.PostBlockEvents(); }, [&s] { s.Block(); });
  }

  sebench::Results results;
  if (!results.Run(argc, argv)) {
    return 1;
  }

  sebench::PrintFiguresHeading("frame (revision 2; a one-pole module, 64-frame blocks)");
  const double direct = results.CpuNs("BM_DirectCall");
  const double empty_queue = results.CpuNs("BM_SubProcessEmptyQueue");
  const double eight = results.CpuNs("BM_SubProcessEightEvents");
  sebench::PrintFigure("process function called directly, per block", direct, "ns");
  sebench::PrintFigure("SubProcess, empty queue, per block", empty_queue, "ns");
  sebench::PrintRatio("SubProcess (empty queue) / direct call", empty_queue / direct, 1.05);
  sebench::PrintFigure("frame overhead per block", empty_queue - direct, "ns");
  // Both timings contain the same smoothing work, so subtracting leaves the cost of all eight
  // events.
  sebench::PrintFigure("cost per event (posted, applied, freed), 8 in a block",
                       (eight - empty_queue) / kEventsPerBlock, "ns");
  sebench::PrintFigure("allocations per SubProcess, empty queue", empty.news, "");
  sebench::PrintFigure("frees per SubProcess, empty queue", empty.deletes, "");
  sebench::PrintFigure("allocations per SubProcess, 8 events", eventful.news, "");
  sebench::PrintFigure("frees per SubProcess, 8 events (the handled events)", eventful.deletes, "");

  sebench::PrintFiguresHeading("queue (AddEvent in time order)");
  // RealNs, because a manually timed benchmark reports its own measurement as real time.
  const double short_queue = results.RealNs("BM_AddEventInOrder/1000") / kShortQueue;
  const double long_queue = results.RealNs("BM_AddEventInOrder/100000") / kLongQueue;
  sebench::PrintFigure("per event, n = 1,000", short_queue, "ns");
  sebench::PrintFigure("per event, n = 100,000", long_queue, "ns");
  sebench::PrintRatio("per event, n = 100,000 / n = 1,000", long_queue / short_queue, 1.5);
  return 0;
}
