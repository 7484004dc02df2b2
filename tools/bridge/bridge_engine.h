// One module instance driven block by block as `sehost render` drives it:
// rate and block size set, Open, a first pin update for every input at
// frame 0, inputs on control ports held and re-posted, stamped at the frame
// where they change, sleep requests honoured (the outputs hold their last
// value until the next event) and Resume sent when the module is woken.
// Everything is allocated in Create and Reset; ProcessBlocks allocates
// nothing itself (the module's frame copies each posted event, which happens
// only when a control value changes).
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
  int32_t area_blocks() const override { return AreaBlocks(block_); }
  int32_t audio_inputs() const override { return static_cast<int32_t>(input_areas_.size()); }
  int32_t audio_outputs() const override { return static_cast<int32_t>(output_areas_.size()); }
  int32_t controls() const override { return static_cast<int32_t>(controls_.size()); }
  float *const *input_areas() override { return input_areas_.data(); }
  float *const *output_areas() override { return output_areas_.data(); }
  // The first block of each area, for callers that hand over one block at a time.
  float *input_block(int32_t k) { return input_areas_[k]; }
  float *output_block(int32_t k) { return output_areas_[k] + block_; }
  const BridgePort &control(int32_t k) const { return controls_[k].port; }

  void ProcessBlocks(int32_t count, const ControlChange *changes, uint32_t change_count) override;
  // Renders from areas that are not the engine's own (the helper's shared memory).
  void ProcessBlocksFrom(int32_t count, const ControlChange *changes, uint32_t change_count,
                         const float *const *inputs, float *const *outputs);
  bool Reset(std::string *error) override;

  int64_t blocks_skipped() const { return skipped_; }

private:
  struct Control {
    BridgePort port;
    sehost::PinInfo pin;
    bool audio = false;     // an audio pin fed a constant
    float value = 0.0f;     // the pin value in effect
    float pin_value = 0.0f; // the value last posted
    bool posted = false;    // the first update is out
  };

  BridgeEngine() = default;
  bool OpenInstance(std::string *error);
  int32_t EventValue(const Control &control, float pin_value) const;
  void RenderBlock(const ControlChange *changes, uint32_t change_count);
  void Post(Control &control, uint32_t time);

  BridgeDescription description_;
  double sample_rate_ = 0.0;
  std::unique_ptr<sehost::ModuleLibrary> library_;
  std::unique_ptr<sehost::Instance> instance_; // closed before the library unloads
  std::vector<sehost::PinInfo> pins_;
  std::vector<std::vector<float>> storage_; // one block per audio pin
  std::vector<std::vector<float>> areas_;   // the audio ports' areas
  std::vector<float *> input_areas_;        // audio-in ports' areas
  std::vector<float *> output_areas_;       // audio-out ports' areas
  std::vector<int32_t> input_pins_;         // ascending, as the ports come
  std::vector<int32_t> output_pins_;
  std::vector<float> stream_values_; // value of each streamed input's first update
  std::vector<Control> controls_;
  std::vector<SeEvent> events_; // this block's updates; reserved in Create
  int32_t block_ = 0;
  bool started_ = false; // the first updates are out
  sehost::SleepingBlocks sleeping_;
  int64_t skipped_ = 0;
};

} // namespace sebridge
