#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/bridge/bridge_description.h"
#include "tools/bridge/bridge_engine.h"
#include "tools/bridge/helper_link.h"
#include "tools/bridge/reblocker.h"
#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/cli.h"
#include "tools/sehost/commands/lv2_ladspa/bridge_commands.h"
#include "tools/sehost/commands/lv2_ladspa/bridge_ports.h"
#include "tools/sehost/plugin/module_info.h"

extern std::atomic<long> g_allocations;

namespace {

using sebridge::BridgeDescription;
using sebridge::BridgePort;
using sebridge::PortKind;
using sebridge::PortScale;

// Host calls of these lengths, repeated, must give the input delayed by one
// block, whatever the lengths and the area's size; also when the host
// processes in place. A call hands over all the blocks it completes at once
// (as many as the area holds).
TEST(Reblocker, OutputIsTheInputOneBlockLateForAnyHostCallLengths) {
  constexpr int32_t kBlock = 64;
  constexpr int kFrames = 2000;
  const std::vector<std::vector<uint32_t>> patterns = {{1},   {64}, {512}, {100}, {63, 65, 1, 200},
                                                       {0, 7}};
  for (int32_t area_blocks : {2, 128}) {
    for (bool in_place : {false, true}) {
      for (const std::vector<uint32_t> &pattern : patterns) {
        std::vector<float> in_area(kBlock * area_blocks), out_area(kBlock * (area_blocks + 1));
        float *in_areas[] = {in_area.data()};
        float *out_areas[] = {out_area.data()};
        sebridge::Reblocker reblocker;
        reblocker.Configure(kBlock, area_blocks, 1, in_areas, 1, out_areas);
        std::vector<float> input(kFrames), output(kFrames, -1.0f);
        for (int i = 0; i < kFrames; ++i) {
          input[i] = static_cast<float>(i + 1);
        }
        int blocks = 0, handovers = 0, calls_completing_blocks = 0;
        for (size_t done = 0, call = 0; done < kFrames; ++call) {
          const uint32_t frames =
              std::min<uint32_t>(pattern[call % pattern.size()], kFrames - done);
          float *out = output.data() + done;
          if (in_place) {
            std::copy_n(input.data() + done, frames, out);
          }
          const float *host_in[] = {in_place ? out : input.data() + done};
          float *host_out[] = {out};
          const int32_t filled = reblocker.filled();
          calls_completing_blocks += filled + static_cast<int32_t>(frames) >= kBlock;
          reblocker.Run(host_in, host_out, frames, [&](int32_t count) {
            std::copy_n(in_area.begin(), count * kBlock, out_area.begin() + kBlock);
            blocks += count;
            ++handovers;
          });
          done += frames;
        }
        SCOPED_TRACE(::testing::Message() << "pattern starting " << pattern[0] << ", in place "
                                          << in_place << ", area of " << area_blocks << " blocks");
        EXPECT_EQ(blocks, kFrames / kBlock);
        if (area_blocks * kBlock >= 512 + kBlock) {
          EXPECT_EQ(handovers, calls_completing_blocks); // one per call that completes a block
        }
        for (int i = 0; i < kFrames; ++i) {
          ASSERT_EQ(output[i], i < kBlock ? 0.0f : static_cast<float>(i + 1 - kBlock))
              << "frame " << i;
        }
      }
    }
  }
}

struct Loaded {
  std::unique_ptr<sehost::ModuleLibrary> library;
  std::unique_ptr<sehost::Instance> instance;
  std::vector<sehost::PinInfo> pins;
  sehost::ModuleIdentity identity;
};

Loaded LoadFrom(const std::string &path) {
  Loaded loaded;
  loaded.library = setest::LoadOrFail(path);
  std::string error;
  loaded.instance = sehost::Instance::Create(*loaded.library, &error);
  EXPECT_TRUE(sehost::ReadPinTable(*loaded.instance, &loaded.pins, &error)) << error;
  loaded.identity = sehost::ReadIdentity(*loaded.instance);
  return loaded;
}

Loaded Load(const std::string &name) { return LoadFrom(setest::DistPath(name)); }

// The delay's pin table as plugin ports: the first audio input streams, the
// other audio inputs are control ports in volts with their default texts as
// volts, the setting keeps its own scale, a latency port closes the list.
TEST(BridgePorts, DelayPinsBecomeAudioAndControlPorts) {
  Loaded delay = Load("se_echoline");
  BridgeDescription d;
  std::string error;
  ASSERT_TRUE(sehost::DescribeBridge(delay.identity, delay.pins, {}, &d, &error)) << error;
  struct Expected {
    PortKind kind;
    int32_t pin;
    const char *symbol;
    PortScale scale;
    float default_value, minimum, maximum;
  };
  const Expected expected[] = {
      {PortKind::AudioIn, 0, "input", PortScale::Volts, 0.0f, -10.0f, 10.0f},
      {PortKind::ControlIn, 1, "modulation", PortScale::Volts, 0.0f, -5.0f, 5.0f},
      {PortKind::ControlIn, 2, "cut", PortScale::Volts, 10.0f, -10.0f, 10.0f},
      {PortKind::ControlIn, 3, "feedback", PortScale::Volts, 0.0f, -10.0f, 10.0f},
      {PortKind::AudioOut, 4, "output", PortScale::Raw, 0.0f, 0.0f, 1.0f},
      {PortKind::ControlIn, 5, "max_delay_sec", PortScale::Raw, 0.25f, 0.0f, 10.0f},
      {PortKind::LatencyOut, -1, "latency", PortScale::Raw, 0.0f, 0.0f, 64.0f},
      {PortKind::FreeWheel, -1, "free_wheeling", PortScale::Raw, 0.0f, 0.0f, 1.0f},
  };
  ASSERT_EQ(d.ports.size(), std::size(expected));
  for (size_t i = 0; i < d.ports.size(); ++i) {
    const BridgePort &p = d.ports[i];
    SCOPED_TRACE(p.symbol);
    EXPECT_EQ(p.kind, expected[i].kind);
    EXPECT_EQ(p.pin, expected[i].pin);
    EXPECT_EQ(p.symbol, expected[i].symbol);
    if (p.kind == PortKind::ControlIn) {
      EXPECT_EQ(p.scale, expected[i].scale);
      EXPECT_EQ(p.default_value, expected[i].default_value);
      EXPECT_EQ(p.minimum, expected[i].minimum);
      EXPECT_EQ(p.maximum, expected[i].maximum);
    }
  }
  EXPECT_EQ(sebridge::PinValue(d.ports[2], 5.0f), 0.5f); // 5 V is 0.5 on the pin
  EXPECT_EQ(sebridge::PinValue(d.ports[5], 0.3f), 0.3f); // a setting as it stands
  EXPECT_EQ(d.label, "morvaxian_echoline");
  EXPECT_EQ(d.block, 64);
  EXPECT_EQ(d.ports[5].unit, "s");
  EXPECT_TRUE(d.ports[5].rebuilds); // a setting: the line is rebuilt and cleared
  EXPECT_FALSE(d.ports[2].rebuilds);
  EXPECT_EQ(d.ports[6].unit, "frame");
}

sehost::PinInfo Pin(int32_t index, int32_t direction, int32_t datatype, const char *name,
                    const char *default_value = nullptr, const char *extra = nullptr) {
  sehost::PinInfo pin;
  pin.index = index;
  pin.direction = direction;
  pin.datatype = datatype;
  pin.name = name;
  pin.has_default = default_value != nullptr;
  pin.default_value = default_value ? default_value : "";
  pin.has_extra = extra != nullptr;
  pin.extra = extra ? extra : "";
  return pin;
}

// What a module says about its pins survives: a stereo pair of audio inputs
// stays audio, an Int16 choice list becomes an enumeration, a float's range
// text bounds it, an Int16 range text too, and texts that are neither keep
// the plain ranges.
TEST(BridgePorts, PortsKeepWhatTheModuleSaysOfItsPins) {
  const std::vector<sehost::PinInfo> pins = {
      Pin(0, DirInput, DataAudio, "Left In"),
      Pin(1, DirInput, DataAudio, "Right In"),
      Pin(2, DirInput, DataAudio, "Depth", "2.5V"),
      Pin(3, DirOutput, DataAudio, "Left Out"),
      Pin(4, DirOutput, DataAudio, "Right Out"),
      Pin(5, DirSetting, DataInt16, "Mode", "1", "Off,Slow,Fast"),
      Pin(6, DirSetting, DataInt16, "Taps", "2", "One=1, Two=2 ,Four=4"),
      Pin(7, DirInput, DataFloat, "Corner", "440", "2000,0,2000,0"),
      Pin(8, DirInput, DataInt16, "Steps", "3", "16,1,16,1"),
      Pin(9, DirInput, DataInt16, "Broken", "0", "Off,,On"),
      Pin(10, DirInput, DataFloat, "Time (s)", "0.5"),
  };
  sehost::ModuleIdentity identity;
  identity.name = "Stereo";
  identity.unique_id = "stereo test";
  BridgeDescription d;
  std::string error;
  ASSERT_TRUE(sehost::DescribeBridge(identity, pins, {}, &d, &error)) << error;
  ASSERT_EQ(d.ports.size(), pins.size() + 2);
  EXPECT_EQ(d.ports[0].kind, PortKind::AudioIn);
  EXPECT_EQ(d.ports[1].kind, PortKind::AudioIn); // two outputs: two audio inputs
  EXPECT_EQ(d.ports[2].kind, PortKind::ControlIn);
  const std::vector<std::pair<float, std::string>> modes = {{0, "Off"}, {1, "Slow"}, {2, "Fast"}};
  const std::vector<std::pair<float, std::string>> taps = {{1, "One"}, {2, "Two"}, {4, "Four"}};
  EXPECT_EQ(d.ports[5].choices, modes);
  EXPECT_EQ(d.ports[6].choices, taps);
  const struct {
    size_t port;
    float minimum, maximum;
  } ranges[] = {{5, 0, 2}, {6, 1, 4}, {7, 0, 2000}, {8, 1, 16}, {9, 0, 100}, {10, 0, 10}};
  for (const auto &r : ranges) {
    SCOPED_TRACE(d.ports[r.port].name);
    EXPECT_EQ(d.ports[r.port].minimum, r.minimum);
    EXPECT_EQ(d.ports[r.port].maximum, r.maximum);
  }
  EXPECT_TRUE(d.ports[7].choices.empty());
  EXPECT_TRUE(d.ports[9].choices.empty());
  EXPECT_TRUE(d.ports[5].rebuilds);
  EXPECT_FALSE(d.ports[7].rebuilds);
  EXPECT_EQ(d.ports[10].unit, "s");
  EXPECT_EQ(d.ports[7].unit, "");
  // --control and --audio decide for the pins they name; a mono module keeps
  // one audio input.
  sehost::BridgePortOptions options;
  options.control_inputs = {"Right In"};
  options.audio_inputs = {"Depth"};
  ASSERT_TRUE(sehost::DescribeBridge(identity, pins, options, &d, &error)) << error;
  EXPECT_EQ(d.ports[0].kind, PortKind::AudioIn);
  EXPECT_EQ(d.ports[1].kind, PortKind::ControlIn);
  EXPECT_EQ(d.ports[2].kind, PortKind::AudioIn);
  std::vector<sehost::PinInfo> mono(pins.begin(), pins.begin() + 4);
  ASSERT_TRUE(sehost::DescribeBridge(identity, mono, {}, &d, &error)) << error;
  EXPECT_EQ(d.ports[1].kind, PortKind::ControlIn);
}

TEST(BridgePorts, OptionsChooseWhichAudioInputsStream) {
  Loaded delay = Load("se_echoline");
  BridgeDescription d;
  std::string error;
  sehost::BridgePortOptions options;
  options.audio_inputs = {"modulation"};
  options.control_inputs = {"Input"};
  ASSERT_TRUE(sehost::DescribeBridge(delay.identity, delay.pins, options, &d, &error)) << error;
  EXPECT_EQ(d.ports[0].kind, PortKind::ControlIn);
  EXPECT_EQ(d.ports[1].kind, PortKind::AudioIn);
  EXPECT_EQ(d.ports[2].kind, PortKind::ControlIn);

  const struct {
    std::vector<std::string> audio, control;
    const char *error;
  } refused[] = {
      {{"Cut"}, {"Cut"}, "both an audio and a control port"},
      {{"Output"}, {}, "not an audio input"},
      {{"Max Delay (sec)"}, {}, "not an audio input"},
      {{"Nope"}, {}, "Nope"},
  };
  for (const auto &c : refused) {
    options.audio_inputs = c.audio;
    options.control_inputs = c.control;
    EXPECT_FALSE(sehost::DescribeBridge(delay.identity, delay.pins, options, &d, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Metadata options that cannot stand in a Turtle file are refused before
// anything is loaded or written, with the value shown.
TEST(BridgeCommands, MetadataOptionsThatCannotBeWrittenAreRefused) {
  const struct {
    std::vector<std::string> option;
    const char *error; // empty: accepted as far as the options go
  } cases[] = {
      {{"--class", "lv2:Delay Plugin"}, "--class wants"},
      {{"--class", "DelayPlugin"}, "--class wants"},
      {{"--license", "bad licence"}, "--license wants"},
      {{"--license", "http://x/<y>"}, "--license wants"},
      {{"--author", "Name <a b@c>"}, "--author wants"},
      {{"--author", "Name <a@b> more"}, "--author wants"},
      {{"--author", ""}, "--author wants"},
      {{"--plugin-version", "2"}, "--plugin-version wants"},
      {{"--plugin-version", "-1.0"}, "--plugin-version wants"},
      {{"--plugin-version", "2.4x"}, "--plugin-version wants"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"lv2", "/nonexistent/module.so", "-o", "/nonexistent/x.lv2"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    std::ostringstream out, err;
    EXPECT_EQ(sehost::Lv2Command(args, out, err), 2) << c.option[1];
    EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
  }
}

// LADSPA's default hints, by the values ladspa.h gives each: the nearest
// one, the first of equally near ones.
TEST(BridgePorts, LadspaDefaultIsTheNearestHint) {
  using sebridge::LadspaDefaultHint;
  const struct {
    float minimum, maximum, value;
    LadspaDefaultHint hint;
    double given;
  } cases[] = {
      {-10.0f, 10.0f, 5.0f, LadspaDefaultHint::High, 5.0}, // 3/4 of the range
      {-10.0f, 10.0f, 0.0f, LadspaDefaultHint::Zero, 0.0}, // before the equal middle
      {0.0f, 10.0f, 0.25f, LadspaDefaultHint::Zero, 0.0},  // before the equal minimum
      {0.0f, 1.0f, 0.3f, LadspaDefaultHint::Low, 0.25},    // 1/4 of the range
      {0.0f, 1000.0f, 450.0f, LadspaDefaultHint::FourForty, 440.0},
      {0.001f, 2.0f, 0.01f, LadspaDefaultHint::Minimum, 0.001f}, // 0 is farther
      {2.0f, 50.0f, 50.0f, LadspaDefaultHint::Maximum, 50.0},
  };
  for (const auto &c : cases) {
    BridgePort port;
    port.kind = PortKind::ControlIn;
    port.minimum = c.minimum;
    port.maximum = c.maximum;
    port.default_value = c.value;
    const sebridge::LadspaDefault nearest = sebridge::NearestLadspaDefault(port);
    EXPECT_EQ(nearest.hint, c.hint) << c.value << " in " << c.minimum << " to " << c.maximum;
    EXPECT_DOUBLE_EQ(nearest.value, c.given) << c.value;
  }
}

// sehost ladspa, as a user runs it: a default that no hint gives is named
// with the hint hosts take; the ports listed are the plugin's own.
TEST(BridgeCommands, LadspaNamesTheDefaultsItsHintsCannotGive) {
  char dir[] = "/tmp/se-ladspa-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string sehost = std::string(SE_TEST_BIN_DIR) + "/sehost";
  const struct {
    const char *module;
    const char *warnings; // the whole standard error
  } cases[] = {
      {"se_echoline", "sehost: warning: pin 'Max Delay (sec)': LADSPA has no hint for its default "
                      "0.25; hosts start it at the nearest hint, 0\n"},
      {"Module", ""}, // 5 V of -10 to 10 V is the high point
  };
  for (const auto &c : cases) {
    const std::string base = std::string(dir) + "/" + c.module;
    const std::string command = sehost + " ladspa " + setest::DistPath(c.module) + " -o " + dir +
                                " >" + base + ".out 2>" + base + ".err";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    std::ifstream out(base + ".out"), err(base + ".err");
    const std::string listing((std::istreambuf_iterator<char>(out)), {});
    const std::string warnings((std::istreambuf_iterator<char>(err)), {});
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(listing.find("free"), std::string::npos) << listing;
    EXPECT_NE(listing.find("port latency: latency"), std::string::npos) << listing;
  }
  EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
}

// A module with the scaffold's placeholder id: lv2 and ladspa say which of
// the plugin's names the module's name makes, those no option gives.
TEST(BridgeCommands, ThePlaceholderIdIsReplacedWithAWarning) {
  char dir[] = "/tmp/se-placeholder-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string sehost = std::string(SE_TEST_BIN_DIR) + "/sehost";
  const std::string module = setest::TestModulePath("fault_placeholder_id");
  const std::string start = "sehost: warning: the unique id is the scaffold's placeholder: the "
                            "module's name stands in for it in the plugin's ";
  const std::string end = "; give the module an id of its own\n";
  const std::string out = std::string(dir) + "/";
  const struct {
    const char *command;
    std::string options, warnings; // warnings: the whole standard error
  } cases[] = {
      {"lv2", "-o " + out + "a.lv2", start + "URI" + end},
      {"lv2", "-o " + out + "b.lv2 --uri urn:example:faulty", ""},
      {"ladspa", "-o " + out + "c", start + "ID and label" + end},
      {"ladspa", "-o " + out + "d --ladspa-id 4194400", start + "label" + end},
  };
  for (const auto &c : cases) {
    const std::string err = out + "err";
    const std::string command =
        sehost + " " + c.command + " " + module + " " + c.options + " >/dev/null 2>" + err;
    ASSERT_EQ(system(command.c_str()), 0) << command;
    std::ifstream in(err);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.warnings) << command;
  }
  EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
}

// FNV-1a test vectors, and the scheme's URI and ID built from them.
TEST(BridgePorts, UriAndLadspaIdComeFromTheUniqueIdsHash) {
  EXPECT_EQ(sehost::StableHash(""), 0x811c9dc5u);
  EXPECT_EQ(sehost::StableHash("a"), 0xe40c292cu);
  EXPECT_EQ(sehost::StableHash("foobar"), 0xbf9cf968u);
  EXPECT_EQ(sehost::Slug("  Morvaxian Echoline v0.6! "), "morvaxian-echoline-v0-6");
  EXPECT_EQ(sehost::BridgeUri("foobar"), "urn:sehost-bridge:foobar-bf9cf968");
  EXPECT_EQ(sehost::BridgeUri("foobar", true), "urn:sehost-bridge:foobar-bf9cf968-x86-64");
  EXPECT_EQ(sehost::BridgeLadspaId("foobar"), 0x400000u + 0xbf9cf968u % 0x400000u);
  // No letter or digit to make a slug of.
  EXPECT_EQ(sehost::BridgeUri("!!").rfind("urn:sehost-bridge:module-", 0), 0u);
}

// Both architectures' plugins can be installed side by side: each names its
// architecture and has a URI of its own, while the LADSPA ID and label (a
// host loads only its own architecture's file) and the i386 URI stay as
// they were. --uri names the plugin, not its name.
TEST(BridgePorts, EachArchitectureNamesItselfAndKeepsItsUri) {
  const std::vector<sehost::PinInfo> pins = {Pin(0, DirInput, DataAudio, "In"),
                                             Pin(1, DirOutput, DataAudio, "Out")};
  const struct {
    const char *name, *unique_id, *uri_option;
    bool x86_64;
    const char *plugin_name, *uri;
  } cases[] = {
      {"Tanhsat", "foobar", "", false, "Tanhsat (i386)", "urn:sehost-bridge:foobar-bf9cf968"},
      {"Tanhsat", "foobar", "", true, "Tanhsat (x86-64)",
       "urn:sehost-bridge:foobar-bf9cf968-x86-64"},
      {"", "foobar", "", true, "foobar (x86-64)", "urn:sehost-bridge:foobar-bf9cf968-x86-64"},
      {"Tanhsat", "foobar", "urn:mine", true, "Tanhsat (x86-64)", "urn:mine"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plugin_name);
    sehost::ModuleIdentity identity;
    identity.name = c.name;
    identity.unique_id = c.unique_id;
    sehost::BridgePortOptions options;
    options.x86_64 = c.x86_64;
    options.uri = c.uri_option;
    BridgeDescription d;
    std::string error;
    ASSERT_TRUE(sehost::DescribeBridge(identity, pins, options, &d, &error)) << error;
    EXPECT_EQ(d.name, c.plugin_name);
    EXPECT_EQ(d.uri, c.uri);
    EXPECT_EQ(d.ladspa_id, 0x400000u + 0xbf9cf968u % 0x400000u);
    EXPECT_EQ(d.label, "foobar");
  }
}

// A module without an id of its own (none, or the one every `sehost new`
// project starts with) is named by its name; an id that only holds the
// placeholder is an id of its own. FNV-1a: "Gain" 0x9b80731e, "change-me too" 0xffbf9858.
TEST(BridgePorts, AModuleWithoutAnIdOfItsOwnIsNamedByItsName) {
  const std::vector<sehost::PinInfo> pins = {Pin(0, DirInput, DataAudio, "In"),
                                             Pin(1, DirOutput, DataAudio, "Out")};
  const struct {
    const char *unique_id;
    const char *uri, *label;
    uint32_t ladspa_id;
  } cases[] = {
      {"", "urn:sehost-bridge:gain-9b80731e", "gain", 4223774u},
      {"change-me", "urn:sehost-bridge:gain-9b80731e", "gain", 4223774u},
      {"change-me too", "urn:sehost-bridge:change-me-too-ffbf9858", "change_me_too", 8362072u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.unique_id);
    sehost::ModuleIdentity identity;
    identity.name = "Gain";
    identity.unique_id = c.unique_id;
    BridgeDescription d;
    std::string error;
    ASSERT_TRUE(sehost::DescribeBridge(identity, pins, {}, &d, &error)) << error;
    EXPECT_EQ(d.uri, c.uri);
    EXPECT_EQ(d.label, c.label);
    EXPECT_EQ(d.ladspa_id, c.ladspa_id);
  }
}

TEST(BridgeDescription, ReadsBackWhatItWrites) {
  BridgeDescription d;
  d.uri = "urn:x";
  d.ladspa_id = 4194305;
  d.label = "x";
  d.name = "Name with blanks";
  d.unique_id = "id (1)";
  d.copyright = "MIT";
  d.maker = "A Maker <a@example.org>";
  d.library = "lib.so";
  d.helper = "se-bridge-helper";
  d.block = 32;
  BridgePort p;
  p.kind = PortKind::ControlIn;
  p.pin = 3;
  p.symbol = "max_delay_sec";
  p.name = "Max Delay (sec)";
  p.default_value = 0.1f;
  p.minimum = -5.0f;
  p.maximum = 1e-7f;
  p.scale = PortScale::Volts;
  p.integer = true;
  d.ports = {p};
  BridgeDescription back;
  std::string error;
  ASSERT_TRUE(sebridge::ParseDescription(sebridge::FormatDescription(d), &back, &error)) << error;
  EXPECT_EQ(sebridge::FormatDescription(back), sebridge::FormatDescription(d));
  const BridgePort &q = back.ports.at(0);
  EXPECT_EQ(setest::Bits(q.default_value), setest::Bits(0.1f));
  EXPECT_EQ(setest::Bits(q.maximum), setest::Bits(1e-7f));
  EXPECT_EQ(q.name, "Max Delay (sec)");
  EXPECT_TRUE(q.integer);
  EXPECT_EQ(back.block, 32);
  EXPECT_EQ(back.copyright, "MIT");
  EXPECT_EQ(back.maker, "A Maker <a@example.org>");

  for (const char *broken : {"uri\turn:x\nlibrary\tl.so\n",                    // no ports
                             "uri\turn:x\nlibrary\tl.so\nport\taudio-in\t0\n", // short port
                             "uri\turn:x\nblock\t0\n"}) {
    EXPECT_FALSE(sebridge::ParseDescription(broken, &back, &error)) << broken;
  }
}

BridgeDescription DescriptionAt(const std::string &path) {
  Loaded loaded = LoadFrom(path);
  BridgeDescription d;
  std::string error;
  EXPECT_TRUE(sehost::DescribeBridge(loaded.identity, loaded.pins, {}, &d, &error)) << error;
  return d;
}

BridgeDescription DescriptionOf(const std::string &module) {
  return DescriptionAt(setest::DistPath(module));
}

// A revision-1 sample-and-hold takes its input's sample with CurrentSample()
// when its Sample control changes, which the bridge posts at a block start:
// the held value is the input's first frame of that block.
TEST(BridgeEngine, CurrentSampleReadsTheBlocksFirstFrame) {
  const std::string path = setest::TestModulePath("corpus_latch");
  const BridgeDescription d = DescriptionAt(path);
  std::string error;
  std::unique_ptr<sebridge::BridgeEngine> engine =
      sebridge::BridgeEngine::Create(d, path, 44100.0, &error);
  ASSERT_TRUE(engine) << error;
  ASSERT_EQ(engine->controls(), 1);
  ASSERT_EQ(engine->audio_inputs(), 1);
  const int32_t block = engine->block();
  float sample = 0.0f;
  float held = 0.0f;
  for (int b = 0; b < 40; ++b) {
    for (int32_t i = 0; i < block; ++i) {
      engine->input_block(0)[i] = 0.001f * static_cast<float>(b * block + i + 1);
    }
    if (b == 0 || b % 7 == 3) {
      sample += 1.0f;
      held = engine->input_block(0)[0];
    }
    engine->ProcessBlock(&sample);
    for (int32_t i = 0; i < block; ++i) {
      ASSERT_EQ(setest::Bits(engine->output_block(0)[i]), setest::Bits(held))
          << "block " << b << ", frame " << i;
    }
  }
}

// A module of exactly the most pins a host takes (4096) runs in the bridge as
// sehost describes it: every reader of the pin table keeps the one limit.
TEST(BridgeEngine, AModuleOfTheMostPinsAHostTakesRuns) {
  const std::string path = setest::TestModulePath("many_pins");
  const BridgeDescription d = DescriptionAt(path);
  std::string error;
  std::unique_ptr<sebridge::BridgeEngine> engine =
      sebridge::BridgeEngine::Create(d, path, 44100.0, &error);
  EXPECT_TRUE(engine) << error;
  Loaded loaded = LoadFrom(path);
  EXPECT_EQ(loaded.pins.size(), 4096u);
}

// A module that writes a ramp from its clock (0, 1, ... in the first block)
// and asks to sleep is not called again while its control stays: every later
// block holds the first block's last sample, the block size less one.
TEST(BridgeEngine, ASleepingModulesOutputHoldsItsLastSample) {
  const std::string path = setest::TestModulePath("fault_sleep_ramp");
  const BridgeDescription d = DescriptionAt(path);
  std::string error;
  std::unique_ptr<sebridge::BridgeEngine> engine =
      sebridge::BridgeEngine::Create(d, path, 44100.0, &error);
  ASSERT_TRUE(engine) << error;
  ASSERT_EQ(engine->controls(), 1);
  const int32_t block = engine->block();
  float gain = 1.0f;
  for (int b = 0; b < 5; ++b) {
    engine->ProcessBlock(&gain);
    for (int32_t i = 0; i < block; ++i) {
      ASSERT_EQ(engine->output_block(0)[i], static_cast<float>(b == 0 ? i : block - 1))
          << "block " << b << ", frame " << i;
    }
  }
  EXPECT_EQ(engine->blocks_skipped(), 4);
}

// After the first block, which posts the first pin updates, blocks with
// steady controls allocate nothing, in the bridge or in the module.
TEST(BridgeEngine, BlocksWithSteadyControlsAllocateNothing) {
  for (const char *module : {"se_echoline", "Module"}) {
    SCOPED_TRACE(module);
    const BridgeDescription d = DescriptionOf(module);
    std::string error;
    std::unique_ptr<sebridge::BridgeEngine> engine =
        sebridge::BridgeEngine::Create(d, setest::DistPath(module), 44100.0, &error);
    ASSERT_TRUE(engine) << error;
    std::vector<float> controls;
    for (int32_t k = 0; k < engine->controls(); ++k) {
      controls.push_back(engine->control(k).default_value);
    }
    engine->ProcessBlock(controls.data());
    const long before = g_allocations.load();
    for (int block = 0; block < 100; ++block) {
      std::fill_n(engine->input_block(0), engine->block(), 0.25f);
      engine->ProcessBlock(controls.data());
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
  }
}

// Controls that change at block starts, in process and through the helper,
// give the bits of `sehost render` with the same changes at those frames:
// Cut and Feedback move at block 20, Max Delay shrinks (and clears the line)
// at block 40.
TEST(BridgeEngine, ControlChangesMatchTimedChangesOfSehostRender) {
  constexpr int32_t kBlock = 64;
  constexpr int kBlocks = 80;
  const std::string dir = "/tmp/se-bridge-test-" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  std::vector<float> input(kBlock * kBlocks);
  uint32_t noise = 12345;
  for (size_t i = 0; i < input.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const float decay = 1.0f - static_cast<float>(i % 700) / 700.0f;
    input[i] = decay * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
  }
  std::string error;
  ASSERT_TRUE(sehost::WriteWav(dir + "/in.wav", input, 44100.0, sehost::WavFormat::Float32, &error))
      << error;
  // sehost render as a user runs it (the module in its child process).
  std::ostringstream out, err;
  ASSERT_EQ(sehost::RunTool({"render", setest::DistPath("se_echoline"),
                             "-i",     dir + "/in.wav",
                             "-o",     dir + "/ref.wav",
                             "--pin",  "Modulation=1V",
                             "--pin",  "Cut=6.5V",
                             "--pin",  "Feedback=6V",
                             "--pin",  "Max Delay (sec)=0.05",
                             "--at",   "1280smp:Cut=3V",
                             "--at",   "1280smp:Feedback=8V",
                             "--at",   "2560smp:Max Delay (sec)=0.02"},
                            out, err),
            0)
      << err.str();
  sehost::Audio reference;
  ASSERT_TRUE(sehost::ReadWav(dir + "/ref.wav", &reference, &error)) << error;

  BridgeDescription d = DescriptionOf("se_echoline");
  d.library = setest::DistPath("se_echoline");
  d.helper = std::string(SE_TEST_BIN_DIR) + "/se-bridge-helper";
  const std::string description_path = dir + "/delay.bridge";
  std::ofstream(description_path) << sebridge::FormatDescription(d);
  // Control order: Modulation, Cut, Feedback, Max Delay (sec).
  auto controls_at = [](int block) {
    std::vector<float> c = {1.0f, 6.5f, 6.0f, 0.05f};
    if (block >= 20) {
      c[1] = 3.0f;
      c[2] = 8.0f;
    }
    if (block >= 40) {
      c[3] = 0.02f;
    }
    return c;
  };
  std::unique_ptr<sebridge::BlockRenderer> routes[2];
  routes[0] = sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
  ASSERT_TRUE(routes[0]) << error;
  routes[1] = sebridge::HelperLink::Start(d, description_path, 44100.0, 5000000000LL, &error);
  ASSERT_TRUE(routes[1]) << error;
  for (int route = 0; route < 2; ++route) {
    SCOPED_TRACE(route == 0 ? "in process" : "through the helper");
    sebridge::BlockRenderer &renderer = *routes[route];
    ASSERT_EQ(renderer.block(), kBlock);
    for (int block = 0; block < kBlocks; ++block) {
      std::copy_n(input.data() + block * kBlock, kBlock, renderer.input_areas()[0]);
      renderer.ProcessBlock(controls_at(block).data());
      for (int i = 0; i < kBlock; ++i) {
        const size_t frame = static_cast<size_t>(block * kBlock + i);
        ASSERT_EQ(setest::Bits(renderer.output_areas()[0][kBlock + i]),
                  setest::Bits(reference.samples.at(frame)))
            << "frame " << frame;
      }
    }
  }
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// A module's description for the helper route, written where a helper reads
// it, in a directory of the test's own that the destructor removes.
struct HelperSetup {
  std::string dir;
  std::string path;
  BridgeDescription description;
  HelperSetup(const std::string &library, const std::string &tag)
      : dir("/tmp/se-bridge-test-" + tag + "-" + std::to_string(getpid())),
        path(dir + "/module.bridge"), description(DescriptionAt(library)) {
    EXPECT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    description.library = library;
    description.helper = std::string(SE_TEST_BIN_DIR) + "/se-bridge-helper";
    std::ofstream(path) << sebridge::FormatDescription(description);
  }
  ~HelperSetup() { EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0); }
  std::unique_ptr<sebridge::HelperLink> Start(int64_t deadline_ns = 5000000000LL,
                                              const sebridge::Reporter &report = {},
                                              int32_t pipeline_blocks = 0) const {
    std::string error;
    std::unique_ptr<sebridge::HelperLink> link = sebridge::HelperLink::Start(
        description, path, 44100.0, deadline_ns, &error, report, pipeline_blocks);
    EXPECT_TRUE(link) << error;
    return link;
  }
};

// A helper killed between blocks: the next block of every instance it
// serves is silent at once (the watchdog sees the helper end), one new
// helper starts, and each instance's blocks are those of a module opened
// afresh.
TEST(HelperLink, KilledHelperGivesSilenceThenAFreshModule) {
  const HelperSetup setup(setest::DistPath("Module"), "kill");
  const BridgeDescription &d = setup.description;
  std::string error;
  std::unique_ptr<sebridge::BlockRenderer> links[2], fresh[2];
  for (auto &link : links) {
    link = setup.Start();
    ASSERT_TRUE(link);
  }
  for (auto &engine : fresh) {
    engine = sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
    ASSERT_TRUE(engine) << error;
  }
  auto &first = static_cast<sebridge::HelperLink &>(*links[0]);
  ASSERT_EQ(first.helper_pid(), static_cast<sebridge::HelperLink &>(*links[1]).helper_pid());
  const float controls[2][2] = {{2.5f, 5.0f}, {8.0f, 2.0f}}; // Shape, Limit in volts
  auto render = [&controls](sebridge::BlockRenderer &renderer, int k) {
    for (int32_t i = 0; i < renderer.block(); ++i) {
      renderer.input_areas()[0][i] = 0.01f * static_cast<float>(i % 50);
    }
    renderer.ProcessBlock(controls[k]);
    return renderer.output_areas()[0] + renderer.block();
  };
  for (int k = 0; k < 2; ++k) {
    ASSERT_NE(render(*links[k], k)[10], 0.0f);
  }

  ASSERT_EQ(kill(first.helper_pid(), SIGKILL), 0);
  for (int k = 0; k < 2; ++k) {
    const float *out = render(*links[k], k);
    for (int32_t i = 0; i < first.block(); ++i) {
      ASSERT_EQ(out[i], 0.0f) << "instance " << k << ", frame " << i;
    }
  }
  for (int wait = 0; wait < 500 && first.restarts() == 0; ++wait) {
    usleep(10000);
  }
  ASSERT_EQ(first.restarts(), 1u);
  EXPECT_EQ(first.failures(), 1u);
  for (int k = 0; k < 2; ++k) {
    const float *out = render(*links[k], k);
    const float *expected = render(*fresh[k], k);
    for (int32_t i = 0; i < first.block(); ++i) {
      ASSERT_EQ(setest::Bits(out[i]), setest::Bits(expected[i]))
          << "instance " << k << ", frame " << i;
    }
  }
}

// Module code in the helper can write the whole shared memory. With the
// group header's shape overwritten, the plugin still renders the right
// bits, the silence after the helper is killed stays within the slot
// (neither side reads the shape back), and the next helper starts.
TEST(HelperLink, AnOverwrittenHeaderMovesNoReadOrWrite) {
  const HelperSetup setup(setest::DistPath("Module"), "header");
  const BridgeDescription &d = setup.description;
  std::unique_ptr<sebridge::HelperLink> link = setup.Start();
  ASSERT_TRUE(link);
  std::string error;
  std::unique_ptr<sebridge::BridgeEngine> fresh =
      sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
  ASSERT_TRUE(fresh) << error;
  // The first slot's areas follow its header and changes, after the group's header.
  const size_t changes = sizeof(sebridge::ControlChange) * static_cast<size_t>(link->controls()) *
                         static_cast<size_t>(link->block());
  auto *header = reinterpret_cast<sebridge::HelperGroupShared *>(
      reinterpret_cast<char *>(link->slot_input_areas()[0]) - changes -
      sizeof(sebridge::HelperSlotShared) - sizeof(sebridge::HelperGroupShared));
  ASSERT_EQ(header->magic, sebridge::kHelperMagic);
  for (uint32_t *field : {&header->slot_bytes, &header->slots, &header->block, &header->area_blocks,
                          &header->inputs, &header->outputs, &header->controls}) {
    *field = 0x7fffffff;
  }
  const float controls[] = {2.5f, 5.0f};
  for (sebridge::BlockRenderer *r : {static_cast<sebridge::BlockRenderer *>(link.get()),
                                     static_cast<sebridge::BlockRenderer *>(fresh.get())}) {
    for (int32_t i = 0; i < r->block(); ++i) {
      r->input_areas()[0][i] = 0.01f * static_cast<float>(i % 50);
    }
    r->ProcessBlock(controls);
  }
  for (int32_t i = 0; i < link->block(); ++i) {
    ASSERT_EQ(setest::Bits(link->output_areas()[0][link->block() + i]),
              setest::Bits(fresh->output_areas()[0][fresh->block() + i]))
        << "frame " << i;
  }
  ASSERT_EQ(kill(link->helper_pid(), SIGKILL), 0);
  for (int wait = 0; wait < 500 && link->failures() == 0; ++wait) {
    usleep(10000);
  }
  link->ProcessBlocks(link->area_blocks(), nullptr, 0); // silence, over the slot's whole area
  EXPECT_EQ(link->output_areas()[0][link->block()], 0.0f);
  // The new helper finds the header as the plugin made it.
  for (int wait = 0; wait < 500 && link->restarts() == 0; ++wait) {
    usleep(10000);
  }
  EXPECT_EQ(link->restarts(), 1u);
}

// Closing an instance whose helper hangs: the host waits a second at most,
// and the helper's other instances go on with a new one.
TEST(HelperLink, ClosingAnInstanceOfAHungHelperTakesASecondAtMost) {
  const HelperSetup setup(setest::DistPath("Module"), "hung");
  std::unique_ptr<sebridge::HelperLink> links[2] = {setup.Start(), setup.Start()};
  ASSERT_TRUE(links[0] && links[1]);
  const float controls[] = {2.5f, 5.0f};
  const pid_t hung = links[0]->helper_pid();
  ASSERT_EQ(kill(hung, SIGSTOP), 0);
  const int64_t before = sebridge::MonotonicNs();
  links[0].reset();
  EXPECT_LT(sebridge::MonotonicNs() - before, 3000000000LL);
  for (int wait = 0; wait < 500 && links[1]->restarts() == 0; ++wait) {
    usleep(10000);
  }
  ASSERT_EQ(links[1]->restarts(), 1u);
  EXPECT_NE(links[1]->helper_pid(), hung);
  std::fill_n(links[1]->input_areas()[0], links[1]->block(), 0.25f);
  links[1]->ProcessBlock(controls);
  EXPECT_NE(links[1]->output_areas()[0][links[1]->block() + 10], 0.0f);
}

// A module that crashes or ends while it opens: no instance, the reason,
// and no helper started again for it.
TEST(HelperLink, AModuleThatCannotOpenGivesNoInstanceAndSaysWhy) {
  for (const char *fault : {"fault_crash_open", "fault_exit_open", "fault_abort_open"}) {
    SCOPED_TRACE(fault);
    const HelperSetup setup(setest::TestModulePath(fault), fault);
    std::vector<std::string> reports;
    sebridge::Reporter report;
    report.context = &reports;
    report.print = [](void *context, uint32_t, const char *text) {
      static_cast<std::vector<std::string> *>(context)->push_back(text);
    };
    std::string error;
    EXPECT_FALSE(sebridge::HelperLink::Start(setup.description, setup.path, 44100.0, 5000000000LL,
                                             &error, report));
    EXPECT_NE(error.find("ended while it opened the module"), std::string::npos) << error;
    EXPECT_TRUE(reports.empty()) << reports.front();
  }
}

// The instances of one plugin share one helper, up to its slots, and each
// keeps its own module and blocks: four delays with their own inputs and
// settings give the bits of four delays in process, first driven two by two
// from two threads at once, then each block from a thread of its own (so
// that instances move between the helper's threads, and more host threads
// than it has share them).
TEST(HelperLink, InstancesShareAHelperAndKeepTheirOwnBlocks) {
  const HelperSetup setup(setest::DistPath("se_echoline"), "group");
  const BridgeDescription &d = setup.description;
  constexpr int kInstances = 4;
  constexpr int kBlocks = 200;
  std::string error;
  std::unique_ptr<sebridge::BlockRenderer> routes[2][kInstances];
  for (int k = 0; k < kInstances; ++k) {
    routes[0][k] = sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
    ASSERT_TRUE(routes[0][k]) << error;
    routes[1][k] = setup.Start();
    ASSERT_TRUE(routes[1][k]);
    EXPECT_EQ(static_cast<sebridge::HelperLink &>(*routes[1][k]).helper_pid(),
              static_cast<sebridge::HelperLink &>(*routes[1][0]).helper_pid());
  }
  // Block b of instance k: a click every 300 frames of height k + 1, echoes
  // of its own length and feedback (Modulation, Cut, Feedback, Max Delay).
  std::vector<float> outputs[2][kInstances];
  auto render = [&routes, &outputs](int route, int k, int block) {
    const float controls[] = {0.0f, 10.0f, 5.0f + static_cast<float>(k),
                              0.002f * static_cast<float>(k + 1)};
    sebridge::BlockRenderer &r = *routes[route][k];
    for (int32_t i = 0; i < r.block(); ++i) {
      r.input_areas()[0][i] = (block * r.block() + i) % 300 == 0 ? static_cast<float>(k + 1) : 0;
    }
    r.ProcessBlock(controls);
    outputs[route][k].insert(outputs[route][k].end(), r.output_areas()[0] + r.block(),
                             r.output_areas()[0] + 2 * r.block());
  };
  for (int route = 0; route < 2; ++route) {
    std::thread pair[2];
    for (int t = 0; t < 2; ++t) {
      pair[t] = std::thread([&render, route, t] {
        for (int block = 0; block < kBlocks / 2; ++block) {
          for (int k = t; k < kInstances; k += 2) {
            render(route, k, block);
          }
        }
      });
    }
    for (std::thread &thread : pair) {
      thread.join();
    }
    for (int block = kBlocks / 2; block < kBlocks; ++block) {
      for (int k = 0; k < kInstances; ++k) {
        std::thread([&render, route, k, block] { render(route, k, block); }).join();
      }
    }
  }
  for (int k = 0; k < kInstances; ++k) {
    ASSERT_EQ(outputs[1][k].size(), outputs[0][k].size());
    for (size_t i = 0; i < outputs[0][k].size(); ++i) {
      ASSERT_EQ(setest::Bits(outputs[1][k][i]), setest::Bits(outputs[0][k][i]))
          << "instance " << k << ", frame " << i;
    }
  }
}

// One helper serves at most kGroupSlots instances; the next one starts a
// second helper, and a slot given back is taken again.
TEST(HelperLink, AFullHelperStartsAnotherAndClosedSlotsAreReused) {
  const HelperSetup setup(setest::DistPath("Module"), "slots");
  std::vector<std::unique_ptr<sebridge::HelperLink>> links;
  for (uint32_t k = 0; k <= sebridge::kGroupSlots; ++k) {
    links.push_back(setup.Start());
    ASSERT_TRUE(links.back());
  }
  const pid_t first = links.front()->helper_pid();
  for (uint32_t k = 0; k < sebridge::kGroupSlots; ++k) {
    ASSERT_EQ(links[k]->helper_pid(), first) << "instance " << k;
  }
  const pid_t second = links.back()->helper_pid();
  EXPECT_NE(second, first);
  links[5].reset();
  links[5] = setup.Start();
  ASSERT_TRUE(links[5]);
  EXPECT_EQ(links[5]->helper_pid(), first);
  // Every instance renders in its own slot.
  const float controls[] = {2.5f, 5.0f};
  for (auto &link : links) {
    std::fill_n(link->input_areas()[0], link->block(), 0.25f);
    link->ProcessBlock(controls);
    EXPECT_NE(link->output_areas()[0][link->block() + 10], 0.0f);
  }
  links.clear();
  // The last instance of a group stops its helper.
  for (int wait = 0; wait < 100 && (kill(first, 0) == 0 || kill(second, 0) == 0); ++wait) {
    usleep(10000);
  }
  EXPECT_NE(kill(first, 0), 0);
  EXPECT_NE(kill(second, 0), 0);
}

// Routes of the delay for the tests below: in process and through a helper.
struct Routes {
  std::string dir;
  BridgeDescription description;
  std::unique_ptr<sebridge::BlockRenderer> renderers[2];
};

std::unique_ptr<Routes> MakeRoutes(const std::string &module) {
  std::unique_ptr<Routes> routes(new Routes());
  routes->dir = "/tmp/se-bridge-test-routes-" + std::to_string(getpid());
  EXPECT_EQ(system(("mkdir -p " + routes->dir).c_str()), 0);
  BridgeDescription &d = routes->description;
  d = DescriptionOf(module);
  d.library = setest::DistPath(module);
  d.helper = std::string(SE_TEST_BIN_DIR) + "/se-bridge-helper";
  const std::string path = routes->dir + "/" + module + ".bridge";
  std::ofstream(path) << sebridge::FormatDescription(d);
  std::string error;
  routes->renderers[0] = sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
  EXPECT_TRUE(routes->renderers[0]) << error;
  routes->renderers[1] = sebridge::HelperLink::Start(d, path, 44100.0, 5000000000LL, &error);
  EXPECT_TRUE(routes->renderers[1]) << error;
  return routes;
}

// Sleeps until `due` nanoseconds on the monotonic clock.
void SleepUntil(int64_t due) {
  const struct timespec at = {static_cast<time_t>(due / 1000000000),
                              static_cast<long>(due % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

// Renders block `block` of a click every `spacing` frames and appends the
// block's output to `out`.
void RenderClicks(sebridge::BlockRenderer &r, int64_t block, int spacing, const float *controls,
                  std::vector<float> *out) {
  for (int32_t i = 0; i < r.block(); ++i) {
    r.input_areas()[0][i] = (block * r.block() + i) % spacing == 0 ? 1.0f : 0.0f;
  }
  r.ProcessBlock(controls);
  out->insert(out->end(), r.output_areas()[0] + r.block(), r.output_areas()[0] + 2 * r.block());
}

// CPU time in nanoseconds that all threads of process `pid` have run.
int64_t ProcessRunNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  int64_t total = 0;
  DIR *dir = opendir(tasks.c_str());
  if (!dir) {
    return -1;
  }
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    int64_t run_ns = 0;
    std::ifstream(tasks + "/" + entry->d_name + "/schedstat") >> run_ns;
    total += run_ns;
  }
  closedir(dir);
  return total;
}

// A host that calls at a steady pace finds the helper's thread awake for its
// call (it wakes ahead of the next period); the bits stay those of the
// module in process through a pause and a change of pace, and once the calls
// stop the helper sleeps instead of waiting awake for them.
TEST(BridgeRoutes, APacedHostKeepsItsBitsAndTheHelperSleepsWhenCallsStop) {
  std::unique_ptr<Routes> made = MakeRoutes("se_echoline");
  std::unique_ptr<sebridge::BlockRenderer> *routes = made->renderers;
  ASSERT_TRUE(routes[0] && routes[1]);
  const float controls[] = {0.0f, 10.0f, 6.0f, 0.003f}; // Modulation, Cut, Feedback, Max Delay
  std::vector<float> outputs[2];
  // Periods in microseconds: steady at 1 ms, a pause, steady at 2 ms, then
  // faster than the helper waits awake for.
  std::vector<int64_t> periods_us(120, 1000);
  periods_us.push_back(20000);
  periods_us.insert(periods_us.end(), 60, 2000);
  periods_us.insert(periods_us.end(), 60, 300);
  for (int route = 0; route < 2; ++route) {
    int64_t due = sebridge::MonotonicNs();
    for (size_t block = 0; block < periods_us.size(); ++block) {
      due += periods_us[block] * 1000;
      SleepUntil(due);
      RenderClicks(*routes[route], static_cast<int64_t>(block), 211, controls, &outputs[route]);
    }
  }
  ASSERT_EQ(outputs[1].size(), outputs[0].size());
  for (size_t i = 0; i < outputs[0].size(); ++i) {
    ASSERT_EQ(setest::Bits(outputs[1][i]), setest::Bits(outputs[0][i])) << "frame " << i;
  }
  // Paced again, then silent: the helper may wake once for a period that
  // does not come, and then sleeps.
  for (int block = 0; block < 50; ++block) {
    usleep(1000);
    routes[1]->ProcessBlock(controls);
  }
  const pid_t helper = static_cast<sebridge::HelperLink &>(*routes[1]).helper_pid();
  usleep(100000);
  const int64_t before = ProcessRunNs(helper);
  ASSERT_GE(before, 0);
  usleep(500000);
  EXPECT_LT(ProcessRunNs(helper) - before, 20000000) << "ns the helper ran in 500 ms with no call";
}

// The CPUs each thread of process `pid` may run on, one mask per thread.
std::map<int, std::string> AllowedCpus(pid_t pid) {
  std::map<int, std::string> masks;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  while (dir) {
    const dirent *entry = readdir(dir);
    if (!entry) {
      break;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int tid = atoi(entry->d_name);
    if (tid > 0 && sched_getaffinity(tid, sizeof(cpus), &cpus) == 0) {
      masks[tid] = std::string(reinterpret_cast<const char *>(&cpus), sizeof(cpus));
    }
  }
  if (dir) {
    closedir(dir);
  }
  return masks;
}

// A helper whose thread wakes far later than it asked to (here: the whole
// helper stopped for a few milliseconds, as a stalled CPU of a virtual
// machine stops a thread) moves that thread off the CPU it woke on, and the
// calls go on with the same bits.
TEST(BridgeRoutes, AHelperThreadThatWakesFarTooLateLeavesItsCpu) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  const int cpus = CPU_COUNT(&mine);
  if (cpus < 2) {
    GTEST_SKIP() << "one CPU: there is no other to move to";
  }
  std::unique_ptr<Routes> made = MakeRoutes("se_echoline");
  std::unique_ptr<sebridge::BlockRenderer> *routes = made->renderers;
  ASSERT_TRUE(routes[0] && routes[1]);
  const pid_t helper = static_cast<sebridge::HelperLink &>(*routes[1]).helper_pid();
  // A steady pace, so that the helper's thread sleeps until just before each
  // call; in SCHED_FIFO where allowed, which keeps the pace on a busy machine.
  struct sched_param fifo = {};
  fifo.sched_priority = 3;
  const bool real_time = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  const float controls[] = {0.0f, 10.0f, 6.0f, 0.003f}; // Modulation, Cut, Feedback, Max Delay
  std::vector<float> outputs[2];
  bool left = false;
  for (int route = 0; route < 2; ++route) {
    int64_t due = sebridge::MonotonicNs();
    for (int block = 0; block < 1000; ++block) {
      due += 1000000;
      SleepUntil(due);
      RenderClicks(*routes[route], block, 173, controls, &outputs[route]);
      if (route == 1 && block % 25 == 24 && !left) {
        const std::map<int, std::string> before = AllowedCpus(helper);
        ASSERT_EQ(kill(helper, SIGSTOP), 0);
        usleep(5000);
        ASSERT_EQ(kill(helper, SIGCONT), 0);
        usleep(2000);
        // (A thread may have left a CPU before, if this machine stalls.)
        left = AllowedCpus(helper) != before;
        due = sebridge::MonotonicNs();
      }
    }
  }
  if (real_time) {
    struct sched_param normal = {};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal), 0);
  }
  EXPECT_TRUE(left) << "no thread of the helper left its CPU";
  ASSERT_EQ(outputs[1].size(), outputs[0].size());
  for (size_t i = 0; i < outputs[0].size(); ++i) {
    ASSERT_EQ(setest::Bits(outputs[1][i]), setest::Bits(outputs[0][i])) << "frame " << i;
  }
}

// After Reset the module has no history: with long echoes, the blocks after
// it are those of a module that never ran, on both routes.
TEST(BridgeRoutes, ResetOpensTheModuleAfresh) {
  std::unique_ptr<Routes> routes = MakeRoutes("se_echoline");
  const float controls[] = {0.0f, 10.0f, 9.0f, 0.003f}; // Modulation, Cut, Feedback, Max Delay
  for (int route = 0; route < 2; ++route) {
    SCOPED_TRACE(route == 0 ? "in process" : "through the helper");
    sebridge::BlockRenderer &r = *routes->renderers[route];
    ASSERT_TRUE(&r);
    auto run = [&r, &controls](int blocks) {
      std::vector<float> out;
      for (int b = 0; b < blocks; ++b) {
        for (int32_t i = 0; i < r.block(); ++i) {
          r.input_areas()[0][i] = b == 0 && i == 0 ? 1.0f : 0.0f; // one click
        }
        r.ProcessBlock(controls);
        out.insert(out.end(), r.output_areas()[0] + r.block(), r.output_areas()[0] + 2 * r.block());
      }
      return out;
    };
    const std::vector<float> first = run(20);
    ASSERT_TRUE(std::any_of(first.end() - r.block(), first.end(), [](float x) { return x != 0; }))
        << "the echoes last past the reset";
    std::string error;
    ASSERT_TRUE(r.Reset(&error)) << error;
    const std::vector<float> again = run(20);
    for (size_t i = 0; i < first.size(); ++i) {
      ASSERT_EQ(setest::Bits(again[i]), setest::Bits(first[i])) << "frame " << i;
    }
  }
  ASSERT_EQ(system(("rm -rf " + routes->dir).c_str()), 0);
}

// The helper's thread that renders takes the class and priority of the
// thread that calls the plugin, and goes back when that thread does; the
// helper's other threads stay at normal priority.
TEST(BridgeRoutes, HelperTakesTheCallingThreadsScheduling) {
  struct sched_param fifo = {};
  fifo.sched_priority = 3;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
    GTEST_SKIP() << "this system refuses SCHED_FIFO";
  }
  std::unique_ptr<Routes> routes = MakeRoutes("Module");
  auto &link = static_cast<sebridge::HelperLink &>(*routes->renderers[1]);
  // The helper's threads in SCHED_FIFO 3.
  auto in_fifo_3 = [&link] {
    int threads = 0;
    DIR *tasks = opendir(("/proc/" + std::to_string(link.helper_pid()) + "/task").c_str());
    EXPECT_TRUE(tasks);
    while (struct dirent *task = tasks ? readdir(tasks) : nullptr) {
      const pid_t tid = static_cast<pid_t>(atoi(task->d_name));
      struct sched_param seen = {};
      if (tid > 0 && sched_getscheduler(tid) == SCHED_FIFO && sched_getparam(tid, &seen) == 0 &&
          seen.sched_priority == 3) {
        ++threads;
      }
    }
    if (tasks) {
      closedir(tasks);
    }
    return threads;
  };
  const float controls[] = {2.5f, 5.0f};
  link.ProcessBlock(controls);
  EXPECT_EQ(in_fifo_3(), 1);
  struct sched_param normal = {};
  ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal), 0);
  link.ProcessBlock(controls);
  EXPECT_EQ(in_fifo_3(), 0);
  ASSERT_EQ(system(("rm -rf " + routes->dir).c_str()), 0);
}

// While the host free-wheels, a helper that stalls past the live deadline
// is waited for: the block comes late but whole, and nothing fails (live,
// the same stall gives silence: the hung helper of scripts/test-bridge.sh).
TEST(BridgeRoutes, FreeWheelingWaitsForAStalledHelper) {
  const HelperSetup setup(setest::DistPath("Module"), "wheel");
  constexpr int64_t kLiveDeadlineNs = 50000000;
  std::unique_ptr<sebridge::HelperLink> link = setup.Start(kLiveDeadlineNs);
  ASSERT_TRUE(link);
  const float controls[] = {2.5f, 5.0f};
  std::fill_n(link->input_areas()[0], link->block(), 0.25f);
  link->ProcessBlock(controls);
  const float steady = link->output_areas()[0][link->block() + 10];
  ASSERT_NE(steady, 0.0f);
  link->SetFreeWheeling(true);
  ASSERT_EQ(kill(link->helper_pid(), SIGSTOP), 0);
  const pid_t helper = link->helper_pid();
  std::thread resume([helper] {
    usleep(300000); // six live deadlines
    kill(helper, SIGCONT);
  });
  link->ProcessBlock(controls);
  resume.join();
  EXPECT_EQ(link->output_areas()[0][link->block() + 10], steady);
  EXPECT_EQ(link->failures(), 0u);
  EXPECT_EQ(link->helper_pid(), helper);
}

// The messages a bridge instance sends its host, with their kind, as the
// watchdog thread reports them.
struct Reports {
  static constexpr uint32_t kError = 1, kWarning = 2;
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> lines;
  sebridge::Reporter reporter() {
    sebridge::Reporter report;
    report.context = this;
    report.kind = kError;
    report.warning_kind = kWarning;
    report.print = [](void *context, uint32_t kind, const char *text) {
      Reports &self = *static_cast<Reports *>(context);
      std::lock_guard<std::mutex> hold(self.mutex);
      self.lines.emplace_back(kind, text);
    };
    return report;
  }
  // Lines of this kind that hold `part`, after up to a second for the first.
  int Count(uint32_t kind, const std::string &part) {
    int count = 0;
    for (int wait = 0; wait < 100; ++wait, usleep(10000)) {
      std::lock_guard<std::mutex> hold(mutex);
      count = static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto &line) {
        return line.first == kind && line.second.find(part) != std::string::npos;
      }));
      if (count > 0) {
        break;
      }
    }
    return count;
  }
};

