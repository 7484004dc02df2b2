// What renders a plugin's fixed blocks: the module in this process (the
// bridge engine) or in a helper process (the helper link). The plugin's
// faces see only this.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "tools/bridge/bridge_description.h"

namespace sebridge {

class BlockRenderer {
public:
  virtual ~BlockRenderer() = default;
  virtual int32_t block() const = 0;
  virtual int32_t audio_inputs() const = 0;
  virtual int32_t audio_outputs() const = 0;
  // `block()` frames each, in port order; valid as long as the renderer.
  virtual float *const *input_blocks() = 0;
  virtual float *const *output_blocks() = 0;
  // One block from the input blocks into the output blocks; control_values[k]
  // is control port k's value in the port's own scale. Allocates nothing.
  virtual void ProcessBlock(const float *control_values) = 0;
};

// The renderer this binary uses: in process for the 32-bit bridge, through a
// helper for the 64-bit one. Null with *error.
std::unique_ptr<BlockRenderer> MakeRenderer(const BridgeDescription &description,
                                            const std::string &description_path, double sample_rate,
                                            std::string *error);

} // namespace sebridge
