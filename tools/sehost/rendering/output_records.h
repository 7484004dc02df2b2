// A render's outputs across the boundary, for render and patch alike: the
// child sends each output named on the command line in chunks, the parent
// writes each to a temporary file beside the file it checked and puts them
// in place only once the child has finished. Memory stays bounded by one
// chunk; the child cannot name a file the parent did not check.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/progress.h"
#include "tools/sehost/engine/patch_engine.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/sandbox/job.h"

namespace sehost {

constexpr uint32_t kOutputOpen =
    kFirstJobRecord + 8; // output, path as given, channels, rate, frames
constexpr uint32_t kOutputAudio = kFirstJobRecord + 9; // output, interleaved samples

// Where a render's outputs go: Open for each before the first block, then the blocks.
class RenderOutputs : public OutputSink {
public:
  virtual bool Open(size_t output, const std::string &path, int channels, double sample_rate,
                    int64_t frames, std::string *error) = 0;
};

// The child's side: the opened outputs to the parent, in chunks; the others
// are rendered and dropped.
class ChannelOutputs : public RenderOutputs {
public:
  bool Open(size_t output, const std::string &path, int channels, double sample_rate,
            int64_t frames, std::string *error) override;
  bool Write(size_t output, const float *interleaved, int64_t frames, std::string *error) override;
  bool FlushAll(std::string *error);

private:
  struct Chunk {
    size_t channels = 1;
    std::vector<float> samples;
  };
  bool Flush(size_t output, std::string *error);
  std::map<size_t, Chunk> chunks_;
};

// The parent's side: the files named on the command line.
class ChildOutputFiles {
public:
  // targets: each path as given on the command line (checked by this
  // process before the child started), written through the one writer with
  // `rules` (the inputs it never writes).
  ChildOutputFiles(WavFormat format, std::map<std::string, std::string> targets,
                   TargetRules rules = TargetRules())
      : format_(format), targets_(std::move(targets)), rules_(std::move(rules)) {}

  // Takes the output records of the run.
  void Receive(JobRun *run);
  // A progress bar on standard error (when it is a terminal), as the first output grows.
  void ShowProgress(bool shown) { show_progress_ = shown; }
  // Every output whole (as many frames as announced), then all put in place
  // together (ResultSet: all or none); *paths: the paths as given, in the
  // order of the outputs.
  bool Commit(std::vector<std::string> *paths, bool *rf64, std::string *error);

private:
  bool Open(const std::string &bytes, std::string *why);
  bool Audio(const std::string &bytes, std::string *why);
  struct File {
    uint32_t channels = 1;
    int64_t expected = 0;
    int64_t written = 0;
    std::string path;
    std::unique_ptr<WavWriter> writer; // discards its temporary file unless committed
  };
  WavFormat format_;
  std::map<std::string, std::string> targets_;
  TargetRules rules_;
  std::map<uint32_t, File> files_;
  std::set<std::string> opened_;
  bool show_progress_ = false;
  std::unique_ptr<Progress> progress_;
};

} // namespace sehost
