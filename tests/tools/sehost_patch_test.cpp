// sehost patch on the real modules: small patches whose results follow from
// the frame's rules (sleep and wake, statuses along connections, loops), the
// patch file's errors, and the one-module patch against render.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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
using setest::ReadFrames;
using setest::ReadSignal;
using setest::Sehost;
using setest::Shaped;
using setest::Shaper;
using setest::TestDir;
using setest::WriteSignal;

// Runs sehost patch on small JSON patches and checks the exit status, the printed summary and
// trace, and the bits of the WAV files written. WritePatch fills in the library paths and saves
// the patch, Sehost runs it, and Shaped or the reference delay gives the expected samples. Input
// files must be in the test directory before the command runs, because the patches name them
// without a directory. Later groups cover render with multichannel files and the messages for
// refused patches. The 64 here must equal the block size in the loop patch.
constexpr int32_t kBlock = 64;

// A text as a JSON string (paths on Windows hold backslashes).
std::string Json(const std::string &text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Only the quote and the backslash are escaped, each with a backslash before it: C:\a becomes
    // "C:\\a", quotes included. Control characters pass through unchanged, so the text must hold
    // none for the result to be valid JSON.
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

// Every sample of a WAV file as its bits.
std::vector<uint32_t> BitsOf(const std::string &path) {
  std::vector<uint32_t> bits;
  for (float sample : ReadSignal(path)) {
    bits.push_back(Bits(sample));
  }
  return bits;
}

std::string FileName(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}

// Writes the patch, with $SHAPER and $DELAY standing for the libraries.
std::string WritePatch(const std::string &dir, std::string text) {
  for (const auto &library : {std::make_pair(std::string("$SHAPER"), Shaper()),
                              std::make_pair(std::string("$DELAY"), Delay())}) {
    // The search starts again from the beginning after each replacement, so a placeholder may
    // occur several times in one patch. The loop ends only because an inserted path does not
    // itself contain the placeholder.
    for (size_t at = text.find(library.first); at != std::string::npos;
         at = text.find(library.first)) {
      // Json supplies the surrounding quotes, so a patch text writes the placeholder bare, as in
      // "library": $SHAPER. Quotes around it in the patch would end up doubled.
      text.replace(at, library.first.size(), Json(library.second));
    }
  }
  const std::string path = dir + "/patch.json";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the path is returned. The file name is fixed: a second call with the same directory
  // replaces the first patch.
  std::ofstream(path) << text;
  return path;
}

// The patch with $NAME standing for the test module NAME's library.
std::string WithModules(const std::string &dir, std::string text) {
  for (const char *name : {"fault_sound", "fault_crash_later", "fault_writes_input",
                           "fault_old_status", "fault_sleep_ramp", "hostile_texts"}) {
    const std::string key = std::string("$") + name;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), Json(setest::TestModulePath(name)));
    }
  }
  return WritePatch(dir, text);
}

// "instance "NAME": R blocks run, S skipped ..." of the summary.
std::pair<int64_t, int64_t> Blocks(const std::string &summary, const std::string &name) {
  std::smatch match;
  // The instance name goes into the regular expression unescaped, which works for the plain names
  // used here. A name with a dot or a parenthesis would be read as pattern syntax.
  const std::regex pattern("instance \"" + name +
                           "\": ([0-9]+) blocks run, ([0-9]+) skipped while it slept");
  if (!std::regex_search(summary, match, pattern)) {
    // No real count is negative, so a missing summary line fails a comparison with any expected
    // pair, and also the check that zero blocks were skipped.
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
  // At 44100 Hz, 0.05 s is 2205 frames: 34 full blocks and one of 29 frames. Blocks 0, 15 and 16
  // run. After the wake at frame 1000 the module counts 24 frames in block 15 and 40 in block 16,
  // which together make the 64 it waits for.
  EXPECT_EQ(Blocks(result.out, "shaper"), (std::pair<int64_t, int64_t>(3, 32))) << result.out;
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(out.size(), 2205u);
  for (size_t k = 0; k < out.size(); ++k) {
    // Most of these frames fall in skipped blocks, so the comparison also shows that the host
    // keeps delivering the held value while the module sleeps. The limit of 0.5 is the patch's
    // "5V", since 10 V is 1.0 in the pin's scale.
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(0.05f, k < 1000 ? 1.0f : 0.5f, 0.5f))) << "frame " << k;
  }
}

// The delay reports its output streaming when it opens; the shaper behind it
// never sleeps and shapes exactly the delay's output, block for block.
TEST(SehostPatch, AStreamingDelayUpstreamKeepsTheShaperAwake) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(3000, 0.5f));
  // The patch sets no length, so the render takes the 3000 frames of the source file. The two
  // connections also use both accepted forms of "to": a single string and a list.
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
    // The expected value is built from the recorded echo, not from a reference delay. This
    // isolates the connection: both outputs come from one run, and a shift of even one frame
    // between the two modules would break the match.
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(echo[k], 0.3f, 0.4f))) << "frame " << k;
    // Counts the frames that are not silent. An echo of zeros would satisfy the comparison above
    // without proving that any signal went through the connection.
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
  // A patch with a single output accepts -o with a bare path. With several outputs, as in the test
  // before, each -o is written NAME=PATH.
  const Outcome result = Sehost({"patch", patch, "-o", dir + "/out.wav", "--trace"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Clocks in the trace are absolute: the block starts at 15 * 64 = 960 and the status carries
  // clock 1000, not the offset 40. If it were delivered at the next block edge, the clock would
  // read 1024 and frames 1000 to 1023 would hold the old value.
  EXPECT_NE(result.out.find("block at 960: pin 0 \"Signal In\" receives status 1 (changed once) "
                            "at clock 1000 from \"a\" pin 3 \"Signal Out\""),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("block at 960: resumed for an event at clock 1000"), std::string::npos)
      << result.out;
  // The second shaper runs the same three blocks as the first, 0, 15 and 16, because its input
  // changes at the same frame and its count restarts there.
  EXPECT_EQ(Blocks(result.out, "b"), (std::pair<int64_t, int64_t>(3, 32))) << result.out;
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(out.size(), 2205u);
  for (size_t k = 0; k < out.size(); ++k) {
    const float a = Shaped(0.05f, k < 1000 ? 1.0f : 0.5f, 0.5f);
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(a, 2.0f, 0.25f))) << "frame " << k;
  }
}

