// Checks that compare renders of one scenario: block splits, sleep,
// statuses, values at the defaults and range ends, independent instances,
// the pin table's sense, and the real-time calls of the process function.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

#include "tools/sehost/commands/validate/call_hooks.h"
#include "tools/sehost/commands/validate/checks.h"
#include "tools/sehost/commands/validate/player.h"
#include "tools/sehost/plugin/module_info.h"

namespace sehost {

namespace {

// Falls back to "pin N" for an index outside the table, -1 included, so a message can be built
// from any index without reading past the vector.
std::string Quoted(const std::vector<PinInfo> &pins, int32_t pin) {
  return pin >= 0 && static_cast<size_t>(pin) < pins.size() ? "\"" + pins[pin].name + "\""
                                                            : "pin " + std::to_string(pin);
}

// A sample of 1.0 stands for 10 V, so 0.25 prints as "2.5 V".
std::string Volts(float sample) {
  char text[32];
  snprintf(text, sizeof text, "%.4g V", 10.0 * sample);
  return text;
}

// When it returns false the Skip has already been reported under the given title, so callers just
// return. It demands an audio output as well as a sound table, because the checks here compare or
// inspect rendered outputs.
bool PinsFor(CheckContext &c, const char *title, std::vector<PinInfo> *pins) {
  std::string error;
  if (!c.Pins(pins, &error)) {
    c.Report(Verdict::Skip, title, "needs a sound pin table: " + error);
    return false;
  }
  bool output = false;
  for (const PinInfo &pin : *pins) {
    output = output || (pin.direction == DirOutput && IsAudio(pin));
  }
  if (!output) {
    c.Report(Verdict::Skip, title, "the module has no audio output");
  }
  return output;
}

// At least 1 whatever the option says: the value is used as a block length, a divisor and a
// modulus, and 0 would break all three.
int32_t Block(CheckContext &c) { return std::max<int32_t>(1, c.options().block_size); }

// Every input held: the first audio input's stream replaced by its default,
// or by 2.5 V when `at_defaults` is false (a default of 0 V hides a change
// of a gain).
Scenario HeldScenario(const std::vector<PinInfo> &pins, double rate, int32_t frames, uint32_t seed,
                      int32_t moves, bool at_defaults = true) {
  // Starts from the default scenario and rewrites only the changes that stream, so moves of the
  // other pins stay in place.
  Scenario scenario = DefaultScenario(pins, rate, frames, seed, moves);
  for (ScenarioChange &change : scenario.changes) {
    if (change.status == StatusStreaming) {
      // The change and the sample buffer describe the same input, so both get the new value: the
      // status becomes a single change, and every sample holds what that change announces.
      change.status = StatusChangedOnce;
      change.value = at_defaults ? DefaultValue(pins[change.pin]) : FloatBits(0.25f);
      std::fill(scenario.inputs[change.pin].begin(), scenario.inputs[change.pin].end(),
                BitsFloat(change.value));
    }
  }
  return scenario;
}

// Finds the first change that starts a stream. It still finds the pin after StopStream, which adds
// a change and leaves the streaming one in place; CheckSleep relies on that for its burst.
int32_t StreamedPin(const Scenario &scenario) {
  for (const ScenarioChange &change : scenario.changes) {
    if (change.status == StatusStreaming) {
      return change.pin;
    }
  }
  return -1;
}

// Noise of ±0.5 to ±5 V, never 0: an input that scales another one (a
// mixer's level) alters the output only while that one is not 0.
void StreamNoise(uint32_t seed, size_t from, std::vector<float> *samples) {
  std::mt19937 random(seed);
  for (size_t f = from; f < samples->size(); ++f) {
    const float size = 0.05f + static_cast<float>(random() % 20001) / 20000.0f * 0.45f;
    (*samples)[f] = random() & 1 ? size : -size;
  }
}

// The stream of the first audio input stops at `frame`, holding `hold`
// from there; -1 when none streams.
int32_t StopStream(Scenario *scenario, uint32_t frame, float hold = 0.0f) {
  const int32_t pin = StreamedPin(*scenario);
  if (pin < 0) {
    return -1;
  }
  std::vector<float> &samples = scenario->inputs[pin];
  std::fill(samples.begin() + frame, samples.end(), hold);
  scenario->changes.push_back({frame, pin, StatusChangedOnce, FloatBits(hold)});
  std::stable_sort(
      scenario->changes.begin(), scenario->changes.end(),
      [](const ScenarioChange &a, const ScenarioChange &b) { return a.frame < b.frame; });
  return pin;
}

// Whether the scenario renders to the same bits twice; a check that compares
// renders says SKIP when it does not (determinism and independence say why).
bool Reproducible(CheckContext &c, const char *title, const Scenario &scenario) {
  // Both renders use the same scenario and block size, so a difference lies in the module's own
  // repeatability and would make any later comparison meaningless.
  const Rendering first = RenderScenario(c, scenario, {Block(c)});
  const Rendering second = RenderScenario(c, scenario, {Block(c)});
  int32_t pin = 0;
  uint32_t frame = 0;
  // A render that failed is not reported here: the function then returns true and leaves the
  // failure to the caller's own renders.
  if (first.failure.empty() && second.failure.empty() &&
      FirstDifference(first.outputs, second.outputs, &pin, &frame)) {
    c.Report(Verdict::Skip, title,
             "two renders of one scenario differ (from frame " + std::to_string(frame) +
                 "): see the determinism and independence checks");
    return false;
  }
  return true;
}

const char kSplitHint[] =
    "read every control per frame from buffer_offset (in[buffer_offset + k]), apply each change in "
    "OnPinUpdate at its frame, and advance state (an LFO's phase) per frame, not by sampleFrames "
    "per call";

} // namespace

namespace {

// One way of cutting the scenario into blocks, and where its render parts
// from the reference's (-1: nowhere).
struct SplitPlan {
  int32_t size; // a fixed block size, 0 for random splits
  std::string label;
  std::vector<int32_t> blocks;
  int64_t differs_from = -1;
  int32_t pin = 0;
};

// The largest fixed size that agrees when every larger one differs and every
// smaller one and the random splits agree: a chunk of that size inside the
// module; 0 when the sizes do not part so.
int32_t ChunkSize(const std::vector<SplitPlan> &plans) {
  int32_t agreeing = 0;
  int32_t differing = 0;
  for (const SplitPlan &plan : plans) {
    if (plan.differs_from < 0) {
      agreeing = std::max(agreeing, plan.size);
    } else if (plan.size == 0) {
      return 0;
    } else {
      differing = differing == 0 ? plan.size : std::min(differing, plan.size);
    }
  }
  return differing > agreeing && agreeing > 0 ? agreeing : 0;
}

std::string SizesWhere(const std::vector<SplitPlan> &plans, bool differing) {
  std::string list;
  for (const SplitPlan &plan : plans) {
    if ((plan.differs_from >= 0) == differing) {
      list += (list.empty() ? "" : ", ") +
              (plan.size ? std::to_string(plan.size) : std::string("random splits"));
    }
  }
  return list;
}

} // namespace

void CheckBlockSplits(CheckContext &c) {
  const char *kTitle = "block sizes and splits";
  std::vector<PinInfo> pins;
  if (!PinsFor(c, kTitle, &pins)) {
    return;
  }
  const Scenario scenario =
      DefaultScenario(pins, c.options().sample_rate, 8192, c.options().seed, 6);
  if (!Reproducible(c, kTitle, scenario)) {
    return;
  }
  const Rendering reference = RenderScenario(c, scenario, {1});
  if (!reference.failure.empty()) {
    c.Report(Verdict::Fail, kTitle, reference.failure);
    return;
  }
  std::mt19937 random(c.options().seed);
  std::vector<int32_t> splits;
  for (int k = 0; k < 97; ++k) {
    splits.push_back(1 + static_cast<int32_t>(random() % static_cast<uint32_t>(Block(c))));
  }
  // Odd sizes, and sizes past any internal chunk a module may use.
  std::vector<int32_t> sizes = {7, Block(c), 256, 333, 1024, 4096};
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<SplitPlan> plans;
  for (int32_t size : sizes) {
    plans.push_back({size, "blocks of " + std::to_string(size), {size}});
  }
  plans.push_back({0, "random splits of 1 to " + std::to_string(Block(c)), splits});
  const SplitPlan *first = nullptr;
  for (SplitPlan &plan : plans) {
    const Rendering rendering = RenderScenario(c, scenario, plan.blocks);
    uint32_t frame = 0;
    if (rendering.failure.empty() &&
        FirstDifference(reference.outputs, rendering.outputs, &plan.pin, &frame)) {
      plan.differs_from = frame;
      first = first && first->differs_from <= plan.differs_from ? first : &plan;
    }
  }
  if (!first) {
    c.Report(Verdict::Pass, kTitle,
             "the same bits in blocks of 1, " + SizesWhere(plans, false) + ", with " +
                 std::to_string(scenario.changes.size()) + " time-stamped changes");
    return;
  }
  const std::string from = " from frame " + std::to_string(first->differs_from);
  const int32_t chunk = ChunkSize(plans);
  if (chunk > 0) {
    c.Report(Verdict::Fail, kTitle,
             "only blocks over " + std::to_string(chunk) + " differ (" + SizesWhere(plans, true) +
                 "), output " + Quoted(pins, first->pin) + from + " on; blocks of 1, " +
                 SizesWhere(plans, false) + " agree",
             "a fixed-size internal buffer? A scratch buffer or chunk loop of " +
                 std::to_string(chunk) +
                 " frames must carry the offset from chunk to chunk, or be sized from "
                 "BlockSize() in Open");
    return;
  }
  std::string detail = "at " + first->label + ", output " + Quoted(pins, first->pin) +
                       " differs from its render in blocks of 1" + from;
  const ScenarioChange *nearest = nullptr;
  for (const ScenarioChange &change : scenario.changes) {
    if (change.frame > 0 && change.frame <= first->differs_from) {
      nearest = &change;
    }
  }
  if (nearest) {
    detail += "; the change nearest before it, of " + Quoted(pins, nearest->pin) +
              ", is stamped at frame " + std::to_string(nearest->frame) +
              ": is it applied at its frame?";
  }
  const std::string agree = SizesWhere(plans, false);
  detail +=
      " (differ: " + SizesWhere(plans, true) + (agree.empty() ? "" : "; agree: " + agree) + ")";
  c.Report(Verdict::Fail, kTitle, detail, kSplitHint);
}

namespace {

// How two renders differ: the first and last differing frame over every
// output, and the largest difference, in dB below full scale (1.0).
struct Gap {
  int32_t pin = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  double dbfs = -1000.0;
};

bool Compare(const std::vector<std::vector<float>> &a, const std::vector<std::vector<float>> &b,
             Gap *gap) {
  if (!FirstDifference(a, b, &gap->pin, &gap->first)) {
    return false;
  }
  double largest = 0.0;
  for (size_t p = 0; p < a.size() && p < b.size(); ++p) {
    for (size_t f = 0; f < a[p].size() && f < b[p].size(); ++f) {
      const double difference = fabs(static_cast<double>(a[p][f]) - b[p][f]);
      if (memcmp(&a[p][f], &b[p][f], sizeof(float)) != 0) {
        gap->last = std::max(gap->last, static_cast<uint32_t>(f));
        largest = std::max(largest, std::isfinite(difference) ? difference : 1.0e30);
      }
    }
  }
  gap->dbfs = largest > 0.0 ? 20.0 * log10(largest) : -1000.0;
  return true;
}

// The stream of the first audio input starts again at `frame`.
void RestartStream(Scenario *scenario, int32_t pin, uint32_t frame, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<float> &samples = scenario->inputs[pin];
  for (size_t f = frame; f < samples.size(); ++f) {
    samples[f] = static_cast<float>(random() % 20001) / 20000.0f - 0.5f;
  }
  scenario->changes.push_back({frame, pin, StatusStreaming, FloatBits(samples[frame])});
  std::stable_sort(
      scenario->changes.begin(), scenario->changes.end(),
      [](const ScenarioChange &a, const ScenarioChange &b) { return a.frame < b.frame; });
}

const double kInaudibleDbfs = -120.0;

// Whether some input's last change at or before `frame` made it stream.
int32_t StreamingAt(const Scenario &scenario, uint32_t frame) {
  std::vector<int32_t> status(scenario.inputs.size(), StatusSteady);
  for (const ScenarioChange &change : scenario.changes) {
    if (change.frame <= frame && static_cast<size_t>(change.pin) < status.size()) {
      status[change.pin] = change.status;
    }
  }
  const auto found = std::find(status.begin(), status.end(), StatusStreaming);
  return found == status.end() ? -1 : static_cast<int32_t>(found - status.begin());
}

// What the difference shows, as the end of the detail and a hint: an output
// changing in a block the host skipped (an input streaming, or a tail
// ringing), or after the module woke a change landing late (where they part,
// the sleeping render still holds the value from before) or state that fell
// behind while asleep.
std::pair<std::string, std::string> SleepCause(const std::vector<PinInfo> &pins,
                                               const Scenario &scenario, const Rendering &awake,
                                               const Rendering &asleep, const Gap &gap,
                                               int32_t block) {
  const bool skipped = std::any_of(asleep.skipped.begin(), asleep.skipped.end(), [&](uint32_t s) {
    return gap.first >= s && gap.first < s + static_cast<uint32_t>(block);
  });
  const int32_t stream = StreamingAt(scenario, gap.first);
  if (skipped && stream >= 0) {
    return {": the module asked to sleep while input " + Quoted(pins, stream) + " streams",
            "take the output's status from every input, audio ones included: while any input is "
            "streaming the output is streaming, and the module must not ask to sleep"};
  }
  if (skipped) {
    return {": its output would still change while it sleeps (a tail still ringing)",
            "ask to sleep only once every output holds its value (echoes or a filter's tail "
            "still ringing?), and report the outputs' status before"};
  }
  const std::vector<float> &held = asleep.outputs[gap.pin];
  const std::vector<float> &right = awake.outputs[gap.pin];
  if (gap.first > 0 && memcmp(&held[gap.first], &right[gap.first - 1], sizeof(float)) == 0) {
    return {", after the module woke, holding the value from before frame " +
                std::to_string(gap.first) + ": a change lands late",
            "a Resume override must call SEModule_base::Resume(), which brings the clock up to "
            "the host's, so that changes land at their frames"};
  }
  return {", after the module woke: state fell behind while it slept",
          "state advanced per rendered frame (an LFO's phase, a counter) stops while the module "
          "sleeps: derive it from SampleClock(), which the base Resume brings up to the host's"};
}

} // namespace

void CheckSleep(CheckContext &c) {
  const char *kTitle = "sleep as a host drives it";
  std::vector<PinInfo> pins;
  if (!PinsFor(c, kTitle, &pins)) {
    return;
  }
  const double rate = c.options().sample_rate;
  const int32_t frames = static_cast<int32_t>(rate); // a second each
  const uint32_t burst_end = static_cast<uint32_t>(frames / 10);
  std::vector<Scenario> scenarios(4);
  scenarios[0] = DefaultScenario(pins, rate, frames, c.options().seed, 4);
  scenarios[0].label = "an input streaming";
  scenarios[1] = DefaultScenario(pins, rate, frames, c.options().seed + 1, 0);
  scenarios[1].label = "a burst, then silence";
  const int32_t stream = StopStream(&scenarios[1], burst_end);
  scenarios[2] = HeldScenario(pins, rate, frames, c.options().seed + 2, 4, false);
  scenarios[2].label = "held inputs with changes";
  scenarios[3] = scenarios[1];
  scenarios[3].label = "a burst, silence, a second burst";
  if (stream >= 0) {
    RestartStream(&scenarios[3], stream, static_cast<uint32_t>(frames / 2), c.options().seed + 3);
  }
  if (!Reproducible(c, kTitle, scenarios[0])) {
    return;
  }
  int32_t slept = 0;
  std::string quiet; // the largest difference below the floor
  for (const Scenario &scenario : scenarios) {
    const Rendering awake = RenderScenario(c, scenario, {Block(c)}, false);
    const Rendering asleep = RenderScenario(c, scenario, {Block(c)}, true);
    if (!awake.failure.empty() || !asleep.failure.empty()) {
      c.Report(Verdict::Fail, kTitle, awake.failure.empty() ? asleep.failure : awake.failure);
      return;
    }
    slept += static_cast<int32_t>(asleep.skipped.size());
    Gap gap;
    if (!Compare(awake.outputs, asleep.outputs, &gap)) {
      continue;
    }
    char level[48];
    snprintf(level, sizeof level, "%.0f dBFS", gap.dbfs);
    std::string detail = "with " + scenario.label + ", output " + Quoted(pins, gap.pin) +
                         " differs from its render without sleep from frame " +
                         std::to_string(gap.first) + " to " + std::to_string(gap.last) +
                         ", by up to " + level;
    if (gap.dbfs < kInaudibleDbfs) {
      quiet = quiet.empty() ? detail : quiet;
      continue;
    }
    const auto cause = SleepCause(pins, scenario, awake, asleep, gap, Block(c));
    c.Report(Verdict::Fail, kTitle, detail + cause.first, cause.second);
    return;
  }
  if (!quiet.empty()) {
    c.Report(Verdict::Warn, kTitle, quiet + ", below the -120 dBFS floor",
             "inaudible, but the module sleeps before its output holds: a tail that small may "
             "as well be flushed to zero before asking to sleep");
    return;
  }
  c.Report(Verdict::Pass, kTitle,
           slept == 0 ? "never asked to sleep, in four scenarios"
                      : "slept " + std::to_string(slept) +
                            " blocks in four scenarios; the output equals that of every block "
                            "called");
}

namespace {

// An output reported steady or changed once that still changes before its
// next report: the frame of the report, the first and the last change after
// it; false when every report holds.
struct BrokenStatus {
  int32_t pin;
  int32_t status;
  uint32_t reported, first_change, last_change;
};

bool FindBrokenStatus(const std::vector<PinInfo> &pins, const Rendering &rendering,
                      BrokenStatus *broken) {
  for (const PinInfo &pin : pins) {
    const std::vector<float> &out = rendering.outputs[pin.index];
    std::vector<StatusReport> own;
    for (const StatusReport &report : rendering.statuses) {
      if (report.pin == pin.index) {
        own.push_back(report);
      }
    }
    for (size_t r = 0; r < own.size(); ++r) {
      if (own[r].status == StatusStreaming) {
        continue;
      }
      const size_t until =
          r + 1 < own.size() ? std::min<size_t>(own[r + 1].frame, out.size()) : out.size();
      // A change counts from the -120 dBFS floor on: a tail below it is inaudible.
      const float held = own[r].frame < out.size() ? out[own[r].frame] : 0.0f;
      bool changed = false;
      for (size_t f = own[r].frame + 1; f < until; ++f) {
        if (memcmp(&out[f], &out[f - 1], sizeof(float)) != 0 && !(fabsf(out[f] - held) < 1e-6f)) {
          if (!changed) {
            *broken = {pin.index, own[r].status, own[r].frame, static_cast<uint32_t>(f), 0};
            changed = true;
          }
          broken->last_change = static_cast<uint32_t>(f);
        }
      }
      if (changed) {
        return true;
      }
    }
  }
  return false;
}

void ReportBrokenStatus(CheckContext &c, const char *title, const std::vector<PinInfo> &pins,
                        const BrokenStatus &broken, const std::string &scenario) {
  static const char *const kNames[] = {"steady", "changed once", "streaming"};
  c.Report(Verdict::Fail, title,
           "output " + Quoted(pins, broken.pin) + ", reported " +
               kNames[std::min(2, std::max(0, broken.status))] + " at frame " +
               std::to_string(broken.reported) + ", still changes at frame " +
               std::to_string(broken.first_change) + " and last changes at frame " +
               std::to_string(broken.last_change) + " (" + scenario + ")",
           "downstream modules sleep on an output reported steady or changed once: report "
           "StatusStreaming while the output still changes (a glide, a smoother, a filter's or "
           "an echo's tail, an input that streams), and changed once only when it holds its "
           "value");
}

// A status sent on a pin that is not an output: the first, as text; false
// when every status was sent on an output. A host passes on the statuses of
// output pins only: one sent on an input reaches no module, and the output
// it was meant for goes unreported.
bool StatusOffOutput(const std::vector<PinInfo> &pins, const Rendering &rendering,
                     std::string *detail) {
  for (const StatusReport &report : rendering.statuses) {
    if (report.pin < 0 || report.pin >= static_cast<int32_t>(pins.size()) ||
        pins[report.pin].direction != DirOutput) {
      *detail = "a status was sent on " + Quoted(pins, report.pin) + " (pin " +
                std::to_string(report.pin) + "), not an output pin, at frame " +
                std::to_string(report.frame) +
                ": a host passes on the statuses of output pins only, and drops it";
      return true;
    }
  }
  return false;
}

} // namespace

void CheckStatuses(CheckContext &c) {
  const char *kTitle = "output statuses";
  std::vector<PinInfo> pins;
  if (!PinsFor(c, kTitle, &pins)) {
    return;
  }
  // Controls at their defaults, the streamed input held at 2.5 V once it
  // stops (a held 0 V hides a gain still gliding), for a second; then the
  // same with each other audio input streaming noise in turn (a gain moved
  // by an LFO streams the output as well).
  const double rate = c.options().sample_rate;
  Scenario held = DefaultScenario(pins, rate, static_cast<int32_t>(rate), c.options().seed, 0);
  const int32_t first = StopStream(&held, static_cast<uint32_t>(rate / 8), 0.25f);
  const std::string at_defaults =
      "controls at their defaults, the input held at 2.5 V from frame " +
      std::to_string(static_cast<uint32_t>(rate / 8));
  std::vector<std::pair<std::string, Scenario>> scenarios = {{at_defaults, held}};
  for (const PinInfo &pin : pins) {
    if (IsInput(pin) && IsAudio(pin) && pin.index != first) {
      Scenario streaming = held;
      StreamNoise(c.options().seed + 3u * static_cast<uint32_t>(pin.index), 0,
                  &streaming.inputs[pin.index]);
      for (ScenarioChange &change : streaming.changes) {
        if (change.pin == pin.index) {
          change = {0, pin.index, StatusStreaming, FloatBits(streaming.inputs[pin.index][0])};
        }
      }
      scenarios.push_back({at_defaults + ", " + Quoted(pins, pin.index) + " streaming", streaming});
    }
  }
  size_t reports = 0;
  std::string off;
  for (size_t k = 0; k < scenarios.size(); ++k) {
    const Rendering rendering = RenderScenario(c, scenarios[k].second, {Block(c)});
    if (!rendering.failure.empty()) {
      c.Report(Verdict::Fail, kTitle, rendering.failure);
      return;
    }
    if (k == 0 && rendering.statuses.empty()) {
      c.Report(Verdict::Warn, kTitle, "no output status is ever reported",
               "call SendStatus on each output when the inputs' statuses change: streaming "
               "while an input streams, changed once when the output takes a new steady value");
      return;
    }
    BrokenStatus broken;
    if (FindBrokenStatus(pins, rendering, &broken)) {
      ReportBrokenStatus(c, kTitle, pins, broken, scenarios[k].first);
      return;
    }
    reports += rendering.statuses.size();
    if (off.empty()) {
      StatusOffOutput(pins, rendering, &off);
    }
    c.Progress();
  }
  if (!off.empty()) {
    c.Report(Verdict::Warn, kTitle, off,
             "call SendStatus on the output: GetPin() with the output's index, not an input's");
    return;
  }
  c.Report(Verdict::Pass, kTitle,
           std::to_string(reports) + " status reports in " + std::to_string(scenarios.size()) +
               (scenarios.size() == 1 ? " render"
                                      : " renders (each other audio input streaming in turn)") +
               ", each held by the output");
}

// Renders one case at a time with at most one input moved from its default, so a bad value can be
// blamed on the case's label. A value that is not finite fails at once; large values and offsets
// only warn.
void CheckValues(CheckContext &c) {
  const char *kTitle = "values at the defaults and range ends";
  std::vector<PinInfo> pins;
  if (!PinsFor(c, kTitle, &pins)) {
    return;
  }
  const double rate = c.options().sample_rate;
  const int32_t frames = static_cast<int32_t>(rate / 2);
  struct Case {
    std::string label;
    Scenario scenario;
  };
  std::vector<Case> cases;
  cases.push_back({"at the defaults", HeldScenario(pins, rate, frames, c.options().seed, 0)});
  // Each input with a known range adds two cases. With three such inputs there are 7 cases, and
  // the zero render makes 8.
  for (const PinInfo &pin : pins) {
    float low, high;
    if (!IsInput(pin) || !InputRange(pin, &low, &high)) {
      continue;
    }
    for (float end : {low, high}) {
      Scenario scenario = HeldScenario(pins, rate, frames, c.options().seed, 0);
      // The held samples and the value in the change are both set to the range end, as in
      // HeldScenario, so audio and control inputs are covered by the same code.
      std::fill(scenario.inputs[pin.index].begin(), scenario.inputs[pin.index].end(), end);
      for (ScenarioChange &change : scenario.changes) {
        if (change.pin == pin.index) {
          change.value = FloatBits(end);
        }
      }
      cases.push_back({"with " + Quoted(pins, pin.index) + " at " + Volts(end), scenario});
    }
  }
  // Kept apart from the cases because it is judged by its mean as well. Only audio inputs go to 0;
  // the other inputs stay at their defaults.
  Scenario zero = HeldScenario(pins, rate, frames, c.options().seed, 0);
  for (ScenarioChange &change : zero.changes) {
    if (IsAudio(pins[change.pin])) {
      change.value = FloatBits(0.0f);
      std::fill(zero.inputs[change.pin].begin(), zero.inputs[change.pin].end(), 0.0f);
    }
  }
  std::string warning, hint;
  for (const Case &item : cases) {
    const Rendering rendering = RenderScenario(c, item.scenario, {Block(c)});
    if (!rendering.failure.empty()) {
      c.Report(Verdict::Fail, kTitle, rendering.failure);
      return;
    }
    for (const PinInfo &pin : pins) {
      const std::vector<float> &out = rendering.outputs[pin.index];
      for (size_t f = 0; f < out.size(); ++f) {
        if (!isfinite(out[f])) {
          c.Report(Verdict::Fail, kTitle,
                   item.label + ", output " + Quoted(pins, pin.index) + " is " +
                       (isnan(out[f]) ? "NaN" : "infinite") + " from frame " + std::to_string(f),
                   "guard the formulas at the range ends: a division by an input that reaches 0, "
                   "a log or a pole at a range end, a coefficient computed from the rate");
          return;
        }
        // Only the first large value is kept, yet the loops run on: a later value that is not
        // finite must still turn the result into a failure. The limit is a sample of 10, which is
        // 100 V.
        if (warning.empty() && fabsf(out[f]) > 10.0f) {
          warning = item.label + ", output " + Quoted(pins, pin.index) + " reaches " +
                    Volts(out[f]) + " at frame " + std::to_string(f) + " (more than 100 V)";
          hint = "an integrator or a phase step without its 1/sample rate factor, or a gain in the "
                 "wrong unit (a sample of 1.0 is 10 V)?";
        }
      }
    }
    c.Progress();
  }
  const Rendering silent = RenderScenario(c, zero, {Block(c)});
  for (const PinInfo &pin : pins) {
    const std::vector<float> &out = silent.outputs[pin.index];
    // An earlier warning takes precedence, so the offset is looked for only while there is none.
    // An output of fewer than two samples is passed over.
    if (out.size() < 2 || !warning.empty()) {
      continue;
    }
    double sum = 0.0;
    // Averages the second half only, so what happens at the start does not count: of 24000
    // samples, those from 12000 on.
    for (size_t f = out.size() / 2; f < out.size(); ++f) {
      sum += out[f];
    }
    const double mean = sum / static_cast<double>(out.size() - out.size() / 2);
    // 0.1 is 1 V. The sign is dropped for the test and kept in the message.
    if (fabs(mean) > 0.1) {
      warning = "with every audio input at 0 V, output " + Quoted(pins, pin.index) +
                " holds a DC offset of " + Volts(static_cast<float>(mean));
      hint = "a zero input gives a zero output unless the module makes a signal: an offset added "
             "twice, or a bias left in the formula?";
    }
  }
  if (!warning.empty()) {
    c.Report(Verdict::Warn, kTitle, warning, hint);
    return;
  }
  c.Report(Verdict::Pass, kTitle,
           std::to_string(cases.size() + 1) +
               " renders: the defaults, each audio input at both ends of its range, zero input");
}

namespace {

// The calling thread kept to the nth of the CPUs it may use (counted round),
// for as long as the scope lives: two threads on CPUs of their own run at
// once, where a loaded scheduler might take turns with them on one.
class OwnCpu {
public:
  explicit OwnCpu(int nth) {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
      const int count = __builtin_popcount(static_cast<unsigned>(process));
      int wanted = nth % count;
      for (DWORD_PTR bit = 1; bit != 0; bit <<= 1) {
        if ((process & bit) != 0 && wanted-- == 0) {
          previous_ = SetThreadAffinityMask(GetCurrentThread(), bit);
          break;
        }
      }
    }
#else
    if (sched_getaffinity(0, sizeof previous_, &previous_) == 0 && CPU_COUNT(&previous_) > 0) {
      saved_ = true;
      int wanted = nth % CPU_COUNT(&previous_);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &previous_) && wanted-- == 0) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          sched_setaffinity(0, sizeof one, &one);
          break;
        }
      }
    }
