// sehost patch on the real modules: small patches whose results follow from
// the frame's rules (sleep and wake, statuses along connections, loops), the
// patch file's errors, and the one-module patch against render.
#include <fstream>
#include <iterator>
#include <regex>

#include "tests/delay/reference_echoline.h"
#include "tests/tools/sehost_test_support.h"

namespace {

using setest::Bits;
using setest::Delay;
using setest::Exists;
using setest::Noise;
using setest::Outcome;
using setest::ReadSignal;
using setest::Sehost;
using setest::Shaped;
using setest::Shaper;
using setest::TestDir;
using setest::WriteSignal;

constexpr int32_t kBlock = 64;

// A text as a JSON string (paths on Windows hold backslashes).
std::string Json(const std::string &text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

// Writes the patch, with $SHAPER and $DELAY standing for the libraries.
std::string WritePatch(const std::string &dir, std::string text) {
  for (const auto &library : {std::make_pair(std::string("$SHAPER"), Shaper()),
                              std::make_pair(std::string("$DELAY"), Delay())}) {
    for (size_t at = text.find(library.first); at != std::string::npos;
         at = text.find(library.first)) {
      text.replace(at, library.first.size(), Json(library.second));
    }
  }
  const std::string path = dir + "/patch.json";
  std::ofstream(path) << text;
  return path;
}

// "instance "NAME": R blocks run, S skipped ..." of the summary.
std::pair<int64_t, int64_t> Blocks(const std::string &summary, const std::string &name) {
  std::smatch match;
  const std::regex pattern("instance \"" + name +
                           "\": ([0-9]+) blocks run, ([0-9]+) skipped while it slept");
  if (!std::regex_search(summary, match, pattern)) {
    return {-1, -1};
  }
  return {std::stoll(match[1]), std::stoll(match[2])};
}

// --- the host's rules, one small patch each ---------------------------------

// A shaper with constant inputs counts a block's worth of frames after the
// constants at clock 0 and asks to sleep at the end of block 0. A change at
// frame 1000 (block 15, 40 frames in) wakes it: it restarts its count, asks
// again at the end of block 16, and its output follows the change from frame
// 1000 exactly. 2205 frames are 35 blocks: 3 run, 32 skipped.
TEST(SehostPatch, AStaticSourceSleepsAndWakesAtTheChangesFrame) {
  const std::string dir = TestDir();
  const std::string patch = WritePatch(dir, R"json({
    "length": 0.05, "block": 64,
    "instances": [{"name": "shaper", "library": $SHAPER,
                   "pins": {"Signal In": 0.05, "Shape": 1, "Limit": "5V"},
                   "at": ["1000smp:Shape=0.5"]}],
    "outputs": {"out": "shaper.Signal Out"}})json");
  const Outcome result = Sehost({"patch", patch, "-o", "out=" + dir + "/out.wav"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Blocks(result.out, "shaper"), (std::pair<int64_t, int64_t>(3, 32))) << result.out;
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(out.size(), 2205u);
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(0.05f, k < 1000 ? 1.0f : 0.5f, 0.5f))) << "frame " << k;
  }
}

// The delay reports its output streaming when it opens; the shaper behind it
// never sleeps and shapes exactly the delay's output, block for block.
TEST(SehostPatch, AStreamingDelayUpstreamKeepsTheShaperAwake) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(3000, 0.5f));
  const std::string patch = WritePatch(dir, R"json({
    "sources": [{"name": "noise", "file": "in.wav"}],
    "instances": [
      {"name": "echo", "library": $DELAY,
       "pins": {"Max Delay (sec)": 0.002, "Feedback": 0.5
}
},
      {"name": "shaper", "library": $SHAPER, "pins": {"Shape": 0.3, "Limit": 0.4}}],
    "connections": [{"from": "noise", "to": "echo.Input"},
                    {"from": "echo.Output", "to": ["shaper.Signal In"]}],
    "outputs": {
  "echo" : "echo.Output", "out" : "shaper.Signal Out"
}
})json");
  const Outcome result = Sehost({"patch", patch, "-o", "echo=" + dir + "/echo.wav", "-o",
                                 "out=" + dir + "/out.wav", "--trace"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Blocks(result.out, "shaper").second, 0) << result.out;
  EXPECT_NE(result.out.find("pin 0 \"Signal In\" receives status 2 (streaming) at clock 0 from "
                            "\"echo\" pin 4 \"Output\""),
            std::string::npos)
      << result.out;
  const std::vector<float> echo = ReadSignal(dir + "/echo.wav");
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(echo.size(), 3000u);
  ASSERT_EQ(out.size(), 3000u);
  size_t nonzero = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(echo[k], 0.3f, 0.4f))) << "frame " << k;
    nonzero += echo[k] != 0.0f;
  }
  EXPECT_GT(nonzero, 2000u) << "the echoes reach the output";
}

