// A plugin instance: a block renderer behind fixed blocks, with the host's
// port buffers connected by port index. Shared by the LV2 and LADSPA faces
// and by the 32-bit and 64-bit bridge binaries.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/bridge/block_renderer.h"
#include "tools/bridge/bridge_description.h"
#include "tools/bridge/reblocker.h"

namespace sebridge {

// The description file beside this binary, read once (thread-safe); null
// with the reason written to stderr when it is missing or broken.
const BridgeDescription *OwnDescription();
// Path of the description file beside this binary.
const std::string &OwnDescriptionPath();

// Control values are read at each run() call and take effect at the call's
// first frame; an activation after the instance has run opens the module
// afresh, so that it starts without history.
class BridgePlugin {
public:
  // host_period: the length of the host's calls, when it says (0 when not).
  static BridgePlugin *Create(const BridgeDescription &description, double sample_rate,
                              const Reporter &report = Reporter(), int32_t host_period = 0);

  void Connect(uint32_t port, float *data);
  void Activate();
  void Run(uint32_t frames);

private:
  BridgePlugin() = default;
  static BridgePlugin *CreateOrThrow(const BridgeDescription &description, double sample_rate,
                                     const Reporter &report, int32_t host_period);
  // Frames of latency: the fixed blocks' one and the pipeline's.
  int32_t Latency() const;
  const BridgeDescription *description_ = nullptr;
  Reporter report_;
  std::unique_ptr<BlockRenderer> engine_;
  Reblocker reblocker_;
  std::vector<float *> connected_;     // by port index
  std::vector<int32_t> role_;          // by port index: ordinal among its kind
  std::vector<const float *> host_in_; // by audio input ordinal
  std::vector<float *> host_out_;      // by audio output ordinal
  std::vector<float> controls_;        // by control ordinal: the values last seen
  std::vector<int32_t> control_ports_; // by control ordinal: port index
  std::vector<ControlChange> changes_; // since the last hand-over; controls * block at most
  uint32_t change_count_ = 0;
  bool seen_ = false; // the controls were read since activation
  bool ran_ = false;  // the module has rendered since it was opened
  float *latency_port_ = nullptr;
  float *free_wheel_port_ = nullptr;
};

} // namespace sebridge
