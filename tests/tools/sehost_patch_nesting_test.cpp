// sehost patch with patches inside patches: a nested patch renders the bits
// of the same patch written out flat, its inputs feed the inputs inside they
// name, its paths start at its own file, a patch that includes itself is
// refused with the chain, and the limits hold for the whole tree.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/stat.h>
#endif

#include "tests/tools/sehost_test_support.h"

namespace {

using setest::Bits;
using setest::Exists;
using setest::Noise;
using setest::Outcome;
using setest::ReadSignal;
using setest::Sehost;
using setest::Shaped;
using setest::TestDir;
using setest::WriteSignal;

// Writes `text` to dir/name with $SHAPER and $DELAY standing for the
// libraries (as JSON strings) and returns the path.
std::string Put(const std::string &dir, const std::string &name, std::string text) {
  for (const auto &library : {std::make_pair(std::string("$SHAPER"), setest::Shaper()),
                              std::make_pair(std::string("$DELAY"), setest::Delay())}) {
    std::string quoted = "\"";
    for (char c : library.second) {
      quoted += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
    }
    quoted += "\"";
    for (size_t at = text.find(library.first); at != std::string::npos;
         at = text.find(library.first)) {
      text.replace(at, library.first.size(), quoted);
    }
  }
  const std::string path = dir + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  return path;
}

Outcome Render(const std::string &patch, const std::vector<std::string> &options) {
  std::vector<std::string> args = {"patch", patch};
  args.insert(args.end(), options.begin(), options.end());
  return Sehost(args);
}

// The line "order: ..." of a summary.
std::string Order(const std::string &summary) {
  const size_t at = summary.find("order:");
  return at == std::string::npos ? "" : summary.substr(at, summary.find('\n', at) - at);
}

// A voice: a delay into a shaper whose Shape a control source of its own
// sets; its input feeds the delay and the shaper, which sums it with the
// echoes.
const char *kVoice = R"json({
  "length": 1,
  "sources": [{"name": "shape", "value": "2V"}],
  "instances": [
    {"name": "echo", "library": $DELAY, "pins": {"Max Delay (sec)": 0.003, "Feedback": 0.6}},
    {"name": "drive", "library": $SHAPER, "pins": {"Limit": "5V"}}],
  "connections": [{"from": "shape", "to": "drive.Shape"},
                  {"from": "echo.Output", "to": "drive.Signal In"}],
  "inputs": {"in": ["echo.Input", "drive.Signal In"]},
  "outputs": {"out": "drive.Signal Out"}})json";

// Two voices, the first into the second at half its level.
const char *kPair = R"json({
  "instances": [{"name": "v1", "patch": "voice.json"}, {"name": "v2", "patch": "./voice.json"}],
  "connections": [{"from": "v1.out", "to": "v2.in", "gain": 0.5}],
  "inputs": {"in": "v1.in"},
  "outputs": {"out": "v2.out"}})json";

// The pair twice nested, a pluck and hits into it (three feeders summed in
// v1's shaper), and a shaper after it.
const char *kTop = R"json({
  "length": 0.2, "block": 48,
  "sources": [{"name": "pluck", "generate": "pluck", "freq": 330, "amp": 0.4},
              {"name": "hits", "generate": "hits", "amp": 0.3}],
  "instances": [{"name": "p", "patch": "sub/pair.json"},
                {"name": "tail", "library": $SHAPER, "pins": {"Shape": "1V", "Limit": "4V"}}],
  "connections": [{"from": "pluck", "to": "p.in"},
                  {"from": "hits", "to": "p.in", "gain": "-6dB"},
                  {"from": "p.out", "to": "tail.Signal In"}],
  "outputs": {"out": "tail.Signal Out", "mid": "p.out"}})json";

