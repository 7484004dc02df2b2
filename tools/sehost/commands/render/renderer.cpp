#include "tools/sehost/commands/render/renderer.h"

#include <math.h>

#include <algorithm>
#include <memory>

#include "tools/sehost/cli/progress.h"
#include "tools/sehost/commands/render/render_plan.h"
#include "tools/sehost/engine/patch_engine.h"
#include "tools/sehost/engine/sources.h"
#include "tools/sehost/engine/trace_text.h"
#include "tools/sehost/files/temp_files.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

namespace {

constexpr int32_t kMaxBlock = 65536;

// Hands the patch's one output to the render's sink.
class SinkOutput : public OutputSink {
public:
  explicit SinkOutput(AudioSink *sink) : sink_(sink) {}
  bool Write(size_t, const float *interleaved, int64_t frames, std::string *error) override {
    return sink_->Write(interleaved, frames, error);
  }

private:
  AudioSink *sink_;
};

// One instance as a patch of one module: each WAV stream a source connected
// to its pin, the constants and timed changes on the others.
class RenderSession {
public:
  RenderSession(const RenderRequest &request, AudioSink *sink, RenderSummary *summary,
                std::string *error)
      : request_(request), sink_(sink), summary_(summary), error_(error) {}

  bool Run() {
    if (request_.block_size < 1 || request_.block_size > kMaxBlock) {
      return Fail("the block size must be 1 to " + std::to_string(kMaxBlock) + " frames");
    }
    std::unique_ptr<ModuleLibrary> library = OpenLibrary(request_.library, error_);
    if (!library) {
      return false;
    }
    ModuleNode node;
    node.name = ""; // messages say "the module"
    node.library = std::move(library);
    node.instance = CreateInstance(*node.library, true, error_);
    if (!node.instance) {
      return false;
    }
    if (!ReadPinTable(*node.instance, &node.pins, error_) ||
        !plan_.Build(request_, node.pins, error_)) {
      return false;
    }
    summary_->input_pin = plan_.input_pin >= 0 ? node.pins[plan_.input_pin].name : "";
    summary_->output_pin = node.pins[plan_.output_pin].name;
    BuildGraph(std::move(node));
    return Process() && Close();
  }

private:
  bool Fail(const std::string &message) {
    *error_ = message;
    return false;
  }

  void BuildGraph(ModuleNode node) {
    graph_.sample_rate = plan_.rate;
    graph_.block_size = request_.block_size;
    graph_.frames = plan_.total_frames;
    node.constants.assign(node.pins.size(), 0.0);
    for (Feed &feed : plan_.feeds) {
      node.constants[feed.pin] = feed.constant;
      const int32_t source = static_cast<int32_t>(graph_.sources.size());
      if (feed.wave && feed.streaming) {
        graph_.sources.push_back(
            {feed.wave_path, std::make_unique<WavSource>(std::move(feed.wave), true)});
        graph_.connections.push_back({{true, source, 0}, {false, 0, feed.pin}});
      } else if (feed.memory && feed.streaming) {
        graph_.sources.push_back({"the input", std::make_unique<MemorySource>(*feed.memory, 1)});
        graph_.connections.push_back({{true, source, 0}, {false, 0, feed.pin}});
      }
    }
    for (const Change &change : plan_.changes) {
      if (change.kind == ChangeKind::Value) {
        graph_.changes.push_back({change.frame, 0, change.pin, change.value});
      }
    }
    graph_.modules.push_back(std::move(node));
    graph_.outputs.push_back({request_.output_path, {{false, 0, plan_.output_pin}}});
  }

  bool Process() {
    Progress progress("rendering", plan_.total_frames, request_.progress);
    EngineOptions options;
    options.trace = request_.trace != nullptr;
    options.progress = [&progress](int64_t done) { progress.Update(done); };
    options.interrupted = Interrupted;
    PatchEngine engine(&graph_, options);
    {
      ModuleEntry entry("DispatchOpen");
      if (!engine.Prepare(error_)) {
        return false;
      }
    }
    if (!sink_->Begin(plan_.rate, plan_.total_frames, error_)) {
      return false;
    }
    SinkOutput sink(sink_);
    bool rendered;
    {
      ModuleEntry entry("SubProcess");
      rendered = engine.Run(&sink, error_);
    }
    if (request_.trace) {
      for (const TraceEntry &entry : engine.trace()) {
        request_.trace("trace: block at " + std::to_string(entry.block_start) + ": " +
                       TraceText(graph_, entry) + "\n");
      }
      if (engine.trace_dropped() > 0) {
        request_.trace("trace: " + std::to_string(engine.trace_dropped()) +
                       " more entries not shown\n");
      }
    }
    if (!rendered) {
      return false;
    }
    summary_->blocks = engine.blocks();
    summary_->skipped_blocks = engine.summaries()[0].blocks_skipped;
    summary_->sleep_requests = engine.summaries()[0].sleep_requests;
    summary_->frames = plan_.total_frames;
    summary_->sample_rate = plan_.rate;
    return true;
  }

  // The instance is closed before the result counts as whole.
  bool Close() {
    ModuleEntry entry("DispatchClose");
    for (ModuleNode &node : graph_.modules) {
      node.instance.reset();
    }
    return true;
  }

  const RenderRequest &request_;
  AudioSink *sink_;
  RenderSummary *summary_;
  std::string *error_;
  RenderPlan plan_;
  PatchGraph graph_;
};

} // namespace

bool Render(const RenderRequest &request, AudioSink *sink, RenderSummary *summary,
            std::string *error) {
  RequireModuleProcess("a render");
  *summary = RenderSummary();
  RenderSession session(request, sink, summary, error);
  return session.Run();
}

} // namespace sehost
