// Checks that render one scenario twice under a change a sound module cannot
// notice (a second Open of the same instance, another origin of the host's
// clock) and compare every output frame; the hint follows from where the
// two renders part.
#include <stdio.h>

#include <algorithm>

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

} // namespace sehost
