// sehost never destroys a user's file, never runs text it was given, and
// reads crafted WAV files within bounds.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <sndfile.h>

#include "tests/tools/sehost_test_support.h"
#include "tools/sehost/files/cleanup.h"
#include "tools/sehost/files/writer.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace {

using namespace setest;
namespace fs = std::filesystem;

std::string Contents(const std::string &path) { return FileContents(path); }

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A PCM16 WAV file of `channels` channels and `frames` frames of zeros.
void WriteWideWav(const std::string &path, uint16_t channels, uint32_t frames) {
  const uint32_t data_bytes = 2u * channels * frames;
  std::string header = "RIFF";
  auto u32 = [&header](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      header += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  auto u16 = [&header](uint16_t v) {
    header += static_cast<char>(v & 0xFF);
    header += static_cast<char>(v >> 8);
  };
  u32(36 + data_bytes);
  header += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(44100);
  u32(44100u * 2u * channels);
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  header += "data";
  u32(data_bytes);
  WriteText(path, header + std::string(data_bytes, '\0'));
}

// The 1024-channel file whose block once overflowed a 32-bit buffer size:
// read in bounded chunks, as the main input mixed into one pin and as a
// pin's stream.
TEST(SehostWav, AWideFileWithAHugeBlockStaysInBounds) {
  const std::string dir = TestDir();
  WriteWideWav(dir + "/ch1024.wav", 1024, 20);
  for (const std::vector<std::string> &feed :
       {std::vector<std::string>{"-i", dir + "/ch1024.wav", "--input-pin", "Signal In"},
        std::vector<std::string>{"--pin", "Shape=" + dir + "/ch1024.wav", "--length", "0.01"}}) {
    std::vector<std::string> args = {"render",  Shaper(), "-o",     dir + "/out.wav",
                                     "--block", "65536",  "--tail", "1"};
    args.insert(args.end(), feed.begin(), feed.end());
    const Outcome result = Sehost(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_GT(ReadSignal(dir + "/out.wav").size(), 44100u);
  }
  // The block that once wrapped the buffer size round (4194305 × 1024 is
  // 2^32 + 1024), straight through the reader.
  sehost::WavReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(dir + "/ch1024.wav", &error)) << error;
  std::vector<float> mono(4194305, 1.0f);
  reader.Read(mono.data(), static_cast<int64_t>(mono.size()));
  EXPECT_EQ(std::count(mono.begin(), mono.end(), 0.0f), static_cast<long>(mono.size()));
  EXPECT_EQ(Sehost({"render", Shaper(), "-i", dir + "/ch1024.wav", "-o", dir + "/o2.wav", "--block",
                    "4194305"})
                .status,
            2);
}

TEST(SehostWav, PastFourGibibytesTheOutputIsRf64) {
  const std::string dir = TestDir();
  sehost::WavWriter small;
  std::string error;
  ASSERT_TRUE(small.Open(dir + "/small.wav", 44100, 1, sehost::WavFormat::Float32, &error, 1000))
      << error;
  EXPECT_FALSE(small.rf64());
  small.Discard();
  // 2^30 float frames are exactly 4 GiB of data: no plain WAV header holds it.
  sehost::WavWriter large;
  ASSERT_TRUE(large.Open(dir + "/large.wav", 44100, 1, sehost::WavFormat::Float32, &error,
                         int64_t(1) << 30))
      << error;
  EXPECT_TRUE(large.rf64());
  const float samples[4] = {0.25f, -0.5f, 0.75f, -1.0f};
  ASSERT_TRUE(large.Write(samples, 4, &error)) << error;
  ASSERT_TRUE(large.Commit(&error)) << error;
  EXPECT_EQ(Contents(dir + "/large.wav").substr(0, 4), "RF64");
  EXPECT_EQ(ReadSignal(dir + "/large.wav"), std::vector<float>(samples, samples + 4));
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"large.wav"});
}

