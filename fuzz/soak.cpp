// Soak render: ten minutes of audio at 44100 Hz through one module instance,
// 64-frame blocks, pins changing on every block. Fails on a non-finite output
// sample (the inputs keep every promise of finite output) and on heap growth:
// the bytes in use at the end of each minute, with the same settings in
// force, may not exceed those at the end of the first.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <sanitizer/allocator_interface.h>

#include <new>
#include <random>
#include <vector>

#if defined(SOAK_DELAY)
#include "DelayModule.h"
typedef DelayModule SoakModule;
const char kName[] = "delay";
#else
#include "Module.h"
typedef Module SoakModule;
const char kName[] = "waveshaper";
#endif

namespace {

constexpr float kSampleRate = 44100.0f;
constexpr int32_t kBlock = 64;
constexpr int32_t kMinutes = 10;
constexpr int64_t kFramesPerMinute = 60 * static_cast<int64_t>(kSampleRate);
constexpr double kPi = 3.14159265358979323846;

uint32_t g_clock = 0;

int32_t SE_CDECL Host(SEHostRecord *, int32_t opcode, int32_t, int32_t, void *, float) {
  return opcode == HostGetSampleClock ? static_cast<int32_t>(g_clock) : 0;
}

#if defined(SOAK_DELAY)
int32_t Bits(float value) {
  int32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}
#endif

struct Session {
  SEHostRecord *record;
  std::vector<SEPinProperties> pins;
  std::vector<std::vector<float>> buffers;

  int32_t Dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void *ptr = 0,
                   float opt = 0.0f) {
    return record->dispatcher(record, opcode, index, value, ptr, opt);
  }

  void PinUpdate(uint32_t time, int32_t pin, int32_t status, int32_t value) {
    SeEvent e;
    memset(&e, 0, sizeof e);
    e.time_stamp = time;
    e.event_type = EventPinUpdate;
    e.int_value = status;
    e.int_value2 = value;
    e.ptr_value = pin;
    Dispatch(DispatchAddEvent, 0, 0, &e);
  }
};

// The value of input pin `pin` at frame n; finite, and for the delay inside
// the region where the loop cannot grow (|Feedback| < 1, Modulation within
// +-0.5, Cut well below the pitch overflow).
float InputValue(int32_t pin, int64_t n, std::minstd_rand &noise) {
  const double t = static_cast<double>(n) / kSampleRate;
  const double white = noise() / static_cast<double>(std::minstd_rand::max()) * 2.0 - 1.0;
#if defined(SOAK_DELAY)
  switch (pin) {
  case DelayModule::kInputPin:
    return static_cast<float>(0.5 * white * (fmod(t, 1.0) < 0.05 ? 1.0 : 0.0));
  case DelayModule::kModulationPin:
    return static_cast<float>(0.45 * sin(2.0 * kPi * 0.3 * t));
  case DelayModule::kCutPin:
    return static_cast<float>(0.6 + 0.5 * sin(2.0 * kPi * 0.05 * t));
  default: // Feedback
    return static_cast<float>(0.5 + 0.45 * sin(2.0 * kPi * 0.01 * t));
  }
#else
  switch (pin) {
  case Module::kSignalInPin:
    return static_cast<float>(0.5 * sin(2.0 * kPi * 220.0 * t) + 0.01 * white);
  case Module::kShapePin:
    return static_cast<float>(0.5 + 0.45 * sin(2.0 * kPi * 0.1 * t));
  default: // Limit
    return fmod(t, 2.0) < 1.0 ? 0.5f : -0.25f;
  }
#endif
}

} // namespace