// A host's calls of these lengths through the fixed blocks, as the plugin
// makes them: the delay's controls set at the first call, Feedback changed
// at the first frame of call 7, and free-wheeling from call `wheel_from`
// (-1: never). Returns the output.
std::vector<float> RunCalls(sebridge::BlockRenderer &r, const std::vector<float> &input,
                            const std::vector<uint32_t> &pattern, int wheel_from) {
  sebridge::Reblocker reblocker;
  reblocker.Configure(r.block(), r.area_blocks(), 1, r.input_areas(), 1, r.output_areas());
  std::vector<sebridge::ControlChange> changes = {
      {0, 0, 0.0f}, {0, 1, 10.0f}, {0, 2, 6.0f}, {0, 3, 0.004f}}; // Modulation .. Max Delay
  std::vector<float> output(input.size());
  for (size_t done = 0, call = 0; done < input.size(); ++call) {
    const uint32_t frames = std::min<uint32_t>(pattern[call % pattern.size()], input.size() - done);
    if (call == 7) {
      changes.push_back({static_cast<uint32_t>(reblocker.filled()), 2, 8.5f});
    }
    r.SetFreeWheeling(wheel_from >= 0 && call >= static_cast<size_t>(wheel_from));
    const float *host_in[] = {input.data() + done};
    float *host_out[] = {output.data() + done};
    reblocker.Run(host_in, host_out, frames, [&](int32_t count) {
      r.ProcessBlocks(count, changes.data(), static_cast<uint32_t>(changes.size()));
      changes.clear();
    });
    done += frames;
  }
  return output;
}

