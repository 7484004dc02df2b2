// sehost as a user runs it: its command line in-process, on the real module
// libraries, with WAV files in and out.
#include <math.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/tools/sehost_test_support.h"

namespace {

using setest::Bits;
using setest::Delay;
using setest::DistPath;
using setest::Exists;
using setest::Noise;
using setest::Outcome;
using setest::ReadSignal;
using setest::Sehost;
using setest::Shaped;
using setest::Shaper;
using setest::TestDir;
using setest::TestModulePath;
using setest::WriteSignal;

// Tests that hand sehost an argument list, check the exit status and message text, then read back
// the WAV or PNG files that the command wrote. Rendered samples are compared with references made
// in two other ways: the module driven block by block through the host layer, and the
// wave-shaper's formula. Files are made in a directory from TestDir, and within one test an output
// may serve as the input of a later command. Many expected numbers, such as frame counts, block
// counts and change positions, follow from 44100 Hz and blocks of 64 frames, so a change to
// sehost's defaults would move them.
constexpr double kRate = 44100.0;
constexpr double kPi = 3.14159265358979323846;
// DriveDirectly uses this block size. The sleep test counts blocks of the same size, though there
// the 64 comes from sehost's default, as no --block is given.
constexpr int32_t kBlock = 64;

// --- info ---------------------------------------------------------------

struct InfoCase {
  // A function, not a path, so that the library is looked up when the test runs and calls it.
  std::string (*library)();
  std::vector<std::string> lines; // regular expressions, each matching one line
};

// The spaces in the patterns are literal and a pattern must match a whole line, so the column
// alignment is under test too. The name column is as wide as the longest pin name plus two: "Max
// Delay (sec)" has 15 characters, which puts "direction" 17 characters after the start of "name",
// while "Signal Out" with 10 gives 12.
TEST(SehostInfo, ShowsRevisionIdentityAndAlignedPinTable) {
  const InfoCase cases[] = {
      {Delay,
       {"revision   1 .*", "name       M-Echoline v0\\.6", "unique id  Morvaxian Echoline",
        "pins       6", "index  name             direction  datatype  default  extra",
        "    0  Input            input      audio     0 V      -",
        "    1  Modulation       input      audio     0 V      5,-5,5,-5",
        "    2  Cut              input      audio     10 V     -",
        "    3  Feedback         input      audio     0 V      -",
        "    4  Output           output     audio     -        -",
        "    5  Max Delay \\(sec\\)  setting    float     0\\.250    -"}},
      {Shaper,
       {"revision   2 .*", "name       Tanhsat", "unique id  quorvik warps the hyperbolic tangent",
        "pins       4", "index  name        direction  datatype  default  extra",
        "    0  Signal In   input      audio     0 V      -",
        "    1  Shape       input      audio     5 V      -",
        "    2  Limit       input      audio     5 V      -",
        "    3  Signal Out  output     audio     0 V      -"}},
  };
  for (const InfoCase &c : cases) {
    const Outcome result = Sehost({"info", c.library()});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
      got.push_back(line);
    }
    // The cursor moves forward only, which is what checks the order: lines between two wanted ones
    // are skipped, but a wanted line that comes too early is not found again. It stays on a
    // matched line, so the next pattern is tried on that line first.
    size_t at = 0;
    for (const std::string &pattern : c.lines) {
      const std::regex wanted(pattern);
      while (at < got.size() && !std::regex_match(got[at], wanted)) {
        ++at;
      }
      // After a miss the cursor is at the end, and the patterns that follow fail as well. The
      // first failure reported is the one that tells what is wrong.
      EXPECT_LT(at, got.size()) << "no line \"" << pattern << "\" in order in:\n" << result.out;
    }
  }
}

TEST(SehostInfo, ShowsTheAboutTextOfARevision2Module) {
  const Outcome result = Sehost({"info", Shaper()});
  ASSERT_EQ(result.status, 0) << result.err;
  const size_t about = result.out.find("about      ");
  ASSERT_NE(about, std::string::npos) << result.out;
  // Five lines, the later ones indented under the first.
  const size_t pins = result.out.find("pins       ");
  // Takes the text from the "about" label up to the "pins" label. The count of line ends below
  // therefore relies on the pin table following the about text directly.
  const std::string block = result.out.substr(about, pins - about);
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 5) << block;
}

// --- render -------------------------------------------------------------