// The writer's temporary files: unique per result, gone once committed or
// discarded, and removed by what the stop and crash handlers call.
TEST(SehostTempFiles, UniqueAndRemovedOnEveryWayOut) {
  const std::string dir = TestDir();
  std::string error;
  sehost::OutputFile first, second, third;
  ASSERT_TRUE(first.Open({"-o", dir + "/out.wav"}, sehost::ResultKind::New, {}, &error)) << error;
  ASSERT_TRUE(second.Open({"-o", dir + "/out.wav"}, sehost::ResultKind::New, {}, &error)) << error;
  ASSERT_TRUE(third.Open({"-o", dir + "/other.wav"}, sehost::ResultKind::New, {}, &error)) << error;
  // Linux: no temporary file has a name before its commit; elsewhere each
  // has one of its own.
#if defined(__linux__)
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
#else
  EXPECT_EQ(Listing(dir).size(), 3u);
#endif
  ASSERT_TRUE(first.Write("result", &error) && first.Commit(&error)) << error;
  second.Discard();
  sehost::DiscardAllTemps(); // what the signal handlers do
#if defined(_WIN32)
  // Windows removes a file still open only once it is closed.
  third.Discard();
#endif
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"out.wav"});
  EXPECT_EQ(Contents(dir + "/out.wav"), "result");
  EXPECT_FALSE(third.Open({"-o", dir + "/missing/out.wav"}, sehost::ResultKind::New, {}, &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

#if defined(_WIN32)
// Windows has no file without a name: a run ended from outside
// (TerminateProcess, which runs no handler) leaves its temporary file, and
// the next result written in that directory removes it, its owner gone.
TEST(SehostTempFiles, AKilledRunsTemporaryIsRemovedByTheNext) {
  const std::string dir = TestDir();
  const std::string command = std::string("\"") + SE_SEHOST_EXE + "\" render \"" + Shaper() +
                              "\" --length 86400 --pin \"Signal In=0.5\" -o \"" + dir +
                              "/out.wav\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  std::string left;
  for (int tries = 0; tries < 4000 && left.empty(); ++tries) {
    for (const std::string &name : Listing(dir)) {
      std::error_code code;
      left = fs::file_size(fs::u8path(dir + "/" + name), code) > 100000 ? name : left;
    }
    Sleep(5);
  }
  TerminateProcess(process.hProcess, 9);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_NE(left.find(".out.wav.sehost-"), std::string::npos) << "no temporary file grew";
  EXPECT_EQ(Listing(dir), std::vector<std::string>{left});
  const Outcome next = Sehost({"generate", "sine", "-o", dir + "/next.wav", "--length", "0.05"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"next.wav"});
}
#endif

TEST(SehostFiles, NoOutputIsAnInputOrAnotherOutput) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(300, 0.5f));
  const std::string original = Contents(dir + "/in.wav");
  WriteText(dir + "/in.wav.partial", "a user's file");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/in.wav"}, "is the same file as"},
      {{"render", Shaper(), "-i", dir + "/./in.wav", "-o",
        dir + "/../" + fs::path(dir).filename().string() + "/in.wav"},
       "is the same file as"},
      {{"render", Shaper(), "--length", "0.01", "--pin", "Shape=" + dir + "/in.wav", "-o",
        dir + "/in.wav"},
       "is the same file as"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/out.wav", "--plot",
        dir + "/in.wav"},
       "(--plot) is the same file as"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/out.wav", "--plot",
        dir + "/out.wav"},
       "(--plot) is the same file as"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", Shaper()}, "(library)"},
      {{"plot", dir + "/in.wav", "-o", dir + "/in.wav"}, "is the same file as"},
      {{"plot", "--transfer", Shaper(), "-o", Shaper()}, "(library)"},
      {{"render", Shaper(), "-i", dir, "-o", dir + "/out.wav"}, "it is a directory"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", dir}, "is a directory"},
      {{"render", Shaper(), "-i", "-", "-o", dir + "/out.wav"}, "standard input"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", "-"}, "standard input and output"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/missing/out.wav"},
       "the directory '" + dir + "/missing' of"},
      {{"generate", "sine", "-o", dir + "/missing/out.wav"}, "/missing' of"},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost(c.args);
    EXPECT_EQ(result.status, 1) << c.message << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(Contents(dir + "/in.wav"), original);
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.wav", "in.wav.partial"}));
  }
  // A file that looks like a temporary name of the past is a user's file.
  ASSERT_EQ(
      Sehost({"render", Shaper(), "-i", dir + "/in.wav.partial", "-o", dir + "/in.wav"}).status, 1);
  EXPECT_EQ(Contents(dir + "/in.wav.partial"), "a user's file");
}

