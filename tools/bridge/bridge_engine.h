// One module instance driven block by block as `sehost render` drives it:
// rate and block size set, Open, a first pin update for every input at
// frame 0, inputs on control ports held and re-posted when they change,
// sleep requests honoured (the outputs hold their last value until the next
// event) and Resume sent when the module is woken. Everything is allocated in
// Create; ProcessBlock allocates nothing itself (the module's frame copies
// each posted event, which happens only when a control value changes).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/se_host.h"
#include "tools/bridge/block_renderer.h"
#include "tools/bridge/bridge_description.h"
#include "tools/bridge/reblocker.h"

namespace sebridge {

class BridgeEngine : public BlockRenderer {
public:
  // Loads library_path and opens one instance at `sample_rate`; null with *error.
  static std::unique_ptr<BridgeEngine> Create(const BridgeDescription &description,
                                              const std::string &library_path, double sample_rate,
                                              std::string *error);
  ~BridgeEngine() override;

  int32_t block() const override { return block_; }
  // Block buffers of the audio ports, in port order; `block()` frames each.
  int32_t audio_inputs() const override { return static_cast<int32_t>(inputs_.size()); }
  int32_t audio_outputs() const override { return static_cast<int32_t>(outputs_.size()); }
  float *input_block(int32_t k) { return inputs_[k]; }
  float *output_block(int32_t k) { return outputs_[k]; }
  float *const *input_blocks() override { return inputs_.data(); }
  float *const *output_blocks() override { return outputs_.data(); }
  // Control ports, in port order.
  int32_t controls() const { return static_cast<int32_t>(controls_.size()); }
  const BridgePort &control(int32_t k) const { return controls_[k].port; }

  // Renders one block from the input blocks into the output blocks.
  // control_values[k] is control port k's value in the port's own scale.
  void ProcessBlock(const float *control_values) override;

  int64_t blocks_skipped() const { return skipped_; }

private:
  struct Control {
    BridgePort port;
    sehost::PinInfo pin;
    bool audio = false;     // an audio pin fed a constant
    float pin_value = 0.0f; // the value last posted
    bool posted = false;    // the first update is out
  };

  BridgeEngine() = default;
  int32_t EventValue(const Control &control, float pin_value) const;

  std::unique_ptr<sehost::ModuleLibrary> library_;
  std::unique_ptr<sehost::Instance> instance_; // closed before the library unloads
  std::vector<sehost::PinInfo> pins_;
  std::vector<std::vector<float>> storage_; // one buffer per audio pin
  std::vector<float *> inputs_;             // audio-in ports' buffers
  std::vector<int32_t> input_pins_;         // ascending, as the ports come
  std::vector<float> stream_values_;        // value of each streamed input's first update
  std::vector<float *> outputs_;            // audio-out ports' buffers
  std::vector<Control> controls_;
  std::vector<SeEvent> events_; // this block's updates; reserved in Create
  int32_t block_ = 0;
  bool started_ = false; // the first updates are out
  sehost::SleepingBlocks sleeping_;
  int64_t skipped_ = 0;
};

} // namespace sebridge
