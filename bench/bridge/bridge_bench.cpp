// What a call costs through the plugin bridge, for the wave-shaper with
// Signal In streaming, in the host's process (the 32-bit route) and through
// the helper process (the 64-bit route: shared memory and one futex round
// trip per call, whatever its length). Back to back, repeated: a 64-frame
// call, and a 512-frame call (8 blocks in one round trip). Then paced as a
// live host paces it (one 64-frame call per instance every 1.45 ms, SCHED_FIFO
// when allowed) for 1, 8 and 16 instances, which share one helper as a
// host's instances of one plugin do, beside the floor of the platform: a
// plain futex ping-pong between two processes at the same pacing (one
// partner process per instance).
// The helper's client is built 32-bit here; it speaks the same protocol to
// the same helper as the 64-bit plugin does.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/live_paced.h"
#include "host/se_host.h"
#include "support/figures.h"
#include "tools/bridge/bridge_engine.h"
#include "tools/bridge/helper_link.h"
#include "tools/sehost/commands/lv2_ladspa/bridge_ports.h"
#include "tools/sehost/plugin/module_info.h"

namespace {

constexpr double kRate = 44100.0;
constexpr int32_t kBlock = 64;
constexpr int kLivePriority = 70;
const int kInstanceCounts[] = {1, 8, 16};

sebridge::BridgeDescription Describe(const std::string &library) {
  std::string error;
  std::unique_ptr<sehost::ModuleLibrary> loaded = sehost::ModuleLibrary::Load(library, &error);
  std::unique_ptr<sehost::Instance> instance =
      loaded ? sehost::Instance::Create(*loaded, &error) : nullptr;
  std::vector<sehost::PinInfo> pins;
  sebridge::BridgeDescription d;
  if (!instance || !sehost::ReadPinTable(*instance, &pins, &error) ||
      !sehost::DescribeBridge(sehost::ReadIdentity(*instance), pins, {}, &d, &error)) {
    fprintf(stderr, "bench_bridge: %s\n", error.c_str());
    exit(1);
  }
  d.library = library;
  d.helper = SE_BENCH_HELPER;
  return d;
}

const sebridge::BridgeDescription &Description() {
  static const sebridge::BridgeDescription d = Describe(SE_BENCH_MODULE);
  return d;
}

// Renderers of either route; null (with the reason on stderr) when one cannot be made.
std::unique_ptr<sebridge::BlockRenderer> MakeRoute(bool helper) {
  const sebridge::BridgeDescription &d = Description();
  std::string error;
  std::unique_ptr<sebridge::BlockRenderer> renderer;
  if (!helper) {
    renderer = sebridge::BridgeEngine::Create(d, d.library, kRate, &error);
  } else {
    // The helper reads the description from a file, as in a bundle.
    const std::string path = "/tmp/se-bench-bridge-" + std::to_string(getpid()) + ".bridge";
    std::ofstream(path) << sebridge::FormatDescription(d);
    renderer = sebridge::HelperLink::Start(d, path, kRate, 1000000000, &error);
    remove(path.c_str());
  }
  if (!renderer) {
    fprintf(stderr, "bench_bridge: %s\n", error.c_str());
  }
  return renderer;
}

// One host call of `blocks` blocks: the input streams, the controls stay.
class Caller {
public:
  explicit Caller(sebridge::BlockRenderer &renderer) : renderer_(renderer) {
    for (const sebridge::BridgePort &port : Description().ports) {
      if (port.kind == sebridge::PortKind::ControlIn) {
        const uint32_t k = static_cast<uint32_t>(changes_.size());
        changes_.push_back(sebridge::ControlChange{0, k, port.default_value});
      }
    }
  }
  void Call(int32_t blocks) {
    float *in = renderer_.input_areas()[0];
    for (int32_t i = 0; i < blocks * renderer_.block(); ++i) {
      in[i] = 0.5f * sinf(phase_);
      phase_ += 0.0314f;
    }
    // The controls' first values go with the first call only.
    renderer_.ProcessBlocks(blocks, changes_.data(), first_ ? changes_.size() : 0);
    first_ = false;
    benchmark::DoNotOptimize(renderer_.output_areas()[0][renderer_.block()]);
  }

private:
  sebridge::BlockRenderer &renderer_;
  std::vector<sebridge::ControlChange> changes_;
  float phase_ = 0.0f;
  bool first_ = true;
};

void BM_Call(benchmark::State &state) {
  const bool helper = state.range(0) != 0;
  const int32_t blocks = static_cast<int32_t>(state.range(1));
  std::unique_ptr<sebridge::BlockRenderer> renderer = MakeRoute(helper);
  if (!renderer) {
    state.SkipWithError("the renderer could not be made");
    return;
  }
  Caller caller(*renderer);
  for (auto _ : state) {
    caller.Call(blocks);
  }
  state.counters["blocks"] = blocks;
}
SE_BENCHMARK(BM_Call)
    ->ArgNames({"helper", "blocks"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->UseRealTime();

void PrintLive(const std::string &what, const sebench::LiveFigures &f) {
  printf("  %-34s mean %8.2f us  p99 %8.2f us  max %8.2f us  overruns %lld of %lld\n", what.c_str(),
         f.mean_us, f.p99_us, f.max_us, static_cast<long long>(f.overruns),
         static_cast<long long>(f.periods));
  fflush(stdout);
}

// Takes "--live_periods=N" out of the command line.
int64_t LivePeriods(int *argc, char **argv) {
  int64_t periods = 2000;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (strncmp(argv[i], "--live_periods=", 15) == 0) {
      periods = atoll(argv[i] + 15);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return periods;
}

} // namespace

int main(int argc, char **argv) {
  const int64_t periods = LivePeriods(&argc, argv);
  sebench::Results results;
  if (!results.Run(argc, argv)) {
    return 1;
  }
  sebench::PrintFiguresHeading("bridge, calls back to back (wave-shaper, Signal In streaming)");
  const double in_process = results.RealNs("BM_Call/helper:0/blocks:1");
  const double helper = results.RealNs("BM_Call/helper:1/blocks:1");
  const double in_process8 = results.RealNs("BM_Call/helper:0/blocks:8");
  const double helper8 = results.RealNs("BM_Call/helper:1/blocks:8");
  sebench::PrintFigure("64-frame call in process", in_process / 1000.0, "us");
  sebench::PrintFigure("64-frame call through the helper", helper / 1000.0, "us");
  sebench::PrintFigure("512-frame call in process", in_process8 / 1000.0, "us");
  sebench::PrintFigure("512-frame call through the helper (one round trip)", helper8 / 1000.0,
                       "us");
  sebench::PrintFigure("the helper's round trip, per call", (helper8 - in_process8) / 1000.0, "us");

  const double period_s = kBlock / kRate;
  const std::string priority = sebench::TakeLivePriority(kLivePriority);
  sebench::PrintFiguresHeading("bridge, live-paced: one 64-frame call per instance every 1.451 ms");
  printf("  host thread: %s; %lld periods per line\n", priority.c_str(),
         static_cast<long long>(periods));
  for (int instances : kInstanceCounts) {
    sebench::LiveFigures figures[3];
    for (int route = 0; route < 3; ++route) {
      std::vector<std::unique_ptr<sebridge::BlockRenderer>> renderers;
      std::vector<std::unique_ptr<Caller>> callers;
      std::unique_ptr<sebench::FutexPartners> partners;
      std::vector<std::function<void()>> calls;
      if (route == 2) {
        partners.reset(new sebench::FutexPartners(instances));
        calls = partners->Calls();
      } else {
        for (int k = 0; k < instances; ++k) {
          renderers.push_back(MakeRoute(route == 1));
          if (!renderers.back()) {
            return 1;
          }
          callers.emplace_back(new Caller(*renderers.back()));
          Caller *caller = callers.back().get();
          calls.push_back([caller] { caller->Call(1); });
        }
      }
      const char *names[] = {"in process", "through the helper", "futex ping-pong (floor)"};
      figures[route] = sebench::RunPaced(calls, period_s, periods);
      PrintLive(std::to_string(instances) + (instances == 1 ? " instance, " : " instances, ") +
                    names[route],
                figures[route]);
    }
    sebench::PrintRatio(("helper / floor, mean per call, " + std::to_string(instances)).c_str(),
                        figures[1].mean_us / figures[2].mean_us, 1.5);
    sebench::PrintRatio(("helper / floor, p99 per call, " + std::to_string(instances)).c_str(),
                        figures[1].p99_us / figures[2].p99_us, 1.5);
  }
  // Overruns that no route can avoid: a CPU that does not run a real-time
  // thread for a period (a virtual machine's CPUs do that now and then).
  const double probe_s = 10.0;
  const sebench::CpuStalls stalls = sebench::ProbeCpuStalls(period_s, probe_s);
  printf("  the machine: a thread like the host's on each of %d CPUs for %.0f s: %lld of %lld\n"
         "    wake-ups a period late or more, on %d CPUs; the latest %.1f us (CPU %d)\n",
         stalls.cpus, probe_s, static_cast<long long>(stalls.late_wakes),
         static_cast<long long>(stalls.wakes), stalls.stalled_cpus, stalls.worst_us,
         stalls.worst_cpu);
  return 0;
}