// Clicks with a decaying tail, so that echoes and feedback show.
std::vector<float> ClickInput(size_t frames) {
  std::vector<float> input(frames);
  for (size_t i = 0; i < frames; ++i) {
    input[i] = i % 331 < 5 ? 0.5f - 0.1f * static_cast<float>(i % 331) : 0.0f;
  }
  return input;
}

// The pipelined route gives the bits of the module in process, its depth of
// blocks later, for host calls of any length: steady ones as long as the
// pipeline, uneven ones, ones longer than it (those wait for their own
// answer), and with free-wheeling from a call on.
TEST(HelperLink, PipelinedOutputIsTheModulesItsDepthLaterForAnyCallLengths) {
  const HelperSetup setup(setest::DistPath("se_echoline"), "pipe");
  const BridgeDescription &d = setup.description;
  struct Case {
    int32_t depth;
    std::vector<uint32_t> pattern;
    int wheel_from;
  };
  const Case cases[] = {{1, {64}, -1},
                        {4, {256}, -1},
                        {1, {37, 64, 1, 26}, -1},
                        {2, {100, 128, 300, 17, 1}, -1},
                        {4, {256, 512, 64, 1000}, -1},
                        {1, {64}, 40},
                        {4, {256, 100}, 10}};
  const std::vector<float> input = ClickInput(64 * 300);
  std::string error;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "depth " << c.depth << ", calls of " << c.pattern[0]
                                      << " first, free-wheeling from call " << c.wheel_from);
    std::unique_ptr<sebridge::BlockRenderer> engine =
        sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
    ASSERT_TRUE(engine) << error;
    std::unique_ptr<sebridge::HelperLink> link = setup.Start(5000000000LL, {}, c.depth);
    ASSERT_TRUE(link);
    link->SetLateBound(5000000000LL); // faster than real time: no answer is late
    ASSERT_EQ(link->pipeline_blocks(), c.depth);
    const std::vector<float> expected = RunCalls(*engine, input, c.pattern, c.wheel_from);
    const std::vector<float> got = RunCalls(*link, input, c.pattern, c.wheel_from);
    const size_t later = static_cast<size_t>(c.depth * link->block());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(setest::Bits(got[i]), i < later ? 0u : setest::Bits(expected[i - later]))
          << "frame " << i;
    }
    EXPECT_EQ(link->silent_periods(), 0u);
    EXPECT_NE(std::count(expected.begin(), expected.end(), 0.0f),
              static_cast<long>(expected.size()));
  }
}

