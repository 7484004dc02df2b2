// The delay module against a plain transcription of its per-sample steps:
// first bit for bit, then in time; beside them the floor that the feedback
// filter's recurrence sets, the instances one core renders in real time, and
// the module's memory and allocations.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "DelayModule.h"
#include "delay/recurrence_floor.h"
#include "support/allocations.h"
#include "support/bench_host.h"
#include "support/figures.h"
#include "support/signals.h"
#include "tests/delay/reference_echoline.h"

namespace {

constexpr float kSampleRate = 44100.0f;
constexpr int32_t kBlock = 64;
using sebench::kSignalFrames;
constexpr int32_t kCapacityInstances = 512;

// One set of inputs and settings.
struct DelayScene {
  const char *name;
  float max_delay;          // seconds
  double modulation_depth;  // amplitude of the modulation sine
  double modulation_period; // frames
  double cut_centre;        // Cut = centre + depth * sine over kCutPeriod
  double cut_depth;
  float feedback;
  const int32_t *stretches; // frames per SubProcess call, repeated
  int32_t stretch_count;
  double modulation_centre = 0.0; // the sine's centre
};

constexpr double kCutPeriod = 5000.0;
const int32_t kBlocks[] = {kBlock};
const int32_t kRaggedStretches[] = {64, 1, 17, 5, 33, 64, 2, 40, 63};

// The scenes that are timed. First the main one: 0.25 s line, a slow sine on
// Modulation (about 2.7 Hz, moving the read position by less than half a
// slot per sample), Feedback 0.5, Cut constant at 6 V (880 Hz), 64-frame
// blocks. Then two whose reads take slots that the block itself writes: a
// line of 44 slots (1 ms), shorter than a block, and the quarter-second line
// read at its newest slots (Modulation about -0.4999), each frame reading the
// values of the two frames before it.
const DelayScene kTimedScenes[] = {
    {"timed", 0.25f, 0.1, kSignalFrames, 0.6, 0.0, 0.5f, kBlocks, 1},
    {"short line", 0.001f, 0.1, kSignalFrames, 0.6, 0.0, 0.5f, kBlocks, 1},
    {"newest slots", 0.25f, 0.00005, kSignalFrames, 0.6, 0.0, 0.5f, kBlocks, 1, -0.4999},
};
const DelayScene &kTimedScene = kTimedScenes[0];
const DelayScene &kShortLine = kTimedScenes[1];
const DelayScene &kNewestSlots = kTimedScenes[2];

// Further scenes for the bit-for-bit check: reads past both ends of the line,
// delays shorter than a block, lines of one and four slots, Cut changing from
// stretch to stretch, stretches of many lengths.
const DelayScene kCheckScenes[] = {
    kTimedScene,
    kShortLine,
    kNewestSlots,
    {"wide modulation, short line", 0.01f, 0.7, 1000.0, 0.5, 0.3, 0.9f, kRaggedStretches, 9},
    {"four-slot line", 0.0001f, 0.8, 300.0, 0.4, 0.2, 0.7f, kRaggedStretches, 9},
    {"one-slot line", 0.0f, 0.7, 700.0, 0.7, 0.3, 0.6f, kRaggedStretches, 9},
};

// The scene's inputs, kSignalFrames long, and an output buffer as long.
struct DelaySignals {
  explicit DelaySignals(const DelayScene &scene)
      : output(buffers[0]), input(buffers[1]), modulation(buffers[2]), cut(buffers[3]),
        feedback(buffers[4]) {
    sebench::Noise(input, 12345u);
    sebench::Sine(modulation, scene.modulation_centre, scene.modulation_depth,
                  scene.modulation_period);
    sebench::Sine(cut, scene.cut_centre, scene.cut_depth, kCutPeriod);
    sebench::Constant(feedback, scene.feedback);
  }

