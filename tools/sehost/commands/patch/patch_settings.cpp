/*
 * Applies the command line's rate, block size and pin values to a patch. SetPatchTiming changes
 * the patch document, while SetPatchPins works on the built graph, whose modules and connections
 * it needs to find a pin. One PinSetter serves both lists of texts: it resolves a text to a node,
 * a pin and a value, and its caller then writes a constant or appends a timed change. The first
 * error ends the work.
 */
#include "tools/sehost/commands/patch/patch_settings.h"

#include "tools/sehost/commands/patch/patch_view.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/rendering/pin_settings.h"

namespace sehost {

namespace {

constexpr char kPinForm[] = "INSTANCE.PIN=VALUE";

class PinSetter {
public:
  // Holds the graph by reference, so the graph must outlive the setter; given_ gets one entry per
  // module, at the module's own index.
  explicit PinSetter(PatchGraph *graph) : graph_(*graph) {
    for (const ModuleNode &node : graph_.modules) {
      given_.emplace_back(node.pins.size());
    }
  }

  // "INSTANCE.PIN=VALUE" (of --pin, or of --at after its time): *node and
  // *pin an unconnected input, *value its value.
  bool Read(const std::string &text, const char *option, int32_t *node, int32_t *pin,
            double *value) {
    std::string name, value_text;
    if (!SplitSetting(text, option, kPinForm, &name, &value_text, &error_) ||
        !Instance(name, option, node)) {
      return false;
    }
    const ModuleNode &module = graph_.modules[*node];
    // Cuts at the first dot, as Instance does, so a pin's name may itself hold dots: "a.b.c" is
    // pin "b.c" of instance "a".
    const std::string pin_name = name.substr(name.find('.') + 1);
    *pin = SettingInput(module.pins, pin_name, &error_);
    if (*pin < 0) {
      return Fail(*node, error_);
    }
    for (const Connection &connection : graph_.connections) {
      if (connection.to.node == *node && connection.to.pin == *pin) {
        return Fail(*node, "input \"" + module.pins[*pin].name + "\" is connected from \"" +
                               EndpointName(graph_, connection.from) +
                               "\"; only unconnected inputs take values");
      }
    }
    const PinInfo &info = module.pins[*pin];
    // Only --pin marks the pin as given, so --at may change one pin at several times, and also a
    // pin that --pin has set.
    if ((option == std::string("--pin") && !given_[*node].Give(info, pin_name, &error_)) ||
        !CheckPinValue(info.name, KindOf(info), value_text, value, &error_)) {
      return Fail(*node, error_);
    }
    return true;
  }

  const std::string &error() const { return error_; }

private:
  bool Fail(int32_t node, const std::string &message) {
    error_ = "instance '" + graph_.modules[node].name + "': " + message;
    return false;
  }

  bool Instance(const std::string &name, const char *option, int32_t *node) {
    const size_t dot = name.find('.');
    std::string names;
    for (size_t n = 0; n < graph_.modules.size(); ++n) {
      if (graph_.modules[n].name == name.substr(0, dot)) {
        *node = static_cast<int32_t>(n);
        // Read relies on this check: without a dot, npos + 1 wraps to 0 and the whole name would
        // be taken for the pin's.
        if (dot == std::string::npos) {
          error_ = std::string(option) + " '" + name + "' names no pin: write " + kPinForm;
          return false;
        }
        return true;
      }
      names += (names.empty() ? "'" : ", '") + graph_.modules[n].name + "'";
    }
    error_ = std::string(option) + " '" + name + "': no instance '" + name.substr(0, dot) +
             "'; the instances are " + (names.empty() ? "none" : names);
    return false;
  }

  PatchGraph &graph_;
  std::vector<GivenPins> given_; // by instance: the pins --pin gave
  std::string error_;
};

} // namespace

bool SetPatchTiming(const Settings &settings, PatchDocument *patch, std::string *error) {
  // Zero keeps the patch's own rate; the block size below follows the same rule.
  if (settings.sample_rate > 0.0) {
    patch->rate = settings.sample_rate;
  }
  if (settings.block_size > 0) {
    patch->block = settings.block_size;
  }
  if (PatchChanges(*patch) + settings.changes.size() > kMaxPatchChanges) {
    *error =
        OverLimit(patch->path, "with the command line's --at,", kMaxPatchChanges, "timed changes");
    return false;
  }
  return true;
}

bool SetPatchPins(const Settings &settings, PatchGraph *graph, std::string *error) {
  PinSetter setter(graph);
  int32_t node, pin;
  double value;
  for (const std::string &text : settings.pins) {
    if (!setter.Read(text, "--pin", &node, &pin, &value)) {
      *error = setter.error();
      return false;
    }
    // Written at once, so an error in a later setting leaves this value in the graph.
    graph->modules[node].constants[pin] = value;
  }
  for (const std::string &text : settings.changes) {
    int64_t frame;
    std::string assignment;
    // The time becomes a frame at the graph's rate, so the rate must be settled before this runs.
    if (!SettingTime(text, graph->sample_rate, graph->frames, "TIME:INSTANCE.PIN=VALUE", &frame,
                     &assignment, error)) {
      return false;
    }
    if (!setter.Read(assignment, "--at", &node, &pin, &value)) {
      *error = setter.error();
      return false;
    }
    // Appended in the order given, not sorted by frame.
    graph->changes.push_back({frame, node, pin, value});
  }
  return true;
}

} // namespace sehost
