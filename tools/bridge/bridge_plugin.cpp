#include "tools/bridge/bridge_plugin.h"

#include <dlfcn.h>
#include <stdio.h>

#include <exception>
#include <new>

// sehost recognises a bridge binary it installed earlier by this text, and
// replaces only such a file (tools/sehost/files/writer.h, kBridgeBinaryMark).
extern "C" __attribute__((used)) const char se_bridge_binary_mark[] =
    "sehost bridge plugin binary, replaceable by sehost";

namespace sebridge {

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
    delete read;
    return nullptr;
  }();
  return description;
}

// Called from the plugin host's C entries: no exception may leave it. An
// allocation or a thread that cannot be had means no instance.
BridgePlugin *BridgePlugin::Create(const BridgeDescription &description, double sample_rate) {
  try {
    return CreateOrThrow(description, sample_rate);
  } catch (const std::exception &failure) {
    fprintf(stderr, "se bridge: cannot create an instance: %s\n", failure.what());
  } catch (...) {
    fprintf(stderr, "se bridge: cannot create an instance\n");
  }
  return nullptr;
}

BridgePlugin *BridgePlugin::CreateOrThrow(const BridgeDescription &description,
                                          double sample_rate) {
  std::unique_ptr<BridgePlugin> plugin(new (std::nothrow) BridgePlugin());
  if (!plugin) {
    return nullptr;
  }
  std::string error;
  plugin->description_ = &description;
  plugin->engine_ = MakeRenderer(description, OwnDescriptionPath(), sample_rate, &error);
  if (!plugin->engine_) {
    fprintf(stderr, "se bridge: %s\n", error.c_str());
    return nullptr;
  }
  BlockRenderer &engine = *plugin->engine_;
  const size_t ports = description.ports.size();
  plugin->connected_.assign(ports, nullptr);
  plugin->role_.assign(ports, -1);
  int32_t in = 0, out = 0, control = 0;
  for (size_t p = 0; p < ports; ++p) {
    switch (description.ports[p].kind) {
    case PortKind::AudioIn:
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
      break;
    }
  }
  plugin->host_in_.assign(static_cast<size_t>(in), nullptr);
  plugin->host_out_.assign(static_cast<size_t>(out), nullptr);
  plugin->controls_.assign(static_cast<size_t>(control), 0.0f);
  plugin->reblocker_.Configure(engine.block(), engine.audio_inputs(), engine.input_blocks(),
                               engine.audio_outputs(), engine.output_blocks());
  return plugin.release();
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
  } else if (p.kind == PortKind::LatencyOut) {
    // Known before the first block, for hosts that read it then.
    latency_port_ = data;
    if (data) {
      *data = static_cast<float>(reblocker_.latency());
    }
  }
}

void BridgePlugin::Run(uint32_t frames) {
  for (size_t k = 0; k < control_ports_.size(); ++k) {
    const float *value = connected_[control_ports_[k]];
    controls_[k] = value ? *value : description_->ports[control_ports_[k]].default_value;
  }
  if (latency_port_) {
    *latency_port_ = static_cast<float>(reblocker_.latency());
  }
  BlockRenderer *engine = engine_.get();
  const float *controls = controls_.data();
  reblocker_.Run(host_in_.data(), host_out_.data(), frames,
                 [engine, controls] { engine->ProcessBlock(controls); });
}

} // namespace sebridge
