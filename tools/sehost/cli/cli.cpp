/*
 * Takes the arguments of one run, chooses what to do by the first word and returns the exit
 * status. The list of child jobs is registered before anything else, because a first word of
 * "__child" runs a job instead of a command. Help, the version and the module scaffold are
 * answered directly. The other commands sit in a map and share one signature; they run inside a
 * try block, and the notes their jobs left are printed to the error stream afterwards.
 */
#include "tools/sehost/cli/cli.h"

#include <stdio.h>

#include <exception>
#include <functional>
#include <iostream>
#include <map>

#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/commands/generate/generate_command.h"
#include "tools/sehost/commands/info/info_command.h"
#include "tools/sehost/commands/lv2_ladspa/bridge_commands.h"
#include "tools/sehost/commands/new/scaffold.h"
#include "tools/sehost/commands/patch/patch_command.h"
#include "tools/sehost/commands/plot/plot_command.h"
#include "tools/sehost/commands/plot/transfer_job.h"
#include "tools/sehost/commands/render/render_command.h"
#include "tools/sehost/commands/render/render_job.h"
#include "tools/sehost/commands/validate/validate_command.h"
#include "tools/sehost/commands/validate/validator.h"
#include "tools/sehost/plugin/module_facts.h"
#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/sandbox/job.h"

