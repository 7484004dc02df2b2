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
  void Summary(const Tally &tally, double seconds);

private:
  std::ostream &out_;
  bool enabled_;
};

void WriteJUnit(std::ostream &out, const std::string &library,
                const std::vector<CheckResult> &results, const Tally &tally, double seconds);
void WriteJson(std::ostream &out, const std::string &library, int level,
               const std::vector<CheckResult> &results, const Tally &tally, double seconds);

} // namespace sehost
