/*
 * Finds the plugin description that belongs to the loaded binary and runs a host's port buffers
 * through a block renderer. Creation builds the engine first, then sizes the port tables and the
 * reblocker from it. Connecting a port files its buffer under the port's index and, for audio,
 * under its ordinal too. Each run turns changed control values into timed changes, then lets the
 * reblocker call the engine whenever it has blocks to process. Pending changes wait in a buffer
 * shared between runs, which activation empties.
 */
#include "tools/bridge/bridge_plugin.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <new>

// sehost recognises a bridge binary it installed earlier by this text, and
// replaces only such a file (tools/sehost/files/writer.h, kBridgeBinaryMark).
extern "C" __attribute__((used)) const char se_bridge_binary_mark[] =
    "sehost bridge plugin binary, replaceable by sehost";

namespace sebridge {

// The address of a function in this binary makes dladdr name this binary's own file rather than
// the host's. A failed lookup gives an empty path, and that result is kept too.
const std::string &OwnDescriptionPath() {
  static const std::string path = [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&OwnDescription), &info) == 0 || !info.dli_fname) {
      return std::string();
    }
    return DescriptionPathFor(info.dli_fname);
  }();
  return path;
}

// A failure is remembered like a success: later calls return the same null and do not read the
// file again.
const BridgeDescription *OwnDescription() {
  static const BridgeDescription *description = []() -> const BridgeDescription * {
    // Read on the plugin host's first call into the binary: no exception may
    // leave it.
    BridgeDescription *read = nullptr;
    try {
      read = new BridgeDescription();
      std::string error;
      if (ReadDescriptionFile(OwnDescriptionPath(), read, &error)) {
        return read;
      }
      fprintf(stderr, "se bridge: %s\n", error.c_str());
    } catch (...) {
      fprintf(stderr, "se bridge: cannot read the plugin's description\n");
    }
    // Reached after a failed read and after an exception; read is still null if the allocation
    // itself threw.
    delete read;
    return nullptr;
  }();
  return description;
}

// Called from the plugin host's C entries: no exception may leave it. An
// allocation or a thread that cannot be had means no instance.
BridgePlugin *BridgePlugin::Create(const BridgeDescription &description, double sample_rate,
                                   const Reporter &report, int32_t host_period) {
  try {
    return CreateOrThrow(description, sample_rate, report, host_period);
  } catch (const std::exception &failure) {
    report(std::string("cannot create an instance: ") + failure.what());
  } catch (...) {
    fprintf(stderr, "se bridge: cannot create an instance\n");
  }
  return nullptr;
}

BridgePlugin *BridgePlugin::CreateOrThrow(const BridgeDescription &description, double sample_rate,
                                          const Reporter &report, int32_t host_period) {
  // Owned here until release(), so an early return or an exception frees the half-built instance.
  std::unique_ptr<BridgePlugin> plugin(new (std::nothrow) BridgePlugin());
  if (!plugin) {
    return nullptr;
  }
  std::string error;
  // Only the address is kept, so the description must outlive the instance.
  plugin->description_ = &description;
  plugin->report_ = report;
  plugin->engine_ =
      MakeRenderer(description, OwnDescriptionPath(), sample_rate, host_period, report, &error);
  if (!plugin->engine_) {
    report(error);
    return nullptr;
  }
  BlockRenderer &engine = *plugin->engine_;
  const size_t ports = description.ports.size();
  plugin->connected_.assign(ports, nullptr);
  // Stays -1 for latency and free-wheel ports, which have no ordinal.
  plugin->role_.assign(ports, -1);
  int32_t in = 0, out = 0, control = 0;
  for (size_t p = 0; p < ports; ++p) {
    switch (description.ports[p].kind) {
    case PortKind::AudioIn:
      // Ports AudioIn, ControlIn, AudioIn, AudioOut get the roles 0, 0, 1, 0, and control_ports_
      // becomes {1}.
      plugin->role_[p] = in++;
      break;
    case PortKind::AudioOut:
      plugin->role_[p] = out++;
      break;
    case PortKind::ControlIn:
      plugin->role_[p] = control++;
      plugin->control_ports_.push_back(static_cast<int32_t>(p));
      break;
    case PortKind::LatencyOut:
    case PortKind::FreeWheel:
      break;
    }
  }
  plugin->host_in_.assign(static_cast<size_t>(in), nullptr);
  plugin->host_out_.assign(static_cast<size_t>(out), nullptr);
  plugin->controls_.assign(static_cast<size_t>(control), 0.0f);
  // Sized here so that Run never grows it: 3 controls and a block of 64 give 192 entries.
  plugin->changes_.resize(static_cast<size_t>(control) * static_cast<size_t>(engine.block()));
  plugin->reblocker_.Configure(engine.block(), engine.area_blocks(), engine.audio_inputs(),
                               engine.input_areas(), engine.audio_outputs(), engine.output_areas());
  return plugin.release();
}

