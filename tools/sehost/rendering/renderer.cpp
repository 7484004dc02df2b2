/*
 * Runs one render from request to summary: Render checks that module code may run in this process,
 * then a RenderSession loads the module, creates its instance and reads its pins. The plan built
 * from the request and those pins becomes a patch graph with a single module, which PatchEngine
 * renders into the outputs. The steps share plan_ and graph_ and run in a fixed order, once per
 * session, because building the graph moves the wave readers out of the plan. The first step that
 * fails ends the run with false.
 */
#include "tools/sehost/rendering/renderer.h"

#include <math.h>

#include <algorithm>
#include <memory>

#include "tools/sehost/engine/patch_engine.h"
#include "tools/sehost/engine/sources.h"
#include "tools/sehost/engine/trace_text.h"
#include "tools/sehost/files/cleanup.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/rendering/output_records.h"
#include "tools/sehost/rendering/render_plan.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

namespace {

constexpr int32_t kMaxBlock = 65536;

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
  RenderSession(const RenderRequest &request, RenderOutputs *outputs, RenderSummary *summary,
                std::string *error)
      : request_(request), outputs_(outputs), summary_(summary), error_(error) {}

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
    // The names are taken while node still holds the pins; the move into BuildGraph below carries
    // them off.
    summary_->input_pin = PinNames(node.pins, plan_.input_pins);
    summary_->output_pin = PinNames(node.pins, plan_.output_pins);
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
    // One zero for each pin, so that a feed can index by its pin number and a pin without a feed
    // has a defined value.
    node.constants.assign(node.pins.size(), 0.0);
    if (plan_.input_wave) {
      // Channel k of the input file feeds input_pins[k].
      graph_.sources.push_back(
          {request_.input_path,
           std::make_unique<WavSource>(std::move(plan_.input_wave), plan_.input_mixdown)});
      // With input_pins {2, 5}, channel 0 goes to pin 2 and channel 1 to pin 5. The input has to
      // be the first source pushed, as its index is fixed at 0 here.
      for (size_t k = 0; k < plan_.input_pins.size(); ++k) {
        graph_.connections.push_back(
            {{true, 0, static_cast<int32_t>(k)}, {false, 0, plan_.input_pins[k]}});
      }
    }
    for (Feed &feed : plan_.feeds) {
      // The constant is set for a streaming feed too; a feed that does not stream adds no source,
      // and its pin keeps this value.
      node.constants[feed.pin] = feed.constant;
      // Taken before the push, the size is the index the new source will get: 1 for the first
      // streaming feed after an input file, 0 without one.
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
      // Changes of other kinds are not handed to the engine.
      if (change.kind == ChangeKind::Value) {
        graph_.changes.push_back({change.frame, 0, change.pin, change.value});
      }
    }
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
    EngineOptions options;
    options.trace = static_cast<bool>(request_.trace);
    options.interrupted = Interrupted;
    PatchEngine engine(&graph_, options); // names each call into the module for the report
    if (!engine.Prepare(error_)) {
      return false;
    }
    // Output o is the o-th -o file (one file of all the outputs' channels, or one each).
    for (size_t o = 0; o < graph_.outputs.size(); ++o) {
      const int channels = static_cast<int>(graph_.outputs[o].channels.size());
      // A graph output beyond the paths given is opened with an empty path.
      const std::string path = o < request_.output_paths.size() ? request_.output_paths[o] : "";
      if (!outputs_->Open(o, path, channels, plan_.rate, plan_.total_frames, error_)) {
        return false;
      }
    }
    const bool rendered = engine.Run(outputs_, error_);
    // The trace is passed on before the result is looked at, so that a render that failed midway
    // still shows what it recorded.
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
    // Index 0 is the graph's only module.
    summary_->skipped_blocks = engine.summaries()[0].blocks_skipped;
    summary_->sleep_requests = engine.summaries()[0].sleep_requests;
    summary_->frames = plan_.total_frames;
    summary_->sample_rate = plan_.rate;
    return true;
  }

  // The instance is closed before the result counts as whole.
  bool Close() {
    // Stays named while the instance is destroyed, so that a fault there is reported against this
    // entry; the node still holds the library at that point.
    ModuleEntry entry("DispatchClose");
    for (ModuleNode &node : graph_.modules) {
      node.instance.reset();
    }
    return true;
  }

  // Held by reference, so the request must outlive the session.
  const RenderRequest &request_;
  RenderOutputs *outputs_;
  RenderSummary *summary_;
  std::string *error_;
  RenderPlan plan_;
  PatchGraph graph_;
};

} // namespace

bool Render(const RenderRequest &request, RenderOutputs *outputs, RenderSummary *summary,
            std::string *error) {
  RequireModuleProcess("a render");
  *summary = RenderSummary();
  RenderSession session(request, outputs, summary, error);
  return session.Run();
}

} // namespace sehost
