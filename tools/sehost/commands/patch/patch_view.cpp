/*
 * Describes a patch graph as text, as dot source and as warnings, without changing it. The listing
 * and the warnings build a Wiring first, an index from each end to what touches it, and then walk
 * the instances' pins and look their ends up. The dot source needs no such index, since it writes
 * the nodes first and then one edge per connection. Connections and loops are passed around as
 * indices into graph.connections, so they hold only for the graph they came from.
 */
#include "tools/sehost/commands/patch/patch_view.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "tools/sehost/escape/dot_text.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

// Six significant digits, with trailing zeros dropped: 0.50 gives "0.5" and 1234567 gives
// "1.23457e+06".
std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// A value in the pins' scale, and in volts on an audio pin: "0.5 (5 V)".
std::string ValueText(const PinInfo &pin, double value) {
  return Number(value) + (IsAudio(pin) ? " (" + Number(value * SE_VOLTS_PER_UNIT) + " V)" : "");
}

// "gain 0.501187 = -6 dB": the factor, and in decibels.
std::string GainText(double gain) {
  // Zero has no logarithm, so a zero gain is shown as the factor alone. The decibels come from the
  // magnitude and the sign stays on the factor: -0.5 gives "gain -0.5 = -6.0206 dB".
  return "gain " + Number(gain) +
         (gain != 0.0 ? " = " + Number(20.0 * log10(fabs(gain))) + " dB" : "");
}

std::string Quoted(const std::string &name) { return "\"" + TerminalText(name) + "\""; }

// Which connections, changes and patch outputs touch each end, found once.
class Wiring {
public:
  // Stores indices into the graph's lists and a reference to the graph, so the graph must outlive
  // this object and stay unchanged while it is used.
  explicit Wiring(const PatchGraph &graph) : graph_(graph) {
    for (size_t c = 0; c < graph.connections.size(); ++c) {
      into_[Key(graph.connections[c].to)].push_back(c);
      out_of_[Key(graph.connections[c].from)].push_back(c);
    }
    for (size_t k = 0; k < graph.changes.size(); ++k) {
      // A change names an instance's pin, never a source, hence the false in its key.
      changes_[Key({false, graph.changes[k].node, graph.changes[k].pin})].push_back(k);
    }
    for (auto &pin : changes_) {
      // A stable sort keeps changes at the same frame in the patch's order: frames 480, 0, 480 at
      // indices 0, 1, 2 come out as 1, 0, 2.
      std::stable_sort(pin.second.begin(), pin.second.end(), [&graph](size_t a, size_t b) {
        return graph.changes[a].frame < graph.changes[b].frame;
      });
    }
    for (const PatchOutput &output : graph.outputs) {
      for (const Endpoint &channel : output.channels) {
        std::vector<std::string> &names = outputs_[Key(channel)];
        // An output's channels are visited in a row, so comparing with the last name is enough to
        // list an end once when it feeds both channels of a stereo output.
        if (names.empty() || names.back() != output.name) {
          names.push_back(output.name);
        }
      }
    }
  }

  // The connections into an input, out of an output or a source channel,
  // in the patch's order, and the changes of an input, in time order.
  const std::vector<size_t> &Into(const Endpoint &end) const { return Find(into_, end); }
  const std::vector<size_t> &OutOf(const Endpoint &end) const { return Find(out_of_, end); }
  const std::vector<size_t> &Changes(const Endpoint &end) const { return Find(changes_, end); }
  const std::vector<std::string> &Outputs(const Endpoint &end) const { return Find(outputs_, end); }

