/*
 * Makes a test signal from command-line options and writes it as a 32-bit float WAV file.
 * GenerateCommand parses the options into a SignalRequest, checks the output path, has MakeSignals
 * fill one interleaved buffer and hands that to WriteSignals. Each step reports through the same
 * error string, and the first failure ends the command.
 */
#include "tools/sehost/commands/generate/generate_command.h"

#include "tools/sehost/audio/test_signals.h"
#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/files/writer.h"

namespace sehost {

namespace {

// Channel k (from 1) is the signal at k times the frequency, so that each
// channel of a file can be told from the others; interleaved into *samples.
bool MakeSignals(const SignalRequest &request, int32_t channels, std::vector<float> *samples,
                 std::string *error) {
  // One channel needs no interleaving, so the signal goes straight into the caller's buffer.
  if (channels == 1) {
    return MakeSignal(request, samples, error);
  }
  std::vector<float> channel;
  for (int32_t c = 0; c < channels; ++c) {
    SignalRequest one = request;
    // Only the frequency differs between channels: 440 Hz in three channels gives 440, 880 and
    // 1320 Hz.
    one.frequency = request.frequency * (c + 1);
    if (!MakeSignal(one, &channel, error)) {
      return false;
    }
    if (c == 0) {
      // The limit is applied to the samples of all channels together, in 64 bits and before the
      // large buffer is allocated. The first channel's length sizes that buffer, so the later
      // channels must have the same length.
      if (static_cast<int64_t>(channel.size()) * channels > kMaxSignalFrames) {
        *error = std::to_string(channels) + " channels of " + std::to_string(channel.size()) +
                 " frames are more than the " + std::to_string(kMaxSignalFrames) +
                 " samples a signal may hold";
        return false;
      }
      samples->assign(channel.size() * static_cast<size_t>(channels), 0.0f);
    }
    for (size_t k = 0; k < channel.size(); ++k) {
      (*samples)[k * static_cast<size_t>(channels) + static_cast<size_t>(c)] = channel[k];
    }
  }
  return true;
}

bool WriteSignals(const std::string &path, const std::vector<float> &samples, int32_t channels,
                  double sample_rate, bool overwrite, std::string *error) {
  WavWriter writer;
  TargetRules rules;
  rules.overwrite = overwrite;
  // The buffer counts samples, the writer frames: 8 samples in 2 channels are 4 frames.
  const int64_t frames = static_cast<int64_t>(samples.size()) / channels;
  // Commit runs only after the file was opened and all frames were written.
  return writer.Open(path, sample_rate, channels, WavFormat::Float32, error, frames, rules) &&
         writer.Write(samples.data(), frames, error) && writer.Commit(error);
}

} // namespace

int GenerateCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"-o", K::Single},
                           {"--rate", K::Single},
                           {"--length", K::Single},
                           {"--freq", K::Single},
                           {"--amp", K::Single},
                           {"--from", K::Single},
                           {"--to", K::Single},
                           {"--channels", K::Single},
                           kOverwriteRule});
  SignalRequest request;
  int32_t channels = 1;
  // The chain stops at the first option that fails. Its own result is dropped, since the failure
  // is read from options.error() below.
  options.Number("--rate", &request.sample_rate) && options.Number("--length", &request.seconds) &&
      options.Number("--freq", &request.frequency) && options.Number("--amp", &request.amplitude) &&
      options.Number("--from", &request.from) && options.Number("--to", &request.to) &&
      options.Integer("--channels", &channels);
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
  // The path is checked first, so a bad one is reported before any signal is computed. The file is
  // written to target, the path this check fills in, while the closing message shows the path as
  // typed.
  if (!CheckOutputFile({"-o", options.Get("-o")}, &target, &error) ||
      !MakeSignals(request, channels, &samples, &error) ||
      !WriteSignals(target, samples, channels, request.sample_rate, options.Has(kOverwriteOption),
                    &error)) {
    return Fail(err, error);
  }
  out << "wrote " << TerminalText(options.Get("-o")) << "\n";
  return 0;
}

} // namespace sehost