#endif
  }
  ~OwnCpu() {
#if defined(_WIN32)
    if (previous_ != 0) {
      SetThreadAffinityMask(GetCurrentThread(), previous_);
    }
#else
    if (saved_) {
      sched_setaffinity(0, sizeof previous_, &previous_);
    }
#endif
  }

private:
#if defined(_WIN32)
  DWORD_PTR previous_ = 0;
#else
  cpu_set_t previous_;
  bool saved_ = false;
#endif
};

// Two players on two threads, each on a CPU of its own (the pair moves on
// with `round`), each block started on both together so that their calls
// overlap.
void PlayTogether(Player *first, Player *second, int32_t block, int round) {
  std::atomic<int> arrived{0};
  std::atomic<int> step{0};
  auto play = [&](Player *player, int cpu) {
    OwnCpu own(cpu);
    ThreadEntry entry;
    for (bool more = true; more;) {
      const int now = step.load();
      if (arrived.fetch_add(1) == 1) {
        arrived.store(0);
        step.fetch_add(1);
      } else {
        while (step.load() == now) {
          std::this_thread::yield();
        }
      }
      more = player->Step(block, false);
    }
  };
  std::thread other(play, second, 2 * round + 1);
  play(first, 2 * round);
  other.join();
}

} // namespace

