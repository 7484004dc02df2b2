// Checks that drive opened instances: cycles, output and pin updates, side
// effects, hostile and finite sessions, block sizes and rates, many
// instances, and the real-time budget.
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "tools/sehost/commands/validate/buffers.h"
#include "tools/sehost/commands/validate/call_hooks.h"
#include "tools/sehost/commands/validate/check.h"
#include "tools/sehost/commands/validate/checks.h"
#include "tools/sehost/commands/validate/memory.h"
#include "tools/sehost/commands/validate/player.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

// Drives opened module instances through rendered blocks and turns what it sees into verdicts.
// Many of the checks first get a pin table through DrivablePins, take a SessionPlan from BasePlan,
// change a few fields and hand it to Session, which renders random blocks into guarded buffers and
// stops at the first fault. The others open instances themselves but keep the same order: Bind the
// pins, BeforeBlock, RunBlock, AfterBlock or a look at the outputs, then Shut. Results go out
// through CheckContext::Report, and frames left unwritten are noted on the context as well.
// AllChecks at the end is the table that lists each check with its level.
const float kHostileValues[] = {NAN,     INFINITY, -INFINITY, 1.0e-45f, -1.0e-45f, 1.0e-40f,
                                FLT_MAX, -FLT_MAX, 1.0e30f,   -1.0e30f, 0.0f,      -0.0f,
                                1.0f,    -1.0f,    0.5f,      65536.0f};

// Shown when AfterBlock reports kUnwritten; a block written only in part gets a different hint,
// because there a process function did run.
const char kNoProcessHint[] =
    "did Open install a process function with SetProcessFunction before calling the base Open?";
const char kNoPinsHint[] = "pins are built in the base Open: did Open call it?";

// Formats one double through snprintf, so `format` must hold exactly one floating-point
// conversion. The default keeps three significant digits (1451.25 becomes 1.45e+03), and text past
// 63 characters is cut rather than overrun.
std::string Number(double value, const char *format = "%.3g") {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

// A reproducible stream of random numbers, the same on every platform.
class Random {
public:
  // The standard fixes the sequence mt19937 gives for a seed but not what its distributions do
  // with it. The methods below therefore use plain arithmetic on the raw 32-bit draws.
  explicit Random(uint32_t seed) : engine_(seed) {}
  // `bound` must not be zero, since it is the divisor. The result is 0 to bound - 1; the remainder
  // favours small values very slightly, which does not matter for picking test cases.
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(engine_() % bound); }
  // Dividing by 2^32 keeps the result below 1: the largest draw, 4294967295, gives about
  // 0.9999999998. Callers that narrow the result to float can still see it round up to 1.0.
  double Unit() { return static_cast<double>(engine_()) / 4294967296.0; } // [0, 1)
  // Picks evenly from the table, whose length is taken from the array itself, so an added value
  // needs no change here. Ordinary values such as 0.5 are in the table too, so a session mixes
  // them with the extreme ones.
  float Hostile() {
    return kHostileValues[Below(sizeof kHostileValues / sizeof kHostileValues[0])];
  }
  // Finite signal-range values: ±10 V, with zeros of both signs and denormals.
  float Signal() {
    // One draw in eight gives a zero, one in eight a denormal, and the other six a uniform value
    // from -1 to 1, where 1.0 stands for 10 V. The rare cases thus turn up in nearly every block
    // of usual size without drowning the signal.
    switch (Below(8)) {
    case 0:
      return Below(2) ? 0.0f : -0.0f;
    case 1:
      return Below(2) ? 1.0e-40f : -1.0e-42f;
    default:
      return static_cast<float>(Unit() * 2.0 - 1.0);
    }
  }

private:
  std::mt19937 engine_;
};

// A value for a non-audio pin in a finite session: near its default.
double FiniteSetting(const PinInfo &pin, Random *random) {
  // Stays 1.0 when the pin has no default that parses or a default of zero; a zero here would pin
  // every float setting to zero. The sign is dropped, so a default of -3 gives settings from 0 up
  // to 6.
  double fallback = 1.0;
  double parsed;
  if (PinDefault(pin, &parsed) && parsed != 0.0) {
    fallback = fabs(parsed);
  }
  if (pin.datatype == DataFloat) {
    return random->Unit() * 2.0 * fallback;
  }
  // Any other type gets 0 or 1, which suits a bool and keeps integer settings small.
  return random->Below(2);
}

// Hostile draws samples and float settings from kHostileValues and integers from almost the full
// 32-bit range. Finite draws from Random::Signal and FiniteSetting, so a NaN or infinity in the
// output then comes from the module and not from its input.
enum class Stimulus { Hostile, Finite };

// Everything that shapes a session. Two runs of Session with equal plans feed a module the same
// blocks, samples and updates, which is what the determinism check rests on.
struct SessionPlan {
  Stimulus stimulus = Stimulus::Finite;
  uint32_t seed = 1;
  int32_t blocks = 100;
  int32_t largest_block = 64;
  double rate = 44100.0;
  bool random_blocks = true; // 1 to the largest; else always the largest
  // A mask for AfterBlock. A check narrows it to the one fault it is about, so that a module with
  // a different fault is reported under the check that covers it.
  unsigned faults = GuardedPins::kOutside | GuardedPins::kInputWritten; // what fails the session
  bool keep_open = false; // the instance stays alive in the result
  // An output frame left unwritten fails the session (the bounds check,
  // which the output check follows, leaves that to it).
  bool judge_unwritten = true;
};

// What a session leaves behind. A failure ends the session early, while a non-finite output is
// only recorded and rendering goes on, because on hostile input it is no reason to fail.
struct SessionResult {
  std::string failure; // empty when the session passed
  std::string hint;
  // Samples in render order, block by block and, inside a block, pin by pin. With outputs A and B
  // and blocks of 3 and 2 frames the order is A0 A1 A2 B0 B1 B2 A3 A4 B3 B4. After a failure it
  // holds just the blocks before the failing one.
  std::vector<float> outputs;
  std::string nonfinite; // the first NaN or infinity out: where, and the inputs there
  std::string nonfinite_hint;
  std::unique_ptr<Instance> instance; // with keep_open
  // Handed over together with the instance, so that the buffers its pins were bound to live as
  // long as it does.
  std::unique_ptr<GuardedPins> buffers;
};

const char kReadPastHint[] =
    "the process function reads frames buffer_offset to buffer_offset + sampleFrames - 1 of each "
    "input, no more";
const char kZoneReadHint[] =
    "an index that reaches the length of its line (an interpolation reading line[i + 1] at the "
    "last slot, a wrap tested after the read) or one behind the start: wrap every index into "
    "0 .. length - 1 before it reads";