// Whether every thread of process `pid` is stopped.
bool Stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  bool stopped = dir != nullptr;
  while (const dirent *entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::string stat;
    std::getline(std::ifstream(tasks + "/" + entry->d_name + "/stat"), stat);
    const size_t end = stat.rfind(')');
    stopped = stopped && end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
  }
  if (dir) {
    closedir(dir);
  }
  return stopped;
}

// Calls paced as a live host paces them, 64 frames every 1.45 ms: a helper
// stopped meanwhile costs each call no more than the late bound (an eighth
// of the call, 181 us here, with room for a busy machine), the output is
// silent from the period it misses on, the periods are counted, and the
// host's log says so once, as a warning; once the helper runs again, so
// does the sound. A live deadline longer than the stop: no restart.
TEST(HelperLink, AStoppedHelperGivesSilenceWithinTheBoundAndOneReport) {
  const HelperSetup setup(setest::DistPath("Module"), "late");
  Reports reports;
  std::unique_ptr<sebridge::HelperLink> link = setup.Start(5000000000LL, reports.reporter(), 1);
  ASSERT_TRUE(link);
  const float controls[] = {2.5f, 5.0f};
  std::fill_n(link->input_areas()[0], link->block(), 0.25f);
  auto call = [&link, &controls] {
    link->ProcessBlock(controls);
    return link->output_areas()[0][link->block() + 10];
  };
  int64_t due = sebridge::MonotonicNs();
  auto pace = [&due] {
    due += 1451247;
    SleepUntil(due);
  };
  // Sound, and no stretch of silence going on (a busy machine may have
  // begun one already).
  bool sound = false;
  for (int k = 0; k < 500 && !sound; ++k, pace()) {
    sound = call() != 0.0f && call() != 0.0f;
  }
  ASSERT_TRUE(sound);
  const size_t reported_before = [&reports] {
    std::lock_guard<std::mutex> hold(reports.mutex);
    return reports.lines.size();
  }();
  const uint32_t silent_before = link->silent_periods();
  const pid_t helper = link->helper_pid();
  ASSERT_EQ(kill(helper, SIGSTOP), 0);
  // Stopped once every thread is: one may still have been answering.
  for (int wait = 0; wait < 1000 && !Stopped(helper); ++wait) {
    usleep(1000);
  }
  due = sebridge::MonotonicNs();
  int64_t longest = 0;
  int silent = 0;
  for (int k = 0; k < 100; ++k, pace()) {
    const int64_t before = sebridge::MonotonicNs();
    silent += call() == 0.0f;
    longest = std::max(longest, sebridge::MonotonicNs() - before);
  }
  ASSERT_EQ(kill(helper, SIGCONT), 0);
  EXPECT_LT(longest, 10000000) << "ns a call waited for a stopped helper";
  EXPECT_GE(silent, 99) << "silent calls of 100"; // the first takes the answer before the stop
  EXPECT_GE(link->silent_periods() - silent_before, 99u);
  bool again = false;
  for (int k = 0; k < 100 && !again; ++k, pace()) {
    again = call() != 0.0f;
  }
  EXPECT_TRUE(again) << "no sound once the helper runs again";
  usleep(100000);
  ASSERT_GE(reports.Count(Reports::kWarning, "was late"), 1);
  std::lock_guard<std::mutex> hold(reports.mutex);
  ASSERT_EQ(reports.lines.size(), reported_before + 1);
  EXPECT_EQ(reports.lines.back().first, Reports::kWarning);
  EXPECT_NE(reports.lines.back().second.find("was late"), std::string::npos);
  EXPECT_EQ(link->failures(), 0u);
  EXPECT_EQ(link->helper_pid(), helper);
}