// Drives a library directly through the host layer: the given constants on
// the audio inputs, the main input from `input`, float settings at frame 0.
std::vector<float> DriveDirectly(const std::string &path, int32_t input_pin, int32_t output_pin,
                                 const std::vector<float> &input,
                                 const std::vector<std::pair<int32_t, float>> &constants,
                                 const std::vector<std::pair<int32_t, float>> &settings) {
  // Declared before the instance, so it is destroyed after it: the module's code stays loaded
  // until the instance is gone.
  std::unique_ptr<sehost::ModuleLibrary> library = setest::LoadOrFail(path);
  std::string error;
  std::unique_ptr<sehost::Instance> instance = sehost::Instance::Create(*library, &error);
  // The order matters to a module: rate and block size are set before Open, buffers are attached
  // after it, and the settings arrive before the first Process call.
  instance->SetSampleRate(static_cast<float>(kRate));
  instance->SetBlockSize(kBlock);
  instance->Open();
  instance->AttachBuffers(kBlock);
  for (const auto &setting : settings) {
    instance->PinUpdateFloat(0, setting.first, StatusChangedOnce, setting.second);
  }
  std::vector<float> output;
  for (size_t start = 0; start < input.size(); start += kBlock) {
    // The last block may be short. With 3001 input frames, 46 blocks of 64 cover 2944 and the last
    // one has 57.
    const int32_t frames = static_cast<int32_t>(std::min<size_t>(kBlock, input.size() - start));
    for (int32_t k = 0; k < frames; ++k) {
      // Input and constants are written anew for each block, always from the start of the buffers,
      // because Process is called with offset 0.
      instance->Buffer(input_pin)[k] = input[start + k];
      for (const auto &constant : constants) {
        instance->Buffer(constant.first)[k] = constant.second;
      }
    }
    instance->Process(0, frames);
    // Copied out at once, since the next block uses the same output buffer. Only the frames
    // processed are taken, so the result is as long as the input.
    output.insert(output.end(), instance->Buffer(output_pin),
                  instance->Buffer(output_pin) + frames);
  }
  instance->Close();
  return output;
}

