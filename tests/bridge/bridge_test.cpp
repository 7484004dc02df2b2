#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/bridge/bridge_description.h"
#include "tools/bridge/bridge_engine.h"
#include "tools/bridge/helper_link.h"
#include "tools/bridge/reblocker.h"
#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/commands/bundle/bridge_ports.h"
#include "tools/sehost/commands/render/renderer.h"
#include "tools/sehost/plugin/module_info.h"

extern std::atomic<long> g_allocations;

namespace {

using sebridge::BridgeDescription;
using sebridge::BridgePort;
using sebridge::PortKind;
using sebridge::PortScale;

// Host calls of these lengths, repeated, must give the input delayed by one
// block, whatever the lengths; also when the host processes in place.
TEST(Reblocker, OutputIsTheInputOneBlockLateForAnyHostCallLengths) {
  constexpr int32_t kBlock = 64;
  constexpr int kFrames = 2000;
  const std::vector<std::vector<uint32_t>> patterns = {{1},   {64}, {512}, {100}, {63, 65, 1, 200},
                                                       {0, 7}};
  for (bool in_place : {false, true}) {
    for (const std::vector<uint32_t> &pattern : patterns) {
      std::vector<float> in_block(kBlock), out_block(kBlock);
      float *in_blocks[] = {in_block.data()};
      float *out_blocks[] = {out_block.data()};
      sebridge::Reblocker reblocker;
      reblocker.Configure(kBlock, 1, in_blocks, 1, out_blocks);
      std::vector<float> input(kFrames), output(kFrames, -1.0f);
      for (int i = 0; i < kFrames; ++i) {
        input[i] = static_cast<float>(i + 1);
      }
      int blocks = 0;
      for (size_t done = 0, call = 0; done < kFrames; ++call) {
        const uint32_t frames = std::min<uint32_t>(pattern[call % pattern.size()], kFrames - done);
        float *out = output.data() + done;
        if (in_place) {
          std::copy_n(input.data() + done, frames, out);
        }
        const float *host_in[] = {in_place ? out : input.data() + done};
        float *host_out[] = {out};
        reblocker.Run(host_in, host_out, frames, [&] {
          out_block = in_block;
          ++blocks;
        });
        done += frames;
      }
      SCOPED_TRACE(::testing::Message()
                   << "pattern starting " << pattern[0] << ", in place " << in_place);
      EXPECT_EQ(blocks, kFrames / kBlock);
      for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(output[i], i < kBlock ? 0.0f : static_cast<float>(i + 1 - kBlock))
            << "frame " << i;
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

Loaded Load(const std::string &name) {
  Loaded loaded;
  loaded.library = setest::LoadOrFail(setest::DistPath(name));
  std::string error;
  loaded.instance = sehost::Instance::Create(*loaded.library, &error);
  EXPECT_TRUE(sehost::ReadPinTable(*loaded.instance, &loaded.pins, &error)) << error;
  loaded.identity = sehost::ReadIdentity(*loaded.instance);
  return loaded;
}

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

// FNV-1a test vectors, and the scheme's URI and ID built from them.
TEST(BridgePorts, UriAndLadspaIdComeFromTheUniqueIdsHash) {
  EXPECT_EQ(sehost::StableHash(""), 0x811c9dc5u);
  EXPECT_EQ(sehost::StableHash("a"), 0xe40c292cu);
  EXPECT_EQ(sehost::StableHash("foobar"), 0xbf9cf968u);
  EXPECT_EQ(sehost::Slug("  Morvaxian Echoline v0.6! "), "morvaxian-echoline-v0-6");
  EXPECT_EQ(sehost::BridgeUri("foobar"), "urn:sehost-bridge:foobar-bf9cf968");
  EXPECT_EQ(sehost::BridgeLadspaId("foobar"), 0x400000u + 0xbf9cf968u % 0x400000u);
  // No letter or digit to make a slug of.
  EXPECT_EQ(sehost::BridgeUri("!!").rfind("urn:sehost-bridge:module-", 0), 0u);
}

TEST(BridgeDescription, ReadsBackWhatItWrites) {
  BridgeDescription d;
  d.uri = "urn:x";
  d.ladspa_id = 4194305;
  d.label = "x";
  d.name = "Name with blanks";
  d.unique_id = "id (1)";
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

  for (const char *broken : {"uri\turn:x\nlibrary\tl.so\n",                    // no ports
                             "uri\turn:x\nlibrary\tl.so\nport\taudio-in\t0\n", // short port
                             "uri\turn:x\nblock\t0\n"}) {
    EXPECT_FALSE(sebridge::ParseDescription(broken, &back, &error)) << broken;
  }
}

BridgeDescription DescriptionOf(const std::string &module) {
  Loaded loaded = Load(module);
  BridgeDescription d;
  std::string error;
  EXPECT_TRUE(sehost::DescribeBridge(loaded.identity, loaded.pins, {}, &d, &error)) << error;
  return d;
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
  sehost::RenderRequest request;
  request.library = setest::DistPath("se_echoline");
  request.input_path = dir + "/in.wav";
  request.output_path = dir + "/ref.wav";
  request.pin_values = {"Modulation=1V", "Cut=6.5V", "Feedback=6V", "Max Delay (sec)=0.05"};
  request.changes = {"1280smp:Cut=3V", "1280smp:Feedback=8V", "2560smp:Max Delay (sec)=0.02"};
  sehost::RenderSummary summary;
  ASSERT_TRUE(sehost::Render(request, &summary, &error)) << error;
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
      std::copy_n(input.data() + block * kBlock, kBlock, renderer.input_blocks()[0]);
      renderer.ProcessBlock(controls_at(block).data());
      for (int i = 0; i < kBlock; ++i) {
        const size_t frame = static_cast<size_t>(block * kBlock + i);
        ASSERT_EQ(setest::Bits(renderer.output_blocks()[0][i]),
                  setest::Bits(reference.samples.at(frame)))
            << "frame " << frame;
      }
    }
  }
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// A helper killed between blocks: the next block is silent at once (the
// watchdog sees the helper end), a new helper starts, and its blocks are
// those of a module opened afresh.
TEST(HelperLink, KilledHelperGivesSilenceThenAFreshModule) {
  const std::string dir = "/tmp/se-bridge-test-kill-" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  BridgeDescription d = DescriptionOf("Module");
  d.library = setest::DistPath("Module");
  d.helper = std::string(SE_TEST_BIN_DIR) + "/se-bridge-helper";
  const std::string description_path = dir + "/shaper.bridge";
  std::ofstream(description_path) << sebridge::FormatDescription(d);
  std::string error;
  std::unique_ptr<sebridge::HelperLink> link =
      sebridge::HelperLink::Start(d, description_path, 44100.0, 5000000000LL, &error);
  ASSERT_TRUE(link) << error;
  std::unique_ptr<sebridge::BridgeEngine> fresh =
      sebridge::BridgeEngine::Create(d, d.library, 44100.0, &error);
  ASSERT_TRUE(fresh) << error;
  const float controls[] = {2.5f, 5.0f}; // Shape, Limit in volts
  auto feed = [](sebridge::BlockRenderer &renderer) {
    for (int32_t i = 0; i < renderer.block(); ++i) {
      renderer.input_blocks()[0][i] = 0.01f * static_cast<float>(i % 50);
    }
  };
  feed(*link);
  link->ProcessBlock(controls);
  ASSERT_NE(link->output_blocks()[0][10], 0.0f);

  ASSERT_EQ(kill(link->helper_pid(), SIGKILL), 0);
  feed(*link);
  link->ProcessBlock(controls);
  for (int32_t i = 0; i < link->block(); ++i) {
    ASSERT_EQ(link->output_blocks()[0][i], 0.0f) << "frame " << i;
  }
  for (int wait = 0; wait < 500 && link->restarts() == 0; ++wait) {
    usleep(10000);
  }
  ASSERT_EQ(link->restarts(), 1u);
  EXPECT_EQ(link->failures(), 1u);
  feed(*link);
  link->ProcessBlock(controls);
  feed(*fresh);
  fresh->ProcessBlock(controls);
  for (int32_t i = 0; i < link->block(); ++i) {
    ASSERT_EQ(setest::Bits(link->output_blocks()[0][i]), setest::Bits(fresh->output_blocks()[0][i]))
        << "frame " << i;
  }
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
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