// Every input's value at a frame of the block: an audio input's sample, a
// held pin's last posted value.
std::string InputsAt(const std::vector<PinInfo> &pins, GuardedPins &buffers,
                     const std::vector<int32_t> &values, int32_t frame) {
  // Pins with a buffer are read at the failing frame. For the rest the posted bits are turned back
  // into a float or shown as an integer; a pin that never got an update shows 0, the start value
  // in Session, whatever its real default is.
  std::string inputs;
  for (const PinInfo &pin : pins) {
    if (!IsInput(pin)) {
      continue;
    }
    const float *buffer = buffers.Buffer(pin.index);
    const double value = buffer                      ? buffer[frame]
                         : pin.datatype == DataFloat ? BitsFloat(values[pin.index])
                                                     : values[pin.index];
    inputs += (inputs.empty() ? "" : ", ") + std::string("\"") + pin.name + "\" " + Number(value);
  }
  return inputs;
}

// Where an output first is NaN or infinite: block, frame, pin, the inputs there.
std::string DescribeNonFinite(const std::vector<PinInfo> &pins, GuardedPins &buffers,
                              const std::vector<int32_t> &values, int32_t block, int32_t frame,
                              const PinInfo &output, float sample, std::string *hint) {
  std::string text = "block " + std::to_string(block) + ", frame " + std::to_string(frame) +
                     " of output \"" + output.name + "\" is " + Number(sample);
  // The order of the tests matters. A NaN that the harness itself planted beside an input, or in a
  // guard zone, proves a read out of range and names the place, so both are ruled out before the
  // module's formula is blamed.
  const std::string read_past = buffers.CanaryInput(sample);
  if (!read_past.empty()) {
    *hint = kReadPastHint;
    return text + ", the canary NaN of input \"" + read_past +
           "\": the module read past the end of input \"" + read_past + "\"";
  }
  const std::string zone = ZoneOfValue(sample);
  if (!zone.empty()) {
    *hint = kZoneReadHint;
    return text + ", the NaN of a guard zone: the module read " + zone;
  }
  *hint = "guard the formula at these inputs: a division by an input, a log or a root of one, "
          "a feedback that grows without bound";
  return text + "; the inputs there: " + InputsAt(pins, buffers, values, frame);
}

// The first output frame of the block still holding the sentinel: where,
// and the inputs there; empty when every frame was written.
std::string FindUnwritten(const std::vector<PinInfo> &pins, GuardedPins &buffers,
                          const std::vector<int32_t> &values, int32_t block, int32_t frames,
                          double rate) {
  for (const PinInfo &pin : pins) {
    const float *buffer = buffers.Buffer(pin.index);
    if (!buffer || pin.direction != DirOutput) {
      continue;
    }
    for (int32_t k = 0; k < frames; ++k) {
      // Relies on BeforeBlock having filled the outputs before the render and on nothing else
      // having touched them since. One leftover frame is enough, so a gap in the middle of a block
      // is found too.
      if (IsSentinel(buffer[k])) {
        return "frame " + std::to_string(k) + " of output \"" + pin.name +
               "\" was never written (block " + std::to_string(block) + " of " +
               std::to_string(frames) + " frames, at " + Number(rate, "%g") +
               " Hz); the inputs there: " + InputsAt(pins, buffers, values, k);
      }
    }
  }
  return "";
}

