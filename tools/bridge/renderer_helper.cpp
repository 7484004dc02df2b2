// The 64-bit bridge renders in a 32-bit helper process. SE_BRIDGE_DEADLINE_MS
// sets how long a hand-over may go unanswered before the helper counts as
// hung. The route is pipelined when the host says how long its calls are,
// unless SE_BRIDGE_ROUTE=sync asks for the synchronous one.
#include <stdlib.h>
#include <string.h>

#include "tools/bridge/helper_link.h"

namespace sebridge {

namespace {
constexpr int64_t kDefaultDeadlineMs = 100;
}

std::unique_ptr<BlockRenderer> MakeRenderer(const BridgeDescription &description,
                                            const std::string &description_path, double sample_rate,
                                            int32_t host_period, const Reporter &report,
                                            std::string *error) {
  int64_t deadline_ms = kDefaultDeadlineMs;
  if (const char *text = getenv("SE_BRIDGE_DEADLINE_MS")) {
    const long long value = atoll(text);
    deadline_ms = value > 0 ? value : deadline_ms;
  }
  const char *route = getenv("SE_BRIDGE_ROUTE");
  const bool synchronous = route && strcmp(route, "sync") == 0;
  // The pipeline holds a whole host call: its blocks, rounded up.
  const int32_t depth =
      synchronous || host_period <= 0 || description.block <= 0
          ? 0
          : static_cast<int32_t>((static_cast<int64_t>(host_period) + description.block - 1) /
                                 description.block);
  return HelperLink::Start(description, description_path, sample_rate, deadline_ms * 1000000, error,
                           report, depth);
}

} // namespace sebridge
