/*
 * Prints what a module library says about itself: DescribeModule gathers the facts in one call,
 * and the rest lays them out under labels padded to eleven columns. Nothing goes to out until that
 * call succeeds, so a failure leaves only the error message.
 */
#include "tools/sehost/commands/info/info_command.h"

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/plugin/module_facts.h"

namespace sehost {

namespace {

// Indents each line but the first, which follows a label already printed. Every line gets a
// newline, so empty text still yields one line end, and text ending in a newline yields a last
// line holding only the indent.
std::string Indented(const std::string &text, const std::string &indent) {
  std::string result;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    result += (start == 0 ? "" : indent) + line + "\n";
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return result;
}

} // namespace

int InfoCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  Arguments options(args, {});
  if (!options.error().empty() || options.positional().size() != 1) {
    return Usage(err, options.error().empty() ? "info takes one library" : options.error());
  }
  std::string error;
  ModuleFacts facts;
  if (!DescribeModule(options.positional()[0], false, "info failed", &facts, &error)) {
    return Fail(err, error);
  }
  const ModuleIdentity &identity = facts.identity;
  const std::vector<PinInfo> &pins = facts.pins;
  out << "library    " << TerminalText(facts.library) << "\n";
  out << "revision   " << identity.revision
      << (identity.revision == 2 ? " (answers opcode 9, module properties)"
                                 : " (no answer to opcode 9; texts through opcodes 4 and 5)")
      << "\n";
  out << "name       " << TerminalText(identity.name) << "\n";
  out << "unique id  " << TerminalText(identity.unique_id) << "\n";
  if (identity.revision == 2) {
    // The indent is as wide as the label, so further lines stand under the first; Indented
    // supplies the closing newline.
    out << "about      " << Indented(TerminalLines(identity.about), "           ");
  }
  out << "pins       " << pins.size() << "\n\n" << FormatPinTable(pins);
  return 0;
}

} // namespace sehost