// The wave-shaper reports its output's status on every pin update: three at
// clock 0 for its three inputs, all steady. The first is passed on, the two
// repeats are not, so each shaper of a chain receives three updates (its
// Signal In once, Shape, Limit) and reports three, however deep it lies.
TEST(SehostPatch, AStatusSentAgainUnchangedAtTheSameFrameIsNotPassedOn) {
  const std::string dir = TestDir();
  const std::string patch = WritePatch(dir, R"json({
    "length": 0.01,
    "sources": [{"name": "c", "value": 0.1}],
    "instances": [{"name": "a", "library": $SHAPER}, {"name": "b", "library": $SHAPER},
                  {"name": "c3", "library": $SHAPER}],
    "connections": [{"from": "c", "to": "a.Signal In"},
                    {"from": "a.Signal Out", "to": "b.Signal In"},
                    {"from": "b.Signal Out", "to": "c3.Signal In"}]})json");
  const Outcome result = Sehost({"patch", patch, "--trace"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char *name : {"a", "b", "c3"}) {
    const std::string heading = std::string("trace of instance \"") + name + "\":\n";
    const size_t start = result.out.find(heading);
    ASSERT_NE(start, std::string::npos) << result.out;
    const std::string trace =
        result.out.substr(start, result.out.find("trace of", start + 1) - start);
    for (const char *what : {" receives status 0 ", " reports status 0 "}) {
      size_t count = 0;
      for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, 3u) << name << what << "\n" << trace;
    }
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
  // The line break closes the pattern, so the order must consist of exactly these two instances.
  // It also fixes the model below: the shaper runs first and can only see what echo produced one
  // block earlier.
  EXPECT_NE(result.out.find("order: shaper echo\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("loop: \"echo\" to \"shaper\" carries the block before"),
            std::string::npos)
      << result.out;

  delaytest::ReferenceEcholine echo(44100.0f);
  echo.Open();
  echo.SetMaxDelay(0.001f);
  // The loop starts with silence: in block 0 echo has produced nothing yet, so the shaper is given
  // 64 zeros.
  std::vector<float> previous(kBlock, 0.0f), expected;
  const std::vector<float> zero(kBlock, 0.0f), cut(kBlock, 0.7f);
  for (size_t start = 0; start < input.size(); start += kBlock) {
    // The last block is short: 2000 frames are 31 blocks of 64 and one of 16. Only that many
    // frames are processed and appended, which keeps the expected length equal to the input's.
    const int32_t frames = static_cast<int32_t>(std::min<size_t>(kBlock, input.size() - start));
    std::vector<float> feedback(kBlock), out(kBlock);
    for (int32_t k = 0; k < frames; ++k) {
      // The feedback at an offset comes from the same offset one block back. Frame 130, which is
      // block 2 at offset 2, gets the shaped value of echo's frame 66.
      feedback[k] = Shaped(previous[k], 0.5f, 0.9f);
    }
    echo.Process(&input[start], zero.data(), cut.data(), feedback.data(), out.data(), frames);
    expected.insert(expected.end(), out.begin(), out.begin() + frames);
    // This must follow Process. Saved earlier, it would hold zeros instead of the block just
    // computed, and the next round would model a loop without feedback.
    previous = out;
  }
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(out.size(), expected.size());
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_EQ(Bits(out[k]), Bits(expected[k])) << "frame " << k;
  }
}

// --- summed inputs ------------------------------------------------------------

// Connections into one input are summed in the order of the connections,
// each feeder's sample times its gain, in single precision. "up" halves the
// noise a, "up2" quarters the noise b; "mix" passes its summed input on.
TEST(SehostPatch, ConnectionsIntoOneInputAreSummedTimesTheirGains) {
  const std::string dir = TestDir();
  const std::vector<float> a = Noise(3000, 0.5f);
  std::vector<float> b = Noise(3000, 0.8f);
  std::reverse(b.begin(), b.end());
  WriteSignal(dir + "/a.wav", a);
  WriteSignal(dir + "/b.wav", b);
  const float minus_6db = static_cast<float>(pow(10.0, -6.0 / 20.0));
  const struct {
    std::string connections;
    std::function<float(size_t)> expected;
  } cases[] = {
      {R"({"from": "up.Out", "to": "mix.In"}, {"from": "up2.Out", "to": "mix.In"})",
       [&](size_t k) { return a[k] * 0.5f + b[k] * 0.25f; }},
      {R"({"from": "up.Out", "to": "mix.In"}, {"from": "b", "to": "mix.In", "gain": "-6dB"})",
       [&](size_t k) { return a[k] * 0.5f + b[k] * minus_6db; }},
      {R"({"from": "up2.Out", "to": "mix.In", "gain": 3},
          {"from": "up.Out", "to": "mix.In", "gain": -1}, {"from": "a", "to": "mix.In"})",
       [&](size_t k) { return ((b[k] * 0.25f) * 3.0f + (a[k] * 0.5f) * -1.0f) + a[k]; }},
      {R"({"from": "up.Out", "to": "mix.In", "gain": -2})",
       [&](size_t k) { return (a[k] * 0.5f) * -2.0f; }},
      {R"({"from": "b", "to": "mix.In", "gain": "+6 dB"})",
       [&](size_t k) { return b[k] * static_cast<float>(pow(10.0, 6.0 / 20.0)); }},
  };
  for (const auto &c : cases) {
    const std::string patch = WithModules(dir, R"json({
      "sources": [{"name": "a", "file": "a.wav"}, {"name": "b", "file": "b.wav"}],
      "instances": [{"name": "up", "library": $fault_sound, "pins": {"Gain": 0.5}},
                    {"name": "up2", "library": $fault_sound, "pins": {"Gain": 0.25}},
                    {"name": "mix", "library": $fault_sound}],
      "connections": [{"from": "a", "to": "up.In"}, {"from": "b", "to": "up2.In"}, )json" +
                                                   c.connections + R"json(],
      "outputs": {"out": "mix.Out"}})json");
    const Outcome result = Sehost({"patch", patch, "-o", dir + "/out.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<float> out = ReadSignal(dir + "/out.wav");
    ASSERT_EQ(out.size(), a.size()) << c.connections;
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_EQ(Bits(out[k]), Bits(c.expected(k))) << c.connections << "\nframe " << k;
    }
  }
}

// A summed input receives the highest status of its feeders: steady only
// while all of them are (then the shaper behind them sleeps), changed once
// when one changes, streaming while one streams. The streaming feeder comes
// first, so that the status that arrives last is not the one that counts.
TEST(SehostPatch, ASummedInputReceivesTheHighestStatusOfItsFeeders) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(2205, 0.5f));
  const struct {
    std::string first;  // the first feeder's input and changes
    std::string status; // what "mix" receives from it at clock 0 or its change
    bool sleeps;        // whether "mix" sleeps
  } cases[] = {
      {R"("pins": {"Signal In": 0.1, "Shape": 1, "Limit": 0.5})",
       "receives status 0 (steady) at clock 0 from \"s1\"", true},
      {R"("pins": {"Signal In": 0.1, "Shape": 1, "Limit": 0.5}, "at": ["1000smp:Shape=0.5"])",
       "block at 960: pin 0 \"Signal In\" receives status 1 (changed once) at clock 1000 from "
       "\"s1\"",
       true},
      {R"("pins": {"Shape": 1, "Limit": 0.5}, "from noise": 1)",
       "receives status 2 (streaming) at clock 0 from \"s2\"", false},
  };
  for (const auto &c : cases) {
    std::string first = c.first;
    const bool streams = first.find("from noise") != std::string::npos;
    if (streams) {
      first.erase(first.find(", \"from noise\""));
    }
    const std::string patch = WritePatch(
        dir, R"json({"length": 0.05, "sources": [{"name": "noise", "file": "in.wav"}],
      "instances": [{"name": "s1", "library": $SHAPER, )json" +
                 first + R"json(},
                    {"name": "s2", "library": $SHAPER,
                     "pins": {"Signal In": 0.2, "Shape": 1, "Limit": 0.5}},
                    {"name": "mix", "library": $SHAPER, "pins": {"Shape": 1, "Limit": 0.5}}],
      "connections": [)json" +
                 std::string(streams ? R"({"from": "noise", "to": "s1.Signal In"}, )" : "") +
                 R"json({"from": "s1.Signal Out", "to": "mix.Signal In"},
                      {"from": "s2.Signal Out", "to": "mix.Signal In"}],
      "outputs": {"out": "mix.Signal Out"}})json");
    const Outcome result = Sehost({"patch", patch, "-o", dir + "/out.wav", "--trace"});
    ASSERT_EQ(result.status, 0) << result.err;
    const size_t mix = result.out.find("trace of instance \"mix\"");
    ASSERT_NE(mix, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(c.status, mix), std::string::npos) << c.status << "\n" << result.out;
    EXPECT_EQ(Blocks(result.out, "mix").second > 0, c.sleeps) << result.out;
  }
}

