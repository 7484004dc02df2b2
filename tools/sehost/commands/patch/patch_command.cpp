#include "tools/sehost/commands/patch/patch_command.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/cli/progress.h"
#include "tools/sehost/commands/patch/patch_build.h"
#include "tools/sehost/commands/patch/patch_file.h"
#include "tools/sehost/commands/patch/patch_settings.h"
#include "tools/sehost/commands/patch/patch_view.h"
#include "tools/sehost/engine/patch_engine.h"
#include "tools/sehost/engine/trace_text.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/cleanup.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/pictures/plot.h"
#include "tools/sehost/rendering/output_records.h"
#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/sandbox/job.h"
#include "tools/sehost/sandbox/records.h"
#include "tools/sehost/sandbox/tool_process.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

constexpr uint32_t kDone = kFirstJobRecord; // the summary's text, after the instances closed
constexpr uint32_t kMisused = kDone + 1;    // a usage error only the patch shows (-o NAME)
constexpr uint32_t kWarning = kDone + 2;    // a warning about the patch, one line
constexpr uint32_t kDrawing = kDone + 3;    // --graph: the graph for dot

// One -o option matched to the graph. output is an index into graph.outputs and also the number
// the file is opened under; ChooseOutputs leaves target empty and PatchHere fills it from
// CheckOutputFile.
struct Written {
  size_t output;
  std::string path;   // as given
  std::string target; // through a symbolic link
};

// "NAME=OUT.wav" split at the first '=': output names hold none, paths may.
bool SplitOutputOption(const std::string &option, std::string *name, std::string *path) {
  const size_t equals = option.find('=');
  // "main=a=b.wav" gives the name "main" and the path "a=b.wav". An '=' in front would give an
  // empty name, so "=a.wav" counts as a text without a name and both callers take it as a path.
  if (equals == std::string::npos || equals == 0) {
    return false;
  }
  *name = option.substr(0, equals);
  *path = option.substr(equals + 1);
  return true;
}

// A source named by -o becomes an output of its own, all its channels.
size_t SourceOutput(PatchGraph *graph, const std::string &name) {
  for (size_t s = 0; s < graph->sources.size(); ++s) {
    if (graph->sources[s].name == name) {
      PatchOutput output;
      output.name = name;
      for (int c = 0; c < graph->sources[s].stream->channels(); ++c) {
        output.channels.push_back({true, static_cast<int32_t>(s), c});
      }
      graph->outputs.push_back(output);
      return graph->outputs.size() - 1;
    }
  }
  return graph->outputs.size();
}

