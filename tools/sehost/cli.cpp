#include "tools/sehost/cli.h"

#include <stdio.h>

#include <functional>
#include <iostream>
#include <map>

#include "tools/sehost/child_process.h"
#include "tools/sehost/isolated_render.h"
#include "tools/sehost/module_info.h"
#include "tools/sehost/plot.h"
#include "tools/sehost/progress.h"
#include "tools/sehost/renderer.h"
#include "tools/sehost/signals.h"
#include "tools/sehost/temp_files.h"
#include "tools/sehost/validator.h"
#include "tools/sehost/values.h"

namespace sehost {

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage: sehost <command> [arguments]\n"
    "\n"
    "  info LIB                      revision, identity and pin table of a module library\n"
    "  render LIB -i IN.wav -o OUT.wav [options]\n"
    "                                render audio through one instance\n"
    "      --pin NAME=VALUE          a constant (1.0 = 10 V, or volts: 5V) or a WAV stream\n"
    "      --at TIME:NAME=VALUE      a change at 1.5s, 250ms or 4410smp (repeatable)\n"
    "      --rate HZ                 sample rate (default: the input file's, else 44100)\n"
    "      --block FRAMES            block size (default 64)\n"
    "      --length SECONDS          render length without an input file\n"
    "      --tail SECONDS            rendered after the input ends (default 0)\n"
    "      --format F                float (default), pcm16, pcm24 or pcm32\n"
    "      --input-pin NAME          main input (default: the first audio input)\n"
    "      --output-pin NAME         main output (default: the first audio output)\n"
    "      --plot OUT.png            also draw the input and output waveforms\n"
    "      --trace                   list the module's status reports and sleep requests\n"
    "  validate LIB [--level 1..10] [--timeout SECONDS] [--report FILE.xml] [--json]\n"
    "       [--in-process] [--cycles N] [--seed N] [--rate HZ] [--block FRAMES] [--timing S]\n"
    "                                the checks to pass before shipping a library\n"
    "  plot IN.wav... -o OUT.png [--title TEXT]\n"
    "                                waveforms, one panel per file\n"
    "  plot --transfer LIB -o OUT.png [--sweep NAME=V1,V2,...] [--pin NAME=VALUE]...\n"
    "       [--range R]              output against input, one curve per swept value\n"
    "  generate KIND -o OUT.wav [--rate HZ] [--length SECONDS] [--freq HZ] [--amp A]\n"
    "       [--from A --to B]        a test signal: pluck, hits, sine or ramp\n";

// Options of one subcommand: "--name value" or "--name=value", and flags.
class Options {
public:
  Options(const std::vector<std::string> &args, std::vector<std::string> valued,
          std::vector<std::string> flags)
      : valued_(std::move(valued)), flags_(std::move(flags)) {
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string &arg = args[i];
      if (arg.size() < 2 || arg[0] != '-' || arg == "-") {
        positional_.push_back(arg);
        continue;
      }
      std::string name = arg;
      std::string value;
      bool inline_value = false;
      const size_t equals = arg.find('=');
      if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
        inline_value = true;
      }
      if (Known(flags_, name)) {
        values_[name].push_back("");
      } else if (Known(valued_, name)) {
        if (!inline_value) {
          if (i + 1 >= args.size()) {
            error_ = "option " + name + " needs a value";
            return;
          }
          value = args[++i];
        }
        values_[name].push_back(value);
      } else {
        error_ = "unknown option " + arg;
        return;
      }
    }
  }

  const std::string &error() const { return error_; }
  const std::vector<std::string> &positional() const { return positional_; }
  bool Has(const std::string &name) const { return values_.count(name) != 0; }
  std::vector<std::string> All(const std::string &name) const {
    auto found = values_.find(name);
    return found == values_.end() ? std::vector<std::string>() : found->second;
  }
  std::string Last(const std::string &name, const std::string &fallback = "") const {
    auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second.back();
  }
  // A number option; false (with the error set) when it is given but not a number.
  bool Number(const std::string &name, double *value) {
    if (!Has(name)) {
      return true;
    }
    if (!ParseNumber(Last(name), value)) {
      error_ = "option " + name + " wants a number, not \"" + Last(name) + "\"";
      return false;
    }
    return true;
  }
  bool Integer(const std::string &name, int32_t *value) {
    double number = *value;
    if (!Number(name, &number)) {
      return false;
    }
    if (number != static_cast<double>(static_cast<int32_t>(number))) {
      error_ = "option " + name + " wants a whole number, not \"" + Last(name) + "\"";
      return false;
    }
    *value = static_cast<int32_t>(number);
    return true;
  }

