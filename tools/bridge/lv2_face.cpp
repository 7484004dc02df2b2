// LV2 entry of the bridge binaries. The plugin's URI and ports come from
// the description file the generator put beside the binary. Messages go to
// the host's log when it offers one (with a URID map to name their kind).
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>

#include <string.h>

#include "tools/bridge/bridge_plugin.h"

namespace {

using sebridge::BridgePlugin;

void PrintToLog(void *context, uint32_t kind, const char *text) {
  LV2_Log_Log *log = static_cast<LV2_Log_Log *>(context);
  // The text goes through %s rather than serving as the format, so a percent sign in it is printed
  // literally.
  log->printf(log->handle, kind, "se bridge: %s\n", text);
}

// Walks the host's null-terminated feature array; a null array counts as empty. The reporter keeps
// the host's log pointer without owning it.
sebridge::Reporter HostReporter(const LV2_Feature *const *features) {
  LV2_Log_Log *log = nullptr;
  LV2_URID_Map *map = nullptr;
  for (const LV2_Feature *const *f = features; f && *f; ++f) {
    if (strcmp((*f)->URI, LV2_LOG__log) == 0) {
      log = static_cast<LV2_Log_Log *>((*f)->data);
    } else if (strcmp((*f)->URI, LV2_URID__map) == 0) {
      map = static_cast<LV2_URID_Map *>((*f)->data);
    }
  }
  sebridge::Reporter report;
  // Both features are needed: the log takes its message kind as a number, which only the URID map
  // can supply. With either one absent the reporter keeps its default state.
  if (log && map) {
    report.print = PrintToLog;
    report.context = log;
    report.kind = map->map(map->handle, LV2_LOG__Error);
  }
  return report;
}

// No description gives a null handle, which LV2 hosts read as a failed instantiation. Otherwise
// the host owns the instance until Cleanup deletes it.
LV2_Handle Instantiate(const LV2_Descriptor *, double sample_rate, const char *,
                       const LV2_Feature *const *features) {
  const sebridge::BridgeDescription *description = sebridge::OwnDescription();
  return description ? BridgePlugin::Create(*description, sample_rate, HostReporter(features))
                     : nullptr;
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
  // The lambda runs once, on the first call, and its result is kept even when null. Index 0 is the
  // single plugin; null for the others ends the host's enumeration.
  static const LV2_Descriptor *descriptor = []() -> const LV2_Descriptor * {
    const sebridge::BridgeDescription *description = sebridge::OwnDescription();
    if (!description) {
      return nullptr;
    }
    // Static because the host keeps the pointer after this call returns. The URI is borrowed from
    // the description, which has to live as long. The null entry is deactivate, which LV2 lets a
    // plugin leave out.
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
