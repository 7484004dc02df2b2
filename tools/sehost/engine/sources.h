// The sources a patch reads: WAV files, read ahead in large chunks so that a
// render at small blocks makes few read calls, and signals made in memory.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/engine/patch_graph.h"

namespace sehost {

class WavSource : public SourceStream {
public:
  // Takes an opened reader; with mixdown, one channel: the mean of the file's.
  WavSource(std::unique_ptr<WavReader> reader, bool mixdown);
  int channels() const override { return channels_; }
  int64_t frames() const override { return reader_->frames(); }
  void Read(float *interleaved, int64_t count) override;

  // Samples read from the file at once.
  static constexpr int64_t kChunkSamples = 1 << 16;

private:
  std::unique_ptr<WavReader> reader_;
  bool mixdown_;
  int channels_;
  std::vector<float> chunk_;
  int64_t chunk_frames_ = 0; // frames in chunk_
  int64_t position_ = 0;     // the next frame of chunk_ to hand out
};

// Samples already in memory, channels interleaved.
class MemorySource : public SourceStream {
public:
  MemorySource(std::vector<float> samples, int channels);
  int channels() const override { return channels_; }
  int64_t frames() const override { return frames_; }
  void Read(float *interleaved, int64_t count) override;

private:
  std::vector<float> samples_;
  int channels_;
  int64_t frames_;
  int64_t position_ = 0;
};

// A control source's samples: each step's value from its frame on, with no
// end (it lasts as long as the render).
class StepSource : public SourceStream {
public:
  explicit StepSource(std::vector<SourceStep> steps);
  int channels() const override { return 1; }
  int64_t frames() const override { return INT64_MAX; }
  void Read(float *interleaved, int64_t count) override;

private:
  std::vector<SourceStep> steps_;
  size_t next_ = 0; // the step still to come
  float value_ = 0.0f;
  int64_t position_ = 0;
};

} // namespace sehost
