#include "tools/sehost/commands/plot/plot_command.h"

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/cli/values.h"
#include "tools/sehost/commands/plot/plot.h"
#include "tools/sehost/files/file_checks.h"

namespace sehost {

int PlotCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"-o", K::Single},
                           {"--title", K::Single},
                           {"--sweep", K::Single},
                           {"--pin", K::Repeated},
                           {"--range", K::Single},
                           {"--transfer", K::Flag}});
  TransferRequest transfer;
  options.Number("--range", &transfer.range);
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().empty() || !options.Has("-o")) {
    return Usage(err, "plot takes input files and an output picture (-o)");
  }
  const std::string png = options.Get("-o");
  std::string error;
  if (!options.Has("--transfer")) {
    if (!PlotWaveforms(options.positional(), png, options.Get("--title", "waveform"), &error)) {
      return Fail(err, error);
    }
    out << "wrote " << png << "\n";
    return 0;
  }
  if (options.positional().size() != 1) {
    return Usage(err, "plot --transfer takes one library");
  }
  transfer.library = options.positional()[0];
  transfer.pin_values = options.All("--pin");
  std::string values;
  if (options.Has("--sweep") &&
      !SplitAssignment(options.Get("--sweep"), &transfer.sweep_pin, &values)) {
    return Usage(err, "--sweep wants NAME=V1,V2,..., not \"" + options.Get("--sweep") + "\"");
  }
  if (options.Has("--sweep")) {
    transfer.sweep_values = SplitList(values);
    for (const std::string &value : transfer.sweep_values) {
      if (value.empty()) {
        return Usage(err, "--sweep has an empty value in \"" + options.Get("--sweep") + "\"");
      }
    }
  }
  std::string target;
  if (!CheckOutputFile({"-o", png}, &target, &error) ||
      !CheckDistinct({{"library", transfer.library}}, {{"-o", png}}, &error)) {
    return Fail(err, error);
  }
  std::vector<Trace> traces;
  if (!MeasureTransfer(transfer, &traces, &error) ||
      !PlotTraces(traces, png, options.Get("--title", "transfer curve"), "input (1.0 = 10 V)",
                  "output (1.0 = 10 V)", &error)) {
    return Fail(err, error);
  }
  out << "wrote " << png << "\n";
  return 0;
}

} // namespace sehost
