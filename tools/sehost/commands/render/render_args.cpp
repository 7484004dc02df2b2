/*
 * Turns a render command line into a RenderRequest, along with the trace flag, a picture title
 * and, on refusal, a usage message. Arguments sorts the options, ReadSettings and Number read the
 * settings, and the rules between options are checked before the paths and pins are copied into
 * the request. RenderInputs works from such a filled request and lists the files that its outputs
 * must not touch.
 */
#include "tools/sehost/commands/render/render_args.h"

#include <filesystem>

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/files/writer.h"

namespace sehost {

namespace {

// A render's picture names what it shows: the library and every setting given.
std::string PlotTitle(const Arguments &options) {
  // Each piece starts with ", ", so the pieces can be joined without asking which one is first;
  // the return below drops the leading comma.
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
      // Adding 2 skips the dashes: "--tail" given as 3 becomes "tail 3 s", with the value as it
      // was typed.
      settings += std::string(", ") + (unit[0] + 2) + " " + options.Get(unit[0]) + unit[1];
    }
  }
  // Needs a positional argument, which ParseRenderArgs has checked before it calls this. For
  // lib/a.sem with --pin Gain=2 and --rate 48000, settings is ", Gain=2, rate 48000 Hz" and the
  // title "a.sem: Gain=2, rate 48000 Hz".
  return std::filesystem::path(options.positional()[0]).filename().string() +
         (settings.empty() ? ": every pin at its default" : ":" + settings.substr(1));
}

} // namespace

bool ParseRenderArgs(const std::vector<std::string> &args, RenderRequest *request, bool *trace,
                     std::string *plot_title, std::string *usage) {
  using K = OptionKind;
  Arguments options(args, WithSettingOptions({{"-i", K::Single},
                                              {"-o", K::Repeated},
                                              {"--length", K::Single},
                                              {"--tail", K::Single},
                                              {"--format", K::Single},
                                              {"--input-pin", K::Single},
                                              {"--output-pin", K::Single},
                                              {"--plot", K::Single},
                                              {"--trace", K::Flag},
                                              kOverwriteRule}));
  Settings settings;
  // The chain stops at the first reading that fails. Its own value is not used, as options.error()
  // decides below; a refused command line can therefore leave *request partly filled.
  ReadSettings(options, &settings) && options.Number("--length", &request->length_seconds) &&
      options.Number("--tail", &request->tail_seconds);
  if (!options.error().empty()) {
    *usage = options.error();
    return false;
  }
  if (options.positional().size() != 1 || !options.Has("-o")) {
    *usage = "render takes one library and an output file (-o)";
    return false;
  }
  if (options.Has("--format") && !ParseWavFormat(options.Get("--format"), &request->format)) {
    *usage = "unknown output format \"" + options.Get("--format") + "\"";
    return false;
  }
  if (options.Has("-i") && options.Has("--length")) {
    // The input sets the length; --tail renders past its end.
    *usage = "--length is for a render without an input file: with -i the input's length "
             "counts (--tail SECONDS renders past it)";
    return false;
  }
  request->library = options.positional()[0];
  request->input_path = options.Get("-i");
  request->output_paths = options.All("-o");
  request->pin_values = settings.pins;
  request->changes = settings.changes;
  request->input_pin = options.Get("--input-pin");
  request->output_pin = options.Get("--output-pin");
  request->plot_path = options.Get("--plot");
  request->sample_rate = settings.sample_rate;
  // Zero is not passed on as a block size: the request then keeps the one it already holds.
  if (settings.block_size != 0) {
    request->block_size = settings.block_size;
  }
  request->overwrite = options.Has(kOverwriteOption);
  *trace = options.Has("--trace");
  *plot_title = PlotTitle(options);
  return true;
}

std::vector<NamedFile> RenderInputs(const RenderRequest &request) {
  std::vector<NamedFile> inputs = {{"library", request.library}};
  if (!request.input_path.empty()) {
    inputs.push_back({"-i", request.input_path});
  }
  // Every value is listed, whether it is a number or a path, since nothing here tells them apart.
  // The first equals sign splits, so "Table=a=b.wav" lists "a=b.wav"; an entry without one is
  // passed over.
  for (const std::string &assignment : request.pin_values) {
    const size_t equals = assignment.find('=');
    if (equals != std::string::npos) {
      inputs.push_back({"--pin", assignment.substr(equals + 1)});
    }
  }
  return inputs;
}

} // namespace sehost