  // What an output or a source channel feeds: inputs, then the patch's outputs.
  std::vector<std::string> Fed(const Endpoint &end) const {
    // An empty result means that the end feeds nothing; PatchListing and IdleInstances both test
    // for that.
    std::vector<std::string> fed;
    for (size_t c : OutOf(end)) {
      fed.push_back(Quoted(EndpointName(graph_, graph_.connections[c].to)));
    }
    for (const std::string &output : Outputs(end)) {
      fed.push_back("output " + Quoted(output));
    }
    return fed;
  }

private:
  using EndKey = std::tuple<bool, int32_t, int32_t>;
  // The source flag is part of the key because sources and instances are numbered separately:
  // channel 0 of source 0 and pin 0 of instance 0 differ in nothing else.
  static EndKey Key(const Endpoint &end) { return EndKey(end.source, end.node, end.pin); }
  template <typename T>
  static const std::vector<T> &Find(const std::map<EndKey, std::vector<T>> &map,
                                    const Endpoint &end) {
    // Static, so that the reference returned for an end with no entry stays valid after the call.
    // Looking up with find rather than [] also leaves the maps unchanged, which the const methods
    // need.
    static const std::vector<T> kNone;
    const auto found = map.find(Key(end));
    return found == map.end() ? kNone : found->second;
  }

  const PatchGraph &graph_;
  std::map<EndKey, std::vector<size_t>> into_, out_of_, changes_;
  std::map<EndKey, std::vector<std::string>> outputs_;
};

std::string Joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text;
}

// An unconnected input: its value, then each change of it.
std::string InputValue(const PatchGraph &graph, const Wiring &wiring, const PinInfo &pin,
                       const Endpoint &end) {
  // pin.index is the pin's place in the constants, the same number that an Endpoint carries as its
  // pin.
  std::string text = std::string(IsAudio(pin) ? "unconnected, " : "") +
                     ValueText(pin, graph.modules[end.node].constants[pin.index]);
  // The changes come sorted by frame, so the text reads forward in time: "0.5, 1 from frame 480, 0
  // from frame 960" for a pin that is not audio.
  for (size_t k : wiring.Changes(end)) {
    const TimedChange &change = graph.changes[k];
    text += ", " + ValueText(pin, change.value) + " from frame " + std::to_string(change.frame);
  }
  return text;
}

// One line per pin of the instance.
void ListInstance(const PatchGraph &graph, const Wiring &wiring, int32_t n,
                  std::vector<std::string> *unconnected, std::string *out) {
  const ModuleNode &node = graph.modules[n];
  *out += "instance " + Quoted(node.name) + " (" +
          TerminalText(std::filesystem::path(node.library->path()).filename().string()) + "):\n";
  // items collects the other ends of this pin, whichever its direction. Left empty, it means
  // "nothing" for an output and a constant value for an input.
  for (const PinInfo &pin : node.pins) {
    const Endpoint end = {false, n, pin.index};
    std::vector<std::string> items;
    std::string text;
    if (!IsInput(pin)) {
      items = wiring.Fed(end);
      text = " -> " + (items.empty() ? std::string("nothing") : Joined(items));
    } else {
      for (size_t c : wiring.Into(end)) {
        const Connection &connection = graph.connections[c];
        // A gain of exactly 1 changes nothing and is left out. An input may have several
        // connections, which are joined by commas.
        items.push_back(Quoted(EndpointName(graph, connection.from)) +
                        (connection.gain != 1.0 ? " (" + GainText(connection.gain) + ")" : ""));
      }
      text = items.empty() ? ": " + InputValue(graph, wiring, pin, end) : " <- " + Joined(items);
    }
    *out += "  " + std::string(DirectionName(pin.direction)) + " " + Quoted(pin.name) + text + "\n";
    // Covers audio pins of both directions. An output that feeds only an output of the patch is
    // not reported, because Fed counts those too.
    if (IsAudio(pin) && items.empty()) {
      unconnected->push_back(Quoted(EndpointName(graph, end)));
    }
  }
}

