// se-bridge-drive: a small LV2 host for the bridge tests, built for i386 and
// for x86-64. It loads a bundle's bridge binary, makes its own input (noise
// bursts, written to IN.wav for `sehost render`), and runs the plugin in
// calls of the given lengths, with control values set before the first call
// and changed at given frames (a call starts at each such frame, as a host
// starts a cycle where automation moves). With --again it then deactivates
// and activates the instance and runs the same input once more: OUT.wav
// holds that second pass, which must be what a fresh instance gives.
//
// se-bridge-drive BINARY IN.wav OUT.wav [--frames N] [--calls A,B,...]
//   [--set SYMBOL=VALUE]... [--at FRAME:SYMBOL=VALUE]... [--again] [--fifo N]
//   [--period N] [--free-wheel]
// --period N tells the plugin, through the options feature, that the host's
// calls are N frames long (its nominal block length); --free-wheel sets the
// free-wheeling port for the whole run.
// --fifo N runs the calls in SCHED_FIFO at N, taken before the plugin is
// made, but reset in the processes it starts and not theirs to take: the
// position of a host given real-time priority by a service.
#include <dlfcn.h>
#include <errno.h>
#include <linux/capability.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/bridge/bridge_description.h"

namespace {

struct Change {
  long frame;
  int port;
  float value;
};

int Usage(const char *why) {
  fprintf(stderr, "se-bridge-drive: %s\n", why);
  return 2;
}

// A mono 32-bit float WAV file.
bool WriteWav(const std::string &path, const std::vector<float> &samples, uint32_t rate) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) {
    return false;
  }
  const uint32_t data = static_cast<uint32_t>(samples.size() * sizeof(float));
  struct {
    char riff[4] = {'R', 'I', 'F', 'F'};
    uint32_t size;
    char wave[8] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    uint32_t fmt_size = 16;
    uint16_t format = 3, channels = 1;
    uint32_t rate, byte_rate;
    uint16_t align = 4, bits = 32;
    char data[4] = {'d', 'a', 't', 'a'};
    uint32_t data_size;
  } header;
  static_assert(sizeof header == 44, "a plain WAV header");
  header.size = 36 + data;
  header.rate = rate;
  header.byte_rate = rate * 4;
  header.data_size = data;
  const bool ok = fwrite(&header, sizeof header, 1, file) == 1 &&
                  fwrite(samples.data(), sizeof(float), samples.size(), file) == samples.size();
  return fclose(file) == 0 && ok;
}

