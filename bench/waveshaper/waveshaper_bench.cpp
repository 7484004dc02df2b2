// The wave-shaper against its curve evaluated on every frame: first bit for
// bit, then in time, with inputs held constant (the cache should make the
// module nearly free) and with Signal In changing on every frame (the cache
// should cost almost nothing); beside them the instances one core renders in
// real time and the allocations per block.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "Module.h"
#include "support/allocations.h"
#include "support/bench_host.h"
#include "support/figures.h"
#include "support/signals.h"
#include "tests/waveshaper/reference_shaper.h"

namespace {

using sebench::kSignalFrames;

constexpr float kSampleRate = 44100.0f;
constexpr int32_t kBlock = 64;
constexpr int32_t kCapacityInstances = 512;

// Which inputs move, and how.
enum class Motion {
  kConstant,  // all three inputs hold one value
  kSignalIn,  // Signal In a 100 Hz sine, Shape and Limit constant
  kAllInputs, // all three move on every frame
  kSteps,     // all three hold each value for a few frames, then jump
};

struct ShaperScene {
  const char *name;
  Motion motion;
  const int32_t *stretches; // frames per SubProcess call, repeated
  int32_t stretch_count;
};

const int32_t kBlocks[] = {kBlock};
const int32_t kRaggedStretches[] = {64, 1, 17, 5, 33, 64, 2, 40, 63};

const ShaperScene kConstantScene = {"constant inputs", Motion::kConstant, kBlocks, 1};
const ShaperScene kStreamingScene = {"Signal In streaming", Motion::kSignalIn, kBlocks, 1};
const ShaperScene kCheckScenes[] = {
    kConstantScene,
    kStreamingScene,
    {"all inputs streaming", Motion::kAllInputs, kRaggedStretches, 9},
    {"inputs in steps", Motion::kSteps, kRaggedStretches, 9},
};

// Holds each value of a signal for `run` frames.
void Hold(float *signal, int32_t run) {
  for (int32_t k = 0; k < kSignalFrames; ++k) {
    signal[k] = signal[k - k % run];
  }
}

// Shape 0.5 is 5 V of drive; the 100 Hz sine of 0.5 then spans tanh(-2.5)
// to tanh(2.5). A period of 441 frames does not divide the signal length, so
// the seam gives one jump every kSignalFrames frames, as a real signal would.
struct ShaperSignals {
  explicit ShaperSignals(Motion motion)
      : out(buffers[0]), in(buffers[1]), shape(buffers[2]), limit(buffers[3]) {
    sebench::Constant(in, 0.3f);
    sebench::Constant(shape, 0.5f);
    sebench::Constant(limit, 0.5f);
    switch (motion) {
    case Motion::kConstant:
      break;
    case Motion::kSignalIn:
      sebench::Sine(in, 0.0, 0.5, 441.0);
      break;
    case Motion::kAllInputs:
      sebench::Noise(in, 777u);
      sebench::Sine(shape, 0.5, 0.45, 1000.0);
      sebench::Sine(limit, 0.3, 0.25, 3000.0);
      break;
    case Motion::kSteps:
      sebench::Noise(in, 4242u);
      sebench::Sine(shape, 0.5, 0.45, 1000.0);
      sebench::Sine(limit, 0.3, 0.25, 3000.0);
      Hold(in, 7);
      Hold(shape, 50);
      Hold(limit, 300);
      break;
    }
  }

