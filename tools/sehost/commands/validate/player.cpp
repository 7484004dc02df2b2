#include "tools/sehost/commands/validate/player.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "tools/sehost/commands/validate/buffers.h"
#include "tools/sehost/commands/validate/call_hooks.h"
#include "tools/sehost/plugin/module_info.h"

namespace sehost {

bool Player::Start(CheckContext &c, const Scenario &scenario, int32_t largest, std::string *why) {
  context_ = &c;
  scenario_ = &scenario;
  // Statuses reported in Open count from frame 0.
  clock_origin_ = scenario.clock_start;
  instance_ = c.OpenedInstance(
      why, scenario.rate, largest, &pins_,
      [this](const HostCall &call, int32_t *) {
        if (call.opcode == HostPinStatus || call.opcode == HostPinStatusAlt) {
          statuses_.push_back(
              {call.index, call.value, static_cast<uint32_t>(call.ptr) - clock_origin_});
        }
        return false;
      },
      scenario.clock_start);
  if (!instance_) {
    return false;
  }
  largest_ = largest;
  Restart();
  return true;
}

void Player::Restart() {
  clock_origin_ = instance_->sample_clock();
  buffers_.assign(pins_.size(), {});
  outputs_.assign(pins_.size(), {});
  values_.assign(pins_.size(), 0);
  posted_.assign(pins_.size(), false);
  kept_.assign(pins_.size(), 0);
  for (const PinInfo &pin : pins_) {
    if (IsAudio(pin)) {
      buffers_[pin.index].assign(static_cast<size_t>(largest_), 0.0f);
      float *address = buffers_[pin.index].data();
      memcpy(pin.variable, &address, sizeof address);
    }
  }
  events_.reserve(scenario_->changes.size());
  position_ = 0;
  next_change_ = 0;
  sleep_frames_.clear();
  skipped_.clear();
}

void Player::Reopen(const Scenario &scenario) {
  scenario_ = &scenario;
  statuses_.clear();
  // The clock as a new instance's starts, so that only the second Open differs.
  instance_->set_sample_clock(scenario.clock_start);
  clock_origin_ = scenario.clock_start;
  Call(*instance_, DispatchSetSampleRate, 0, 0, nullptr, static_cast<float>(scenario.rate));
  Call(*instance_, DispatchOpen);
  Restart();
}

bool Player::Step(int32_t frames, bool sleeping) {
  frames = std::min(frames, scenario_->frames - position_);
  if (frames <= 0 || !instance_) {
    return false;
  }
  for (const PinInfo &pin : pins_) {
    const size_t index = static_cast<size_t>(pin.index);
    if (IsAudio(pin) && pin.direction != DirOutput && index < scenario_->inputs.size() &&
        !scenario_->inputs[index].empty()) {
      std::copy_n(scenario_->inputs[index].begin() + position_, frames, buffers_[index].begin());
    }
  }
  events_.clear();
  const uint32_t end = static_cast<uint32_t>(position_ + frames);
  while (next_change_ < scenario_->changes.size() && scenario_->changes[next_change_].frame < end) {
    const ScenarioChange &change = scenario_->changes[next_change_++];
    events_.push_back(
        MakePinUpdate(clock_origin_ + change.frame, change.pin, change.status, change.value));
    if (change.pin >= 0 && static_cast<size_t>(change.pin) < values_.size()) {
      values_[change.pin] = change.value;
      posted_[change.pin] = true;
    }
  }
  for (const PinInfo &pin : pins_) {
    if (pin.direction == DirOutput && IsAudio(pin)) {
      FillSentinel(buffers_[pin.index].data(), buffers_[pin.index].size());
    }
  }
  KeepVariables();
  bool ran = true;
  const int32_t requests = instance_->sleep_requests();
  if (sleeping) {
    AsEntry("SubProcess",
            [&] { ran = sleeper_.Run(*instance_, events_.data(), events_.size(), frames); });
  } else {
    {
      std::unique_ptr<PostingScope> posting(count_calls_ ? new PostingScope() : nullptr);
      for (const SeEvent &event : events_) {
        Call(*instance_, DispatchAddEvent, 0, 0, const_cast<SeEvent *>(&event));
      }
    }
    std::unique_ptr<CountingScope> counting(count_calls_ ? new CountingScope() : nullptr);
    RunBlock(*instance_, 0, frames);
  }
  if (instance_->sleep_requests() != requests) {
    sleep_frames_.push_back(end);
  }
  if (!ran) {
    skipped_.push_back(static_cast<uint32_t>(position_));
  } else if (!unwritten_seen_) {
    FindUnwritten(frames);
  }
  if (!neighbour_seen_) {
    FindNeighbourWrites(frames);
  }
  for (const PinInfo &pin : pins_) {
    if (pin.direction != DirOutput || !IsAudio(pin)) {
      continue;
    }
    std::vector<float> &out = outputs_[pin.index];
    if (ran) {
      out.insert(out.end(), buffers_[pin.index].begin(), buffers_[pin.index].begin() + frames);
    } else {
      out.insert(out.end(), static_cast<size_t>(frames), out.empty() ? 0.0f : out.back());
    }
  }
  position_ += frames;
  return true;
}

void Player::FindUnwritten(int32_t frames) {
  for (const PinInfo &pin : pins_) {
    if (pin.direction != DirOutput || !IsAudio(pin)) {
      continue;
    }
    const std::vector<float> &buffer = buffers_[pin.index];
    const auto found = std::find_if(buffer.begin(), buffer.begin() + frames, IsSentinel);
    if (found == buffer.begin() + frames) {
      continue;
    }
    const int32_t k = static_cast<int32_t>(found - buffer.begin());
    std::string settings;
    std::string inputs;
    for (const PinInfo &in : pins_) {
      if (!IsInput(in)) {
        continue;
      }
      std::string *list = IsAudio(in) ? &inputs : &settings;
      const double value = IsAudio(in)                ? buffers_[in.index][k]
                           : in.datatype == DataFloat ? BitsFloat(values_[in.index])
                                                      : values_[in.index];
      char number[32];
      snprintf(number, sizeof number, IsAudio(in) ? "%.4g V" : "%.4g",
               IsAudio(in) ? 10.0 * value : value);
      *list += (list->empty() ? "\"" : ", \"") + in.name + "\" " + number;
    }
    unwritten_seen_ = true;
    char where[128];
    snprintf(where, sizeof where, " (in a block of %d frames from frame %d, at %g Hz)", frames,
             position_, scenario_->rate);
    context_->NoteUnwritten("frame " + std::to_string(position_ + k) + " of output \"" + pin.name +
                            "\" was never written" + where +
                            (scenario_->label.empty() ? "" : ", " + scenario_->label) +
                            (settings.empty() ? "" : "; settings: " + settings) +
                            (inputs.empty() ? "" : "; inputs at that frame: " + inputs));
    return;
  }
}

namespace {

// The bytes of a pin's variable that the frame keeps (an int16's two, a
// bool's one; none for a value the host keeps); `value` as they hold it.
size_t VariableBytes(const PinInfo &pin) {
  return pin.datatype == DataBool      ? 1
         : pin.datatype == DataInt16   ? 2
         : pin.datatype == DataViaHost ? 0
                                       : 4;
}
uint32_t VariableHolding(const PinInfo &pin, int32_t value) {
  return pin.datatype == DataBool    ? (value != 0 ? 1u : 0u)
         : pin.datatype == DataInt16 ? static_cast<uint16_t>(value)
                                     : static_cast<uint32_t>(value);
}
uint32_t VariableNow(const PinInfo &pin) {
  uint32_t bytes = 0;
  memcpy(&bytes, pin.variable, VariableBytes(pin));
  return bytes;
}

// A variable's bytes as its pin's value: a float's number, an address in hex.
std::string VariableText(const PinInfo &pin, uint32_t bytes) {
  char text[32];
  if (pin.datatype == DataFloat) {
    float value;
    memcpy(&value, &bytes, sizeof value);
    snprintf(text, sizeof text, "%.9g", value);
  } else if (IsAudio(pin)) {
    snprintf(text, sizeof text, "the address 0x%08X", bytes);
  } else {
    snprintf(text, sizeof text, "%d",
             pin.datatype == DataInt16 ? static_cast<int16_t>(bytes) : static_cast<int32_t>(bytes));
  }
  return text;
}

} // namespace

void Player::KeepVariables() {
  for (const PinInfo &pin : pins_) {
    if (IsInput(pin)) {
      kept_[pin.index] = VariableNow(pin);
    }
  }
}

void Player::FindNeighbourWrites(int32_t frames) {
  for (const PinInfo &pin : pins_) {
    if (!IsInput(pin) || VariableBytes(pin) == 0) {
      continue;
    }
    const uint32_t now = VariableNow(pin);
    // An audio pin's variable holds the buffer's address, which only the host writes.
    const bool expected =
        IsAudio(pin) ? now == kept_[pin.index]
                     : now == kept_[pin.index] ||
                           (posted_[pin.index] && now == VariableHolding(pin, values_[pin.index]));
    if (expected) {
      continue;
    }
    neighbour_seen_ = true;
    char text[200];
    snprintf(text, sizeof text,
             "the variable of input pin %d (\"%s\") changed from %s to %s during SubProcess at "
             "%g Hz, in a block of %d frames from frame %d, where the host posted nothing that "
             "sets it",
             pin.index, pin.name.c_str(), VariableText(pin, kept_[pin.index]).c_str(),
             VariableText(pin, now).c_str(), scenario_->rate, frames, position_);
    context_->NoteNeighbourWrite(std::string(text) +
                                 (scenario_->label.empty() ? "" : ", " + scenario_->label));
    return;
  }
}

// `blocks` must not be empty, and a length of zero ends playback early. Lengths 64 and 17 over 200
// frames run as 64, 17, 64, 17 and 38.
void Player::PlayAll(const std::vector<int32_t> &blocks, bool sleeping) {
  for (size_t k = 0; Step(blocks[k % blocks.size()], sleeping); ++k) {
  }
}

void Player::Close() {
  if (instance_) {
    Shut(*instance_);
    instance_.reset();
  }
}

Rendering RenderScenario(CheckContext &c, const Scenario &scenario,
                         const std::vector<int32_t> &blocks, bool sleeping) {
  Rendering rendering;
  Player player;
  const int32_t largest = *std::max_element(blocks.begin(), blocks.end());
  if (!player.Start(c, scenario, largest, &rendering.failure)) {
    return rendering;
  }
  player.PlayAll(blocks, sleeping);
  player.Close();
  rendering.outputs = player.outputs();
  rendering.statuses = player.statuses();
  rendering.sleep_frames = player.sleep_frames();
  rendering.skipped = player.skipped();
  return rendering;
}

int64_t LargestBlockRendering(CheckContext &c, const Scenario &scenario, int32_t block,
                              std::string *failure) {
  TakeLargestModuleBlock();
  *failure = RenderScenario(c, scenario, {block}).failure;
  return TakeLargestModuleBlock();
}

// Compares bits, so 0.0 and -0.0 differ while identical NaNs match. Only the pins and samples both
// renders have are compared; extra length is not a difference.
bool FirstDifference(const std::vector<std::vector<float>> &a,
                     const std::vector<std::vector<float>> &b, int32_t *pin, uint32_t *frame) {
  bool found = false;
  for (size_t p = 0; p < a.size() && p < b.size(); ++p) {
    const size_t n = std::min(a[p].size(), b[p].size());
    for (size_t k = 0; k < n; ++k) {
      if (memcmp(&a[p][k], &b[p][k], sizeof(float)) != 0) {
        // Keeps the earliest frame over all pins: a difference at frame 40 on pin 3 replaces one
        // at frame 100 on pin 2. On a tie the lower pin stays.
        if (!found || k < *frame) {
          *pin = static_cast<int32_t>(p);
          *frame = static_cast<uint32_t>(k);
          found = true;
        }
        break;
      }
    }
  }
  return found;
}

// The range text is in volts and the result is a tenth of it, in either order: "10,0" gives 0.0 to
// 1.0. Text that does not start with two numbers keeps the default.
bool InputRange(const PinInfo &pin, float *low, float *high) {
  if (!IsAudio(pin)) {
    return false;
  }
  *low = -1.0f;
  *high = 1.0f;
  const char *text = pin.extra.c_str();
  char *end = nullptr;
  const double first = strtod(text, &end);
  if (pin.has_extra && end != text && *end == ',') {
    const char *second_text = end + 1;
    const double second = strtod(second_text, &end);
    if (end != second_text) {
      *low = static_cast<float>(std::min(first, second) / 10.0);
      *high = static_cast<float>(std::max(first, second) / 10.0);
    }
  }
  return true;
}

int32_t DefaultValue(const PinInfo &pin) {
  double value = 0.0;
  PinDefault(pin, &value);
  if (pin.datatype == DataFloat || IsAudio(pin)) {
    return FloatBits(static_cast<float>(value));
  }
  return static_cast<int32_t>(value);
}

int32_t OtherValue(const PinInfo &pin, int32_t current, uint32_t salt) {
  static const float kFractions[] = {0.3f, 0.7f, 0.9f, 0.15f};
  const float fraction = kFractions[salt % 4];
  float low, high;
  if (InputRange(pin, &low, &high)) {
    // Over -1 to 1, a salt of 5 picks 0.7 and gives about 0.4; if that is already current, the
    // mirrored fraction gives about -0.4.
    float value = low + (high - low) * fraction;
    if (FloatBits(value) == current) {
      value = low + (high - low) * (1.0f - fraction);
    }
    return FloatBits(value);
  }
  switch (pin.datatype) {
  case DataFloat: {
    const float now = BitsFloat(current);
    // The factors are 0.55, 0.95, 1.15 and 0.4, none of them 1, so an ordinary nonzero value
    // moves. Zero would stay zero under scaling and takes the fraction itself.
    return FloatBits(now != 0.0f ? now * (0.25f + fraction) : fraction);
  }
  case DataBool:
    return current ? 0 : 1;
  case DataInt16: {
    // An enumerated setting ("Hard,Soft") takes the next position of its list.
    const int32_t items =
        pin.has_extra && !pin.extra.empty() && strtod(pin.extra.c_str(), nullptr) == 0.0 &&
                pin.extra[0] != '0'
            ? static_cast<int32_t>(std::count(pin.extra.begin(), pin.extra.end(), ',')) + 1
            : 0;
    return items > 1 ? (current + 1) % items : current + 1;
  }
  default:
    return current + 1;
  }
}

// The same arguments give the same scenario, as all randomness comes from the seeded generator.
// Each pin must sit in `pins` at its own index, and `frames` must be positive when there is an
// audio input.
Scenario DefaultScenario(const std::vector<PinInfo> &pins, double rate, int32_t frames,
                         uint32_t seed, int32_t moves) {
  Scenario scenario;
  scenario.rate = rate;
  scenario.frames = frames;
  scenario.inputs.assign(pins.size(), {});
  std::mt19937 random(seed);
  bool streamed = false;
  std::vector<int32_t> held;
  for (const PinInfo &pin : pins) {
    if (!IsInput(pin)) {
      continue;
    }
    if (IsAudio(pin)) {
      std::vector<float> &samples = scenario.inputs[pin.index];
      samples.assign(static_cast<size_t>(frames), BitsFloat(DefaultValue(pin)));
      if (!streamed) {
        streamed = true;
        for (float &sample : samples) {
          sample = static_cast<float>(random() % 20001) / 20000.0f - 0.5f; // ±5 V
        }
        scenario.changes.push_back({0, pin.index, StatusStreaming, FloatBits(samples[0])});
        continue;
      }
    }
    scenario.changes.push_back({0, pin.index, StatusChangedOnce, DefaultValue(pin)});
    held.push_back(pin.index);
  }
  std::vector<int32_t> current(pins.size(), 0);
  for (int32_t index : held) {
    current[index] = DefaultValue(pins[index]);
  }
  std::vector<ScenarioChange> later;
  for (int32_t m = 0; m < moves && !held.empty() && frames > 2; ++m) {
    const int32_t index = held[random() % held.size()];
    // Never frame 0, which belongs to the defaults: 8192 frames give 1 to 8191.
    const uint32_t frame = 1 + static_cast<uint32_t>(random() % static_cast<uint32_t>(frames - 1));
    later.push_back({frame, index, StatusChangedOnce, 0});
  }
  // Sorting comes before values are chosen, because each value must differ from the one its pin
  // holds just before it in time.
  std::sort(later.begin(), later.end(),
            [](const ScenarioChange &a, const ScenarioChange &b) { return a.frame < b.frame; });
  uint32_t salt = seed;
  for (ScenarioChange &change : later) {
    const PinInfo &pin = pins[change.pin];
    change.value = OtherValue(pin, current[change.pin], salt++);
    current[change.pin] = change.value;
    if (IsAudio(pin)) {
      std::vector<float> &samples = scenario.inputs[pin.index];
      // Fills to the end of the signal; a later change of the same pin overwrites its tail, which
      // leaves a stepped signal matching the events.
      std::fill(samples.begin() + change.frame, samples.end(), BitsFloat(change.value));
    }
    scenario.changes.push_back(change);
  }
  return scenario;
}

} // namespace sehost