// A status that an instance reports in the middle of a block reaches the
// input connected to it at that frame: the sleeping shaper downstream is
// woken and follows its input from frame 1000 on, not from a block edge.
TEST(SehostPatch, AStatusReportedMidBlockReachesTheConnectedInputAtItsFrame) {
  const std::string dir = TestDir();
  const std::string patch = WritePatch(dir, R"json({
    "length": 0.05, "block": 64,
    "instances": [
      {"name": "a", "library": $SHAPER, "pins": {"Signal In": 0.05, "Shape": 1, "Limit": 0.5},
       "at": ["1000smp:Shape=0.5"]},
      {"name": "b", "library": $SHAPER, "pins": {"Shape": 2, "Limit": 0.25}}],
    "connections": [{"from": "a.Signal Out", "to": "b.Signal In"}],
    "outputs": {"out": "b.Signal Out"}})json");
  const Outcome result = Sehost({"patch", patch, "-o", dir + "/out.wav", "--trace"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("block at 960: pin 0 \"Signal In\" receives status 1 (changed once) "
                            "at clock 1000 from \"a\" pin 3 \"Signal Out\""),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("block at 960: resumed for an event at clock 1000"), std::string::npos)
      << result.out;
  EXPECT_EQ(Blocks(result.out, "b"), (std::pair<int64_t, int64_t>(3, 32))) << result.out;
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(out.size(), 2205u);
  for (size_t k = 0; k < out.size(); ++k) {
    const float a = Shaped(0.05f, k < 1000 ? 1.0f : 0.5f, 0.5f);
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(a, 2.0f, 0.25f))) << "frame " << k;
  }
}

// echo feeds shaper, and shaper feeds back into echo's Feedback: the loop is
// closed at the connection into the shaper (echo comes first in the file, so
// its feeder, the shaper, runs first), which carries echo's block before.
TEST(SehostPatch, ALoopCarriesOneBlock) {
  const std::string dir = TestDir();
  const std::vector<float> input = Noise(2000, 0.5f);
  WriteSignal(dir + "/in.wav", input);
  const std::string patch = WritePatch(dir, R"json({
    "block": 64,
    "sources": [{"name": "noise", "file": "in.wav"}],
    "instances": [
      {"name": "echo", "library": $DELAY, "pins": {"Max Delay (sec)": 0.001, "Cut": 0.7
}
},
      {"name": "shaper", "library": $SHAPER, "pins": {"Shape": 0.5, "Limit": 0.9}}],
    "connections": [{"from": "noise", "to": "echo.Input"},
                    {"from": "echo.Output", "to": "shaper.Signal In"},
                    {"from": "shaper.Signal Out", "to": "echo.Feedback"}],
    "outputs": {
  "out" : "echo.Output"
}
})json");
  const Outcome result = Sehost({"patch", patch, "-o", dir + "/out.wav"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("order: shaper echo\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("loop: \"echo\" to \"shaper\" carries the block before"),
            std::string::npos)
      << result.out;

  delaytest::ReferenceEcholine echo(44100.0f);
  echo.Open();
  echo.SetMaxDelay(0.001f);
  std::vector<float> previous(kBlock, 0.0f), expected;
  const std::vector<float> zero(kBlock, 0.0f), cut(kBlock, 0.7f);
  for (size_t start = 0; start < input.size(); start += kBlock) {
    const int32_t frames = static_cast<int32_t>(std::min<size_t>(kBlock, input.size() - start));
    std::vector<float> feedback(kBlock), out(kBlock);
    for (int32_t k = 0; k < frames; ++k) {
      feedback[k] = Shaped(previous[k], 0.5f, 0.9f);
    }
    echo.Process(&input[start], zero.data(), cut.data(), feedback.data(), out.data(), frames);
    expected.insert(expected.end(), out.begin(), out.begin() + frames);
    previous = out;
  }
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(out.size(), expected.size());
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_EQ(Bits(out[k]), Bits(expected[k])) << "frame " << k;
  }
}

