// What a block costs through the plugin bridge, per 64-frame block of the
// wave-shaper with Signal In streaming: in the host's process (the 32-bit
// route), and through the helper process (the 64-bit route: shared memory
// and two futex wake-ups per block). The difference is the round trip.
// The helper's client is built 32-bit here; it speaks the same protocol to
// the same helper as the 64-bit plugin does.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/se_host.h"
#include "tools/bridge/bridge_engine.h"
#include "tools/bridge/helper_link.h"
#include "tools/sehost/commands/bundle/bridge_ports.h"
#include "tools/sehost/plugin/module_info.h"

namespace {

constexpr double kRate = 44100.0;

sebridge::BridgeDescription Describe(const std::string &library) {
  std::string error;
  std::unique_ptr<sehost::ModuleLibrary> loaded = sehost::ModuleLibrary::Load(library, &error);
  std::unique_ptr<sehost::Instance> instance = sehost::Instance::Create(*loaded, &error);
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

void Feed(sebridge::BlockRenderer &renderer, const std::vector<float> &controls,
          benchmark::State &state) {
  float phase = 0.0f;
  for (auto _ : state) {
    float *in = renderer.input_blocks()[0];
    for (int32_t i = 0; i < renderer.block(); ++i) {
      in[i] = 0.5f * sinf(phase);
      phase += 0.0314f;
    }
    renderer.ProcessBlock(controls.data());
    benchmark::DoNotOptimize(renderer.output_blocks()[0][0]);
  }
  state.counters["us_per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<float> Defaults(const sebridge::BridgeDescription &d) {
  std::vector<float> controls;
  for (const sebridge::BridgePort &port : d.ports) {
    if (port.kind == sebridge::PortKind::ControlIn) {
      controls.push_back(port.default_value);
    }
  }
  return controls;
}

void BM_BlockInProcess(benchmark::State &state) {
  const sebridge::BridgeDescription d = Describe(SE_BENCH_MODULE);
  std::string error;
  std::unique_ptr<sebridge::BridgeEngine> engine =
      sebridge::BridgeEngine::Create(d, d.library, kRate, &error);
  if (!engine) {
    state.SkipWithError(error.c_str());
    return;
  }
  Feed(*engine, Defaults(d), state);
}
BENCHMARK(BM_BlockInProcess)->UseRealTime();

void BM_BlockThroughHelper(benchmark::State &state) {
  const sebridge::BridgeDescription d = Describe(SE_BENCH_MODULE);
  // The helper reads the description from a file, as in a bundle.
  const std::string path = "/tmp/se-bench-bridge-" + std::to_string(getpid()) + ".bridge";
  std::ofstream(path) << sebridge::FormatDescription(d);
  std::string error;
  std::unique_ptr<sebridge::HelperLink> link =
      sebridge::HelperLink::Start(d, path, kRate, 1000000000, &error);
  remove(path.c_str());
  if (!link) {
    state.SkipWithError(error.c_str());
    return;
  }
  Feed(*link, Defaults(d), state);
  state.counters["helper_failures"] = link->failures();
}
BENCHMARK(BM_BlockThroughHelper)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
