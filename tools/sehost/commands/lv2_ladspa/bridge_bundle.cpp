#include "tools/sehost/commands/lv2_ladspa/bridge_bundle.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "tools/sehost/escape/turtle.h"
#include "tools/sehost/files/writer.h"

namespace sehost {

namespace {

using sebridge::BridgeDescription;
using sebridge::BridgePort;
using sebridge::PortKind;
using sebridge::PortScale;

// Module texts reach Turtle only through its escapers.
std::string Quoted(const std::string &text) { return TurtleString(text); }

// A Turtle decimal or double that reads back as the same float. Port values
// are finite (DescribeBridge makes them so): an infinity or NaN has no
// Turtle number.
std::string Number(float value) {
  if (!std::isfinite(value)) {
    value = 0.0f;
  }
  char text[48];
  snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  std::string out = text;
  if (out.find_first_of(".e") == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string FileName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Inputs a bundle copies: never a target.
TargetRules BundleRules(const std::string &library, const BridgeBinaries &binaries) {
  TargetRules rules;
  rules.inputs = {{"library", library}, {"bridge binary", binaries.plugin}};
  if (!binaries.helper.empty()) {
    rules.inputs.push_back({"bridge helper", binaries.helper});
  }
  rules.make_parents = true; // sehost lv2 -o ~/.lv2/X.lv2 on a fresh account
  return rules;
}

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
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return "[ a foaf:Person ; foaf:name " + TurtleString(author) + " ]";
  }
  std::string name = author.substr(0, open);
  while (!name.empty() && name.back() == ' ') {
    name.pop_back();
  }
  return "[ a foaf:Person ; foaf:name " + TurtleString(name) + " ; foaf:mbox " +
         TurtleIri("mailto:" + author.substr(open + 1, close - open - 1)) + " ]";
}

} // namespace

std::string PluginTurtle(const BridgeDescription &d, const Lv2Metadata &m) {
  std::ostringstream out;
  out << "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
         "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
         "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
         "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
         "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
         "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
         "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
         "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
         "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";
  // A project too: the domain of doap:maintainer and doap:license.
  out << TurtleIri(d.uri) << "\n  a lv2:Plugin , doap:Project";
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
  out << "  lv2:minorVersion " << m.minor_version << " ;\n";
  out << "  lv2:microVersion " << m.micro_version << " ;\n";
  // Not hard-RT capable: the frame copies each event it is posted onto the
  // heap, and the 64-bit face may wait for its helper. The 64-bit face
  // pipelines the host's period when the host's options give it.
  const bool helper = !d.helper.empty();
  out << "  lv2:optionalFeature log:log , urid:map" << (helper ? " , opts:options" : "") << " ;\n";
  if (helper) {
    out << "  opts:supportedOption bufsz:nominalBlockLength , bufsz:maxBlockLength ;\n";
  }
  out << "  rdfs:comment "
      << Quoted("Module \"" + d.unique_id + "\" through the sehost bridge, in blocks of " +
                std::to_string(d.block) + " frames (" + std::to_string(d.block) +
                " frames of latency" +
                (helper ? ", and the host's period more when the host gives it" : "") +
                "). Control ports of audio pins are in volts.")
      << " ;\n";
  out << "  lv2:port";
  for (size_t i = 0; i < d.ports.size(); ++i) {
    const BridgePort &p = d.ports[i];
    out << (i == 0 ? " [\n" : " , [\n");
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
    out << "    lv2:name " << Quoted(p.name) << "\n  ]";
  }
  out << " .\n";
  return out.str();
}

std::string ManifestTurtle(const BridgeDescription &d, const std::string &binary,
                           const std::string &plugin_ttl) {
  return "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n" +
         TurtleIri(d.uri) + "\n  a lv2:Plugin ;\n  lv2:binary " + TurtleFileIri(binary) +
         " ;\n  rdfs:seeAlso " + TurtleFileIri(plugin_ttl) + " .\n";
}

bool WriteLv2Bundle(BridgeDescription d, const Lv2Metadata &metadata, const std::string &library,
                    const BridgeBinaries &binaries, const std::string &bundle,
                    const std::string &stem, std::string *error) {
  // Built whole in a temporary directory, renamed into place in one step.
  OutputDirectory out;
  d.library = FileName(library);
  d.helper = binaries.helper.empty() ? "" : FileName(binaries.helper);
  const std::string binary = stem + "_bridge.so";
  return out.Open({"-o", bundle}, DirectoryKind::Lv2Bundle, BundleRules(library, binaries),
                  error) &&
         out.CopyFile(d.library, library, true, error) &&
         (d.helper.empty() || out.CopyFile(d.helper, binaries.helper, true, error)) &&
         out.AddFile(stem + "_bridge.bridge", sebridge::FormatDescription(d), false, error) &&
         out.CopyFile(binary, binaries.plugin, true, error) &&
         out.AddFile(stem + ".ttl", PluginTurtle(d, metadata), false, error) &&
         out.AddFile("manifest.ttl", ManifestTurtle(d, binary, stem + ".ttl"), false, error) &&
         out.Commit(error);
}

bool WriteLadspaPlugin(BridgeDescription d, const std::string &library,
                       const BridgeBinaries &binaries, const std::string &directory,
                       const std::string &stem, bool overwrite, std::string *error) {
  // Hosts scan the directory for binaries: the module library (and the
  // helper) go into a directory of their own beside the bridge binary. Each
  // of the three is checked before any is written; the binary comes last,
  // so that a host never finds it without its description.
  const std::string dir = directory + "/";
  const std::string module_dir = stem + "_bridge.module";
  TargetRules rules = BundleRules(library, binaries);
  rules.overwrite = overwrite;
  d.library = module_dir + "/" + FileName(library);
  d.helper = binaries.helper.empty() ? "" : module_dir + "/" + FileName(binaries.helper);
  OutputDirectory modules;
  OutputFile description;
  OutputFile binary;
  if (!modules.Open({"-o", dir + module_dir}, DirectoryKind::LadspaModules, rules, error) ||
      !modules.CopyFile(FileName(library), library, true, error) ||
      (!binaries.helper.empty() &&
       !modules.CopyFile(FileName(binaries.helper), binaries.helper, true, error)) ||
      !description.Open({"-o", dir + stem + "_bridge.bridge"}, ResultKind::BridgeDescription, rules,
                        error) ||
      !description.Write(sebridge::FormatDescription(d), error) ||
      !binary.Open({"-o", dir + stem + "_bridge.so"}, ResultKind::BridgeBinary, rules, error) ||
      !binary.CopyFrom(binaries.plugin, error) || !binary.MakeExecutable(error)) {
    return false;
  }
  // The three together: a later one that cannot be put in place puts the
  // earlier ones back.
  ResultSet pieces;
  pieces.Add(&modules);
  pieces.Add(&description);
  pieces.Add(&binary);
  return pieces.Commit(error);
}

} // namespace sehost
