// WAV files through libsndfile: block-wise and whole-file reading into mono
// samples, and a writer that streams blocks into a temporary file and only
// puts the result in place when the caller commits it. What a file may ask
// for is bounded before anything is allocated: sizes are 64-bit, buffers
// grow with the block, never with the file's channel count or length.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/sehost/files/writer.h"

namespace sehost {

// Sample formats for written files.
enum class WavFormat { Float32, Pcm16, Pcm24, Pcm32 };

// Parses "float", "pcm16", "pcm24" or "pcm32"; false for anything else.
bool ParseWavFormat(const std::string &text, WavFormat *format);

struct Audio {
  double sample_rate = 0.0;
  int channels = 0;
  std::vector<float> samples; // mono: the channels' mean, in the pins' scale (1.0 = 10 V)
};

// The highest sample rate read or written.
constexpr int kMaxSampleRate = 768000;
// Files with more channels are refused (libsndfile's own limit).
constexpr int kMaxChannels = 1024;
// The longest file read whole (ReadWav): 2^25 frames, 128 MiB of samples.
constexpr int64_t kMaxWholeFrames = int64_t(1) << 25;

// Reads a whole file, mixing it down to mono. False with a readable *error.
bool ReadWav(const std::string &path, Audio *audio, std::string *error);

// Writes a whole mono file in place (through a temporary file).
bool WriteWav(const std::string &path, const std::vector<float> &samples, double sample_rate,
              WavFormat format, std::string *error);

// Reads a file front to back in blocks, mixed down to mono, so that a long
// file never sits in memory whole.
class WavReader {
public:
  WavReader() = default;
  WavReader(const WavReader &) = delete;
  WavReader &operator=(const WavReader &) = delete;
  ~WavReader();

  // Only regular files: a FIFO, device or directory is refused without
  // blocking, and so is a file whose length is unknown.
  bool Open(const std::string &path, std::string *error);
  // A WAV file in memory (libsndfile's virtual I/O); data must outlive the reader.
  bool OpenMemory(const void *data, size_t size, std::string *error);
  double sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  int64_t frames() const { return frames_; }
  // The next `count` frames into mono; past the end of the file, zeros.
  void Read(float *mono, int64_t count);
  // The next `count` frames as they are, channels interleaved; zeros past the end.
  void ReadFrames(float *interleaved, int64_t count);

private:
  bool Accept(void *file, const void *info, const std::string &name, std::string *error);
  struct Memory {
    const unsigned char *data = nullptr;
    int64_t size = 0;
    int64_t position = 0;
  };
  Memory memory_;
  void *file_ = nullptr; // SNDFILE*
  double sample_rate_ = 0.0;
  int channels_ = 0;
  int64_t frames_ = 0;
  std::vector<float> interleaved_;
};

class WavWriter {
public:
  WavWriter() = default;
  WavWriter(const WavWriter &) = delete;
  WavWriter &operator=(const WavWriter &) = delete;
  ~WavWriter(); // discards the temporary file unless Commit() succeeded

  // Opens a temporary file beside path through the one writer (files/
  // writer.h: path may be new or sehost's own earlier WAV, never an input
  // named in `rules`); nothing is written to path itself. The file names
  // sehost as its software (the mark the writer replaces by). With the expected
  // length given, a file past 4 GiB is written as RF64 (a plain WAV header
  // cannot hold its size); rf64() tells.
  bool Open(const std::string &path, double sample_rate, int channels, WavFormat format,
            std::string *error, int64_t expected_frames = -1,
            const TargetRules &rules = TargetRules());
  bool rf64() const { return rf64_; }
  // frames × channels interleaved samples.
  bool Write(const float *samples, int64_t frames, std::string *error);
  // Closes the temporary file (every write and the header checked) and
  // renames it to the target path.
  bool Commit(std::string *error);
  // Only the first step of Commit, for a commit of several results: the
  // file then goes into a ResultSet as result().
  bool Close(std::string *error);
  OutputFile *result() { return out_.get(); }
  // Closes and removes the temporary file.
  void Discard();

private:
  void *file_ = nullptr; // SNDFILE*, writing to out_'s descriptor
  std::string path_;
  std::unique_ptr<OutputFile> out_;
  bool rf64_ = false;
};

} // namespace sehost
