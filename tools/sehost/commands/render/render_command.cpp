#include "tools/sehost/commands/render/render_command.h"

#include <stdio.h>

#include <filesystem>

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/cli/progress.h"
#include "tools/sehost/commands/plot/plot.h"
#include "tools/sehost/commands/render/isolated_render.h"
#include "tools/sehost/commands/render/renderer.h"
#include "tools/sehost/files/temp_files.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

namespace {

// A render's picture names what it shows: the library and every setting given.
std::string PlotTitle(const Arguments &options) {
  std::string settings;
  for (const std::string &pin : options.All("--pin")) {
    settings += ", " + pin;
  }
  for (const std::string &change : options.All("--at")) {
    settings += ", at " + change;
  }
  const char *const units[][2] = {{"--rate", " Hz"}, {"--block", " frames"}, {"--tail", " s"}};
  for (const auto &unit : units) {
    if (options.Has(unit[0])) {
      settings += std::string(", ") + (unit[0] + 2) + " " + options.Get(unit[0]) + unit[1];
    }
  }
  return std::filesystem::path(options.positional()[0]).filename().string() +
         (settings.empty() ? ": every pin at its default" : ":" + settings.substr(1));
}

int RenderHere(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"-i", K::Single},
                           {"-o", K::Repeated},
                           {"--pin", K::Repeated},
                           {"--at", K::Repeated},
                           {"--rate", K::Single},
                           {"--block", K::Single},
                           {"--length", K::Single},
                           {"--tail", K::Single},
                           {"--format", K::Single},
                           {"--input-pin", K::Single},
                           {"--output-pin", K::Single},
                           {"--plot", K::Single},
                           {"--trace", K::Flag}});
  RenderRequest request;
  double rate = 0.0;
  options.Number("--rate", &rate) && options.Integer("--block", &request.block_size) &&
      options.Number("--length", &request.length_seconds) &&
      options.Number("--tail", &request.tail_seconds);
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().size() != 1 || !options.Has("-o")) {
    return Usage(err, "render takes one library and an output file (-o)");
  }
  if (options.Has("--format") && !ParseWavFormat(options.Get("--format"), &request.format)) {
    return Usage(err, "unknown output format \"" + options.Get("--format") + "\"");
  }
  request.library = options.positional()[0];
  request.input_path = options.Get("-i");
  request.output_paths = options.All("-o");
  request.pin_values = options.All("--pin");
  request.changes = options.All("--at");
  request.input_pin = options.Get("--input-pin");
  request.output_pin = options.Get("--output-pin");
  request.plot_path = options.Get("--plot");
  request.sample_rate = rate;
  request.progress = StderrIsTerminal();
  if (options.Has("--trace")) {
    request.trace = &out;
  }
  RenderSummary summary;
  std::string error;
  if (!Render(request, &summary, &error)) {
    return Fail(err, error);
  }
  char line[256];
  snprintf(line, sizeof line, "rendered %lld frames (%.3f s at %g Hz) in %lld blocks of %d frames",
           static_cast<long long>(summary.frames), summary.frames / summary.sample_rate,
           summary.sample_rate, static_cast<long long>(summary.blocks), request.block_size);
  out << line << ", \"" << summary.input_pin << "\" to \"" << summary.output_pin << "\"\n";
  out << "blocks skipped while the module slept: " << summary.skipped_blocks
      << " (sleep requests: " << summary.sleep_requests << ")\n";
  for (const std::string &path : request.output_paths) {
    out << "wrote " << path << (summary.rf64 ? " (RF64: past 4 GiB)" : "") << "\n";
  }
  if (options.Has("--plot")) {
    std::vector<std::string> files;
    if (!request.input_path.empty()) {
      files.push_back(request.input_path);
    }
    files.insert(files.end(), request.output_paths.begin(), request.output_paths.end());
    if (!PlotWaveforms(files, {}, options.Get("--plot"), PlotTitle(options), &error)) {
      return Fail(err, error);
    }
    out << "wrote " << options.Get("--plot") << "\n";
  }
  return 0;
}

} // namespace

// A module that crashes or ends the process during a render ends only a child.
int RenderCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  if (InChild() || !CanRunChildren()) {
    ReportTempsTo(ChannelFd());
    return RenderHere(args, out, err);
  }
  return RenderInChild(args, out, err);
}

} // namespace sehost