// A random but legal session: blocks of 1 to the largest, pin updates at
// random times from the clock on, the odd resume; every input sample and
// value drawn from the stimulus.
SessionResult Session(CheckContext &c, const SessionPlan &plan) {
  SessionResult result;
  Random random(plan.seed);
  std::vector<PinInfo> pins;
  std::unique_ptr<Instance> instance =
      c.OpenedInstance(&result.failure, plan.rate, plan.largest_block, &pins);
  if (!instance) {
    return result;
  }
  GuardedPins buffers;
  buffers.Bind(pins, plan.largest_block);
  // Indexed by pin.index, as is `pins` below, so the table must hold each pin at the position its
  // index names.
  std::vector<int32_t> values(pins.size(), 0); // the last value posted to each pin
  std::vector<int32_t> inputs;
  for (const PinInfo &pin : pins) {
    if (IsInput(pin)) {
      inputs.push_back(pin.index);
    }
  }
  auto draw = [&]() {
    return plan.stimulus == Stimulus::Hostile ? random.Hostile() : random.Signal();
  };
  for (int32_t b = 0; b < plan.blocks; ++b) {
    // Below gives 0 to largest - 1, and the 1 added makes that 1 to largest: a block is never
    // empty and never exceeds the size the instance was opened with.
    const int32_t frames = plan.random_blocks
                               ? static_cast<int32_t>(1 + random.Below(plan.largest_block))
                               : plan.largest_block;
    // Read before the block renders, so the update times below count from the block's first frame.
    const uint32_t clock = instance->sample_clock();
    for (int32_t pin : inputs) {
      float *buffer = buffers.Buffer(pin);
      // An input without a buffer gets its values from pin updates alone.
      if (!buffer) {
        continue;
      }
      // One block in three per input is constant, which exercises code that treats a steady input
      // differently from a moving one. The first value is drawn in both cases, so a held block
      // costs two draws and a moving one two more than its frames.
      const bool held = random.Below(3) == 0;
      const float first = draw();
      for (int32_t k = 0; k < frames; ++k) {
        buffer[k] = held ? first : draw();
      }
    }
    // Zero to three updates per block. Without inputs the count must be 0, as picking a pin would
    // otherwise divide by an empty list's size.
    const uint32_t updates = inputs.empty() ? 0 : random.Below(4);
    for (uint32_t u = 0; u < updates; ++u) {
      const PinInfo &pin = pins[inputs[random.Below(static_cast<uint32_t>(inputs.size()))]];
      // The offset runs from 0 to `frames` inclusive. In a block of 64 an offset of 64 is the
      // first frame after it, so that update has to wait for the next block.
      const uint32_t time = clock + random.Below(static_cast<uint32_t>(frames) + 1);
      const int32_t status = static_cast<int32_t>(random.Below(3));
      int32_t value;
      if (plan.stimulus == Stimulus::Hostile) {
        value = pin.datatype == DataFloat ? FloatBits(random.Hostile())
                                          : static_cast<int32_t>(random.Below(0xFFFFFFFFu));
      } else {
        const double setting = FiniteSetting(pin, &random);
        // Audio pins take float bits whatever their declared type; other non-float pins take the
        // setting as a plain integer, 0 or 1.
        value = pin.datatype == DataFloat || IsAudio(pin) ? FloatBits(static_cast<float>(setting))
                                                          : static_cast<int32_t>(setting);
      }
      PostPinUpdate(*instance, time, pin.index, status, value);
      // Only the last value posted is kept, for the text of a failure. With two updates to a pin
      // in one block this is the later one posted, not necessarily the later one in time.
      values[pin.index] = value;
    }
    // About one block in fifty is preceded by a resume, so a module has to cope with one in
    // mid-stream, with updates already queued.
    if (random.Below(50) == 0) {
      Call(*instance, DispatchResume);
    }
    // BeforeBlock has to come after the inputs are filled and right before the render: AfterBlock
    // compares the inputs with what they held at this point and looks for outputs nobody wrote.
    buffers.BeforeBlock(frames);
    RunBlock(*instance, 0, frames);
    // Set by AfterBlock when it finds a fault, and used only to pick the hint.
    GuardedPins::Fault kind = GuardedPins::kOutside;
    const std::string fault = buffers.AfterBlock(frames, plan.faults, &kind);
    if (!fault.empty()) {
      result.failure =
          fault + " (block " + std::to_string(b) + " of " + std::to_string(frames) + " frames)";
      result.hint = kind == GuardedPins::kUnwritten ? kNoProcessHint
                    : kind == GuardedPins::kUnwrittenPart
                        ? "render sampleFrames frames from buffer_offset: a process function "
                          "that writes from frame 0, or fewer frames, leaves part of a split "
                          "block unwritten"
                    : kind == GuardedPins::kInputWritten
                        ? "a process function reads its inputs and writes only its outputs"
                        : "the process function writes frames buffer_offset to buffer_offset + "
                          "sampleFrames - 1, no more";
      return result;
    }
    // Separate from AfterBlock's kUnwritten faults: this finds even a single missed frame and can
    // name the inputs there. It runs before the outputs are collected, so with judge_unwritten set
    // no leftover sentinel enters the result.
    const std::string unwritten =
        plan.judge_unwritten ? FindUnwritten(pins, buffers, values, b, frames, plan.rate) : "";
    if (!unwritten.empty()) {
      c.NoteUnwritten(unwritten);
      result.failure = unwritten;
      return result;
    }
    for (const PinInfo &pin : pins) {
      const float *buffer = buffers.Buffer(pin.index);
      if (buffer && pin.direction == DirOutput) {
        result.outputs.insert(result.outputs.end(), buffer, buffer + frames);
        // Stops at the first non-finite sample of the whole session, as the later ones are often
        // just its consequences in feedback. The samples themselves are collected either way.
        for (int32_t k = 0; k < frames && result.nonfinite.empty(); ++k) {
          if (!isfinite(buffer[k])) {
            result.nonfinite = DescribeNonFinite(pins, buffers, values, b, k, pin, buffer[k],
                                                 &result.nonfinite_hint);
          }
        }
      }
    }
  }
  // Called once per session, after all its blocks, so the child's time limit has to cover a whole
  // session.
  c.Progress();
  if (plan.keep_open) {
    result.instance = std::move(instance);
    result.buffers.reset(new GuardedPins(std::move(buffers)));
    return result;
  }
  Shut(*instance);
  return result;
}

// The pin table for a check that drives the module; reports SKIP when it
// cannot be had (the pin-table check names the fault).
bool DrivablePins(CheckContext &c, const char *name, std::vector<PinInfo> *pins) {
  std::string error;
  if (!c.Pins(pins, &error)) {
    c.Report(Verdict::Skip, name, "needs a sound pin table: " + error);
    return false;
  }
  return true;
}

// After a block outside a session: an output frame left unwritten is kept
// for the check's result.
// `where` says which block it was, when one was found.
template <typename Where>
void NoteUnwrittenBlock(CheckContext &c, GuardedPins &buffers, int32_t frames, Where where) {
  // `where` is a callable, so the text that describes the block is built only when something was
  // found. The note does not fail the calling check, which goes on with its own question.
  const std::string fault = buffers.AfterBlock(frames, GuardedPins::kUnwritten);
  if (!fault.empty()) {
    c.NoteUnwritten(fault + " (" + where() + ")");
  }
}

// Takes rate, block size, seed and block count from the options and the level's plan; the other
// fields keep the defaults of SessionPlan. Callers then override what their check needs, several
// of them shifting the seed so that they do not replay one another's session.
SessionPlan BasePlan(CheckContext &c) {
  SessionPlan plan;
  plan.rate = c.options().sample_rate;
  plan.largest_block = c.options().block_size;
  plan.seed = c.options().seed;
  plan.blocks = c.plan().session_blocks;
  return plan;
}

// Looks at result.failure alone. A non-finite output does not show here, so a check that cares
// about one has to read result.nonfinite itself.
void ReportSession(CheckContext &c, const char *name, const SessionResult &result,
                   const std::string &passed) {
  c.Report(result.failure.empty() ? Verdict::Pass : Verdict::Fail, name,
           result.failure.empty() ? passed : result.failure, result.hint);
}

} // namespace