// dot's HTML-like label of an instance: its audio inputs, its name, its
// audio outputs, each pin a port named by its index ("p3").
std::string InstanceLabel(const ModuleNode &node) {
  const char *table = "<TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\">";
  std::string columns[2];
  for (const PinInfo &pin : node.pins) {
    if (IsAudio(pin)) {
      // The port's name must match the one DotEnd writes, or an edge would not find its pin. Pins
      // that are not audio get no port here.
      columns[IsInput(pin) ? 0 : 1] += "<TR><TD PORT=\"p" + std::to_string(pin.index) + "\">" +
                                       DotLabelText(pin.name) + "</TD></TR>";
    }
  }
  std::string label = std::string(table) + "<TR>";
  // Columns 0 and 2 hold the inputs and the outputs, found at columns[0] and columns[1] through
  // column / 2; column 1 is the name. An empty side is skipped, because dot does not accept a
  // table without rows.
  for (int column = 0; column < 3; ++column) {
    if (column == 1) {
      label += "<TD><B>" + DotLabelText(node.name) + "</B></TD>";
    } else if (!columns[column / 2].empty()) {
      label += std::string("<TD CELLPADDING=\"0\" BORDER=\"0\">") + table + columns[column / 2] +
               "</TABLE></TD>";
    }
  }
  return label + "</TR></TABLE>";
}

// "s0" for a source, "n2:p3:e" for an instance's output, "n2:p0:w" for its input.
std::string DotEnd(const Endpoint &end, bool input) {
  // A source is a plain ellipse without ports, so its channel is lost here; EdgeAttributes puts it
  // in the edge's label.
  if (end.source) {
    return "s" + std::to_string(end.node);
  }
  // The compass points make edges enter an instance on its left and leave on its right, in keeping
  // with the graph's left-to-right layout.
  return "n" + std::to_string(end.node) + ":p" + std::to_string(end.pin) + (input ? ":w" : ":e");
}

// An edge's attributes: its label (the source's channel, the gain, a loop's
// delay) and, over a loop, dashes.
std::string EdgeAttributes(const PatchGraph &graph, const Connection &connection, bool loop) {
  std::vector<std::string> notes;
  // Channels count from 0 in an endpoint and from 1 in the label. A source of one channel needs no
  // note.
  if (connection.from.source && graph.sources[connection.from.node].stream->channels() > 1) {
    notes.push_back("channel " + std::to_string(connection.from.pin + 1));
  }
  if (connection.gain != 1.0) {
    notes.push_back(GainText(connection.gain));
  }
  if (loop) {
    notes.push_back("the block before");
  }
  if (notes.empty()) {
    return "";
  }
  // A looped connection with gain 0.5 gives [style=dashed, label=<gain 0.5 = -6.0206 dB, the block
  // before>]. The angle brackets make it an HTML-like label, so the text has to go through
  // DotLabelText.
  return std::string(" [") + (loop ? "style=dashed, " : "") + "label=<" +
         DotLabelText(Joined(notes)) + ">]";
}

} // namespace

std::string EndpointName(const PatchGraph &graph, const Endpoint &end) {
  if (end.source) {
    const SourceNode &source = graph.sources[end.node];
    // Only a source of several channels gets a number, one above the endpoint's pin: pin 1 of
    // "two" is "two.2". The name is returned as it stands; the listing adds quotes through Quoted.
    return source.stream->channels() == 1 ? source.name
                                          : source.name + "." + std::to_string(end.pin + 1);
  }
  const ModuleNode &node = graph.modules[end.node];
  return node.name + "." + node.pins[end.pin].name;
}