// While the host free-wheels, the pipelined route waits for every answer: a
// helper stalled past the live deadline loses nothing, and the output is the
// module's, the pipeline's depth later.
TEST(HelperLink, FreeWheelingOnThePipelinedRouteWaitsForAStalledHelper) {
  const HelperSetup setup(setest::DistPath("se_echoline"), "pipewheel");
  const BridgeDescription &d = setup.description;
  constexpr int64_t kLiveDeadlineNs = 50000000;
  std::string error;
  std::unique_ptr<sebridge::BlockRenderer> engine =
      sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
  ASSERT_TRUE(engine) << error;
  std::unique_ptr<sebridge::HelperLink> link = setup.Start(kLiveDeadlineNs, {}, 2);
  ASSERT_TRUE(link);
  const pid_t helper = link->helper_pid();
  const float controls[] = {0.0f, 10.0f, 7.0f, 0.003f};
  std::vector<float> outputs[2];
  sebridge::BlockRenderer *routes[] = {engine.get(), link.get()};
  for (int route = 0; route < 2; ++route) {
    routes[route]->SetFreeWheeling(true);
    for (int block = 0; block < 60; ++block) {
      if (route == 1 && block == 30) {
        ASSERT_EQ(kill(helper, SIGSTOP), 0);
        std::thread([helper] {
          usleep(300000); // six live deadlines
          kill(helper, SIGCONT);
        }).detach();
      }
      RenderClicks(*routes[route], block, 97, controls, &outputs[route]);
    }
  }
  const size_t later = static_cast<size_t>(2 * link->block());
  for (size_t i = 0; i < outputs[1].size(); ++i) {
    ASSERT_EQ(setest::Bits(outputs[1][i]), i < later ? 0u : setest::Bits(outputs[0][i - later]))
        << "frame " << i;
  }
  EXPECT_EQ(link->failures(), 0u);
  EXPECT_EQ(link->silent_periods(), 0u);
  EXPECT_EQ(link->helper_pid(), helper);
}