// The one-module patch and render drive the instance the same way.
TEST(SehostPatch, AOneModulePatchRendersTheBitsOfRender) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(5000, 0.6f));
  const Outcome rendered =
      Sehost({"render", Delay(), "-i", dir + "/in.wav", "-o", dir + "/render.wav", "--pin",
              "Feedback=0.7", "--pin", "Cut=6V", "--pin", "Max Delay (sec)=0.02", "--at",
              "2500smp:Modulation=-0.2", "--tail", "0.05"});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  const std::string patch = WritePatch(dir, R"json({
    "length": 0.16337868480725624,
    "sources": [{"name": "in", "file": "in.wav"}],
    "instances": [{"name": "echo", "library": $DELAY,
                   "pins": {"Feedback": 0.7, "Cut": "6V", "Max Delay (sec)": 0.02
}
, "at" : ["2500smp:Modulation=-0.2"]
}],
    "connections": [{"from": "in", "to": "echo.Input"}],
    "outputs": {"out": "echo.Output"}
})json");
  const Outcome patched = Sehost({"patch", patch, "-o", dir + "/patch.wav"});
  ASSERT_EQ(patched.status, 0) << patched.err;
  const std::vector<float> a = ReadSignal(dir + "/render.wav");
  const std::vector<float> b = ReadSignal(dir + "/patch.wav");
  ASSERT_EQ(a.size(), 5000u + 2205u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    ASSERT_EQ(Bits(a[k]), Bits(b[k])) << "frame " << k;
  }
}

// A module that crashes in the middle of a patch ends only the child the
// instances run in: sehost says so, exits 1, and writes no output.
TEST(SehostPatch, AModuleThatCrashesEndsOnlyTheChild) {
  const std::string dir = TestDir();
  std::string patch = WritePatch(dir, R"json({
    "length": 0.1,
    "instances": [
      {"name": "drive", "library": $SHAPER, "pins": {"Signal In": 0.1}},
      {"name": "bad", "library": $CRASH}],
    "connections": [{"from": "drive.Signal Out", "to": "bad.In"}],
    "outputs": {"out": "drive.Signal Out", "bad": "bad.Out"}})json");
  std::ifstream file(patch);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  text.replace(text.find("$CRASH"), 6, Json(setest::TestModulePath("faulty_crash")));
  std::ofstream(patch) << text;
  const Outcome result =
      Sehost({"patch", patch, "-o", "out=" + dir + "/out.wav", "-o", "bad=" + dir + "/bad.wav"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("failed: the module"), std::string::npos) << result.err;
  EXPECT_FALSE(Exists(dir + "/out.wav"));
  EXPECT_FALSE(Exists(dir + "/bad.wav"));
  EXPECT_EQ(setest::Listing(dir), std::vector<std::string>{"patch.json"});
}

// Writes interleaved frames of `channels` channels as a float WAV file at 44100 Hz.
void WriteFrames(const std::string &path, int channels, const std::vector<float> &interleaved) {
  sehost::WavWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Open(path, 44100.0, channels, sehost::WavFormat::Float32, &error)) << error;
  ASSERT_TRUE(
      writer.Write(interleaved.data(), static_cast<int64_t>(interleaved.size() / channels), &error))
      << error;
  ASSERT_TRUE(writer.Commit(&error)) << error;
}

