#include "tools/sehost/commands/generate/generate_command.h"

#include "tools/sehost/audio/test_signals.h"
#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/files/file_checks.h"

namespace sehost {

int GenerateCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"-o", K::Single},
                           {"--rate", K::Single},
                           {"--length", K::Single},
                           {"--freq", K::Single},
                           {"--amp", K::Single},
                           {"--from", K::Single},
                           {"--to", K::Single}});
  SignalRequest request;
  options.Number("--rate", &request.sample_rate) && options.Number("--length", &request.seconds) &&
      options.Number("--freq", &request.frequency) && options.Number("--amp", &request.amplitude) &&
      options.Number("--from", &request.from) && options.Number("--to", &request.to);
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().size() != 1 || !options.Has("-o")) {
    return Usage(err, std::string("generate takes one kind (") + SignalKinds() +
                          ") and an output file (-o)");
  }
  request.kind = options.positional()[0];
  std::vector<float> samples;
  std::string error;
  std::string target;
  if (!CheckOutputFile({"-o", options.Get("-o")}, &target, &error) ||
      !MakeSignal(request, &samples, &error) ||
      !WriteWav(target, samples, request.sample_rate, WavFormat::Float32, &error)) {
    return Fail(err, error);
  }
  out << "wrote " << options.Get("-o") << "\n";
  return 0;
}

} // namespace sehost