void CheckCycles(CheckContext &c) {
  const std::string name = std::to_string(c.plan().cycles) + " create/open/close cycles";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, name.c_str(), &pins)) {
    return;
  }
  int32_t wrong_close = 0;
  // The module's heap is measured after a few cycles, once the first
  // instance's one-time allocations (tables filled once) are made.
  std::string why;
  ModuleLibrary *library = c.Library(&why);
  const bool measured_heap = library && HookModuleCalls(library->native_handle(), &why);
  // A fifth of the cycles, at most ten: 100 cycles warm up for 10, 20 cycles for 4, and fewer than
  // five for none.
  const int32_t warm_up = std::min<int32_t>(10, c.plan().cycles / 5);
  int64_t heap_before = -1;
  for (int32_t cycle = 0; cycle < c.plan().cycles; ++cycle) {
    // Sampled before this cycle's instance is created, and again after the loop when the last one
    // is gone. Both readings are thus taken with no instance of this check alive, and their
    // difference is what stayed behind.
    if (cycle == warm_up && measured_heap) {
      heap_before = ModuleHeapBytes();
    }
    std::unique_ptr<Instance> instance =
        c.OpenedInstance(&why, c.options().sample_rate, c.options().block_size, &pins);
    if (!instance) {
      c.Report(Verdict::Fail, name, "cycle " + std::to_string(cycle) + ": " + why);
      return;
    }
    GuardedPins buffers;
    buffers.Bind(pins, c.options().block_size);
    buffers.BeforeBlock(c.options().block_size);
    RunBlock(*instance, 0, c.options().block_size);
    NoteUnwrittenBlock(c, buffers, c.options().block_size,
                       [&] { return "the first block of cycle " + std::to_string(cycle); });
    // The instance must be closed while `buffers` still exists. A bad answer is only counted, so
    // that the report gives the total over all cycles.
    wrong_close += Shut(*instance) != 1 ? 1 : 0;
    // The child's time limit is for one hang: a module with thousands of
    // pins (thousands of guarded buffers a cycle) under valgrind takes
    // seconds a cycle without being stuck.
    c.Progress();
  }
  const int64_t heap_after = measured_heap ? ModuleHeapBytes() : -1;
  const int32_t measured = c.plan().cycles - warm_up;
  // Spread over the measured cycles only; with 100 cycles and 10 of warm-up, a growth of 92160
  // bytes is 92160 / 90 = 1024 per cycle. Without two readings, or without measured cycles, it
  // stays 0 and cannot raise a verdict.
  const double per_cycle = heap_before >= 0 && heap_after >= 0 && measured > 0
                               ? static_cast<double>(heap_after - heap_before) / measured
                               : 0.0;
  if (wrong_close != 0) {
    c.Report(Verdict::Fail, name, std::to_string(wrong_close) + " closes not answering 1");
    return;
  }
  // A few bytes per cycle can be the allocator's own bookkeeping; a real
  // leak of an instance's buffer is kilobytes.
  if (per_cycle >= 1024.0 || (per_cycle >= 64.0 && heap_after - heap_before >= 262144)) {
    c.Report(per_cycle >= 1024.0 ? Verdict::Fail : Verdict::Warn, name,
             Number(per_cycle, "%.0f") + " bytes stay behind per instance (" +
                 Number(static_cast<double>(heap_after - heap_before) / 1048576.0, "%.1f") +
                 " MiB over " + std::to_string(measured) + " cycles)",
             "memory allocated in Open or the constructor must be freed in the destructor");
    return;
  }
  c.Report(Verdict::Pass, name,
           heap_before < 0
               ? "the module's heap not measured: " + why
               : "the module's heap changed by " + Number(per_cycle, "%.0f") + " bytes per cycle");
}

void CheckOutputWritten(CheckContext &c) {
  const char *kName = "output written";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, kName, &pins)) {
    return;
  }
  bool has_output = false;
  for (const PinInfo &pin : pins) {
    has_output = has_output || (pin.direction == DirOutput && IsAudio(pin));
  }
  if (!has_output) {
    c.Report(Verdict::Skip, kName, "the module has no audio output");
    return;
  }
  SessionPlan plan = BasePlan(c);
  // Few blocks, all of full size, and only unwritten output counts: whether a process function
  // renders at all shows within the first blocks.
  plan.blocks = 8;
  plan.random_blocks = false;
  plan.faults = GuardedPins::kUnwritten;
  ReportSession(c, kName, Session(c, plan),
                "every frame of every audio output, in 8 blocks of " +
                    std::to_string(plan.largest_block));
}

void CheckUpdatesReachVariables(CheckContext &c) {
  const char *kName = "updates reach the variables";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, kName, &pins)) {
    return;
  }
  std::string why;
  // One instance serves every pin in turn. The pin table filled in here is the one whose
  // `variable` pointers are read below.
  std::unique_ptr<Instance> instance =
      c.OpenedInstance(&why, c.options().sample_rate, c.options().block_size, &pins);
  if (!instance) {
    c.Report(Verdict::Fail, kName, why);
    return;
  }
  GuardedPins buffers;
  buffers.Bind(pins, c.options().block_size);
  int checked = 0;
  for (const PinInfo &pin : pins) {
    if (!IsInput(pin) || IsAudio(pin) ||
        (pin.datatype != DataFloat && pin.datatype != DataInt16 && pin.datatype != DataBool)) {
      continue;
    }
    // The bytes to compare: one for a bool, two for an int16, four for a float. Comparing more
    // would take in neighbouring memory that the module may change for its own reasons.
    const size_t width = pin.datatype == DataBool ? 1 : pin.datatype == DataInt16 ? 2 : 4;
    uint8_t before[4] = {0, 0, 0, 0};
    SafeCopy(before, pin.variable, width);
    int32_t value;
    if (pin.datatype == DataFloat) {
      float old;
      memcpy(&old, before, sizeof old);
      // The value posted must differ from the one already there, or an update that arrived could
      // not be told from one that was lost. An old value of 0.5 is updated to 0.125, an old 0.125
      // to 0.375; int16 and bool pins follow the same idea.
      value = FloatBits(old == 0.125f ? 0.375f : 0.125f);
    } else if (pin.datatype == DataInt16) {
      int16_t old;
      memcpy(&old, before, sizeof old);
      value = old == 0x1234 ? 0x0321 : 0x1234;
    } else {
      value = before[0] ? 0 : 1;
    }
    // Stamped with the current clock, read anew for each pin because every pass renders a frame.
    // The update is due at the very first frame, so a block of one frame is enough to deliver it.
    PostPinUpdate(*instance, instance->sample_clock(), pin.index, StatusChangedOnce, value);
    buffers.BeforeBlock(1);
    RunBlock(*instance, 0, 1);
    NoteUnwrittenBlock(c, buffers, 1, [&] { return "after an update of \"" + pin.name + "\""; });
    uint8_t after[4] = {0, 0, 0, 0};
    SafeCopy(after, pin.variable, width);
    ++checked;
    // Asks only whether the variable changed, not whether it holds exactly the value posted.
    if (memcmp(before, after, width) == 0) {
      Shut(*instance);
      c.Report(Verdict::Fail, kName,
               "an update of pin " + std::to_string(pin.index) + " (\"" + pin.name +
                   "\") never reached its variable",
               kNoPinsHint);
      return;
    }
  }
  Shut(*instance);
  if (checked == 0) {
    c.Report(Verdict::Skip, kName, "the module has no float, int16 or bool input");
    return;
  }
  c.Report(Verdict::Pass, kName, std::to_string(checked) + " non-audio inputs");
}

void CheckWritesOutside(CheckContext &c) {
  const char *kName = "writes stay inside the block";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, kName, &pins)) {
    return;
  }
  SessionPlan plan = BasePlan(c);
  // Moves this check to a random session of its own; the same is done with other offsets further
  // down.
  plan.seed += 500;
  plan.faults = GuardedPins::kOutside;
  plan.judge_unwritten = false;
  ReportSession(c, kName, Session(c, plan),
                "guard pages and a page of canaries on both sides of every buffer");
}

