/*
 * Turns a command line into one run of a subcommand and an exit status; the statuses chosen here
 * are 0 for success, 1 for a run that failed and 2 for a command line that does not fit. RunTool
 * picks a handler by the first argument. The handlers defined here parse their options, fill a
 * request, call the function that does the work and report to the streams they were given. Option
 * errors collect in the Arguments object and are looked at before any work starts. A render goes
 * through a child process where one can be run, and a first argument of "__child" leads to the
 * child's code.
 */
#include "tools/sehost/cli.h"

#include <stdio.h>

#include <exception>
#include <functional>
#include <iostream>
#include <map>

#include "tools/sehost/arguments.h"
#include "tools/sehost/bridge_commands.h"
#include "tools/sehost/child_process.h"
#include "tools/sehost/file_checks.h"
#include "tools/sehost/isolated_render.h"
#include "tools/sehost/module_info.h"
#include "tools/sehost/plot.h"
#include "tools/sehost/progress.h"
#include "tools/sehost/renderer.h"
#include "tools/sehost/scaffold.h"
#include "tools/sehost/signals.h"
#include "tools/sehost/temp_files.h"
#include "tools/sehost/validator.h"
#include "tools/sehost/values.h"

namespace sehost {

namespace {

// Status of a command that was understood but could not be carried out. Scripts can tell it from
// kUsage, which means that the command line itself has to change.
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Printed in full by help only; Usage() just points to it. The defaults quoted here are plain text
// that nothing ties to the values in the code, so a changed default has to be changed here as
// well.
const char kUsageText[] =
    "usage: sehost <command> [arguments]\n"
    "\n"
    "  new NAME [--revision 1|2] [--dir DIR]\n"
    "                                write the project of a new module (default: revision 2)\n"
    "  --version                     the SDK version\n"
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

// Returns the status so that a handler can report and leave in one statement, "return Fail(err,
// error)". std::endl also flushes, so the message is out before the process ends.
int Fail(std::ostream &err, const std::string &message) {
  err << "sehost: " << message << std::endl;
  return kFailure;
}

int Usage(std::ostream &err, const std::string &message) {
  err << "sehost: " << message << "\n(sehost help lists the commands and options)\n";
  return kUsage;
}

// Puts the indent before every line but the first, which the caller has already placed after a
// label. With a two-space indent, "a\nb" becomes "a\n  b\n". The result ends in a newline even for
// empty text, which gives a single "\n", so callers add none.
std::string Indented(const std::string &text, const std::string &indent) {
  std::string result;
  size_t start = 0;
  // The comparison includes size() so that empty text still yields one line. substr() at exactly
  // size() is allowed and gives an empty string; text that ends in a newline therefore gets one
  // more line holding just the indent.
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    // On the last line there is no newline to measure to, and a count of npos makes substr() take
    // the rest of the text.
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    result += (start == 0 ? "" : indent) + line + "\n";
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return result;
}

// Declares no options, so anything that looks like one ends up as a usage error. Everything is
// read before the first line is printed: if the pin table cannot be read, out stays empty and only
// err has a message.
int Info(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Arguments options(args, {});
  if (!options.error().empty() || options.positional().size() != 1) {
    return Usage(err, options.error().empty() ? "info takes one library" : options.error());
  }
  std::string error;
  std::unique_ptr<ModuleLibrary> library = OpenLibrary(options.positional()[0], &error);
  if (!library) {
    return Fail(err, error);
  }
  // Declared after the library on purpose: locals are destroyed in reverse order, so the instance
  // goes before the library it was created from.
  std::unique_ptr<Instance> instance = CreateInstance(*library, false, &error);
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
  // The about text may run over several lines. Its indent is 11 spaces, the width of the label
  // "about      ", so continuation lines stand under the first one, and Indented() supplies the
  // final newline.
  if (identity.revision == 2) {
    out << "about      " << Indented(identity.about, "           ");
  }
  out << "pins       " << pins.size() << "\n\n" << FormatPinTable(pins);
  return 0;
}

// Maps the options onto a RenderRequest, runs it and prints the summary. Run directly it renders
// in the current process; RunTool reaches it through RenderIsolated.
int RenderCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"-i", K::Single},
                           {"-o", K::Single},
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
  // The chain stops at the first number that does not fit, and its own result is dropped because
  // error() is tested right after. Without --rate the local stays 0.0, and that is what the
  // request receives as its sample rate.
  options.Number("--rate", &rate) && options.Integer("--block", &request.block_size) &&
      options.Number("--length", &request.length_seconds) &&
      options.Number("--tail", &request.tail_seconds);
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().size() != 1 || !options.Has("-o")) {
    return Usage(err, "render takes one library and an output file (-o)");
  }
  // Has() is tested first so that the request keeps its own default format when the option is
  // absent.
  if (options.Has("--format") && !ParseWavFormat(options.Get("--format"), &request.format)) {
    return Usage(err, "unknown output format \"" + options.Get("--format") + "\"");
  }
  request.library = options.positional()[0];
  request.input_path = options.Get("-i");
  request.output_path = options.Get("-o");
  request.pin_values = options.All("--pin");
  request.changes = options.All("--at");
  request.input_pin = options.Get("--input-pin");
  request.output_pin = options.Get("--output-pin");
  request.plot_path = options.Get("--plot");
  request.sample_rate = rate;
  request.progress = StderrIsTerminal();
  // Trace lines go to the same stream as the summary, ahead of it. The request only borrows the
  // stream's address, which holds good for the length of this call.
  if (options.Has("--trace")) {
    request.trace = &out;
  }
  RenderSummary summary;
  std::string error;
  if (!Render(request, &summary, &error)) {
    return Fail(err, error);
  }
  // Only numbers go through the fixed buffer. The pin names come from the module and can be of any
  // length, so they are streamed afterwards, where nothing cuts them. As an example, 66150 frames
  // at 44100 Hz print as 1.500 s.
  char line[256];
  snprintf(line, sizeof line, "rendered %lld frames (%.3f s at %g Hz) in %lld blocks of %d frames",
           static_cast<long long>(summary.frames), summary.frames / summary.sample_rate,
           summary.sample_rate, static_cast<long long>(summary.blocks), request.block_size);
  out << line << ", \"" << summary.input_pin << "\" to \"" << summary.output_pin << "\"\n";
  out << "blocks skipped while the module slept: " << summary.skipped_blocks
      << " (sleep requests: " << summary.sleep_requests << ")\n";
  out << "wrote " << request.output_path << (summary.rf64 ? " (RF64: past 4 GiB)" : "") << "\n";
  // Drawn from the files on disk, so it has to follow the render that writes the output. Without
  // an input file the picture shows the output alone. If drawing fails the status is kFailure
  // although the WAV file has been written.
  if (options.Has("--plot")) {
    std::vector<std::string> files;
    if (!request.input_path.empty()) {
      files.push_back(request.input_path);
    }
    files.push_back(request.output_path);
    if (!PlotWaveforms(files, options.Get("--plot"), "sehost render: input and output", &error)) {
      return Fail(err, error);
    }
    out << "wrote " << options.Get("--plot") << "\n";
  }
  return 0;
}

