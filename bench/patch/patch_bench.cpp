// The patch engine against the same instances driven directly, sleep against
// no sleep, and `sehost render` at small and large blocks (file I/O in large
// chunks whatever the block).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/figures.h"
#include "tools/sehost/cli/cli.h"
#include "tools/sehost/engine/patch_engine.h"
#include "tools/sehost/engine/sources.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/sandbox/child_process.h"

namespace {

constexpr double kRate = 44100.0;
constexpr int32_t kBlock = 64;
// Two seconds of sound, 88200 frames. The figures that main divides by `frames` come from
// benchmarks that render this length, so a benchmark given another length needs its own divisor.
constexpr int64_t kChainFrames = 2 * 44100;
// Chain makes 2 * 8 = 16 modules from this; StaticChain takes it as its number of wave-shapers and
// FanOut as its number of readers. The labels in main spell out 8, so they have to change with it.
constexpr int kPairs = 8; // delays and wave-shapers, alternating
constexpr int64_t kSleepFrames = 10 * 44100;

// Delay pins: Input 0, Modulation 1, Cut 2, Feedback 3, Output 4, Max Delay 5.
// Wave-shaper pins: Signal In 0, Shape 1, Limit 2, Signal Out 3.
const std::map<int32_t, double> kDelayConstants = {{2, 0.7}, {3, 0.5}, {5, 0.1}};
// Keys are pin indices, and Node writes these values over the pins' defaults. Pin 0 is left out
// because the signal reaches it through a connection.
const std::map<int32_t, double> kShaperConstants = {{1, 0.3}, {2, 0.5}};

// Ends the process when the library cannot be loaded, so callers use the result without a null
// test. They keep it in function-local statics, which load it on the first call and hold it for
// later iterations.
std::shared_ptr<sehost::ModuleLibrary> Library(const char *path) {
  std::string error;
  std::shared_ptr<sehost::ModuleLibrary> library = sehost::ModuleLibrary::Load(path, &error);
  if (!library) {
    fprintf(stderr, "patch bench: %s\n", error.c_str());
    exit(1);
  }
  return library;
}

// Makes a fresh instance on each call, so no two nodes share module state, while the library
// itself is shared. Failure ends the process. The keys of `constants` must be below the module's
// pin count, since they index the vector unchecked.
sehost::ModuleNode Node(const std::shared_ptr<sehost::ModuleLibrary> &library,
                        const std::map<int32_t, double> &constants) {
  sehost::ModuleNode node;
  std::string error;
  node.name = "m";
  node.library = library;
  node.instance = sehost::Instance::Create(*library, &error);
  if (!node.instance || !sehost::ReadPinTable(*node.instance, &node.pins, &error)) {
    fprintf(stderr, "patch bench: %s\n", error.c_str());
    exit(1);
  }
  // Three layers, in this order: zero for every pin, then what PinDefault gives, then the caller's
  // values. Moving the last loop up would let defaults overwrite the caller's choice.
  node.constants.assign(node.pins.size(), 0.0);
  for (const sehost::PinInfo &pin : node.pins) {
    sehost::PinDefault(pin, &node.constants[pin.index]);
  }
  for (const auto &constant : constants) {
    node.constants[constant.first] = constant.second;
  }
  return node;
}

// Takes each phase from k itself instead of adding steps up, so rounding does not pile up over a
// long signal. Sample 50 lies at 2 pi * 220 * 50 / 44100 = 1.567 rad, close to the peak of 0.5.
std::vector<float> Sine(int64_t frames) {
  std::vector<float> samples(static_cast<size_t>(frames));
  for (int64_t k = 0; k < frames; ++k) {
    samples[k] = static_cast<float>(0.5 * sin(6.283185307179586 * 220.0 * k / kRate));
  }
  return samples;
}

// Accepts everything and keeps nothing, so a timed Run carries no cost for storing its output.
class NullSink : public sehost::OutputSink {
public:
  bool Write(size_t, const float *, int64_t, std::string *) override { return true; }
};

// A sine into 8 delays and 8 wave-shapers, alternating, in one chain.
sehost::PatchGraph Chain(const std::vector<float> &sine) {
  static std::shared_ptr<sehost::ModuleLibrary> delay = Library(SE_BENCH_DELAY);
  static std::shared_ptr<sehost::ModuleLibrary> shaper = Library(SE_BENCH_SHAPER);
  sehost::PatchGraph graph;
  graph.sample_rate = kRate;
  graph.block_size = kBlock;
  graph.frames = static_cast<int64_t>(sine.size());
  graph.sources.push_back({"sine", std::make_unique<sehost::MemorySource>(sine, 1)});
  // The first field tells a source (true) from a module (false), the second is the index in that
  // list, and for a module the third is the pin.
  sehost::Endpoint from = {true, 0, 0};
  for (int k = 0; k < 2 * kPairs; ++k) {
    const bool is_delay = k % 2 == 0;
    graph.modules.push_back(
        Node(is_delay ? delay : shaper, is_delay ? kDelayConstants : kShaperConstants));
    graph.connections.push_back({from, {false, k, 0}});
    // Even modules are delays with their output on pin 4, odd ones wave-shapers with theirs on pin
    // 3. So k = 0 joins the source to module 0, k = 1 joins pin 4 of module 0 to pin 0 of module
    // 1, and the loop ends with `from` at pin 3 of module 15, the graph's output.
    from = {false, k, is_delay ? 4 : 3};
  }
  graph.outputs.push_back({"out", {from}});
  return graph;
}

// Builds a new graph and engine for every iteration with the clock stopped, so each Run begins
// with new instances instead of delay lines filled by the run before.
void BM_ChainThroughEngine(benchmark::State &state) {
  const std::vector<float> sine = Sine(kChainFrames);
  for (auto _ : state) {
    state.PauseTiming();
    sehost::PatchGraph graph = Chain(sine);
    sehost::PatchEngine engine(&graph, sehost::EngineOptions());
    std::string error;
    NullSink sink;
    if (!engine.Prepare(&error)) {
      // SkipWithError only marks the benchmark as failed; the break is what leaves the loop.
      state.SkipWithError(error.c_str());
      break;
    }
    state.ResumeTiming();
    if (!engine.Run(&sink, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}
SE_BENCHMARK(BM_ChainThroughEngine);

// The same instances, opened and connected by hand: each block copies the
// sine in and calls the sixteen sub-process entries in order.
class DirectChain {
public:
  // Keeps plain pointers to the graph's instances, so the graph must outlive this object. The work
  // takes two passes: the first opens every instance and attaches its buffers, the second sets the
  // inputs and links each module to the buffers of the one before it.
  explicit DirectChain(sehost::PatchGraph *graph) {
    for (sehost::ModuleNode &node : graph->modules) {
      sehost::Instance &instance = *node.instance;
      instance.set_recording(false);
      instance.SetSampleRate(static_cast<float>(kRate));
      instance.SetBlockSize(kBlock);
      instance.Open();
      instance.AttachBuffers(kBlock);
      chain_.push_back(&instance);
    }
    for (size_t k = 0; k < graph->modules.size(); ++k) {
      sehost::ModuleNode &node = graph->modules[k];
      for (const sehost::PinInfo &pin : node.pins) {
        if (sehost::IsInput(pin) && pin.index != 0) {
          const float value = static_cast<float>(node.constants[pin.index]);
          // A fixed input is given in two forms: a steady update with the value and, where the pin
          // has a buffer, a whole block filled with it. Run never writes these buffers, so one
          // fill serves every block.
          node.instance->PinUpdateFloat(0, pin.index, StatusSteady, value);
          if (float *buffer = node.instance->Buffer(pin.index)) {
            std::fill(buffer, buffer + kBlock, value);
          }
        }
      }
      // Pin 0 carries the signal, so it alone is announced as streaming while the other inputs are
      // steady.
      node.instance->PinUpdate(0, 0, StatusStreaming, 0);
      if (k > 0) {
        // An odd k follows a delay, whose output is pin 4, and an even k follows a wave-shaper,
        // whose output is pin 3. The pin's variable holds a buffer address, so overwriting it
        // makes the module read its neighbour's output in place, with no copy between modules.
        float *upstream = chain_[k - 1]->Buffer(k % 2 == 1 ? 4 : 3);
        memcpy(node.pins[0].variable, &upstream, sizeof upstream);
      }
    }
  }

  // Collects the output only when `output` is not null: the timed benchmark passes null to leave
  // that cost out, and ChainsAgree passes a vector to compare. Pin 3 is the right output because
  // the chain ends in a wave-shaper.
  void Run(const std::vector<float> &sine, std::vector<float> *output) {
    float *input = chain_[0]->Buffer(0);
    const float *last = chain_.back()->Buffer(3);
    for (int64_t start = 0; start < static_cast<int64_t>(sine.size()); start += kBlock) {
      memcpy(input, &sine[start], kBlock * sizeof(float));
      // The order matters: each instance reads what the one before it has just written for this
      // same block.
      for (sehost::Instance *instance : chain_) {
        instance->Process(0, kBlock);
      }
      if (output) {
        output->insert(output->end(), last, last + kBlock);
      }
    }
    benchmark::DoNotOptimize(last[0]);
  }

private:
  std::vector<sehost::Instance *> chain_;
};

void BM_ChainDirect(benchmark::State &state) {
  const std::vector<float> sine = Sine(kChainFrames);
  for (auto _ : state) {
    state.PauseTiming();
    // Declared before `direct`, which points into it, so it is also destroyed after it.
    sehost::PatchGraph graph = Chain(sine);
    DirectChain direct(&graph);
    state.ResumeTiming();
    direct.Run(sine, nullptr);
  }
}
SE_BENCHMARK(BM_ChainDirect);

// Eight wave-shapers in a chain, the first with constant inputs: all of
// them report static outputs and ask to sleep.
void StaticChain(benchmark::State &state, bool sleep) {
  static std::shared_ptr<sehost::ModuleLibrary> shaper = Library(SE_BENCH_SHAPER);
  for (auto _ : state) {
    state.PauseTiming();
    sehost::PatchGraph graph;
    graph.sample_rate = kRate;
    graph.block_size = kBlock;
    graph.frames = kSleepFrames;
    for (int k = 0; k < kPairs; ++k) {
      // The graph has no source. Only module 0 takes its 0.05 on pin 0 as a constant input; in the
      // later modules pin 0 is connected to pin 3 of the module before.
      graph.modules.push_back(Node(shaper, {{0, 0.05}, {1, 0.3}, {2, 0.5}}));
      if (k > 0) {
        graph.connections.push_back({{false, k - 1, 3}, {false, k, 0}});
      }
    }
    graph.outputs.push_back({"out", {{false, kPairs - 1, 3}}});
    sehost::EngineOptions options;
    // The one difference between the two benchmarks built on this function, so their ratio shows
    // what sleeping saves.
    options.sleep = sleep;
    sehost::PatchEngine engine(&graph, options);
    std::string error;
    NullSink sink;
    if (!engine.Prepare(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.ResumeTiming();
    if (!engine.Run(&sink, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}
void BM_StaticPatchSleeping(benchmark::State &state) { StaticChain(state, true); }
void BM_StaticPatchAwake(benchmark::State &state) { StaticChain(state, false); }
SE_BENCHMARK(BM_StaticPatchSleeping);
SE_BENCHMARK(BM_StaticPatchAwake);

// `sehost render` of 600 s of sine through the delay, as the command line
// runs it (in a child process, files read and written).
std::string g_render_dir;
// The argument becomes the --block option. Both files lie in g_render_dir, so main has to create
// that directory and sine.wav before the benchmarks run; each iteration writes to the same
// out.wav.
void BM_RenderFile(benchmark::State &state) {
  const std::string block = std::to_string(state.range(0));
  for (auto _ : state) {
    std::ostringstream out, err;
    const int status =
        sehost::RunTool({"render", SE_BENCH_DELAY, "-i", g_render_dir + "/sine.wav", "-o",
                         g_render_dir + "/out.wav", "--block", block, "--pin", "Feedback=0.5"},
                        out, err);
    if (status != 0) {
      state.SkipWithError(err.str().c_str());
      break;
    }
  }
}
// A delay whose output eight wave-shapers read: eight inputs whose buffer
// others read too, each summed before and after its instance's block.
void FanOut(benchmark::State &state, bool watch) {
  static std::shared_ptr<sehost::ModuleLibrary> delay = Library(SE_BENCH_DELAY);
  static std::shared_ptr<sehost::ModuleLibrary> shaper = Library(SE_BENCH_SHAPER);
  const std::vector<float> sine = Sine(kChainFrames);
  for (auto _ : state) {
    state.PauseTiming();
    sehost::PatchGraph graph;
    graph.sample_rate = kRate;
    graph.block_size = kBlock;
    graph.frames = kChainFrames;
    graph.sources.push_back({"sine", std::make_unique<sehost::MemorySource>(sine, 1)});
    // The delay is module 0 and the readers are modules 1 to 8, so k serves directly as the module
    // index in the connections.
    graph.modules.push_back(Node(delay, kDelayConstants));
    graph.connections.push_back({{true, 0, 0}, {false, 0, 0}});
    for (int k = 1; k <= kPairs; ++k) {
      graph.modules.push_back(Node(shaper, kShaperConstants));
      graph.connections.push_back({{false, 0, 4}, {false, k, 0}});
    }
    // Only the last reader feeds the output; the other seven are in the graph for the load they
    // put on the delay's buffer.
    graph.outputs.push_back({"out", {{false, kPairs, 3}}});
    sehost::EngineOptions options;
    options.watch_shared_inputs = watch;
    sehost::PatchEngine engine(&graph, options);
    std::string error;
    NullSink sink;
    if (!engine.Prepare(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.ResumeTiming();
    if (!engine.Run(&sink, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}
void BM_FanOutWatched(benchmark::State &state) { FanOut(state, true); }
void BM_FanOutUnwatched(benchmark::State &state) { FanOut(state, false); }
SE_BENCHMARK(BM_FanOutWatched);
SE_BENCHMARK(BM_FanOutUnwatched);

// Renders `graph` into the sink, or ends the bench.
template <typename Sink> void RenderGraph(sehost::PatchGraph *graph, Sink *sink) {
  // The engine is local and works on the caller's graph, so it is gone before the graph is. Run is
  // reached only if Prepare succeeded, and either failure prints its reason and ends the process.
  sehost::PatchEngine engine(graph, sehost::EngineOptions());
  std::string error;
  if (!engine.Prepare(&error) || !engine.Run(sink, &error)) {
    fprintf(stderr, "patch bench: %s\n", error.c_str());
    exit(1);
  }
}

// Gives a graph with one source and no modules or outputs; callers add those. The length of
// `samples` sets the length of the render.
sehost::PatchGraph SineGraph(const std::vector<float> &samples) {
  sehost::PatchGraph graph;
  graph.sample_rate = kRate;
  graph.block_size = kBlock;
  graph.frames = static_cast<int64_t>(samples.size());
  graph.sources.push_back({"sine", std::make_unique<sehost::MemorySource>(samples, 1)});
  return graph;
}

constexpr int kFeeders = 16;

// The sine into 16 delays whose outputs are summed into one wave-shaper's
// input: the engine adds them, block by block. Timed whole, instances made
// and opened, as the separate renders below are.
void BM_SummedInput(benchmark::State &state) {
  static std::shared_ptr<sehost::ModuleLibrary> delay = Library(SE_BENCH_DELAY);
  static std::shared_ptr<sehost::ModuleLibrary> shaper = Library(SE_BENCH_SHAPER);
  const std::vector<float> sine = Sine(kChainFrames);
  for (auto _ : state) {
    sehost::PatchGraph graph = SineGraph(sine);
    // The wave-shaper is module 0 and its feeders are modules 1 to 16, so the order of the list is
    // not the order in which the signal flows.
    graph.modules.push_back(Node(shaper, kShaperConstants));
    for (int k = 1; k <= kFeeders; ++k) {
      graph.modules.push_back(Node(delay, kDelayConstants));
      graph.connections.push_back({{true, 0, 0}, {false, k, 0}});
      // All sixteen of these connections end at the same pin, and that is what makes the engine
      // sum them.
      graph.connections.push_back({{false, k, 4}, {false, 0, 0}});
    }
    graph.outputs.push_back({"out", {{false, 0, 3}}});
    NullSink sink;
    RenderGraph(&graph, &sink);
  }
}
SE_BENCHMARK(BM_SummedInput);

// Appends one float per frame and ignores which output is written, so it suits graphs with a
// single output of one channel, as those rendered into it here are.
class CollectingSink : public sehost::OutputSink {
public:
  bool Write(size_t, const float *interleaved, int64_t frames, std::string *) override {
    samples.insert(samples.end(), interleaved, interleaved + frames);
    return true;
  }
  std::vector<float> samples;
};

// The same as 16 renders of one delay, mixed afterwards, and a render of the
// wave-shaper over the mix.
void BM_SeparateRendersMixed(benchmark::State &state) {
  static std::shared_ptr<sehost::ModuleLibrary> delay = Library(SE_BENCH_DELAY);
  static std::shared_ptr<sehost::ModuleLibrary> shaper = Library(SE_BENCH_SHAPER);
  const std::vector<float> sine = Sine(kChainFrames);
  for (auto _ : state) {
    // Starts at silence in every iteration, since each render below is added onto it.
    std::vector<float> mix(sine.size(), 0.0f);
    for (int k = 0; k < kFeeders; ++k) {
      sehost::PatchGraph graph = SineGraph(sine);
      graph.modules.push_back(Node(delay, kDelayConstants));
      graph.connections.push_back({{true, 0, 0}, {false, 0, 0}});
      graph.outputs.push_back({"out", {{false, 0, 4}}});
      // A new sink for each render keeps `samples` starting at frame 0, so index i means the same
      // moment in all sixteen renders.
      CollectingSink sink;
      RenderGraph(&graph, &sink);
      for (size_t i = 0; i < mix.size(); ++i) {
        mix[i] += sink.samples[i];
      }
    }
    // The mix takes the sine's place as the source, so the wave-shaper gets the sum of sixteen
    // delays, as it does in BM_SummedInput.
    sehost::PatchGraph graph = SineGraph(mix);
    graph.modules.push_back(Node(shaper, kShaperConstants));
    graph.connections.push_back({{true, 0, 0}, {false, 0, 0}});
    graph.outputs.push_back({"out", {{false, 0, 3}}});
    NullSink sink;
    RenderGraph(&graph, &sink);
  }
}
SE_BENCHMARK(BM_SeparateRendersMixed);

// The heap's bytes in use, small blocks and mapped ones.
double HeapBytes() {
#if defined(__GLIBC__)
  // uordblks counts the bytes in use from the ordinary heap and hblkhd those in blocks mapped on
  // their own. Large buffers may land in the second, so both are needed.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
#else
  // Without glibc the counter of bytes per instance therefore reads zero.
  return 0.0;
#endif
}

constexpr int64_t kLongChainFrames = 44100 / 4;

// A sine through a chain of range(0) wave-shapers (streaming, so none
// sleeps). Only the render is timed; the counters give the heap's bytes per
// instance once the engine is prepared (the instances made and opened, their
// pin tables, the engine's buffers and state) and the time that took.
void BM_LongChain(benchmark::State &state) {
  // Loaded before the first heap reading, as the sine is made before it, so neither counts towards
  // the bytes per instance.
  static std::shared_ptr<sehost::ModuleLibrary> shaper = Library(SE_BENCH_SHAPER);
  const int count = static_cast<int>(state.range(0));
  const std::vector<float> sine = Sine(kLongChainFrames);
  for (auto _ : state) {
    state.PauseTiming();
    const double heap_before = HeapBytes();
    const auto start = std::chrono::steady_clock::now();
    sehost::PatchGraph graph = SineGraph(sine);
    sehost::Endpoint from = {true, 0, 0};
    for (int k = 0; k < count; ++k) {
      graph.modules.push_back(Node(shaper, kShaperConstants));
      graph.connections.push_back({from, {false, k, 0}});
      from = {false, k, 3};
    }
    graph.outputs.push_back({"out", {from}});
    sehost::PatchEngine engine(&graph, sehost::EngineOptions());
    std::string error;
    NullSink sink;
    if (!engine.Prepare(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    // Taken before the heap is read again, so that reading is not part of the setup time.
    const std::chrono::duration<double, std::nano> setup = std::chrono::steady_clock::now() - start;
    // Dividing by the length of the chain makes 256 and 4096 instances comparable. Costs of the
    // whole graph, such as its source, are spread over the instances too.
    state.counters["bytes_per_instance"] = (HeapBytes() - heap_before) / count;
    state.counters["setup_ns_per_instance"] = setup.count() / count;
    state.ResumeTiming();
    if (!engine.Run(&sink, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}
// With one iteration per repetition, the counters set in the loop belong to that single pass.
BENCHMARK(BM_LongChain)
    ->Arg(256)
    ->Arg(4096)
    ->Iterations(1)
    ->ComputeStatistics("min", &sebench::Fastest);

// Wall-clock time is needed because the rendering happens in a child process, whose work the CPU
// time of this one would not show. main reads RealNs for the same reason.
BENCHMARK(BM_RenderFile)
    ->Arg(64)
    ->Arg(4096)
    ->Iterations(1)
    ->UseRealTime()
    ->ComputeStatistics("min", &sebench::Fastest);

} // namespace

// The engine and the direct loop must do the same work: the same output bits.
bool ChainsAgree() {
  // 200 whole blocks, 12800 frames, so the direct loop ends exactly on a block boundary and both
  // outputs can have the same length.
  const std::vector<float> sine = Sine(kBlock * 200);
  // Two separate graphs, because rendering changes the state of the instances: a second pass over
  // the same ones would not start from the same place.
  sehost::PatchGraph through_engine = Chain(sine), by_hand = Chain(sine);
  sehost::PatchEngine engine(&through_engine, sehost::EngineOptions());
  CollectingSink sink;
  std::string error;
  if (!engine.Prepare(&error) || !engine.Run(&sink, &error)) {
    fprintf(stderr, "patch bench: %s\n", error.c_str());
    return false;
  }
  std::vector<float> direct;
  DirectChain(&by_hand).Run(sine, &direct);
  // The sizes are compared first, so memcmp stays within both vectors. It compares bits, so even
  // 0.0 against -0.0 counts as a difference.
  return sink.samples.size() == direct.size() &&
         memcmp(sink.samples.data(), direct.data(), direct.size() * sizeof(float)) == 0;
}

int main(int argc, char **argv) {
  // Comes before any timing, since the ratio of engine to direct loop means something only if both
  // do the same work.
  if (!ChainsAgree()) {
    fprintf(stderr, "patch bench: the engine's output differs from the chain driven directly\n");
    return 1;
  }
  // Must be a writable array, as mkdtemp replaces the X's in place with the name it has made.
  char scratch[] = "/tmp/se-patch-bench-XXXXXX";
  if (!mkdtemp(scratch)) {
    perror("patch bench");
    return 1;
  }
  g_render_dir = scratch;
  std::ostringstream out, err;
  // The input is written once, ahead of the run, so making it is not part of the time of
  // BM_RenderFile.
  if (sehost::RunTool({"generate", "sine", "-o", g_render_dir + "/sine.wav", "--length", "600",
                       "--freq", "220", "--amp", "0.5"},
                      out, err) != 0) {
    fprintf(stderr, "patch bench: %s", err.str().c_str());
    return 1;
  }
  sebench::Results results;
  const bool ran = results.Run(argc, argv);
  // Removed before `ran` is tested, so the files also go when Run reports failure.
  std::filesystem::remove_all(g_render_dir);
  if (!ran) {
    return 1;
  }

  sebench::PrintFiguresHeading("patch engine (64-frame blocks)");
  // One iteration renders the whole signal, so the time per iteration over the number of frames
  // gives nanoseconds a frame.
  const double engine_ns = results.CpuNs("BM_ChainThroughEngine");
  const double direct_ns = results.CpuNs("BM_ChainDirect");
  const double frames = static_cast<double>(kChainFrames);
  sebench::PrintFigure("8 delays and 8 wave-shapers through the engine, per frame",
                       engine_ns / frames, "ns");
  sebench::PrintFigure("the same instances driven directly, per frame", direct_ns / frames, "ns");
  sebench::PrintRatio("engine / direct", engine_ns / direct_ns, 1.1);
  const double sleeping_ns = results.CpuNs("BM_StaticPatchSleeping");
  const double awake_ns = results.CpuNs("BM_StaticPatchAwake");
  sebench::PrintFigure("8 static wave-shapers, asleep, per frame", sleeping_ns / kSleepFrames,
                       "ns");
  sebench::PrintFigure("the same called every block, per frame", awake_ns / kSleepFrames, "ns");
  sebench::PrintFigure("asleep / called every block", sleeping_ns / awake_ns, "");
  const double watched_ns = results.CpuNs("BM_FanOutWatched");
  const double unwatched_ns = results.CpuNs("BM_FanOutUnwatched");
  sebench::PrintFigure("a delay read by 8 wave-shapers, inputs watched, per frame",
                       watched_ns / frames, "ns");
  sebench::PrintFigure("the same unwatched, per frame", unwatched_ns / frames, "ns");
  sebench::PrintFigure("watched / unwatched", watched_ns / unwatched_ns, "");
  const double summed_ns = results.CpuNs("BM_SummedInput");
  const double separate_ns = results.CpuNs("BM_SeparateRendersMixed");
  sebench::PrintFigure("16 delays summed into one input, per frame", summed_ns / frames, "ns");
  sebench::PrintFigure("16 renders of one delay mixed afterwards, per frame", separate_ns / frames,
                       "ns");
  sebench::PrintFigure("summed / mixed afterwards", summed_ns / separate_ns, "");
  const double audio_seconds = kLongChainFrames / kRate;
  for (const char *name : {"BM_LongChain/256", "BM_LongChain/4096"}) {
    // The benchmark's argument is read back from its name, so "BM_LongChain/256" gives 256. The
    // names must match the registered arguments.
    const double count = atof(strchr(name, '/') + 1);
    const std::string label = std::string("a chain of ") + (strchr(name, '/') + 1) +
                              " wave-shapers, per instance and audio second";
    // The quarter second of sound gives audio_seconds = 11025 / 44100 = 0.25. A chain of 256 that
    // took 64 ms would come out as 64 / 256 / 0.25 = 1 ms per instance and audio second; 1e-6
    // turns nanoseconds into milliseconds.
    sebench::PrintFigure(label.c_str(), results.CpuNs(name) / count / audio_seconds * 1e-6, "ms");
    sebench::PrintFigure("  heap per instance, prepared",
                         results.Counter(name, "bytes_per_instance") / 1024.0, "KiB");
    sebench::PrintFigure("  making, opening and preparing, per instance",
                         results.Counter(name, "setup_ns_per_instance") * 1e-3, "us");
  }
  const double small_ns = results.RealNs("BM_RenderFile/64");
  const double large_ns = results.RealNs("BM_RenderFile/4096");
  sebench::PrintFigure("render, 600 s of sine through the delay, 64-frame blocks", small_ns * 1e-9,
                       "s");
  sebench::PrintFigure("the same at 4096-frame blocks", large_ns * 1e-9, "s");
  sebench::PrintRatio("64 / 4096 frames", small_ns / large_ns, 1.2);
  return 0;
}
