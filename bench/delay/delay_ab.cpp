// Builds of the delay module side by side: loads each library named on the
// command line, renders bench_delay's timed scene through each one's
// sub-process entry in rounds, and times every round of a library against as
// many frames of the feedback filter's recurrence right after it. The
// libraries take turns in an order that turns from round to round, so that
// all of them meet the same moments of a shared machine. Prints, per library,
// the median and the tenth percentile of its rounds' ratios and its time per
// frame in its fastest round.
//   bench_delay_ab [--block=FRAMES] [--rounds=N] LIBRARY...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "delay/recurrence_floor.h"
#include "host/se_host.h"
#include "support/signals.h"

namespace {

// Delay pins: Input 0, Modulation 1, Cut 2, Feedback 3, Output 4, Max Delay 5.
constexpr int32_t kMaxDelayPin = 5;
constexpr float kCoefficient = 0.88189f; // the recurrence's, as in bench_delay
constexpr int32_t kRoundFrames = 12800;  // frames of each library in a round

// One library's instance of the timed scene: 0.25 s line, Modulation a sine
// of depth 0.1 over the signals' length, Cut 0.6, Feedback 0.5, noise in.
struct Contender {
  std::string path;
  std::unique_ptr<sehost::ModuleLibrary> library;
  std::unique_ptr<sehost::Instance> instance;
  std::vector<double> ratios;
  double fastest_ns = 1e300;
};

bool Open(Contender *c, sebench::SignalBuffers &buffers, int32_t block) {
  std::string error;
  c->library = sehost::ModuleLibrary::Load(c->path, &error);
  if (c->library) {
    c->instance = sehost::Instance::Create(*c->library, &error);
  }
  if (!c->instance) {
    fprintf(stderr, "bench_delay_ab: %s\n", error.c_str());
    return false;
  }
  sehost::Instance &instance = *c->instance;
  instance.set_recording(false);
  instance.SetSampleRate(44100.0f);
  instance.SetBlockSize(block);
  std::vector<sehost::PinInfo> pins = instance.ReadPins();
  if (pins.size() <= kMaxDelayPin) {
    fprintf(stderr, "bench_delay_ab: %s has no delay's pins\n", c->path.c_str());
    return false;
  }
  const float max_delay = 0.25f;
  memcpy(pins[kMaxDelayPin].variable, &max_delay, sizeof max_delay);
  instance.Open();
  // Output in buffer 0, the inputs in the buffers after it, as bench_delay has them.
  const int32_t buffer_of_pin[] = {1, 2, 3, 4, 0};
  for (int32_t pin = 0; pin < 5; ++pin) {
    *static_cast<float **>(pins[pin].variable) = buffers[buffer_of_pin[pin]];
  }
  return true;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// One round of one library: its frames, then as many of the recurrence.
void Round(Contender *c, sebench::SignalBuffers &buffers, int32_t block, int32_t *offset,
           float *filter_state) {
  const int32_t calls = std::max(1, kRoundFrames / block);
  const int32_t span = sebench::kSignalFrames / block * block;
  int32_t o = *offset;
  const auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < calls; ++i, o = (o + block) % span) {
    c->instance->Process(o, block);
  }
  const double module_s = Seconds(start);
  o = *offset;
  const auto floor_start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < calls; ++i, o = (o + block) % span) {
    *filter_state =
        FilterRecurrence(buffers[1] + o, buffers[5] + o, block, kCoefficient, *filter_state);
  }
  const double floor_s = Seconds(floor_start);
  *offset = o;
  c->ratios.push_back(module_s / floor_s);
  c->fastest_ns = std::min(c->fastest_ns, module_s * 1e9 / (static_cast<double>(calls) * block));
}

} // namespace

int main(int argc, char **argv) {
  int32_t block = 64;
  int32_t rounds = 1500;
  std::vector<Contender> contenders;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--block=", 8) == 0) {
      block = atoi(argv[i] + 8);
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = atoi(argv[i] + 9);
    } else {
      contenders.emplace_back();
      contenders.back().path = argv[i];
    }
  }
  if (contenders.empty() || block < 1 || block > sebench::kSignalFrames || rounds < 10) {
    fprintf(stderr, "usage: bench_delay_ab [--block=FRAMES] [--rounds=N] LIBRARY...\n");
    return 2;
  }
  sebench::SignalBuffers buffers;
  sebench::Noise(buffers[1], 12345u);
  sebench::Sine(buffers[2], 0.0, 0.1, sebench::kSignalFrames);
  sebench::Constant(buffers[3], 0.6f);
  sebench::Constant(buffers[4], 0.5f);
  for (Contender &c : contenders) {
    if (!Open(&c, buffers, block)) {
      return 1;
    }
  }
  std::vector<int32_t> offsets(contenders.size(), 0);
  float filter_state = 0.0f;
  for (int32_t r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      const size_t v = (i + static_cast<size_t>(r)) % contenders.size();
      Round(&contenders[v], buffers, block, &offsets[v], &filter_state);
    }
  }
  printf("delay / filter recurrence, %d-frame calls, %d rounds of %d frames\n", block, rounds,
         std::max(block, kRoundFrames / block * block));
  for (Contender &c : contenders) {
    std::sort(c.ratios.begin(), c.ratios.end());
    printf("  median %.3f  tenth percentile %.3f  fastest %.3f ns a frame  %s\n",
           c.ratios[c.ratios.size() / 2], c.ratios[c.ratios.size() / 10], c.fastest_ns,
           c.path.c_str());
  }
  return 0;
}