void CheckInputsUntouched(CheckContext &c) {
  const char *kName = "input buffers untouched";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, kName, &pins)) {
    return;
  }
  SessionPlan plan = BasePlan(c);
  plan.blocks = std::min<int32_t>(plan.blocks, 50);
  plan.seed += 600;
  plan.faults = GuardedPins::kInputWritten;
  ReportSession(c, kName, Session(c, plan), "compared after every block");
}

void CheckFpControl(CheckContext &c) {
  const char *kName = "floating-point control state";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, kName, &pins)) {
    return;
  }
  SessionPlan plan = BasePlan(c);
  plan.blocks = std::min<int32_t>(plan.blocks, 50);
  plan.seed += 700;
  // No bit is set, so a buffer fault found by AfterBlock does not cut the session short. The
  // verdict comes from FpChange after the session, not from the session's result.
  plan.faults = 0;
  const SessionResult result = Session(c, plan);
  if (!FpChange().empty()) {
    c.Report(Verdict::Fail, kName, FpChange(),
             "a module may not change the host's rounding, precision, exception masks or "
             "flush-to-zero: save and restore them around the code that needs other settings");
    return;
  }
  (void)result;
  c.Report(Verdict::Pass, kName, "MXCSR and x87 control word unchanged by every entry");
}

void CheckHostileInput(CheckContext &c) {
  const char *kName = "hostile input";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, kName, &pins)) {
    return;
  }
  if (!c.plan().hostile) {
    c.Report(Verdict::Skip, kName, "from level 2 on");
    return;
  }
  SessionPlan plan = BasePlan(c);
  plan.stimulus = Stimulus::Hostile;
  // Each session uses its own seed, counted up from the one in the options, so a failure can be
  // repeated. Only result.failure counts: a NaN coming out when NaN went in is accepted.
  for (int32_t s = 0; s < c.plan().sessions; ++s) {
    plan.seed = c.options().seed + static_cast<uint32_t>(s);
    const SessionResult result = Session(c, plan);
    if (!result.failure.empty()) {
      ReportSession(c, kName, result, "");
      return;
    }
  }
  c.Report(Verdict::Pass, kName,
           std::to_string(c.plan().sessions) +
               " random sessions with NaN, infinities, denormals and huge values");
}

void CheckFiniteAndDeterministic(CheckContext &c) {
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, "finite output for finite input", &pins)) {
    return;
  }
  std::string finite_failure;
  std::string determinism_failure;
  std::string hint;
  for (int32_t s = 0; s < c.plan().sessions; ++s) {
    SessionPlan plan = BasePlan(c);
    plan.seed = c.options().seed + 1000u + static_cast<uint32_t>(s);
    // The first instance stays alive while the second renders: state that
    // instances share shows as a difference.
    plan.keep_open = true;
    // Both runs use the same plan except for keep_open, which Session reads only after its last
    // block. The two therefore make the same draws and see the same input.
    SessionResult first = Session(c, plan);
    plan.keep_open = false;
    const SessionResult second = Session(c, plan);
    if (first.instance) {
      Shut(*first.instance);
    }
    // The first failure over all sessions is kept, and a session that broke off ranks before a
    // non-finite sample in it. The loop goes on regardless, because determinism is judged over the
    // same sessions.
    if (!first.failure.empty() && finite_failure.empty()) {
      finite_failure = first.failure;
      hint = first.hint;
    }
    if (finite_failure.empty() && !first.nonfinite.empty()) {
      finite_failure = "session " + std::to_string(s) + ", " + first.nonfinite;
      hint = first.nonfinite_hint;
    }
    // Compared as bits, not as floats: equal NaNs count as the same, while 0.0 and -0.0 count as
    // different. The size test comes first so memcmp stays within both vectors, and the empty case
    // avoids handing it null pointers.
    const bool same_bits =
        first.outputs.size() == second.outputs.size() &&
        (first.outputs.empty() || memcmp(first.outputs.data(), second.outputs.data(),
                                         first.outputs.size() * sizeof(float)) == 0);
    if (determinism_failure.empty() && !same_bits) {
      determinism_failure = "session " + std::to_string(s) + " gave different output bits";
    }
  }
  c.Report(finite_failure.empty() ? Verdict::Pass : Verdict::Fail, "finite output for finite input",
           finite_failure.empty() ? "inputs within ±10 V, zeros and denormals included"
                                  : finite_failure,
           hint);
  c.Report(determinism_failure.empty() ? Verdict::Pass : Verdict::Fail, "determinism",
           determinism_failure.empty() ? "the same session twice gives the same bits"
                                       : determinism_failure,
           determinism_failure.empty() ? ""
                                       : "state shared between instances or left from an earlier "
                                         "one (a static), or memory read before it is written");
}

void CheckBlockSizesAndRates(CheckContext &c) {
  const char *kName = "block sizes and sample rates";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, kName, &pins)) {
    return;
  }
  if (!c.plan().block_variety) {
    c.Report(Verdict::Skip, kName, "from level 3 on");
    return;
  }
  // From a single frame up to 4096, with odd sizes between them that do not divide evenly into a
  // module's internal chunks.
  std::vector<int32_t> blocks = {1, 7, 63, 333, 4096};
  std::vector<double> rates = {c.options().sample_rate};
  if (c.plan().rates) {
    rates = {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0};
  }
  for (double rate : rates) {
    for (int32_t block : blocks) {
      SessionPlan plan = BasePlan(c);
      plan.rate = rate;
      plan.largest_block = block;
      plan.random_blocks = false;
      plan.faults |= GuardedPins::kUnwritten;
      // Aims at 8192 frames in total, kept within 4 to 40 blocks: size 1 gives 40 blocks, 333
      // gives 24, and 4096 gives 4 instead of 2. Small blocks thus stay quick and large ones still
      // repeat.
      plan.blocks = std::max<int32_t>(4, std::min<int32_t>(40, 8192 / block));
      const SessionResult result = Session(c, plan);
      if (!result.failure.empty()) {
        c.Report(Verdict::Fail, kName,
                 "at " + Number(rate, "%g") + " Hz, blocks of " + std::to_string(block) + ": " +
                     result.failure,
                 result.hint);
        return;
      }
    }
  }
  c.Report(Verdict::Pass, kName,
           "blocks of 1, 7, 63, 333 and 4096 frames at " +
               (rates.size() == 1 ? Number(rates[0], "%g") + " Hz" : "8000 to 192000 Hz"));
}

