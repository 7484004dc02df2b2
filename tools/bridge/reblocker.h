// Cuts the host's run() calls, whatever their length, into fixed blocks of
// the module's own: host input frames fill the block area, host output
// frames come from the block before, and the blocks a call completes are
// handed on together, up to the area's capacity at a time. The output is
// therefore `block` frames late and does not depend on how the host splits
// its calls. No allocation; header-only so that the 64-bit face, which only
// moves blocks to its helper, uses it too.
#pragma once

#include <stdint.h>
#include <string.h>

namespace sebridge {

constexpr int kMaxAudioPorts = 16;
// Frames a block area holds (at least two blocks): a host's call of up to
// this many frames costs one hand-over.
constexpr int32_t kAreaFrames = 8192;

inline int32_t AreaBlocks(int32_t block) {
  const int32_t blocks = kAreaFrames / block;
  return blocks < 2 ? 2 : blocks;
}

// A control port's new value, from `offset` frames into the first block of
// a hand-over on. The same layout in the 32-bit helper and the 64-bit face.
struct ControlChange {
  uint32_t offset;  // frame within the first block handed over
  uint32_t control; // ordinal among the control ports
  float value;      // in the port's own scale
};
static_assert(sizeof(ControlChange) == 12, "a change is 12 bytes on every target");

class Reblocker {
public:
  // The areas stay the caller's, `block` frames to a block: `blocks` blocks
  // of input, and `blocks` + 1 of output, whose first holds the block
  // rendered last and whose others receive the blocks being rendered.
  void Configure(int32_t block, int32_t blocks, int32_t inputs, float *const *input_area,
                 int32_t outputs, float *const *output_area) {
    block_ = block;
    capacity_ = blocks * block;
    inputs_ = inputs;
    outputs_ = outputs;
    for (int32_t k = 0; k < inputs; ++k) {
      in_[k] = input_area[k];
    }
    for (int32_t k = 0; k < outputs; ++k) {
      out_[k] = output_area[k];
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

  // Frames of the current block already filled: where the next call starts.
  int32_t filled() const { return filled_; }

  // host_in[k] / host_out[k] hold `frames` frames (a null input reads as
  // silence, a null output is skipped). process_blocks(n) renders input
  // blocks 0 to n - 1 into output blocks 1 to n.
  template <class ProcessBlocks>
  void Run(const float *const *host_in, float *const *host_out, uint32_t frames,
           ProcessBlocks process_blocks) {
    uint32_t done = 0;
    while (done < frames) {
      const uint32_t room = static_cast<uint32_t>(capacity_ - filled_);
      const int32_t chunk = static_cast<int32_t>(frames - done < room ? frames - done : room);
      for (int32_t k = 0; k < inputs_; ++k) {
        if (host_in[k]) {
          memcpy(in_[k] + filled_, host_in[k] + done, Bytes(chunk));
        } else {
          memset(in_[k] + filled_, 0, Bytes(chunk));
        }
      }
      const int32_t total = filled_ + chunk;
      const int32_t blocks = total / block_;
      if (blocks > 0) {
        process_blocks(blocks);
      }
      for (int32_t k = 0; k < outputs_; ++k) {
        if (host_out[k]) {
          // The host may process in place: its input frames are already copied.
          memmove(host_out[k] + done, out_[k] + filled_, Bytes(chunk));
        }
      }
      if (blocks > 0) {
        for (int32_t k = 0; k < outputs_; ++k) {
          memcpy(out_[k], out_[k] + blocks * block_, Bytes(block_));
        }
        for (int32_t k = 0; k < inputs_; ++k) {
          memmove(in_[k], in_[k] + blocks * block_, Bytes(total - blocks * block_));
        }
      }
      filled_ = total - blocks * block_;
      done += static_cast<uint32_t>(chunk);
    }
  }

  int32_t latency() const { return block_; }

private:
  static size_t Bytes(int32_t frames) { return sizeof(float) * static_cast<size_t>(frames); }

  int32_t block_ = 0;
  int32_t capacity_ = 0;
  int32_t inputs_ = 0;
  int32_t outputs_ = 0;
  int32_t filled_ = 0;
  float *in_[kMaxAudioPorts] = {};
  float *out_[kMaxAudioPorts] = {};
};

} // namespace sebridge