// --- control sources ------------------------------------------------------------

// A constant or stepped source is steady at clock 0 and has changed once at
// each step, so that the shaper it feeds sleeps as with constants of its
// own: it runs block 0 (and, after a step at frame 1000, blocks 15 and 16)
// of the 35. A source is an output too, from the file or named with -o.
TEST(SehostPatch, ControlSourcesLetTheInstancesTheyFeedSleep) {
  const std::string dir = TestDir();
  const struct {
    std::string sources;
    std::string connections;
    std::function<float(size_t)> in;     // the shaper's input
    std::function<float(size_t)> source; // the source "in"
    std::pair<int64_t, int64_t> blocks;
    std::string status;
  } cases[] = {
      {R"({"name": "in", "value": "0.5V"})",
       R"({"from": "in", "to": "shaper.Signal In"})",
       [](size_t) { return 0.05f; },
       [](size_t) { return 0.05f; },
       {1, 34},
       "receives status 0 (steady) at clock 0 from source \"in\" channel 1"},
      {R"({"name": "in", "steps": ["0s:0.05", "1000smp:0.1"]})",
       R"({"from": "in", "to": "shaper.Signal In", "gain": 0.5})",
       [](size_t k) { return (k < 1000 ? 0.05f : 0.1f) * 0.5f; },
       [](size_t k) { return k < 1000 ? 0.05f : 0.1f; },
       {3, 32},
       "block at 960: pin 0 \"Signal In\" receives status 1 (changed once) at clock 1000 from "
       "source \"in\" channel 1"},
      {R"({"name": "in", "value": 0.05}, {"name": "b", "value": 0.02, "steps": ["1000smp:0.03"]})",
       R"({"from": "in", "to": "shaper.Signal In"}, {"from": "b", "to": "shaper.Signal In",
          "gain": 2})",
       [](size_t k) { return 0.05f + (k < 1000 ? 0.02f : 0.03f) * 2.0f; },
       [](size_t) { return 0.05f; },
       {3, 32},
       "receives status 1 (changed once) at clock 1000 from source \"b\" channel 1"},
  };
  for (const auto &c : cases) {
    const std::string patch = WritePatch(dir, R"json({"length": 0.05, "sources": [)json" +
                                                  c.sources + R"json(],
      "instances": [{"name": "shaper", "library": $SHAPER, "pins": {"Shape": 1, "Limit": 0.5}}],
      "connections": [)json" + c.connections +
                                                  R"json(],
      "outputs": {"out": "shaper.Signal Out", "src": "in"}})json");
    const Outcome result =
        Sehost({"patch", patch, "-o", "out=" + dir + "/out.wav", "-o", "src=" + dir + "/src.wav",
                "-o", "in=" + dir + "/in.wav", "--trace"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Blocks(result.out, "shaper"), c.blocks) << result.out;
    EXPECT_NE(result.out.find(c.status), std::string::npos) << c.status << "\n" << result.out;
    const std::vector<float> out = ReadSignal(dir + "/out.wav");
    const std::vector<float> src = ReadSignal(dir + "/src.wav");
    ASSERT_EQ(out.size(), 2205u);
    ASSERT_EQ(src, ReadSignal(dir + "/in.wav"));
    ASSERT_EQ(src.size(), 2205u);
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_EQ(Bits(out[k]), Bits(Shaped(c.in(k), 1.0f, 0.5f))) << c.sources << "\nframe " << k;
      ASSERT_EQ(Bits(src[k]), Bits(c.source(k))) << c.sources << "\nframe " << k;
    }
  }
}

