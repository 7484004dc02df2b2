// WAV files through libsndfile: whole-file reading into mono samples, and a
// writer that streams blocks into a temporary file and only puts the result
// in place when the caller commits it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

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

  bool Open(const std::string &path, std::string *error);
  double sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  int64_t frames() const { return frames_; }
  // The next `count` frames into mono; past the end of the file, zeros.
  void Read(float *mono, int64_t count);

private:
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

  // Opens a temporary file beside path; nothing is written to path itself.
  bool Open(const std::string &path, double sample_rate, int channels, WavFormat format,
            std::string *error);
  // frames × channels interleaved samples.
  bool Write(const float *samples, int64_t frames, std::string *error);
  // Closes the temporary file and renames it to the target path.
  bool Commit(std::string *error);
  // Closes and removes the temporary file.
  void Discard();

private:
  void *file_ = nullptr; // SNDFILE*
  std::string path_;
  std::string temp_path_;
};

} // namespace sehost