// On Windows a name with ':' past a drive letter names a stream of a file
// ("tone.wav::$DATA" is tone.wav's own data): refused for every path sehost
// takes, before anything is read or written. Elsewhere ':' is a character of
// a name like any other.
TEST(SehostFiles, AStreamOfAFileIsNoFileName) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/tone.wav", Noise(300, 0.5f));
  const std::string original = Contents(dir + "/tone.wav");
  std::ofstream(dir + "/patch.json") << "{}";
  const std::string tone = dir + "/tone.wav";
  const struct {
    std::vector<std::string> args;
    std::string named; // the path refused, as the message shows it
  } cases[] = {
      {{"render", Shaper(), "-i", tone, "-o", tone + "::$DATA"}, "'" + tone + "::$DATA' (-o)"},
      {{"render", Shaper(), "-i", tone + ":x", "-o", dir + "/out.wav"}, "'" + tone + ":x' (-i)"},
      {{"render", Shaper(), "--length", "0.01", "--pin", "Shape=" + tone + "::$DATA", "-o",
        dir + "/out.wav"},
       "'" + tone + "::$DATA' (--pin Shape)"},
      {{"render", Shaper() + ":x", "--length", "0.01", "-o", dir + "/out.wav"},
       "'" + Shaper() + ":x' (library)"},
      {{"generate", "sine", "-o", dir + "/out.wav:hidden"}, "'" + dir + "/out.wav:hidden' (-o)"},
      {{"plot", tone, "-o", dir + "/p.png::$DATA"}, "'" + dir + "/p.png::$DATA' (-o)"},
      {{"patch", dir + "/patch.json::$DATA", "--trace"}, "'" + dir + "/patch.json::$DATA' (patch)"},
      {{"info", Shaper() + "::$DATA"}, "'" + Shaper() + "::$DATA' (library)"},
      {{"validate", Shaper(), "--level", "1", "--report", dir + "/r.xml:s"},
       "'" + dir + "/r.xml:s' (--report)"},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost(c.args);
#if defined(_WIN32)
    EXPECT_EQ(result.status, 1) << c.named << ": " << result.err;
    EXPECT_NE(result.err.find(c.named + " holds a ':', which on Windows names a stream of a file"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(Contents(tone), original) << c.named;
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"patch.json", "tone.wav"})) << c.named;
#else
    EXPECT_EQ(result.err.find("holds a ':'"), std::string::npos) << result.err;
#endif
  }
#if defined(_WIN32)
  // A drive letter at the start is no stream.
  const Outcome drive =
      Sehost({"generate", "sine", "--length", "0.01", "-o", "Z:" + dir + "/d.wav"});
  EXPECT_EQ(drive.status, 0) << drive.err;
  EXPECT_TRUE(Exists(dir + "/d.wav"));
  // Nor is one after the long-path prefix.
  std::string long_path = "\\\\?\\Z:" + dir + "/l.wav";
  std::replace(long_path.begin(), long_path.end(), '/', '\\');
  const Outcome prefixed = Sehost({"generate", "sine", "--length", "0.01", "-o", long_path});
  EXPECT_EQ(prefixed.status, 0) << prefixed.err;
  EXPECT_TRUE(Exists(dir + "/l.wav"));
  // The same prefix written with forward slashes.
  const Outcome forward =
      Sehost({"generate", "sine", "--length", "0.01", "-o", "//?/Z:" + dir + "/f.wav"});
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_TRUE(Exists(dir + "/f.wav"));
  // A drive with no directory after it names a place in that drive's current
  // directory: refused, nothing written there.
  for (const std::string &relative : {std::string("a:b.wav"), std::string("Z:r.wav")}) {
    const Outcome refused = Sehost({"generate", "sine", "--length", "0.01", "-o", relative});
    EXPECT_EQ(refused.status, 1) << relative;
    EXPECT_NE(refused.err.find("names a drive without a directory after it"), std::string::npos)
        << refused.err;
  }
  EXPECT_FALSE(Exists("a:b.wav"));
  EXPECT_FALSE(Exists("r.wav"));
