// Cuts the host's run() calls, whatever their length, into fixed blocks of
// the module's own: host input frames fill the block's input buffers, host
// output frames come from the previous block's output, and each full block is
// handed on. The output is therefore `block` frames late and does not depend
// on how the host splits its calls. No allocation; header-only so that the
// 64-bit face, which only moves blocks to its helper, uses it too.
#pragma once

#include <stdint.h>
#include <string.h>

namespace sebridge {

constexpr int kMaxAudioPorts = 16;

class Reblocker {
public:
  // The block buffers stay the caller's; `block` frames each.
  void Configure(int32_t block, int32_t inputs, float *const *input_blocks, int32_t outputs,
                 float *const *output_blocks) {
    block_ = block;
    inputs_ = inputs;
    outputs_ = outputs;
    for (int32_t k = 0; k < inputs; ++k) {
      in_[k] = input_blocks[k];
    }
    for (int32_t k = 0; k < outputs; ++k) {
      out_[k] = output_blocks[k];
    }
    Reset();
  }

  // Back to the start: silence until the first block is done.
  void Reset() {
    filled_ = 0;
    for (int32_t k = 0; k < outputs_; ++k) {
      memset(out_[k], 0, sizeof(float) * static_cast<size_t>(block_));
    }
  }

  // host_in[k] / host_out[k] hold `frames` frames (a null input reads as silence,
  // a null output is skipped). process_block() renders the full input block
  // into the output block.
  template <class ProcessBlock>
  void Run(const float *const *host_in, float *const *host_out, uint32_t frames,
           ProcessBlock process_block) {
    uint32_t done = 0;
    while (done < frames) {
      const uint32_t room = static_cast<uint32_t>(block_ - filled_);
      const uint32_t chunk = frames - done < room ? frames - done : room;
      const size_t bytes = sizeof(float) * chunk;
      for (int32_t k = 0; k < inputs_; ++k) {
        if (host_in[k]) {
          memcpy(in_[k] + filled_, host_in[k] + done, bytes);
        } else {
          memset(in_[k] + filled_, 0, bytes);
        }
      }
      for (int32_t k = 0; k < outputs_; ++k) {
        if (host_out[k]) {
          // The host may process in place: its input frames are already copied.
          memmove(host_out[k] + done, out_[k] + filled_, bytes);
        }
      }
      filled_ += static_cast<int32_t>(chunk);
      done += chunk;
      if (filled_ == block_) {
        process_block();
        filled_ = 0;
      }
    }
  }

  int32_t latency() const { return block_; }

private:
  int32_t block_ = 0;
  int32_t inputs_ = 0;
  int32_t outputs_ = 0;
  int32_t filled_ = 0;
  float *in_[kMaxAudioPorts] = {};
  float *out_[kMaxAudioPorts] = {};
};

} // namespace sebridge