private:
  static bool Known(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &known : names) {
      if (known == name) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> valued_;
  std::vector<std::string> flags_;
  std::vector<std::string> positional_;
  std::map<std::string, std::vector<std::string>> values_;
  std::string error_;
};

int Fail(std::ostream &err, const std::string &message) {
  err << "sehost: " << message << std::endl;
  return kFailure;
}

int Usage(std::ostream &err, const std::string &message) {
  err << "sehost: " << message << "\n\n" << kUsageText;
  return kUsage;
}

std::string Indented(const std::string &text, const std::string &indent) {
  std::string result;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    result += (start == 0 ? "" : indent) + line + "\n";
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return result;
}

int Info(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Options options(args, {}, {});
  if (!options.error().empty() || options.positional().size() != 1) {
    return Usage(err, options.error().empty() ? "info takes one library" : options.error());
  }
  std::string error;
  std::unique_ptr<ModuleLibrary> library = OpenLibrary(options.positional()[0], &error);
  if (!library) {
    return Fail(err, error);
  }
  std::unique_ptr<Instance> instance = Instance::Create(*library, &error);
  if (!instance) {
    return Fail(err, error);
  }
  const ModuleIdentity identity = ReadIdentity(*instance);
  std::vector<PinInfo> pins;
  if (!ReadPinTable(*instance, &pins, &error)) {
    return Fail(err, error);
  }
  out << "library    " << library->path() << "\n";
  out << "revision   " << identity.revision
      << (identity.revision == 2 ? " (answers opcode 9, module properties)"
                                 : " (no answer to opcode 9; texts through opcodes 4 and 5)")
      << "\n";
  out << "name       " << identity.name << "\n";
  out << "unique id  " << identity.unique_id << "\n";
  if (identity.revision == 2) {
    out << "about      " << Indented(identity.about, "           ");
  }
  out << "pins       " << pins.size() << "\n\n" << FormatPinTable(pins);
  return 0;
}

int RenderCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Options options(args,
                  {"-i", "-o", "--pin", "--at", "--rate", "--block", "--length", "--tail",
                   "--format", "--input-pin", "--output-pin", "--plot"},
                  {"--trace"});
  RenderRequest request;
  double rate = 0.0;
  if (options.error().empty() && options.Number("--rate", &rate) &&
      options.Integer("--block", &request.block_size) &&
      options.Number("--length", &request.length_seconds)) {
    options.Number("--tail", &request.tail_seconds);
  }
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().size() != 1 || !options.Has("-o")) {
    return Usage(err, "render takes one library and an output file (-o)");
  }
  if (options.Has("--format") && !ParseWavFormat(options.Last("--format"), &request.format)) {
    return Usage(err, "unknown output format \"" + options.Last("--format") + "\"");
  }
  request.library = options.positional()[0];
  request.input_path = options.Last("-i");
  request.output_path = options.Last("-o");
  request.pin_values = options.All("--pin");
  request.changes = options.All("--at");
  request.input_pin = options.Last("--input-pin");
  request.output_pin = options.Last("--output-pin");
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
  out << "wrote " << request.output_path << "\n";
  if (options.Has("--plot")) {
    std::vector<std::string> files;
    if (!request.input_path.empty()) {
      files.push_back(request.input_path);
    }
    files.push_back(request.output_path);
    if (!PlotWaveforms(files, options.Last("--plot"), "sehost render: input and output", &error)) {
      return Fail(err, error);
    }
    out << "wrote " << options.Last("--plot") << "\n";
  }
  return 0;
}

int ValidateCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Options options(args,
                  {"--cycles", "--seed", "--rate", "--block", "--timing", "--level", "--timeout",
                   "--report", "--run-check", "--blocked"},
                  {"--in-process", "--json"});
  ValidateOptions validate;
  int32_t seed = static_cast<int32_t>(validate.seed);
  int32_t level = validate.level;
  if (options.error().empty() && options.Integer("--cycles", &validate.cycles) &&
      options.Integer("--seed", &seed) && options.Number("--rate", &validate.sample_rate) &&
      options.Integer("--block", &validate.block_size) && options.Integer("--level", &level) &&
      options.Number("--timeout", &validate.timeout_seconds)) {
    options.Number("--timing", &validate.timing_seconds);
  }
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().size() != 1) {
    return Usage(err, "validate takes one library");
  }
  if (validate.block_size < 1 || validate.block_size > 65536 ||
      !(validate.sample_rate >= 1.0 && validate.sample_rate <= 1.0e7)) {
    return Usage(err, "validate needs --block from 1 to 65536 and --rate from 1 to 10000000");
  }
  if (level < 1 || level > 10) {
    return Usage(err, "--level wants 1 to 10");
  }
  if (!(validate.timeout_seconds > 0.0 && validate.timeout_seconds <= 86400.0)) {
    return Usage(err, "--timeout wants seconds above 0, at most 86400");
  }
  if (options.Has("--cycles") && (validate.cycles < 0 || validate.cycles > 10000000)) {
    return Usage(err, "--cycles wants 0 to 10000000");
  }
  if (options.Has("--timing") &&
      !(validate.timing_seconds >= 0.0 && validate.timing_seconds <= 3600.0)) {
    return Usage(err, "--timing wants 0 to 3600 seconds");
  }
  validate.level = level;
  validate.seed = static_cast<uint32_t>(seed);
  validate.library = options.positional()[0];
  validate.in_process = options.Has("--in-process");
  validate.json = options.Has("--json");
  validate.junit_path = options.Last("--report");
  validate.run_check = options.Last("--run-check");
  validate.blocked = options.Last("--blocked");
  validate.args = args;
  const int failures = Validate(validate, out);
  return failures != 0 ? kFailure : 0;
}

std::vector<std::string> SplitList(const std::string &text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return items;
}

int PlotCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Options options(args, {"-o", "--title", "--sweep", "--pin", "--range"}, {"--transfer"});
  TransferRequest transfer;
  options.Number("--range", &transfer.range);
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().empty() || !options.Has("-o")) {
    return Usage(err, "plot takes input files and an output picture (-o)");
  }
  const std::string png = options.Last("-o");
  std::string error;
  if (!options.Has("--transfer")) {
    if (!PlotWaveforms(options.positional(), png, options.Last("--title", "waveform"), &error)) {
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
  if (options.Has("--sweep") &&
      !SplitAssignment(options.Last("--sweep"), &transfer.sweep_pin, &error)) {
    return Usage(err, "--sweep wants NAME=V1,V2,...");
  }
  if (options.Has("--sweep")) {
    transfer.sweep_values = SplitList(error);
    error.clear();
  }
  std::vector<Trace> traces;
  if (!MeasureTransfer(transfer, &traces, &error) ||
      !PlotTraces(traces, png, options.Last("--title", "transfer curve"), "input (1.0 = 10 V)",
                  "output (1.0 = 10 V)", &error)) {
    return Fail(err, error);
  }
  out << "wrote " << png << "\n";
  return 0;
}

int GenerateCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Options options(args, {"-o", "--rate", "--length", "--freq", "--amp", "--from", "--to"}, {});
  SignalRequest request;
  if (options.error().empty() && options.Number("--rate", &request.sample_rate) &&
      options.Number("--length", &request.seconds) &&
      options.Number("--freq", &request.frequency) && options.Number("--amp", &request.amplitude) &&
      options.Number("--from", &request.from)) {
    options.Number("--to", &request.to);
  }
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
  if (!MakeSignal(request, &samples, &error) ||
      !WriteWav(options.Last("-o"), samples, request.sample_rate, WavFormat::Float32, &error)) {
    return Fail(err, error);
  }
  out << "wrote " << options.Last("-o") << "\n";
  return 0;
}

} // namespace

namespace {

// A module that crashes or ends the process during a render ends only a child.
int RenderIsolated(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  if (InChild() || !CanRunChildren()) {
    ReportTempsTo(ChannelFd());
    return RenderCommand(args, out, err);
  }
  return RenderInChild(args, out, err);
}

int RunOnStandardStreams(const std::vector<std::string> &args) {
  return RunTool(args, std::cout, std::cerr);
}

} // namespace

int RunTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  SetToolEntry(&RunOnStandardStreams);
  if (!args.empty() && args[0] == "__child") {
    return RunAsChild(args);
  }
  using Command =
      std::function<int(const std::vector<std::string> &, std::ostream &, std::ostream &)>;
  static const std::map<std::string, Command> kCommands = {{"info", Info},
                                                           {"render", RenderIsolated},
                                                           {"validate", ValidateCommand},
                                                           {"plot", PlotCommand},
                                                           {"generate", GenerateCommand}};
  if (args.empty()) {
    return Usage(err, "no command given");
  }
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    out << kUsageText;
    return 0;
  }
  auto found = kCommands.find(args[0]);
  if (found == kCommands.end()) {
    return Usage(err, "unknown command \"" + args[0] + "\"");
  }
  return found->second(args, out, err);
}

} // namespace sehost
