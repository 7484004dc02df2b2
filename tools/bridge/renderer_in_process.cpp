// The 32-bit bridge renders in the host's process.
#include "tools/bridge/bridge_engine.h"

namespace sebridge {

// The host's period and reporter go unused, as no helper process is involved. The library is
// looked up beside the description, and Create reports failure through error.
std::unique_ptr<BlockRenderer> MakeRenderer(const BridgeDescription &description,
                                            const std::string &description_path, double sample_rate,
                                            int32_t, const Reporter &, std::string *error) {
  return BridgeEngine::Create(description, BesideDescription(description_path, description.library),
                              sample_rate, error);
}

} // namespace sebridge