int32_t BridgePlugin::Latency() const {
  // With a block of 64, 2 pipeline blocks add 128 frames to the reblocker's own latency.
  return reblocker_.latency() + engine_->pipeline_blocks() * engine_->block();
}

void BridgePlugin::Connect(uint32_t port, float *data) {
  if (port >= connected_.size()) {
    return;
  }
  connected_[port] = data;
  const BridgePort &p = description_->ports[port];
  if (p.kind == PortKind::AudioIn) {
    host_in_[role_[port]] = data;
  } else if (p.kind == PortKind::AudioOut) {
    host_out_[role_[port]] = data;
  } else if (p.kind == PortKind::FreeWheel) {
    free_wheel_port_ = data;
  } else if (p.kind == PortKind::LatencyOut) {
    // Known before the first block, for hosts that read it then.
    latency_port_ = data;
    if (data) {
      *data = static_cast<float>(Latency());
    }
  }
}

void BridgePlugin::Activate() {
  // An instance that has not run yet still has its module as opened, so the reset is skipped.
  if (ran_) {
    // Outside the audio path: the module is opened afresh.
    std::string error;
    if (!engine_->Reset(&error)) {
      report_(error);
    }
    ran_ = false;
  }
  reblocker_.Reset();
  // Makes the next Run send every control, changed or not.
  seen_ = false;
  // Pending offsets count from frames the reblocker has just dropped.
  change_count_ = 0;
}

void BridgePlugin::Run(uint32_t frames) {
  if (latency_port_) {
    *latency_port_ = static_cast<float>(Latency());
  }
  if (free_wheel_port_) {
    engine_->SetFreeWheeling(*free_wheel_port_ > 0.5f);
  }
  if (frames == 0) {
    return; // the next call's values take effect at the same frame
  }
  // A control that changed since the last call changes at this call's first frame.
  const uint32_t offset = static_cast<uint32_t>(reblocker_.filled());
  for (size_t k = 0; k < control_ports_.size(); ++k) {
    const float *port = connected_[control_ports_[k]];
    // An unconnected control plays at the description's default.
    const float value = port ? *port : description_->ports[control_ports_[k]].default_value;
    // Comparing bits keeps a steady NaN from counting as a change on every call. When the buffer
    // is full, controls_ keeps the old value, so the difference is found again on the next call.
    if ((!seen_ || memcmp(&value, &controls_[k], sizeof value) != 0) &&
        change_count_ < changes_.size()) {
      changes_[change_count_++] = ControlChange{offset, static_cast<uint32_t>(k), value};
      controls_[k] = value;
    }
  }
  seen_ = true;
  ran_ = true;
  reblocker_.Run(host_in_.data(), host_out_.data(), frames, [this](int32_t blocks) {
    engine_->ProcessBlocks(blocks, changes_.data(), change_count_);
    // The first hand-over takes all pending changes; a further one within the same call passes
    // none.
    change_count_ = 0;
  });
}

} // namespace sebridge
