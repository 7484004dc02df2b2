// The plugin's side of the helper process: every instance of one bundle in
// a host process is a slot of one helper group, up to kGroupSlots instances
// per helper, so that a host calling its instances one after another wakes
// the helper once per period, not once per instance. An instance hands the
// helper the blocks of one host call at a time through its slot (one hand-
// over per call), with the calling thread's scheduling class and priority.
//
// Two routes. Synchronous (no pipeline): each call waits for its own answer,
// up to the deadline. Pipelined (a depth of D blocks): the output is D
// blocks later, so a call returns the blocks the helper made of earlier
// calls and does not wait for its own; the answer to the last call is due
// at the next one, which waits for it an eighth of its own length at most
// and otherwise plays those blocks as silence (a late period, counted and
// reported once per stretch). A call of more blocks than D, and every call
// while the host free-wheels, waits for its own answer, so that nothing is
// lost in an export; the output is the same either way.
//
// The group's watchdog thread notices a helper that dies or misses the
// deadline, reports it once, and starts a new one that opens every
// instance's module afresh; meanwhile the blocks are silent. The audio
// thread only copies, stores atomics and makes futex, clock, eventfd,
// thread-id and scheduling-query calls: no allocation, no lock, no pipe.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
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
  // *error when that fails. deadline_ns bounds the time a hand-over may go
  // unanswered; pipeline_blocks is the depth D (0: the synchronous route;
  // at most area_blocks()).
  static std::unique_ptr<HelperLink> Start(const BridgeDescription &description,
                                           const std::string &description_path, double sample_rate,
                                           int64_t deadline_ns, std::string *error,
                                           const Reporter &report = Reporter(),
                                           int32_t pipeline_blocks = 0);
  ~HelperLink() override; // closes the module; the last instance of a group stops its helper

  int32_t block() const override;
  int32_t area_blocks() const override;
  int32_t audio_inputs() const override { return static_cast<int32_t>(inputs_.size()); }
  int32_t audio_outputs() const override { return static_cast<int32_t>(outputs_.size()); }
  int32_t controls() const override;
  int32_t pipeline_blocks() const override { return depth_; }
  // The areas are this instance's own; a hand-over copies them to and from
  // the slot's shared memory, which the helper may still be using.
  float *const *input_areas() override { return inputs_.data(); }
  float *const *output_areas() override { return outputs_.data(); }
  // The slot's input areas in the shared memory, where the helper reads.
  float *const *slot_input_areas() { return shared_inputs_.data(); }

  // Renders through the helper, or gives silence when it is not there in time.
  void ProcessBlocks(int32_t count, const ControlChange *changes, uint32_t change_count) override;
  bool Reset(std::string *error) override;
  void SetFreeWheeling(bool on) override { free_wheeling_ = on; }
  // The longest a pipelined call waits for an answer that is due; below 0
  // (the default), an eighth of the call's own length. Tests that call
  // faster than real time set it, so that timing does not decide their bits.
  void SetLateBound(int64_t wait_ns) { late_bound_ns_ = wait_ns; }

  // Of the group's helper: its process, how often a new one was started and
  // how often one failed.
  pid_t helper_pid() const;
  uint32_t restarts() const;
  uint32_t failures() const;
  // Periods (calls) of this instance given as silence because the helper
  // had not answered in time or was not there.
  uint32_t silent_periods() const { return silent_periods_.load(std::memory_order_relaxed); }

private:
  HelperLink() = default;
  // Hands this call's blocks to the helper; the request word answered before.
  uint32_t Hand(int32_t count, const ControlChange *changes, uint32_t change_count, uint32_t word,
                bool pipelined);
  // Waits up to wait_ns for the answer to the hand-over still out, and
  // queues its blocks (silence when it does not come); true when it came.
  bool Collect(int64_t wait_ns);
  // The longest a call may wait for an answer, by route.
  int64_t WaitNs(int32_t count, bool own) const;
  // A silent period: counted, and reported once per stretch when `late`
  // (the helper runs, but has not answered in time).
  void QueueSilence(int32_t count, bool late);
  bool AwaitOut(int64_t wait_ns);
  // Off the audio thread: the hand-over still out answered, or the helper
  // given up as hung, so that the slot's module may be closed or reset.
  void Settle();
  void Queue(float *const *from, int32_t count);
  void Dequeue(int32_t count);
  void Restart(); // the queue back to its depth of silence, nothing out

  std::shared_ptr<HelperGroup> group_;
  uint32_t slot_ = 0;
  HelperSlotShared *shared_ = nullptr;
  int64_t deadline_ns_ = 0;
  double rate_ = 0.0;
  int32_t depth_ = 0; // D: blocks the output comes after the hand-over
  int64_t late_bound_ns_ = -1;
  bool free_wheeling_ = false;
  bool sched_reported_ = false; // the audio thread's: this instance saw a refusal
  std::vector<float *> shared_inputs_, shared_outputs_; // the slot's areas
  std::vector<std::vector<float>> storage_;             // this side's areas and queues
  std::vector<float *> inputs_, outputs_, queues_;
  // The queue: the blocks rendered (or silent) and not yet played, from
  // block head_ of a ring of depth_ + area_blocks() blocks.
  int32_t head_ = 0, queued_ = 0;
  // The hand-over still out: its blocks, its helper's state word, its
  // request word, when it went, and whether its blocks are queued as
  // silence already.
  bool out_ = false, abandoned_ = false;
  int32_t out_blocks_ = 0;
  uint32_t out_word_ = 0, out_asked_ = 0;
  int64_t out_since_ns_ = 0;
  bool late_ = false; // in a stretch of silent periods
  std::atomic<uint32_t> silent_periods_{0};
};

} // namespace sebridge