TEST(SehostRender, OutputMatchesTheModuleDrivenDirectly) {
  const std::string dir = TestDir();
  // 3001 is no multiple of 64, so the render has to handle a short last block as well.
  const std::vector<float> input = Noise(3001, 0.8f);
  WriteSignal(dir + "/in.wav", input);

  // Delay: pins Input 0, Modulation 1, Cut 2, Feedback 3, Output 4, Max Delay 5.
  Outcome result = Sehost({"render", Delay(), "-i", dir + "/in.wav", "-o", dir + "/delay.wav",
                           "--pin", "Modulation=0.1", "--pin", "Cut=0.7", "--pin", "Feedback=0.5",
                           "--pin", "Max Delay (sec)=0.01"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The pairs are pin index and value, and must name the same pins and values as the command line
  // above. Max Delay goes in the second list because it is a float setting with no audio buffer.
  const std::vector<float> delay_direct =
      DriveDirectly(Delay(), 0, 4, input, {{1, 0.1f}, {2, 0.7f}, {3, 0.5f}}, {{5, 0.01f}});
  const std::vector<float> delay_rendered = ReadSignal(dir + "/delay.wav");
  // Checked before the loop, which indexes both vectors by the input's frame numbers.
  ASSERT_EQ(delay_rendered.size(), input.size());
  for (size_t k = 0; k < input.size(); ++k) {
    // An exact comparison without tolerance: the command line may add no rounding, gain or shift
    // of its own, nor read "0.1" as another float than 0.1f.
    ASSERT_EQ(Bits(delay_rendered[k]), Bits(delay_direct[k])) << "delay, frame " << k;
  }

  // Wave-shaper: Signal In 0, Shape 1, Limit 2, Signal Out 3.
  result = Sehost({"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/shaped.wav", "--pin",
                   "Shape=0.3", "--pin", "Limit=0.4"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<float> shaped_direct =
      DriveDirectly(Shaper(), 0, 3, input, {{1, 0.3f}, {2, 0.4f}}, {});
  const std::vector<float> shaped_rendered = ReadSignal(dir + "/shaped.wav");
  ASSERT_EQ(shaped_rendered.size(), input.size());
  for (size_t k = 0; k < input.size(); ++k) {
    ASSERT_EQ(Bits(shaped_rendered[k]), Bits(shaped_direct[k])) << "shaper, frame " << k;
    // A second reference that does not go through the host layer. An error shared by the rendered
    // and the direct run would pass the line above and fail here.
    ASSERT_EQ(Bits(shaped_rendered[k]), Bits(Shaped(input[k], 0.3f, 0.4f))) << "frame " << k;
  }
}

TEST(SehostRender, PinValuesByNameInThePinScaleOrInVolts) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", std::vector<float>(500, 0.05f));
  // One volt is 0.1 in the pin scale, so 3V and 0.3 must give the same sample. The last pair also
  // mixes both scales, changes the case of names and unit, and puts a space before the unit.
  const std::vector<std::vector<std::string>> spellings = {
      {"Shape=0.3", "Limit=0.4"}, {"Shape=3V", "Limit=4V"}, {"shape=3 v", "LIMIT=0.4"}};
  for (const auto &pins : spellings) {
    const Outcome result = Sehost({"render", Shaper(), "-i", dir + "/in.wav", "-o",
                                   dir + "/out.wav", "--pin", pins[0], "--pin", pins[1]});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<float> out = ReadSignal(dir + "/out.wav");
    ASSERT_EQ(out.size(), 500u);
    for (float sample : out) {
      ASSERT_EQ(Bits(sample), Bits(Shaped(0.05f, 0.3f, 0.4f))) << pins[0] << " " << pins[1];
    }
  }
}

TEST(SehostRender, TimedChangesLandOnTheirExactSample) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/ones.wav", std::vector<float>(static_cast<size_t>(kRate), 1.0f));
  // Modulation -0.5: the output is the previous input, whole; a new Max
  // Delay clears the line at its own sample, so that sample reads 0.
  const struct {
    // "smp" counts frames, "s" and "ms" are times, and a bare number is in seconds: 0.1 * 44100 =
    // 4410. None of these frames starts a block of 64 (1000 is 40 frames into block 15, 4410 is 58
    // into block 68), so each change has to land inside a block.
    const char *time;
    size_t frame;
  } times[] = {{"1000smp", 1000}, {"0.5s", 22050}, {"250ms", 11025}, {"0.1", 4410}};
  for (const auto &t : times) {
    const Outcome result =
        Sehost({"render", Delay(), "-i", dir + "/ones.wav", "-o", dir + "/out.wav", "--pin",
                "Modulation=-0.5", "--pin", "Max Delay (sec)=0.01", "--at",
                std::string(t.time) + ":Max Delay (sec)=0.02"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<float> out = ReadSignal(dir + "/out.wav");
    ASSERT_EQ(out.size(), static_cast<size_t>(kRate));
    // Starts at 1 because the output is the previous input, and frame 0 has none.
    for (size_t k = 1; k < out.size(); ++k) {
      // With an input of ones, a single 0 marks the sample at which the line was cleared. A change
      // one frame early or late would fail at two frames, the wanted one and the one it hit.
      ASSERT_EQ(out[k], k == t.frame ? 0.0f : 1.0f) << t.time << ", frame " << k;
    }
  }

  // On an audio pin the value changes from its sample on.
  const Outcome result = Sehost({"render", Shaper(), "--length", "0.1", "-o", dir + "/limit.wav",
                                 "--pin", "Signal In=0.05", "--pin", "Shape=1", "--pin",
                                 "Limit=0.5", "--at", "1000smp:Limit=2V"});
  // There is no input file here: --length alone sets the duration, and 0.1 s gives the 4410 frames
  // checked below.
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<float> out = ReadSignal(dir + "/limit.wav");
  ASSERT_EQ(out.size(), 4410u);
  for (size_t k = 0; k < out.size(); ++k) {
    // 2V is 0.2 in the pin scale. Frame 999 still has the limit 0.5 and frame 1000 is the first
    // with 0.2.
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(0.05f, 1.0f, k < 1000 ? 0.5f : 0.2f))) << "frame " << k;
  }
}

// A revision-1 sample-and-hold reads its input with CurrentSample() when
// Sample changes: the host answers the clock at the buffers' first frame,
// so the held value is the input at the change's own frame, in any block.
TEST(SehostRender, CurrentSampleReadsTheInputAtTheChangesFrame) {
  const std::string dir = TestDir();
  std::vector<float> ramp(4410);
  for (size_t k = 0; k < ramp.size(); ++k) {
    // Each frame has a value of its own, so a held value tells which frame it was read from. The
    // ramp starts at 0.01, not 0, so that the input at frame 0 can't be mistaken for silence.
    ramp[k] = 0.01f + 1.0e-4f * static_cast<float>(k);
  }
  WriteSignal(dir + "/ramp.wav", ramp);
  // The three sizes place the changes differently. In blocks of 64, frame 1000 is 40 frames into
  // its block; in blocks of 1 every change is at a block start; in blocks of 4096 both changes
  // fall in the first block, so it must be split twice.
  for (const char *block : {"64", "1", "4096"}) {
    const Outcome result = Sehost({"render", TestModulePath("corpus_latch"), "-i",
                                   dir + "/ramp.wav", "-o", dir + "/held.wav", "--block", block,
                                   "--at", "1000smp:Sample=1", "--at", "3001smp:Sample=2"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<float> out = ReadSignal(dir + "/held.wav");
    ASSERT_EQ(out.size(), ramp.size());
    for (size_t k = 0; k < out.size(); ++k) {
      // Until the first change the module holds the input of frame 0. Frame 999 thus reads
      // ramp[0], frames 1000 to 3000 read ramp[1000], and the rest ramp[3001].
      const size_t held = k < 1000 ? 0 : k < 3001 ? 1000 : 3001;
      ASSERT_EQ(Bits(out[k]), Bits(ramp[held])) << "blocks of " << block << ", frame " << k;
    }
  }
}

int64_t SkippedBlocks(const std::string &summary) {
  std::smatch match;
  const std::regex pattern("blocks skipped while the module slept: ([0-9]+)");
  // -1 stands for a summary without this line, so a test that expects 0 skipped blocks fails when
  // the line is missing.
  return std::regex_search(summary, match, pattern) ? std::stoll(match[1]) : -1;
}

TEST(SehostRender, HonoursSleepRequests) {
  const std::string dir = TestDir();
  // 44100 frames in blocks of 64: 690 blocks. With constant inputs the
  // wave-shaper counts a block's worth (64 frames) after its first updates
  // and asks to sleep at the end of block 0; nothing wakes it again.
  Outcome result = Sehost({"render", Shaper(), "--length", "1", "-o", dir + "/quiet.wav", "--pin",
                           "Signal In=0.05", "--pin", "Shape=1", "--pin", "Limit=0.5"});
  ASSERT_EQ(result.status, 0) << result.err;
  // 689 blocks of 64 cover 44096 frames and a last one has 4, which makes 690; only block 0 is
  // called.
  EXPECT_EQ(SkippedBlocks(result.out), 689) << result.out;
  std::vector<float> out = ReadSignal(dir + "/quiet.wav");
  ASSERT_EQ(out.size(), 44100u);
  for (size_t k = 0; k < out.size(); ++k) {
    // Checked over the whole file: the skipped blocks must be filled with the value the module
    // left, not with silence.
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(0.05f, 1.0f, 0.5f))) << "the held value, frame " << k;
  }

  // A change at frame 1000 (block 15, 40 frames in) wakes it: 24 frames
  // counted in block 15, the rest in block 16, which ends with a request.
  result = Sehost({"render", Shaper(), "--length", "1", "-o", dir + "/woken.wav", "--pin",
                   "Signal In=0.05", "--pin", "Shape=1", "--pin", "Limit=0.5", "--at",
                   "1000smp:Shape=0.5"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Blocks 0, 15 and 16 are called, so 690 - 3 = 687 are skipped.
  EXPECT_EQ(SkippedBlocks(result.out), 687) << result.out;
  out = ReadSignal(dir + "/woken.wav");
  ASSERT_EQ(out.size(), 44100u);
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_EQ(Bits(out[k]), Bits(Shaped(0.05f, k < 1000 ? 1.0f : 0.5f, 0.5f))) << "frame " << k;
  }

  // A stream is reported as streaming; when it ends at frame 1000 (block 15,
  // 40 frames in) the input is steady again, and the module sleeps after
  // block 16 through the rest of the tail: 705 blocks, 17 of them called.
  WriteSignal(dir + "/short.wav", Noise(1000, 0.5f));
  result = Sehost({"render", Shaper(), "-i", dir + "/short.wav", "-o", dir + "/tail.wav", "--tail",
                   "1", "--trace"});
  ASSERT_EQ(result.status, 0) << result.err;
  // 1000 frames and a tail of 44100 make 45100, which is 704 full blocks and a short one. Blocks 0
  // to 16 are called: 705 - 17 = 688.
  EXPECT_EQ(SkippedBlocks(result.out), 688) << result.out;
  EXPECT_NE(result.out.find("\"Signal Out\" reports status 2 (streaming) from clock 0\n"),
            std::string::npos)
      << result.out;
  // Clock 1000 is the first frame after the stream. The status has to change there, in the middle
  // of a block, and not at the next block start.
  EXPECT_NE(result.out.find("\"Signal Out\" reports status 1 (changed once) from clock 1000\n"),
            std::string::npos)
      << result.out;
  // Block 16 starts at frame 16 * 64 = 1024.
  EXPECT_NE(result.out.find("trace: block at 1024: sleep requested"), std::string::npos)
      << result.out;

  // A WAV stream keeps it awake, and the delay never asks.
  WriteSignal(dir + "/in.wav", Noise(4410, 0.5f));
  for (const std::string &library : {Shaper(), Delay()}) {
    result = Sehost({"render", library, "-i", dir + "/in.wav", "-o", dir + "/streamed.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(SkippedBlocks(result.out), 0) << result.out;
  }
}

TEST(SehostRender, TailAndFormatOptions) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(1000, 0.5f));
  const Outcome result = Sehost({"render", Delay(), "-i", dir + "/in.wav", "-o", dir + "/out.wav",
                                 "--tail", "0.5", "--format", "pcm16", "--block", "100"});
  ASSERT_EQ(result.status, 0) << result.err;
  sehost::Audio audio;
  std::string error;
  ASSERT_TRUE(sehost::ReadWav(dir + "/out.wav", &audio, &error)) << error;
  EXPECT_EQ(audio.samples.size(), 1000u + 22050u);
  // 23050 frames make 230 full blocks of 100 and one of 50.
  EXPECT_NE(result.out.find("in 231 blocks of 100 frames"), std::string::npos) << result.out;
}

// The same render gives the same file, byte for byte, whenever it runs (the
// second run starts in another second of the clock), in every format.
TEST(SehostRender, TheSameRenderGivesTheSameFile) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(1000, 0.5f));
  const char *const kFormats[] = {"float", "pcm16", "pcm24", "pcm32"};
  // The file contents of run 0 by format, which run 1 is compared with.
  std::map<std::string, std::string> first;
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      // Longer than a second, so that a time stamp in whole seconds would make the files differ.
      // One pause between the runs serves all four formats.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    for (const char *format : kFormats) {
      // Run and format are part of the name, so no render writes over the file of another.
      const std::string out = dir + "/out" + std::to_string(run) + format + ".wav";
      const Outcome result =
          Sehost({"render", Delay(), "-i", dir + "/in.wav", "-o", out, "--format", format});
      ASSERT_EQ(result.status, 0) << result.err;
      if (run == 0) {
        first[format] = setest::FileContents(out);
      } else {
        // Compared inside EXPECT_TRUE, so that a failure prints the format and not two binary
        // files.
        EXPECT_TRUE(setest::FileContents(out) == first[format]) << format << " differs";
      }
    }
  }
}