#else
  const Outcome colon = Sehost({"generate", "sine", "--length", "0.01", "-o", dir + "/a:b.wav"});
  EXPECT_EQ(colon.status, 0) << colon.err;
  EXPECT_TRUE(Exists(dir + "/a:b.wav"));
#endif
}

// --- which existing file a result may replace ---------------------------------

// sehost's mark, read here on its own: a WAV's LIST/INFO chunk before its
// data holds "ISFT" and a text beginning "sehost"; a PNG holds, right after
// its header, the tEXt chunk "Software" = "sehost" (its CRC from zlib).
bool WavMarked(const std::string &bytes) {
  const size_t data = bytes.find("data", 12);
  const size_t isft = bytes.find("INFOISFT", 12);
  return isft != std::string::npos && isft < data && bytes.compare(isft - 8, 4, "LIST") == 0 &&
         bytes.compare(isft + 12, 7, "sehost ") == 0;
}
const std::string kPngMark("\x00\x00\x00\x0ftEXtSoftware\x00sehost"
                           "\xe3\x1b\x14\x28",
                           27);
bool PngMarked(const std::string &bytes) {
  return bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && bytes.compare(12, 4, "IHDR") == 0 &&
         bytes.compare(33, kPngMark.size(), kPngMark) == 0;
}

// A WAV file through libsndfile as another program writes it: without a
// software entry (as sehost did before its mark), or naming that program.
void WriteOtherWav(const std::string &path, const char *software) {
  SF_INFO info = {};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << path;
  if (software) {
    sf_set_string(file, SF_STR_SOFTWARE, software);
  }
  const short samples[64] = {1000, -1000};
  sf_write_short(file, samples, 64);
  sf_close(file);
}

// generate over each kind of existing file, without and with --overwrite:
// only sehost's own WAV is replaced without it.
TEST(SehostMarks, GenerateReplacesOnlySehostsOwnWavUnlessOverwrite) {
  const std::string dir = TestDir();
  ASSERT_EQ(Sehost({"generate", "sine", "-o", dir + "/own.wav", "--length", "0.01"}).status, 0);
  const std::string own = Contents(dir + "/own.wav");
  std::string huge_list = own;
  huge_list.replace(own.find("LIST") + 4, 4, "\xf0\xff\xff\xff");
  WriteOtherWav(dir + "/earlier.wav", nullptr);
  WriteOtherWav(dir + "/other.wav", "tapedeck 2.1");
  WriteWideWav(dir + "/handmade.wav", 2, 100);
  struct Case {
    const char *name;
    std::string bytes;
    bool own;
  } cases[] = {
      {"sehost's own", own, true},
      {"an earlier sehost's or another program's, no software entry",
       Contents(dir + "/earlier.wav"), false},
      {"naming another program", Contents(dir + "/other.wav"), false},
      {"a hand-made header", Contents(dir + "/handmade.wav"), false},
      {"sehost's, cut off", own.substr(0, 60), false},
      {"a PNG", std::string("\x89PNG\r\n\x1a\n", 8) + kPngMark, false},
      {"sehost's, with a LIST chunk of 4 GiB", huge_list, false},
  };
  for (const bool overwrite : {false, true}) {
    for (const Case &c : cases) {
      const std::string target = dir + "/target.wav";
      WriteText(target, c.bytes);
      std::vector<std::string> args = {"generate", "ramp", "-o", target, "--length", "0.02"};
      if (overwrite) {
        args.push_back("--overwrite");
      }
      const Outcome result = Sehost(args);
      const std::string label = std::string(c.name) + (overwrite ? ", --overwrite" : "");
      const bool replaced = c.own || overwrite;
      EXPECT_EQ(result.status, replaced ? 0 : 1) << label << ": " << result.err;
      const std::string now = Contents(target);
      EXPECT_EQ(now == c.bytes, !replaced) << label;
      EXPECT_TRUE(!replaced || WavMarked(now)) << label;
      if (!replaced) {
        EXPECT_NE(result.err.find("exists and is not sehost's own earlier WAV file"),
                  std::string::npos)
            << label << ": " << result.err;
        EXPECT_NE(result.err.find("not replaced (--overwrite replaces it)"), std::string::npos)
            << label << ": " << result.err;
      }
    }
  }
  // --overwrite still never replaces a directory or an input.
  fs::create_directory(dir + "/folder.wav");
  const Outcome folder = Sehost({"generate", "sine", "-o", dir + "/folder.wav", "--overwrite"});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("is a directory"), std::string::npos) << folder.err;
  WriteOtherWav(dir + "/in.wav", nullptr);
  const std::string input = Contents(dir + "/in.wav");
  const Outcome same =
      Sehost({"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/in.wav", "--overwrite"});
  EXPECT_EQ(same.status, 1);
  EXPECT_NE(same.err.find("is the same file as"), std::string::npos) << same.err;
  EXPECT_EQ(Contents(dir + "/in.wav"), input);
}