// -o NAME=OUT.wav (NAME an output or a source of the patch), or -o OUT.wav
// for a patch with one output.
bool ChooseOutputs(PatchGraph *patch, const std::vector<std::string> &options,
                   std::vector<Written> *written, std::string *error) {
  PatchGraph &graph = *patch;
  const size_t outputs = graph.outputs.size();
  std::string names;
  for (const PatchOutput &output : graph.outputs) {
    names += (names.empty() ? "'" : ", '") + output.name + "'";
  }
  for (const std::string &option : options) {
    std::string name, path;
    size_t found = graph.outputs.size();
    if (SplitOutputOption(option, &name, &path)) {
      for (size_t o = 0; o < graph.outputs.size(); ++o) {
        if (graph.outputs[o].name == name) {
          found = o;
        }
      }
      if (found == graph.outputs.size()) {
        found = SourceOutput(patch, name);
      }
      if (found == graph.outputs.size()) {
        *error = "-o " + option + ": the patch has no output or source '" + name +
                 "'; its outputs are " + (names.empty() ? "none" : names);
        return false;
      }
    } else if (outputs == 1) {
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

// The trace is cut at kMaxTraceBytes of text, so that the summary it is part
// of always fits in one record to sehost.
constexpr size_t kMaxTraceBytes = 8u << 20;

void PrintTrace(const PatchGraph &graph, const PatchEngine &engine, std::ostream &out) {
  int64_t not_shown = engine.trace_dropped();
  size_t shown = 0;
  for (int32_t n : engine.order()) {
    const std::string heading =
        "trace of instance \"" + TerminalText(graph.modules[n].name) + "\":\n";
    out << heading;
    shown += heading.size();
    for (const TraceEntry &entry : engine.trace()) {
      if (entry.node != n) {
        continue;
      }
      if (shown >= kMaxTraceBytes) {
        ++not_shown;
        continue;
      }
      const std::string line =
          "  block at " + std::to_string(entry.block_start) + ": " + TraceText(graph, entry) + "\n";
      out << line;
      shown += line.size();
    }
  }
  if (not_shown > 0) {
    out << "trace: " << not_shown << " more entries not shown\n";
  }
}

// The patch command line; the same for the parent and the child.
Arguments PatchArguments(const std::vector<std::string> &args) {
  using K = OptionKind;
  return Arguments(args, WithSettingOptions({{"-o", K::Repeated},
                                             {"--length", K::Single},
                                             {"--format", K::Single},
                                             {"--plot", K::Single},
                                             {"--trace", K::Flag},
                                             {"--list", K::Flag},
                                             {"--graph", K::Single},
                                             kOverwriteRule}));
}

struct PatchRequest {
  double length = -1.0; // --length; -1: the patch's
  WavFormat format = WavFormat::Float32;
  Settings settings;
  bool list = false; // --list
  std::string graph; // --graph OUT.png or OUT.svg
  ResultKind graph_kind = ResultKind::Picture;
  bool shows() const { return list || !graph.empty(); } // shown, not rendered
};

// The options' values; false with a usage message.
bool CheckPatchArguments(Arguments &options, PatchRequest *request, std::string *usage) {
  ReadSettings(options, &request->settings) && options.Number("--length", &request->length);
  request->list = options.Has("--list");
  request->graph = options.Get("--graph");
  const std::string extension = ToLower(std::filesystem::path(request->graph).extension().string());
  request->graph_kind = extension == ".svg" ? ResultKind::Drawing : ResultKind::Picture;
  const bool renders = options.Has("-o") || options.Has("--trace") || options.Has("--plot");
  if (!options.error().empty()) {
    *usage = options.error();
  } else if (options.positional().size() != 1) {
    *usage = "patch takes one patch file (PATCH.json)";
  } else if (options.Has("--format") &&
             !ParseWavFormat(options.Get("--format"), &request->format)) {
    *usage = "unknown output format \"" + options.Get("--format") + "\"";
  } else if (!request->graph.empty() && extension != ".png" && extension != ".svg") {
    *usage = "--graph draws OUT.png or OUT.svg, by its extension, not \"" + request->graph + "\"";
  } else if (request->shows() && renders) {
    *usage = "--list and --graph show the patch without rendering it: give them without -o, "
             "--trace and --plot";
  } else if (!request->shows() && !options.Has("-o") && !options.Has("--trace")) {
    *usage = "patch writes the outputs named with -o NAME=OUT.wav (or shows --trace, --list or "
             "--graph)";
  } else if (options.Has("--plot") && !options.Has("-o")) {
    *usage = "--plot draws the outputs written with -o";
  }
  for (const std::string &option : options.All("-o")) {
    std::string name, path;
    if (usage->empty() && SplitOutputOption(option, &name, &path) && path.empty()) {
      *usage = "-o " + option + ": no file name after '='";
    }
  }
  return usage->empty();
}

// The command line as the parent and the child read it; false with the
// usage error written.
bool ReadPatchRequest(Arguments &options, PatchRequest *request, std::ostream &err) {
  std::string usage;
  if (!CheckPatchArguments(options, request, &usage)) {
    Usage(err, TerminalText(usage));
    return false;
  }
  return true;
}

// The child's side of --list and --graph: the listing as the summary, the
// graph for dot as a record; nothing rendered. The order and the loops are
// the engine's, worked out as it prepares.
int ShowPatch(PatchGraph *graph, const PatchRequest &request, const std::vector<NamedFile> &read,
              std::ostream &out, std::ostream &err) {
  std::string error;
  if (!request.graph.empty() && !CheckDistinct(read, {{"--graph", request.graph}}, &error)) {
    return Fail(err, TerminalText(error));
  }
  PatchEngine engine(graph, EngineOptions());
  if (!engine.Prepare(&error)) {
    return Fail(err, TerminalText(error));
  }
  if (request.list) {
    out << PatchListing(*graph, engine.order(), engine.delayed_connections());
  }
  if (!request.graph.empty()) {
    const std::string dot = PatchDot(*graph, engine.delayed_connections());
    if (!SendToParent(kDrawing, RecordBuilder().Text(dot).bytes())) {
      return Fail(err, "patch failed: the graph (" + std::to_string(dot.size()) +
                           " bytes) did not reach sehost");
    }
  }
  ModuleEntry entry("DispatchClose");
  for (ModuleNode &node : graph->modules) {
    node.instance.reset();
  }
  return 0;
}

int PatchHere(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// The child: builds the patch (module code from here on), renders it and
// sends the outputs and the summary.
int RunPatch(const std::vector<std::string> &args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = PatchHere(args, out, err);
  if (status != 0) {
    // "sehost: MESSAGE" on one line (escaped), and after a usage error its hint.
    std::string message = err.str();
    if (message.compare(0, 8, "sehost: ") == 0) {
      message = message.substr(8);
    }
    message = message.substr(0, message.find('\n'));
    if (status == kUsage) {
      SendToParent(kMisused, RecordBuilder().Text(message).bytes());
      return kUsage;
    }
    return ReportFailure(message);
  }
  const std::string summary = RecordBuilder().Text(out.str()).bytes();
  if (!SendToParent(kDone, summary)) {
    return ReportFailure("patch failed: the summary (" + std::to_string(summary.size()) +
                         " bytes) did not reach sehost");
  }
  return 0;
}

int PatchHere(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Arguments options = PatchArguments(args);
  PatchRequest request;
  if (!ReadPatchRequest(options, &request, err)) {
    return kUsage;
  }
  const std::string patch_path = options.positional()[0];
  PatchDocument item;
  std::string error;
  if (!ReadPatchFile(patch_path, &item, &error) ||
      !SetPatchTiming(request.settings, &item, &error)) {
    return Fail(err, TerminalText(error));
  }
  PatchGraph graph;
  std::vector<NamedFile> read = {{"patch", patch_path}};
  if (!BuildPatchGraph(item, request.length, &graph, &read, &error) ||
      !SetPatchPins(request.settings, &graph, &error)) {
    return Fail(err, TerminalText(error));
  }
  for (const std::string &warning : IdleInstances(graph)) {
    SendToParent(kWarning, RecordBuilder().Text(warning).bytes());
  }
  if (request.shows()) {
    return ShowPatch(&graph, request, read, out, err);
  }
  std::vector<Written> written;
  if (!ChooseOutputs(&graph, options.All("-o"), &written, &error)) {
    return Usage(err, TerminalText(error));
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
    if (!CheckOutputFile(outputs.back(), &target, &error)) {
      return Fail(err, TerminalText(error));
    }
  }
  if (!CheckDistinct(read, outputs, &error)) {
    return Fail(err, TerminalText(error));
  }

  EngineOptions engine_options;
  engine_options.trace = options.Has("--trace");
  engine_options.interrupted = Interrupted;
  PatchEngine engine(&graph, engine_options);
  ChannelOutputs files;
  for (const Written &w : written) {
    const int channels = static_cast<int>(graph.outputs[w.output].channels.size());
    if (!files.Open(w.output, w.path, channels, graph.sample_rate, graph.frames, &error)) {
      return Fail(err, TerminalText(error));
    }
  }
  // The engine names each call into module code, and the instance, for the report.
  if (!engine.Prepare(&error)) {
    return Fail(err, TerminalText(error));
  }
  const bool rendered = engine.Run(&files, &error);
  if (engine_options.trace) {
    PrintTrace(graph, engine, out);
  }
  if (!rendered || !files.FlushAll(&error)) {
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
  // Closed before the outputs count as whole: a fault in DispatchClose is the module's.
  ModuleEntry entry("DispatchClose");
  for (ModuleNode &node : graph.modules) {
    node.instance.reset();
  }
  return 0;
}

} // namespace

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const ChildJob kPatchJob = {"patch", RunPatch};

namespace {

// What the child sends: the summary (or the listing), a usage error only the
// patch shows, warnings, the graph for dot.
struct ChildResults {
  std::string summary;
  bool done = false;
  std::string misused;
  std::vector<std::string> warnings;
  std::string dot;

  void Receive(JobRun *run) {
    run->On(kDone, [this](const std::string &bytes, std::string *why) {
      return TextOf(bytes, &summary, why) && (done = true);
    });
    run->On(kMisused, [this](const std::string &bytes, std::string *why) {
      return TextOf(bytes, &misused, why);
    });
    run->On(kWarning, [this](const std::string &bytes, std::string *why) {
      warnings.emplace_back();
      return TextOf(bytes, &warnings.back(), why);
    });
    run->On(kDrawing, [this](const std::string &bytes, std::string *why) {
      return TextOf(bytes, &dot, why);
    });
  }

private:
  static bool TextOf(const std::string &bytes, std::string *text, std::string *why) {
    RecordParser parser(bytes);
    *text = parser.Text();
    return parser.ok() || (*why = "the child process sent a malformed record", false);
  }
};

// Runs the child; its streams and the patch's warnings go to err. False,
// with *status the command's answer and the message written, when the child
// failed.
bool RunChild(JobRun *run, const std::vector<std::string> &args, ChildResults *results,
              std::ostream &err, int *status) {
  results->Receive(run);
  std::string error;
  const bool ran = run->Run(args, "patch failed", &error);
  err << TerminalLines(run->end().output + run->end().errors);
  for (const std::string &warning : results->warnings) {
    err << "sehost: warning: " << TerminalText(warning) << "\n";
  }
  if (!results->misused.empty() && run->end().finished()) {
    *status = Usage(err, results->misused);
    return false;
  }
  if (ran && !results->done) {
    error = "patch failed: the child process ended without its summary";
  }
  if (!ran || !results->done) {
    *status = Fail(err, TerminalText(error));
    return false;
  }
  return true;
}

// dot draws the graph into the writer's file: its standard output is the
// temporary file, so no path reaches dot.
bool DrawGraph(const std::string &dot, const NamedFile &target, ResultKind kind,
               const TargetRules &rules, std::string *error) {
  OutputFile file;
  if (!file.Open(target, kind, rules, error)) {
    return false;
  }
  int status = 0;
  const ToolCommand command = {
      "dot", {kind == ResultKind::Drawing ? "-Tsvg" : "-Tpng"}, "graphviz"};
  if (!RunSystemTool(command, dot, file.fd(), &status, error)) {
    return false;
  }
  if (status != 0) {
    *error = "dot failed to draw " + TerminalQuoted(target.path) + " (exit status " +
             std::to_string(status) + ")";
    return false;
  }
  return file.Commit(error);
}

// --list and --graph: the graph's file checked before the child starts,
// drawn after it.
int ShowCommand(const std::vector<std::string> &args, const PatchRequest &request,
                const TargetRules &rules, std::ostream &out, std::ostream &err) {
  const NamedFile graph = {"--graph", request.graph};
  std::string error;
  if (!request.graph.empty() && (!CheckTarget(graph, request.graph_kind, rules, &error) ||
                                 !CheckDistinct(rules.inputs, {graph}, &error))) {
    return Fail(err, error);
  }
  JobRun run(kPatchJob);
  ChildResults results;
  int status = 0;
  if (!RunChild(&run, args, &results, err, &status)) {
    return status;
  }
  out << TerminalLines(results.summary);
  if (!request.graph.empty()) {
    if (!DrawGraph(results.dot, graph, request.graph_kind, rules, &error)) {
      return Fail(err, error);
    }
    out << "wrote " << TerminalText(request.graph) << "\n";
  }
  return 0;
}

// Each file named with -o (NAME=OUT.wav or OUT.wav) and --plot, checked
// before the child starts; *targets: each -o path to the file it names.
bool CheckRenderFiles(const Arguments &options, const std::vector<NamedFile> &inputs,
                      std::map<std::string, std::string> *targets, std::string *error) {
  std::vector<NamedFile> outputs;
  for (const std::string &option : options.All("-o")) {
    std::string name, path;
    if (!SplitOutputOption(option, &name, &path)) {
      path = option;
    }
    outputs.push_back({"-o", path});
    std::string target;
    if (!CheckOutputFile(outputs.back(), &target, error)) {
      return false;
    }
    (*targets)[path] = target;
  }
  const std::string plot = options.Get("--plot");
  if (!plot.empty()) {
    std::string target;
    outputs.push_back({"--plot", plot});
    if (!CheckOutputFile(outputs.back(), &target, error)) {
      return false;
    }
  }
  return CheckDistinct(inputs, outputs, error);
}

} // namespace

// Module code (the instances' main, pin tables and blocks) runs in a child;
// this process checks the files first and writes them.
int PatchCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Arguments options = PatchArguments(args);
  PatchRequest request;
  if (!ReadPatchRequest(options, &request, err)) {
    return kUsage;
  }
  const std::string patch_path = options.positional()[0];
  TargetRules rules;
  rules.inputs = {{"patch", patch_path}};
  rules.overwrite = options.Has(kOverwriteOption);
  if (request.shows()) {
    return ShowCommand(args, request, rules, out, err);
  }
  std::map<std::string, std::string> targets;
  std::string error;
  if (!CheckRenderFiles(options, rules.inputs, &targets, &error)) {
    return Fail(err, TerminalText(error));
  }
  ChildOutputFiles files(request.format, targets, rules);
  JobRun run(kPatchJob);
  files.Receive(&run);
  files.ShowProgress(StderrIsTerminal());
  ChildResults results;
  int status = 0;
  if (!RunChild(&run, args, &results, err, &status)) {
    return status;
  }
  std::vector<std::string> pictures;
  bool rf64 = false;
  if (!files.Commit(&pictures, &rf64, &error)) {
    return Fail(err, TerminalText(error));
  }
  out << TerminalLines(results.summary);
  for (const std::string &path : pictures) {
    out << "wrote " << TerminalText(path) << "\n";
  }
  const std::string plot = options.Get("--plot");
  if (!plot.empty()) {
    if (!PlotWaveforms(pictures, {}, plot, "sehost patch: " + patch_path, rules.overwrite,
                       &error)) {
      return Fail(err, TerminalText(error));
    }
    out << "wrote " << TerminalText(plot) << "\n";
  }
  return 0;
}

} // namespace sehost
