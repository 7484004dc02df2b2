/*
 * Turns one block of plain control values into changes at time 0 for the derived renderer's
 * ProcessBlocks, and sends messages to the host's log or stderr.
 */
#include "tools/bridge/block_renderer.h"

#include <stdio.h>

namespace sebridge {

void Reporter::operator()(const std::string &text) const { Say(kind, text); }
void Reporter::Warn(const std::string &text) const { Say(warning_kind, text); }

void Reporter::Say(uint32_t as, const std::string &text) const {
  if (print) {
    print(context, as, text.c_str());
  } else {
    fprintf(stderr, "se bridge: %s\n", text.c_str());
  }
}

void BlockRenderer::ProcessBlock(const float *control_values) {
  const uint32_t count = static_cast<uint32_t>(controls());
  for (uint32_t k = 0; k < count; ++k) {
    // whole_block_ must already hold controls() entries, as nothing grows it here.
    whole_block_[k] = ControlChange{0, k, control_values[k]};
  }
  ProcessBlocks(1, whole_block_.data(), count);
}

} // namespace sebridge
