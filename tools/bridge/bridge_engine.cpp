#include "tools/bridge/bridge_engine.h"

#include <string.h>

#include <stdint.h>

#include <algorithm>

namespace sebridge {

std::unique_ptr<BridgeEngine> BridgeEngine::Create(const BridgeDescription &description,
                                                   const std::string &library_path,
                                                   double sample_rate, std::string *error) {
  std::unique_ptr<BridgeEngine> engine(new BridgeEngine());
  engine->block_ = description.block;
  engine->library_ = sehost::ModuleLibrary::Load(library_path, error);
  if (!engine->library_) {
    return nullptr;
  }
  engine->instance_ = sehost::Instance::Create(*engine->library_, error);
  if (!engine->instance_) {
    return nullptr;
  }
  sehost::Instance &instance = *engine->instance_;
  instance.set_recording(false);
  bool ended = false;
  engine->pins_ = instance.ReadPins(4096, &ended);
  const std::vector<sehost::PinInfo> &pins = engine->pins_;
  if (!ended) {
    *error = "the module's pin table does not end";
    return nullptr;
  }
  // Every port must name a pin of the kind the description says.
  for (const BridgePort &port : description.ports) {
    if (port.kind == PortKind::LatencyOut) {
      continue;
    }
    if (port.pin < 0 || static_cast<size_t>(port.pin) >= pins.size()) {
      *error = "port \"" + port.symbol + "\" names pin " + std::to_string(port.pin) +
               ", which the module does not have";
      return nullptr;
    }
    const sehost::PinInfo &pin = pins[port.pin];
    const bool audio = pin.datatype == DataAudio;
    const bool output = pin.direction == DirOutput;
    const bool fits = port.kind == PortKind::AudioOut  ? audio && output
                      : port.kind == PortKind::AudioIn ? audio && !output
                                                       : !output;
    if (!fits) {
      *error = "port \"" + port.symbol + "\" does not fit pin \"" + pin.name +
               "\": the module library is not the one the bundle was made for";
      return nullptr;
    }
  }
  instance.SetSampleRate(static_cast<float>(sample_rate));
  instance.SetBlockSize(engine->block_);
  instance.Open();
  // Buffers for every audio pin, so that no pin reads through a null pointer.
  engine->storage_.resize(pins.size());
  for (const sehost::PinInfo &pin : pins) {
    if (pin.datatype == DataAudio && pin.variable) {
      engine->storage_[pin.index].assign(static_cast<size_t>(engine->block_), 0.0f);
      float *address = engine->storage_[pin.index].data();
      memcpy(pin.variable, &address, sizeof address);
    }
  }
  for (const BridgePort &port : description.ports) {
    float *buffer = port.pin >= 0 ? engine->storage_[port.pin].data() : nullptr;
    if (port.kind == PortKind::AudioIn) {
      engine->inputs_.push_back(buffer);
      engine->input_pins_.push_back(port.pin);
      engine->stream_values_.push_back(PinValue(port, port.default_value));
    } else if (port.kind == PortKind::AudioOut) {
      engine->outputs_.push_back(buffer);
    } else if (port.kind == PortKind::ControlIn) {
      Control control;
      control.port = port;
      control.pin = pins[port.pin];
      control.audio = control.pin.datatype == DataAudio;
      engine->controls_.push_back(control);
    }
  }
  if (engine->inputs_.size() > kMaxAudioPorts || engine->outputs_.size() > kMaxAudioPorts) {
    *error = "too many audio ports";
    return nullptr;
  }
  engine->events_.reserve(pins.size());
  return engine;
}

BridgeEngine::~BridgeEngine() = default;

int32_t BridgeEngine::EventValue(const Control &control, float pin_value) const {
  if (control.pin.datatype == DataFloat || control.pin.datatype == DataAudio) {
    return sehost::FloatBits(pin_value);
  }
  const double value = pin_value;
  if (!(value > -2147483648.0 && value < 2147483648.0)) {
    return 0;
  }
  return static_cast<int32_t>(value);
}

void BridgeEngine::ProcessBlock(const float *control_values) {
  sehost::Instance &instance = *instance_;
  const uint32_t now = instance.sample_clock();
  events_.clear();
  // The first updates go out in pin order, as `sehost render` posts them:
  // streamed inputs as streaming, the others as changed once.
  size_t next_stream = started_ ? input_pins_.size() : 0;
  started_ = true;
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
    const float value = PinValue(control.port, control_values[k]);
    if (control.audio) {
      std::fill_n(storage_[control.port.pin].data(), block_, value);
    }
    const bool changed = memcmp(&value, &control.pin_value, sizeof value) != 0;
    if (!control.posted || changed) {
      control.posted = true;
      control.pin_value = value;
      events_.push_back(sehost::MakePinUpdate(now, control.port.pin, StatusChangedOnce,
                                              EventValue(control, value)));
    }
  }
  if (!sleeping_.Run(instance, events_.data(), events_.size(), block_)) {
    // Not called: every output holds its last value.
    for (float *output : outputs_) {
      std::fill_n(output, block_, output[block_ - 1]);
    }
    ++skipped_;
  }
}

} // namespace sebridge