// The same patch written out flat by hand, by the rules of docs/patch.md:
// the included instances where the patch instance stood, their sources after
// the including patch's, their connections before its own.
const char *kFlat = R"json({
  "length": 0.2, "block": 48,
  "sources": [{"name": "pluck", "generate": "pluck", "freq": 330, "amp": 0.4},
              {"name": "hits", "generate": "hits", "amp": 0.3},
              {"name": "p-v1-shape", "value": "2V"},
              {"name": "p-v2-shape", "value": "2V"}],
  "instances": [
    {"name": "p-v1-echo", "library": $DELAY, "pins": {"Max Delay (sec)": 0.003, "Feedback": 0.6}},
    {"name": "p-v1-drive", "library": $SHAPER, "pins": {"Limit": "5V"}},
    {"name": "p-v2-echo", "library": $DELAY, "pins": {"Max Delay (sec)": 0.003, "Feedback": 0.6}},
    {"name": "p-v2-drive", "library": $SHAPER, "pins": {"Limit": "5V"}},
    {"name": "tail", "library": $SHAPER, "pins": {"Shape": "1V", "Limit": "4V"}}],
  "connections": [
    {"from": "p-v1-shape", "to": "p-v1-drive.Shape"},
    {"from": "p-v1-echo.Output", "to": "p-v1-drive.Signal In"},
    {"from": "p-v2-shape", "to": "p-v2-drive.Shape"},
    {"from": "p-v2-echo.Output", "to": "p-v2-drive.Signal In"},
    {"from": "p-v1-drive.Signal Out", "to": ["p-v2-echo.Input", "p-v2-drive.Signal In"],
     "gain": 0.5},
    {"from": "pluck", "to": ["p-v1-echo.Input", "p-v1-drive.Signal In"]},
    {"from": "hits", "to": ["p-v1-echo.Input", "p-v1-drive.Signal In"], "gain": "-6dB"},
    {"from": "p-v2-drive.Signal Out", "to": "tail.Signal In"}],
  "outputs": {"out": "tail.Signal Out", "mid": "p-v2-drive.Signal Out"}})json";

TEST(SehostPatchNesting, ANestedPatchRendersTheBitsOfTheSamePatchWrittenFlat) {
  const std::string dir = TestDir();
  Put(dir, "sub/voice.json", kVoice);
  Put(dir, "sub/pair.json", kPair);
  const std::string nested = Put(dir, "top.json", kTop);
  const std::string flat = Put(dir, "flat.json", kFlat);
  const Outcome a =
      Render(nested, {"-o", "out=" + dir + "/a.wav", "-o", "mid=" + dir + "/a-mid.wav"});
  ASSERT_EQ(a.status, 0) << a.err;
  const Outcome b =
      Render(flat, {"-o", "out=" + dir + "/b.wav", "-o", "mid=" + dir + "/b-mid.wav"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(Order(a.out), "order: p/v1/echo p/v1/drive p/v2/echo p/v2/drive tail") << a.out;
  EXPECT_EQ(Order(b.out), "order: p-v1-echo p-v1-drive p-v2-echo p-v2-drive tail") << b.out;
  for (const char *name : {"", "-mid"}) {
    const std::vector<float> got = ReadSignal(dir + "/a" + name + ".wav");
    const std::vector<float> want = ReadSignal(dir + "/b" + name + ".wav");
    ASSERT_EQ(got.size(), 8820u);
    ASSERT_EQ(got.size(), want.size());
    size_t nonzero = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(Bits(got[k]), Bits(want[k])) << name << " frame " << k;
      nonzero += got[k] != 0.0f;
    }
    EXPECT_GT(nonzero, got.size() / 2) << name; // the test signal went through
  }
}

// An input of a nested patch feeds every input inside that it names, as a
// connection to each of them; an output of several channels gives them all.
TEST(SehostPatchNesting, AnInputFeedsTheInputsInsideItNames) {
  const std::string dir = TestDir();
  Put(dir, "two.json", R"json({
    "instances": [
      {"name": "a", "library": $SHAPER, "pins": {"Shape": 0.1, "Limit": 0.5}},
      {"name": "b", "library": $SHAPER, "pins": {"Shape": 0.3, "Limit": 0.2}}],
    "inputs": {"level": ["a.Signal In", "b.Signal In"]},
    "outputs": {"both": ["a.Signal Out", "b.Signal Out"]}})json");
  const std::string top = Put(dir, "top.json", R"json({
    "length": 0.01,
    "sources": [{"name": "level", "value": "2.5V"}],
    "instances": [{"name": "t", "patch": "two.json"}],
    "connections": [{"from": "level", "to": "t.LEVEL", "gain": 0.5}],
    "outputs": {"out": "t.both"}})json");
  const Outcome result = Render(top, {"-o", dir + "/out.wav"});
  ASSERT_EQ(result.status, 0) << result.err;
  int channels = 0;
  const std::vector<float> out = setest::ReadFrames(dir + "/out.wav", &channels);
  ASSERT_EQ(channels, 2);
  ASSERT_EQ(out.size(), 2u * 441);
  for (size_t k = 0; k < 441; ++k) {
    ASSERT_EQ(Bits(out[2 * k]), Bits(Shaped(0.125f, 0.1f, 0.5f))) << k;
    ASSERT_EQ(Bits(out[2 * k + 1]), Bits(Shaped(0.125f, 0.3f, 0.2f))) << k;
  }
}