// An output may have a source's name when it is that source: -o finds the
// same channel either way (any other output of that name is refused).
TEST(SehostPatch, AnOutputNamedAsASourceIsThatSource) {
  const std::string dir = TestDir();
  const std::string patch = WritePatch(dir, R"({"length": 0.01,
      "sources": [{"name": "k", "value": 0.25}],
      "instances": [{"name": "drive", "library": $SHAPER}],
      "outputs": {"k": "k"}})");
  const Outcome result = Sehost({"patch", patch, "-o", "k=" + dir + "/k.wav"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadSignal(dir + "/k.wav"), std::vector<float>(441, 0.25f));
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
  // A patch has no tail option here, so its length covers input and tail together: 5000 frames
  // plus 0.05 s, or 2205 frames, is 7205, and 7205 / 44100 is the number written. Fewer digits
  // could round to another frame count.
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
  EXPECT_NE(result.err.find("failed: instance 'bad' (" +
                            FileName(setest::TestModulePath("faulty_crash")) + ") "),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(Exists(dir + "/out.wav"));
  EXPECT_FALSE(Exists(dir + "/bad.wav"));
  EXPECT_EQ(setest::Listing(dir), std::vector<std::string>{"patch.json"});
}

// A status stamped before the block it is reported in (the module's clock
// minus 100, from the block at frame 128 on) reaches the input connected to
// it at the block's first frame: every one the downstream instance receives
// is at the clock of the block it receives it in.
TEST(SehostPatch, AStatusWithAnOldClockArrivesAtTheBlocksFirstFrame) {
  const std::string dir = TestDir();
  const std::string patch = WithModules(dir, R"json({"length": 0.01,
    "instances": [{"name": "old", "library": $fault_old_status, "pins": {"In": 0.5}},
                  {"name": "down", "library": $fault_sound}],
    "connections": [{"from": "old.Out", "to": "down.In"}],
    "outputs": {"out": "down.Out"}})json");
  const Outcome result = Sehost({"patch", patch, "--trace"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string down = result.out.substr(result.out.find("trace of instance \"down\""));
  const std::regex received("block at ([0-9]+): pin 0 \"In\" receives status 1 \\(changed "
                            "once\\) at clock ([0-9]+) from \"old\"");
  int count = 0;
  for (std::sregex_iterator it(down.begin(), down.end(), received), end; it != end; ++it) {
    EXPECT_EQ((*it)[2].str(), (*it)[1].str()) << (*it)[0].str();
    ++count;
  }
  EXPECT_EQ(count, (441 + kBlock - 1) / kBlock); // one per block of 0.01 s at 44100 Hz
}

// A module that writes a ramp from its clock (0, 1, ... 63 in block 0) and
// asks to sleep is not called again; its output holds the block's last
// sample, 63, from frame 64 on, in a patch and in render.
TEST(SehostPatch, ASleepingInstancesOutputHoldsItsLastSample) {
  const std::string dir = TestDir();
  const std::string patch = WithModules(dir, R"json({"length": 0.01,
    "instances": [{"name": "ramp", "library": $fault_sleep_ramp}],
    "outputs": {"out": "ramp.Out"}})json");
  const std::vector<std::string> commands[] = {
      {"patch", patch, "-o", dir + "/out.wav"},
      {"render", setest::TestModulePath("fault_sleep_ramp"), "--length", "0.01", "-o",
       dir + "/out.wav"},
  };
  for (const std::vector<std::string> &args : commands) {
    std::filesystem::remove(dir + "/out.wav");
    const Outcome result = Sehost(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<float> out = ReadSignal(dir + "/out.wav");
    ASSERT_EQ(out.size(), 441u);
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_EQ(out[k], static_cast<float>(std::min<size_t>(k, kBlock - 1))) << args[0] << " " << k;
    }
  }
}

// --- errors name the right party --------------------------------------------

// A module that crashes once its clock reaches frame 1000 crashes in the
// first block that starts there or later: at 64-frame blocks the one at
// 1024. The patch names the instance and its library, render the module;
// both name the entry and the block.
TEST(SehostPatch, ACrashNamesTheInstanceItsLibraryAndTheBlock) {
  const std::string dir = TestDir();
  const int64_t block = (1000 + kBlock - 1) / kBlock * kBlock;
  const std::string patch = WithModules(dir, R"json({"length": 0.1,
    "instances": [{"name": "drive", "library": $fault_sound, "pins": {"In": 0.1}},
                  {"name": "culprit", "library": $fault_crash_later}],
    "connections": [{"from": "drive.Out", "to": "culprit.In"}],
    "outputs": {"out": "culprit.Out"}})json");
  const std::string library = FileName(setest::TestModulePath("fault_crash_later"));
  const struct {
    std::vector<std::string> args;
    std::string party;
  } cases[] = {
      {{"patch", patch, "-o", dir + "/out.wav"},
       "patch failed: instance 'culprit' (" + library + ") crashed ("},
      {{"render", setest::TestModulePath("fault_crash_later"), "--length", "0.1", "-o",
        dir + "/out.wav"},
       "render failed: the module crashed ("},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost(c.args);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(c.party), std::string::npos) << result.err;
    const std::string where = ") during SubProcess in the block at frame " + std::to_string(block);
    EXPECT_NE(result.err.find(where), std::string::npos) << result.err;
    EXPECT_FALSE(Exists(dir + "/out.wav"));
  }
}

// An input's buffer is the upstream output's: a module that writes into it
// changes what the others that read that output get. The writer is named
// when another instance or an output of the patch reads that buffer; a
// writer that is its only reader changes nobody's input.
TEST(SehostPatch, AnInstanceThatWritesIntoASharedInputIsNamed) {
  const std::string dir = TestDir();
  const struct {
    std::string readers;
    std::string outputs;
    bool refused;
    std::string more = ""; // further connections
  } cases[] = {
      {R"(["writer.In", "other.In"])", R"("out": "other.Out")", true},
      {R"(["writer.In"])", R"("out": "up.Out", "w": "writer.Out")", true},
      {R"(["writer.In"])", R"("w": "writer.Out")", false},
      // A summed input reads the upstream buffer too; its own buffer is the
      // engine's sum, which the writer may spoil for itself alone.
      {R"(["writer.In"])", R"("w": "writer.Out", "o": "other.Out")", true,
       R"(, {"from": "up.Out", "to": "other.In", "gain": 0.5})"},
      {R"(["writer.In"])", R"("out": "up.Out", "w": "writer.Out")", false,
       R"(, {"from": "other.Out", "to": "writer.In"})"},
  };
  for (const auto &c : cases) {
    const std::string patch = WithModules(dir, R"json({"length": 0.01,
      "instances": [{"name": "up", "library": $fault_sound, "pins": {"In": 0.5}},
                    {"name": "writer", "library": $fault_writes_input},
                    {"name": "other", "library": $fault_sound}],
      "connections": [{"from": "up.Out", "to": )json" +
                                                   c.readers + "}" + c.more + R"json(],
      "outputs": {)json" + c.outputs + "}}");
    const Outcome result = Sehost({"patch", patch, "--trace"});
    if (!c.refused) {
      EXPECT_EQ(result.status, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.status, 1) << c.readers;
    EXPECT_NE(result.err.find("instance 'writer' wrote into its input \"In\" (block at frame 0), "
                              "which is the output \"Out\" of instance 'up'"),
              std::string::npos)
        << result.err;
  }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// sehost's own buffers that do not fit are sehost's failure, named with
// their size: 256 instances of two audio pins at blocks of 65536 frames, 64
// guard frames on each side of each buffer, in floats. (Under a memory limit
// of 100 MB, which a sanitizer's shadow memory alone exceeds.)
TEST(SehostPatch, OutOfMemoryForTheEnginesBuffersIsSehostsOwn) {
  const std::string dir = TestDir();
  std::string instances;
  for (int k = 0; k < 256; ++k) {
    instances += std::string(k ? ", " : "") + "{\"name\": \"i" + std::to_string(k) +
                 "\", \"library\": $fault_sound}";
  }
  const std::string patch = WithModules(dir, R"({"block": 65536, "length": 1, "instances": [)" +
                                                 instances + R"(], "outputs": {"o": "i0.Out"}})");
  const double bytes = 256.0 * 2 * (65536 + 2 * 64) * 4;
  const std::string mib = std::to_string(static_cast<int64_t>(ceil(bytes / (1 << 20))));
  const std::string command = "ulimit -v 100000; '" + std::string(SE_SEHOST_EXE) + "' patch '" +
                              patch + "' -o '" + dir + "/out.wav' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string err;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    err.append(buffer, got);
  }
  EXPECT_NE(pclose(pipe), 0);
  EXPECT_NE(err.find("sehost: out of memory allocating the pins' buffers (" + mib + " MiB)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("module"), std::string::npos) << err;
  EXPECT_FALSE(Exists(dir + "/out.wav"));
}
#endif

// A trace longer than a record to sehost may be is cut, and says how much:
// the summary after it arrives whole. A shaper whose Shape changes every
// block feeds eight shapers; its name of 250 characters is in every entry
// about a status it sent: more than 16 MiB of trace uncut.
TEST(SehostPatch, ALongTraceIsCutAndTheSummaryArrives) {
  const std::string dir = TestDir();
  std::string changes;
  for (int k = 1; k <= 20000; ++k) {
    changes += std::string(k > 1 ? ", " : "") + "\"" + std::to_string(k * kBlock) +
               "smp:Shape=" + std::to_string(1 + k % 2) + "\"";
  }
  const std::string upstream(250, 'u');
  std::string instances =
      R"({"name": ")" + upstream + R"(", "library": $SHAPER, "at": [)" + changes + "]}";
  std::string readers;
  for (int k = 0; k < 8; ++k) {
    instances += R"(, {"name": "b)" + std::to_string(k) + R"(", "library": $SHAPER})";
    readers += std::string(k ? ", " : "") + "\"b" + std::to_string(k) + ".Signal In\"";
  }
  const std::string patch = WritePatch(
      dir, R"({"length": 30, "instances": [)" + instances + R"(], "connections": [{"from": ")" +
               upstream + R"(.Signal Out", "to": [)" + readers + R"(]}], "outputs": {"out": ")" +
               upstream + R"(.Signal Out"}})");
  const Outcome result = Sehost({"patch", patch, "-o", dir + "/out.wav", "--trace"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LT(result.out.size(), size_t(16) << 20);
  EXPECT_TRUE(
      std::regex_search(result.out, std::regex("\ntrace: [0-9]+ more entries not shown\n")));
  EXPECT_NE(result.out.find("\nrendered 1323000 frames"), std::string::npos);
  EXPECT_NE(result.out.find("wrote " + dir + "/out.wav"), std::string::npos);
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

// --- the command line over the patch file ------------------------------------

// --pin, --at and --block as render takes them: a patch rendered with them is
// render's result with the same options bit for bit, a --pin in place of
// the file's value.
TEST(SehostPatch, SettingsOnTheCommandLineRenderAsRendersOwn) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(3000, 0.5f));
  const std::string patch = WritePatch(dir, R"({"sources": [{"name": "in", "file": "in.wav"}],
      "instances": [{"name": "drive", "library": $SHAPER, "pins": {"Shape": "1V"}}],
      "connections": [{"from": "in", "to": "drive.Signal In"}],
      "outputs": {"out": "drive.Signal Out"}})");
  const Outcome rendered =
      Sehost({"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/render.wav", "--pin",
              "Shape=8V", "--at", "1000smp:Limit=2V", "--block", "32"});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  const Outcome patched =
      Sehost({"patch", patch, "-o", dir + "/patch.wav", "--pin", "drive.Shape=8V", "--at",
              "1000smp:drive.Limit=2V", "--block", "32"});
  ASSERT_EQ(patched.status, 0) << patched.err;
  // 3000 frames in blocks of 32: 93 whole blocks and one of 24.
  EXPECT_NE(patched.out.find("in 94 blocks of 32 frames"), std::string::npos) << patched.out;
  EXPECT_EQ(BitsOf(dir + "/patch.wav"), BitsOf(dir + "/render.wav"));
  // Without them the file's Shape of 1 V renders something else.
  ASSERT_EQ(Sehost({"patch", patch, "-o", dir + "/file.wav"}).status, 0);
  EXPECT_NE(BitsOf(dir + "/file.wav"), BitsOf(dir + "/render.wav"));
}

