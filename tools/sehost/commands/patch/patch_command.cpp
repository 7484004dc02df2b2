#include "tools/sehost/commands/patch/patch_command.h"

#include <stdio.h>

#include <memory>

#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/cli/progress.h"
#include "tools/sehost/cli/values.h"
#include "tools/sehost/commands/patch/patch_build.h"
#include "tools/sehost/commands/patch/patch_file.h"
#include "tools/sehost/commands/plot/plot.h"
#include "tools/sehost/commands/render/isolated_render.h"
#include "tools/sehost/engine/patch_engine.h"
#include "tools/sehost/engine/trace_text.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/temp_files.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

namespace {

// A file for each output named with -o; the others are rendered and dropped.
class OutputFiles : public OutputSink {
public:
  explicit OutputFiles(size_t outputs) : writers_(outputs) {}
  bool Open(size_t output, const std::string &path, double rate, int channels, WavFormat format,
            int64_t frames, std::string *error) {
    writers_[output].reset(new WavWriter());
    return writers_[output]->Open(path, rate, channels, format, error, frames);
  }
  bool Write(size_t output, const float *interleaved, int64_t frames, std::string *error) override {
    return !writers_[output] || writers_[output]->Write(interleaved, frames, error);
  }
  bool Commit(std::string *error) {
    for (auto &writer : writers_) {
      if (writer && !writer->Commit(error)) {
        return false;
      }
    }
    return true;
  }

private:
  std::vector<std::unique_ptr<WavWriter>> writers_;
};

struct Written {
  size_t output;
  std::string path;   // as given
  std::string target; // through a symbolic link
};

// -o NAME=OUT.wav, or -o OUT.wav for a patch with one output.
bool ChooseOutputs(const PatchGraph &graph, const std::vector<std::string> &options,
                   std::vector<Written> *written, std::string *error) {
  std::string names;
  for (const PatchOutput &output : graph.outputs) {
    names += (names.empty() ? "'" : ", '") + output.name + "'";
  }
  for (const std::string &option : options) {
    std::string name, path;
    size_t found = graph.outputs.size();
    if (SplitAssignment(option, &name, &path) && !name.empty()) {
      for (size_t o = 0; o < graph.outputs.size(); ++o) {
        if (graph.outputs[o].name == name) {
          found = o;
        }
      }
      if (found == graph.outputs.size()) {
        *error = "-o " + option + ": the patch has no output '" + name + "'; its outputs are " +
                 (names.empty() ? "none" : names);
        return false;
      }
    } else if (graph.outputs.size() == 1) {
      found = 0;
      path = option;
    } else {
      *error = "-o wants NAME=OUT.wav, NAME one of the patch's outputs: " +
               (names.empty() ? "none" : names);
      return false;
    }
    for (const Written &w : *written) {
      if (w.output == found) {
        *error = "output '" + graph.outputs[found].name + "' is given twice with -o";
        return false;
      }
    }
    written->push_back({found, path, ""});
  }
  return true;
}

void PrintTrace(const PatchGraph &graph, const PatchEngine &engine, std::ostream &out) {
  for (int32_t n : engine.order()) {
    out << "trace of instance \"" << TerminalText(graph.modules[n].name) << "\":\n";
    for (const TraceEntry &entry : engine.trace()) {
      if (entry.node == n) {
        out << "  block at " << entry.block_start << ": " << TraceText(graph, entry) << "\n";
      }
    }
  }
  if (engine.trace_dropped() > 0) {
    out << "trace: " << engine.trace_dropped() << " more entries not shown\n";
  }
}

int PatchHere(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"-o", K::Repeated},
                           {"--length", K::Single},
                           {"--format", K::Single},
                           {"--plot", K::Single},
                           {"--trace", K::Flag}});
  double length = -1.0;
  options.Number("--length", &length);
  if (!options.error().empty()) {
    return Usage(err, TerminalText(options.error()));
  }
  if (options.positional().size() != 1) {
    return Usage(err, "patch takes one patch file (PATCH.json)");
  }
  WavFormat format = WavFormat::Float32;
  if (options.Has("--format") && !ParseWavFormat(options.Get("--format"), &format)) {
    return Usage(err, TerminalText("unknown output format \"" + options.Get("--format") + "\""));
  }
  const std::string patch_path = options.positional()[0];
  PatchSpec spec;
  std::string error;
  if (!ReadPatchFile(patch_path, &spec, &error)) {
    return Fail(err, TerminalText(error));
  }
  PatchGraph graph;
  std::vector<NamedFile> read = {{"patch", patch_path}};
  if (!BuildPatchGraph(spec, length, &graph, &read, &error)) {
    return Fail(err, TerminalText(error));
  }
  std::vector<Written> written;
  if (!ChooseOutputs(graph, options.All("-o"), &written, &error)) {
    return Usage(err, TerminalText(error));
  }
  if (written.empty() && !options.Has("--trace")) {
    return Usage(err, "patch writes the outputs named with -o NAME=OUT.wav (or shows --trace)");
  }
  std::vector<NamedFile> outputs;
  for (Written &w : written) {
    outputs.push_back({"-o " + graph.outputs[w.output].name, w.path});
    if (!CheckOutputFile(outputs.back(), &w.target, &error)) {
      return Fail(err, TerminalText(error));
    }
  }
  const std::string plot = options.Get("--plot");
  if (!plot.empty()) {
    std::string target;
    outputs.push_back({"--plot", plot});
    if (written.empty()) {
      return Usage(err, "--plot draws the outputs written with -o");
    }
    if (!CheckOutputFile(outputs.back(), &target, &error)) {
      return Fail(err, TerminalText(error));
    }
  }
  if (!CheckDistinct(read, outputs, &error)) {
    return Fail(err, TerminalText(error));
  }

  Progress progress("rendering", graph.frames, StderrIsTerminal());
  EngineOptions engine_options;
  engine_options.trace = options.Has("--trace");
  engine_options.progress = [&progress](int64_t done) { progress.Update(done); };
  engine_options.interrupted = Interrupted;
  PatchEngine engine(&graph, engine_options);
  OutputFiles files(graph.outputs.size());
  for (const Written &w : written) {
    const int channels = static_cast<int>(graph.outputs[w.output].channels.size());
    if (!files.Open(w.output, w.target, graph.sample_rate, channels, format, graph.frames,
                    &error)) {
      return Fail(err, TerminalText(error));
    }
  }
  if (!engine.Prepare(&error)) {
    return Fail(err, TerminalText(error));
  }
  const bool rendered = engine.Run(&files, &error);
  if (engine_options.trace) {
    PrintTrace(graph, engine, out);
  }
  if (!rendered || !files.Commit(&error)) {
    return Fail(err, TerminalText(error));
  }
  char line[256];
  snprintf(line, sizeof line,
           "rendered %lld frames (%.3f s at %g Hz) in %lld blocks of %d frames through %zu "
           "instances\n",
           static_cast<long long>(graph.frames), graph.frames / graph.sample_rate,
           graph.sample_rate, static_cast<long long>(engine.blocks()), graph.block_size,
           graph.modules.size());
  out << line << "order:";
  for (int32_t n : engine.order()) {
    out << " " << TerminalText(graph.modules[n].name);
  }
  out << "\n";
  for (size_t c : engine.delayed_connections()) {
    const Connection &connection = graph.connections[c];
    out << "loop: \"" << TerminalText(graph.modules[connection.from.node].name) << "\" to \""
        << TerminalText(graph.modules[connection.to.node].name) << "\" carries the block before\n";
  }
  for (int32_t n : engine.order()) {
    const NodeSummary &summary = engine.summaries()[n];
    out << "instance \"" << TerminalText(graph.modules[n].name) << "\": " << summary.blocks_run
        << " blocks run, " << summary.blocks_skipped
        << " skipped while it slept (sleep requests: " << summary.sleep_requests << ")\n";
  }
  std::vector<std::string> pictures;
  for (const Written &w : written) {
    out << "wrote " << TerminalText(w.path) << "\n";
    pictures.push_back(w.path);
  }
  if (!plot.empty()) {
    if (!PlotWaveforms(pictures, {}, plot, "sehost patch: " + patch_path, &error)) {
      return Fail(err, TerminalText(error));
    }
    out << "wrote " << TerminalText(plot) << "\n";
  }
  return 0;
}

} // namespace

// Module code (the instances' main, pin tables and blocks) runs in a child.
int PatchCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  if (InChild() || !CanRunChildren()) {
    ReportTempsTo(ChannelFd());
    return PatchHere(args, out, err);
  }
  return RenderInChild(args, out, err);
}

} // namespace sehost
