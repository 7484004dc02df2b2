/*
 * Turns one trace entry into a line of text, looking up node, pin and source names in the graph
 * the entry was recorded from. Names are quoted through TerminalText, while numbers are printed as
 * they are.
 */
#include "tools/sehost/engine/trace_text.h"

#include "tools/sehost/escape/terminal.h"

namespace sehost {

namespace {

// Names come from modules and patch files: shown, never sent to the terminal.
std::string Quoted(const std::string &text) { return "\"" + TerminalText(text) + "\""; }

std::string StatusText(int32_t status) {
  static const char *const kNames[] = {"steady", "changed once", "streaming"};
  std::string text = "status " + std::to_string(status);
  // A module may report any number, so the range check guards the kNames index; status 7 prints as
  // a bare "status 7".
  if (status >= StatusSteady && status <= StatusStreaming) {
    text += std::string(" (") + kNames[status] + ")";
  }
  return text;
}

// The pin number can come from the module itself, so one outside the table is shown with the name
// "?" instead of being looked up.
std::string PinText(const ModuleNode &node, int32_t pin) {
  const bool known = pin >= 0 && static_cast<size_t>(pin) < node.pins.size();
  return "pin " + std::to_string(pin) + " " + Quoted(known ? node.pins[pin].name : "?");
}

} // namespace

// entry.node is used as an index unchecked and must belong to this graph.
std::string TraceText(const PatchGraph &graph, const TraceEntry &entry) {
  const ModuleNode &node = graph.modules[entry.node];
  switch (entry.kind) {
  case TraceEntry::Kind::Reported:
    return PinText(node, entry.pin) + " reports " + StatusText(entry.status) + " from clock " +
           std::to_string(entry.clock);
  case TraceEntry::Kind::Received: {
    std::string text = PinText(node, entry.pin) + " receives " + StatusText(entry.status) +
                       " at clock " + std::to_string(entry.clock);
    // The host's own updates have no upstream end to name.
    if (entry.from.node < 0) {
      return text;
    }
    if (entry.from.source) {
      // Channels are stored from 0 but shown from 1.
      return text + " from source " + Quoted(graph.sources[entry.from.node].name) + " channel " +
             std::to_string(entry.from.pin + 1);
    }
    const ModuleNode &upstream = graph.modules[entry.from.node];
    return text + " from " + Quoted(upstream.name) + " " + PinText(upstream, entry.from.pin);
  }
  case TraceEntry::Kind::Sleeps:
    return "sleep requested";
  case TraceEntry::Kind::Wakes:
    return "resumed for an event at clock " + std::to_string(entry.clock);
  case TraceEntry::Kind::Other:
    break;
  }
  // Only Other gets here, where pin holds the opcode and status the index.
  if (entry.pin == HostGetSampleClock) {
    return "sample clock read";
  }
  if (entry.pin == HostPinCount) {
    return "pin count asked";
  }
  return "host opcode " + std::to_string(entry.pin) + " (index " + std::to_string(entry.status) +
         ", value " + std::to_string(entry.value) + ")";
}

} // namespace sehost