// A helper killed on the pipelined route: the periods it misses are silent,
// a new helper starts, and the module plays afresh there, the pipeline's
// depth later. Killed while the host free-wheels, the silent stretch is
// reported as an error (an export holds it).
TEST(HelperLink, AKilledHelperOnThePipelinedRouteStartsAfresh) {
  const HelperSetup setup(setest::DistPath("Module"), "pipekill");
  const BridgeDescription &d = setup.description;
  for (bool wheeling : {false, true}) {
    SCOPED_TRACE(wheeling ? "free-wheeling" : "live");
    Reports reports;
    std::unique_ptr<sebridge::HelperLink> link = setup.Start(5000000000LL, reports.reporter(), 1);
    ASSERT_TRUE(link);
    link->SetLateBound(5000000000LL); // faster than real time: no answer is late
    link->SetFreeWheeling(wheeling);
    const float controls[] = {8.0f, 2.0f};
    std::vector<float> out;
    auto run = [&](sebridge::BlockRenderer &r, int blocks, std::vector<float> *to) {
      for (int b = 0; b < blocks; ++b) {
        for (int32_t i = 0; i < r.block(); ++i) {
          r.input_areas()[0][i] = 0.01f * static_cast<float>((b * r.block() + i) % 50);
        }
        r.ProcessBlock(controls);
        to->insert(to->end(), r.output_areas()[0] + r.block(), r.output_areas()[0] + 2 * r.block());
      }
    };
    run(*link, 5, &out);
    ASSERT_NE(out.back(), 0.0f);
    const pid_t helper = link->helper_pid();
    ASSERT_EQ(kill(helper, SIGKILL), 0);
    for (int wait = 0; wait < 500 && link->restarts() == 0; ++wait) {
      run(*link, 1, &out);
      usleep(2000);
    }
    ASSERT_EQ(link->restarts(), 1u);
    EXPECT_NE(link->helper_pid(), helper);
    EXPECT_GE(link->silent_periods(), 1u);
    // The first block after the restart may still be a silent one queued.
    std::vector<float> after, fresh;
    run(*link, 21, &after);
    std::string error;
    std::unique_ptr<sebridge::BridgeEngine> engine =
        sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
    ASSERT_TRUE(engine) << error;
    run(*engine, 20, &fresh);
    const size_t block = static_cast<size_t>(link->block());
    for (size_t i = 0; i < fresh.size(); ++i) {
      ASSERT_EQ(setest::Bits(after[i + block]), setest::Bits(fresh[i])) << "frame " << i;
    }
    EXPECT_EQ(reports.Count(Reports::kError, "ended"), 1);
    EXPECT_EQ(reports.Count(Reports::kError, "faster than real time"), wheeling ? 1 : 0);
  }
}

