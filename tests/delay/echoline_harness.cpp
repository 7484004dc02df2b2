/*
 * Runs one scenario two ways, through the loaded module and through ReferenceEcholine, so that a
 * test can compare the two outputs. Both runs walk the same repeating block sizes and the same
 * time-sorted events. The module run queues every event before its first block, while the
 * reference run cuts its blocks at the event times by itself. The bitwise comparison at the end
 * relies on both making the same cuts.
 */
#include "tests/delay/echoline_harness.h"

#include "tests/delay/reference_echoline.h"

#include <math.h>

#include <algorithm>
#include <string>

namespace delaytest {

Streams Streams::Constant(int32_t frames, float modulation, float cut, float feedback) {
  Streams s;
  s.input.assign(frames, 0.0f);
  s.modulation.assign(frames, modulation);
  s.cut.assign(frames, cut);
  s.feedback.assign(frames, feedback);
  return s;
}

Streams ImpulseAt(Streams streams, int32_t frame, float value) {
  // The index is not checked: frame must lie within the streams.
  streams.input[frame] = value;
  return streams;
}

const sehost::ModuleLibrary *Echoline() {
  // The static is initialised by the first call only, so a load that gave null stays null and
  // OpenInstance returns null each time.
  static std::unique_ptr<sehost::ModuleLibrary> library =
      setest::LoadOrFail(setest::DistPath("se_echoline"));
  return library.get();
}

std::unique_ptr<sehost::Instance> OpenInstance(float sample_rate, int32_t frames) {
  const sehost::ModuleLibrary *library = Echoline();
  if (!library) {
    return nullptr;
  }
  std::string error;
  std::unique_ptr<sehost::Instance> instance = sehost::Instance::Create(*library, &error);
  // EXPECT_TRUE records the failure but does not leave the function, hence the separate null
  // check.
  EXPECT_TRUE(instance) << error;
  if (!instance) {
    return nullptr;
  }
  instance->SetSampleRate(sample_rate);
  instance->Open();
  instance->AttachBuffers(frames);
  return instance;
}

std::vector<float> RunModule(const Scenario &scenario) {
  // Blocks and offsets must not be empty, and each block size must be positive or the loop below
  // never advances. The sum is room for the worst pairing: blocks up to 700 with offsets up to 63
  // need at most 763 frames.
  const int32_t longest = *std::max_element(scenario.blocks.begin(), scenario.blocks.end());
  const int32_t furthest = *std::max_element(scenario.offsets.begin(), scenario.offsets.end());
  std::unique_ptr<sehost::Instance> instance =
      OpenInstance(scenario.sample_rate, longest + furthest);
  if (!instance) {
    // An empty result makes the callers' size checks fail instead of crashing the test program.
    return {};
  }
  if (scenario.rate_after_open != 0.0f) {
    instance->SetSampleRate(scenario.rate_after_open);
  }
  std::vector<PinEvent> events = scenario.events;
  // Stable, so events with equal times keep the order in which they were listed; RunReference
  // sorts the same way.
  std::stable_sort(events.begin(), events.end(),
                   [](const PinEvent &a, const PinEvent &b) { return a.time < b.time; });
  for (const PinEvent &e : events) {
    if (e.max_delay) {
      instance->PinUpdateFloat(e.time, kMaxDelay, StatusChangedOnce, e.seconds);
    } else {
      instance->PinUpdate(e.time, kModulation, StatusStreaming, 0);
    }
  }

  const Streams &s = scenario.streams;
  std::vector<float> output(s.frames(), 0.0f);
  const float *const inputs[] = {s.input.data(), s.modulation.data(), s.cut.data(),
                                 s.feedback.data()};
  const Pin pins[] = {kInput, kModulation, kCut, kFeedback};
  size_t block = 0;
  for (int32_t start = 0; start < s.frames(); ++block) {
    // The last block is cut to what remains: 100 frames in blocks of 64 run as 64 and 36.
    const int32_t frames =
        std::min(scenario.blocks[block % scenario.blocks.size()], s.frames() - start);
    const int32_t offset = scenario.offsets[block % scenario.offsets.size()];
    for (int i = 0; i < 4; ++i) {
      std::copy(inputs[i] + start, inputs[i] + start + frames, instance->Buffer(pins[i]) + offset);
    }
    instance->Process(offset, frames);
    const float *out = instance->Buffer(kOutput) + offset;
    std::copy(out, out + frames, output.begin() + start);
    start += frames;
  }
  return output;
}

std::vector<Sample> NonZero(const std::vector<float> &signal) {
  std::vector<Sample> found;
  for (size_t k = 0; k < signal.size(); ++k) {
    // A NaN compares unequal to 0, so it is listed too.
    if (signal[k] != 0.0f) {
      found.push_back({static_cast<int32_t>(k), signal[k]});
    }
  }
  return found;
}

::testing::AssertionResult SameSignal(const std::vector<float> &expected,
                                      const std::vector<float> &actual) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "lengths differ: " << expected.size() << " and " << actual.size();
  }
  for (size_t k = 0; k < expected.size(); ++k) {
    const bool both_nan = isnan(expected[k]) && isnan(actual[k]);
    // Comparing bits tells +0 from -0, which == would not.
    if (!both_nan && setest::Bits(expected[k]) != setest::Bits(actual[k])) {
      return ::testing::AssertionFailure()
             << "frame " << k << ": expected " << expected[k] << " (bits 0x" << std::hex
             << setest::Bits(expected[k]) << "), got " << std::dec << actual[k] << " (bits 0x"
             << std::hex << setest::Bits(actual[k]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<float> RunReference(const Scenario &scenario) {
  ReferenceEcholine ref(scenario.sample_rate);
  ref.Open();
  if (scenario.rate_after_open != 0.0f) {
    ref.SetSampleRate(scenario.rate_after_open);
  }
  std::vector<PinEvent> events = scenario.events;
  std::stable_sort(events.begin(), events.end(),
                   [](const PinEvent &a, const PinEvent &b) { return a.time < b.time; });
  const Streams &s = scenario.streams;
  std::vector<float> out(s.frames(), 0.0f);
  size_t next = 0;
  size_t block = 0;
  for (int32_t start = 0; start < s.frames(); ++block) {
    const int32_t end =
        start + std::min(scenario.blocks[block % scenario.blocks.size()], s.frames() - start);
    int32_t at = start;
    // The end is exclusive: an event timed exactly at it waits for the next block, and one past
    // the last frame is never applied.
    while (next < events.size() && events[next].time < (uint32_t)end) {
      const int32_t t = std::max<int32_t>((int32_t)events[next].time, at);
      // Several events at one time render no frames between them.
      if (t > at) {
        ref.Process(&s.input[at], &s.modulation[at], &s.cut[at], &s.feedback[at], &out[at], t - at);
        at = t;
      }
      // Any event ends the stretch, even one that changes no value: block 96 to 127 with an event
      // at 112 is rendered as two calls of 16 frames.
      if (events[next].max_delay) {
        ref.SetMaxDelay(events[next].seconds);
      }
      ++next;
    }
    ref.Process(&s.input[at], &s.modulation[at], &s.cut[at], &s.feedback[at], &out[at], end - at);
    start = end;
  }
  return out;
}

} // namespace delaytest
