// The plugin's side of a helper process: starts the 32-bit helper with the
// module, hands it the blocks of one host call at a time through shared
// memory (one round trip per call) and waits for the answer with a deadline,
// a generous one while the host free-wheels. It hands over the calling
// thread's scheduling class and priority with each call. A watchdog thread
// notices a helper that dies or misses its deadline, reports it once, and
// starts a new one; meanwhile the blocks are silent. The audio thread only
// copies, stores atomics and makes futex and scheduling-query calls: no
// allocation, no lock, no pipe.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/bridge/block_renderer.h"
#include "tools/bridge/bridge_description.h"
#include "tools/bridge/helper_protocol.h"
#include "tools/bridge/reblocker.h"

namespace sebridge {

class HelperLink : public BlockRenderer {
public:
  // Starts the helper named in the description and waits until its module
  // is open; null with *error when that fails. deadline_ns bounds each block.
  static std::unique_ptr<HelperLink> Start(const BridgeDescription &description,
                                           const std::string &description_path, double sample_rate,
                                           int64_t deadline_ns, std::string *error,
                                           const Reporter &report = Reporter());
  ~HelperLink() override; // stops the watchdog and the helper

  int32_t block() const override { return static_cast<int32_t>(shared_->block); }
  int32_t area_blocks() const override { return static_cast<int32_t>(shared_->area_blocks); }
  int32_t audio_inputs() const override { return static_cast<int32_t>(shared_->inputs); }
  int32_t audio_outputs() const override { return static_cast<int32_t>(shared_->outputs); }
  int32_t controls() const override { return static_cast<int32_t>(shared_->controls); }
  // The areas are the shared memory itself.
  float *const *input_areas() override { return inputs_.data(); }
  float *const *output_areas() override { return outputs_.data(); }

  // Renders through the helper, or gives silence when it is not there in time.
  void ProcessBlocks(int32_t count, const ControlChange *changes, uint32_t change_count) override;
  bool Reset(std::string *error) override;
  void SetFreeWheeling(bool on) override { free_wheeling_ = on; }

  pid_t helper_pid() const { return pid_.load(); }
  uint32_t restarts() const { return restarts_.load(); }
  uint32_t failures() const { return failures_.load(); }

private:
  // state_ holds a State in its low two bits and, above them, the number of
  // the helper it is about, so that a failure seen with an old helper cannot
  // fail the new one.
  enum State : uint32_t { kRunning, kFailed, kStopping };
  static uint32_t StateOf(uint32_t word) { return word & 3u; }
  HelperLink() = default;
  bool Spawn(std::string *error);
  void Reap();
  void Watch();
  void Silence(int32_t count);
  // Waits until the helper answers request `asked` or `timeout_ns` passes,
  // or the helper `word` speaks of is given up; true when it answered.
  bool AwaitAnswer(uint32_t asked, uint32_t word, int64_t timeout_ns);
  void Failed(uint32_t word);

  BridgeDescription description_;
  std::string description_path_;
  std::string helper_path_;
  double sample_rate_ = 0.0;
  int64_t deadline_ns_ = 0;
  Reporter report_;
  bool free_wheeling_ = false;
  std::atomic<bool> sched_report_due_{false}; // the audio thread saw a refusal
  bool sched_reported_ = false;               // the audio thread's: this instance saw it
  int memfd_ = -1;
  int wake_fd_ = -1; // eventfd: the audio thread tells the watchdog about a missed block
  int pidfd_ = -1;
  HelperShared *shared_ = nullptr;
  size_t bytes_ = 0;
  std::atomic<pid_t> pid_{-1};
  std::atomic<uint32_t> state_{kRunning};
  std::atomic<uint32_t> restarts_{0};
  std::atomic<uint32_t> failures_{0};
  std::vector<std::vector<float>> storage_; // the plugin's own blocks
  std::vector<float *> inputs_;
  std::vector<float *> outputs_;
  std::thread watchdog_;
};

} // namespace sebridge