// Every WAV and PNG that a command writes carries the mark.
TEST(SehostMarks, EveryWavAndPngSehostWritesIsMarked) {
  const std::string dir = TestDir();
  std::string shaper = Shaper();
  std::replace(shaper.begin(), shaper.end(), '\\', '/');
  WriteText(dir + "/patch.json",
            "{\"length\": 0.05, \"instances\": [{\"name\": \"s\", \"library\": \"" + shaper +
                "\", \"pins\": {\"Signal In\": 0.1}}], "
                "\"outputs\": {\"out\": \"s.Signal Out\"}}");
  std::vector<std::vector<std::string>> commands = {
      {"generate", "pluck", "-o", dir + "/pluck.wav", "--length", "0.05"},
      {"render", Shaper(), "-i", dir + "/pluck.wav", "-o", dir + "/pcm24.wav", "--format", "pcm24"},
      {"render", Shaper(), "--length", "0.05", "-o", dir + "/pcm16.wav", "--format", "pcm16"},
      {"render", Shaper(), "--length", "0.05", "-o", dir + "/pcm32.wav", "--format", "pcm32"},
      {"patch", dir + "/patch.json", "-o", "out=" + dir + "/patch.wav"},
  };
#if !defined(_WIN32)
  for (std::vector<std::string> more : std::vector<std::vector<std::string>>{
           {"plot", dir + "/pluck.wav", "-o", dir + "/plot.png"},
           {"plot", "--transfer", Shaper(), "-o", dir + "/transfer.png"},
           {"render", Shaper(), "-i", dir + "/pluck.wav", "-o", dir + "/float.wav", "--plot",
            dir + "/render.png"},
           {"patch", dir + "/patch.json", "-o", "out=" + dir + "/patch2.wav", "--plot",
            dir + "/patch.png"}}) {
    commands.push_back(more);
  }
#endif
  for (const auto &args : commands) {
    for (int run = 0; run < 2; ++run) { // the second run replaces the first's files
      const Outcome result = Sehost(args);
      ASSERT_EQ(result.status, 0) << args[0] << ": " << result.err;
    }
  }
  int wavs = 0, pngs = 0;
  for (const std::string &name : Listing(dir)) {
    const std::string bytes = Contents(dir + "/" + name);
    const std::string extension = fs::path(name).extension().string();
    if (extension == ".wav") {
      ++wavs;
      EXPECT_TRUE(WavMarked(bytes)) << name;
    } else if (extension == ".png") {
      ++pngs;
      EXPECT_TRUE(PngMarked(bytes)) << name;
    }
  }
#if defined(_WIN32)
  EXPECT_EQ(wavs * 10 + pngs, 50);
#else
  EXPECT_EQ(wavs * 10 + pngs, 74);
#endif
}

