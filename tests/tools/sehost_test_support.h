// Helpers of the sehost tests: the command line run in-process, a fresh
// directory per test, WAV files in and out.
#pragma once

#include <ctype.h>
#include <math.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "tests/support/test_support.h"
#include "tests/waveshaper/reference_shaper.h"
#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/cli.h"
#include "tools/sehost/sandbox/child_process.h"

namespace setest {

constexpr double kSehostRate = 44100.0;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome Sehost(const std::vector<std::string> &args) {
  // Windows starts the real executable for render and for every check.
  sehost::SetToolExecutable(SE_SEHOST_EXE);
  std::ostringstream out;
  std::ostringstream err;
  const int status = sehost::RunTool(args, out, err);
  return {status, out.str(), err.str()};
}

// The wave-shaper's curve, from the module's one reference.
inline float Shaped(float in, float shape, float limit) {
  return sereference::ShapedSample(in, shape, limit);
}

inline std::string Delay() { return DistPath("se_echoline"); }
inline std::string Shaper() { return DistPath("Module"); }

// A fresh directory per test for its files.
inline std::string TestDir() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char &c : name) {
    c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  const std::string dir = std::string(SE_TOOLS_TEST_DIR) + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void WriteSignal(const std::string &path, const std::vector<float> &samples,
                        double rate = kSehostRate) {
  std::string error;
  ASSERT_TRUE(sehost::WriteWav(path, samples, rate, sehost::WavFormat::Float32, &error)) << error;
}

inline std::vector<float> ReadSignal(const std::string &path) {
  sehost::Audio audio;
  std::string error;
  EXPECT_TRUE(sehost::ReadWav(path, &audio, &error)) << error;
  return audio.samples;
}

// A WAV file's samples as they are, channels interleaved.
inline std::vector<float> ReadFrames(const std::string &path, int *channels) {
  sehost::WavReader reader;
  std::string error;
  EXPECT_TRUE(reader.Open(path, &error)) << error;
  *channels = reader.channels();
  std::vector<float> samples(static_cast<size_t>(reader.frames() * reader.channels()));
  reader.ReadFrames(samples.data(), reader.frames());
  return samples;
}

inline std::vector<float> Noise(size_t frames, float amplitude) {
  std::vector<float> samples(frames);
  uint32_t state = 1;
  for (float &sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return samples;
}

inline bool Exists(const std::string &path) { return std::filesystem::exists(path); }

// The names in a directory, sorted.
// A file's bytes, empty when it cannot be read.
inline std::string FileContents(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> Listing(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

#if defined(__linux__)
// The size of the largest file in dir that the process holds open, named
// or not (its descriptors in /proc): how far a render's temporary file is.
inline off_t OpenFileSize(pid_t pid, const std::string &dir) {
  const std::string prefix = std::filesystem::canonical(dir).string() + "/";
  off_t largest = 0;
  std::error_code code;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", code)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), code).string();
    struct stat info;
    if (!code && target.compare(0, prefix.size(), prefix) == 0 &&
        stat(entry.path().c_str(), &info) == 0) {
      largest = std::max(largest, info.st_size);
    }
  }
  return largest;
}
#endif

} // namespace setest