  sebench::SignalBuffers buffers;
  float *output;
  float *input;
  float *modulation;
  float *cut;
  float *feedback;
};

// An opened DelayModule at 44.1 kHz whose pins read the given buffers.
std::unique_ptr<sebench::Instance> OpenDelay(float max_delay, float *input, float *modulation,
                                             float *cut, float *feedback, float *output) {
  DelayModule *module = new (std::nothrow) DelayModule(&sebench::HostCallback);
  std::unique_ptr<sebench::Instance> instance(new sebench::Instance(module->GetHostRecord()));
  instance->SetSampleRate(kSampleRate);
  instance->SetBlockSize(kBlock);
  instance->SetFloat(DelayModule::kMaxDelayPin, max_delay);
  instance->Open();
  instance->Connect(DelayModule::kInputPin, input);
  instance->Connect(DelayModule::kModulationPin, modulation);
  instance->Connect(DelayModule::kCutPin, cut);
  instance->Connect(DelayModule::kFeedbackPin, feedback);
  instance->Connect(DelayModule::kOutputPin, output);
  return instance;
}

std::unique_ptr<sebench::Instance> OpenDelay(const DelayScene &scene, DelaySignals &s) {
  return OpenDelay(scene.max_delay, s.input, s.modulation, s.cut, s.feedback, s.output);
}

// The module's reference (tests/delay/reference_echoline.h), opened as the
// module is: Max Delay set, then Open.
delaytest::ReferenceEcholine OpenReference(float max_delay) {
  delaytest::ReferenceEcholine reference(kSampleRate);
  reference.SetMaxDelay(max_delay);
  reference.Open();
  return reference;
}

// Renders the scene through the module and the reference side by side and
// compares every output sample's bits.
bool MatchesReference(const DelayScene &scene, int32_t total_frames) {
  DelaySignals s(scene);
  std::vector<float> expected(kSignalFrames);
  std::unique_ptr<sebench::Instance> module = OpenDelay(scene, s);
  delaytest::ReferenceEcholine reference = OpenReference(scene.max_delay);
  sebench::StretchPlan plan(scene.stretches, scene.stretch_count);
  int32_t offset;
  int32_t frames;
  while (plan.Next(total_frames, &offset, &frames)) {
    module->Process(offset, frames);
    reference.Process(&s.input[offset], &s.modulation[offset], &s.cut[offset], &s.feedback[offset],
                      &expected[offset], frames);
    const int32_t k = sebench::FirstDifference(&s.output[offset], &expected[offset], frames);
    if (k >= 0) {
      const float got = s.output[offset + k];
      const float want = expected[offset + k];
      fprintf(stderr,
              "delay, scene \"%s\" (L = %d): frame %d gives %.9g (0x%08x), the reference "
              "%.9g (0x%08x)\n",
              scene.name, reference.length(), plan.done() - frames + k, got, sebench::Bits(got),
              want, sebench::Bits(want));
      return false;
    }
  }
  printf("delay, scene \"%s\" (L = %d): %d frames equal to the reference, bit for bit\n",
         scene.name, reference.length(), total_frames);
  return true;
}

// One instance of the scene, block after block through SubProcess.
void TimeScene(benchmark::State &state, const DelayScene &scene) {
  DelaySignals s(scene);
  std::unique_ptr<sebench::Instance> module = OpenDelay(scene, s);
  sebench::BlockCursor cursor(kBlock);
  for (auto _ : state) {
    module->Process(cursor.Next(), kBlock);
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = kBlock;
}

void BM_DelaySubProcess(benchmark::State &state) { TimeScene(state, kTimedScene); }
SE_BENCHMARK(BM_DelaySubProcess);

void BM_DelayShortLine(benchmark::State &state) { TimeScene(state, kShortLine); }
SE_BENCHMARK(BM_DelayShortLine);

void BM_DelayNewestSlots(benchmark::State &state) { TimeScene(state, kNewestSlots); }
SE_BENCHMARK(BM_DelayNewestSlots);

void BM_DelayReference(benchmark::State &state) {
  DelaySignals s(kTimedScene);
  delaytest::ReferenceEcholine reference = OpenReference(kTimedScene.max_delay);
  sebench::BlockCursor cursor(kBlock);
  for (auto _ : state) {
    const int32_t o = cursor.Next();
    reference.Process(&s.input[o], &s.modulation[o], &s.cut[o], &s.feedback[o], &s.output[o],
                      kBlock);
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = kBlock;
}
SE_BENCHMARK(BM_DelayReference);

// The recurrence alone, with the coefficient of the timed scene's Cut (880 Hz).
void BM_FilterRecurrence(benchmark::State &state) {
  DelaySignals s(kTimedScene);
  constexpr float kCoefficient = 0.88189f;
  float filter_state = 0.0f;
  sebench::BlockCursor cursor(kBlock);
  for (auto _ : state) {
    const int32_t o = cursor.Next();
    filter_state = FilterRecurrence(&s.input[o], &s.output[o], kBlock, kCoefficient, filter_state);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(filter_state);
  state.counters["frames"] = kBlock;
}
SE_BENCHMARK(BM_FilterRecurrence);

// The buffers a host gives one instance for one block.
struct BlockBuffers {
  float input[kBlock];
  float modulation[kBlock];
  float cut[kBlock];
  float feedback[kBlock];
  float output[kBlock];
};

// kCapacityInstances instances of the timed scene, each with its own line and
// buffers (its own phase of the inputs); one iteration renders one block of
// every instance in turn.
void BM_DelayCapacity(benchmark::State &state) {
  DelaySignals s(kTimedScene);
  std::vector<BlockBuffers> buffers(kCapacityInstances);
  std::vector<std::unique_ptr<sebench::Instance>> instances;
  for (int32_t i = 0; i < kCapacityInstances; ++i) {
    BlockBuffers &b = buffers[i];
    const int32_t phase = sebench::InstancePhase(i, kBlock);
    memcpy(b.input, &s.input[phase], sizeof b.input);
    memcpy(b.modulation, &s.modulation[phase], sizeof b.modulation);
    memcpy(b.cut, &s.cut[phase], sizeof b.cut);
    memcpy(b.feedback, &s.feedback[phase], sizeof b.feedback);
    instances.push_back(
        OpenDelay(kTimedScene.max_delay, b.input, b.modulation, b.cut, b.feedback, b.output));
  }
  sebench::TimeRounds(state, instances, kBlock);
}
SE_BENCHMARK(BM_DelayCapacity);

} // namespace

int main(int argc, char **argv) {
  for (const DelayScene &scene : kCheckScenes) {
    if (!MatchesReference(scene, 4 * kSignalFrames)) {
      fprintf(stderr, "delay: the module's output differs from the reference loop\n");
      return 1;
    }
  }

  // Memory of one instance of the timed scene, and heap traffic in SubProcess.
  DelaySignals s(kTimedScene);
  sebench::TakeLargestAllocation();
  const sebench::Allocations before_open = sebench::CountAllocations();
  std::unique_ptr<sebench::Instance> module = OpenDelay(kTimedScene, s);
  const sebench::Allocations opened = sebench::CountAllocations() - before_open;
  const double line_bytes = static_cast<double>(sebench::TakeLargestAllocation());
  // Less the benchmark's own Instance object, which a host does not have.
  const double instance_bytes =
      static_cast<double>(opened.bytes) - line_bytes - sizeof(sebench::Instance);
  sebench::BlockCursor cursor(kBlock);
  const sebench::PerCall per_call = sebench::CountPerCall(
      1000, [] {}, [&] { module->Process(cursor.Next(), kBlock); });
  module.reset();

  sebench::Results results;
  if (!results.Run(argc, argv)) {
    return 1;
  }

  sebench::PrintFiguresHeading("delay (44100 Hz, Max Delay 0.25 s, 64-frame blocks)");
  const double module_ns = results.CpuNs("BM_DelaySubProcess") / kBlock;
  const double reference_ns = results.CpuNs("BM_DelayReference") / kBlock;
  const double floor_ns = results.CpuNs("BM_FilterRecurrence") / kBlock;
  sebench::PrintFigure("module through SubProcess, per sample", module_ns, "ns");
  sebench::PrintFigure("reference loop (three % per sample), per sample", reference_ns, "ns");
  sebench::PrintRatio("module / reference", module_ns / reference_ns, 0.8);
  sebench::PrintFigure("filter recurrence alone, per sample", floor_ns, "ns");
  sebench::PrintRatio("module / filter recurrence", module_ns / floor_ns, 1.2);
  const double short_ns = results.CpuNs("BM_DelayShortLine") / kBlock;
  const double newest_ns = results.CpuNs("BM_DelayNewestSlots") / kBlock;
  sebench::PrintFigure("short line (44 slots), per sample", short_ns, "ns");
  sebench::PrintFigure("short line / filter recurrence", short_ns / floor_ns, "");
  sebench::PrintFigure("reads of the newest slots, per sample", newest_ns, "ns");
  sebench::PrintFigure("newest slots / filter recurrence", newest_ns / floor_ns, "");
  sebench::PrintCount("instances in real time on one core (of 512 rendered)",
                      sebench::InstancesInRealTime(results.CpuNs("BM_DelayCapacity"),
                                                   kCapacityInstances, kBlock, kSampleRate),
                      "");
  sebench::PrintCount("bytes per instance besides the line", instance_bytes, "bytes");
  sebench::PrintCount("  of which the DelayModule object", sizeof(DelayModule), "bytes");
  sebench::PrintCount("bytes of the line", line_bytes, "bytes");
  sebench::PrintCount("heap allocations per instance, line included",
                      static_cast<double>(opened.news - 1), ""); // less the Instance
  sebench::PrintFigure("allocations per SubProcess", per_call.news, "");
  sebench::PrintFigure("frees per SubProcess", per_call.deletes, "");
  return 0;
}
