/*
 * Reads and writes WAV files through libsndfile. A reader opens a path or a block of memory; both
 * ways end in Accept, which checks what the header claims before the reader keeps the handle. Read
 * then mixes the channels to mono while ReadFrames leaves them interleaved, and both give silence
 * past the end. A writer goes through Open, Write and Commit: samples go to the descriptor of an
 * OutputFile, and only Commit makes the result final, whereas Discard or destruction drops it.
 * ReadWav and WriteWav wrap these steps for whole signals in memory.
 */
#include "tools/sehost/audio/wav_file.h"

#include "tools/sehost/files/file_checks.h"

#include <errno.h>
#include <math.h>
#include <sndfile.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
  case WavFormat::Float32:
    break;
  }
  return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
}

// Must agree with SndfileFormat, since WavWriter::Open derives the size of the data from it when
// it chooses the container.
int64_t BytesPerSample(WavFormat format) {
  switch (format) {
  case WavFormat::Pcm16:
    return 2;
  case WavFormat::Pcm24:
    return 3;
  case WavFormat::Pcm32:
  case WavFormat::Float32:
    break;
  }
  return 4;
}

SNDFILE *AsFile(void *file) { return static_cast<SNDFILE *>(file); }

} // namespace

// The match is exact, case included; on failure *format keeps its value.
bool ParseWavFormat(const std::string &text, WavFormat *format) {
  static const struct {
    const char *name;
    WavFormat format;
  } kFormats[] = {{"float", WavFormat::Float32},
                  {"pcm16", WavFormat::Pcm16},
                  {"pcm24", WavFormat::Pcm24},
                  {"pcm32", WavFormat::Pcm32}};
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
  SNDFILE *file = nullptr;
#if defined(_WIN32)
  std::error_code code;
  // With an error code given, a failed query does not throw but returns false, so a missing file
  // takes this branch too.
  if (!std::filesystem::is_regular_file(FsPath(path), code)) {
    *error = "cannot read WAV file '" + path + "': it is missing or not a regular file";
    return false;
  }
  file = sf_open(path.c_str(), SFM_READ, &info);
#else
  // Non-blocking, so that a FIFO without a writer does not hang the open;
  // the type is checked on the open file itself.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read WAV file '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    // libsndfile has not taken the descriptor yet, so it must be closed here.
    close(fd);
    *error = "cannot read WAV file '" + path + "': not a regular file";
    return false;
  }
  // Only the open needed the flag; reads go back to blocking.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // SF_TRUE hands the descriptor over: sf_close on this handle closes it as well.
  file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
#endif
  if (!file) {
    *error = "cannot read WAV file '" + path + "': " + sf_strerror(nullptr);
    return false;
  }
  return Accept(file, &info, "WAV file '" + path + "'", error);
}

// The data is not copied, so it must stay in place as long as the reader is used. libsndfile also
// keeps the address of memory_, so the reader itself must not move while open.
bool WavReader::OpenMemory(const void *data, size_t size, std::string *error) {
  memory_.data = static_cast<const unsigned char *>(data);
  memory_.size = static_cast<int64_t>(size);
  memory_.position = 0;
  static SF_VIRTUAL_IO io = {
      [](void *user) -> sf_count_t { return static_cast<Memory *>(user)->size; },
      [](sf_count_t offset, int whence, void *user) -> sf_count_t {
        Memory *m = static_cast<Memory *>(user);
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : m->size;
        // Refuses a target before the start or past the 64-bit range, without overflowing in the
        // test. In 100 bytes, an offset of -100 from the end gives position 0, and -101 gives -1.
        // A position past the end is allowed; reads there return 0.
        if (offset < -base || offset > INT64_MAX - base) {
          return -1;
        }
        m->position = base + offset;
        return m->position;
      },
      [](void *out, sf_count_t count, void *user) -> sf_count_t {
        Memory *m = static_cast<Memory *>(user);
        // A read near the end is cut short: at position 96 of 100, a request for 10 bytes gives 4.
        const sf_count_t left = m->position < m->size ? m->size - m->position : 0;
        const sf_count_t n = count < left ? count : left;
        if (n > 0) {
          memcpy(out, m->data + m->position, static_cast<size_t>(n));
          m->position += n;
        }
        return n;
      },
      [](const void *, sf_count_t, void *) -> sf_count_t { return 0; },
      [](void *user) -> sf_count_t { return static_cast<Memory *>(user)->position; }};
  SF_INFO info = {};
  SNDFILE *file = sf_open_virtual(&io, SFM_READ, &info, &memory_);
  if (!file) {
    *error = std::string("cannot read WAV data: ") + sf_strerror(nullptr);
    return false;
  }
  return Accept(file, &info, "WAV data", error);
}

