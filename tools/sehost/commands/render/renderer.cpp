/*
 * Renders one module by treating it as a patch with a single node. Run opens the library, creates
 * the instance, reads its pins and has the plan resolve the request against them; BuildGraph then
 * moves the planned waves and the node into the graph, and Process runs the engine over that graph
 * into WAV files. A failing step returns false with its reason in the caller's error string, and
 * later steps rely on what earlier ones left in plan_ and graph_. The writers are committed only
 * after the engine has succeeded.
 */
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

namespace sehost {

namespace {

constexpr int32_t kMaxBlock = 65536;

// Writes each output of the patch into its file.
class FileSink : public OutputSink {
public:
  // The vector is borrowed and indexed by output number, so it needs one open writer per graph
  // output before the engine runs.
  explicit FileSink(std::vector<WavWriter> *writers) : writers_(writers) {}
  bool Write(size_t output, const float *interleaved, int64_t frames, std::string *error) override {
    return (*writers_)[output].Write(interleaved, frames, error);
  }

private:
  std::vector<WavWriter> *writers_;
};

// Keeps the order of `chosen`, so {2, 0} gives the name of pin 2, a comma, then that of pin 0. The
// indices are used unchecked and must lie within `pins`.
std::string PinNames(const std::vector<PinInfo> &pins, const std::vector<int32_t> &chosen) {
  std::string names;
  for (int32_t pin : chosen) {
    names += (names.empty() ? "" : ", ") + pins[pin].name;
  }
  return names;
}

// One instance as a patch of one module: each WAV stream a source connected
// to its pin, the constants and timed changes on the others.
class RenderSession {
public:
  RenderSession(const RenderRequest &request, RenderSummary *summary, std::string *error)
      : request_(request), summary_(summary), error_(error) {}

  bool Run() {
    // Checked before the library is opened, so a bad size is refused without loading the module.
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
    // The library has moved into the node by now, so the instance is made from node.library; the
    // local pointer is null.
    node.instance = CreateInstance(*node.library, true, error_);
    if (!node.instance) {
      return false;
    }
    // Build needs the pin table, so it runs only when reading that has succeeded.
    if (!ReadPinTable(*node.instance, &node.pins, error_) ||
        !plan_.Build(request_, node.pins, error_)) {
      return false;
    }
    // Names are collected before the node and its pins are moved into the graph.
    summary_->input_pin = PinNames(node.pins, plan_.input_pins);
    summary_->output_pin = PinNames(node.pins, plan_.output_pins);
    BuildGraph(std::move(node));
    return Process();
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
    // One constant per pin, indexed by pin number; a pin without a feed keeps 0.
    node.constants.assign(node.pins.size(), 0.0);
    if (plan_.input_wave) {
      // Channel k of the input file feeds input_pins[k].
      graph_.sources.push_back(
          {request_.input_path,
           std::make_unique<WavSource>(std::move(plan_.input_wave), plan_.input_mixdown)});
      for (size_t k = 0; k < plan_.input_pins.size(); ++k) {
        // An endpoint holds whether it is a source, its index, then the channel or pin. The input
        // file is pushed first, so it is source 0.
        graph_.connections.push_back(
            {{true, 0, static_cast<int32_t>(k)}, {false, 0, plan_.input_pins[k]}});
      }
    }
    for (Feed &feed : plan_.feeds) {
      node.constants[feed.pin] = feed.constant;
      if (feed.wave && feed.streaming) {
        // Taken before the push, so it is the index the new source will get: 1 for the first
        // streaming feed when there is an input file, 0 when there is none.
        const int32_t source = static_cast<int32_t>(graph_.sources.size());
        graph_.sources.push_back(
            {feed.wave_path, std::make_unique<WavSource>(std::move(feed.wave), true)});
        graph_.connections.push_back({{true, source, 0}, {false, 0, feed.pin}});
      }
    }
    for (const Change &change : plan_.changes) {
      if (change.kind == ChangeKind::Value) {
        graph_.changes.push_back({change.frame, 0, change.pin, change.value});
      }
    }
    // Moved in last, once its constants are filled; it becomes module 0, the index the
    // connections, changes and outputs use.
    graph_.modules.push_back(std::move(node));
    if (plan_.one_file) {
      PatchOutput output;
      for (int32_t pin : plan_.output_pins) {
        output.channels.push_back({false, 0, pin});
      }
      graph_.outputs.push_back(output);
    } else {
      for (int32_t pin : plan_.output_pins) {
        graph_.outputs.push_back({"", {{false, 0, pin}}});
      }
    }
  }

  bool Process() {
    Progress progress("rendering", plan_.total_frames, request_.progress);
    EngineOptions options;
    options.trace = request_.trace != nullptr;
    options.progress = [&progress](int64_t done) { progress.Update(done); };
    options.interrupted = Interrupted;
    PatchEngine engine(&graph_, options);
    // Preparing comes before the writers are opened, so a patch the engine refuses opens no
    // output.
    if (!engine.Prepare(error_)) {
      return false;
    }
    std::vector<WavWriter> writers(graph_.outputs.size());
    for (size_t o = 0; o < writers.size(); ++o) {
      const int channels = static_cast<int>(graph_.outputs[o].channels.size());
      if (!writers[o].Open(plan_.output_targets[o], plan_.rate, channels, request_.format, error_,
                           plan_.total_frames)) {
        return false;
      }
      summary_->rf64 = summary_->rf64 || writers[o].rf64();
    }
    FileSink sink(&writers);
    // The result is held back until the trace is printed, so a failed render still shows the calls
    // that led up to it.
    const bool rendered = engine.Run(&sink, error_);
    if (request_.trace) {
      for (const TraceEntry &entry : engine.trace()) {
        *request_.trace << "trace: block at " << entry.block_start << ": "
                        << TraceText(graph_, entry) << "\n";
      }
      if (engine.trace_dropped() > 0) {
        *request_.trace << "trace: " << engine.trace_dropped() << " more entries not shown\n";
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
    // An earlier return destroys the writers without a commit.
    for (WavWriter &writer : writers) {
      if (!writer.Commit(error_)) {
        return false;
      }
    }
    return true;
  }

  const RenderRequest &request_;
  RenderSummary *summary_;
  std::string *error_;
  RenderPlan plan_;
  PatchGraph graph_;
};

} // namespace

bool Render(const RenderRequest &request, RenderSummary *summary, std::string *error) {
  *summary = RenderSummary();
  RenderSession session(request, summary, error);
  return session.Run();
}

} // namespace sehost