// The settings are checked as render checks them, with render's messages;
// a name no instance or pin has is refused, listing those there are.
TEST(SehostPatch, SettingsOnTheCommandLineAreCheckedAsRendersAre) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(441, 0.5f));
  const std::string out = dir + "/out.wav";
  const std::string path = WritePatch(dir, R"({"length": 0.01,
      "sources": [{"name": "tone", "generate": "sine", "length": 0.01}],
      "instances": [{"name": "drive", "library": $SHAPER}],
      "connections": [{"from": "tone", "to": "drive.Signal In"}],
      "outputs": {"out": "drive.Signal Out"}})");
  const auto patch = [&](std::vector<std::string> settings) {
    settings.insert(settings.begin(), {"patch", path, "-o", out});
    return settings;
  };
  const auto render = [&](std::vector<std::string> settings) {
    settings.insert(settings.begin(), {"render", Shaper(), "-i", dir + "/in.wav", "-o", out});
    return settings;
  };
  const std::string no_pin = "the module has no pin named \"Shap\" (its pins: \"Signal In\", "
                             "\"Shape\", \"Limit\", \"Signal Out\")";
  const std::string connected = "instance 'drive': input \"Signal In\" is connected from "
                                "\"tone\"; only unconnected inputs take values";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message; // in the summary for status 0, else in the error
  } cases[] = {
      {patch({"--rate", "48000", "--block", "100"}), 0,
       "rendered 480 frames (0.010 s at 48000 Hz) in 5 blocks of 100 frames"},
      {patch({"--pin", "drive.shape=2V", "--at", "5ms:drive.Limit=1"}), 0, "rendered 441 frames"},
      {patch({"--rate", "0.5"}), 2,
       "option --rate wants 1 to 768000 Hz, a whole number, not \"0.5\""},
      {render({"--rate", "0.5"}), 2,
       "option --rate wants 1 to 768000 Hz, a whole number, not \"0.5\""},
      {patch({"--block", "65537"}), 2,
       "option --block wants 1 to 65536 frames, a whole number, not \"65537\""},
      {render({"--block", "65537"}), 2,
       "option --block wants 1 to 65536 frames, a whole number, not \"65537\""},
      {patch({"--pin", "Shape"}), 1, "--pin wants INSTANCE.PIN=VALUE, not \"Shape\""},
      {render({"--pin", "Shape"}), 1, "--pin wants NAME=VALUE, not \"Shape\""},
      {patch({"--pin", "echo.Shape=1"}), 1,
       "--pin 'echo.Shape': no instance 'echo'; the instances are 'drive'"},
      {patch({"--pin", "drive=1"}), 1, "--pin 'drive' names no pin: write INSTANCE.PIN=VALUE"},
      {patch({"--pin", "drive.Shap=1"}), 1, "instance 'drive': " + no_pin},
      {render({"--pin", "Shap=1"}), 1, no_pin},
      {patch({"--pin", "drive.Signal Out=1"}), 1,
       "instance 'drive': pin \"Signal Out\" is an output; only inputs take values"},
      {render({"--pin", "Signal Out=1"}), 1,
       "pin \"Signal Out\" is an output; only inputs take values"},
      {patch({"--pin", "drive.Signal In=1"}), 1, connected},
      {patch({"--at", "1ms:drive.signal in=1"}), 1, connected},
      {patch({"--pin", "drive.Shape=1", "--pin", "drive.shape=2"}), 1,
       "instance 'drive': pin \"Shape\" is given twice, as \"Shape\" and as \"shape\""},
      {render({"--pin", "Shape=1", "--pin", "shape=2"}), 1,
       "pin \"Shape\" is given twice, as \"Shape\" and as \"shape\""},
      {patch({"--pin", "drive.Shape=loud"}), 1,
       "instance 'drive': \"loud\" is not a value for pin \"Shape\""},
      {patch({"--at", "1ms:drive.Limit=1e40"}), 1,
       "instance 'drive': the value \"1e40\" for pin \"Limit\" does not fit a 32-bit float"},
      {render({"--at", "1ms:Limit=1e40"}), 1,
       "the value \"1e40\" for pin \"Limit\" does not fit a 32-bit float"},
      {patch({"--at", "soon:drive.Shape=1"}), 1,
       "--at wants TIME:INSTANCE.PIN=VALUE with TIME like 1.5s, 250ms or 4410smp, not "
       "\"soon:drive.Shape=1\""},
      {render({"--at", "soon:Shape=1"}), 1,
       "--at wants TIME:NAME=VALUE with TIME like 1.5s, 250ms or 4410smp, not \"soon:Shape=1\""},
      {patch({"--at", "1ms:drive.Shape"}), 1, "--at wants INSTANCE.PIN=VALUE, not \"drive.Shape\""},
      {patch({"--at", "1s:drive.Shape=1"}), 1,
       "--at 1s lies past the end of the render (441 frames)"},
      {render({"--at", "1s:Shape=1"}), 1, "--at 1s lies past the end of the render (441 frames)"},
      // 2^32 frames at 768 kHz is 5592.4 s: the host's clock cannot stamp past it.
      {patch({"--rate", "768000", "--length", "6000", "--at", "5593s:drive.Shape=1"}), 1,
       "--at 5593s is frame 4295424000: the host's 32-bit sample clock stamps changes up to "
       "frame 4294967295 only"},
  };
  for (const auto &c : cases) {
    std::filesystem::remove(out);
    const Outcome result = Sehost(c.args);
    EXPECT_EQ(result.status, c.status) << c.message << "\n" << result.err;
    const std::string &text = c.status == 0 ? result.out : result.err;
    EXPECT_NE(text.find(c.message), std::string::npos) << "wanted \"" << c.message << "\" in:\n"
                                                       << text;
    EXPECT_EQ(Exists(out), c.status == 0) << c.message;
  }
}