void CheckManyInstances(CheckContext &c) {
  const int32_t count = c.plan().instances;
  const std::string name = std::to_string(count) + " instances at once";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, name.c_str(), &pins)) {
    return;
  }
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::unique_ptr<GuardedPins>> buffers;
  for (int32_t k = 0; k < count; ++k) {
    std::string why;
    instances.push_back(
        c.OpenedInstance(&why, c.options().sample_rate, c.options().block_size, &pins));
    if (!instances.back()) {
      c.Report(Verdict::Fail, name, "instance " + std::to_string(k) + ": " + why);
      return;
    }
    // Each instance gets its own buffers, bound right after its open, while `pins` still holds
    // what that open filled in.
    buffers.emplace_back(new GuardedPins());
    buffers.back()->Bind(pins, c.options().block_size);
  }
  // Interleaved blocks, then closes in an order other than the creation's.
  for (int32_t round = 0; round < 4; ++round) {
    for (int32_t k = 0; k < count; ++k) {
      buffers[k]->BeforeBlock(c.options().block_size);
      RunBlock(*instances[k], 0, c.options().block_size);
      const std::string fault = buffers[k]->AfterBlock(
          c.options().block_size,
          GuardedPins::kOutside | GuardedPins::kInputWritten | GuardedPins::kUnwritten);
      if (!fault.empty()) {
        c.Report(Verdict::Fail, name, "instance " + std::to_string(k) + ": " + fault);
        return;
      }
    }
  }
  // Even positions first, then odd: five instances close in the order 0, 2, 4, 1, 3. A module that
  // keeps a list or count of its instances has to cope with gaps.
  for (int32_t k = 0; k < count; k += 2) {
    Shut(*instances[k]);
  }
  for (int32_t k = 1; k < count; k += 2) {
    Shut(*instances[k]);
  }
  c.Report(Verdict::Pass, name, "interleaved blocks, closed out of order");
}

namespace {

// Block times of one phase of the timing check.
struct Phase {
  std::vector<double> seconds;
  int64_t outputs = 0;
  int64_t subnormal = 0;
  double Mean() const {
    double total = 0.0;
    for (double t : seconds) {
      total += t;
    }
    return seconds.empty() ? 0.0 : total / static_cast<double>(seconds.size());
  }
  // The 99.9th percentile: robust against the odd block the machine delays.
  double Robust() const {
    if (seconds.empty()) {
      return 0.0;
    }
    std::vector<double> sorted = seconds;
    // With 1000 blocks or fewer this is the last index, so the result equals Worst(). With 2000
    // blocks it is index 1998, the second largest, and with 10000 it is index 9990, which leaves
    // nine slower blocks out.
    const size_t at = std::min(sorted.size() - 1, sorted.size() * 999 / 1000);
    // Puts just the element at `at` in its sorted place, which is cheaper than a full sort. It
    // works on a copy because it reorders what it is given.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(at), sorted.end());
    return sorted[at];
  }
  double Worst() const {
    return seconds.empty() ? 0.0 : *std::max_element(seconds.begin(), seconds.end());
  }
};

// The signal a phase of the timing check feeds. Silence is the one that also posts pin updates, to
// bring the controls back to their defaults.
enum class Feed { Signal, Burst, Silence, Subnormal };

// The time a block took. Linux: the CPU time of this thread, which a
// preemption by other work on the machine does not inflate. Windows: the
// thread's cycles where the system counts them (at the cycle rate measured
// against the performance counter), else the wall clock.
class BlockClock {
public:
  // On Windows this measures how long one thread cycle lasts by running a known stretch of work
  // against the performance counter. It costs a few milliseconds of computing, so one clock is
  // made and shared by all measurements.
  BlockClock() {
#if defined(_WIN32)
    ULONG64 cycles = 0;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryThreadCycleTime(GetCurrentThread(), &cycles);
    QueryPerformanceCounter(&start);
    const ULONG64 first = cycles;
    // Volatile keeps the compiler from removing the loop, which would leave nothing to measure.
    volatile double sink = 0.0;
    for (int k = 0; k < 2000000; ++k) {
      sink = sink + 0.5;
    }
    QueryThreadCycleTime(GetCurrentThread(), &cycles);
    QueryPerformanceCounter(&end);
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) /
                           static_cast<double>(frequency.QuadPart);
    // If the cycle count did not advance, the rate stays 0, and kind() and Now() both take that as
    // the sign to use the wall clock.
    if (cycles > first && seconds > 0.0) {
      seconds_per_cycle_ = seconds / static_cast<double>(cycles - first);
    }
#endif
  }
  const char *kind() const {
#if defined(_WIN32)
    return seconds_per_cycle_ > 0.0 ? "thread cycles" : "wall clock";
#else
    return "thread CPU time";
#endif
  }
  // Seconds from an arbitrary origin, so only the difference of two readings means anything. On
  // the thread clocks both readings must be taken on the same thread.
  double Now() const {
#if defined(_WIN32)
    if (seconds_per_cycle_ > 0.0) {
      ULONG64 cycles = 0;
      QueryThreadCycleTime(GetCurrentThread(), &cycles);
      return static_cast<double>(cycles) * seconds_per_cycle_;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#else
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
#endif
  }

private:
  double seconds_per_cycle_ = 0.0;
};

} // namespace