// A source's channels are its outputs: "SOURCE.N" is channel N, "SOURCE" channel 1.
TEST(SehostPatch, AMultichannelSourceFeedsInputsByChannel) {
  const std::string dir = TestDir();
  const size_t frames = 1000;
  const std::vector<float> noise = Noise(2 * frames, 0.8f);
  WriteFrames(dir + "/two.wav", 2, noise);
  const std::string patch = WritePatch(dir, R"json({
    "sources": [{"name": "two", "file": "two.wav"}],
    "instances": [{"name": "drive", "library": $SHAPER, "pins": {"Limit": 0.5}}],
    "connections": [{"from": "two.2", "to": "drive.Signal In"},
                    {"from": "two", "to": "drive.Shape"}],
    "outputs": {"out": "drive.Signal Out"}})json");
  const Outcome result = Sehost({"patch", patch, "-o", dir + "/out.wav"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(out.size(), frames);
  for (size_t k = 0; k < frames; ++k) {
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(noise[2 * k + 1], noise[2 * k], 0.5f))) << "frame " << k;
  }
}

// --- render with several channels ------------------------------------------

// A file's channels, interleaved, as written.
std::vector<float> ReadFrames(const std::string &path, int *channels) {
  sehost::WavReader reader;
  std::string error;
  EXPECT_TRUE(reader.Open(path, &error)) << error;
  *channels = reader.channels();
  std::vector<float> samples(static_cast<size_t>(reader.frames() * reader.channels()));
  reader.ReadFrames(samples.data(), reader.frames());
  return samples;
}