void CheckIndependence(CheckContext &c) {
  const char *kTitle = "independent instances";
  std::vector<PinInfo> pins;
  if (!PinsFor(c, kTitle, &pins)) {
    return;
  }
  const double rate = c.options().sample_rate;
  // Interleaved, a short session shows shared state. On two threads at once
  // a race on a shared scratch buffer shows only while both calls run on
  // cores of their own: 16 rounds of 125 blocks, each on new threads that a
  // loaded machine may place better, in blocks of 512 (the longer each call,
  // the more the two overlap). The solo renders of the rounds are the same.
  Rendering solo[2];
  // On a loaded machine each block waits for both threads to be scheduled:
  // the rounds stop after kThreadSeconds, the first always runs whole.
  constexpr double kThreadSeconds = 2.0;
  const auto start = std::chrono::steady_clock::now();
  int pass = 0;
  for (; pass < 17; ++pass) {
    if (pass > 1 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
            kThreadSeconds) {
      break;
    }
    const bool threads = pass > 0;
    const int32_t block = threads ? 512 : Block(c);
    const int32_t frames = threads ? 125 * block : 8192;
    const Scenario scenarios[2] = {DefaultScenario(pins, rate, frames, c.options().seed, 4),
                                   DefaultScenario(pins, rate, frames, c.options().seed + 77, 7)};
    if (pass <= 1) {
      solo[0] = RenderScenario(c, scenarios[0], {block});
      solo[1] = RenderScenario(c, scenarios[1], {block});
    }
    Player players[2];
    std::string why;
    if (!solo[0].failure.empty() || !solo[1].failure.empty() ||
        !players[0].Start(c, scenarios[0], block, &why) ||
        !players[1].Start(c, scenarios[1], block, &why)) {
      c.Report(Verdict::Fail, kTitle, solo[0].failure + solo[1].failure + why);
      return;
    }
    if (threads) {
      PlayTogether(&players[0], &players[1], block, pass);
    } else {
      while (players[0].Step(block, false) | players[1].Step(block, false)) {
      }
    }
    for (int k = 0; k < 2; ++k) {
      int32_t pin = 0;
      uint32_t frame = 0;
      if (FirstDifference(solo[k].outputs, players[k].outputs(), &pin, &frame)) {
        c.Report(Verdict::Fail, kTitle,
                 std::string("with a second instance ") +
                     (threads ? "on another thread at once" : "rendering interleaved blocks") +
                     ", instance " + std::to_string(k + 1) + "'s output " + Quoted(pins, pin) +
                     " differs from its solo render from frame " + std::to_string(frame) +
                     (threads ? " (interleaved blocks on one thread agree: a race)" : ""),
                 threads ? "two instances on two threads share something that each writes "
                           "during a block: a static scratch buffer or table filled in the "
                           "process function must be a member of the module"
                         : "state shared between instances: filter state, a scratch buffer or a "
                           "seed in a static or global variable must be a member of the module "
                           "(seed from the instance's settings, not from its address or the "
                           "clock)");
        return;
      }
    }
    players[0].Close();
    players[1].Close();
    c.Progress();
  }
  c.Report(Verdict::Pass, kTitle,
           "two live instances with different changes, interleaved for 8192 frames, and on two "
           "threads at once for " +
               std::to_string(pass - 1) + " rounds of 125 blocks of 512" +
               (pass < 17 ? " (the time allowed ran out before 16)" : "") +
               ", each equal to its solo render");
}

