// The report of a validate run: as text for people, JUnit XML for CI and JSON
// for scripts.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/sehost/commands/validate/check.h"

namespace sehost {

struct Tally {
  int passed = 0, warnings = 0, failed = 0, skipped = 0;
};
Tally CountResults(const std::vector<CheckResult> &results);

class TextReport {
public:
  TextReport(std::ostream &out, bool enabled) : out_(out), enabled_(enabled) {}
  void Header(const std::string &library, int level, bool isolated);
  void Line(const CheckResult &result);
  // `stopped`, for a run cut short, is its last line: how far it got and why.
  void Summary(const Tally &tally, double seconds, const std::string &stopped = "");

private:
  std::ostream &out_;
  bool enabled_;
};

// `unfinished`, when not empty, says how far a run got that has not ended
// (or was cut short): a failed testcase of its own, so that the file never
// reads as a pass before the run has passed.
void WriteJUnit(std::ostream &out, const std::string &library,
                const std::vector<CheckResult> &results, const Tally &tally, double seconds,
                const std::string &unfinished = "");
// `stopped`, when not empty: the run was cut short, and how far it got.
void WriteJson(std::ostream &out, const std::string &library, int level,
               const std::vector<CheckResult> &results, const Tally &tally, double seconds,
               const std::string &stopped = "");

} // namespace sehost
