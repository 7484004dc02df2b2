#include "tools/sehost/commands/render/render_job.h"

#include <algorithm>
#include <memory>

#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/progress.h"
#include "tools/sehost/commands/render/render_args.h"
#include "tools/sehost/sandbox/job.h"
#include "tools/sehost/sandbox/records.h"

namespace sehost {

namespace {

constexpr uint32_t kBegin = kFirstJobRecord;     // rate, frames to come
constexpr uint32_t kAudio = kFirstJobRecord + 1; // a chunk of output samples
constexpr uint32_t kTrace = kFirstJobRecord + 2; // one --trace line
constexpr uint32_t kDone = kFirstJobRecord + 3;  // the summary, after the instance is closed

// Samples per audio record: 256 KiB of floats.
constexpr size_t kChunkFrames = 65536;

// The child's sink: the output to the parent, in chunks.
class ChannelSink : public AudioSink {
public:
  bool Begin(double sample_rate, int64_t frames, std::string *error) override {
    return Send(kBegin, RecordBuilder().F64(sample_rate).I64(frames).bytes(), error);
  }
  bool Write(const float *samples, int64_t frames, std::string *error) override {
    chunk_.insert(chunk_.end(), samples, samples + frames);
    return chunk_.size() < kChunkFrames || Flush(error);
  }
  bool Flush(std::string *error) {
    const bool sent =
        chunk_.empty() ||
        Send(kAudio, RecordBuilder().Floats(chunk_.data(), chunk_.size()).bytes(), error);
    chunk_.clear();
    return sent;
  }

private:
  static bool Send(uint32_t kind, const std::string &bytes, std::string *error) {
    if (!SendToParent(kind, bytes)) {
      *error = "the render's parent process is gone";
      return false;
    }
    return true;
  }
  std::vector<float> chunk_;
};

int RunRender(const std::vector<std::string> &args) {
  RenderRequest request;
  bool trace = false;
  std::string title, error;
  if (!ParseRenderArgs(args, &request, &trace, &title, &error)) {
    return ReportFailure(error);
  }
  if (trace) {
    request.trace = [](const std::string &line) {
      SendToParent(kTrace, RecordBuilder().Text(line).bytes());
    };
  }
  ChannelSink sink;
  RenderSummary summary;
  if (!Render(request, &sink, &summary, &error) || !sink.Flush(&error)) {
    return ReportFailure(error);
  }
  SendToParent(kDone, RecordBuilder()
                          .I64(summary.frames)
                          .I64(summary.blocks)
                          .I64(summary.skipped_blocks)
                          .I64(summary.sleep_requests)
                          .F64(summary.sample_rate)
                          .Text(summary.input_pin)
                          .Text(summary.output_pin)
                          .bytes());
  return 0;
}

// The parent's side: the output file, written as the chunks arrive.
class OutputFile {
public:
  OutputFile(const RenderRequest &request, const std::string &target)
      : request_(request), target_(target) {}

  bool Begin(const std::string &bytes, std::string *why) {
    RecordParser parser(bytes);
    const double rate = parser.F64();
    expected_ = parser.I64();
    if (!parser.ok() || writer_ || !(rate > 0.0) || expected_ < 0) {
      *why = "the child process sent a malformed start of the output";
      return false;
    }
    writer_.reset(new WavWriter());
    if (!writer_->Open(target_, rate, 1, request_.format, why, expected_)) {
      return false;
    }
    progress_.reset(new Progress("rendering", expected_, request_.progress));
    return true;
  }

  bool Audio(const std::string &bytes, std::string *why) {
    RecordParser parser(bytes);
    const std::vector<float> samples = parser.Floats();
    if (!parser.ok() || !writer_ || written_ + static_cast<int64_t>(samples.size()) > expected_) {
      *why = "the child process sent output it did not announce";
      return false;
    }
    if (!writer_->Write(samples.data(), static_cast<int64_t>(samples.size()), why)) {
      return false;
    }
    written_ += static_cast<int64_t>(samples.size());
    progress_->Update(written_);
    return true;
  }

  bool Done(const std::string &bytes, RenderSummary *summary, std::string *why) {
    RecordParser parser(bytes);
    summary->frames = parser.I64();
    summary->blocks = parser.I64();
    summary->skipped_blocks = parser.I64();
    summary->sleep_requests = parser.I64();
    summary->sample_rate = parser.F64();
    summary->input_pin = parser.Text();
    summary->output_pin = parser.Text();
    if (!parser.ok() || !writer_ || written_ != expected_ || summary->frames != written_) {
      *why = "the child process ended the output early";
      return false;
    }
    done_ = true;
    return true;
  }

  // Only a render that is whole and whose instance was closed is put in place.
  bool Commit(RenderSummary *summary, std::string *error) {
    if (!done_ || !writer_) {
      *error = "the render ended without its output";
      return false;
    }
    summary->rf64 = writer_->rf64();
    return writer_->Commit(error);
  }

private:
  const RenderRequest &request_;
  const std::string target_;
  std::unique_ptr<WavWriter> writer_; // discards its temporary file unless committed
  std::unique_ptr<Progress> progress_;
  int64_t expected_ = 0;
  int64_t written_ = 0;
  bool done_ = false;
};

} // namespace

const ChildJob kRenderJob = {"render", RunRender};

bool RenderThroughChild(const std::vector<std::string> &args, const RenderRequest &request,
                        const std::string &target, std::ostream *trace, std::ostream &module_output,
                        RenderSummary *summary, std::string *error) {
  OutputFile output(request, target);
  JobRun run(kRenderJob);
  run.On(kBegin,
         [&](const std::string &bytes, std::string *why) { return output.Begin(bytes, why); });
  run.On(kAudio,
         [&](const std::string &bytes, std::string *why) { return output.Audio(bytes, why); });
  run.On(kTrace, [&](const std::string &bytes, std::string *why) {
    RecordParser parser(bytes);
    const std::string line = parser.Text();
    if (!parser.ok() || !trace) {
      *why = "the child process sent a trace nobody asked for";
      return false;
    }
    *trace << line;
    return true;
  });
  run.On(kDone, [&](const std::string &bytes, std::string *why) {
    return output.Done(bytes, summary, why);
  });
  const bool rendered = run.Run(args, "render failed", error);
  module_output << run.end().output << run.end().errors;
  if (!rendered) {
    if (!run.end().finished()) {
      *error += "; no output file was written";
    }
    return false;
  }
  return output.Commit(summary, error);
}

} // namespace sehost
