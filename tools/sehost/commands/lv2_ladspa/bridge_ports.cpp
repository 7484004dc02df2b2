#include "tools/sehost/commands/lv2_ladspa/bridge_ports.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "tools/bridge/reblocker.h"
#include "tools/sehost/values/values.h"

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

// C identifiers from pin names, each unique in the plugin: a repeated name
// gets the next free number ("gain", "gain_2", "gain_3", ...). Each base
// remembers the last number it gave, so that n equal names cost n steps,
// not n squared.
class SymbolTable {
public:
  explicit SymbolTable(std::initializer_list<std::string> reserved) : taken_(reserved) {}
  std::string Make(const std::string &name) {
    std::string symbol = Slug(name);
    std::replace(symbol.begin(), symbol.end(), '-', '_');
    if (symbol.empty() || (symbol[0] >= '0' && symbol[0] <= '9')) {
      symbol = "pin_" + symbol;
    }
    std::string unique = symbol;
    int &n = next_[symbol];
    while (!taken_.insert(unique).second) {
      n = std::max(n, 2);
      unique = symbol + "_" + std::to_string(n++);
    }
    return unique;
  }

private:
  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, int> next_;
};

// The default text as a number; an audio pin's text is in volts, with or
// without a "V".
float DefaultOf(const PinInfo &pin) {
  double value = 0.0;
  bool volts = false;
  if (!pin.has_default || !ParsePinValue(pin.default_value, &value, &volts)) {
    return 0.0f;
  }
  // A default no float can hold (1e39, NaN) has no port value: the port
  // starts at 0, as a pin without a default does.
  const float port_value = static_cast<float>(volts ? value * 10.0 : value);
  return std::isfinite(port_value) ? port_value : 0.0f;
}

// A pin's extra text may give its range ("5,-5,5,-5" in volts for an audio
// pin, "2000,0,2000,0" for a float): the first two numbers bound it.
bool ExtraRange(const PinInfo &pin, float *low, float *high) {
  double a = 0.0, b = 0.0;
  const size_t comma = pin.extra.find(',');
  if (!pin.has_extra || comma == std::string::npos ||
      !ParseNumber(pin.extra.substr(0, comma), &a)) {
    return false;
  }
  const size_t next = pin.extra.find(',', comma + 1);
  const std::string second =
      pin.extra.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
  if (!ParseNumber(second, &b) || a == b || !std::isfinite(static_cast<float>(a)) ||
      !std::isfinite(static_cast<float>(b))) {
    return false;
  }
  *low = static_cast<float>(std::min(a, b));
  *high = static_cast<float>(std::max(a, b));
  return true;
}

std::string Trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// An Int16 pin's extra text as a choice list: names separated by commas,
// each worth one more than the one before (from 0), or "name=value". False
// when the text is not such a list (empty names, a range, bad values).
bool ChoiceList(const PinInfo &pin, std::vector<std::pair<float, std::string>> *choices) {
  std::vector<std::pair<float, std::string>> list;
  choices->clear();
  if (!pin.has_extra || pin.extra.empty()) {
    return false;
  }
  double next = 0.0;
  size_t start = 0;
  while (start <= pin.extra.size()) {
    const size_t comma = std::min(pin.extra.find(',', start), pin.extra.size());
    std::string item = Trimmed(pin.extra.substr(start, comma - start));
    double value = next;
    const size_t equals = item.rfind('=');
    if (equals != std::string::npos) {
      if (!ParseNumber(Trimmed(item.substr(equals + 1)), &value) ||
          value != static_cast<int>(value) || value < -32768 || value > 32767) {
        return false;
      }
      item = Trimmed(item.substr(0, equals));
    }
    double number = 0.0;
    if (item.empty() || ParseNumber(item, &number)) {
      return false; // an unnamed choice, or numbers: a range, not a list
    }
    list.emplace_back(static_cast<float>(value), item);
    next = value + 1.0;
    start = comma + 1;
  }
  choices->swap(list);
  return !choices->empty();
}

