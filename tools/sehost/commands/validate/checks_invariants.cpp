// Checks that render one scenario twice under a change a sound module cannot
// notice (a second Open of the same instance, another origin of the host's
// clock) and compare every output frame; the hint follows from where the
// two renders part.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "tools/sehost/commands/validate/call_hooks.h"
#include "tools/sehost/commands/validate/checks.h"
#include "tools/sehost/commands/validate/player.h"
#include "tools/sehost/plugin/module_info.h"

namespace sehost {

namespace {

std::string Hz(double rate) {
  char text[32];
  snprintf(text, sizeof text, "%g Hz", rate);
  return text;
}

bool HasAudioOutput(CheckContext &c, const char *title, std::vector<PinInfo> *pins) {
  std::string error;
  if (!c.Pins(pins, &error)) {
    c.Report(Verdict::Skip, title, "needs a sound pin table: " + error);
    return false;
  }
  if (std::none_of(pins->begin(), pins->end(),
                   [](const PinInfo &pin) { return pin.direction == DirOutput && IsAudio(pin); })) {
    c.Report(Verdict::Skip, title, "the module has no audio output");
    return false;
  }
  return true;
}

// Where `rendering` first parts from `reference`: "output "X" from frame F";
// empty when every frame is equal.
std::string Parting(const std::vector<PinInfo> &pins,
                    const std::vector<std::vector<float>> &reference,
                    const std::vector<std::vector<float>> &rendering, uint32_t *frame) {
  int32_t pin = 0;
  if (!FirstDifference(reference, rendering, &pin, frame)) {
    return "";
  }
  return "output \"" + pins[pin].name + "\" differs from frame " + std::to_string(*frame);
}

} // namespace

void CheckReopen(CheckContext &c) {
  const char *kTitle = "a second Open is a fresh instance";
  std::vector<PinInfo> pins;
  if (!HasAudioOutput(c, kTitle, &pins)) {
    return;
  }
  const int32_t block = std::max<int32_t>(1, c.options().block_size);
  const double rate = c.options().sample_rate;
  const Scenario first = DefaultScenario(pins, rate, 8192, c.options().seed + 31, 4);
  Scenario other_rate = first;
  other_rate.rate = rate == 48000.0 ? 44100.0 : 48000.0;
  const Rendering fresh[2] = {RenderScenario(c, first, {block}),
                              RenderScenario(c, other_rate, {block})};
  Player player;
  std::string why;
  if (!fresh[0].failure.empty() || !fresh[1].failure.empty() ||
      !player.Start(c, first, block, &why)) {
    c.Report(Verdict::Fail, kTitle, why + fresh[0].failure + fresh[1].failure);
    return;
  }
  player.PlayAll({block}, false);
  struct Step {
    const Scenario *scenario;
    const char *what;
    const char *hint;
  } const steps[] = {
      {&first, "Open again at the same rate",
       "state left from the first run outlives Open (a filter's memory, a phase, a delay line, "
       "a counter, a smoother): give every member its first value in Open, as a new instance "
       "has it"},
      {&other_rate, "a new sample rate, then Open",
       "something computed for the first rate outlives Open (a coefficient, a table, a delay "
       "line's length): compute it in Open from SampleRate(), and reset the state with it"},
  };
  for (int k = 0; k < 2; ++k) {
    player.Reopen(*steps[k].scenario);
    player.PlayAll({block}, false);
    uint32_t frame = 0;
    const std::string parting = Parting(pins, fresh[k].outputs, player.outputs(), &frame);
    if (!parting.empty()) {
      player.Close();
      c.Report(Verdict::Fail, kTitle,
               std::string("after ") + steps[k].what + " (" + Hz(steps[k].scenario->rate) + "), " +
                   parting + " of a new instance's render",
               steps[k].hint);
      return;
    }
  }
  player.Close();
  c.Report(Verdict::Pass, kTitle,
           "Open again, and Open at " + Hz(other_rate.rate) +
               ", each bit-identical to a new instance");
}

void CheckClockOrigin(CheckContext &c) {
  const char *kTitle = "the clock's origin";
  std::vector<PinInfo> pins;
  if (!HasAudioOutput(c, kTitle, &pins)) {
    return;
  }
  const int32_t block = std::max<int32_t>(1, c.options().block_size);
  const Scenario at_zero =
      DefaultScenario(pins, c.options().sample_rate, 8192, c.options().seed + 41, 4);
  // A far origin without a wrap, and one whose 32-bit clock wraps at frame
  // 4001 of the render: which of them parts from the render at 0 tells a
  // module that reads the clock's value from one that mishandles the wrap.
  Scenario far = at_zero;
  far.clock_start = 0x40000000u;
  Scenario wrapping = at_zero;
  wrapping.clock_start = 0xFFFFFFFFu - 4000u;
  const Rendering reference = RenderScenario(c, at_zero, {block});
  const Rendering renders[2] = {RenderScenario(c, far, {block}),
                                RenderScenario(c, wrapping, {block})};
  if (!reference.failure.empty() || !renders[0].failure.empty() || !renders[1].failure.empty()) {
    c.Report(Verdict::Fail, kTitle, reference.failure + renders[0].failure + renders[1].failure);
    return;
  }
  uint32_t frame = 0;
  std::string parting = Parting(pins, reference.outputs, renders[0].outputs, &frame);
  if (!parting.empty()) {
    c.Report(Verdict::Warn, kTitle,
             "a session from clock 1073741824: " + parting + " of the same session from clock 0",
             "the output depends on the clock's value: fine for a module that reads the clock on "
             "purpose (a free-running oscillator's phase from SampleClock()); otherwise count "
             "time from Open, since a host starts its clock anywhere");
    return;
  }
  parting = Parting(pins, reference.outputs, renders[1].outputs, &frame);
  if (!parting.empty()) {
    c.Report(Verdict::Fail, kTitle,
             "a session from clock 4294963295 (the clock wraps at its frame 4001): " + parting +
                 " of the same session from clock 0, which one from clock 1073741824 equals",
             "the 32-bit clock wraps (after 27 hours at 44.1 kHz): compare times by their "
             "difference, (int32_t)(a - b) < 0, never with < on the clock values");
    return;
  }
  c.Report(Verdict::Pass, kTitle,
           "sessions from clock 1073741824 and from 4294963295, across the wrap, equal one "
           "from 0");
}

namespace {

// A session at `rate` in which every input holds its default from frame 0
// and the first audio input is silent until `start`, then streams `length`
// frames of noise: the same samples from whatever start.
Scenario StimulusFrom(const std::vector<PinInfo> &pins, double rate, int32_t start, int32_t length,
                      uint32_t seed) {
  Scenario scenario;
  scenario.rate = rate;
  scenario.frames = start + length;
  scenario.inputs.assign(pins.size(), {});
  std::vector<ScenarioChange> later;
  for (const PinInfo &pin : pins) {
    if (!IsInput(pin)) {
      continue;
    }
    std::vector<float> &samples = scenario.inputs[pin.index];
    if (IsAudio(pin) && later.empty()) {
      std::mt19937 random(seed);
      samples.assign(static_cast<size_t>(start), 0.0f);
      for (int32_t k = 0; k < length; ++k) {
        samples.push_back(static_cast<float>(random() % 20001) / 20000.0f - 0.5f); // ±5 V
      }
      scenario.changes.push_back({0, pin.index, StatusChangedOnce, FloatBits(0.0f)});
      later.push_back({static_cast<uint32_t>(start), pin.index, StatusStreaming,
                       FloatBits(samples[static_cast<size_t>(start)])});
      continue;
    }
    if (IsAudio(pin)) {
      samples.assign(static_cast<size_t>(scenario.frames), BitsFloat(DefaultValue(pin)));
    }
    scenario.changes.push_back({0, pin.index, StatusChangedOnce, DefaultValue(pin)});
  }
  scenario.changes.insert(scenario.changes.end(), later.begin(), later.end());
  return scenario;
}

// A session rendered whole in blocks of `block`, telling the parent that the
// check is alive as it goes; false with *why when no instance opened.
bool RenderLong(CheckContext &c, const Scenario &scenario, int32_t block,
                std::vector<std::vector<float>> *outputs, std::string *why) {
  Player player;
  if (!player.Start(c, scenario, block, why)) {
    return false;
  }
  for (int32_t n = 1; player.Step(block, false); ++n) {
    if (n % 2000 == 0) {
      c.Progress();
    }
  }
  player.Close();
  *outputs = player.outputs();
  return true;
}

// The first of `length` frames at which output `a` from frame `a_start` and
// `b` from `b_start` differ, and on which output pin; false when none.
bool FirstShiftedDifference(const std::vector<std::vector<float>> &a, int32_t a_start,
                            const std::vector<std::vector<float>> &b, int32_t b_start,
                            int32_t length, int32_t *pin, int32_t *frame) {
  bool found = false;
  for (size_t p = 0; p < a.size() && p < b.size(); ++p) {
    const int32_t n = std::min({length, static_cast<int32_t>(a[p].size()) - a_start,
                                static_cast<int32_t>(b[p].size()) - b_start});
    for (int32_t k = 0; k < n && (!found || k < *frame); ++k) {
      if (memcmp(&a[p][a_start + k], &b[p][b_start + k], sizeof(float)) != 0) {
        *pin = static_cast<int32_t>(p);
        *frame = k;
        found = true;
      }
    }
  }
  return found;
}

// Whether an output changes within frames `from` to `to` (not included):
// the output and the frame of its last change when it does.
bool MovesInSilence(const std::vector<std::vector<float>> &outputs, int32_t from, int32_t to,
                    int32_t *pin, int32_t *frame) {
  for (size_t p = 0; p < outputs.size(); ++p) {
    for (int32_t k = from + 1; k < to && k < static_cast<int32_t>(outputs[p].size()); ++k) {
      if (memcmp(&outputs[p][k], &outputs[p][k - 1], sizeof(float)) != 0) {
        *pin = static_cast<int32_t>(p);
        *frame = k;
        return true;
      }
    }
  }
  return false;
}

// The longest line, in frames, that the long session goes through twice.
constexpr int64_t kLongestLine = int64_t(1) << 19;

} // namespace

namespace {

// Where the long session's three streams start, for a line of `n` frames.
struct LongPlan {
  int32_t n;       // the line's length, an upper bound
  int32_t window;  // frames compared between the two early starts
  int32_t early;   // the early start, the reference
  int32_t control; // another early start: both windows end before frame n
  int32_t late;    // once the line has been gone through twice, at another phase of it
};
LongPlan PlanLong(int32_t n) {
  LongPlan plan;
  plan.n = n;
  plan.window = std::min(4096, std::max(16, n / 4));
  plan.early = n / 4;
  plan.control = plan.early + plan.window / 2 + 1;
  plan.late = 2 * n + plan.early + n / 3 + 7;
  return plan;
}

// The verdict from the three renders (control, early, late): a module whose
// output moves by itself is not compared late; else a late difference is a
// WARN naming where it parts against the line.
void JudgeLongRun(CheckContext &c, const char *title, const std::vector<PinInfo> &pins,
                  const LongPlan &plan, const std::vector<std::vector<float>> renders[3],
                  const std::string &at) {
  int32_t pin = 0;
  int32_t frame = 0;
  // An output still moving in the silence before the early start, every
  // input held, moves by itself as well (an oscillator, a glide).
  std::string moved;
  if (MovesInSilence(renders[1], plan.early / 2, plan.early, &pin, &frame)) {
    moved = "output \"" + pins[pin].name + "\" changes at frame " + std::to_string(frame) +
            " while every input holds";
  } else if (FirstShiftedDifference(renders[1], plan.early, renders[0], plan.control, plan.window,
                                    &pin, &frame)) {
    moved = "the same input from frame " + std::to_string(plan.early) + " and from frame " +
            std::to_string(plan.control) + " gives other output \"" + pins[pin].name +
            "\" from its frame " + std::to_string(frame);
  }
  if (!moved.empty()) {
    c.Report(Verdict::Pass, title,
             "not compared late: the output changes with time by itself (" + moved +
                 ": an LFO, an oscillator, noise, a glide)" + at);
    return;
  }
  const int32_t n = plan.n;
  if (!FirstShiftedDifference(renders[1], plan.early, renders[2], plan.late, 2 * n, &pin, &frame)) {
    c.Report(Verdict::Pass, title,
             "the same input from frame " + std::to_string(plan.early) +
                 " and, once the largest line has been gone through twice, from frame " +
                 std::to_string(plan.late) + " gives the same output for " + std::to_string(2 * n) +
                 " frames" + at);
    return;
  }
  const int32_t late = plan.late + frame;
  const int32_t early = plan.early + frame;
  c.Report(Verdict::Warn, title,
           "the same input streaming from frame " + std::to_string(plan.late) +
               ", once the module's largest line has been gone through twice, parts from it "
               "streaming from frame " +
               std::to_string(plan.early) + ": output \"" + pins[pin].name +
               "\" differs at frame " + std::to_string(frame) + " of the input, frame " +
               std::to_string(late) + " of the late session (" + std::to_string(late % n) +
               " frames after a multiple of " + std::to_string(n) + " frames) and " +
               std::to_string(early) + " of the early one (" + std::to_string(early % n) +
               " after one)" + at,
           "the output depends on how often a line or counter has wrapped: a delay line's "
           "wrap? An index wrapped one slot early or late (length - 1, <= where < belongs) "
           "reads a stale sample only once the line has been written through; a read position "
           "behind the write one needs the line's length added before it is wrapped");
}

} // namespace

void CheckLongRun(CheckContext &c) {
  const char *kTitle = "long runs";
  std::vector<PinInfo> pins;
  if (!HasAudioOutput(c, kTitle, &pins)) {
    return;
  }
  const int32_t block = std::max<int32_t>(1, c.options().block_size);
  const double rate = c.plan().rates ? 8000.0 : c.options().sample_rate;
  const uint32_t seed = c.options().seed + 53;
  // The largest block the module allocates, opened at the lowest rate tried
  // and given its defaults, bounds its longest line: as floats, bytes / 4
  // frames at most.
  std::string failure;
  const int64_t largest =
      LargestBlockRendering(c, StimulusFrom(pins, rate, block, block, seed), block, &failure);
  const int64_t line = std::max<int64_t>(64, largest / 4);
  if (!failure.empty()) {
    c.Report(Verdict::Fail, kTitle, failure);
    return;
  }
  if (line > kLongestLine) {
    c.Report(Verdict::Skip, kTitle,
             "the largest block the module allocated, " + std::to_string(largest) +
                 " bytes, would take a session of more than " + std::to_string(4 * kLongestLine) +
                 " frames");
    return;
  }
  const LongPlan plan = PlanLong(static_cast<int32_t>(line));
  const Scenario scenarios[3] = {StimulusFrom(pins, rate, plan.control, plan.window, seed),
                                 StimulusFrom(pins, rate, plan.early, 2 * plan.n, seed),
                                 StimulusFrom(pins, rate, plan.late, 2 * plan.n, seed)};
  std::vector<std::vector<float>> renders[3];
  for (int k = 0; k < 3; ++k) {
    std::string why;
    if (!RenderLong(c, scenarios[k], block, &renders[k], &why)) {
      c.Report(Verdict::Fail, kTitle, why);
      return;
    }
  }
  JudgeLongRun(c, kTitle, pins, plan, renders,
               " (at " + Hz(rate) +
                   "; the largest block the module allocated: " + std::to_string(largest) +
                   " bytes, a line of at most " + std::to_string(largest / 4) + " floats)");
}

} // namespace sehost