// A connection from outside into an included patch's input takes the place
// of the values the included patch gives the pin it names, its timed change
// with them: the bits of the patch written flat with the connection alone,
// and of the shaper's curve at the connection's values.
TEST(SehostPatchNesting, AConnectionFromOutsideReplacesTheIncludedPatchsValue) {
  const std::string dir = TestDir();
  Put(dir, "v.json", R"json({
    "instances": [{"name": "s", "library": $SHAPER, "pins": {"Shape": 0.1, "Limit": "4V"},
                   "at": ["100smp:Limit=1V"]}],
    "inputs": {"in": "s.Signal In", "lim": "s.Limit"},
    "outputs": {"out": "s.Signal Out"}})json");
  const std::string sources =
      R"("sources": [{"name": "x", "value": 0.3}, {"name": "k", "value": 0.2, "steps": ["200smp:0.25"]}])";
  const std::string nested = Put(dir, "top.json", R"({"length": 0.01, )" + sources + R"(,
    "instances": [{"name": "v", "patch": "v.json"}],
    "connections": [{"from": "x", "to": "v.in"}, {"from": "k", "to": "v.lim"}],
    "outputs": {"out": "v.out"}})");
  const std::string flat = Put(dir, "flat.json", R"({"length": 0.01, )" + sources + R"(,
    "instances": [{"name": "v-s", "library": $SHAPER, "pins": {"Shape": 0.1}}],
    "connections": [{"from": "x", "to": "v-s.Signal In"}, {"from": "k", "to": "v-s.Limit"}],
    "outputs": {"out": "v-s.Signal Out"}})");
  const Outcome a = Render(nested, {"-o", dir + "/a.wav"});
  ASSERT_EQ(a.status, 0) << a.err;
  const Outcome b = Render(flat, {"-o", dir + "/b.wav"});
  ASSERT_EQ(b.status, 0) << b.err;
  const std::vector<float> got = ReadSignal(dir + "/a.wav");
  const std::vector<float> want = ReadSignal(dir + "/b.wav");
  ASSERT_EQ(got.size(), 441u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    ASSERT_EQ(Bits(got[k]), Bits(want[k])) << k;
    ASSERT_EQ(Bits(got[k]), Bits(Shaped(0.3f, 0.1f, k < 200 ? 0.2f : 0.25f))) << k;
  }
}

