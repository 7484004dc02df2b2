/*
 * Runs the lv2 and ladspa commands, which wrap a module library as a plugin. Both go through Make,
 * and a flag selects the options, the writer and the messages. Make parses the arguments, reads
 * the module's facts, describes the ports, finds the bridge binaries and only then writes the
 * result, so an earlier failure leaves no output. After a successful write it lists the ports and
 * prints warnings, which do not change the exit status.
 */
#include "tools/sehost/commands/lv2_ladspa/bridge_commands.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "tools/sehost/commands/lv2_ladspa/bridge_bundle.h"
#include "tools/sehost/commands/lv2_ladspa/bridge_ports.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/escape/turtle.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/plugin/module_facts.h"
#include "tools/sehost/values/values.h"

namespace sehost {

// Printed whole after an argument error, whichever command was run. It is plain text apart from
// ParseArgs, so a new option has to be added in both places.
const char kBridgeUsageText[] =
    "  lv2 LIB -o BUNDLE.lv2 [options] an LV2 bundle that runs the module in plugin hosts\n"
    "      --uri URI                 plugin URI (default: urn:sehost-bridge:..., with\n"
    "                                -x86-64 at the end for --arch x86-64)\n"
    "      --class CLASS             plugin class, e.g. lv2:DelayPlugin (or a URI)\n"
    "      --plugin-version M.N      lv2:minorVersion and lv2:microVersion (default: sehost's)\n"
    "  ladspa LIB -o DIR [options]   a LADSPA plugin in DIR\n"
    "      --ladspa-id N             unique ID (default: from the module's unique id)\n"
    "      --overwrite               replace a file in the way that sehost did not write\n"
    "    both:\n"
    "      --license LICENSE         a URI or an SPDX identifier (e.g. MIT): lv2's\n"
    "                                doap:license, LADSPA's Copyright field\n"
    "      --author \"NAME <MAIL>\"    the plugin's maintainer: lv2's doap:maintainer,\n"
    "                                LADSPA's Maker field\n"
    "      --arch A                  i386 (default: in the host's process) or x86-64\n"
    "                                (64-bit hosts: the module runs in a 32-bit helper)\n"
    "      --audio NAME              an audio input to make an audio port (repeatable)\n"
    "      --control NAME            an audio input to make a control port, in volts\n"
    "                                (default: as many audio inputs as the module has audio\n"
    "                                outputs are audio ports, the others control ports)\n"
    "      --block FRAMES            frames per module call and latency (default 64)\n"
    "      --bridge-dir DIR          where the bridge binaries are (default: sehost's)\n";

namespace {

constexpr int kFailure = 1;
// Bad arguments end with this status and the usage text; a failure while reading the module or
// writing the plugin ends with kFailure and the error alone.
constexpr int kUsage = 2;

// What ParseArgs gathers for Make. The error text is meaningful only when ParseArgs returns false.
struct BridgeArgs {
  std::string library;
  std::string output;
  std::string arch = "i386";
  // Empty means the directory of the running program.
  std::string bridge_dir;
  BridgePortOptions ports;
  Lv2Metadata metadata;
  bool overwrite = false; // ladspa: files of another program's may be replaced
  std::string error;
};

// An SPDX licence identifier: letters, digits, '.', '-' and '+'.
bool SpdxIdentifier(const std::string &text) {
  // A colon is not among the characters, so no URI passes as an identifier. LicenseTerm in the
  // bundle writer relies on the colon to tell the two apart.
  return !text.empty() &&
         text.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-+") ==
             std::string::npos;
}

// Checks one option's value and stores it; on failure the metadata stays as it was. The last
// branch takes any other option as --plugin-version, so the caller must pass only the four
// metadata options.
bool ParseMetadata(const std::string &arg, const std::string &value, Lv2Metadata *m,
                   std::string *error) {
  if (arg == "--class") {
    // "lv2:" followed by at least one letter and nothing but letters: "lv2:DelayPlugin" passes,
    // while "lv2:" and "lv2:Delay2" go on to the URI check.
    const bool curie =
        value.rfind("lv2:", 0) == 0 && value.size() > 4 &&
        value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 4) ==
            std::string::npos;
    std::string why;
    if (!curie && !IsAbsoluteIri(value, &why)) {
      *error = "--class wants lv2:NameOfClass or a URI, not " + TerminalQuoted(value);
      return false;
    }
    m->plugin_class = value;
  } else if (arg == "--license") {
    std::string why;
    if (!SpdxIdentifier(value) && !IsAbsoluteIri(value, &why)) {
      *error = "--license wants a URI or an SPDX identifier, not " + TerminalQuoted(value);
      return false;
    }
    m->license = value;
  } else if (arg == "--author") {
    const size_t open = value.find('<');
    const size_t close = value.rfind('>');
    const bool mail = open != std::string::npos;
    std::string why;
    // An opening bracket demands a closing one as the last character. In "NAME <MAIL>" they stand
    // at 5 and 10 of 11 characters, and the 4 characters between them are tested as a mailto URI.
    // Without an opening bracket the whole text is a name.
    if (value.empty() ||
        (mail && (close != value.size() - 1 || close < open ||
                  !IsAbsoluteIri("mailto:" + value.substr(open + 1, close - open - 1), &why)))) {
      *error = "--author wants \"NAME\" or \"NAME <MAIL>\", not " + TerminalQuoted(value);
      return false;
    }
    m->author = value;
  } else {
    int minor = -1, micro = -1;
    char end = 0;
    // The trailing %c catches leftover text: "1.2" converts two fields and passes, "1.2.3"
    // converts three and "1" only one, so both are refused.
    if (sscanf(value.c_str(), "%d.%d%c", &minor, &micro, &end) != 2 || minor < 0 || micro < 0) {
      *error =
          "--plugin-version wants MINOR.MICRO (two whole numbers), not " + TerminalQuoted(value);
      return false;
    }
    m->minor_version = minor;
    m->micro_version = micro;
  }
  return true;
}

// sehost's own version, MAJOR.MINOR.MICRO: the bundle's default version.
void DefaultVersion(Lv2Metadata *m) {
  int major = 0;
  // The major number is read only to get past it: a version 1.4.2 gives minor 4 and micro 2.
  sscanf(SE_SDK_VERSION_TEXT, "%d.%d.%d", &major, &m->minor_version, &m->micro_version);
}

// Walks the arguments after the command's name; options and the library may come in either order.
// A repeated option replaces its earlier value, except --audio and --control, which add to their
// lists.
bool ParseArgs(const std::vector<std::string> &args, bool lv2, BridgeArgs *a) {
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    // The only option without a value, so it is handled before the code that takes one. For lv2 it
    // falls through and is reported as unknown.
    if (!lv2 && arg == kOverwriteOption) {
      a->overwrite = true;
      continue;
    }
    const bool metadata =
        arg == "--class" || arg == "--license" || arg == "--author" || arg == "--plugin-version";
    // The ladspa command shares --license and --author but not --class or --plugin-version. Those
    // two count as metadata yet are refused here, before their values are looked at.
    const bool known = arg == "-o" || arg == "--audio" || arg == "--control" || arg == "--block" ||
                       arg == "--bridge-dir" || arg == "--arch" || arg == "--license" ||
                       arg == "--author" || (lv2 && (arg == "--uri" || metadata)) ||
                       (!lv2 && arg == "--ladspa-id");
    if (!known) {
      a->error = "unknown option " + arg;
      return false;
    }
    if (i + 1 >= args.size()) {
      a->error = "option " + arg + " needs a value";
      return false;
    }
    // The next argument is the value whatever it looks like, even with a leading dash, and the
    // extra step keeps the loop from reading it again.
    const std::string &value = args[++i];
    double number = 0.0;
    if (metadata) {
      if (!ParseMetadata(arg, value, &a->metadata, &a->error)) {
        return false;
      }
    } else if (arg == "-o") {
      a->output = value;
    } else if (arg == "--audio") {
      a->ports.audio_inputs.push_back(value);
    } else if (arg == "--control") {
      a->ports.control_inputs.push_back(value);
    } else if (arg == "--bridge-dir") {
      a->bridge_dir = value;
    } else if (arg == "--arch") {
      a->arch = value;
    } else if (arg == "--uri") {
      std::string why;
      if (!IsAbsoluteIri(value, &why)) {
        a->error = "--uri " + TerminalQuoted(value) + ": " + why;
        return false;
      }
      a->ports.uri = value;
    } else if (!ParseNumber(value, &number) ||
               number != static_cast<double>(static_cast<int>(number))) {
      // Only --block and --ladspa-id get this far. A fraction is refused because it changes when
      // cut to an int: 64.5 becomes 64.
      a->error = "option " + arg + " wants a whole number, not \"" + value + "\"";
      return false;
    } else if (arg == "--block") {
      // Unlike the LADSPA ID, the block's range is not checked here; the number goes on to
      // DescribeBridge with the other port options.
      a->ports.block = static_cast<int32_t>(number);
    } else if (number < 1 || number > 16777215) {
      // Refusing 0 also keeps it free as the mark for "no ID given", which Make tests for in its
      // placeholder warning. The upper bound is the largest 24-bit number.
      a->error = "a LADSPA ID is 1 to 16777215";
      return false;
    } else {
      a->ports.ladspa_id = static_cast<uint32_t>(number);
    }
  }
  if (positional.size() != 1 || a->output.empty()) {
    a->error = std::string(args[0]) + " takes one library and an output (-o)";
    return false;
  }
  // After this test there are just two values, so later code may treat whatever is not x86-64 as
  // i386.
  if (a->arch != "i386" && a->arch != "x86-64") {
    a->error = "--arch is i386 or x86-64, not \"" + a->arch + "\"";
    return false;
  }
  a->library = positional[0];
  a->ports.x86_64 = a->arch == "x86-64";
  return true;
}

