/*
 * Turns a module's identity and pins into the description from which a plugin is written.
 * DescribeBridge checks the requested ports against the pin list, derives the URI, ID and label
 * from one key, then walks the pins in order and adds a port for each except the non-audio
 * outputs. The helpers give it stable names, defaults and ranges. The list of symbols taken so far
 * runs through the whole walk, so pin order decides which of two equal names gets a suffix.
 */
#include "tools/sehost/commands/bundle/bridge_ports.h"

#include <stdio.h>

#include <algorithm>

#include "tools/sehost/cli/values.h"

namespace sehost {

namespace {

using sebridge::BridgePort;
using sebridge::PortKind;
using sebridge::PortScale;

constexpr float kVoltsRange = 10.0f; // an audio pin spans -10 V to 10 V

bool Listed(const std::vector<std::string> &names, const std::string &name) {
  for (const std::string &listed : names) {
    if (ToLower(listed) == ToLower(name)) {
      return true;
    }
  }
  return false;
}

// A C identifier from a pin name, unique among the ones taken so far.
std::string Symbol(const std::string &name, std::vector<std::string> *taken) {
  // "2nd In" gives the slug "2nd-in", then "2nd_in", then "pin_2nd_in", since an identifier cannot
  // start with a digit. An empty slug becomes "pin_".
  std::string symbol = Slug(name);
  std::replace(symbol.begin(), symbol.end(), '-', '_');
  if (symbol.empty() || (symbol[0] >= '0' && symbol[0] <= '9')) {
    symbol = "pin_" + symbol;
  }
  std::string unique = symbol;
  // Counting starts at 2, so pins "Gain" and "gain" become "gain" and "gain_2".
  for (int n = 2; std::find(taken->begin(), taken->end(), unique) != taken->end(); ++n) {
    unique = symbol + "_" + std::to_string(n);
  }
  taken->push_back(unique);
  return unique;
}

// The default text as a number; an audio pin's text is in volts, with or
// without a "V".
float DefaultOf(const PinInfo &pin) {
  double value = 0.0;
  bool volts = false;
  if (!pin.has_default || !ParsePinValue(pin.default_value, &value, &volts)) {
    return 0.0f;
  }
  // With the volts flag set, the parsed value is scaled by ten: 0.5 becomes 5.
  return static_cast<float>(volts ? value * 10.0 : value);
}

// An audio pin's extra text may give its range as volts ("5,-5,5,-5"): the
// first two numbers bound it.
bool ExtraRange(const PinInfo &pin, float *low, float *high) {
  double a = 0.0, b = 0.0;
  const size_t comma = pin.extra.find(',');
  // On false, low and high stay untouched, so the caller's range stands. Equal numbers are refused
  // too, as they span nothing.
  if (!pin.has_extra || comma == std::string::npos ||
      !ParseNumber(pin.extra.substr(0, comma), &a)) {
    return false;
  }
  const size_t next = pin.extra.find(',', comma + 1);
  const std::string second =
      pin.extra.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
  if (!ParseNumber(second, &b) || a == b) {
    return false;
  }
  *low = static_cast<float>(std::min(a, b));
  *high = static_cast<float>(std::max(a, b));
  return true;
}

} // namespace

// FNV-1a in 32 bits. Default URIs and LADSPA IDs come from it, so a change here would give
// existing modules new ones. Reading bytes as unsigned keeps the result the same whether or not
// char is signed.
uint32_t StableHash(const std::string &text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash = (hash ^ c) * 16777619u;
  }
  return hash;
}

std::string Slug(const std::string &text) {
  std::string slug;
  bool gap = false;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      // A separator is only remembered here and written before the next letter or digit, so none
      // leads or trails: " My  Gain!" gives "my-gain".
      gap = !slug.empty();
      continue;
    }
    if (gap) {
      slug += '-';
      gap = false;
    }
    slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return slug;
}

std::string BridgeUri(const std::string &unique_id) {
  char hash[16];
  // The hash covers the full id, so ids with the same slug, such as "A b" and "a-b", still get
  // different URIs.
  snprintf(hash, sizeof hash, "%08x", StableHash(unique_id));
  const std::string slug = Slug(unique_id);
  return "urn:sehost-bridge:" + (slug.empty() ? std::string("module") : slug) + "-" + hash;
}