// Paths in an included patch start at its own file, whatever the working
// directory and however the including patch was named.
TEST(SehostPatchNesting, PathsStartAtTheFileThatNamesThem) {
  const std::string dir = TestDir();
  const std::vector<float> noise = Noise(882, 0.4f);
  Put(dir, "b/voice.json", R"json({
    "sources": [{"name": "noise", "file": "in.wav"}],
    "instances": [{"name": "s", "library": $SHAPER, "pins": {"Shape": 0.2, "Limit": 0.5}}],
    "connections": [{"from": "noise", "to": "s.Signal In"}],
    "outputs": {"out": "s.Signal Out"}})json");
  WriteSignal(dir + "/b/in.wav", noise);
  Put(dir, "a/top.json", R"json({
    "instances": [{"name": "v", "patch": "../b/voice.json"}],
    "outputs": {"out": "v.out"}})json");
  std::filesystem::create_directories(dir + "/c/d");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir + "/c/d");
  const Outcome result = Render("../../a/top.json", {"-o", "out.wav"});
  std::filesystem::current_path(before);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<float> out = ReadSignal(dir + "/c/d/out.wav");
  ASSERT_EQ(out.size(), noise.size());
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(noise[k], 0.2f, 0.5f))) << k;
  }
}

struct Refusal {
  std::vector<std::pair<std::string, std::string>> files; // name, text; the first is rendered
  std::vector<std::string> messages;                      // each a part of the error
};

void ExpectRefused(const std::string &dir, const Refusal &c) {
  std::filesystem::remove_all(dir + "/case");
  std::string top;
  for (const auto &file : c.files) {
    const std::string path = Put(dir + "/case", file.first, file.second);
    top = top.empty() ? path : top;
  }
  const Outcome result = Render(top, {"-o", dir + "/out.wav"});
  EXPECT_NE(result.status, 0) << c.messages[0];
  for (const std::string &message : c.messages) {
    EXPECT_NE(result.err.find(message), std::string::npos) << "wanted \"" << message << "\" in:\n"
                                                           << result.err;
  }
  EXPECT_FALSE(Exists(dir + "/out.wav")) << c.messages[0];
}

TEST(SehostPatchNesting, APatchThatIncludesItselfIsRefusedNamingTheChain) {
  const std::string dir = TestDir();
  const std::string shaper = R"({"name": "s", "library": $SHAPER})";
  const Refusal cases[] = {
      {{{"self.json", R"({"length": 1, "instances": [{"name": "me", "patch": "self.json"}]})"}},
       {"self.json: a patch cannot include itself: ", "self.json includes ",
        "self.json (instance 'me')"}},
      {{{"a.json", R"({"length": 1, "instances": [{"name": "x", "patch": "sub/b.json"}]})"},
        {"sub/b.json",
         R"({"instances": [)" + shaper + R"(, {"name": "y", "patch": "../a.json"}]})"}},
       {"b.json: a patch cannot include itself: ", "a.json includes ",
        "b.json (instance 'x'), which includes ", "a.json (instance 'y')"}},
  };
  for (const Refusal &c : cases) {
    ExpectRefused(dir, c);
  }
}