  sebench::SignalBuffers buffers;
  float *out;
  float *in;
  float *shape;
  float *limit;
};

// An opened Module whose pins read the given buffers; it streams, since no
// status event has reached it.
std::unique_ptr<sebench::Instance> OpenShaper(float *in, float *shape, float *limit, float *out) {
  Module *module = new (std::nothrow) Module(&sebench::HostCallback);
  std::unique_ptr<sebench::Instance> instance(new sebench::Instance(module->GetHostRecord()));
  instance->SetSampleRate(kSampleRate);
  instance->SetBlockSize(kBlock);
  instance->Open();
  instance->Connect(Module::kSignalInPin, in);
  instance->Connect(Module::kShapePin, shape);
  instance->Connect(Module::kLimitPin, limit);
  instance->Connect(Module::kSignalOutPin, out);
  return instance;
}

std::unique_ptr<sebench::Instance> OpenShaper(ShaperSignals &s) {
  return OpenShaper(s.in, s.shape, s.limit, s.out);
}

bool MatchesReference(const ShaperScene &scene, int32_t total_frames) {
  ShaperSignals s(scene.motion);
  std::vector<float> expected(kSignalFrames);
  std::unique_ptr<sebench::Instance> module = OpenShaper(s);
  sebench::StretchPlan plan(scene.stretches, scene.stretch_count);
  int32_t offset;
  int32_t frames;
  while (plan.Next(total_frames, &offset, &frames)) {
    module->Process(offset, frames);
    sereference::ShapeEveryFrame(&s.in[offset], &s.shape[offset], &s.limit[offset],
                                 &expected[offset], frames);
    const int32_t k = sebench::FirstDifference(&s.out[offset], &expected[offset], frames);
    if (k >= 0) {
      const float got = s.out[offset + k];
      const float want = expected[offset + k];
      fprintf(stderr,
              "wave-shaper, scene \"%s\": frame %d gives %.9g (0x%08x), tanh every frame "
              "%.9g (0x%08x)\n",
              scene.name, plan.done() - frames + k, got, sebench::Bits(got), want,
              sebench::Bits(want));
      return false;
    }
  }
  printf("wave-shaper, scene \"%s\": %d frames equal to tanh every frame, bit for bit\n",
         scene.name, total_frames);
  return true;
}

void RenderModule(benchmark::State &state, const ShaperScene &scene) {
  ShaperSignals s(scene.motion);
  std::unique_ptr<sebench::Instance> module = OpenShaper(s);
  sebench::BlockCursor cursor(kBlock);
  for (auto _ : state) {
    module->Process(cursor.Next(), kBlock);
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = kBlock;
}

void RenderReference(benchmark::State &state, const ShaperScene &scene) {
  ShaperSignals s(scene.motion);
  sebench::BlockCursor cursor(kBlock);
  for (auto _ : state) {
    const int32_t o = cursor.Next();
    sereference::ShapeEveryFrame(&s.in[o], &s.shape[o], &s.limit[o], &s.out[o], kBlock);
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = kBlock;
}

void BM_ShaperConstant(benchmark::State &state) { RenderModule(state, kConstantScene); }
SE_BENCHMARK(BM_ShaperConstant);
void BM_TanhEveryFrameConstant(benchmark::State &state) { RenderReference(state, kConstantScene); }
SE_BENCHMARK(BM_TanhEveryFrameConstant);
void BM_ShaperStreaming(benchmark::State &state) { RenderModule(state, kStreamingScene); }
SE_BENCHMARK(BM_ShaperStreaming);
void BM_TanhEveryFrameStreaming(benchmark::State &state) {
  RenderReference(state, kStreamingScene);
}
SE_BENCHMARK(BM_TanhEveryFrameStreaming);

struct BlockBuffers {
  float in[kBlock];
  float shape[kBlock];
  float limit[kBlock];
  float out[kBlock];
};

// kCapacityInstances streaming instances, each with its own buffers (its own
// phase of the sine); one iteration renders one block of every instance.
void BM_ShaperCapacity(benchmark::State &state) {
  ShaperSignals s(Motion::kSignalIn);
  std::vector<BlockBuffers> buffers(kCapacityInstances);
  std::vector<std::unique_ptr<sebench::Instance>> instances;
  for (int32_t i = 0; i < kCapacityInstances; ++i) {
    BlockBuffers &b = buffers[i];
    const int32_t phase = sebench::InstancePhase(i, kBlock);
    memcpy(b.in, &s.in[phase], sizeof b.in);
    memcpy(b.shape, &s.shape[phase], sizeof b.shape);
    memcpy(b.limit, &s.limit[phase], sizeof b.limit);
    instances.push_back(OpenShaper(b.in, b.shape, b.limit, b.out));
  }
  sebench::TimeRounds(state, instances, kBlock);
}
SE_BENCHMARK(BM_ShaperCapacity);

} // namespace

int main(int argc, char **argv) {
  for (const ShaperScene &scene : kCheckScenes) {
    if (!MatchesReference(scene, 4 * kSignalFrames)) {
      fprintf(stderr, "wave-shaper: the module's output differs from tanh every frame\n");
      return 1;
    }
  }

  sebench::PerCall per_call;
  {
    ShaperSignals s(Motion::kSignalIn);
    std::unique_ptr<sebench::Instance> module = OpenShaper(s);
    sebench::BlockCursor cursor(kBlock);
    per_call = sebench::CountPerCall(
        1000, [] {}, [&] { module->Process(cursor.Next(), kBlock); });
  }

  sebench::Results results;
  if (!results.Run(argc, argv)) {
    return 1;
  }

  sebench::PrintFiguresHeading("wave-shaper (streaming state, 64-frame blocks)");
  const double constant_ns = results.CpuNs("BM_ShaperConstant") / kBlock;
  const double constant_reference_ns = results.CpuNs("BM_TanhEveryFrameConstant") / kBlock;
  const double streaming_ns = results.CpuNs("BM_ShaperStreaming") / kBlock;
  const double streaming_reference_ns = results.CpuNs("BM_TanhEveryFrameStreaming") / kBlock;
  sebench::PrintFigure("constant inputs: module, per sample", constant_ns, "ns");
  sebench::PrintFigure("constant inputs: tanh every frame, per sample", constant_reference_ns,
                       "ns");
  sebench::PrintRatio("constant inputs: module / tanh every frame",
                      constant_ns / constant_reference_ns, 0.1);
  sebench::PrintFigure("Signal In streaming: module, per sample", streaming_ns, "ns");
  sebench::PrintFigure("Signal In streaming: tanh every frame, per sample", streaming_reference_ns,
                       "ns");
  sebench::PrintRatio("Signal In streaming: module / tanh every frame",
                      streaming_ns / streaming_reference_ns, 1.1);
  sebench::PrintCount("instances in real time on one core (of 512 streaming)",
                      sebench::InstancesInRealTime(results.CpuNs("BM_ShaperCapacity"),
                                                   kCapacityInstances, kBlock, kSampleRate),
                      "");
  sebench::PrintFigure("allocations per SubProcess", per_call.news, "");
  sebench::PrintFigure("frees per SubProcess", per_call.deletes, "");
  return 0;
}