// A three-channel file feeds the wave-shaper's three inputs in order, or in
// the order --input-pin gives; one pin named takes the channels' mean; one
// -o with several output pins is a file of that many channels.
TEST(SehostRenderChannels, ChannelsFeedInputsInOrderOrAsMapped) {
  const std::string dir = TestDir();
  const size_t frames = 1500;
  const std::vector<float> in = Noise(frames, 0.3f), shape = Noise(2 * frames, 0.9f);
  std::vector<float> interleaved;
  for (size_t k = 0; k < frames; ++k) {
    interleaved.insert(interleaved.end(), {in[k], shape[frames + k], 0.1f + 0.0001f * k});
  }
  WriteFrames(dir + "/three.wav", 3, interleaved);
  const struct {
    std::vector<std::string> options;
    int a, b, c; // the channels that reach Signal In, Shape and Limit; -1: their mean
  } cases[] = {
      {{}, 0, 1, 2},
      {{"--input-pin", "Limit,Shape,Signal In"}, 2, 1, 0},
      {{"--input-pin", "Shape", "--pin", "Signal In=0.2", "--pin", "Limit=0.5"}, -2, -1, -3},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {
        "render", Shaper(),         "-i",           dir + "/three.wav",
        "-o",     dir + "/out.wav", "--output-pin", "Signal Out,Signal Out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome result = Sehost(args);
    ASSERT_EQ(result.status, 0) << result.err;
    int channels = 0;
    const std::vector<float> out = ReadFrames(dir + "/out.wav", &channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(out.size(), 2 * frames);
    for (size_t k = 0; k < frames; ++k) {
      const float *x = &interleaved[3 * k];
      const float mean = static_cast<float>((double(x[0]) + x[1] + x[2]) / 3.0);
      auto value = [&](int channel, float fixed) {
        return channel == -1 ? mean : channel < -1 ? fixed : x[channel];
      };
      const float expected = Shaped(value(c.a, 0.2f), value(c.b, 0.0f), value(c.c, 0.5f));
      ASSERT_EQ(Bits(out[2 * k]), Bits(expected)) << "frame " << k << ", " << args.back();
      ASSERT_EQ(Bits(out[2 * k + 1]), Bits(expected)) << "frame " << k;
    }
  }
  // More channels than audio inputs, or more files than audio outputs.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } refused[] = {
      {{"render", Shaper(), "-i", dir + "/three.wav", "-o", dir + "/out.wav", "--input-pin",
        "Signal In,Shape"},
       "--input-pin names 2 pins for 3 channels"},
      {{"render", Shaper(), "-i", dir + "/three.wav", "-o", dir + "/a.wav", "-o", dir + "/b.wav"},
       "the module has 1 audio outputs, not the 2 asked for"},
  };
  for (const auto &r : refused) {
    const Outcome result = Sehost(r.args);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
}

// One -o of a module with two audio outputs (a stereo balance, each output
// its input times 0.5 at the centre) is a file of both, as -i feeds both
// inputs from one file; --output-pin with one pin keeps that one alone.
TEST(SehostRenderChannels, OneOutputFileHoldsEveryAudioOutput) {
  const std::string dir = TestDir();
  const size_t frames = 1000;
  const std::vector<float> noise = Noise(2 * frames, 0.8f);
  WriteFrames(dir + "/stereo.wav", 2, noise);
  const struct {
    std::vector<std::string> options;
    std::vector<int> channels; // the input channel that each output channel carries, halved
  } cases[] = {
      {{}, {0, 1}},
      {{"--output-pin", "Right Out"}, {1}},
      {{"--output-pin", "Right Out,Left Out"}, {1, 0}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"render", setest::TestModulePath("corpus_stereo"),
                                     "-i",     dir + "/stereo.wav",
                                     "-o",     dir + "/out.wav"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome result = Sehost(args);
    ASSERT_EQ(result.status, 0) << result.err;
    int channels = 0;
    const std::vector<float> out = ReadFrames(dir + "/out.wav", &channels);
    ASSERT_EQ(channels, static_cast<int>(c.channels.size()));
    ASSERT_EQ(out.size(), c.channels.size() * frames);
    for (size_t k = 0; k < frames; ++k) {
      for (size_t o = 0; o < c.channels.size(); ++o) {
        ASSERT_EQ(Bits(out[c.channels.size() * k + o]), Bits(noise[2 * k + c.channels[o]] * 0.5f))
            << "frame " << k << ", channel " << o;
      }
    }
  }
}

// --- patch files that are refused --------------------------------------------

TEST(SehostPatch, EachKindOfPatchErrorGivesItsMessage) {
  const std::string dir = TestDir();
  const std::string shaper = R"({"name": "drive", "library": $SHAPER})";
  std::string many = R"({"length": 1, "instances": [)";
  for (int k = 0; k < 257; ++k) {
    many +=
        std::string(k ? "," : "") + R"({"name": "i)" + std::to_string(k) + R"(", "library": "x"})";
  }
  many += "]}";
  const struct {
    std::string patch;
    std::vector<std::string> options;
    std::vector<std::string> messages;
  } cases[] = {
      {"{\"length\": 1,\n \"instances\": [}", {}, {"not valid JSON: line 2, column 16"}},
      {std::string(40, '[') + std::string(40, ']'), {}, {"nested deeper than 16 levels"}},
      {R"({"length": 1, "length": 2, "instances": []})",
       {},
       {"the key 'length' appears twice in one object"}},
      {R"({"length": 1e999})", {}, {"not valid JSON: number overflow parsing '1e999'"}},
      {R"({"length": 1, "instance": []})",
       {},
       {"unknown key 'instance' in the patch; its keys are 'rate', 'block'"}},
      {R"({"length": 1, "rate": 0.5, "instances": [)" + shaper + "]}",
       {},
       {"\"rate\" must be 1 to 768000 Hz, a whole number"}},
      {R"({"length": 1, "instances": [)" + shaper + "," + shaper + "]}",
       {},
       {"two sources or instances are named 'drive'"}},
      {many, {}, {"\"instances\" has 257 entries; a patch has at most 256"}},
      {R"({"length": 1, "instances": [{"name": "drive", "library": "missing"}]})",
       {},
       {"instance 'drive': module library not found"}},
      {R"({"length": 1, "instances": [{"name": "drive", "library": $SHAPER,
           "pins": {"Shap": 1}}]})",
       {},
       {"no input 'Shap' on instance 'drive'", "its inputs are 'Signal In', 'Shape' and 'Limit'"}},
      {R"({"length": 1, "instances": [)" + shaper + R"(],
          "connections": [{"from": "echo.Output", "to": "drive.Signal In"}]})",
       {},
       {"no instance 'echo'; the instances are 'drive'"}},
      {R"({"length": 1, "instances": [)" + shaper + R"(],
          "connections": [{"from": "drive.Signal In", "to": "drive.Shape"}]})",
       {},
       {"no output 'Signal In' on instance 'drive'", "its outputs are 'Signal Out'"}},
      {R"({"length": 1, "sources": [{"name": "s", "generate": "sine"}], "instances": [)" + shaper +
           R"(],
          "connections": [{"from": "s", "to": "drive.Shape"},
                          {"from": "s.1", "to": "drive.Shape"}]})",
       {},
       {"input 'drive.Shape' is already connected from 's'"}},
      {R"({"length": 1, "sources": [{"name": "s", "generate": "sine"}], "instances": [)" + shaper +
           R"(],
          "connections": [{"from": "s.2", "to": "drive.Shape"}]})",
       {},
       {"source 's' has channels 1 to 1, not '2'"}},
      {R"({"length": 1, "sources": [{"name": "s", "generate": "sine"}],
           "instances": [{"name": "drive", "library": $SHAPER, "pins": {"Shape": 1}}],
           "connections": [{"from": "s", "to": "drive.Shape"}]})",
       {},
       {"input 'Shape' of instance 'drive' is connected from 's'; only unconnected inputs"}},
      {R"({"length": 1, "instances": [{"name": "drive", "library": $SHAPER,
           "at": ["soon:Shape=1"]}]})",
       {},
       {"a change is \"TIME:NAME=VALUE\""}},
      {R"({"length": 1, "instances": [{"name": "drive", "library": $SHAPER,
           "at": ["2s:Shape=1"]}]})",
       {},
       {"2s lies past the end of the render"}},
      {R"({"length": 1, "instances": [{"name": "drive", "library": $SHAPER,
           "pins": {"Shape": "loud"}}]})",
       {},
       {"\"Shape\"", "loud"}},
      {R"({"instances": [)" + shaper + "]}", {}, {"nothing sets the length of the render"}},
      {R"({"length": 500, "sources": [{"name": "a", "generate": "sine"},
           {"name": "b", "generate": "hits"}], "instances": [)" +
           shaper + "]}",
       {},
       {"the generated sources hold more than 33554432 frames together (761 s at this rate)"}},
      {R"({"length": 1, "instances": [)" + shaper + R"(],
          "outputs": {"out": "drive.Signal Out"}})",
       {"-o", "wet=x.wav"},
       {"the patch has no output 'wet'; its outputs are 'out'"}},
      {R"({"length": 1, "sources": [{"name": "s", "file": "missing.wav"}], "instances": [)" +
           shaper + "]}",
       {},
       {"source 's'", "missing.wav"}},
  };
  for (const auto &c : cases) {
    const std::string patch = WritePatch(dir, c.patch);
    std::vector<std::string> args = {"patch", patch, "-o", dir + "/out.wav"};
    if (!c.options.empty()) {
      args = {"patch", patch};
      args.insert(args.end(), c.options.begin(), c.options.end());
    }
    const Outcome result = Sehost(args);
    EXPECT_NE(result.status, 0) << c.messages[0];
    for (const std::string &message : c.messages) {
      EXPECT_NE(result.err.find(message), std::string::npos) << "wanted \"" << message << "\" in:\n"
                                                             << result.err;
    }
    if (c.options.empty()) {
      EXPECT_NE(result.err.find(patch + ": "), std::string::npos) << result.err;
    }
    EXPECT_FALSE(Exists(dir + "/out.wav")) << c.messages[0];
  }

  // Larger than a patch may be: refused before it is parsed.
  const std::string big = dir + "/big.json";
  std::ofstream(big) << "{\"length\": 1, \"pad\": \"" << std::string(1 << 20, 'x') << "\"}";
  const Outcome result = Sehost({"patch", big, "-o", dir + "/out.wav"});
  EXPECT_NE(result.err.find(big + ": the patch file is larger than 1 MiB"), std::string::npos)
      << result.err;
}

} // namespace