namespace {

// The scenario the inputs are probed in: every audio input streams noise of
// its own from frame 0, the other inputs hold and move as by default.
Scenario ProbeScenario(const std::vector<PinInfo> &pins, double rate, int32_t frames,
                       uint32_t seed) {
  Scenario scenario = DefaultScenario(pins, rate, frames, seed, 8);
  for (const PinInfo &pin : pins) {
    if (!IsInput(pin) || !IsAudio(pin)) {
      continue;
    }
    scenario.changes.erase(
        std::remove_if(scenario.changes.begin(), scenario.changes.end(),
                       [&](const ScenarioChange &change) { return change.pin == pin.index; }),
        scenario.changes.end());
    std::vector<float> &samples = scenario.inputs[pin.index];
    StreamNoise(seed + 31u * static_cast<uint32_t>(pin.index), 0, &samples);
    scenario.changes.push_back({0, pin.index, StatusStreaming, FloatBits(samples[0])});
  }
  std::stable_sort(
      scenario.changes.begin(), scenario.changes.end(),
      [](const ScenarioChange &a, const ScenarioChange &b) { return a.frame < b.frame; });
  return scenario;
}

// Each input must alter an output: a setting changed once while the other
// inputs move (a setting may act only on a moving input), an audio input
// given other noise from `at` while every other audio input streams. The
// window lasts a second, or longer than the module's largest block as a
// line of floats (a long delay's input is heard only after it), up to
// kLongestProbe frames. An input that alters nothing in a window shorter
// than that line is not judged: the text returned says so.
std::string ProbeEveryInput(CheckContext &c, const std::vector<PinInfo> &pins,
                            std::vector<std::pair<std::string, std::string>> *warnings) {
  constexpr int64_t kLongestProbe = int64_t(1) << 19;
  const double rate = c.options().sample_rate;
  const uint32_t at = static_cast<uint32_t>(rate / 8);
  std::string failure;
  const int64_t line =
      LargestBlockRendering(c, ProbeScenario(pins, rate, Block(c), c.options().seed), Block(c),
                            &failure) /
      4;
  const int32_t frames = static_cast<int32_t>(
      std::min(kLongestProbe, std::max<int64_t>(static_cast<int64_t>(rate), line + 2 * at)));
  const bool whole = frames >= line + at;
  const std::string window = std::to_string(frames) + " frames";
  const Scenario moving = ProbeScenario(pins, rate, frames, c.options().seed);
  const Rendering moving_render = RenderScenario(c, moving, {Block(c)});
  int unjudged = 0;
  for (const PinInfo &pin : pins) {
    if (!IsInput(pin)) {
      continue;
    }
    Scenario base = moving;
    base.changes.erase(std::remove_if(base.changes.begin(), base.changes.end(),
                                      [&](const ScenarioChange &change) {
                                        return change.pin == pin.index && change.frame > 0;
                                      }),
                       base.changes.end());
    Scenario changed = base;
    if (IsAudio(pin)) {
      StreamNoise(c.options().seed + 5u + static_cast<uint32_t>(pin.index), at,
                  &changed.inputs[pin.index]);
    } else {
      changed.changes.push_back(
          {at, pin.index, StatusChangedOnce, OtherValue(pin, DefaultValue(pin), 1)});
      std::stable_sort(
          changed.changes.begin(), changed.changes.end(),
          [](const ScenarioChange &a, const ScenarioChange &b) { return a.frame < b.frame; });
    }
    // Rendered again only when the pin's own moves were taken out.
    const Rendering reference = base.changes.size() == moving.changes.size()
                                    ? moving_render
                                    : RenderScenario(c, base, {Block(c)});
    const Rendering rendering = RenderScenario(c, changed, {Block(c)});
    int32_t out = 0;
    uint32_t frame = 0;
    if (reference.failure.empty() && rendering.failure.empty() &&
        !FirstDifference(reference.outputs, rendering.outputs, &out, &frame)) {
      if (!whole) {
        ++unjudged;
      } else if (IsAudio(pin)) {
        warnings->push_back(
            {"audio input " + Quoted(pins, pin.index) + ", given other noise from frame " +
                 std::to_string(at) + " while every other audio input streams, alters no " +
                 "output bit in " + window,
             "is the input read at all? An output computed from another input (a right "
             "channel from the left input)?"});
      } else {
        warnings->push_back(
            {"changing " + Quoted(pins, pin.index) + " at frame " + std::to_string(at) +
                 ", with the other inputs moving, alters no output bit in " + window,
             "does OnPinUpdate test the right pin index (GetPinIndex() against "
             "the pin's position in the table)?"});
      }
    }
    c.Progress();
  }
  if (unjudged == 0) {
    return "";
  }
  return " (" + std::to_string(unjudged) + " inputs altered no output bit in " + window +
         ", shorter than the module's largest block as a line of floats, " + std::to_string(line) +
         " frames: not judged)";
}

} // namespace