#if !defined(_WIN32)
// plot over a PNG: only sehost's own is replaced without --overwrite.
TEST(SehostMarks, PlotReplacesOnlySehostsOwnPngUnlessOverwrite) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(500, 0.5f));
  ASSERT_EQ(Sehost({"plot", dir + "/in.wav", "-o", dir + "/own.png"}).status, 0);
  const std::string own = Contents(dir + "/own.png");
  ASSERT_TRUE(PngMarked(own));
  // The same picture without the mark: another program's, or an earlier sehost's.
  const std::string unmarked = own.substr(0, 33) + own.substr(33 + kPngMark.size());
  const struct {
    const char *name;
    std::string bytes;
    bool own;
  } cases[] = {
      {"sehost's own", own, true},
      {"a PNG without the mark", unmarked, false},
      {"sehost's, cut in the mark", own.substr(0, 40), false},
      {"a WAV of sehost's", Contents(dir + "/in.wav"), false},
  };
  for (const bool overwrite : {false, true}) {
    for (const auto &c : cases) {
      WriteText(dir + "/photo.png", c.bytes);
      std::vector<std::string> args = {"plot",    dir + "/in.wav", "-o", dir + "/photo.png",
                                       "--title", "another"};
      if (overwrite) {
        args.push_back("--overwrite");
      }
      const Outcome result = Sehost(args);
      const std::string label = std::string(c.name) + (overwrite ? ", --overwrite" : "");
      const bool replaced = c.own || overwrite;
      EXPECT_EQ(result.status, replaced ? 0 : 1) << label << ": " << result.err;
      EXPECT_EQ(Contents(dir + "/photo.png") == c.bytes, !replaced) << label;
      EXPECT_EQ(result.err.find("not replaced (--overwrite replaces it)") != std::string::npos,
                !replaced)
          << label << ": " << result.err;
    }
  }
  // --overwrite never writes through a link.
  fs::create_symlink(dir + "/own.png", dir + "/link.png");
  const Outcome link = Sehost({"plot", dir + "/in.wav", "-o", dir + "/link.png", "--overwrite"});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("symbolic link"), std::string::npos) << link.err;
  EXPECT_EQ(Contents(dir + "/own.png"), own);
}
#endif

#if !defined(_WIN32)
TEST(SehostFiles, LinksCountAsTheSameFile) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(300, 0.5f));
  const std::string original = Contents(dir + "/in.wav");
  fs::create_hard_link(dir + "/in.wav", dir + "/hard.wav");
  fs::create_symlink(dir + "/in.wav", dir + "/soft.wav");
  const std::vector<std::pair<std::string, std::string>> pairs = {{"in.wav", "hard.wav"},
                                                                  {"hard.wav", "in.wav"},
                                                                  {"in.wav", "soft.wav"},
                                                                  {"soft.wav", "in.wav"},
                                                                  {"soft.wav", "hard.wav"}};
  for (const auto &pair : pairs) {
    const Outcome result =
        Sehost({"render", Shaper(), "-i", dir + "/" + pair.first, "-o", dir + "/" + pair.second});
    EXPECT_EQ(result.status, 1) << pair.first << " -> " << pair.second;
    // A link as the output is refused as a link before its file is looked at.
    const bool link = pair.second == "soft.wav";
    EXPECT_NE(result.err.find(link ? "is a symbolic link" : "is the same file as"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(Contents(dir + "/in.wav"), original);
  }
  // A link to another file, even sehost's own earlier output, is not written
  // through: the link and its file stay as they are.
  WriteSignal(dir + "/old.wav", Noise(10, 0.5f));
  const std::string old = Contents(dir + "/old.wav");
  fs::create_symlink(dir + "/old.wav", dir + "/result.wav");
  EXPECT_EQ(Sehost({"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/result.wav"}).status,
            1);
  EXPECT_TRUE(fs::is_symlink(dir + "/result.wav"));
  EXPECT_EQ(Contents(dir + "/old.wav"), old);
}

TEST(SehostFiles, SpecialFilesAreRefusedNeverReplaced) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(300, 0.5f));
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", "/dev/null"}, "is a device"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", "/dev/full"}, "is a device"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "-o", dir + "/fifo"}, "is a FIFO"},
      {{"generate", "sine", "-o", "/dev/null"}, "is a device"},
      {{"plot", dir + "/in.wav", "-o", "/dev/null"}, "is a device"},
      // A FIFO without a writer: refused at once instead of hanging in open.
      {{"render", Shaper(), "-i", dir + "/fifo", "-o", dir + "/out.wav"}, "it is a FIFO"},
      {{"render", Shaper(), "-i", "/dev/zero", "-o", dir + "/out.wav"}, "it is a device"},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost(c.args);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  struct stat status;
  ASSERT_EQ(stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"fifo", "in.wav"}));
}

