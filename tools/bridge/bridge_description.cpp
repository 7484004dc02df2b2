/*
 * Writes and reads the tab-separated text that describes a bridged plugin, and derives LADSPA
 * defaults, pin values and file paths from its parts. FormatDescription and ParseDescription are
 * counterparts that share the kind names and the field escaping, so a key or port column changed
 * in one must change in the other. ReadDescriptionFile loads a file and hands its text to
 * ParseDescription. The functions share no mutable state, so no order of calls is needed.
 */
#include "tools/bridge/bridge_description.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "tools/sehost/escape/bridge_fields.h"

namespace sebridge {

namespace {

const char *KindName(PortKind kind) {
  switch (kind) {
  case PortKind::AudioIn:
    return "audio-in";
  case PortKind::AudioOut:
    return "audio-out";
  case PortKind::ControlIn:
    return "control-in";
  case PortKind::LatencyOut:
    return "latency-out";
  case PortKind::FreeWheel:
    return "free-wheel";
  }
  return "?";
}

// Searches KindName's own strings, so writing and reading cannot disagree on a name. A new kind
// must join both that switch and this list, or its ports cannot be read back. *kind is untouched
// on failure.
bool KindOf(const std::string &name, PortKind *kind) {
  for (PortKind k : {PortKind::AudioIn, PortKind::AudioOut, PortKind::ControlIn,
                     PortKind::LatencyOut, PortKind::FreeWheel}) {
    if (name == KindName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

std::vector<std::string> SplitTabs(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    // Empty fields are kept: "a", two tabs and "b" give three fields. Even an empty line gives
    // one, so the first field can be read without a check.
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

// Shortest text that reads back as the same float.
std::string FloatText(float value) {
  char text[48];
  // Nine significant digits tell any two floats apart; 0.1f becomes 0.100000001.
  snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

// The whole text must be a number: strtod stops at the first character it cannot use, so "0.5x"
// leaves end on the x and fails.
bool ParseFloat(const std::string &text, float *value) {
  char *end = nullptr;
  const double parsed = strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') {
    return false;
  }
  *value = static_cast<float>(parsed);
  return true;
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
bool ParseInteger(const std::string &text, long long *value) {
  char *end = nullptr;
  *value = strtoll(text.c_str(), &end, 0);
  return !text.empty() && *end == '\0';
}

} // namespace

static const char kDescriptionHead[] = "# sehost bridge description\n";

std::string FormatDescription(const BridgeDescription &d) {
  using sehost::BridgeField;
  std::ostringstream out;
  // Every text field goes through BridgeField: no tab or line end of a pin
  // name or file name can add a field or a line.
  out << kDescriptionHead;
  out << "uri\t" << BridgeField(d.uri) << "\n";
  out << "ladspa-id\t" << d.ladspa_id << "\n";
  out << "label\t" << BridgeField(d.label) << "\n";
  out << "name\t" << BridgeField(d.name) << "\n";
  out << "unique-id\t" << BridgeField(d.unique_id) << "\n";
  if (!d.copyright.empty()) {
    out << "copyright\t" << BridgeField(d.copyright) << "\n";
  }
  if (!d.maker.empty()) {
    out << "maker\t" << BridgeField(d.maker) << "\n";
  }
  out << "library\t" << BridgeField(d.library) << "\n";
  if (!d.helper.empty()) {
    out << "helper\t" << BridgeField(d.helper) << "\n";
  }
  out << "block\t" << d.block << "\n";
  out << "# port: kind, pin, symbol, name, default, minimum, maximum, scale, flags\n";
  for (const BridgePort &p : d.ports) {
    // The column holds a single word, so integer wins when both flags are set.
    std::string flags = p.integer ? "integer" : (p.toggled ? "toggled" : "-");
    out << "port\t" << KindName(p.kind) << "\t" << p.pin << "\t" << BridgeField(p.symbol) << "\t"
        << BridgeField(p.name) << "\t" << FloatText(p.default_value) << "\t" << FloatText(p.minimum)
        << "\t" << FloatText(p.maximum) << "\t" << (p.scale == PortScale::Volts ? "volts" : "raw")
        << "\t" << flags << "\n";
  }
  return out.str();
}

// Resets *d first, then fills it line by line, so after a failure it holds whatever the earlier
// lines gave. A repeated key overwrites the value before it, while ports add up in file order.
bool ParseDescription(const std::string &text, BridgeDescription *d, std::string *error) {
  *d = BridgeDescription();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so that errors name the line as an
    // editor shows it.
    ++number;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::vector<std::string> f = SplitTabs(line);
    const std::string where = "line " + std::to_string(number) + ": ";
    // Unescaping comes after the split: an escaped tab inside a name is still text here and cannot
    // shift the columns.
    for (std::string &field : f) {
      std::string text;
      if (!sehost::ParseBridgeField(field, &text)) {
        *error = where + "a field holds a stray backslash";
        return false;
      }
      field = text;
    }
    long long integer = 0;
    if (f[0] == "port") {
      BridgePort p;
      // The word "port" and its nine columns make ten fields. The size test must stay first, as it
      // guards the indexing after it.
      if (f.size() != 10 || !KindOf(f[1], &p.kind) || !ParseInteger(f[2], &integer) ||
          !ParseFloat(f[5], &p.default_value) || !ParseFloat(f[6], &p.minimum) ||
          !ParseFloat(f[7], &p.maximum) || (f[8] != "volts" && f[8] != "raw")) {
        *error = where + "a port wants kind, pin, symbol, name, default, minimum, maximum, "
                         "scale and flags";
        return false;
      }
      p.pin = static_cast<int32_t>(integer);
      p.symbol = f[3];
      p.name = f[4];
      p.scale = f[8] == "volts" ? PortScale::Volts : PortScale::Raw;
      // Any word other than these two leaves both flags false, as the written "-" does.
      p.integer = f[9] == "integer";
      p.toggled = f[9] == "toggled";
      d->ports.push_back(p);
      continue;
    }
    if (f.size() != 2) {
      *error = where + "wants \"key<TAB>value\"";
      return false;
    }
    const std::string &value = f[1];
    if (f[0] == "uri") {
      d->uri = value;
    } else if (f[0] == "ladspa-id" && ParseInteger(value, &integer)) {
      d->ladspa_id = static_cast<uint32_t>(integer);
    } else if (f[0] == "label") {
      d->label = value;
    } else if (f[0] == "name") {
      d->name = value;
    } else if (f[0] == "unique-id") {
      d->unique_id = value;
    } else if (f[0] == "copyright") {
      d->copyright = value;
    } else if (f[0] == "maker") {
      d->maker = value;
    } else if (f[0] == "library") {
      d->library = value;
    } else if (f[0] == "helper") {
      d->helper = value;
    } else if (f[0] == "block" && ParseInteger(value, &integer) && integer >= 1 &&
               integer <= 8192) {
      // Only 1 to 8192 gets here; 0 or 9000 fails the condition above and is reported as a bad
      // value.
      d->block = static_cast<int32_t>(integer);
    } else {
      *error = where + "unknown key or bad value \"" + line + "\"";
      return false;
    }
  }
  // Only these three are required; other absent keys keep the defaults of BridgeDescription.
  if (d->uri.empty() || d->library.empty() || d->ports.empty()) {
    *error = "the description names no uri, library or ports";
    return false;
  }
  return true;
}

bool ReadDescriptionFile(const std::string &path, BridgeDescription *description,
                         std::string *error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read the bridge description '" + path + "'";
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  if (!ParseDescription(text.str(), description, error)) {
    *error = "'" + path + "': " + *error;
    return false;
  }
  return true;
}

// Picks the hint whose value lies closest to the port's default. With a range of 0 to 1 and a
// default of 0.3, low (0.25) is 0.05 away and beats middle (0.5) at 0.2.
LadspaDefault NearestLadspaDefault(const BridgePort &port) {
  const double lo = port.minimum, hi = port.maximum;
  const LadspaDefault candidates[] = {{LadspaDefaultHint::Zero, 0.0, "0"},
                                      {LadspaDefaultHint::One, 1.0, "1"},
                                      {LadspaDefaultHint::Hundred, 100.0, "100"},
                                      {LadspaDefaultHint::FourForty, 440.0, "440"},
                                      {LadspaDefaultHint::Minimum, lo, "minimum"},
                                      {LadspaDefaultHint::Maximum, hi, "maximum"},
                                      {LadspaDefaultHint::Low, lo * 0.75 + hi * 0.25, "low"},
                                      {LadspaDefaultHint::Middle, (lo + hi) / 2, "middle"},
                                      {LadspaDefaultHint::High, lo * 0.25 + hi * 0.75, "high"}};
  LadspaDefault best = candidates[0];
  double distance = INFINITY;
  for (const LadspaDefault &c : candidates) {
    // Strictly less, so the earlier candidate wins a tie: a default of 1 with a maximum of 1 gives
    // One, not Maximum. A NaN default compares false throughout and keeps Zero.
    if (fabs(c.value - port.default_value) < distance) {
      distance = fabs(c.value - port.default_value);
      best = c;
    }
  }
  return best;
}

// A port in volts carries ten times the pin's value: 5 becomes 0.5. Raw ports pass through
// unchanged.
float PinValue(const BridgePort &port, float port_value) {
  if (port.scale == PortScale::Volts) {
    return static_cast<float>(static_cast<double>(port_value) / 10.0);
  }
  return port_value;
}

// An absolute name is used as it stands; others are taken relative to the description's directory,
// not the working directory.
std::string BesideDescription(const std::string &description_path, const std::string &name) {
  return !name.empty() && name[0] == '/' ? name : DirectoryOf(description_path) + name;
}

// Keeps the trailing slash so that a name can be appended directly: "/a/b.bridge" gives "/a/", and
// a bare "b.bridge" gives an empty string.
std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Cuts from the last ".so" onward, so "x.so" and "x.so.1" both give "x.bridge"; without ".so" the
// suffix is simply appended.
std::string DescriptionPathFor(const std::string &binary_path) {
  const size_t dot = binary_path.rfind(".so");
  const std::string stem = dot == std::string::npos ? binary_path : binary_path.substr(0, dot);
  return stem + ".bridge";
}

} // namespace sebridge