TEST(SehostPatchNesting, EachKindOfNestingErrorGivesItsMessage) {
  const std::string dir = TestDir();
  const std::string shaper = R"({"name": "s", "library": $SHAPER})";
  const std::string voice = R"({"instances": [)" + shaper + R"(],
      "inputs": {"in": "s.Signal In"}, "outputs": {"out": "s.Signal Out",
      "both": ["s.Signal Out", "s.Signal Out"]}})";
  const auto top = [](const std::string &rest) {
    return R"({"length": 1, "instances": [{"name": "v", "patch": "voice.json"}])" + rest + "}";
  };
  // A voice of one shaper with more keys on it and on the patch.
  const auto inside = [](const std::string &keys, const std::string &more) {
    return R"({"instances": [{"name": "s", "library": $SHAPER, )" + keys + "}]" +
           (more.empty() ? "" : ", " + more) + "}";
  };
  const Refusal cases[] = {
      {{{"top.json", top("")}},
       {"top.json: instance 'v': cannot read patch file", "it does not exist"}},
      {{{"top.json", top("")}, {"voice.json/x.json", "{}"}},
       {"voice.json' (patch): it is a directory"}},
      {{{"top.json", top("")}, {"voice.json", "{\"instances\": [}"}},
       {"voice.json: not valid JSON: line 1, column 16"}},
      {{{"top.json", top(R"(, "connections": [{"from": "v.out", "to": "v.bass"}])")},
        {"voice.json", voice}},
       {"connection 1's \"to\" 'v.bass': the patch ",
        "voice.json of instance 'v' has no input 'bass'; its inputs are 'in'"}},
      {{{"top.json", top(R"(, "outputs": {"o": "v.in"})")}, {"voice.json", voice}},
       {"output 'o' 'v.in': the patch ",
        "voice.json of instance 'v' has no output 'in'; its outputs are 'both' and 'out'"}},
      {{{"top.json", top(R"(, "connections": [{"from": "v.both", "to": "v.in"}])")},
        {"voice.json", voice}},
       {"connection 1's \"from\" 'v.both' is an output of 2 channels; a connection takes one"}},
      {{{"top.json", R"({"length": 1, "instances": [{"name": "v", "patch": "voice.json",
           "pins": {"in": 1}}]})"}},
       {"unknown key 'pins' in instance 'v' (a patch); its keys are 'name' and 'patch'"}},
      {{{"top.json", R"({"length": 1, "instances": [{"name": "v/s", "library": $SHAPER}]})"}},
       {"the name 'v/s' of instance 1 is no name"}},
      {{{"top.json", top("")}, {"voice.json", R"({"instances": [)" + shaper + R"(],
           "inputs": {"in": "s.Shap"}})"}},
       {"no input 'Shap' on instance 'v/s' (input 'v.in')"}},
      // Errors inside an included file name that file.
      {{{"top.json", top("")}, {"voice.json", inside(R"("pins": {"Shpe": 1})", "")}},
       {"voice.json: no input 'Shpe' on instance 'v/s' (its \"pins\")"}},
      {{{"top.json", top("")}, {"voice.json", inside(R"("pins": {"Shape": "loud"})", "")}},
       {"voice.json: instance 'v/s': \"loud\" is not a value for pin \"Shape\""}},
      {{{"top.json", top("")}, {"voice.json", inside(R"("at": ["2s:Shape=1"])", "")}},
       {"voice.json: instance 'v/s', change '2s:Shape=1': 2s lies past the end of the render "
        "(44100 frames)"}},
      {{{"top.json", top("")},
        {"voice.json",
         inside(R"("pins": {})", R"("sources": [{"name": "c", "steps": ["2s:1"]}])")}},
       {"voice.json: source 'v/c', step '2s:1': 2s lies past the end of the render"}},
      {{{"top.json", top("")},
        {"voice.json", inside(R"("pins": {})", R"("sources": [{"name": "c", "value": "1e39"}])")}},
       {"voice.json: source 'v/c': the value \"1e39\" for \"value\" does not fit a 32-bit float"}},
      {{{"top.json", top("")},
        {"voice.json", inside(R"("pins": {"Shape": 1})", R"("sources": [{"name": "c", "value": 0}],
                "connections": [{"from": "c", "to": "s.Shape"}])")}},
       {"voice.json: its \"pins\": input 'Shape' of instance 'v/s' is connected from 'v/c'"}},
  };
  for (const Refusal &c : cases) {
    ExpectRefused(dir, c);
  }
#if defined(__linux__)
  // A FIFO as the included patch: refused, never opened (which would block).
  std::filesystem::remove_all(dir + "/case");
  const std::string path = Put(dir + "/case", "top.json", top(""));
  ASSERT_EQ(mkfifo((dir + "/case/voice.json").c_str(), 0600), 0);
  const Outcome fifo = Render(path, {"-o", dir + "/out.wav"});
  EXPECT_NE(fifo.err.find("voice.json' (patch): it is a FIFO"), std::string::npos) << fifo.err;
#endif
  // An output over an included patch file would destroy it, --overwrite or not.
  std::filesystem::remove_all(dir + "/case");
  Put(dir + "/case", "voice.json", voice);
  const Outcome over = Render(Put(dir + "/case", "top.json", top(R"(, "outputs": {"o": "v.out"})")),
                              {"-o", dir + "/case/voice.json", "--overwrite"});
  EXPECT_NE(over.err.find("is the same file as"), std::string::npos) << over.err;
  EXPECT_NE(setest::FileContents(dir + "/case/voice.json").find("\"inputs\""), std::string::npos);
}