namespace {

// One measurement at a rate: the block times of the signal and of the
// silence that follows a burst, and the silence's subnormal output.
struct TimingRun {
  double mean = 0.0;    // of the signal
  double robust = 0.0;  // the 99.9th percentile of the signal and the silence
  double worst = 0.0;   // of both
  double silence = 0.0; // the silence's mean
  int64_t tiny = 0;     // subnormal output samples in the silence
  int64_t outputs = 0;  // output samples in the silence
};

// A new instance at `rate`: random signal with every input moving, a burst,
// silence with every control at its default (a zeroed control hides a
// smoother sinking into subnormals) for `silence_seconds`, subnormal input.
bool MeasureTiming(CheckContext &c, double rate, double silence_seconds, const BlockClock &clock,
                   TimingRun *result, std::string *why) {
  std::vector<PinInfo> pins;
  const int32_t block = c.options().block_size;
  std::unique_ptr<Instance> instance = c.OpenedInstance(why, rate, block, &pins);
  if (!instance) {
    return false;
  }
  GuardedPins buffers;
  buffers.Bind(pins, block);
  // Seeded alike in every pass, so a repeated measurement renders the same input and its times can
  // be compared with those before.
  Random random(c.options().seed);
  int32_t streamed = -1; // the audio input that carries the signal; the others are controls
  for (const PinInfo &pin : pins) {
    if (IsInput(pin)) {
      // Picks the first audio input in table order; it stays -1 when the module has none, and then
      // every input counts as a control.
      streamed = streamed < 0 && IsAudio(pin) ? pin.index : streamed;
      PostPinUpdate(*instance, 0, pin.index, IsAudio(pin) ? StatusStreaming : StatusChangedOnce,
                    pin.datatype == DataFloat
                        ? FloatBits(static_cast<float>(FiniteSetting(pin, &random)))
                        : 0);
    }
  }
  auto run = [&](Feed feed, double seconds, Phase *phase) {
    if (feed == Feed::Silence) {
      for (const PinInfo &pin : pins) {
        if (IsInput(pin)) {
          PostPinUpdate(*instance, instance->sample_clock(), pin.index, StatusChangedOnce,
                        pin.index == streamed ? FloatBits(0.0f) : DefaultValue(pin));
        }
      }
    }
    // Seconds turned into whole blocks, at least one: 0.1 s at 44100 Hz in blocks of 64 is 68.9,
    // so 69 blocks, and at 192000 Hz it is 300.
    const int64_t blocks = std::max<int64_t>(1, llround(seconds * rate / block));
    for (int64_t b = 0; b < blocks; ++b) {
      for (const PinInfo &pin : pins) {
        float *buffer = buffers.Buffer(pin.index);
        if (buffer && IsInput(pin)) {
          // In silence only the streamed input goes to zero. The other audio inputs hold their
          // default, matching the updates posted above.
          const float held = pin.index == streamed ? 0.0f : BitsFloat(DefaultValue(pin));
          for (int32_t k = 0; k < block; ++k) {
            buffer[k] = feed == Feed::Signal      ? random.Signal()
                        : feed == Feed::Burst     ? static_cast<float>(random.Unit() - 0.5)
                        : feed == Feed::Subnormal ? 1.0e-40f
                                                  : held;
          }
        }
      }
      buffers.BeforeBlock(block);
      // Just the render lies between the two clock readings. Filling the inputs, preparing the
      // guards and checking the outputs take time of their own and must stay outside.
      const double start = clock.Now();
      RunBlock(*instance, 0, block);
      phase->seconds.push_back(clock.Now() - start);
      NoteUnwrittenBlock(c, buffers, block, [&] {
        return "block " + std::to_string(b) + " at " + Number(rate, "%g") + " Hz";
      });
      for (const PinInfo &pin : pins) {
        const float *buffer = buffers.Buffer(pin.index);
        if (buffer && pin.direction == DirOutput) {
          for (int32_t k = 0; k < block; ++k) {
            phase->subnormal += fpclassify(buffer[k]) == FP_SUBNORMAL ? 1 : 0;
          }
          phase->outputs += block;
        }
      }
      if (b % 2000 == 1999) {
        c.Progress(); // the child's time limit is for one hang, not for a long measurement
      }
    }
  };
  Phase signal, burst, silence, subnormal;
  // All phases run on the same instance and their order matters: the silence has to follow the
  // burst directly, so that filters and delays have something to decay from.
  run(Feed::Signal, c.plan().timing_seconds, &signal);
  // Denormals: the tail after a burst decays towards zero, and tiny inputs.
  run(Feed::Burst, 0.1, &burst);
  run(Feed::Silence, silence_seconds, &silence);
  run(Feed::Subnormal, 0.2, &subnormal);
  Shut(*instance);
  result->mean = signal.Mean();
  // The slower of signal and silence counts, so a module that becomes slow only while its state
  // decays is still caught.
  result->robust = std::max(signal.Robust(), silence.Robust());
  result->worst = std::max(signal.Worst(), silence.Worst());
  result->silence = silence.Mean();
  result->tiny = silence.subnormal; // subnormal inputs may pass straight through
  result->outputs = silence.outputs;
  return true;
}

} // namespace

void CheckTiming(CheckContext &c) {
  const char *kName = "real-time budget";
  std::vector<PinInfo> pins;
  if (!DrivablePins(c, kName, &pins)) {
    return;
  }
  if (c.plan().timing_seconds <= 0.0) {
    c.Report(Verdict::Skip, kName, "from level 5 on, or with --timing");
    return;
  }
  // The rate asked for, and from level 4 on the highest, where the budget
  // per block is smallest. Over budget at a rate hosts use (up to 48 kHz) is
  // a FAIL, only above it a WARN.
  std::vector<double> rates = {c.options().sample_rate};
  if (c.plan().rates && c.options().sample_rate < 192000.0) {
    rates.push_back(192000.0);
  }
  const BlockClock clock;
  const int32_t block = c.options().block_size;
  // Seconds of silence enough for a smoother to sink into subnormals.
  const double silence_seconds = std::max(2.0, c.plan().timing_seconds / 2);
  std::string report, warning, warning_hint;
  int64_t tiny = 0, outputs = 0;
  for (double rate : rates) {
    // The time a block lasts when played: 64 frames at 44100 Hz are about 1451 us, at 192000 Hz
    // about 333 us.
    const double budget = block / rate;
    TimingRun best;
    std::string why;
    // Over the budget: measured again, every phase, and judged on the best
    // of the passes, so that a burst of load on the machine does not fail a
    // sound module; a module that is slow, or slow every Nth block, is slow
    // each time.
    for (int pass = 0; pass < 3; ++pass) {
      TimingRun run;
      if (!MeasureTiming(c, rate, silence_seconds, clock, &run, &why)) {
        c.Report(Verdict::Fail, kName, why);
        return;
      }
      // The subnormal counts come from the first pass only, so a repeated measurement does not
      // count the same silence again.
      if (pass == 0) {
        best = run;
        tiny += run.tiny;
        outputs += run.outputs;
      }
      // Each figure keeps its own minimum, so the mean and the percentile may come from different
      // passes. The worst block is left as the first pass found it and is only printed.
      best.mean = std::min(best.mean, run.mean);
      best.robust = std::min(best.robust, run.robust);
      best.silence = std::min(best.silence, run.silence);
      // The mean has to fit the budget, while the 99.9th percentile may take up to twice as much,
      // as a single long block can be made up for by the ones around it. The same limits decide
      // the verdict below.
      if (best.mean <= budget && best.robust <= 2.0 * budget) {
        break;
      }
    }
    const std::string detail =
        Number(best.mean * 1e6, "%.2f") + " us per block of " + std::to_string(block) +
        " on average, 99.9th percentile " + Number(best.robust * 1e6, "%.1f") + " us (worst " +
        Number(best.worst * 1e6, "%.1f") + " us), " + Number(100.0 * best.mean / budget, "%.2f") +
        "% of the " + Number(budget * 1e6, "%.0f") + " us budget at " + Number(rate, "%g") +
        " Hz; after silence " + Number(100.0 * best.silence / budget, "%.2f") + "%";
    report += (report.empty() ? "" : "; ") + detail;
    if (best.mean > budget || best.robust > 2.0 * budget) {
      const std::string hint =
          best.mean > budget ? "the process function is too slow for real time at this rate: "
                               "a block must take less than its own duration"
                             : "some blocks take far longer than the rest: rebuild tables outside "
                               "the process function (in Open or when a setting changes, spread "
                               "over blocks), not every Nth call";
      if (rate <= 48000.0) {
        c.Report(Verdict::Fail, kName, detail + " (" + clock.kind() + ")", hint);
        return;
      }
      // Keeps the text of the first rate that went over; the loop goes on, so the report still
      // covers every rate.
      warning = warning.empty() ? "over budget only at " + Number(rate, "%g") + " Hz: " + detail
                                : warning;
      warning_hint = hint;
    }
  }
  report += " (" + std::string(clock.kind()) + ")";
  if (!warning.empty()) {
    c.Report(Verdict::Warn, kName, warning + " (" + clock.kind() + "); " + report, warning_hint);
    return;
  }
  // More than one sample in a hundred, counted over all rates: 100 of 10000 still pass, 101 do
  // not. This is reached only when the budget was met, since an overrun has returned above.
  if (outputs > 0 && tiny * 100 > outputs) {
    c.Report(Verdict::Warn, kName,
             report + "; " + std::to_string(tiny) + " of " + std::to_string(outputs) +
                 " output samples subnormal in the silence after a burst, controls at their "
                 "defaults",
             "denormals cost the CPU many times the normal: flush decaying state to zero (set "
             "values below 1e-15 to 0, or add and subtract 1e-18)");
    return;
  }
  c.Report(Verdict::Pass, kName, report);
}

