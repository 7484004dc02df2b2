/*
 * Runs a render from the parent's side: command line, file checks, child process, summary and, if
 * asked for, a picture. The paths are checked before RenderThroughChild starts the child, and the
 * picture comes last because it is drawn from the finished files. The child receives the same args
 * and parses them again with ParseRenderArgs, so both processes work from the same options.
 */
#include "tools/sehost/commands/render/render_command.h"

#include <stdio.h>

#include <map>

#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/cli/progress.h"
#include "tools/sehost/commands/render/render_args.h"
#include "tools/sehost/commands/render/render_job.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/pictures/plot.h"
#include "tools/sehost/plugin/library_checks.h"

namespace sehost {

namespace {

// The parent's own checks, before any module code runs: the library is a
// library file, the outputs are new or regular files, and none of them is
// the library, the input or a file named as a pin value. *targets: each -o
// path to the file it names.
bool CheckFilesHere(const RenderRequest &request, std::map<std::string, std::string> *targets,
                    std::string *error) {
  if (!CheckLibraryFile(request.library, error)) {
    return false;
  }
  const std::vector<NamedFile> inputs = RenderInputs(request);
  std::vector<NamedFile> outputs;
  // A path given twice gives two entries in outputs but one key in *targets, so the repetition is
  // visible to CheckDistinct only through the list.
  for (const std::string &path : request.output_paths) {
    outputs.push_back({"-o", path});
    std::string target;
    if (!CheckOutputFile(outputs.back(), &target, error)) {
      return false;
    }
    (*targets)[path] = target;
  }
  // The picture is compared with the inputs and the other outputs, but stays out of *targets: the
  // parent draws it itself, and *targets is for the files the child's samples go to.
  if (!request.plot_path.empty()) {
    outputs.push_back({"--plot", request.plot_path});
    std::string target;
    if (!CheckOutputFile(outputs.back(), &target, error)) {
      return false;
    }
  }
  return CheckDistinct(inputs, outputs, error);
}

} // namespace

int RenderCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  RenderRequest request;
  bool trace = false;
  std::string title, error;
  if (!ParseRenderArgs(args, &request, &trace, &title, &error)) {
    return Usage(err, error);
  }
  // Set after parsing and only in this process: the parent shows the progress, and the child,
  // which parses args for itself, does not see this value.
  request.progress = StderrIsTerminal();
  std::map<std::string, std::string> targets;
  if (!CheckFilesHere(request, &targets, &error)) {
    return Fail(err, error);
  }
  RenderSummary summary;
  // A null trace stream means no trace was asked for, and a trace record from the child then fails
  // the render.
  if (!RenderThroughChild(args, request, targets, trace ? &out : nullptr, err, &summary, &error)) {
    return Fail(err, error);
  }
  char line[256];
  // Only numbers go through the fixed buffer; the pin names, whose length has no bound here, are
  // streamed after it. 88200 frames at 44100 Hz print as "2.000 s at 44100 Hz".
  snprintf(line, sizeof line, "rendered %lld frames (%.3f s at %g Hz) in %lld blocks of %d frames",
           static_cast<long long>(summary.frames), summary.frames / summary.sample_rate,
           summary.sample_rate, static_cast<long long>(summary.blocks), request.block_size);
  out << line << ", \"" << TerminalText(summary.input_pin) << "\" to \""
      << TerminalText(summary.output_pin) << "\"\n";
  out << "blocks skipped while the module slept: " << summary.skipped_blocks
      << " (sleep requests: " << summary.sleep_requests << ")\n";
  for (const std::string &path : request.output_paths) {
    out << "wrote " << TerminalText(path) << (summary.rf64 ? " (RF64: past 4 GiB)" : "") << "\n";
  }
  if (!request.plot_path.empty()) {
    // The input comes first, then the outputs in the order of their -o options. If drawing fails,
    // the command answers an error although the rendered files are already in place.
    std::vector<std::string> files;
    if (!request.input_path.empty()) {
      files.push_back(request.input_path);
    }
    files.insert(files.end(), request.output_paths.begin(), request.output_paths.end());
    if (!PlotWaveforms(files, {}, request.plot_path, title, request.overwrite, &error)) {
      return Fail(err, error);
    }
    out << "wrote " << TerminalText(request.plot_path) << "\n";
  }
  return 0;
}

} // namespace sehost
