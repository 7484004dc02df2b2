// LV2 entry of the bridge binaries. The plugin's URI and ports come from
// the description file the generator put beside the binary. Messages go to
// the host's log when it offers one (with a URID map to name their kind).
// The length of the host's calls, when its options say it (nominal, else
// maximum block length), sets the 64-bit face's pipeline.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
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

const void *Feature(const LV2_Feature *const *features, const char *uri) {
  for (const LV2_Feature *const *f = features; f && *f; ++f) {
    if (strcmp((*f)->URI, uri) == 0) {
      return (*f)->data;
    }
  }
  return nullptr;
}

sebridge::Reporter HostReporter(LV2_Log_Log *log, LV2_URID_Map *map) {
  sebridge::Reporter report;
  if (log && map) {
    report.print = PrintToLog;
    report.context = log;
    report.kind = map->map(map->handle, LV2_LOG__Error);
    report.warning_kind = map->map(map->handle, LV2_LOG__Warning);
  }
  return report;
}

// The host's period: its nominal block length, else its maximum; 0 when
// its options give neither as an integer.
int32_t HostPeriod(const LV2_Options_Option *options, LV2_URID_Map *map) {
  if (!options || !map) {
    return 0;
  }
  const LV2_URID atom_int = map->map(map->handle, LV2_ATOM__Int);
  const LV2_URID keys[] = {map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength),
                           map->map(map->handle, LV2_BUF_SIZE__maxBlockLength)};
  for (const LV2_URID key : keys) {
    for (const LV2_Options_Option *o = options; o->key != 0; ++o) {
      if (o->key == key && o->type == atom_int && o->size == sizeof(int32_t) && o->value) {
        const int32_t frames = *static_cast<const int32_t *>(o->value);
        return frames > 0 ? frames : 0;
      }
    }
  }
  return 0;
}

LV2_Handle Instantiate(const LV2_Descriptor *, double sample_rate, const char *,
                       const LV2_Feature *const *features) {
  const sebridge::BridgeDescription *description = sebridge::OwnDescription();
  auto *log = static_cast<LV2_Log_Log *>(const_cast<void *>(Feature(features, LV2_LOG__log)));
  auto *map = static_cast<LV2_URID_Map *>(const_cast<void *>(Feature(features, LV2_URID__map)));
  const auto *options =
      static_cast<const LV2_Options_Option *>(Feature(features, LV2_OPTIONS__options));
  return description ? BridgePlugin::Create(*description, sample_rate, HostReporter(log, map),
                                            HostPeriod(options, map))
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