namespace {

// The containers sehost reads: WAV, in its extensible and RF64 forms.
bool IsWavContainer(int format) {
  // The format word also holds the sample encoding and byte order; the mask leaves the container
  // alone.
  const int container = format & SF_FORMAT_TYPEMASK;
  return container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_RF64;
}

// "an AIFF file", as libsndfile names the container.
std::string ContainerName(int format) {
  SF_FORMAT_INFO known = {};
  known.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &known, sizeof known) == 0 && known.name) {
    return std::string("a file of the format \"") + known.name + "\"";
  }
  return "a file of another format";
}

} // namespace

// Takes over the handle in either case: it is closed on refusal and kept on success. The reader's
// fields change only on success, and the first check that fails gives the message.
bool WavReader::Accept(void *file, const void *opened_info, const std::string &name,
                       std::string *error) {
  const SF_INFO &info = *static_cast<const SF_INFO *>(opened_info);
  std::string problem;
  if (info.channels < 1 || info.samplerate < 1) {
    problem = "no audio in it";
  } else if (info.channels > kMaxChannels) {
    problem =
        std::to_string(info.channels) + " channels (at most " + std::to_string(kMaxChannels) + ")";
  } else if (info.frames < 0 || info.frames == SF_COUNT_MAX) {
    // Callers size buffers and loops by the frame count, so a file without a usable one is refused
    // here.
    problem = "its length is unknown (a stream?)";
  } else if (info.samplerate > kMaxSampleRate) {
    problem = "its sample rate, " + std::to_string(info.samplerate) +
              " Hz, lies past the 768000 Hz that sehost renders and writes";
  } else if (!IsWavContainer(info.format)) {
    problem = "it is " + ContainerName(info.format) +
              ", not WAV: sehost reads WAV files (RF64 and WAVE_FORMAT_EXTENSIBLE included) only";
  }
  if (!problem.empty()) {
    sf_close(AsFile(file));
    *error = "cannot read " + name + ": " + problem;
    return false;
  }
  file_ = file;
  sample_rate_ = info.samplerate;
  channels_ = info.channels;
  frames_ = info.frames;
  return true;
}

// Each output sample is the mean of the frame's channels. Exactly count samples are written, with
// zeros once the file ends or when none is open.
void WavReader::Read(float *mono, int64_t count) {
  // At most kChunkSamples interleaved samples at a time, whatever the channel
  // count and the block: the buffer never grows with what a file claims.
  constexpr int64_t kChunkSamples = 65536;
  // Whole frames only: stereo gives 32768 frames a chunk, six channels 10922, or 65532 samples.
  const int64_t chunk_frames = std::max<int64_t>(1, kChunkSamples / std::max(channels_, 1));
  interleaved_.resize(static_cast<size_t>(chunk_frames * std::max(channels_, 1)));
  int64_t done = 0;
  bool ended = !file_;
  while (done < count) {
    const int64_t want = std::min(chunk_frames, count - done);
    const sf_count_t got = ended ? 0 : sf_readf_float(AsFile(file_), interleaved_.data(), want);
    // A short read marks the end, and libsndfile is not asked again in this call. With 100 frames
    // left and 1000 wanted in one chunk, samples 100 to 999 become zero.
    ended = ended || got < want;
    for (int64_t k = 0; k < want; ++k) {
      if (k >= got) {
        mono[done + k] = 0.0f;
        continue;
      }
      // The mean, not the sum, keeps the mix within the range of its channels: 1.0 and 0.5 give
      // 0.75.
      double sum = 0.0;
      for (int c = 0; c < channels_; ++c) {
        sum += interleaved_[static_cast<size_t>(k * channels_ + c)];
      }
      mono[done + k] = static_cast<float>(sum / channels_);
    }
    done += want;
  }
}

// The buffer must hold count times the channel count, as libsndfile writes straight into it. If a
// stereo file yields 500 of 512 frames, values 1000 to 1023 are zeroed.
void WavReader::ReadFrames(float *interleaved, int64_t count) {
  const int64_t got = file_ ? sf_readf_float(AsFile(file_), interleaved, count) : 0;
  const int64_t from = std::max<int64_t>(got, 0) * std::max(channels_, 1);
  std::fill(interleaved + from, interleaved + count * std::max(channels_, 1), 0.0f);
}

bool ReadWav(const std::string &path, Audio *audio, std::string *error) {
  WavReader reader;
  if (!reader.Open(path, error)) {
    return false;
  }
  // Checked before the buffer is allocated, because the count comes from the file's header.
  if (reader.frames() > kMaxWholeFrames) {
    *error = "cannot read WAV file '" + path + "' whole: " + std::to_string(reader.frames()) +
             " frames (at most " + std::to_string(kMaxWholeFrames) + ")";
    return false;
  }
  audio->sample_rate = reader.sample_rate();
  // This is the file's own channel count, although samples holds the mono mix.
  audio->channels = reader.channels();
  audio->samples.assign(static_cast<size_t>(reader.frames()), 0.0f);
  reader.Read(audio->samples.data(), reader.frames());
  return true;
}

