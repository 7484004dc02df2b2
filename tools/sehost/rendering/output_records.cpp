/*
 * Carries rendered audio from a child process to its parent as two kinds of record: the
 * announcement of an output, then its interleaved samples. In the child, Open registers a chunk,
 * Write fills it and sends it once it is large enough, and FlushAll has to follow the last Write
 * or the remainder is never sent. In the parent, Receive hooks the handlers into the run, Open and
 * Audio check and count what arrives, and Commit comes last, closing the writers and putting the
 * files in place.
 */
#include "tools/sehost/rendering/output_records.h"

#include "tools/sehost/sandbox/records.h"

namespace sehost {

namespace {

// Samples per audio record, whatever the channel count: 256 KiB of floats.
constexpr size_t kChunkSamples = 65536;

bool Send(uint32_t kind, const std::string &bytes, std::string *error) {
  if (!SendToParent(kind, bytes)) {
    *error = "the parent process is gone";
    return false;
  }
  return true;
}

} // namespace

bool ChannelOutputs::Open(size_t output, const std::string &path, int channels, double sample_rate,
                          int64_t frames, std::string *error) {
  chunks_[output].channels = static_cast<size_t>(channels);
  // ChildOutputFiles::Open reads these fields back in the same order and with the same types, so
  // the two must change together.
  return Send(kOutputOpen,
              RecordBuilder()
                  .U32(static_cast<uint32_t>(output))
                  .Text(path)
                  .U32(static_cast<uint32_t>(channels))
                  .F64(sample_rate)
                  .I64(frames)
                  .bytes(),
              error);
}

bool ChannelOutputs::Write(size_t output, const float *interleaved, int64_t frames,
                           std::string *error) {
  const auto found = chunks_.find(output);
  if (found == chunks_.end()) {
    return true;
  }
  std::vector<float> &chunk = found->second.samples;
  chunk.insert(chunk.end(), interleaved,
               interleaved + frames * static_cast<int64_t>(found->second.channels));
  // A block is never split, so a record can exceed kChunkSamples: stereo blocks of 1000 frames add
  // 2000 samples each, and the 33rd brings the chunk to 66000, which goes out whole.
  return chunk.size() < kChunkSamples || Flush(output, error);
}

bool ChannelOutputs::Flush(size_t output, std::string *error) {
  std::vector<float> &chunk = chunks_[output].samples;
  const bool sent = chunk.empty() || Send(kOutputAudio,
                                          RecordBuilder()
                                              .U32(static_cast<uint32_t>(output))
                                              .Floats(chunk.data(), chunk.size())
                                              .bytes(),
                                          error);
  // Cleared after a failed send too: the samples are not kept for a second try.
  chunk.clear();
  return sent;
}

bool ChannelOutputs::FlushAll(std::string *error) {
  for (auto &entry : chunks_) {
    if (!Flush(entry.first, error)) {
      return false;
    }
  }
  return true;
}

// The handlers hold a bare `this`, so this object must stay alive and in place for as long as the
// run can call them.
void ChildOutputFiles::Receive(JobRun *run) {
  run->On(kOutputOpen,
          [this](const std::string &bytes, std::string *why) { return Open(bytes, why); });
  run->On(kOutputAudio,
          [this](const std::string &bytes, std::string *why) { return Audio(bytes, why); });
}

bool ChildOutputFiles::Open(const std::string &bytes, std::string *why) {
  RecordParser parser(bytes);
  const uint32_t output = parser.U32();
  const std::string path = parser.Text();
  const uint32_t channels = parser.U32();
  const double rate = parser.F64();
  const int64_t frames = parser.I64();
  const auto target = targets_.find(path);
  // Only a file this process checked, once: the child names no other.
  if (!parser.ok() || target == targets_.end() || files_.count(output) || opened_.count(path) ||
      channels < 1 || channels > static_cast<uint32_t>(kMaxChannels) || frames < 0) {
    *why = "the child process asked for an output that was not named on the command line";
    return false;
  }
  // Marked before the writer opens, so a path whose opening fails cannot be asked for again.
  opened_.insert(path);
  File &file = files_[output];
  file.channels = channels;
  file.expected = frames;
  file.path = path;
  file.writer.reset(new WavWriter());
  if (show_progress_ && !progress_) {
    progress_.reset(new Progress("rendering", frames, true));
  }
  // The path as given: the writer makes its own checks on it (no link followed).
  return file.writer->Open(path, rate, static_cast<int>(channels), format_, why, frames, rules_);
}

bool ChildOutputFiles::Audio(const std::string &bytes, std::string *why) {
  RecordParser parser(bytes);
  const uint32_t output = parser.U32();
  const std::vector<float> samples = parser.Floats();
  const auto found = files_.find(output);
  // Samples must make whole frames: for two channels 1000 samples are 500 frames, while 1001 are
  // refused. The divisor is at least 1 because Open turns away a channel count of 0.
  if (!parser.ok() || found == files_.end() || samples.size() % found->second.channels != 0) {
    *why = "the child process sent output it did not announce";
    return false;
  }
  File &file = found->second;
  const int64_t frames = static_cast<int64_t>(samples.size() / file.channels);
  if (file.written + frames > file.expected) {
    *why = "the child process sent more output than it announced";
    return false;
  }
  file.written += frames;
  if (progress_ && found == files_.begin()) {
    progress_->Update(file.written);
  }
  return file.writer->Write(samples.data(), frames, why);
}

bool ChildOutputFiles::Commit(std::vector<std::string> *paths, bool *rf64, std::string *error) {
  for (auto &entry : files_) {
    if (entry.second.written != entry.second.expected) {
      *error = "the child process ended without all of its output";
      return false;
    }
  }
  // All of them or none (a later one that cannot be put in place puts the
  // earlier ones back).
  ResultSet set;
  // *rf64 is only ever raised here, so the caller must give it a starting value.
  for (auto &entry : files_) {
    *rf64 = *rf64 || entry.second.writer->rf64();
    if (!entry.second.writer->Close(error)) {
      return false;
    }
    set.Add(entry.second.writer->result());
  }
  if (!set.Commit(error)) {
    return false;
  }
  // Filled only once the whole set is in place, so a failed commit leaves *paths as it was.
  for (auto &entry : files_) {
    paths->push_back(entry.second.path);
  }
  return true;
}

} // namespace sehost
