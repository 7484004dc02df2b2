// The inputs of one render block: the streams' samples, the constants, and
// the timed changes that fall in the block, posted as pin updates at their
// frames.
#pragma once

#include <stdint.h>

#include <vector>

#include "tools/sehost/commands/render/render_plan.h"
#include "tools/sehost/plugin/module_info.h"

namespace sehost {

class BlockInputs {
public:
  BlockInputs(RenderPlan *plan, const std::vector<PinInfo> &pins, PinBuffers *buffers)
      : plan_(*plan), pins_(pins), buffers_(*buffers) {}

  // Fills the input buffers of the block [start, start + frames) and answers
  // the pin updates the host posts with it (valid until the next call).
  const std::vector<SeEvent> &Fill(int64_t start, int32_t frames);

private:
  void ReadStreams(int32_t frames);
  void FillFrames(int32_t from, int32_t to);
  bool ApplyChange(const Change &change, SeEvent *event);

  RenderPlan &plan_;
  const std::vector<PinInfo> &pins_;
  PinBuffers &buffers_;
  size_t next_change_ = 0;
  std::vector<SeEvent> events_;
};

} // namespace sehost