// Fills ValidateOptions from the command line and reduces the outcome to an exit status.
int ValidateCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  using K = OptionKind;
  Arguments options(args, {{"--cycles", K::Single},
                           {"--seed", K::Single},
                           {"--rate", K::Single},
                           {"--block", K::Single},
                           {"--timing", K::Single},
                           {"--level", K::Single},
                           {"--timeout", K::Single},
                           {"--report", K::Single},
                           {"--run-check", K::Single},
                           {"--blocked", K::Single},
                           {"--in-process", K::Flag},
                           {"--json", K::Flag}});
  ValidateOptions validate;
  // Both locals start from the defaults in ValidateOptions, so copying them back below changes
  // nothing when the option was not given.
  uint32_t seed = validate.seed;
  int32_t level = validate.level;
  options.Integer("--cycles", &validate.cycles) && options.Unsigned("--seed", &seed) &&
      options.Number("--rate", &validate.sample_rate) &&
      options.Integer("--block", &validate.block_size) && options.Integer("--level", &level) &&
      options.Number("--timeout", &validate.timeout_seconds) &&
      options.Number("--timing", &validate.timing_seconds);
  if (!options.error().empty()) {
    return Usage(err, options.error());
  }
  if (options.positional().size() != 1) {
    return Usage(err, "validate takes one library");
  }
  validate.level = level;
  validate.seed = seed;
  validate.library = options.positional()[0];
  validate.in_process = options.Has("--in-process");
  validate.json = options.Has("--json");
  validate.junit_path = options.Get("--report");
  validate.run_check = options.Get("--run-check");
  validate.blocked = options.Get("--blocked");
  // The whole command line goes along unparsed, subcommand name included, beside the fields parsed
  // from it.
  validate.args = args;
  const int failures = Validate(validate, out);
  // The count is not returned as it is: POSIX systems keep only the low 8 bits of an exit status,
  // so 256 failures would read as success.
  return failures != 0 ? kFailure : 0;
}

