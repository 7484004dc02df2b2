// LV2 entry of the 32-bit bridge binary. The plugin's URI and ports come
// from the description file the generator put beside the binary.
#include <lv2/core/lv2.h>

#include <string.h>

#include "tools/bridge/bridge_plugin.h"

namespace {

using sebridge::BridgePlugin;

LV2_Handle Instantiate(const LV2_Descriptor *, double sample_rate, const char *,
                       const LV2_Feature *const *) {
  const sebridge::BridgeDescription *description = sebridge::OwnDescription();
  return description ? BridgePlugin::Create(*description, sample_rate) : nullptr;
}

void ConnectPort(LV2_Handle handle, uint32_t port, void *data) {
  static_cast<BridgePlugin *>(handle)->Connect(port, static_cast<float *>(data));
}

void Activate(LV2_Handle handle) { static_cast<BridgePlugin *>(handle)->Activate(); }

void Run(LV2_Handle handle, uint32_t frames) { static_cast<BridgePlugin *>(handle)->Run(frames); }

void Cleanup(LV2_Handle handle) { delete static_cast<BridgePlugin *>(handle); }

const void *ExtensionData(const char *) { return nullptr; }

} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
  static const LV2_Descriptor *descriptor = []() -> const LV2_Descriptor * {
    const sebridge::BridgeDescription *description = sebridge::OwnDescription();
    if (!description) {
      return nullptr;
    }
    static LV2_Descriptor made = {description->uri.c_str(),
                                  Instantiate,
                                  ConnectPort,
                                  Activate,
                                  Run,
                                  nullptr,
                                  Cleanup,
                                  ExtensionData};
    return &made;
  }();
  return index == 0 ? descriptor : nullptr;
}