// --- errors -------------------------------------------------------------

TEST(SehostErrors, ClearMessagesAndNoOutputFile) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(1000, 0.5f));
  // The same length at another rate, for the case that feeds it to the Modulation pin next to a
  // 44100 Hz input.
  WriteSignal(dir + "/in48k.wav", Noise(1000, 0.5f), 48000.0);
  std::ofstream(dir + "/bad.wav") << "this is no WAV file\n";
  // Shared by the cases and expected to be absent after each. A case that leaves the file behind
  // makes the later ones fail too, so look at the first failure.
  const std::string out = dir + "/out.wav";
  // The input has 1000 frames, 0 to 999, which makes the change at 1000smp the first one past the
  // end. Volts are refused for Max Delay because it is a setting; audio pins take them.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"render", dir + "/missing.so", "-i", dir + "/in.wav", "-o", out},
       "module library not found"},
      {{"render", TestModulePath("no_main"), "-i", dir + "/in.wav", "-o", out},
       "exports no 'main'"},
      {{"render", Delay(), "-i", dir + "/in.wav", "-o", out, "--pin", "Cutoff=0.5"},
       "no pin named \"Cutoff\""},
      {{"render", Delay(), "-i", dir + "/in.wav", "-o", out, "--at", "10smp:Speed=1"},
       "no pin named \"Speed\""},
      {{"render", Delay(), "-i", dir + "/in.wav", "-o", out, "--at", "1000smp:Cut=0.5"},
       "past the end of the render"},
      {{"render", Delay(), "-i", dir + "/bad.wav", "-o", out}, "cannot read WAV file"},
      {{"render", Delay(), "-i", dir + "/missing.wav", "-o", out}, "cannot read WAV file"},
      {{"render", Delay(), "-i", dir + "/in.wav", "-o", out, "--pin",
        "Modulation=" + dir + "/in48k.wav"},
       "sample-rate mismatch"},
      {{"render", Delay(), "-i", dir + "/in.wav", "-o", out, "--rate", "48000"},
       "sample-rate mismatch"},
      {{"render", Delay(), "-i", dir + "/in.wav", "-o", out, "--pin", "Output=1"}, "is an output"},
      {{"render", Delay(), "-i", dir + "/in.wav", "-o", out, "--pin", "Max Delay (sec)=2V"},
       "without volts"},
      {{"render", TestModulePath("overrun"), "-i", dir + "/in.wav", "-o", out},
       "wrote outside its block"},
      // 200 frames past a block of 64: still inside the guard zone, not the heap.
      {{"render", TestModulePath("fault_overrun_200"), "-i", dir + "/in.wav", "-o", out},
       "the module wrote outside its block in the buffer of pin \"Out\""},
      // One frame 100 past the block, which the zone's whole check finds.
      {{"render", TestModulePath("fault_overrun_skip"), "-i", dir + "/in.wav", "-o", out},
       "the module wrote outside its block in the buffer of pin \"Out\""},
      {{"render", TestModulePath("endless_pins"), "-i", dir + "/in.wav", "-o", out},
       "pin list never ends"},
      {{"info", TestModulePath("endless_pins")}, "pin list never ends"},
      {{"info", dir + "/missing.so"}, "module library not found"},
      {{"validate", TestModulePath("no_main")}, "exports no 'main'"},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost(c.args);
    EXPECT_NE(result.status, 0) << c.message;
    // Either stream will do, because validate prints its findings to the normal output while other
    // failures go to the error output.
    EXPECT_TRUE(result.err.find(c.message) != std::string::npos ||
                result.out.find(c.message) != std::string::npos)
        << "wanted \"" << c.message << "\" in:\n"
        << result.err << result.out;
    EXPECT_FALSE(Exists(out)) << c.message;
    // An unfinished render must not stay behind under this name either. The overrun cases matter
    // most here, as they fail once the module is already processing.
    EXPECT_FALSE(Exists(out + ".partial")) << c.message;
  }
}