// --- seeing a patch ----------------------------------------------------------

// A loop (b feeds a, a feeds b), a summed input, constants and changes (in
// time order, whatever the file's), and an instance that feeds nothing: the listing, written out by
// hand from the file, the wave-shaper's pin table and the order rule of docs/patch.md.
TEST(SehostPatch, ListShowsPinsFeedsOrderLoopsAndUnconnectedPins) {
  const std::string dir = TestDir();
  const std::string patch = WritePatch(dir, R"({"length": 0.01,
      "sources": [{"name": "tone", "generate": "sine"}],
      "instances": [
        {"name": "a", "library": $SHAPER, "pins": {"Shape": "2V"},
         "at": ["5ms:Limit=3V", "1ms:Limit=1V"]},
        {"name": "b", "library": $SHAPER},
        {"name": "idle", "library": $SHAPER}],
      "connections": [
        {"from": "tone", "to": "a.Signal In"},
        {"from": "b.Signal Out", "to": "a.Signal In", "gain": 0.5},
        {"from": "a.Signal Out", "to": ["b.Signal In"]}],
      "outputs": {"out": "b.Signal Out"}})");
  const std::string library = "(" + FileName(Shaper()) + "):\n";
  const std::string expected =
      "44100 Hz, blocks of 64 frames, 441 frames (0.010 s)\n"
      "instance \"a\" " +
      library +
      "  input \"Signal In\" <- \"tone\", \"b.Signal Out\" (gain 0.5 = -6.0206 dB)\n"
      "  input \"Shape\": unconnected, 0.2 (2 V)\n"
      "  input \"Limit\": unconnected, 0.5 (5 V), 0.1 (1 V) from frame 44, 0.3 (3 V) from "
      "frame 221\n"
      "  output \"Signal Out\" -> \"b.Signal In\"\n"
      "instance \"b\" " +
      library +
      "  input \"Signal In\" <- \"a.Signal Out\"\n"
      "  input \"Shape\": unconnected, 0.5 (5 V)\n"
      "  input \"Limit\": unconnected, 0.5 (5 V)\n"
      "  output \"Signal Out\" -> \"a.Signal In\", output \"out\"\n"
      "instance \"idle\" " +
      library +
      "  input \"Signal In\": unconnected, 0 (0 V)\n"
      "  input \"Shape\": unconnected, 0.5 (5 V)\n"
      "  input \"Limit\": unconnected, 0.5 (5 V)\n"
      "  output \"Signal Out\" -> nothing\n"
      "source \"tone\" -> \"a.Signal In\"\n"
      "output \"out\" <- \"b.Signal Out\"\n"
      "order: \"b\", \"a\", \"idle\"\n"
      "loop: \"a.Signal Out\" to \"b.Signal In\" carries the block before\n"
      "unconnected: \"a.Shape\", \"a.Limit\", \"b.Shape\", \"b.Limit\", \"idle.Signal In\", "
      "\"idle.Shape\", \"idle.Limit\", \"idle.Signal Out\"\n";
  const std::string warning = "sehost: warning: instance 'idle': its outputs feed no input and "
                              "no output of the patch\n";
  const Outcome listed = Sehost({"patch", patch, "--list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, expected);
  EXPECT_EQ(listed.err, warning);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1); // the patch alone: nothing rendered, nothing written
  // Rendering warns alike.
  const Outcome rendered = Sehost({"patch", patch, "-o", dir + "/out.wav"});
  EXPECT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_EQ(rendered.err, warning);
}

// Names that mean something to dot (quotes, backslashes and its \N, markup,
// record braces and bars) and a pin name with controls and a byte that is
// no UTF-8 are drawn as text: dot reads the graph, and the drawing holds
// each name as SVG text (dot's own entities for XML). Where dot is missing
// (a wine prefix) the error names the package. The writer's rules hold:
// another program's file is replaced only with --overwrite.
TEST(SehostPatch, GraphDrawsHostileNamesAsTheirText) {
  const std::string dir = TestDir();
  const std::string patch = WithModules(dir, R"({"length": 0.01,
      "sources": [{"name": "s{1|2}", "generate": "sine"}],
      "instances": [{"name": "q\"b\\c<d>{e|f}\\N&", "library": $hostile_texts}],
      "connections": [{"from": "s{1|2}", "to": "q\"b\\c<d>{e|f}\\N&.In"}],
      "outputs": {"o\"<x>|{y}\\G": "q\"b\\c<d>{e|f}\\N&.Out"}})");
  const std::string svg = dir + "/graph.svg", png = dir + "/graph.png";
  const Outcome drawn = Sehost({"patch", patch, "--graph", svg});
#if defined(_WIN32)
  EXPECT_EQ(drawn.status, 1);
  EXPECT_EQ(drawn.err, "sehost: cannot start dot: it is not installed (Debian: apt-get install "
                       "graphviz) or not on the PATH\n");
  EXPECT_FALSE(Exists(svg));