// On the pipelined route the helper's thread sleeps between periods: paced
// calls for a second cost it little more than the module's own work.
TEST(HelperLink, OnThePipelinedRouteTheHelperSleepsUntilItIsHandedWork) {
  const HelperSetup setup(setest::DistPath("se_echoline"), "pipesleep");
  std::unique_ptr<sebridge::HelperLink> link = setup.Start(5000000000LL, {}, 1);
  ASSERT_TRUE(link);
  const float controls[] = {0.0f, 10.0f, 6.0f, 0.003f};
  std::vector<float> out;
  int64_t due = sebridge::MonotonicNs();
  for (int block = 0; block < 100; ++block) {
    due += 1000000;
    SleepUntil(due);
    RenderClicks(*link, block, 211, controls, &out);
  }
  const int64_t before = ProcessRunNs(link->helper_pid());
  ASSERT_GE(before, 0);
  for (int block = 0; block < 1000; ++block) {
    due += 1000000;
    SleepUntil(due);
    RenderClicks(*link, block, 211, controls, &out);
  }
  EXPECT_LT(ProcessRunNs(link->helper_pid()) - before, 30000000)
      << "ns the helper ran in a second of 1000 periods";
}

// Instances made, driven and closed on many threads at once: each one's
// calls back reach that instance, as its own count of sleep requests shows.
TEST(HostRegistry, InstancesOnManyThreadsEachGetTheirOwnCallbacks) {
  std::unique_ptr<sehost::ModuleLibrary> library = setest::LoadOrFail(setest::DistPath("Module"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::string error;
        std::unique_ptr<sehost::Instance> a = sehost::Instance::Create(*library, &error);
        std::unique_ptr<sehost::Instance> b = sehost::Instance::Create(*library, &error);
        if (!a || !b) {
          ++wrong;
          return;
        }
        for (sehost::Instance *instance : {a.get(), b.get()}) {
          instance->set_recording(false);
          instance->SetBlockSize(16);
          instance->Open();
          instance->AttachBuffers(16);
        }
        // Steady inputs: the wave-shaper asks to sleep once their updates are in.
        for (int32_t pin = 0; pin < 3; ++pin) {
          a->PinUpdateFloat(0, pin, StatusChangedOnce, 0.5f);
        }
        for (int block = 0; block < 4; ++block) {
          a->Process(0, 16);
        }
        if (a->sleep_requests() < 1 || b->sleep_requests() != 0) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