std::string PatchListing(const PatchGraph &graph, const std::vector<int32_t> &order,
                         const std::vector<size_t> &loops) {
  const Wiring wiring(graph);
  char head[160];
  // The length in seconds is the frames over the rate: 24000 frames at 48000 Hz print as "0.500
  // s".
  snprintf(head, sizeof head, "%g Hz, blocks of %d frames, %lld frames (%.3f s)\n",
           graph.sample_rate, graph.block_size, static_cast<long long>(graph.frames),
           graph.frames / graph.sample_rate);
  std::string out = head;
  std::vector<std::string> unconnected;
  for (size_t n = 0; n < graph.modules.size(); ++n) {
    // unconnected is filled along the way, first by the instances and then by the sources below,
    // and is printed as the last line.
    ListInstance(graph, wiring, static_cast<int32_t>(n), &unconnected, &out);
  }
  for (size_t s = 0; s < graph.sources.size(); ++s) {
    for (int c = 0; c < graph.sources[s].stream->channels(); ++c) {
      const Endpoint end = {true, static_cast<int32_t>(s), c};
      const std::vector<std::string> fed = wiring.Fed(end);
      out += "source " + Quoted(EndpointName(graph, end)) + " -> " +
             (fed.empty() ? "nothing" : Joined(fed)) + "\n";
      if (fed.empty()) {
        unconnected.push_back(Quoted(EndpointName(graph, end)));
      }
    }
  }
  for (const PatchOutput &output : graph.outputs) {
    std::vector<std::string> channels;
    for (const Endpoint &channel : output.channels) {
      channels.push_back(Quoted(EndpointName(graph, channel)));
    }
    out += "output " + Quoted(output.name) + " <- " + Joined(channels) + "\n";
  }
  std::vector<std::string> names;
  // order holds indices into graph.modules, in the sequence to be shown.
  for (int32_t n : order) {
    names.push_back(Quoted(graph.modules[n].name));
  }
  out += "order: " + Joined(names) + "\n";
  for (size_t c : loops) {
    const Connection &connection = graph.connections[c];
    out += "loop: " + Quoted(EndpointName(graph, connection.from)) + " to " +
           Quoted(EndpointName(graph, connection.to)) + " carries the block before\n";
  }
  out += "unconnected: " + (unconnected.empty() ? "none" : Joined(unconnected)) + "\n";
  return out;
}

std::string PatchDot(const PatchGraph &graph, const std::vector<size_t> &loops) {
  std::string out = "digraph patch {\n  graph [rankdir=LR];\n  node [fontsize=11];\n"
                    "  edge [fontsize=9];\n";
  for (size_t s = 0; s < graph.sources.size(); ++s) {
    out += "  s" + std::to_string(s) + " [shape=ellipse, label=<" +
           DotLabelText(graph.sources[s].name) + ">];\n";
  }
  for (size_t n = 0; n < graph.modules.size(); ++n) {
    out += "  n" + std::to_string(n) + " [shape=none, margin=0, label=<" +
           InstanceLabel(graph.modules[n]) + ">];\n";
  }
  for (size_t o = 0; o < graph.outputs.size(); ++o) {
    out += "  o" + std::to_string(o) + " [shape=box, style=rounded, label=<" +
           DotLabelText(graph.outputs[o].name) + ">];\n";
  }
  // Turns the list of loop indices into one flag per connection, so that the edges below can be
  // written in the patch's order with a direct lookup. An index in loops must therefore lie within
  // graph.connections.
  std::vector<bool> loop(graph.connections.size(), false);
  for (size_t c : loops) {
    loop[c] = true;
  }
  for (size_t c = 0; c < graph.connections.size(); ++c) {
    const Connection &connection = graph.connections[c];
    out += "  " + DotEnd(connection.from, false) + " -> " + DotEnd(connection.to, true) +
           EdgeAttributes(graph, connection, loop[c]) + ";\n";
  }
  // One edge is drawn per channel, so an end that feeds both channels of an output gets two edges,
  // though the listing names that output once.
  for (size_t o = 0; o < graph.outputs.size(); ++o) {
    for (const Endpoint &channel : graph.outputs[o].channels) {
      out += "  " + DotEnd(channel, false) + " -> o" + std::to_string(o) + ";\n";
    }
  }
  return out + "}\n";
}

std::vector<std::string> IdleInstances(const PatchGraph &graph) {
  const Wiring wiring(graph);
  std::vector<std::string> idle;
  for (size_t n = 0; n < graph.modules.size(); ++n) {
    // One output pin that feeds something is enough. An instance with no output pins leaves this
    // false and is reported as well.
    bool feeds = false;
    for (const PinInfo &pin : graph.modules[n].pins) {
      const Endpoint end = {false, static_cast<int32_t>(n), pin.index};
      feeds = feeds || (!IsInput(pin) && !wiring.Fed(end).empty());
    }
    if (!feeds) {
      idle.push_back("instance '" + graph.modules[n].name +
                     "': its outputs feed no input and no output of the patch");
    }
  }
  return idle;
}

} // namespace sehost
