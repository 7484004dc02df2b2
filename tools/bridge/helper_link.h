// The plugin's side of the helper process: every instance of one bundle in
// a host process is a slot of one helper group, up to kGroupSlots instances
// per helper, so that a host calling its instances one after another wakes
// the helper once per period, not once per instance. An instance hands the
// helper the blocks of one host call at a time through its slot (one round
// trip per call) and waits for the answer with a deadline, a generous one
// while the host free-wheels. It hands over the calling thread's scheduling
// class and priority with each call. The group's watchdog thread notices a
// helper that dies or misses a deadline, reports it once, and starts a new
// one that opens every instance's module afresh; meanwhile the blocks are
// silent. The audio thread only copies, stores atomics and makes futex,
// thread-id and scheduling-query calls: no allocation, no lock, no pipe.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/bridge/block_renderer.h"
#include "tools/bridge/bridge_description.h"
#include "tools/bridge/helper_protocol.h"
#include "tools/bridge/reblocker.h"

namespace sebridge {

class HelperGroup;

class HelperLink : public BlockRenderer {
public:
  // Joins the helper group of this description (starting its helper when
  // there is none with a free slot) and opens the module there; null with
  // *error when that fails. deadline_ns bounds each call.
  static std::unique_ptr<HelperLink> Start(const BridgeDescription &description,
                                           const std::string &description_path, double sample_rate,
                                           int64_t deadline_ns, std::string *error,
                                           const Reporter &report = Reporter());
  ~HelperLink() override; // closes the module; the last instance of a group stops its helper

  int32_t block() const override;
  int32_t area_blocks() const override;
  int32_t audio_inputs() const override { return static_cast<int32_t>(inputs_.size()); }
  int32_t audio_outputs() const override { return static_cast<int32_t>(outputs_.size()); }
  int32_t controls() const override;
  // The areas are the slot's shared memory itself.
  float *const *input_areas() override { return inputs_.data(); }
  float *const *output_areas() override { return outputs_.data(); }

  // Renders through the helper, or gives silence when it is not there in time.
  void ProcessBlocks(int32_t count, const ControlChange *changes, uint32_t change_count) override;
  bool Reset(std::string *error) override;
  void SetFreeWheeling(bool on) override { free_wheeling_ = on; }

  // Of the group's helper: its process, how often a new one was started and
  // how often one failed.
  pid_t helper_pid() const;
  uint32_t restarts() const;
  uint32_t failures() const;

private:
  HelperLink() = default;
  void Silence(int32_t count);

  std::shared_ptr<HelperGroup> group_;
  uint32_t slot_ = 0;
  HelperSlotShared *shared_ = nullptr;
  int64_t deadline_ns_ = 0;
  bool free_wheeling_ = false;
  bool sched_reported_ = false; // the audio thread's: this instance saw a refusal
  std::vector<float *> inputs_;
  std::vector<float *> outputs_;
};

} // namespace sebridge