namespace sehost {

namespace {

// One literal joined from many lines, to which the help branch adds the bridge commands' own text.
// Limits quoted here, such as --level 1..10 and 1 to 16 channels, are typed by hand and match the
// range table in arguments.cpp; a change there needs the same change here.
const char kUsageText[] =
    "usage: sehost <command> [arguments]\n"
    "\n"
    "  new NAME [--revision 1|2] [--dir DIR]\n"
    "                                write the project of a new module (default: revision 2)\n"
    "  --version                     the SDK version\n"
    "  info LIB                      revision, identity and pin table of a module library\n"
    "  render LIB -i IN.wav -o OUT.wav [-o OUT2.wav]... [options]\n"
    "                                render audio through one instance\n"
    "      --pin NAME=VALUE          a constant (1.0 = 10 V, or volts: 5V) or a WAV stream\n"
    "      --at TIME:NAME=VALUE      a change at 1.5s, 250ms or 4410smp (repeatable)\n"
    "      --rate HZ                 sample rate (default: the input file's, else 44100)\n"
    "      --block FRAMES            block size (default 64)\n"
    "      --length SECONDS          render length without an input file\n"
    "      --tail SECONDS            rendered after the input ends (default 0)\n"
    "      --format F                float (default), pcm16, pcm24 or pcm32\n"
    "      --input-pin A[,B...]      the inputs the -i file's channels feed (default: the\n"
    "                                audio inputs in order; one pin takes the channels' mean)\n"
    "      --output-pin A[,B...]     the outputs written: channels of one -o file, or one\n"
    "                                output per -o (default: the audio outputs in order)\n"
    "      --plot OUT.png            also draw the input and output waveforms\n"
    "      --trace                   list the module's status reports and sleep requests\n"
    "  patch PATCH.json [-o NAME=OUT.wav]... [--length SECONDS] [--format F] [--trace]\n"
    "       [--plot OUT.png]         render a patch of connected instances; patch files:\n"
    "                                share/doc/SeSdk/patch.md in the SDK\n"
    "      --pin, --at, --rate, --block\n"
    "                                as render's, over the file; a pin is INSTANCE.PIN\n"
    "  patch PATCH.json --list       the instances, pins, feeds, order, loops and\n"
    "                                unconnected pins, not rendered\n"
    "  patch PATCH.json --graph OUT.png|OUT.svg\n"
    "                                draw the patch's graph (dot, Debian's graphviz)\n"
    "  validate LIB [--level 1..10] [--timeout SECONDS] [--report FILE.xml] [--json]\n"
    "       [--in-process] [--cycles N] [--seed N] [--rate HZ] [--block FRAMES] [--timing S]\n"
    "       [--check ID[,ID...]]     the checks to pass before shipping a library\n"
    "  validate --list               every check: id, level, what it catches\n"
    "  plot IN.wav... -o OUT.png [--title TEXT] [--zoom FROM:TO]...\n"
    "                                waveforms, a panel per channel of each file, on one\n"
    "                                time axis; a zoom draws the last file from FROM to TO\n"
    "                                again\n"
    "  plot --transfer LIB -o OUT.png [--sweep NAME=V1,V2,...] [--pin NAME=VALUE]...\n"
    "       [--range R]              output against input, one curve per swept value\n"
    "  generate KIND -o OUT.wav [--rate HZ] [--length SECONDS] [--freq HZ] [--amp A]\n"
    "       [--from A --to B] [--channels N]\n"
    "                                a test signal: pluck, hits, sine or ramp; channel k\n"
    "                                of N (1 to 16) at k times --freq\n"
    "  generate, render, patch, plot and validate --report replace an existing file only\n"
    "  when sehost wrote it (it carries sehost's mark), or with:\n"
    "      --overwrite               replace another file too (never a link, a directory,\n"
    "                                an input or the library)\n";

// Every job a child process can run, found by name in a Windows child.
void RegisterJobs() {
  // A new job has to be added to this list as well, or a Windows child could not find it by its
  // name.
  SetChildJobs({&kDescribeJob, &kRenderJob, &kTransferJob, &kValidateJob, &kPatchJob});
}

} // namespace

// The status is 0 for help and version, 1 for a caught exception, 2 for a missing or unknown
// command, and otherwise whatever the command returned.
int RunTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  // Has to stay above the child branch, which returns at once: a child would otherwise look for
  // its job in a list not yet filled.
  RegisterJobs();
  if (!args.empty() && args[0] == "__child") {
    return RunAsChild(args);
  }
  using Command =
      std::function<int(const std::vector<std::string> &, std::ostream &, std::ostream &)>;
  // Built on the first call and reused by later calls in the same process. Each command receives
  // args whole, with its own name still at args[0]; the Arguments class counts on that and starts
  // reading at index 1.
  static const std::map<std::string, Command> kCommands = {
      {"info", InfoCommand},
      {"render", RenderCommand},
      {"patch", PatchCommand},
      {"validate", ValidateCommand},
      {"plot", PlotCommand},
      {"generate", GenerateCommand},
      // On Windows these say that bundles are made on Linux.
      {"lv2", Lv2Command},
      {"ladspa", LadspaCommand},
  };
  // Every test below reads args[0], so the empty list must be turned away first.
  if (args.empty()) {
    return Usage(err, "no command given");
  }
  // These words count only in first place; "render --help" goes on to the render command with
  // --help among its arguments.
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    // Help that was asked for goes to the normal output with status 0, unlike the usage errors,
    // which go to the error stream with status 2.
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
  // Names match exactly, including case, so "Render" is unknown.
  auto found = kCommands.find(args[0]);
  if (found == kCommands.end()) {
    return Usage(err, "unknown command \"" + args[0] + "\"");
  }
  // Nothing escapes: an exception (bad_alloc above all) becomes a message.
  try {
    // The status is kept aside while the notes are printed: they add to the error stream but never
    // turn a success into a failure. If the command throws, control leaves here and the notes are
    // not printed.
    const int status = found->second(args, out, err);
    for (const std::string &note : TakeJobNotes()) {
      err << "sehost: " << note << "\n";
    }
    return status;
  } catch (const std::exception &e) {
    return Fail(err, std::string("internal error: ") + e.what());
  } catch (...) {
    // Something thrown that is not a std::exception carries no text to show, so the message is
    // fixed; the status is 1 as in the branch above.
    return Fail(err, "internal error");
  }
}

} // namespace sehost