#else
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_EQ(drawn.out, "wrote " + svg + "\n");
  std::ifstream file(svg, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.compare(0, 5, "<?xml"), 0);
  EXPECT_NE(text.find("?>\n<!-- sehost -->\n"), std::string::npos);
  for (const std::string name :
       {">q&quot;b\\c&lt;d&gt;{e|f}\\N&amp;<", ">s{1|2}<", ">o&quot;&lt;x&gt;|{y}\\G<", ">In<",
        ">Out<", ">CR\\x0dName &quot;q&quot; \\ \\x1b[2J \xef\xbf\xbd<"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name << " in:\n" << text;
  }
  ASSERT_EQ(Sehost({"patch", patch, "--graph", png}).status, 0);
  std::ifstream picture(png, std::ios::binary);
  char signature[8] = {};
  picture.read(signature, 8);
  EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Another program's file stays unless --overwrite; sehost's own is replaced.
  const std::string other = dir + "/other.svg";
  std::ofstream(other) << "<svg>mine</svg>\n";
  const Outcome refused = Sehost({"patch", patch, "--graph", other});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not replaced (--overwrite replaces it)"), std::string::npos)
      << refused.err;
  EXPECT_EQ(std::filesystem::file_size(other), 16u);
  EXPECT_EQ(Sehost({"patch", patch, "--graph", other, "--overwrite"}).status, 0);
  EXPECT_EQ(Sehost({"patch", patch, "--graph", other}).status, 0);
  EXPECT_GT(std::filesystem::file_size(other), 16u);
#endif
}

#if !defined(_WIN32)
// Without dot on the PATH: the error names the package, and nothing is left.
TEST(SehostPatch, GraphWithoutDotNamesThePackage) {
  const std::string dir = TestDir();
  const std::string patch = WritePatch(dir, R"({"length": 0.01,
      "instances": [{"name": "drive", "library": $SHAPER}],
      "outputs": {"out": "drive.Signal Out"}})");
  std::filesystem::create_directory(dir + "/empty");
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir + "/empty").c_str(), 1);
  const Outcome result = Sehost({"patch", patch, "--graph", dir + "/graph.png"});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "sehost: cannot start dot: it is not installed (Debian: apt-get install "
                        "graphviz) or not on the PATH\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            2); // the patch and the empty directory: no picture, no temporary file
}
#endif

// --- patch files that are refused --------------------------------------------

// A pin takes one value however its name is spelled: render's --pin and -i
// and a patch's "pins" refuse a pin named twice alike, the spelling
// compared as the pin names are matched (exactly, else case-blind). JSON
// object keys come in byte order ("LIMIT" before "limit").
TEST(SehostPatch, APinNamedTwiceIsRefusedAsRenderRefusesIt) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(500, 0.5f));
  {
    const std::vector<float> two = Noise(1000, 0.5f);
    sehost::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(dir + "/two.wav", 44100.0, 2, sehost::WavFormat::Float32, &error));
    ASSERT_TRUE(writer.Write(two.data(), 500, &error));
    ASSERT_TRUE(writer.Commit(&error)) << error;
  }
  int patches = 0; // each patch in a directory of its own
  const auto patch = [&](const std::string &pins) {
    const std::string where = dir + "/" + std::to_string(++patches);
    std::filesystem::create_directory(where);
    return std::vector<std::string>{
        "patch",
        WritePatch(where, R"({"length": 0.01, "instances": [{"name": "drive", "library": $SHAPER,
                              "pins": )" +
                              pins + R"(}], "outputs": {"out": "drive.Signal Out"}})"),
        "-o", dir + "/out.wav"};
  };
  const auto render = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {"render", Shaper(), "-o", dir + "/out.wav"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  };
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {render({"--pin", "Shape=1", "--pin", "shape=2"}),
       "pin \"Shape\" is given twice, as \"Shape\" and as \"shape\""},
      {render({"--pin", "Shape=1", "--pin", "Shape=2"}), "pin \"Shape\" is given twice"},
      {render({"-i", dir + "/in.wav", "--pin", "signal in=0.5"}),
       "pin \"Signal In\" is given twice, as \"Signal In\" and as \"signal in\""},
      {render({"-i", dir + "/two.wav", "--input-pin", "Shape,SHAPE"}),
       "pin \"Shape\" is given twice"},
      {patch(R"({"Shape": 1, "shape": 2})"),
       "instance 'drive' (its \"pins\"): pin \"Shape\" is given twice, as \"Shape\" and as "
       "\"shape\""},
      {patch(R"({"limit": "1V", "Shape": 1, "LIMIT": 0.5})"),
       "pin \"Limit\" is given twice, as \"LIMIT\" and as \"limit\""},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost(c.args);
    EXPECT_EQ(result.status, 1) << c.message << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos)
        << "wanted \"" << c.message << "\" in:\n"
        << result.err;
    EXPECT_FALSE(Exists(dir + "/out.wav")) << c.message;
  }
  // Names that differ after the case-blind match are two pins.
  const Outcome result = Sehost(patch(R"({"shape": 1, "limit": 0.5})"));
  EXPECT_EQ(result.status, 0) << result.err;
}

// -o is a usage error when it names no output of the patch: exit 2, the
// message on one line and the hint after it, nothing written.
TEST(SehostPatch, OutputOptionsThatFitNoOutputAreUsageErrors) {
  const std::string dir = TestDir();
  const std::string patch = WritePatch(dir, R"({"length": 0.01,
      "sources": [{"name": "tone", "generate": "sine"}],
      "instances": [{"name": "drive", "library": $SHAPER}],
      "connections": [{"from": "tone", "to": "drive.Signal In"}],
      "outputs": {"out": "drive.Signal Out", "dry": "drive.Signal Out"}})");
  const std::string a = dir + "/a.wav", b = dir + "/b.wav";
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"-o", "wet=" + a},
       "-o wet=" + a +
           ": the patch has no output or source 'wet'; its outputs are "
           "'dry', 'out'"},
      {{"-o", "tone=" + a, "-o", "tone=" + b}, "output 'tone' is given twice with -o"},
      {{"-o", a}, "-o wants NAME=OUT.wav, NAME one of the patch's outputs: 'dry', 'out'"},
      {{"-o", "out=" + a, "-o", "out=" + b}, "output 'out' is given twice with -o"},
      {{"-o", "out="}, "-o out=: no file name after '='"},
      {{"--list", "-o", "out=" + a},
       "--list and --graph show the patch without rendering it: give them without -o, --trace "
       "and --plot"},
      {{"--graph", a}, "--graph draws OUT.png or OUT.svg, by its extension, not \"" + a + "\""},
      {{},
       "patch writes the outputs named with -o NAME=OUT.wav (or shows --trace, --list or "
       "--graph)"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"patch", patch};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome result = Sehost(args);
    EXPECT_EQ(result.status, 2) << c.message << "\n" << result.err;
    EXPECT_EQ(result.err,
              "sehost: " + c.message + "\n(sehost help lists the commands and options)\n");
    EXPECT_FALSE(Exists(a) || Exists(b)) << c.message;
  }
}