// The real executable, started with the arguments after it.
pid_t StartSehost(std::vector<std::string> args) {
  args.insert(args.begin(), SE_SEHOST_EXE);
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(&arg[0]);
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The signal that ended the process, or -1.
int EndingSignal(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) {
    return -1;
  }
  return WTERMSIG(status);
}

// The exit status of a process that ended by itself, or -1.
int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Stopped half-way, or crashed by its module: the temporary file goes with it.
TEST(SehostFiles, AnInterruptedOrCrashedRenderLeavesNoFile) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    const std::string dir = TestDir();
    const pid_t pid = StartSehost({"render", Shaper(), "--length", "86400", "--pin",
                                   "Signal In=0.5", "-o", dir + "/out.wav"});
    // Wait until the temporary file holds some audio, then stop the render.
    bool writing = false;
    for (int tries = 0; tries < 2000 && !writing; ++tries) {
      writing = OpenFileSize(pid, dir) > 100000;
      usleep(5000);
    }
    EXPECT_TRUE(writing) << "no temporary file grew";
    kill(pid, signal_number);
    EXPECT_EQ(EndingSignal(pid), signal_number);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{}) << "signal " << signal_number;
  }
  const std::string dir = TestDir();
  WriteSignal(dir + "/out.wav", Noise(10, 0.5f)); // an earlier result
  const std::string earlier = Contents(dir + "/out.wav");
  const pid_t pid = StartSehost(
      {"render", TestModulePath("faulty_crash"), "--length", "1", "-o", dir + "/out.wav"});
  // The module's crash ends only the render's child process.
  EXPECT_EQ(ExitStatus(pid), 1);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"out.wav"});
  EXPECT_EQ(Contents(dir + "/out.wav"), earlier);
}

// Texts given to plot reach gnuplot as quoted data, never as commands, and
// no shell sees the output path.
TEST(SehostPlot, NoTextBecomesACommand) {
  const std::string dir = TestDir();
  // Commands would run in the current directory: the marker is looked for there.
  const std::string marker = "sehost-injection-marker";
  fs::remove(marker);
  const std::string odd_name = dir + "/a\nsystem 'touch " + marker + "'\n#.wav";
  WriteSignal(dir + "/tone.wav", Noise(2000, 0.5f));
  WriteSignal(odd_name, Noise(2000, 0.5f));
  const std::vector<std::vector<std::string>> cases = {
      {"plot", dir + "/tone.wav", "-o", dir + "/x$(touch " + marker + ").png"},
      {"plot", dir + "/tone.wav", "-o", dir + "/x`touch " + marker + "`.png"},
      {"plot", dir + "/tone.wav", "-o", dir + "/t.png", "--title",
       "a\nsystem \"touch " + marker + "\"\n#"},
      {"plot", dir + "/tone.wav", "-o", dir + "/q.png", "--title",
       "it's ' . system(\"touch " + marker + "\") . '"},
      {"plot", odd_name, "-o", dir + "/n.png"},
  };
  for (const auto &args : cases) {
    const Outcome result = Sehost(args);
    EXPECT_EQ(result.status, 0) << args[3] << ": " << result.err;
    EXPECT_TRUE(Exists(args[3])) << args[3];
    EXPECT_FALSE(Exists(marker)) << args[3];
  }
  // Old helper files beside the picture are a user's files, left alone.
  WriteText(dir + "/p.png.gp", "user script");
  WriteText(dir + "/p.png.data0", "user data");
  ASSERT_EQ(Sehost({"plot", dir + "/tone.wav", "-o", dir + "/p.png"}).status, 0);
  EXPECT_EQ(Contents(dir + "/p.png.gp"), "user script");
  EXPECT_EQ(Contents(dir + "/p.png.data0"), "user data");
  // An empty file and a missing directory say so.
  WriteSignal(dir + "/empty.wav", {});
  Outcome result = Sehost({"plot", dir + "/empty.wav", "-o", dir + "/e.png"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("holds no frames"), std::string::npos) << result.err;
  result = Sehost({"plot", dir + "/tone.wav", "-o", dir + "/none/e.png"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("/none' of"), std::string::npos) << result.err;
}
#endif

} // namespace
