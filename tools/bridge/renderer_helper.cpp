// The 64-bit bridge renders in a 32-bit helper process. SE_BRIDGE_DEADLINE_MS
// sets how long a block may take before the helper counts as hung.
#include <stdlib.h>

#include "tools/bridge/helper_link.h"

namespace sebridge {

namespace {
constexpr int64_t kDefaultDeadlineMs = 100;
}

std::unique_ptr<BlockRenderer> MakeRenderer(const BridgeDescription &description,
                                            const std::string &description_path, double sample_rate,
                                            const Reporter &report, std::string *error) {
  int64_t deadline_ms = kDefaultDeadlineMs;
  if (const char *text = getenv("SE_BRIDGE_DEADLINE_MS")) {
    const long long value = atoll(text);
    deadline_ms = value > 0 ? value : deadline_ms;
  }
  return HelperLink::Start(description, description_path, sample_rate, deadline_ms * 1000000, error,
                           report);
}

} // namespace sebridge