// A chain of `count` wave-shapers (Shape 1, Limit 0.5) from the input "in"
// to the output "out", with more keys of the patch and a connection into it.
std::string ShaperChain(int count, const std::string &keys, const std::string &feed) {
  std::string instances, connections = feed;
  for (int k = 0; k < count; ++k) {
    const std::string name = "s" + std::to_string(k);
    instances += std::string(k ? "," : "") + R"({"name": ")" + name +
                 R"(", "library": $SHAPER, "pins": {"Shape": 1, "Limit": 0.5}})";
    if (k > 0) {
      connections += std::string(connections.empty() ? "" : ",") + R"({"from": "s)" +
                     std::to_string(k - 1) + R"(.Signal Out", "to": ")" + name + R"(.Signal In"})";
    }
  }
  return R"({"instances": [)" + instances + "], \"connections\": [" + connections + "]" + keys +
         R"(, "inputs": {"in": "s0.Signal In"}, "outputs": {"out": "s)" +
         std::to_string(count - 1) + R"(.Signal Out"}})";
}

// 4096 instances render, in one file or over included ones (the chain's
// value after each shaper follows the curve, an independent model); one more
// is refused, counted over the whole tree.
TEST(SehostPatchNesting, FourThousandNinetySixInstancesRenderAndOneMoreIsRefused) {
  const std::string dir = TestDir();
  float want = 0.05f;
  for (int k = 0; k < 4096; ++k) {
    want = Shaped(want, 1.0f, 0.5f);
  }
  const std::string source = R"(, "length": 0.005, "sources": [{"name": "c", "value": 0.05}])";
  const std::string flat =
      Put(dir, "flat.json", ShaperChain(4096, source, R"({"from": "c", "to": "s0.Signal In"})"));
  Put(dir, "c256.json", ShaperChain(256, "", ""));
  std::string instances, links = R"({"from": "c", "to": "n0.in"})";
  for (int k = 0; k < 16; ++k) {
    instances += std::string(k ? "," : "") + R"({"name": "n)" + std::to_string(k) +
                 R"(", "patch": "c256.json"})";
    if (k > 0) {
      links += R"(, {"from": "n)" + std::to_string(k - 1) + R"(.out", "to": "n)" +
               std::to_string(k) + R"(.in"})";
    }
  }
  const std::string tree_text = R"({"length": 0.005, "sources": [{"name": "c", "value": 0.05}],
    "instances": [)" + instances +
                                "], \"connections\": [" + links +
                                R"(], "outputs": {"out": "n15.out"}})";
  const std::string tree = Put(dir, "tree.json", tree_text);
  for (const std::string &patch : {flat, tree}) {
    const Outcome result = Render(patch, {"-o", dir + "/out.wav", "--overwrite"});
    ASSERT_EQ(result.status, 0) << patch << ": " << result.err.substr(0, 2000);
    EXPECT_NE(result.out.find("through 4096 instances"), std::string::npos) << result.out;
    const std::vector<float> out = ReadSignal(dir + "/out.wav");
    ASSERT_EQ(out.size(), 221u);
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_EQ(Bits(out[k]), Bits(want)) << patch << " frame " << k;
    }
  }
  std::filesystem::remove(dir + "/out.wav");
  // One instance more in the including patch, after the included ones or
  // before them: refused as the last one is read in.
  for (const std::string &at :
       {std::string("], \"connections\""), std::string("{\"name\": \"n0\"")}) {
    std::string more = tree_text;
    more.insert(more.find(at), at[0] == ']' ? R"(, {"name": "one", "library": $SHAPER})"
                                            : R"({"name": "one", "library": $SHAPER}, )");
    const Outcome result = Render(Put(dir, "more.json", more), {"-o", dir + "/out.wav"});
    EXPECT_NE(result.err.find("more.json: with instance 'n15' (c256.json) read in, the patch has "
                              "more than 4096 instances; a patch, with the patches it includes, "
                              "has at most 4096"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(Exists(dir + "/out.wav"));
  }
}

// A crash in the last of 4096 instances names it and its library, as in a
// small patch.
TEST(SehostPatchNesting, ACrashInTheLastOf4096InstancesNamesIt) {
  const std::string dir = TestDir();
  std::string library = setest::TestModulePath("fault_crash_later");
  std::string quoted;
  for (char c : library) {
    quoted += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
  }
  std::string text = ShaperChain(4095, R"(, "length": 0.1)", "");
  text.insert(text.find("], \"connections\""),
              R"(, {"name": "culprit", "library": ")" + quoted + "\"}");
  text.insert(text.find("\"connections\": [") + 16,
              R"({"from": "s4094.Signal Out", "to": "culprit.In"},)");
  const Outcome result = Render(Put(dir, "many.json", text), {"-o", dir + "/out.wav"});
  EXPECT_NE(result.err.find("instance 'culprit' (" +
                            std::filesystem::path(library).filename().string() + ") crashed"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(Exists(dir + "/out.wav"));
}

// Connections, sources, timed changes and depth are counted over the tree:
// each file keeps its own limits, the files together break them.
TEST(SehostPatchNesting, LimitsHoldForThePatchWithThePatchesItIncludes) {
  const std::string dir = TestDir();
  std::string wide = R"({"instances": [{"name": "s", "library": $SHAPER}],
    "sources": [{"name": "c", "value": 0}], "connections": [{"from": "c", "to": [)";
  for (int k = 0; k < 9000; ++k) {
    wide += std::string(k ? "," : "") + "\"s.Signal In\"";
  }
  wide += "]}]}";
  std::string sources = R"({"instances": [{"name": "s", "library": $SHAPER}], "sources": [)";
  for (int k = 0; k < 40; ++k) {
    sources +=
        std::string(k ? "," : "") + R"({"name": "c)" + std::to_string(k) + R"(", "value": 0})";
  }
  sources += "]}";
  std::string steps = R"({"instances": [{"name": "s", "library": $SHAPER}],
    "sources": [{"name": "c", "steps": [)";
  for (int k = 0; k < 40000; ++k) {
    steps += std::string(k ? "," : "") + "\"" + std::to_string(k + 1) + "smp:1\"";
  }
  steps += "]}]}";
  const std::string twice = R"({"length": 1, "instances": [{"name": "a", "patch": "inner.json"},
    {"name": "b", "patch": "inner.json"}]})";
  std::vector<std::pair<std::string, std::string>> deep;
  for (int k = 0; k <= 17; ++k) {
    deep.push_back({"d" + std::to_string(k) + ".json",
                    k == 17 ? R"({"instances": [{"name": "s", "library": $SHAPER}]})"
                            : R"({"length": 1, "instances": [{"name": "n", "patch": "d)" +
                                  std::to_string(k + 1) + R"(.json"}]})"});
  }
  const Refusal cases[] = {
      {{{"top.json", twice}, {"inner.json", wide}},
       {"top.json: with the patches it includes, the patch connects 18000 inputs; at most 16384"}},
      {{{"top.json", twice}, {"inner.json", sources}},
       {"top.json: with instance 'b' (inner.json) read in, the patch has more than 64 sources"}},
      {{{"top.json", twice}, {"inner.json", steps}},
       {"top.json: with instance 'b' (inner.json) read in, the patch has more than 65536 timed "
        "changes"}},
      {deep,
       {"d16.json: instance 'n' includes '", "d17.json' 17 patches deep; patches nest at most 16 "
                                             "deep: "}},
  };
  for (const Refusal &c : cases) {
    ExpectRefused(dir, c);
  }
}

} // namespace
