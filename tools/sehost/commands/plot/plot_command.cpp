/*
 * Turns the plot command line into one picture, along one of two paths. Without --transfer, the
 * input files go to PlotWaveforms together with the zooms. With it, the options fill a
 * TransferRequest, MeasureTransfer gets the curves from a child process and PlotTraces draws them.
 * Command lines that do not fit answer through Usage before any measuring or drawing starts;
 * failures of the work itself answer through Fail.
 */
#include "tools/sehost/commands/plot/plot_command.h"

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/commands/plot/transfer_job.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/pictures/plot.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

bool SplitZooms(const std::vector<std::string> &stretches, std::vector<Zoom> *zooms,
                std::string *error) {
  for (const std::string &stretch : stretches) {
    // Only the first colon splits: "1:2:3" gives "1" and "2:3". Neither part is checked here, so
    // "1:" passes with an empty second part.
    const size_t colon = stretch.find(':');
    if (colon == std::string::npos) {
      *error = "--zoom wants FROM:TO, not \"" + stretch + "\"";
      return false;
    }
    zooms->push_back(Zoom{stretch.substr(0, colon), stretch.substr(colon + 1)});
  }
  return true;
}

} // namespace

int PlotCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"-o", K::Single},
                           {"--title", K::Single},
                           {"--sweep", K::Single},
                           {"--pin", K::Repeated},
                           {"--range", K::Single},
                           {"--zoom", K::Repeated},
                           {"--transfer", K::Flag},
                           kOverwriteRule});
  TransferRequest transfer;
  // Read ahead of the test below, so that one look at options.error() covers both the option list
  // and this number.
  options.Number("--range", &transfer.range);
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().empty() || !options.Has("-o")) {
    return Usage(err, "plot takes input files and an output picture (-o)");
  }
  const std::string png = options.Get("-o");
  const bool overwrite = options.Has(kOverwriteOption);
  std::string error;
  if (!options.Has("--transfer")) {
    std::vector<Zoom> zooms;
    if (!SplitZooms(options.All("--zoom"), &zooms, &error)) {
      return Usage(err, error);
    }
    const std::string title = options.Get("--title", "waveform");
    if (!PlotWaveforms(options.positional(), zooms, png, title, overwrite, &error)) {
      return Fail(err, error);
    }
    out << "wrote " << TerminalText(png) << "\n";
    return 0;
  }
  if (options.positional().size() != 1 || options.Has("--zoom")) {
    return Usage(err, options.Has("--zoom") ? "--zoom draws waveforms, not a transfer curve"
                                            : "plot --transfer takes one library");
  }
  transfer.library = options.positional()[0];
  transfer.pin_values = options.All("--pin");
  std::string values;
  // Without --sweep the pin and its values stay empty, and the job measures a single curve.
  if (options.Has("--sweep") &&
      !SplitAssignment(options.Get("--sweep"), &transfer.sweep_pin, &values)) {
    return Usage(err, "--sweep wants NAME=V1,V2,..., not \"" + options.Get("--sweep") + "\"");
  }
  if (options.Has("--sweep")) {
    transfer.sweep_values = SplitList(values);
    // RunTransfer takes an empty value as its mark for "no sweep", so an empty entry let through
    // here would give a curve with the sweep pin left unset.
    for (const std::string &value : transfer.sweep_values) {
      if (value.empty()) {
        return Usage(err, "--sweep has an empty value in \"" + options.Get("--sweep") + "\"");
      }
    }
  }
  std::string target;
  // Checked before the measurement, so that an unusable output, or one that is the library itself,
  // is refused before a child process runs.
  if (!CheckOutputFile({"-o", png}, &target, &error) ||
      !CheckDistinct({{"library", transfer.library}}, {{"-o", png}}, &error)) {
    return Fail(err, error);
  }
  std::vector<Trace> traces;
  if (!MeasureTransfer(transfer, &traces, &error) ||
      !PlotTraces(traces, png, options.Get("--title", "transfer curve"), "input (1.0 = 10 V)",
                  "output (1.0 = 10 V)", overwrite, &error)) {
    return Fail(err, error);
  }
  out << "wrote " << TerminalText(png) << "\n";
  return 0;
}

} // namespace sehost
