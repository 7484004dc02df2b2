/*
 * Runs one module instance for the bridge, turning a host's buffers and control changes into pin
 * buffers and timed pin updates. Audio goes from the input areas into per-pin storage, through the
 * module, and from there into the output areas one block later. Create and Reset share one opening
 * step, which checks the ports against the module's pins and arms the first updates again. After
 * that each block gathers its updates in one reused event list and hands it to the sleep logic,
 * which decides whether the module is called.
 */
#include "tools/bridge/bridge_engine.h"

#include <string.h>

#include <stdint.h>

#include <algorithm>

namespace sebridge {

// OpenInstance has to run before the port loop: it fills pins_ and checks every port's pin index,
// which the loop then uses unchecked. The controls are still empty during that first opening, so
// their initial values are set here.
std::unique_ptr<BridgeEngine> BridgeEngine::Create(const BridgeDescription &description,
                                                   const std::string &library_path,
                                                   double sample_rate, std::string *error) {
  std::unique_ptr<BridgeEngine> engine(new BridgeEngine());
  engine->description_ = description;
  engine->sample_rate_ = sample_rate;
  engine->block_ = description.block;
  engine->library_ = sehost::ModuleLibrary::Load(library_path, error);
  if (!engine->library_ || !engine->OpenInstance(error)) {
    return nullptr;
  }
  const size_t area = static_cast<size_t>(engine->area_blocks()) * engine->block_;
  engine->areas_.reserve(description.ports.size()); // the areas' addresses stay put
  for (const BridgePort &port : description.ports) {
    if (port.kind == PortKind::AudioIn) {
      engine->areas_.emplace_back(area, 0.0f);
      engine->input_areas_.push_back(engine->areas_.back().data());
      engine->input_pins_.push_back(port.pin);
      engine->stream_values_.push_back(PinValue(port, port.default_value));
    } else if (port.kind == PortKind::AudioOut) {
      // Output areas are one block longer than input areas, because a rendered block is written
      // one block further on. With a block of 64 and an area of 4 blocks, an input area holds 256
      // frames and an output area 320.
      engine->areas_.emplace_back(area + engine->block_, 0.0f);
      engine->output_areas_.push_back(engine->areas_.back().data());
      engine->output_pins_.push_back(port.pin);
    } else if (port.kind == PortKind::ControlIn) {
      Control control;
      control.port = port;
      control.pin = engine->pins_[port.pin];
      control.audio = control.pin.datatype == DataAudio;
      control.value = PinValue(port, port.default_value);
      engine->controls_.push_back(control);
    }
  }
  if (engine->input_areas_.size() > kMaxAudioPorts ||
      engine->output_areas_.size() > kMaxAudioPorts) {
    *error = "too many audio ports";
    return nullptr;
  }
  engine->whole_block_.resize(engine->controls_.size());
  // Room for one update per pin and one per control and frame, so that posting within that number
  // does not allocate while rendering: 10 pins, 4 controls and a block of 64 reserve 266 events.
  engine->events_.reserve(engine->pins_.size() + engine->controls_.size() * engine->block_);
  return engine;
}

BridgeEngine::~BridgeEngine() = default;

// Replaces the instance and everything that depends on it: the pin table, the pointers handed to
// the module and the state of the controls. A failure can leave a half-prepared instance behind,
// so callers must drop it, as Reset does.
bool BridgeEngine::OpenInstance(std::string *error) {
  instance_.reset(); // the old instance closes before the new one opens
  instance_ = sehost::Instance::Create(*library_, error);
  if (!instance_) {
    return false;
  }
  sehost::Instance &instance = *instance_;
  instance.set_recording(false);
  bool ended = false;
  pins_ = instance.ReadPins(sehost::kMaxPins, &ended);
  if (!ended) {
    *error = "the module's pin table does not end";
    return false;
  }
  // Every port must name a pin of the kind the description says.
  for (const BridgePort &port : description_.ports) {
    if (port.kind == PortKind::LatencyOut || port.kind == PortKind::FreeWheel) {
      continue;
    }
    if (port.pin < 0 || static_cast<size_t>(port.pin) >= pins_.size()) {
      *error = "port \"" + port.symbol + "\" names pin " + std::to_string(port.pin) +
               ", which the module does not have";
      return false;
    }
    const sehost::PinInfo &pin = pins_[port.pin];
    const bool audio = pin.datatype == DataAudio;
    const bool output = pin.direction == DirOutput;
    // A control port may sit on any pin that is not an output, an audio pin included, which is
    // then fed a constant.
    const bool fits = port.kind == PortKind::AudioOut  ? audio && output
                      : port.kind == PortKind::AudioIn ? audio && !output
                                                       : !output;
    if (!fits) {
      *error = "port \"" + port.symbol + "\" does not fit pin \"" + pin.name +
               "\": the module library is not the one the bundle was made for";
      return false;
    }
  }
  instance.SetSampleRate(static_cast<float>(sample_rate_));
  instance.SetBlockSize(block_);
  instance.Open();
  // Buffers for every audio pin, so that no pin reads through a null pointer.
  storage_.resize(pins_.size());
  for (const sehost::PinInfo &pin : pins_) {
    if (pin.datatype == DataAudio && pin.variable) {
      storage_[pin.index].assign(static_cast<size_t>(block_), 0.0f);
      float *address = storage_[pin.index].data();
      // The pin's variable is itself a float pointer, so the buffer's address is copied into it.
      // The module keeps that address, so the storage must not be resized while the instance
      // lives.
      memcpy(pin.variable, &address, sizeof address);
    }
  }
  // After a reset the controls are back at their ports' defaults, not at the last values sent; a
  // caller that wants other values must send them again as changes.
  for (Control &control : controls_) {
    control.pin = pins_[control.port.pin];
    control.value = PinValue(control.port, control.port.default_value);
    control.posted = false;
  }
  started_ = false;
  sleeping_ = sehost::SleepingBlocks();
  return true;
}

// The library, the areas and their contents, and the count of skipped blocks survive a reset.
bool BridgeEngine::Reset(std::string *error) {
  if (!OpenInstance(error)) {
    instance_.reset(); // not opened: the blocks are silent
    *error = "the module could not be opened afresh: " + *error;
    return false;
  }
  return true;
}

// An event carries 32 bits: float and audio pins get the float's bit pattern, other pins a whole
// number cut towards zero, so 2.9 becomes 2 and -2.9 becomes -2.
int32_t BridgeEngine::EventValue(const Control &control, float pin_value) const {
  if (control.pin.datatype == DataFloat || control.pin.datatype == DataAudio) {
    return sehost::FloatBits(pin_value);
  }
  const double value = pin_value;
  // Written as a negated range test so that NaN fails it too; converting NaN or a number too large
  // for int32_t would be undefined.
  if (!(value > -2147483648.0 && value < 2147483648.0)) {
    return 0;
  }
  return static_cast<int32_t>(value);
}

// Expects control.value to be set already, and remembers it as the posted value that RenderBlock
// compares against.
void BridgeEngine::Post(Control &control, uint32_t time) {
  control.posted = true;
  control.pin_value = control.value;
  events_.push_back(sehost::MakePinUpdate(time, control.port.pin, StatusChangedOnce,
                                          EventValue(control, control.value)));
}

// The count must not exceed area_blocks(), the length the engine's own areas were made for.
void BridgeEngine::ProcessBlocks(int32_t count, const ControlChange *changes,
                                 uint32_t change_count) {
  ProcessBlocksFrom(count, changes, change_count, input_areas_.data(), output_areas_.data());
}

// Reads count blocks from the start of each input but writes each output from its second block on,
// so outputs need room for count + 1 blocks. With a block of 64 and a count of 2, frames 64 to 191
// are written and the first 64 are left alone.
void BridgeEngine::ProcessBlocksFrom(int32_t count, const ControlChange *changes,
                                     uint32_t change_count, const float *const *inputs,
                                     float *const *outputs) {
  const size_t bytes = sizeof(float) * static_cast<size_t>(block_);
  if (!instance_) {
    // The module could not be opened afresh (reported then): silence.
    for (size_t k = 0; k < output_pins_.size(); ++k) {
      memset(outputs[k] + block_, 0, bytes * static_cast<size_t>(count));
    }
    return;
  }
  for (int32_t b = 0; b < count; ++b) {
    const size_t at = static_cast<size_t>(b) * block_;
    for (size_t k = 0; k < input_pins_.size(); ++k) {
      memcpy(storage_[input_pins_[k]].data(), inputs[k] + at, bytes);
    }
    // Change offsets count from the start of the first block, so later blocks get none and hold
    // the values.
    RenderBlock(changes, b == 0 ? change_count : 0);
    for (size_t k = 0; k < output_pins_.size(); ++k) {
      memcpy(outputs[k] + at + block_, storage_[output_pins_[k]].data(), bytes);
    }
  }
}

// Expects the changes in order of offset, since each one overwrites an audio pin's constant from
// its frame to the end of the block.
void BridgeEngine::RenderBlock(const ControlChange *changes, uint32_t change_count) {
  sehost::Instance &instance = *instance_;
  const uint32_t now = instance.sample_clock();
  events_.clear();
  // Changes at the block's first frame join the block's own updates.
  uint32_t c = 0;
  // Several changes of one control at frame 0 collapse into the last value, and so into a single
  // update.
  for (; c < change_count && changes[c].offset == 0; ++c) {
    if (changes[c].control < controls_.size()) {
      Control &control = controls_[changes[c].control];
      control.value = PinValue(control.port, changes[c].value);
    }
  }
  // The first updates go out in pin order, as `sehost render` posts them:
  // streamed inputs as streaming, the others as changed once.
  size_t next_stream = started_ ? input_pins_.size() : 0;
  started_ = true;
  // Runs one step past the last control, with INT32_MAX as its pin, to send the streamed inputs
  // that lie above every control. Inputs on pins 0 and 3 with controls on 1 and 2 go out as 0, 1,
  // 2, 3.
  for (size_t k = 0; k <= controls_.size(); ++k) {
    const int32_t control_pin = k < controls_.size() ? controls_[k].port.pin : INT32_MAX;
    while (next_stream < input_pins_.size() && input_pins_[next_stream] < control_pin) {
      events_.push_back(sehost::MakePinUpdate(now, input_pins_[next_stream], StatusStreaming,
                                              sehost::FloatBits(stream_values_[next_stream])));
      ++next_stream;
    }
    if (k == controls_.size()) {
      break;
    }
    Control &control = controls_[k];
    if (control.audio) {
      // Refilled every block, because a change in mid-block leaves the old value in the earlier
      // frames.
      std::fill_n(storage_[control.port.pin].data(), block_, control.value);
    }
    // Compares bits rather than values: a NaN, unequal even to itself, would otherwise be posted
    // again in every block.
    if (!control.posted || memcmp(&control.value, &control.pin_value, sizeof control.value) != 0) {
      Post(control, now);
    }
  }
  // Later changes, stamped at their frames: an audio pin's constant changes there too.
  for (; c < change_count; ++c) {
    const ControlChange &change = changes[c];
    if (change.control >= controls_.size() || change.offset >= static_cast<uint32_t>(block_)) {
      continue;
    }
    Control &control = controls_[change.control];
    control.value = PinValue(control.port, change.value);
    if (control.audio) {
      // With a block of 64, a change at frame 16 fills frames 16 to 63 and leaves 0 to 15 at the
      // previous value.
      std::fill(storage_[control.port.pin].data() + change.offset,
                storage_[control.port.pin].data() + block_, control.value);
    }
    if (memcmp(&control.value, &control.pin_value, sizeof control.value) != 0) {
      Post(control, now + change.offset);
    }
  }
  if (!sleeping_.Run(instance, events_.data(), events_.size(), block_)) {
    // Not called: every output holds its last value.
    for (int32_t pin : output_pins_) {
      float *output = storage_[pin].data();
      std::fill_n(output, block_, output[block_ - 1]);
    }
    ++skipped_;
  }
}

} // namespace sebridge