uint32_t BridgeLadspaId(const std::string &unique_id) {
  // Gives 4194304 to 8388607. Two ids can still fall on the same number.
  return 0x400000u + StableHash(unique_id) % 0x400000u;
}

bool DescribeBridge(const ModuleIdentity &identity, const std::vector<PinInfo> &pins,
                    const BridgePortOptions &options, sebridge::BridgeDescription *d,
                    std::string *error) {
  *d = sebridge::BridgeDescription();
  if (options.block < 1 || options.block > 8192) {
    *error = "the bridge's block must be 1 to 8192 frames";
    return false;
  }
  for (const std::string &name : options.audio_inputs) {
    if (Listed(options.control_inputs, name)) {
      *error = "pin \"" + name + "\" cannot be both an audio and a control port";
      return false;
    }
  }
  for (const std::vector<std::string> *list : {&options.audio_inputs, &options.control_inputs}) {
    for (const std::string &name : *list) {
      const int found = FindPin(pins, name, error);
      if (found < 0) {
        return false;
      }
      if (!IsAudio(pins[found]) || !IsInput(pins[found])) {
        *error = "pin \"" + name + "\" is not an audio input";
        return false;
      }
    }
  }
  const std::string key = identity.unique_id.empty() ? identity.name : identity.unique_id;
  d->uri = options.uri.empty() ? BridgeUri(key) : options.uri;
  d->ladspa_id = options.ladspa_id != 0 ? options.ladspa_id : BridgeLadspaId(key);
  d->label = Slug(key);
  std::replace(d->label.begin(), d->label.end(), '-', '_');
  d->name = identity.name.empty() ? key : identity.name;
  d->unique_id = identity.unique_id;
  d->block = options.block;
  // Reserves the symbol of the latency port added at the end; a pin named "Latency" gets
  // "latency_2".
  std::vector<std::string> symbols = {"latency"};
  bool first_audio_input = true;
  int outputs = 0;
  for (const PinInfo &pin : pins) {
    BridgePort port;
    port.pin = pin.index;
    port.name = pin.name;
    // Taken before the pin's kind is looked at, so a skipped output still uses up its name.
    port.symbol = Symbol(pin.name, &symbols);
    if (!IsInput(pin)) {
      if (!IsAudio(pin)) {
        continue; // a non-audio output has nothing to show in a plugin host
      }
      port.kind = PortKind::AudioOut;
      ++outputs;
    } else if (IsAudio(pin)) {
      // The first audio input is an audio port unless listed as a control; later ones must be
      // listed. Listing the first as a control does not pass its place to the second.
      const bool audio = Listed(options.audio_inputs, pin.name) ||
                         (first_audio_input && !Listed(options.control_inputs, pin.name));
      first_audio_input = false;
      port.kind = audio ? PortKind::AudioIn : PortKind::ControlIn;
      port.scale = PortScale::Volts;
      port.default_value = DefaultOf(pin);
      port.minimum = -kVoltsRange;
      port.maximum = kVoltsRange;
      ExtraRange(pin, &port.minimum, &port.maximum);
    } else {
      port.kind = PortKind::ControlIn;
      port.default_value = DefaultOf(pin);
      port.toggled = pin.datatype == DataBool;
      port.integer = !port.toggled && pin.datatype != DataFloat;
      port.minimum = 0.0f;
      port.maximum = port.toggled ? 1.0f : (port.integer ? 100.0f : 10.0f);
    }
    // Widens the range to hold the default: an integer pin with default 250 gets 0 to 250 instead
    // of 0 to 100.
    port.minimum = std::min(port.minimum, port.default_value);
    port.maximum = std::max(port.maximum, port.default_value);
    d->ports.push_back(port);
  }
  if (outputs == 0) {
    *error = "the module has no audio output pin";
    return false;
  }
  BridgePort latency;
  latency.kind = PortKind::LatencyOut;
  latency.symbol = "latency";
  latency.name = "Latency";
  latency.default_value = 0.0f;
  latency.minimum = 0.0f;
  latency.maximum = static_cast<float>(options.block);
  d->ports.push_back(latency);
  return true;
}

} // namespace sehost
