// What a generated plugin is: its identity, the module library it wraps and
// the port table that maps plugin ports onto module pins. The generator
// writes it into the bundle as a small text file beside the bridge binary;
// the bridge reads it when the host loads the binary. Plain text, no module
// needed: the 64-bit face reads it too.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace sebridge {

enum class PortKind {
  AudioIn,    // an audio input pin, streamed from the host's buffer
  AudioOut,   // an audio output pin
  ControlIn,  // an input or setting pin, held at the port's value
  LatencyOut, // reports the frames of delay the fixed blocks add
  FreeWheel,  // the host says it renders faster than real time (LV2 only; last)
};

// How a control port's value becomes the pin's value.
enum class PortScale {
  Volts, // an audio pin: the port is in volts, the pin gets volts / 10
  Raw,   // a float, integer or boolean pin: the value as it stands
};

struct BridgePort {
  PortKind kind = PortKind::ControlIn;
  int32_t pin = -1;   // module pin index; -1 for the latency port
  std::string symbol; // a C identifier, unique in the plugin
  std::string name;   // the pin's own name
  float default_value = 0.0f;
  float minimum = 0.0f;
  float maximum = 1.0f;
  PortScale scale = PortScale::Raw;
  bool integer = false; // Int16 pins
  bool toggled = false; // Bool pins
  // For the Turtle file only (not in the description file):
  std::vector<std::pair<float, std::string>> choices; // labelled values of an enumeration
  std::string unit;      // "s" or "frame" (units:s, units:frame); empty: none
  bool rebuilds = false; // a setting whose change rebuilds the module's state
};

struct BridgeDescription {
  std::string uri;        // LV2 plugin URI
  uint32_t ladspa_id = 0; // LADSPA unique ID
  std::string label;      // LADSPA label, a C identifier
  std::string name;       // the module's name
  std::string unique_id;  // the module's unique id text
  std::string copyright;  // LADSPA Copyright field: the licence (an SPDX identifier); empty: none
  std::string maker;      // LADSPA Maker field: the maintainer; empty: the bridge
  std::string library;    // module library file name, relative to the description file
  std::string helper;     // 64-bit face: the 32-bit helper program, relative likewise
  int32_t block = 64;     // frames per module call, and the latency it adds
  std::vector<BridgePort> ports;
};

// Text of a description: one "key<TAB>value" line per field, one "port" line per port.
std::string FormatDescription(const BridgeDescription &description);
bool ParseDescription(const std::string &text, BridgeDescription *description, std::string *error);
bool ReadDescriptionFile(const std::string &path, BridgeDescription *description,
                         std::string *error);

// LADSPA gives a control port's default as one of a few hints: fixed values
// and points of its range. The order is that of the hints in ladspa.h.
enum class LadspaDefaultHint { Zero, One, Hundred, FourForty, Minimum, Maximum, Low, Middle, High };
struct LadspaDefault {
  LadspaDefaultHint hint;
  double value;     // what a host sets the port to
  const char *name; // "0", "minimum", "middle", ...
};
// The hint nearest to the port's default (the first of equally near ones).
LadspaDefault NearestLadspaDefault(const BridgePort &port);

// The pin's value for a control port's value: volts / 10 for a volts port.
float PinValue(const BridgePort &port, float port_value);

// A file the description names (library, helper): relative to the
// description's directory, or absolute.
std::string BesideDescription(const std::string &description_path, const std::string &name);

// Directory part of a path, with its trailing '/' ("" when there is none).
std::string DirectoryOf(const std::string &path);

// The description file that belongs to a bridge binary: its path with ".so"
// replaced by ".bridge".
std::string DescriptionPathFor(const std::string &binary_path);

} // namespace sebridge
