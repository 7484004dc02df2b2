/*
 * Reads WAV files as mono floats and writes them through libsndfile, so that a target path gets a
 * new file only once that file is finished. A WavReader has to be opened before Read, which goes
 * on from where the last call stopped. A WavWriter works on a temporary file from Open on; Commit
 * closes it and renames it to the target, while Discard, also called by the destructor, removes
 * it. ReadWav and WriteWav do a whole file in one call.
 */
#include "tools/sehost/wav_file.h"

#include <sndfile.h>
#include <stdio.h>

#include <filesystem>
#include <system_error>

#include "tools/sehost/temp_files.h"

namespace sehost {

namespace {

int SndfileFormat(WavFormat format) {
  switch (format) {
  case WavFormat::Pcm16:
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  case WavFormat::Pcm24:
    return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  case WavFormat::Pcm32:
    return SF_FORMAT_WAV | SF_FORMAT_PCM_32;
  // Float32 leaves the switch for the return at the end, which also serves a value outside the
  // enumeration.
  case WavFormat::Float32:
    break;
  }
  return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
}

SNDFILE *AsFile(void *file) { return static_cast<SNDFILE *>(file); }

} // namespace

bool ParseWavFormat(const std::string &text, WavFormat *format) {
  static const struct {
    const char *name;
    WavFormat format;
  } kFormats[] = {{"float", WavFormat::Float32},
                  {"pcm16", WavFormat::Pcm16},
                  {"pcm24", WavFormat::Pcm24},
                  {"pcm32", WavFormat::Pcm32}};
  // The match is exact, capitals included, and *format keeps its value when no name fits.
  for (const auto &entry : kFormats) {
    if (text == entry.name) {
      *format = entry.format;
      return true;
    }
  }
  return false;
}

WavReader::~WavReader() {
  if (file_) {
    sf_close(AsFile(file_));
  }
}

bool WavReader::Open(const std::string &path, std::string *error) {
  SF_INFO info = {};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  // With no handle to ask, sf_strerror(nullptr) gives the reason the open failed.
  if (!file) {
    *error = "cannot read WAV file '" + path + "': " + sf_strerror(nullptr);
    return false;
  }
  // Read divides by the channel count, so it must be at least 1. The handle is closed here because
  // file_ is not set yet and the destructor would not see it.
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    *error = "cannot read WAV file '" + path + "': no audio in it";
    return false;
  }
  file_ = file;
  sample_rate_ = info.samplerate;
  channels_ = info.channels;
  frames_ = info.frames;
  return true;
}

void WavReader::Read(float *mono, int64_t count) {
  // Counts are in frames, so two channels need 2 * count values. Each frame becomes the mean of
  // its channels: 0.5 and 0.25 give 0.375.
  interleaved_.resize(static_cast<size_t>(count * channels_));
  const sf_count_t got = sf_readf_float(AsFile(file_), interleaved_.data(), count);
  for (int64_t k = 0; k < count; ++k) {
    // Past the end of the file the rest is silence, so the caller's buffer is filled to count in
    // any case.
    if (k >= got) {
      mono[k] = 0.0f;
      continue;
    }
    double sum = 0.0;
    for (int c = 0; c < channels_; ++c) {
      sum += interleaved_[static_cast<size_t>(k * channels_ + c)];
    }
    mono[k] = static_cast<float>(sum / channels_);
  }
}

bool ReadWav(const std::string &path, Audio *audio, std::string *error) {
  WavReader reader;
  if (!reader.Open(path, error)) {
    return false;
  }
  audio->sample_rate = reader.sample_rate();
  // The file's own channel count, although the samples below are already mixed to one.
  audio->channels = reader.channels();
  audio->samples.assign(static_cast<size_t>(reader.frames()), 0.0f);
  reader.Read(audio->samples.data(), reader.frames());
  return true;
}

bool WriteWav(const std::string &path, const std::vector<float> &samples, double sample_rate,
              WavFormat format, std::string *error) {
  WavWriter writer;
  // The first step that fails stops the chain, and the writer's destructor then removes the
  // temporary file.
  return writer.Open(path, sample_rate, 1, format, error) &&
         writer.Write(samples.data(), static_cast<int64_t>(samples.size()), error) &&
         writer.Commit(error);
}

WavWriter::~WavWriter() { Discard(); }

bool WavWriter::Open(const std::string &path, double sample_rate, int channels, WavFormat format,
                     std::string *error) {
  // A writer can be used again: a file still open and not committed is dropped first.
  Discard();
  path_ = path;
  temp_path_ = CreateTempBeside(path, error);
  if (temp_path_.empty()) {
    return false;
  }
  SF_INFO info = {};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = channels;
  info.format = SndfileFormat(format);
  SNDFILE *file = sf_open(temp_path_.c_str(), SFM_WRITE, &info);
  if (!file) {
    *error = "cannot write WAV file '" + path + "': " + sf_strerror(nullptr);
    DiscardTemp(temp_path_);
    temp_path_.clear();
    return false;
  }
  // Integer formats clip out-of-range samples instead of wrapping them round.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  file_ = file;
  return true;
}

bool WavWriter::Write(const float *samples, int64_t frames, std::string *error) {
  // Counted in frames: samples must hold frames times the channel count. After a failure the file
  // stays open until Commit or Discard.
  if (sf_writef_float(AsFile(file_), samples, frames) != frames) {
    *error = "cannot write WAV file '" + path_ + "': " + sf_strerror(AsFile(file_));
    return false;
  }
  return true;
}

bool WavWriter::Commit(std::string *error) {
  if (!file_) {
    *error = "no WAV file open";
    return false;
  }
  // Closing writes out what is still pending, so a failure here means an incomplete file that must
  // not reach the target. file_ is cleared at once, as the handle is gone either way and Discard
  // must not close it again.
  const int closed = sf_close(AsFile(file_));
  file_ = nullptr;
  if (closed != 0) {
    *error = "cannot write WAV file '" + path_ + "': " + sf_error_number(closed);
    Discard();
    return false;
  }
  const bool committed = CommitTemp(temp_path_, path_, error);
  // CommitTemp has renamed the file or, on failure, removed it, so there is nothing left for
  // Discard.
  temp_path_.clear();
  return committed;
}

void WavWriter::Discard() {
  // Closed before it is deleted, since Windows does not normally delete an open file. Both parts
  // clear what they handled, so a second call does nothing.
  if (file_) {
    sf_close(AsFile(file_));
    file_ = nullptr;
  }
  if (!temp_path_.empty()) {
    DiscardTemp(temp_path_);
    temp_path_.clear();
  }
}

} // namespace sehost