// The chain stops at the first failure, and the writer's destructor then drops the unfinished
// result. The frame count is known in advance, so Open can choose the right container.
bool WriteWav(const std::string &path, const std::vector<float> &samples, double sample_rate,
              WavFormat format, std::string *error) {
  WavWriter writer;
  const int64_t frames = static_cast<int64_t>(samples.size());
  return writer.Open(path, sample_rate, 1, format, error, frames) &&
         writer.Write(samples.data(), frames, error) && writer.Commit(error);
}

WavWriter::~WavWriter() { Discard(); }

bool WavWriter::Open(const std::string &path, double sample_rate, int channels, WavFormat format,
                     std::string *error, int64_t expected_frames, const TargetRules &rules) {
  // Opening again drops an earlier result that was not committed.
  Discard();
  path_ = path;
  // Written as a negated range so that NaN, which fails every comparison, is refused too. The rate
  // must be whole because SF_INFO holds it as an int.
  if (!(sample_rate >= 1.0 && sample_rate <= 768000.0 && sample_rate == floor(sample_rate)) ||
      channels < 1 || channels > kMaxChannels) {
    *error = "cannot write WAV file '" + path + "': a sample rate of 1 to 768000 Hz, whole, and " +
             "1 to " + std::to_string(kMaxChannels) + " channels";
    return false;
  }
  SF_INFO info = {};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = channels;
  info.format = SndfileFormat(format);
  // A plain WAV header counts bytes in 32 bits; leave room for the header.
  const int64_t bytes_per_frame = static_cast<int64_t>(channels) * BytesPerSample(format);
  constexpr int64_t kPlainWavData = 0xFFFFFFFFll - 4096;
  // Dividing the limit avoids overflow in a product of frames and bytes. Stereo float takes 8
  // bytes a frame, so up to 536870399 frames stay plain WAV and one more makes it RF64. An
  // expected count of zero or less also means plain WAV.
  rf64_ = expected_frames > 0 && expected_frames > kPlainWavData / bytes_per_frame;
  if (rf64_) {
    // Swaps the container bits only; the sample encoding stays.
    info.format = (info.format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;
  }
  out_.reset(new OutputFile);
  if (!out_->Open({"-o", path}, ResultKind::Audio, rules, error)) {
    out_.reset();
    return false;
  }
  // The descriptor stays the writer's: libsndfile does not close it.
  SNDFILE *file = sf_open_fd(out_->fd(), SFM_WRITE, &info, SF_FALSE);
  if (!file) {
    *error = "cannot write WAV file '" + path + "': " + sf_strerror(nullptr);
    Discard();
    return false;
  }
  // No PEAK chunk: it stamps the time of writing, so that the same render
  // would give another file a second later. Set before any audio.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // sehost's mark, set before any audio so that the LIST/INFO chunk that
  // holds it comes before the data (the writer's Commit checks it there).
  if (sf_set_string(file, SF_STR_SOFTWARE, kSoftwareMark) != 0) {
    *error = "cannot write WAV file '" + path + "': " + sf_strerror(file);
    // file_ is not set yet, so Discard would not close this handle. It has to go first, while the
    // descriptor it writes to is still open.
    sf_close(file);
    Discard();
    return false;
  }
  // Integer formats clip out-of-range samples instead of wrapping them round.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  file_ = file;
  return true;
}

// Needs a successful Open. The samples are interleaved, and a partial write counts as failure.
// Clearing errno first keeps an older EFBIG from being taken for this call's error.
bool WavWriter::Write(const float *samples, int64_t frames, std::string *error) {
  errno = 0;
  if (sf_writef_float(AsFile(file_), samples, frames) != frames) {
    *error = "cannot write WAV file '" + path_ + "': " +
             (errno == EFBIG ? std::string("the file-size limit (ulimit -f) stops it")
                             : std::string(sf_strerror(AsFile(file_))));
    return false;
  }
  return true;
}

bool WavWriter::Close(std::string *error) {
  if (!file_) {
    *error = "no WAV file open";
    return false;
  }
  const int closed = sf_close(AsFile(file_));
  // The handle is gone even if closing failed; clearing it keeps Discard from closing it twice.
  // The error text therefore comes from the returned number.
  file_ = nullptr;
  if (closed != 0) {
    *error = "cannot write WAV file '" + path_ + "': " + sf_error_number(closed);
    Discard();
    return false;
  }
  return true;
}

// Closing comes first because libsndfile completes the header's sizes then; committing earlier
// could publish an unfinished file. The output is released whether or not its commit succeeds, so
// writing more needs a new Open.
bool WavWriter::Commit(std::string *error) {
  if (!Close(error)) {
    return false;
  }
  const bool committed = out_->Commit(error);
  out_.reset();
  return committed;
}

// The order matters: sf_close may still write through the descriptor that out_ owns. With nothing
// open, this does nothing.
void WavWriter::Discard() {
  if (file_) {
    sf_close(AsFile(file_));
    file_ = nullptr;
  }
  out_.reset(); // an uncommitted result is removed
}

} // namespace sehost