// Each entry holds an id, a title, the id of another entry or null, a level, the function and the
// faults it finds; only the hostile entry sets the last flag. Every id referred to belongs to an
// entry further up, an order to keep when adding one. Some functions also name their level in a
// SKIP text ("from level 2 on"), which has to be changed along with the number here.
const std::vector<CheckEntry> &AllChecks() {
  // Built on the first call and kept until the program ends, so the reference returned stays valid
  // for callers.
  static const std::vector<CheckEntry> kChecks = {
      {"load", "loads and resolves main", nullptr, 1, CheckLoad,
       "a file that does not load, a missing main, missing DLLs"},
      {"image", "exports only main", "load", 1, CheckImage,
       "exports beside main, imports beyond the system's DLLs"},
      {"record", "host record of 108 bytes", "load", 1, CheckRecord,
       "a record without magic word or entries, main without a callback"},
      {"pins", "pin table", "record", 1, CheckPinTable,
       "unreadable names, shared or null variables, a list that never ends"},
      {"identity", "identity texts", "record", 1, CheckIdentity,
       "names and ids that are missing, unterminated or too long; the scaffold's placeholder id"},
      {"dispatcher", "opcodes of the table", "pins", 1, CheckDispatcher,
       "wrong answers to the dispatcher's opcodes, crashes in them"},
      {"bounds", "writes stay inside the block", "dispatcher", 1, CheckWritesOutside,
       "writes outside buffer_offset .. buffer_offset + sampleFrames - 1"},
      {"cycles", "create/open/close cycles", "bounds", 1, CheckCycles,
       "crashes over many lifetimes, memory left behind by each instance"},
      {"output", "output written", "bounds", 1, CheckOutputWritten,
       "output frames never written (no process function), or not after a split"},
      {"updates", "updates reach the variables", "bounds", 1, CheckUpdatesReachVariables,
       "pin updates that never reach the pin's variable"},
      {"inputs", "input buffers untouched", "bounds", 1, CheckInputsUntouched,
       "a process function that writes into its inputs"},
      {"fpu", "floating-point control state", "bounds", 1, CheckFpControl,
       "changed rounding, precision, exception masks or flush-to-zero"},
      {"hostile", "hostile input", "bounds", 2, CheckHostileInput,
       "crashes and overruns on NaN, infinities, denormals and huge values", true},
      {"finite", "finite output for finite input", "bounds", 1, CheckFiniteAndDeterministic,
       "NaN or inf from signal-range input; renders that differ run to run"},
      {"splits", "block sizes and splits", "bounds", 1, CheckBlockSplits,
       "changes applied at the block start, controls read once per call, state advanced per "
       "call, a fixed-size internal buffer"},
      {"sleep", "sleep as a host drives it", "bounds", 2, CheckSleep,
       "sleeping while an input streams or an output rings, changes late after Resume, state "
       "behind after a sleep (above -120 dBFS)"},
      {"status", "output statuses", "bounds", 2, CheckStatuses,
       "no status ever reported; an output reported steady or changed once that still changes"},
      {"values", "values at the defaults and range ends", "bounds", 2, CheckValues,
       "NaN or inf at the defaults or a range end, outputs above 100 V, DC on zero input"},
      {"independence", "independent instances", "bounds", 2, CheckIndependence,
       "state shared between instances (statics), interleaved and on two threads"},
      {"realtime", "real-time calls", "bounds", 2, CheckRealTimeCalls,
       "allocation, free, locks and stdio in the process function; calls that make output "
       "unrepeatable"},
      {"pinsense", "pin table sense", "bounds", 2, CheckPinSense,
       "inputs and settings that alter no output, duplicate names, defaults out of range, host "
       "calls from other threads"},
      {"answers", "host answers: extra pins, a second Open", "bounds", 2, CheckHostAnswers,
       "crashes when HostPinCount exceeds the declared pins, or when Open comes twice"},
      {"reopen", "a second Open is a fresh instance", "bounds", 2, CheckReopen,
       "state or rate-bound values that outlive a second Open"},
      {"clock", "the clock's origin", "bounds", 2, CheckClockOrigin,
       "output that depends on where the host's clock starts, or on its 32-bit wrap"},
      {"variety", "block sizes and sample rates", "bounds", 3, CheckBlockSizesAndRates,
       "faults at blocks of 1 to 4096 and rates of 8 to 192 kHz"},
      {"long", "long runs", "bounds", 4, CheckLongRun,
       "output that changes once a delay line or counter has wrapped (a late start against an "
       "early one)"},
      {"instances", "instances at once", "cycles", 6, CheckManyInstances,
       "faults with many live instances"},
      {"timing", "real-time budget", "bounds", 5, CheckTiming,
       "a slow process function (mean and robust worst block), denormals after silence"},
  };
  return kChecks;
}

} // namespace sehost
