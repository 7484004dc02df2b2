/*
 * Installs a module behind the bridge as an LV2 bundle or a LADSPA plugin: it copies the binaries,
 * writes a description beside them and, for LV2, generates two Turtle files. Both entry points
 * take the description by value and hand their copy to one shared step, which fills in the
 * relative library and helper paths before the description is written out. The steps are chained
 * so that the first failure ends the run with its message; files finished by then stay on disk.
 */
#include "tools/sehost/commands/bundle/bridge_bundle.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tools/sehost/escape/turtle.h"

namespace sehost {

namespace {

using sebridge::BridgeDescription;
using sebridge::BridgePort;
using sebridge::PortKind;
using sebridge::PortScale;

// Makes a Turtle string in double quotes: quotes and backslashes get a backslash in front, and a
// newline becomes a space because this short form cannot span lines.
std::string Quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c == '\n' ? ' ' : c;
  }
  return out + "\"";
}

// A Turtle decimal or double that reads back as the same float.
std::string Number(float value) {
  // Nine significant digits are enough to tell any two floats apart: 0.1f prints as 0.100000001.
  char text[48];
  snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  std::string out = text;
  // A bare "1" would be a Turtle integer, so it becomes "1.0"; "0.5" and "1e+10" already have a
  // point or an exponent and stay as they are.
  if (out.find_first_of(".e") == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string FileName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool MakeDirectory(const std::string &path, std::string *error) {
  // An existing directory counts as success, so a bundle can be written again over an earlier one.
  // mkdir makes one level only: the parent must be there already.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot make directory '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

bool WriteText(const std::string &path, const std::string &text, std::string *error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // close() flushes what is still buffered, so a full disk may show only now. The one test after
  // it also covers a failed open and a failed write, since the stream keeps its error state.
  file.close();
  if (!file) {
    *error = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

// Reads the whole source into memory, writes it to a ".part" file beside the target and renames
// that into place, so the target name leads to either the old file or the complete new one.
bool CopyFile(const std::string &from, const std::string &to, bool executable, std::string *error) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    *error = "cannot read '" + from + "'";
    return false;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  // Replace, never write into, a binary a running host may have mapped.
  const std::string part = to + ".part";
  if (!WriteText(part, bytes.str(), error)) {
    return false;
  }
  // The mode is set before the rename, so the file never appears under its final name without its
  // permissions. Both names are in one directory, which keeps the rename within one file system.
  if (chmod(part.c_str(), executable ? 0755 : 0644) != 0 || rename(part.c_str(), to.c_str()) != 0) {
    *error = "cannot install '" + to + "': " + strerror(errno);
    // Comes after the message is built, because remove() may itself change errno.
    remove(part.c_str());
    return false;
  }
  return true;
}

// Binary, description, module library and helper, into `directory`; the
// module library goes into `module_dir` (relative to it, may be empty).
bool WriteBridgeFiles(BridgeDescription *d, const std::string &library,
                      const BridgeBinaries &binaries, const std::string &directory,
                      const std::string &stem, const std::string &module_dir, std::string *error) {
  const std::string dir = directory + "/";
  if (!module_dir.empty() && !MakeDirectory(dir + module_dir, error)) {
    return false;
  }
  const std::string prefix = module_dir.empty() ? "" : module_dir + "/";
  // The stored path is relative to the output directory. With the module_dir "x_bridge.module", a
  // library "a/b.so" is recorded as "x_bridge.module/b.so"; with an empty one, as "b.so".
  d->library = prefix + FileName(library);
  if (!CopyFile(library, dir + d->library, true, error)) {
    return false;
  }
  // The helper is optional: with no path given, nothing is copied and d->helper keeps the value it
  // came with.
  if (!binaries.helper.empty()) {
    d->helper = prefix + FileName(binaries.helper);
    if (!CopyFile(binaries.helper, dir + d->helper, true, error)) {
      return false;
    }
  }
  // The description is formatted only here, after both paths are set. It is written before the
  // plugin binary, so in a new directory the binary does not appear without it.
  return WriteText(dir + stem + "_bridge.bridge", sebridge::FormatDescription(*d), error) &&
         CopyFile(binaries.plugin, dir + stem + "_bridge.so", true, error);
}

// Writes the middle of a port block. Each line ends in a semicolon because the caller still adds
// the index, symbol and name.
void ControlPort(std::ostringstream &out, const BridgePort &p) {
  out << "    lv2:default " << Number(p.default_value) << " ;\n";
  out << "    lv2:minimum " << Number(p.minimum) << " ;\n";
  out << "    lv2:maximum " << Number(p.maximum) << " ;\n";
  if (p.integer) {
    out << "    lv2:portProperty lv2:integer ;\n";
  }
  if (p.toggled) {
    out << "    lv2:portProperty lv2:toggled ;\n";
  }
  if (!p.choices.empty()) {
    out << "    lv2:portProperty lv2:enumeration ;\n";
    for (const auto &choice : p.choices) {
      out << "    lv2:scalePoint [ rdfs:label " << TurtleString(choice.second) << " ; rdf:value "
          << Number(choice.first) << " ] ;\n";
    }
  }
  if (p.rebuilds) {
    // A change rebuilds the module's state (the delay clears its line).
    out << "    lv2:portProperty pprops:expensive , pprops:causesArtifacts ;\n";
  }
  // Volts win over p.unit and are spelled out as a unit of their own. Otherwise p.unit is pasted
  // behind the "units:" prefix, so it must be a term of that vocabulary, such as "ms".
  if (p.scale == PortScale::Volts) {
    out << "    units:unit [ a units:Unit ; rdfs:label \"volts\" ; units:symbol \"V\" ; "
           "units:render \"%f V\" ] ;\n";
  } else if (!p.unit.empty()) {
    out << "    units:unit units:" << p.unit << " ;\n";
  }
}

// "lv2:DelayPlugin" as it stands (letters only), a URI as an IRI.
std::string ClassTerm(const std::string &plugin_class) {
  return plugin_class.rfind("lv2:", 0) == 0 ? plugin_class : TurtleIri(plugin_class);
}

// A URI as an IRI, an SPDX identifier as its page.
std::string LicenseTerm(const std::string &license) {
  return TurtleIri(license.find(':') != std::string::npos ? license
                                                          : "https://spdx.org/licenses/" + license);
}

// "Name <mail>" as a person with a name and a mailbox.
std::string AuthorTerm(const std::string &author) {
  const size_t open = author.find('<');
  const size_t close = author.rfind('>');
  // Without a "<" followed later by a ">", the whole text is used as the name and no mailbox is
  // written.
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return "[ a foaf:Person ; foaf:name " + TurtleString(author) + " ]";
  }
  std::string name = author.substr(0, open);
  while (!name.empty() && name.back() == ' ') {
    name.pop_back();
  }
  // For "Lab <m>" the brackets are at 4 and 6, so the mailbox is one character from position 5,
  // and the name has lost its trailing space.
  return "[ a foaf:Person ; foaf:name " + Quoted(name) +
         " ; foaf:mbox <mailto:" + author.substr(open + 1, close - open - 1) + "> ]";
}

} // namespace

// Builds one long Turtle statement about the plugin's URI: semicolons separate its properties,
// commas its ports, and a full stop ends it. A prefix used by any helper, such as units or pprops
// in ControlPort, must be declared in the block at the top.
std::string PluginTurtle(const BridgeDescription &d, const Lv2Metadata &m) {
  std::ostringstream out;
  out << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
         "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
         "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
         "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
         "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
         "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
         "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";
  // A project too: the domain of doap:maintainer and doap:license.
  out << "<" << d.uri << ">\n  a lv2:Plugin , doap:Project";
  if (!m.plugin_class.empty()) {
    out << " , " << ClassTerm(m.plugin_class);
  }
  out << " ;\n";
  out << "  doap:name " << Quoted(d.name) << " ;\n";
  if (!m.license.empty()) {
    out << "  doap:license " << LicenseTerm(m.license) << " ;\n";
  }
  if (!m.author.empty()) {
    out << "  doap:maintainer " << AuthorTerm(m.author) << " ;\n";
  }
  // LV2 uses the minor and micro version to tell which of two installs of the same URI is newer.
  out << "  lv2:minorVersion " << m.minor_version << " ;\n";
  out << "  lv2:microVersion " << m.micro_version << " ;\n";
  // Not hard-RT capable: the frame copies each event it is posted onto the
  // heap, and the 64-bit face waits for its helper.
  out << "  lv2:optionalFeature log:log , urid:map ;\n";
  out << "  rdfs:comment "
      << Quoted("Module \"" + d.unique_id + "\" through the sehost bridge, in blocks of " +
                std::to_string(d.block) + " frames (" + std::to_string(d.block) +
                " frames of latency). Control ports of audio pins are in volts.")
      << " ;\n";
  out << "  lv2:port";
  // A port's number is its position in d.ports. LV2 hosts connect ports by this index, so the
  // bridge binary must count them in the same order.
  for (size_t i = 0; i < d.ports.size(); ++i) {
    const BridgePort &p = d.ports[i];
    out << (i == 0 ? " [\n" : " , [\n");
    // Each case writes only what is special to its kind; the index, symbol and name follow for
    // all. A new kind needs a case here, or its port would go out without a type.
    switch (p.kind) {
    case PortKind::AudioIn:
      out << "    a lv2:AudioPort , lv2:InputPort ;\n";
      break;
    case PortKind::AudioOut:
      out << "    a lv2:AudioPort , lv2:OutputPort ;\n";
      break;
    case PortKind::ControlIn:
      out << "    a lv2:ControlPort , lv2:InputPort ;\n";
      ControlPort(out, p);
      break;
    case PortKind::LatencyOut:
      // The port through which the plugin tells the host its delay in frames, so that the host can
      // line up parallel tracks. The maximum is cast to int because the port is declared as an
      // integer.
      out << "    a lv2:ControlPort , lv2:OutputPort ;\n"
             "    lv2:designation lv2:latency ;\n"
             "    lv2:portProperty lv2:reportsLatency , lv2:integer ;\n"
             "    lv2:minimum 0 ;\n"
             "    lv2:maximum "
          << static_cast<int>(p.maximum)
          << " ;\n"
             "    units:unit units:frame ;\n";
      break;
    case PortKind::FreeWheel:
      // The host sets this input to 1 while it renders faster or slower than real time; notOnGUI
      // asks it not to show the port as a knob.
      out << "    a lv2:ControlPort , lv2:InputPort ;\n"
             "    lv2:designation lv2:freeWheeling ;\n"
             "    lv2:portProperty lv2:toggled , pprops:notOnGUI ;\n"
             "    lv2:default 0 ;\n"
             "    lv2:minimum 0 ;\n"
             "    lv2:maximum 1 ;\n";
      break;
    }
    out << "    lv2:index " << i << " ;\n";
    out << "    lv2:symbol " << Quoted(p.symbol) << " ;\n";
    // The last property has no semicolon, since the closing bracket follows.
    out << "    lv2:name " << Quoted(p.name) << "\n  ]";
  }
  out << " .\n";
  return out.str();
}

// The short file a host reads first to find the plugin; both names are relative to the bundle, so
// the directory can be moved as a whole.
std::string ManifestTurtle(const BridgeDescription &d, const std::string &binary,
                           const std::string &plugin_ttl) {
  return "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n<" +
         d.uri + ">\n  a lv2:Plugin ;\n  lv2:binary <" + binary + "> ;\n  rdfs:seeAlso <" +
         plugin_ttl + "> .\n";
}

bool WriteLv2Bundle(BridgeDescription d, const Lv2Metadata &metadata, const std::string &library,
                    const BridgeBinaries &binaries, const std::string &bundle,
                    const std::string &stem, std::string *error) {
  // The manifest is written last: hosts discover a bundle through it, so a new bundle is not
  // announced until its other files are in place. A stem "x" gives x_bridge.so, x_bridge.bridge
  // and x.ttl.
  return MakeDirectory(bundle, error) &&
         WriteBridgeFiles(&d, library, binaries, bundle, stem, "", error) &&
         WriteText(bundle + "/" + stem + ".ttl", PluginTurtle(d, metadata), error) &&
         WriteText(bundle + "/manifest.ttl", ManifestTurtle(d, stem + "_bridge.so", stem + ".ttl"),
                   error);
}

bool WriteLadspaPlugin(BridgeDescription d, const std::string &library,
                       const BridgeBinaries &binaries, const std::string &directory,
                       const std::string &stem, std::string *error) {
  // LADSPA hosts scan a directory for shared libraries, so the module library and helper go into a
  // subdirectory named after the stem, apart from the plugin itself.
  return MakeDirectory(directory, error) &&
         WriteBridgeFiles(&d, library, binaries, directory, stem, stem + "_bridge.module", error);
}

} // namespace sehost