// Serves two modes with one option set. Positional arguments are WAV files to draw, or with
// --transfer the one library to measure. --range is checked before the modes part, so a bad value
// is a usage error in both.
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
  // Splits at the assignment: "Drive=0.1,0.5,1" gives the pin "Drive" and the list "0.1,0.5,1",
  // which becomes three sweep values.
  if (options.Has("--sweep") &&
      !SplitAssignment(options.Get("--sweep"), &transfer.sweep_pin, &values)) {
    return Usage(err, "--sweep wants NAME=V1,V2,..., not \"" + options.Get("--sweep") + "\"");
  }
  if (options.Has("--sweep")) {
    transfer.sweep_values = SplitList(values);
    // An empty item is refused here as a usage error, before the library is measured with it.
    for (const std::string &value : transfer.sweep_values) {
      if (value.empty()) {
        return Usage(err, "--sweep has an empty value in \"" + options.Get("--sweep") + "\"");
      }
    }
  }
  std::string target;
  // Both checks come before the measurement, so an unusable output path costs no work, and a
  // picture path that names the library itself is refused before anything could overwrite the
  // library.
  if (!CheckOutputFile({"-o", png}, &target, &error) ||
      !CheckDistinct({{"library", transfer.library}}, {{"-o", png}}, &error)) {
    return Fail(err, error);
  }
  std::vector<Trace> traces;
  // Plotting runs only if the measurement succeeded. Both steps report through the same error
  // string, which holds the message of the one that failed.
  if (!MeasureTransfer(transfer, &traces, &error) ||
      !PlotTraces(traces, png, options.Get("--title", "transfer curve"), "input (1.0 = 10 V)",
                  "output (1.0 = 10 V)", &error)) {
    return Fail(err, error);
  }
  out << "wrote " << png << "\n";
  return 0;
}

// Writes a synthetic signal as a 32-bit float WAV file. All the numeric options are accepted for
// every kind; the kind itself is passed on as text, and MakeSignal reports one it cannot make.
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
  // The order matters: CheckOutputFile fills target, which WriteWav needs, and the samples must
  // exist before the file is written. A failure at one step skips the later ones, so a signal that
  // cannot be made writes no WAV.
  if (!CheckOutputFile({"-o", options.Get("-o")}, &target, &error) ||
      !MakeSignal(request, &samples, &error) ||
      !WriteWav(target, samples, request.sample_rate, WavFormat::Float32, &error)) {
    return Fail(err, error);
  }
  out << "wrote " << options.Get("-o") << "\n";
  return 0;
}

} // namespace

namespace {

// A module that crashes or ends the process during a render ends only a child.
int RenderIsolated(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  // Renders in this process when it is already the child, since starting another would repeat
  // without end, or when children cannot be run at all. Reporting of temporary files is set up
  // before the render starts, so that files made during it are covered.
  if (InChild() || !CanRunChildren()) {
    ReportTempsTo(ChannelFd());
    return RenderCommand(args, out, err);
  }
  return RenderInChild(args, out, err);
}

// An entry point that takes arguments only. A run started through it writes to the process's own
// standard streams, not to the streams some caller handed to RunTool.
int RunOnStandardStreams(const std::vector<std::string> &args) {
  return RunTool(args, std::cout, std::cerr);
}

} // namespace

int RunTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  // Comes ahead of the "__child" branch so that the entry is registered in a child process too.
  SetToolEntry(&RunOnStandardStreams);
  if (!args.empty() && args[0] == "__child") {
    return RunAsChild(args);
  }
  using Command =
      std::function<int(const std::vector<std::string> &, std::ostream &, std::ostream &)>;
  // Built once, on the first call, and shared by later ones. Names must match exactly. The two
  // bridge commands are compiled out on Windows, where their names fall through to the unknown
  // command message.
  static const std::map<std::string, Command> kCommands = {
    {"info", Info},
    {"render", RenderIsolated},
    {"validate", ValidateCommand},
    {"plot", PlotCommand},
    {"generate", GenerateCommand},
#if !defined(_WIN32)
    {"lv2", Lv2Command},
    {"ladspa", LadspaCommand},
#endif
  };
  if (args.empty()) {
    return Usage(err, "no command given");
  }
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    out << kUsageText << kBridgeUsageText;
    return 0;
  }
  if (args[0] == "--version") {
    out << VersionText();
    return 0;
  }
  if (args[0] == "new") {
    return NewModuleCommand(args, out, err);
  }
  auto found = kCommands.find(args[0]);
  if (found == kCommands.end()) {
    return Usage(err, "unknown command \"" + args[0] + "\"");
  }
  // Nothing escapes: an exception (bad_alloc above all) becomes a message.
  try {
    return found->second(args, out, err);
  } catch (const std::exception &e) {
    // Ends with kFailure like an ordinary failed run; only the "internal error" prefix tells the
    // two apart.
    return Fail(err, std::string("internal error: ") + e.what());
  } catch (...) {
    return Fail(err, "internal error");
  }
}

} // namespace sehost
