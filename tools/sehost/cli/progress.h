// A progress bar on standard error for long runs; silent unless standard
// error is a terminal.
#pragma once

#include <stdint.h>

#include <string>

namespace sehost {

bool StderrIsTerminal();

class Progress {
public:
  Progress(const std::string &label, int64_t total, bool enabled);
  ~Progress(); // clears the bar
  void Update(int64_t done);

private:
  std::string label_;
  int64_t total_;
  bool enabled_;
  int shown_percent_ = -1;
};

} // namespace sehost