TEST(SehostPatch, EachKindOfPatchErrorGivesItsMessage) {
  const std::string dir = TestDir();
  const std::string shaper = R"({"name": "drive", "library": $SHAPER})";
  std::string many = R"({"length": 1, "instances": [)";
  for (int k = 0; k < 4097; ++k) {
    many +=
        std::string(k ? "," : "") + R"({"name": "i)" + std::to_string(k) + R"(", "library": "x"})";
  }
  many += "]}";
  // As many timed changes as a patch holds: one --at more is one too many.
  std::string changes = R"({"length": 2, "instances": [)" + shaper + R"(],
      "sources": [{"name": "c", "steps": [)";
  for (int k = 0; k < 65536; ++k) {
    changes += std::string(k ? "," : "") + "\"" + std::to_string(k + 1) + "smp:1\"";
  }
  changes += "]}], \"outputs\": {\"out\": \"drive.Signal Out\"}}";
  const std::string patch_path = dir + "/patch.json";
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
      // No UTF-8 by RFC 3629: '/' overlong in three and four bytes, a surrogate, past U+10FFFF.
      {"{\"length\": 1, \"instances\": [{\"name\": \"a\xe0\x80\xaf\", \"library\": \"x\"}]}",
       {},
       {"not valid JSON: line 1, column 41"}},
      {"{\"length\": 1, \"instances\": [{\"name\": \"a\xf0\x80\x80\xaf\", \"library\": \"x\"}]}",
       {},
       {"not valid JSON: line 1, column 41"}},
      {"{\"length\": 1, \"instances\": [{\"name\": \"a\xed\xa0\x80\", \"library\": \"x\"}]}",
       {},
       {"not valid JSON: line 1, column 41"}},
      {"{\"length\": 1, \"instances\": [{\"name\": \"a\xf4\x90\x80\x80\", \"library\": \"x\"}]}",
       {},
       {"not valid JSON: line 1, column 41"}},
      {R"({"length": 1, "instance": []})",
       {},
       {"unknown key 'instance' in the patch; its keys are 'rate', 'block'"}},
      {R"({"length": 1, "rate": 0.5, "instances": [)" + shaper + "]}",
       {},
       {"\"rate\" must be 1 to 768000 Hz, a whole number"}},
      {R"({"length": 1, "instances": [)" + shaper + "," + shaper + "]}",
       {},
       {"two sources or instances are named 'drive'"}},
      {many, {}, {"\"instances\" has 4097 entries; a patch has at most 4096"}},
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
                          {"from": "s.1", "to": "drive.Shape", "gain": "-6 dBV"}]})",
       {},
       {"connection 2's \"gain\" is a factor or decibels (\"-6dB\") up to 1000 (+60dB), "
        "not '-6 dBV'"}},
      {R"({"length": 1, "sources": [{"name": "s", "generate": "sine"}], "instances": [)" + shaper +
           R"(],
          "connections": [{"from": "s", "to": "drive.Shape", "gain": 1001}]})",
       {},
       {"not '1001'"}},
      {R"({"length": 1, "sources": [{"name": "s", "generate": "sine"}], "instances": [)" + shaper +
           R"(],
          "connections": [{"from": "s", "to": "drive.Shape", "gain": [1]}]})",
       {},
       {"connection 1's \"gain\" is a number or a text such as \"-6dB\", not an array"}},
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
      // 2^32 frames at 768 kHz is 5592.4 s: the host's clock cannot stamp past it.
      {R"({"rate": 768000, "length": 6000, "instances": [{"name": "drive", "library": $SHAPER,
           "at": ["5593s:Shape=1"]}]})",
       {},
       {"change '5593s:Shape=1': 5593s is frame 4295424000: the host's 32-bit sample clock "
        "stamps changes up to frame 4294967295 only"}},
      {R"({"rate": 768000, "length": 6000, "sources": [{"name": "s", "steps": ["5593s:1"]}],
           "instances": [)" +
           shaper + "]}",
       {},
       {"source 's', step '5593s:1': 5593s is frame 4295424000"}},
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
       {"the patch has no output or source 'wet'; its outputs are 'out'"}},
      {R"({"length": 1, "sources": [{"name": "s", "generate": "sine"}], "instances": [)" + shaper +
           R"(],
          "outputs": {"out": "s.2"}})",
       {},
       {"output 'out': source 's' has channels 1 to 1, not '2'"}},
      {R"({"length": 1, "sources": [{"name": "s", "value": "2V", "freq": 3}]})",
       {},
       {"source 's' is a control source: \"freq\" belongs to generated sources"}},
      {R"({"length": 1, "sources": [{"name": "s", "value": "2V", "generate": "sine"}]})",
       {},
       {"source 's' has either a \"file\" (a WAV file), \"generate\""}},
      {R"({"length": 1, "sources": [{"name": "s", "value": "loud"}], "instances": [)" + shaper +
           "]}",
       {},
       {"source 's': \"value\" is a number or volts (\"2V\"), not 'loud'"}},
      {R"({"length": 1, "sources": [{"name": "s", "steps": ["1s=2V"]}], "instances": [)" + shaper +
           "]}",
       {},
       {"source 's', step '1s=2V': a step is \"TIME:VALUE\""}},
      {R"({"length": 1, "sources": [{"name": "s", "steps": ["0.5s:1", "0.2s:2"]}],
           "instances": [)" +
           shaper + "]}",
       {},
       {"source 's', step '0.2s:2': the steps come in time order"}},
      {R"({"length": 1, "sources": [{"name": "s", "steps": ["1s:1"]}], "instances": [)" + shaper +
           "]}",
       {},
       {"source 's', step '1s:1': 1s lies past the end of the render (44100 frames)"}},
      {R"({"length": 1, "sources": [{"name": "s", "file": "missing.wav"}], "instances": [)" +
           shaper + "]}",
       {},
       {"source 's'", "missing.wav"}},
      {R"({"length": 1, "sources": [{"name": "s", "value": 0}], "instances": [)" + shaper + R"(],
          "connections": [{"from": "s", "to": []}]})",
       {},
       {"connection 1's \"to\" is an empty array: name one \"INSTANCE.PIN\" at least"}},
      {R"({"length": 1, "sources": [{"name": "s", "value": "3.5e38"}], "instances": [)" + shaper +
           "]}",
       {},
       {"source 's': the value \"3.5e38\" for \"value\" does not fit a 32-bit float"}},
      {R"({"length": 1, "sources": [{"name": "s", "steps": ["0.5s:-1e300V"]}], "instances": [)" +
           shaper + "]}",
       {},
       {"source 's', step '0.5s:-1e300V': the value \"-1e300V\" for the step does not fit a "
        "32-bit float"}},
      {R"({"length": 1, "sources": [{"name": "s", "value": 0}], "instances": [)" + shaper + R"(],
          "outputs": {"s": "drive.Signal Out"}})",
       {},
       {"output 's' has the name of source 's', which -o would no longer reach"}},
      {changes,
       {"-o", dir + "/out.wav", "--at", "1smp:drive.Shape=1"},
       {patch_path + ": with the command line's --at, the patch has more than 65536 timed "
                     "changes; a patch, with the patches it includes, has at most 65536"}},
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
