/*
 * Feeds a render with interleaved samples from a file, from memory or from a list of timed values.
 * Each source keeps its own position, so successive Read calls continue where the last one
 * stopped, whatever their sizes, and nothing rewinds. The caller's buffer must hold count times
 * channels() floats.
 */
#include "tools/sehost/engine/sources.h"

#include <string.h>

#include <algorithm>

namespace sehost {

WavSource::WavSource(std::unique_ptr<WavReader> reader, bool mixdown)
    : reader_(std::move(reader)), mixdown_(mixdown),
      channels_(mixdown ? 1 : std::max(reader_->channels(), 1)) {
  // Whole frames only, and at least one: three channels give 21845 frames, or 65535 samples, so no
  // frame straddles two chunks.
  chunk_.assign(static_cast<size_t>(std::max<int64_t>(kChunkSamples / channels_, 1) * channels_),
                0.0f);
}

void WavSource::Read(float *interleaved, int64_t count) {
  const int64_t channels = channels_;
  const int64_t capacity = static_cast<int64_t>(chunk_.size()) / channels;
  while (count > 0) {
    // Both start at 0, so the first call fills the chunk too.
    if (position_ == chunk_frames_) {
      if (mixdown_) {
        reader_->Read(chunk_.data(), capacity);
      } else {
        reader_->ReadFrames(chunk_.data(), capacity);
      }
      chunk_frames_ = capacity;
      position_ = 0;
    }
    const int64_t take = std::min(count, chunk_frames_ - position_);
    memcpy(interleaved, chunk_.data() + position_ * channels,
           static_cast<size_t>(take * channels) * sizeof(float));
    interleaved += take * channels;
    position_ += take;
    count -= take;
  }
}

MemorySource::MemorySource(std::vector<float> samples, int channels)
    : samples_(std::move(samples)), channels_(std::max(channels, 1)),
      frames_(static_cast<int64_t>(samples_.size()) / channels_) {}

void MemorySource::Read(float *interleaved, int64_t count) {
  const int64_t take = std::max<int64_t>(std::min(count, frames_ - position_), 0);
  if (take > 0) {
    memcpy(interleaved, samples_.data() + position_ * channels_,
           static_cast<size_t>(take * channels_) * sizeof(float));
  }
  std::fill(interleaved + take * channels_, interleaved + count * channels_, 0.0f);
  position_ += take;
}

StepSource::StepSource(std::vector<SourceStep> steps) : steps_(std::move(steps)) {}

void StepSource::Read(float *interleaved, int64_t count) {
  const int64_t end = position_ + count;
  while (position_ < end) {
    // Of several steps due by now, the last wins. With steps at 0 and 100, a 64-frame read from 64
    // fills 36 old values, then 28 new ones.
    for (; next_ < steps_.size() && steps_[next_].frame <= position_; ++next_) {
      value_ = static_cast<float>(steps_[next_].value);
    }
    const int64_t until = next_ < steps_.size() ? std::min(end, steps_[next_].frame) : end;
    std::fill(interleaved, interleaved + (until - position_), value_);
    interleaved += until - position_;
    position_ = until;
  }
}

} // namespace sehost