TEST(SehostErrors, AFailedRenderLeavesAnExistingOutputAlone) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(1000, 0.5f));
  // An earlier result of sehost's kind, so that the render itself fails.
  WriteSignal(dir + "/out.wav", Noise(10, 0.5f));
  // Read before the failing render, to have the bytes to compare with afterwards.
  const std::string earlier = setest::FileContents(dir + "/out.wav");
  const Outcome result =
      Sehost({"render", TestModulePath("overrun"), "-i", dir + "/in.wav", "-o", dir + "/out.wav"});
  ASSERT_NE(result.status, 0);
  // A refusal to overwrite a foreign file would also leave it unchanged, and the test would prove
  // nothing. This makes sure that the failure came from the render.
  EXPECT_EQ(result.err.find("not sehost's own"), std::string::npos) << result.err;
  EXPECT_EQ(setest::FileContents(dir + "/out.wav"), earlier);
}

// --- validate -----------------------------------------------------------

TEST(SehostValidate, PassesBothDeliverables) {
  for (const std::string &library : {Delay(), Shaper()}) {
    const Outcome result = Sehost({"validate", library, "--timing", "2"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Looks for single failed checks as well, so that the exit status and the closing line are not
    // taken on their word.
    EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("validate: all checks passed"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("PASS  1000 create/open/close cycles"), std::string::npos)
        << result.out;
  }
}

TEST(SehostValidate, FailsBrokenModules) {
  const struct {
    const char *module;
    const char *failure;
  } cases[] = {
      {"endless_pins", "FAIL  pin table [pins]: the module's pin list never ends"},
      {"overrun",
       "FAIL  writes stay inside the block [bounds]: wrote 1 frame past the end of the block in "
       "the buffer of pin \"Out\""},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost({"validate", TestModulePath(c.module), "--timing", "0.1"});
    // Exactly 1, the status of a validation that ran and found failures.
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find(c.failure), std::string::npos) << result.out;
    // The lower-case word belongs to the closing summary; the "FAIL" lines don't match it. It
    // shows that validate reached its end after the broken check.
    EXPECT_NE(result.out.find(" failed"), std::string::npos) << result.out;
  }
}

// --- generate and plot --------------------------------------------------

TEST(SehostGenerate, WritesTheTestSignals) {
  const std::string dir = TestDir();
  for (const char *kind : {"pluck", "hits", "sine", "ramp"}) {
    const std::string path = dir + "/" + kind + ".wav";
    const Outcome result = Sehost({"generate", kind, "-o", path, "--length", "0.5"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<float> samples = ReadSignal(path);
    ASSERT_EQ(samples.size(), 22050u) << kind;
    float peak = 0.0f;
    for (float sample : samples) {
      peak = std::max(peak, fabsf(sample));
    }
    // The lower bound rules out a silent or almost silent file, the upper one a signal beyond full
    // scale.
    EXPECT_GT(peak, 0.1f) << kind;
    EXPECT_LE(peak, 1.0f) << kind;
  }
  EXPECT_NE(Sehost({"generate", "violin", "-o", dir + "/x.wav"}).status, 0);
}

// The frames of a file as they are: channels interleaved.
std::vector<float> ReadFrames(const std::string &path, int *channels) {
  sehost::WavReader reader;
  std::string error;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used in
  // a function that returns one.
  EXPECT_TRUE(reader.Open(path, &error)) << error;
  *channels = reader.channels();
  // A frame has one sample per channel, so 4410 frames of 3 channels need 13230 floats. ReadFrames
  // below is given the count in frames, not in samples.
  std::vector<float> frames(static_cast<size_t>(reader.frames() * reader.channels()));
  reader.ReadFrames(frames.data(), reader.frames());
  return frames;
}

TEST(SehostGenerate, ChannelKHoldsTheSignalAtKTimesTheFrequency) {
  const std::string dir = TestDir();
  const Outcome result = Sehost({"generate", "sine", "-o", dir + "/three.wav", "--channels", "3",
                                 "--length", "0.1", "--freq", "100", "--amp", "0.5"});
  ASSERT_EQ(result.status, 0) << result.err;
  int channels = 0;
  const std::vector<float> frames = ReadFrames(dir + "/three.wav", &channels);
  ASSERT_EQ(channels, 3);
  ASSERT_EQ(frames.size(), 4410u * 3);
  for (size_t n = 0; n < 4410; ++n) {
    for (int c = 0; c < 3; ++c) {
      // c counts from 0, so the channels have 100, 200 and 300 Hz; the third completes a period
      // every 147 frames. The amplitude is the same in all of them. The file holds floats and this
      // value is a double, hence the small tolerance.
      const double expected = 0.5 * sin(2.0 * kPi * 100.0 * (c + 1) * n / kRate);
      ASSERT_NEAR(frames[n * 3 + c], expected, 1e-6) << "frame " << n << ", channel " << c + 1;
    }
  }
  // Out of range, or more samples than a signal may hold: refused, nothing written.
  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"--channels", "0"},
        {"--channels", "17"},
        {"--channels", "1.5"},
        {"--channels", "16", "--length", "60", "--rate", "48000"}}) {
    // Each bad set of options is added to this valid command, so the refusal can come only from
    // them. The last set has an allowed channel count, as 16 is used in the plot test, but asks
    // for 16 * 60 * 48000 = 46,080,000 samples.
    std::vector<std::string> args = {"generate", "sine", "-o", dir + "/bad.wav"};
    args.insert(args.end(), bad.begin(), bad.end());
    const Outcome refused = Sehost(args);
    EXPECT_NE(refused.status, 0) << bad[1];
    // The message has to name the channels in the last case too, where the total is what is too
    // large.
    EXPECT_NE(refused.err.find("channels"), std::string::npos) << refused.err;
    EXPECT_FALSE(Exists(dir + "/bad.wav")) << bad[1];
  }
}

