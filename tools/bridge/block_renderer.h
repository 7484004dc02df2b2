// What renders a plugin's fixed blocks: the module in this process (the
// bridge engine) or in a helper process (the helper link). The plugin's
// faces see only this.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/bridge/bridge_description.h"
#include "tools/bridge/reblocker.h"

namespace sebridge {

// Where the bridge's messages go: the host's log when it offers one, else
// stderr. Called from threads that are not the audio thread.
struct Reporter {
  void (*print)(void *context, uint32_t kind, const char *text) = nullptr; // null: stderr
  void *context = nullptr;                                                 // the host's log
  uint32_t kind = 0;                              // the host's name for an error message
  uint32_t warning_kind = 0;                      // and for a warning
  void operator()(const std::string &text) const; // an error
  void Warn(const std::string &text) const;
  void Say(uint32_t as, const std::string &text) const;
};

class BlockRenderer {
public:
  virtual ~BlockRenderer() = default;
  virtual int32_t block() const = 0;
  // Blocks the areas hold (AreaBlocks(block())).
  virtual int32_t area_blocks() const = 0;
  virtual int32_t audio_inputs() const = 0;
  virtual int32_t audio_outputs() const = 0;
  virtual int32_t controls() const = 0;
  // Areas of the audio ports, in port order, valid as long as the renderer:
  // area_blocks() blocks per input, area_blocks() + 1 per output (the
  // Reblocker's layout: output block 0 is the block before).
  virtual float *const *input_areas() = 0;
  virtual float *const *output_areas() = 0;
  // Renders input blocks 0 to count - 1 into output blocks 1 to count. The
  // changes, in time order, all fall in the first block; a control keeps its
  // value until a change. Allocates nothing.
  virtual void ProcessBlocks(int32_t count, const ControlChange *changes,
                             uint32_t change_count) = 0;
  // The module opened afresh, without history; not on the audio thread.
  virtual bool Reset(std::string *error) = 0;
  // While the host renders faster than real time, waits are generous.
  virtual void SetFreeWheeling(bool) {}
  // Blocks the output comes later than the module renders it (the
  // pipelined route's), beside the block the fixed blocks add.
  virtual int32_t pipeline_blocks() const { return 0; }

  // One block with every control at the given values (ordinal order).
  void ProcessBlock(const float *control_values);

protected:
  std::vector<ControlChange> whole_block_; // ProcessBlock's changes; sized by the renderer
};

// The renderer this binary uses: in process for the 32-bit bridge, through a
// helper for the 64-bit one. host_period is the length of the host's calls
// when it says (0 when it does not). Null with *error.
std::unique_ptr<BlockRenderer> MakeRenderer(const BridgeDescription &description,
                                            const std::string &description_path, double sample_rate,
                                            int32_t host_period, const Reporter &report,
                                            std::string *error);

} // namespace sebridge