void CheckPinSense(CheckContext &c) {
  const char *kTitle = "pin table sense";
  std::vector<PinInfo> pins;
  if (!PinsFor(c, kTitle, &pins)) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> warnings; // what, the fix
  for (size_t a = 0; a < pins.size(); ++a) {
    for (size_t b = a + 1; b < pins.size(); ++b) {
      if (pins[a].name == pins[b].name) {
        warnings.push_back({"pins " + std::to_string(a) + " and " + std::to_string(b) +
                                " are both named \"" + pins[a].name + "\"",
                            "give each pin its own name: hosts and patches find pins by name"});
      }
    }
    const PinInfo &pin = pins[a];
    if (pin.direction == DirSetting && IsAudio(pin)) {
      warnings.push_back({"setting " + Quoted(pins, pin.index) + " is declared as audio",
                          "a setting holds one value: declare it DataFloat, DataInt16 or "
                          "DataBool, or make it an input"});
    }
    float low, high;
    double value;
    if (IsInput(pin) && InputRange(pin, &low, &high) && pin.has_extra && PinDefault(pin, &value) &&
        (value < low - 1e-6 || value > high + 1e-6)) {
      warnings.push_back({Quoted(pins, pin.index) + "'s default " + pin.default_value +
                              " V lies outside its range \"" + pin.extra + "\"",
                          "the default text is in volts, inside the extra text's range"});
    }
  }
  std::string unjudged = ProbeEveryInput(c, pins, &warnings);
  std::string stray;
  const int strays = StrayCallbacks(&stray);
  if (strays > 0) {
    warnings.push_back({"the module called the host " + std::to_string(strays) +
                            " times outside an entry call (the first: " + stray + ")",
                        "call the host only inside an entry call, on the thread that made it: a "
                        "worker thread must not call CallHost; SampleClock() gives the clock"});
  }
  // Each finding a result of its own, so that every pin is named.
  for (const auto &warning : warnings) {
    c.Report(Verdict::Warn, kTitle, warning.first, warning.second);
  }
  if (!warnings.empty()) {
    return;
  }
  c.Report(Verdict::Pass, kTitle,
           "distinct names, defaults in range, every input alters an output, host calls "
           "inside the entries" +
               unjudged);
}

