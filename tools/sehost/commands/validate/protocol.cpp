#include "tools/sehost/commands/validate/protocol.h"

namespace sehost {

namespace {

std::string Escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> Fields(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

} // namespace

std::string EncodeResult(const CheckResult &result) {
  return std::string("R\t") + VerdictName(result.verdict) + "\t" + Escape(result.name) + "\t" +
         Escape(result.detail) + "\t" + Escape(result.hint);
}

std::vector<CheckResult> DecodeResults(const std::string &channel) {
  std::vector<CheckResult> results;
  size_t start = 0;
  while (true) {
    const size_t end = channel.find('\n', start);
    if (end == std::string::npos) {
      return results; // a line cut off by the child's end is dropped
    }
    const std::vector<std::string> fields = Fields(channel.substr(start, end - start));
    start = end + 1;
    if (fields.size() != 5 || fields[0] != "R") {
      continue;
    }
    CheckResult result;
    for (Verdict verdict : {Verdict::Pass, Verdict::Warn, Verdict::Fail, Verdict::Skip}) {
      if (fields[1] == VerdictName(verdict)) {
        result.verdict = verdict;
      }
    }
    result.name = Unescape(fields[2]);
    result.detail = Unescape(fields[3]);
    result.hint = Unescape(fields[4]);
    results.push_back(result);
  }
}

} // namespace sehost