std::string OwnDirectory() {
  char path[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the zero added below.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return ".";
  }
  path[length] = '\0';
  return sebridge::DirectoryOf(path);
}

// Picks the binaries for the architecture and checks that they can be read, which is all that
// copying them needs.
bool FindBinaries(const BridgeArgs &a, BridgeBinaries *binaries, std::string *error) {
  const std::string dir = (a.bridge_dir.empty() ? OwnDirectory() : a.bridge_dir + "/");
  const bool wide = a.arch == "x86-64";
  binaries->plugin = dir + (wide ? "se_bridge64.so" : "se_bridge.so");
  // An empty helper stands for the 32-bit bridge, which runs in process. The check below skips it,
  // and the bundle writers then copy no helper.
  binaries->helper = wide ? dir + "se-bridge-helper" : "";
  for (const std::string &file : {binaries->plugin, binaries->helper}) {
    if (!file.empty() && access(file.c_str(), R_OK) != 0) {
      *error = "the bridge binary '" + file + "' is missing" +
               (wide ? " (the x86-64 bridge is built with the linux-x86 preset when a 64-bit "
                       "g++ is there)"
                     : "") +
               "; --bridge-dir names another directory";
      return false;
    }
  }
  return true;
}

std::string Stem(const std::string &library) {
  std::string name =
      library.substr(library.rfind('/') == std::string::npos ? 0 : library.rfind('/') + 1);
  // Only the last extension goes: "dir/Delay.v2.so" gives "Delay.v2". A name whose only dot comes
  // first, such as ".so", is kept whole.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// LADSPA hosts start a control port at a hint, not at a value: a default
// that no hint gives is said, with the hint hosts take instead.
void WarnOfLadspaDefaults(const sebridge::BridgeDescription &d, std::ostream &err) {
  for (const sebridge::BridgePort &port : d.ports) {
    if (port.kind != sebridge::PortKind::ControlIn) {
      continue;
    }
    const sebridge::LadspaDefault nearest = sebridge::NearestLadspaDefault(port);
    // Compared as float, the type of the port's default, so that extra digits in the hint's value
    // do not count as a difference.
    if (static_cast<float>(nearest.value) != port.default_value) {
      // A point of the range is named and given; a fixed hint is its value.
      const bool point = nearest.hint >= sebridge::LadspaDefaultHint::Minimum;
      err << "sehost: warning: pin " << TerminalQuoted(port.name)
          << ": LADSPA has no hint for its default " << port.default_value
          << "; hosts start it at the nearest hint, " << nearest.name;
      // The test for a point relies on the order of the enumerators: Minimum and those after it
      // must be the points of the range.
      if (point) {
        err << " (" << static_cast<float>(nearest.value) << ")";
      }
      err << "\n";
    }
  }
}

int Make(const std::vector<std::string> &args, bool lv2, std::ostream &out, std::ostream &err) {
  BridgeArgs a;
  // Comes before the parsing, so that --plugin-version can replace these numbers.
  DefaultVersion(&a.metadata);
  if (!ParseArgs(args, lv2, &a)) {
    err << "sehost: " << TerminalText(a.error) << "\n\nusage:\n" << kBridgeUsageText;
    return kUsage;
  }
  std::string error;
  BridgeBinaries binaries;
  ModuleFacts facts;
  sebridge::BridgeDescription description;
  // The order matters: the facts read from the library feed DescribeBridge, and the binaries are
  // looked up last. The first failure leaves its text in error and skips the rest.
  if (!DescribeModule(a.library, true, lv2 ? "lv2 failed" : "ladspa failed", &facts, &error) ||
      !DescribeBridge(facts.identity, facts.pins, a.ports, &description, &error) ||
      !FindBinaries(a, &binaries, &error)) {
    err << "sehost: " << TerminalText(error) << std::endl;
    return kFailure;
  }
  // For LADSPA the licence and author travel in the description. For lv2 they stay empty here,
  // because the metadata passed to WriteLv2Bundle puts them in the Turtle file.
  description.copyright = lv2 ? "" : a.metadata.license;
  description.maker = lv2 ? "" : a.metadata.author;
  // A LADSPA directory can hold both architectures' plugins: the x86-64
  // files carry the architecture in their names (an LV2 bundle's folder,
  // named by -o, keeps its files apart).
  const std::string stem = Stem(a.library) + (!lv2 && a.ports.x86_64 ? "-x86-64" : "");
  // The writers take the description by value and set the library and helper paths in their own
  // copy, so the listing below still uses this one unchanged. For an x86-64 LADSPA plugin from
  // Delay.so the stem is "Delay-x86-64".
  const bool written =
      lv2 ? WriteLv2Bundle(description, a.metadata, a.library, binaries, a.output, stem, &error)
          : WriteLadspaPlugin(description, a.library, binaries, a.output, stem, a.overwrite,
                              &error);
  if (!written) {
    err << "sehost: " << TerminalText(error) << std::endl;
    return kFailure;
  }
  // For lv2 the result is the bundle itself; for LADSPA it is the bridge binary inside the
  // directory given by -o.
  out << "wrote " << TerminalText(a.output + (lv2 ? "" : "/" + stem + "_bridge.so")) << "\n";
  if (lv2) {
    out << "  uri " << TerminalText(description.uri) << " (" << a.arch << ")\n";
  } else {
    out << "  ladspa id " << description.ladspa_id << ", label " << description.label << " ("
        << a.arch << ")\n";
  }
  for (const sebridge::BridgePort &port : description.ports) {
    if (!lv2 && port.kind == sebridge::PortKind::FreeWheel) {
      continue; // LADSPA has none
    }
    const char *kind = port.kind == sebridge::PortKind::AudioIn     ? "audio in"
                       : port.kind == sebridge::PortKind::AudioOut  ? "audio out"
                       : port.kind == sebridge::PortKind::ControlIn ? "control"
                       : port.kind == sebridge::PortKind::FreeWheel ? "free-wheeling"
                                                                    : "latency";
    out << "  port " << TerminalText(port.symbol) << ": " << kind;
    if (port.kind == sebridge::PortKind::ControlIn) {
      // Volts and seconds get a suffix; a port with another unit shows bare numbers.
      out << ", default " << port.default_value << " (" << port.minimum << " to " << port.maximum
          << (port.scale == sebridge::PortScale::Volts ? " V"
              : port.unit == "s"                       ? " s"
                                                       : "")
          << ")";
      if (!port.choices.empty()) {
        out << ", " << port.choices.size() << " choices";
      }
    }
    out << "\n";
  }
  // The plugin's names that the placeholder id leaves to the module's name: those no option gives.
  const std::string named = lv2                      ? (a.ports.uri.empty() ? "URI" : "")
                            : a.ports.ladspa_id == 0 ? "ID and label"
                                                     : "label";
  // The list is empty only for lv2 with --uri, where no name depends on the id. With --ladspa-id
  // the label still does, so the warning stays but names just that.
  if (facts.identity.unique_id == kPlaceholderUniqueId && !named.empty()) {
    err << "sehost: warning: the unique id is the scaffold's placeholder: the module's name "
           "stands in for it in the plugin's "
        << named << "; give the module an id of its own\n";
  }
  if (!lv2) {
    WarnOfLadspaDefaults(description, err);
  }
  return 0;
}

} // namespace

int Lv2Command(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return Make(args, true, out, err);
}

// Differs from Lv2Command only in the flag, so a change in Make reaches both commands.
int LadspaCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return Make(args, false, out, err);
}

} // namespace sehost