#if defined(_WIN32)
TEST(SehostBundles, TheWindowsSehostSaysBundlesAreMadeOnLinux) {
  for (const char *command : {"lv2", "ladspa"}) {
    const Outcome result = Sehost({command, Shaper(), "-o", TestDir() + "/out"});
    EXPECT_EQ(result.status, 1) << command;
    EXPECT_NE(result.err.find("plugin bundles are made on Linux"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("linux-x86 SDK"), std::string::npos) << result.err;
  }
}
#endif

#if !defined(_WIN32)
bool IsPng(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  char signature[8] = {0};
  file.read(signature, sizeof signature);
  // A file that is missing or shorter than 8 bytes sets the stream's fail state and gives false.
  // The length is passed to the string because the array has no terminating zero.
  return file && std::string(signature, 8) == "\x89PNG\r\n\x1a\n";
}

// The height of a PNG picture, from its header.
uint32_t PngHeight(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  // Filled with zeros, so a missing file gives the height 0, which none of the tests expects.
  unsigned char header[24] = {0};
  file.read(reinterpret_cast<char *>(header), sizeof header);
  // The height follows the 8-byte signature, the length and type of the first chunk and the 4-byte
  // width, highest byte first. For 1120 pixels the bytes are 0, 0, 4 and 96. The casts keep the
  // shift by 24 out of signed int.
  return uint32_t(header[20]) << 24 | uint32_t(header[21]) << 16 | uint32_t(header[22]) << 8 |
         header[23];
}

TEST(SehostPlot, OnePanelPerChannelOfEachFile) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/mono.wav", Noise(2000, 0.5f));
  ASSERT_EQ(
      Sehost({"generate", "sine", "-o", dir + "/stereo.wav", "--channels", "2", "--length", "0.05"})
          .status,
      0);
  ASSERT_EQ(Sehost({"generate", "sine", "-o", dir + "/sixteen.wav", "--channels", "16", "--length",
                    "0.05"})
                .status,
            0);
  // Panels of 360 pixels, 40 for the title: the height tells the panels.
  struct Case {
    std::vector<std::string> files;
    uint32_t panels;
  };
  for (const Case &c : {Case{{"mono.wav"}, 1}, Case{{"stereo.wav"}, 2},
                        Case{{"mono.wav", "stereo.wav"}, 3}, Case{{"sixteen.wav"}, 16}}) {
    std::vector<std::string> args = {"plot"};
    for (const std::string &file : c.files) {
      args.push_back(dir + "/" + file);
    }
    args.insert(args.end(), {"-o", dir + "/plot.png"});
    const Outcome result = Sehost(args);
    ASSERT_EQ(result.status, 0) << result.err;
    // Expected heights are 400, 760, 1120 and 5800 pixels. The third case shows that files with
    // different channel counts add up in one picture.
    EXPECT_EQ(PngHeight(dir + "/plot.png"), 360 * c.panels + 40) << c.files.back();
  }
  // A zoom of a stereo file: a panel per channel again.
  const Outcome zoomed =
      Sehost({"plot", dir + "/stereo.wav", "-o", dir + "/zoom.png", "--zoom", "0s:10ms"});
  ASSERT_EQ(zoomed.status, 0) << zoomed.err;
  // Two panels for the whole file and two for the zoom, 1480 pixels in all.
  EXPECT_EQ(PngHeight(dir + "/zoom.png"), 360 * 4 + 40u);
  // 16 channels and 1 make 17 panels, one more than a picture may have; the sixteen-channel file
  // alone was accepted above.
  const Outcome refused =
      Sehost({"plot", dir + "/sixteen.wav", dir + "/mono.wav", "-o", dir + "/more.png"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("16 panels"), std::string::npos) << refused.err;
  EXPECT_FALSE(Exists(dir + "/more.png"));
}

TEST(SehostPlot, DrawsWaveformsAndTransferCurves) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(20000, 0.5f));
  Outcome result = Sehost({"plot", dir + "/in.wav", "-o", dir + "/wave.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(IsPng(dir + "/wave.png"));
  // A transfer plot takes a module instead of WAV files. The sweep gives Shape two values while
  // Limit stays fixed.
  result = Sehost({"plot", "--transfer", Shaper(), "-o", dir + "/curve.png", "--sweep",
                   "Shape=1V,5V", "--pin", "Limit=0.5"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(IsPng(dir + "/curve.png"));
  // Writes the audio and its picture in one command. The audio is used again as the second file of
  // the zoom plot below.
  result = Sehost({"render", Delay(), "-i", dir + "/in.wav", "-o", dir + "/out.wav", "--plot",
                   dir + "/render.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(IsPng(dir + "/render.png"));
  // Two zooms in one picture, the second with mixed units: 4410smp to 0.2s is frames 4410 to 8820.
  result = Sehost({"plot", dir + "/in.wav", dir + "/out.wav", "-o", dir + "/zoom.png", "--zoom",
                   "100ms:120ms", "--zoom", "4410smp:0.2s"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(IsPng(dir + "/zoom.png"));
  // A zoom must lie inside the last file (20000 frames at 44100 Hz) and run forwards.
  for (const std::string zoom : {"0.2s:0.1s", "0.1s:0.1s", "0.4s:0.5s", "-1ms:1ms", "5ms"}) {
    // In turn: backwards, empty, ending at frame 22050 of 20000, starting before the file, and
    // without an end. The third one starts inside the file, so the end has to be checked by
    // itself.
    result = Sehost({"plot", dir + "/in.wav", "-o", dir + "/bad.png", "--zoom", zoom});
    EXPECT_NE(result.status, 0) << zoom;
    EXPECT_NE(result.err.find("--zoom"), std::string::npos) << zoom << ": " << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.png")) << zoom;
  }
  // Covers the successful and the refused commands of this test together: a temporary file with
  // any other extension would show up here.
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_TRUE(entry.path().extension() == ".png" || entry.path().extension() == ".wav")
        << "left behind: " << entry.path();
  }
}
#endif

} // namespace