// The host's log, so that the plugin's messages carry this prefix.
int LogPrintf(LV2_Log_Handle, LV2_URID, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "host log: ");
  const int n = vfprintf(stderr, format, args);
  va_end(args);
  return n;
}
int LogVprintf(LV2_Log_Handle, LV2_URID, const char *format, va_list args) {
  fprintf(stderr, "host log: ");
  return vfprintf(stderr, format, args);
}
std::vector<std::string> g_uris;
LV2_URID Map(LV2_URID_Map_Handle, const char *uri) {
  for (size_t k = 0; k < g_uris.size(); ++k) {
    if (g_uris[k] == uri) {
      return static_cast<LV2_URID>(k + 1);
    }
  }
  g_uris.push_back(uri);
  return static_cast<LV2_URID>(g_uris.size());
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    return Usage("usage: se-bridge-drive BINARY IN.wav OUT.wav [options]");
  }
  const std::string binary = argv[1];
  sebridge::BridgeDescription d;
  std::string error;
  if (!sebridge::ReadDescriptionFile(sebridge::DescriptionPathFor(binary), &d, &error)) {
    return Usage(error.c_str());
  }
  auto port_of = [&d](const std::string &symbol) {
    for (size_t p = 0; p < d.ports.size(); ++p) {
      if (d.ports[p].symbol == symbol && d.ports[p].kind == sebridge::PortKind::ControlIn) {
        return static_cast<int>(p);
      }
    }
    return -1;
  };
  long frames = 22050;
  std::vector<long> calls = {64};
  std::vector<Change> changes;
  bool again = false, wheel = false;
  int fifo = 0;
  int32_t period = 0;
  std::vector<float> controls(d.ports.size(), 0.0f);
  for (size_t p = 0; p < d.ports.size(); ++p) {
    controls[p] = d.ports[p].default_value;
  }
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--again" || arg == "--free-wheel") {
      (arg == "--again" ? again : wheel) = true;
      continue;
    }
    if (!value) {
      return Usage(("option " + arg + " needs a value").c_str());
    }
    ++i;
    std::string text = value;
    if (arg == "--fifo") {
      fifo = atoi(value);
    } else if (arg == "--period") {
      period = atoi(value);
    } else if (arg == "--frames") {
      frames = atol(value);
    } else if (arg == "--calls") {
      calls.clear();
      for (char *part = strtok(&text[0], ","); part; part = strtok(nullptr, ",")) {
        calls.push_back(atol(part));
      }
    } else if (arg == "--set" || arg == "--at") {
      Change change = {0, -1, 0.0f};
      size_t start = 0;
      if (arg == "--at") {
        change.frame = atol(value);
        start = text.find(':') + 1;
      }
      const size_t equals = text.find('=', start);
      if (equals == std::string::npos ||
          (change.port = port_of(text.substr(start, equals - start))) < 0) {
        return Usage(("no control port in \"" + text + "\"").c_str());
      }
      change.value = strtof(text.c_str() + equals + 1, nullptr);
      if (arg == "--set") {
        controls[change.port] = change.value;
      } else {
        changes.push_back(change);
      }
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  // Noise bursts that decay, every 5000 frames.
  std::vector<float> input(static_cast<size_t>(frames));
  uint32_t noise = 2463534242u;
  for (long i = 0; i < frames; ++i) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const float decay = 1.0f - static_cast<float>(i % 5000) / 1200.0f;
    input[i] = decay > 0 ? 0.5f * decay * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) : 0;
  }
  if (!WriteWav(argv[2], input, 44100)) {
    return Usage("cannot write the input file");
  }

  if (fifo > 0) {
    struct sched_param param = {};
    param.sched_priority = fifo;
    const struct rlimit none = {0, 0};
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0 ||
        setrlimit(RLIMIT_RTPRIO, &none) != 0) {
      return Usage("cannot take SCHED_FIFO here");
    }
    // Programs started from here lose the right to raise themselves.
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 && errno != EPERM) {
      return Usage("cannot drop CAP_SYS_NICE for the programs started from here");
    }
  }
  void *library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = library ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"))
                       : nullptr;
  const LV2_Descriptor *descriptor = entry ? entry(0) : nullptr;
  if (!descriptor) {
    return Usage(library ? "no LV2 descriptor" : dlerror());
  }
  LV2_Log_Log log = {nullptr, LogPrintf, LogVprintf};
  LV2_URID_Map map = {nullptr, Map};
  const LV2_Feature log_feature = {LV2_LOG__log, &log};
  const LV2_Feature map_feature = {LV2_URID__map, &map};
  LV2_Options_Option options[] = {{LV2_OPTIONS_INSTANCE, 0,
                                   Map(nullptr, LV2_BUF_SIZE__nominalBlockLength), sizeof period,
                                   Map(nullptr, LV2_ATOM__Int), &period},
                                  {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
  const LV2_Feature options_feature = {LV2_OPTIONS__options, options};
  const LV2_Feature *features[] = {&log_feature, &map_feature,
                                   period > 0 ? &options_feature : nullptr, nullptr};
  LV2_Handle plugin = descriptor->instantiate(descriptor, 44100.0, ".", features);
  if (!plugin) {
    return Usage("the plugin could not be instantiated");
  }
  std::vector<float> output(static_cast<size_t>(frames)), scratch(static_cast<size_t>(frames));
  float latency = 0.0f, free_wheeling = wheel ? 1.0f : 0.0f;
  auto pass = [&](std::vector<float> *out) {
    std::vector<float> values = controls;
    size_t next_change = 0;
    long call = 0;
    for (long done = 0; done < frames;) {
      while (next_change < changes.size() && changes[next_change].frame <= done) {
        values[changes[next_change].port] = changes[next_change].value;
        ++next_change;
      }
      long length = std::min(calls[call++ % calls.size()], frames - done);
      if (next_change < changes.size() && changes[next_change].frame < done + length) {
        length = changes[next_change].frame - done; // a call starts where a control moves
      }
      for (size_t p = 0; p < d.ports.size(); ++p) {
        switch (d.ports[p].kind) {
        case sebridge::PortKind::AudioIn:
          descriptor->connect_port(plugin, p, input.data() + done);
          break;
        case sebridge::PortKind::AudioOut:
          descriptor->connect_port(plugin, p, out->data() + done);
          break;
        case sebridge::PortKind::ControlIn:
          descriptor->connect_port(plugin, p, &values[p]);
          break;
        case sebridge::PortKind::LatencyOut:
          descriptor->connect_port(plugin, p, &latency);
          break;
        case sebridge::PortKind::FreeWheel:
          descriptor->connect_port(plugin, p, &free_wheeling);
          break;
        }
      }
      descriptor->run(plugin, static_cast<uint32_t>(length));
      done += length;
    }
  };
  descriptor->activate(plugin);
  pass(again ? &scratch : &output);
  auto deactivate = [&] {
    if (descriptor->deactivate) {
      descriptor->deactivate(plugin);
    }
  };
  if (again) {
    deactivate();
    descriptor->activate(plugin);
    pass(&output);
  }
  deactivate();
  descriptor->cleanup(plugin);
  if (!WriteWav(argv[3], output, 44100)) {
    return Usage("cannot write the output file");
  }
  printf("latency %g\n", static_cast<double>(latency));
  return 0;
}