void CheckRealTimeCalls(CheckContext &c) {
  const char *kTitle = "real-time calls";
  std::vector<PinInfo> pins;
  if (!PinsFor(c, kTitle, &pins)) {
    return;
  }
  std::string why;
  ModuleLibrary *library = c.Library(&why);
  if (!library || !HookModuleCalls(library->native_handle(), &why)) {
    c.Report(Verdict::Skip, kTitle, "the library's calls cannot be counted: " + why);
    return;
  }
  const double rate = c.options().sample_rate;
  // A setting is not a real-time control: a host changes it outside
  // playback, and a module may allocate for it. Only inputs move here.
  Scenario scenario = DefaultScenario(pins, rate, static_cast<int32_t>(rate), c.options().seed, 12);
  scenario.changes.erase(std::remove_if(scenario.changes.begin(), scenario.changes.end(),
                                        [&](const ScenarioChange &change) {
                                          return change.frame > 0 &&
                                                 pins[change.pin].direction == DirSetting;
                                        }),
                         scenario.changes.end());
  Player player;
  if (!player.Start(c, scenario, Block(c), &why)) {
    c.Report(Verdict::Fail, kTitle, why);
    return;
  }
  // The first block applies the defaults, settings among them.
  player.Step(Block(c), false);
  TakeCallCounts();
  player.set_count_calls(true);
  player.PlayAll({Block(c)}, false);
  const CallCounts counts = TakeCallCounts();
  player.Close();
  const std::string blocks = std::to_string((scenario.frames + Block(c) - 1) / Block(c));
  const std::string exempt = "the frame's delete of " + std::to_string(counts.event_frees) +
                             " handled events is expected and not counted";
  if (counts.allocations + counts.frees + counts.locks + counts.stdio > 0) {
    c.Report(
        Verdict::Fail, kTitle,
        "in " + blocks + " blocks the process function made " + std::to_string(counts.allocations) +
            " allocations, " + std::to_string(counts.frees) + " frees, " +
            std::to_string(counts.locks) + " locks and " + std::to_string(counts.stdio) +
            " stdio writes (the first: " + (counts.first ? counts.first : "?") + "); " + exempt,
        "nothing may allocate, free, lock or write in the process function: allocate "
        "buffers in Open (BlockSize() frames) or the constructor, pass data between threads "
        "without locks, and leave stdio out of it");
    return;
  }
  // Seen from the first check that hooked the calls on, in Open as in the
  // process function.
  if (const char *unrepeatable = FirstUnrepeatableCall()) {
    c.Report(Verdict::Warn, kTitle,
             std::string("the module calls ") + unrepeatable +
                 ", which gives its output other bits each run; no allocation, free, lock or "
                 "stdio write in " +
                 blocks + " blocks",
             "a module's output follows from its inputs and settings: seed noise from a "
             "constant or a setting of its own (srand(seed) per instance, or a member "
             "generator), and take time from SampleClock()");
    return;
  }
  c.Report(Verdict::Pass, kTitle,
           "no allocation, free, lock or stdio write in " + blocks + " blocks; " + exempt);
}

