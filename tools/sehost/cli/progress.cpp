/*
 * Draws one line on standard error, redrawn in place when the whole percentage changes and blanked
 * when the object dies.
 */
#include "tools/sehost/cli/progress.h"

#include <stdio.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace sehost {

namespace {
constexpr int kBarWidth = 40;
}

bool StderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

// A total of zero or less becomes 1, so Update never divides by zero.
Progress::Progress(const std::string &label, int64_t total, bool enabled)
    : label_(label), total_(total > 0 ? total : 1), enabled_(enabled) {}

Progress::~Progress() {
  if (enabled_ && shown_percent_ >= 0) {
    // Eight characters surround the label and bar, so 10 covers the whole line.
    fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + kBarWidth + 10, "");
    fflush(stderr);
  }
}

void Progress::Update(int64_t done) {
  if (!enabled_) {
    return;
  }
  const int percent = static_cast<int>(done * 100 / total_);
  if (percent == shown_percent_) {
    return;
  }
  shown_percent_ = percent;
  // 50% gives 20 marks and 20 blanks.
  const int filled = percent * kBarWidth / 100;
  fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled,
          "########################################", kBarWidth - filled, "", percent);
  fflush(stderr);
}

} // namespace sehost
