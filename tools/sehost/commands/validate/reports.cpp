/*
 * Turns the results of a validate run into its three outputs: text lines for a terminal, a JUnit
 * XML document and a JSON object. The results come with a Tally, which CountResults makes from the
 * same list; the writers print its numbers as given and do not count again. TextReport works as
 * the run goes, with a header, a line for each result and a summary, while WriteJUnit and
 * WriteJson write a whole document in one call. A text saying that the run was cut short changes
 * the ending of each format, so that such a run does not read as a pass.
 */
#include "tools/sehost/commands/validate/reports.h"

#include <stdio.h>

#include "tools/sehost/escape/json.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/escape/xml.h"
#include "tools/sehost/files/writer.h"

namespace sehost {

namespace {

// Three decimals in every format: 1.25 becomes "1.250". snprintf cuts a longer number to the 31
// characters that fit before the NUL.
std::string Seconds(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// Module texts reach each report only through its format's escaper.
std::string Xml(const std::string &text) { return XmlText(text); }
// The callers put no quotes around this text, as they do around Xml's: JsonString brings them
// itself.
std::string Json(const std::string &text) { return JsonString(text); }
std::string Shown(const std::string &text) { return TerminalText(text); }

// Joins detail and hint into one text, since a testcase has one message: "too loud" with the hint
// "lower the gain" gives "too loud (lower the gain)".
std::string Message(const CheckResult &result) {
  return result.detail + (result.hint.empty() ? "" : " (" + result.hint + ")");
}

} // namespace

Tally CountResults(const std::vector<CheckResult> &results) {
  Tally tally;
  for (const CheckResult &result : results) {
    // Each result adds to exactly one count, so the four add up to the number of results. A new
    // Verdict needs a case here, or its results are counted nowhere.
    switch (result.verdict) {
    case Verdict::Pass:
      ++tally.passed;
      break;
    case Verdict::Warn:
      ++tally.warnings;
      break;
    case Verdict::Fail:
      ++tally.failed;
      break;
    case Verdict::Skip:
      ++tally.skipped;
      break;
    }
  }
  return tally;
}

void TextReport::Header(const std::string &library, int level, bool isolated) {
  if (enabled_) {
    out_ << "        library: " << Shown(library) << "\n        level " << level
         << (isolated ? ", the checks in child processes" : ", in-process") << std::endl;
  }
}

void TextReport::Line(const CheckResult &result) {
  if (!enabled_) {
    return;
  }
  out_ << "  " << VerdictName(result.verdict) << "  " << Shown(result.name);
  if (!result.id.empty()) {
    out_ << " [" << Shown(result.id) << "]";
  }
  if (!result.detail.empty()) {
    out_ << ": " << Shown(result.detail);
  }
  // The hint of a passed result is left out, as there is nothing to mend; WriteJson still writes
  // it.
  if (!result.hint.empty() && result.verdict != Verdict::Pass) {
    out_ << "\n        hint: " << Shown(result.hint);
  }
  // endl flushes, so the line is already out if a later check hangs or, in-process, takes validate
  // down with it.
  out_ << std::endl;
}

void TextReport::Summary(const Tally &tally, double seconds, const std::string &stopped) {
  if (!enabled_) {
    return;
  }
  out_ << "validate: " << tally.passed << " passed, " << tally.warnings << " warnings, "
       << tally.failed << " failed, " << tally.skipped << " skipped in " << Seconds(seconds)
       << " s\n";
  // The cut comes first: a run stopped without a failure must not reach the last branch and claim
  // that all passed. Warnings and skips alone do reach it.
  if (!stopped.empty()) {
    out_ << "validate: " << Shown(stopped) << "\n";
  } else if (tally.failed != 0) {
    out_ << "validate: " << tally.failed << (tally.failed == 1 ? " check" : " checks")
         << " failed\n";
  } else {
    out_ << "validate: all checks passed\n";
  }
  out_.flush();
}

void WriteJUnit(std::ostream &out, const std::string &library,
                const std::vector<CheckResult> &results, const Tally &tally, double seconds,
                const std::string &unfinished) {
  // An unfinished run adds one testcase, written after the loop, and both counts must include it:
  // 5 results with 1 failure give tests 6 and failures 2.
  const size_t tests = results.size() + (unfinished.empty() ? 0 : 1);
  const int failed = tally.failed + (unfinished.empty() ? 0 : 1);
  // The head marks the file as sehost's report: a later run may replace it.
  out << ReportHead(ReportFormat::Xml) << "<testsuites tests=\"" << tests << "\" failures=\""
      << failed << "\" skipped=\"" << tally.skipped << "\" time=\"" << Seconds(seconds) << "\">\n"
      << "  <testsuite name=\"sehost validate " << Xml(library) << "\" tests=\"" << tests
      << "\" failures=\"" << failed << "\" skipped=\"" << tally.skipped << "\" time=\""
      << Seconds(seconds) << "\">\n";
  for (const CheckResult &result : results) {
    out << "    <testcase classname=\"validate\" name=\"" << Xml(result.name) << "\" time=\""
        << Seconds(result.seconds) << "\"";
    if (result.verdict == Verdict::Pass) {
      out << "/>\n";
      continue;
    }
    out << ">\n";
    if (result.verdict == Verdict::Fail) {
      out << "      <failure message=\"" << Xml(Message(result)) << "\"/>\n";
    } else if (result.verdict == Verdict::Skip) {
      // A skip carries its detail only; the hint is not written.
      out << "      <skipped message=\"" << Xml(result.detail) << "\"/>\n";
    } else {
      // A warning is neither a failure nor a skip in the counts above, so its text goes to the
      // testcase's output and the testcase still reads as passed.
      out << "      <system-out>WARN: " << Xml(Message(result)) << "</system-out>\n";
    }
    out << "    </testcase>\n";
  }
  if (!unfinished.empty()) {
    out << "    <testcase classname=\"validate\" name=\"the whole run\" time=\"" << Seconds(seconds)
        << "\">\n      <failure message=\"" << Xml(unfinished) << "\"/>\n    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

void WriteJson(std::ostream &out, const std::string &library, int level,
               const std::vector<CheckResult> &results, const Tally &tally, double seconds,
               const std::string &stopped) {
  out << "{\"library\": " << Json(library) << ", \"level\": " << level
      << ", \"seconds\": " << Seconds(seconds) << ", \"passed\": " << tally.passed
      << ", \"warnings\": " << tally.warnings << ", \"failed\": " << tally.failed
      << ", \"skipped\": " << tally.skipped;
  // The key is there only for a run cut short, so a script can test for its presence.
  if (!stopped.empty()) {
    out << ", \"stopped\": " << Json(stopped);
  }
  out << ", \"checks\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    const CheckResult &r = results[i];
    // The comma goes before each entry but the first, so none trails; with no results the array is
    // just a line break, which is still valid JSON.
    out << (i ? ",\n  " : "\n  ") << "{\"id\": " << Json(r.id) << ", \"name\": " << Json(r.name)
        << ", \"verdict\": " << Json(VerdictName(r.verdict)) << ", \"detail\": " << Json(r.detail)
        << ", \"hint\": " << Json(r.hint) << ", \"seconds\": " << Seconds(r.seconds) << "}";
  }
  out << "\n]}\n";
}

} // namespace sehost