int main() {
  // Output without a heap buffer, so that printing does not count as growth.
  static char out_buffer[BUFSIZ];
  setvbuf(stdout, out_buffer, _IOLBF, sizeof out_buffer);
  SoakModule *module = new (std::nothrow) SoakModule(&Host);
  if (!module) {
    fprintf(stderr, "soak %s: no instance\n", kName);
    return 1;
  }
  Session s;
  s.record = module->GetHostRecord();
  s.Dispatch(DispatchSetSampleRate, 0, 0, 0, kSampleRate);
  s.Dispatch(DispatchSetBlockSize, 0, kBlock);
  s.Dispatch(DispatchOpen);
  for (int32_t i = 0;; ++i) {
    SEPinProperties p;
    memset(&p, 0, sizeof p);
    if (s.Dispatch(DispatchGetPinProperties, i, 0, &p) != 1) {
      break;
    }
    s.pins.push_back(p);
  }
  s.buffers.assign(s.pins.size(), std::vector<float>(kBlock));
  for (size_t i = 0; i < s.pins.size(); ++i) {
    if (s.pins[i].datatype == DataAudio) {
      float *address = s.buffers[i].data();
      memcpy(s.pins[i].variable_address, &address, sizeof address);
    }
  }

  std::minstd_rand noise(12345);
  const size_t baseline_before = __sanitizer_get_current_allocated_bytes();
  ptrdiff_t first_minute = 0;
  int64_t frame = 0;
  int64_t non_finite = 0;
  int32_t status_turn = 0;
  for (int32_t minute = 1; minute <= kMinutes; ++minute) {
    const int64_t minute_end = minute * kFramesPerMinute;
    while (frame < minute_end) {
      const int32_t frames =
          static_cast<int32_t>(minute_end - frame < kBlock ? minute_end - frame : kBlock);
      // Every block: a status change on each audio input, somewhere inside it.
      for (size_t p = 0; p < s.pins.size(); ++p) {
        if (s.pins[p].datatype != DataAudio || s.pins[p].direction == DirOutput) {
          continue;
        }
        const int32_t status = (status_turn + static_cast<int32_t>(p)) % 3;
        s.PinUpdate(g_clock + static_cast<uint32_t>(noise() % frames), static_cast<int32_t>(p),
                    status, 0);
      }
      ++status_turn;
#if defined(SOAK_DELAY)
      // Max Delay moves every 50 blocks and is back at 0.25 s on the last
      // block of each minute, where the heap is measured.
      static const float kDelays[] = {0.1f, 0.5f, 1.0f, 10.0f, 0.02f};
      const int64_t block_index = frame / kBlock;
      if (minute_end - frame <= kBlock) {
        s.PinUpdate(g_clock, DelayModule::kMaxDelayPin, StatusChangedOnce, Bits(0.25f));
      } else if (block_index % 50 == 0) {
        s.PinUpdate(g_clock, DelayModule::kMaxDelayPin, StatusChangedOnce,
                    Bits(kDelays[(block_index / 50) % 5]));
      }
#endif
      for (size_t p = 0; p < s.pins.size(); ++p) {
        if (s.pins[p].datatype == DataAudio && s.pins[p].direction != DirOutput) {
          for (int32_t k = 0; k < frames; ++k) {
            s.buffers[p][k] = InputValue(static_cast<int32_t>(p), frame + k, noise);
          }
        }
      }
      s.record->sub_process(s.record, 0, frames);
      g_clock += static_cast<uint32_t>(frames);
      for (size_t p = 0; p < s.pins.size(); ++p) {
        if (s.pins[p].datatype == DataAudio && s.pins[p].direction == DirOutput) {
          for (int32_t k = 0; k < frames; ++k) {
            non_finite += isfinite(s.buffers[p][k]) ? 0 : 1;
          }
        }
      }
      frame += frames;
    }
    const ptrdiff_t in_use =
        static_cast<ptrdiff_t>(__sanitizer_get_current_allocated_bytes() - baseline_before);
    if (minute == 1) {
      first_minute = in_use;
    }
    printf("soak %s: minute %2d, heap since Open %zd bytes, non-finite samples %lld\n", kName,
           minute, in_use, static_cast<long long>(non_finite));
    if (in_use > first_minute) {
      fprintf(stderr, "soak %s: the heap grew from %zd to %zd bytes\n", kName, first_minute,
              in_use);
      s.Dispatch(DispatchClose);
      return 1;
    }
  }
  s.Dispatch(DispatchClose);
  if (non_finite != 0) {
    fprintf(stderr, "soak %s: %lld non-finite output samples\n", kName,
            static_cast<long long>(non_finite));
    return 1;
  }
  printf("soak %s: %lld frames (%d minutes at 44100 Hz) in %d-frame blocks, passed\n", kName,
         static_cast<long long>(frame), kMinutes, kBlock);
  return 0;
}