// "Max Delay (sec)": a setting in seconds.
bool InSeconds(const std::string &name) {
  const std::string lower = ToLower(name);
  for (const char *suffix : {"(sec)", "(s)", "(seconds)"}) {
    const std::string tail = suffix;
    if (lower.size() >= tail.size() &&
        lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0) {
      return true;
    }
  }
  return false;
}

} // namespace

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

std::string BridgeUri(const std::string &unique_id, bool x86_64) {
  char hash[16];
  snprintf(hash, sizeof hash, "%08x", StableHash(unique_id));
  const std::string slug = Slug(unique_id);
  return "urn:sehost-bridge:" + (slug.empty() ? std::string("module") : slug) + "-" + hash +
         (x86_64 ? "-x86-64" : "");
}

uint32_t BridgeLadspaId(const std::string &unique_id) {
  return 0x400000u + StableHash(unique_id) % 0x400000u;
}

std::string BridgeKey(const ModuleIdentity &identity) {
  const bool own = !identity.unique_id.empty() && identity.unique_id != kPlaceholderUniqueId;
  return own ? identity.unique_id : identity.name;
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
  const std::string key = BridgeKey(identity);
  d->uri = options.uri.empty() ? BridgeUri(key, options.x86_64) : options.uri;
  d->ladspa_id = options.ladspa_id != 0 ? options.ladspa_id : BridgeLadspaId(key);
  d->label = Slug(key);
  std::replace(d->label.begin(), d->label.end(), '-', '_');
  // Both architectures' plugins can be installed side by side: the name
  // says which one a host lists.
  d->name =
      (identity.name.empty() ? key : identity.name) + (options.x86_64 ? " (x86-64)" : " (i386)");
  d->unique_id = identity.unique_id;
  d->block = options.block;
  SymbolTable symbols({"latency", "free_wheeling"});
  const int outputs = static_cast<int>(std::count_if(
      pins.begin(), pins.end(), [](const PinInfo &pin) { return IsAudio(pin) && !IsInput(pin); }));
  int audio_inputs = 0; // audio inputs so far
  for (const PinInfo &pin : pins) {
    BridgePort port;
    port.pin = pin.index;
    port.name = pin.name;
    port.symbol = symbols.Make(pin.name);
    if (!IsInput(pin)) {
      if (!IsAudio(pin)) {
        continue; // a non-audio output has nothing to show in a plugin host
      }
      port.kind = PortKind::AudioOut;
    } else if (IsAudio(pin)) {
      const bool listed =
          Listed(options.audio_inputs, pin.name) || Listed(options.control_inputs, pin.name);
      const bool audio =
          listed ? Listed(options.audio_inputs, pin.name) : audio_inputs < std::max(outputs, 1);
      ++audio_inputs;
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
      if (port.integer && ChoiceList(pin, &port.choices)) {
        port.minimum = port.maximum = port.choices[0].first;
        for (const auto &choice : port.choices) {
          port.minimum = std::min(port.minimum, choice.first);
          port.maximum = std::max(port.maximum, choice.first);
        }
      } else if (!port.toggled) {
        ExtraRange(pin, &port.minimum, &port.maximum);
      }
      port.unit = pin.datatype == DataFloat && InSeconds(pin.name) ? "s" : "";
      port.rebuilds = pin.direction == DirSetting;
    }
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
  // The 64-bit face's pipeline adds up to a block area's worth of blocks.
  latency.maximum = static_cast<float>(
      options.block * (1 + (options.x86_64 ? sebridge::AreaBlocks(options.block) : 0)));
  latency.unit = "frame";
  latency.integer = true;
  d->ports.push_back(latency);
  BridgePort free_wheeling;
  free_wheeling.kind = PortKind::FreeWheel;
  free_wheeling.symbol = "free_wheeling";
  free_wheeling.name = "Free-wheeling";
  free_wheeling.toggled = true;
  d->ports.push_back(free_wheeling);
  return true;
}

} // namespace sehost