namespace {

// Audio buffers for an instance's own pin table.
void BindPlain(const std::vector<PinInfo> &pins, int32_t frames,
               std::vector<std::vector<float>> *buffers) {
  // Every pin gets a buffer, audio or not, so that the pin index can be used directly. Assigning
  // replaces the old buffers, so addresses bound earlier are stale and the pins must be bound
  // again before the next block.
  buffers->assign(pins.size(), std::vector<float>(static_cast<size_t>(frames), 0.0f));
  for (const PinInfo &pin : pins) {
    if (IsAudio(pin)) {
      float *address = (*buffers)[pin.index].data();
      // An audio pin's variable is itself a pointer to samples, so the address of the buffer is
      // copied into it. The buffers must outlive the blocks that use them.
      memcpy(pin.variable, &address, sizeof address);
    }
  }
}

} // namespace

// Plays two unusual host behaviours, each on an instance of its own. The outputs are not compared:
// the pass means that the calls returned and the table could be read.
void CheckHostAnswers(CheckContext &c) {
  const char *kTitle = "host answers: extra pins, a second Open";
  std::vector<PinInfo> pins;
  if (!PinsFor(c, kTitle, &pins)) {
    return;
  }
  std::string why;
  // HostPinCount above the declared count: the frame makes copies of the
  // last pin, and updates of the extra pins reach them.
  std::unique_ptr<Instance> instance = c.NewInstance(&why);
  if (!instance) {
    c.Report(Verdict::Fail, kTitle, why);
    return;
  }
  const int32_t declared = static_cast<int32_t>(pins.size());
  // Set before Open is dispatched, so the raised count is already in place when the module is
  // opened.
  instance->set_pin_count_answer(declared + 3);
  Call(*instance, DispatchSetSampleRate, 0, 0, nullptr,
       static_cast<float>(c.options().sample_rate));
  Call(*instance, DispatchSetBlockSize, 0, Block(c));
  Call(*instance, DispatchOpen);
  std::vector<PinInfo> own;
  std::vector<std::string> faults;
  bool ended = false;
  // The table is read again from this instance, because the variables' addresses belong to one
  // object and those of another instance would bind the wrong memory.
  if (!ReadPinsSafely(*instance, &own, &faults, &ended) || !faults.empty()) {
    c.Report(Verdict::Fail, kTitle, faults.empty() ? "the pin table cannot be read" : faults[0]);
    return;
  }
  std::vector<std::vector<float>> buffers;
  BindPlain(own, Block(c), &buffers);
  // With 4 declared pins the updates go to 4, 5 and 6. They carry the last pin's default value,
  // since the extra pins are copies of it.
  for (int32_t extra = declared; extra < declared + 3; ++extra) {
    PostPinUpdate(*instance, instance->sample_clock(), extra, StatusChangedOnce,
                  DefaultValue(own.back()));
  }
  RunBlock(*instance, 0, Block(c));
  Shut(*instance);
  // A second Open on one instance, then blocks as usual.
  instance = c.OpenedInstance(&why, c.options().sample_rate, Block(c), &own);
  if (!instance) {
    c.Report(Verdict::Fail, kTitle, why);
    return;
  }
  BindPlain(own, Block(c), &buffers);
  // One block runs before the second Open, so that Open meets an instance that has already
  // processed audio.
  RunBlock(*instance, 0, Block(c));
  Call(*instance, DispatchOpen);
  // Bound again after the second Open, so the blocks that follow do not depend on the audio
  // pointers having survived it.
  BindPlain(own, Block(c), &buffers);
  for (int block = 0; block < 4; ++block) {
    RunBlock(*instance, 0, Block(c));
  }
  Shut(*instance);
  c.Report(Verdict::Pass, kTitle,
           "HostPinCount answered " + std::to_string(declared + 3) + " for " +
               std::to_string(declared) +
               " declared pins, with updates of the extra pins; "
               "Open twice on one instance");
}

} // namespace sehost
