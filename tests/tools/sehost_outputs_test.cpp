// Every command that writes a file goes through the one writer: each one
// replaces its own earlier result, and refuses a read-only file, a file of
// the user's, its own input or library, and (POSIX) a symbolic link, leaving
// each of them as it was.
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/tools/sehost_test_support.h"

namespace {

using namespace setest;
namespace fs = std::filesystem;

struct Writer {
  const char *name;
  // The command line that writes `target`, reading `input` (a WAV file)
  // and `library` (a copy of the wave shaper).
  std::function<std::vector<std::string>(const std::string &target, const std::string &input,
                                         const std::string &library)>
      args;
  bool reads_input;   // the WAV file is an input that must never be the target
  bool reads_library; // so is the library
};

std::vector<Writer> Writers() {
  std::vector<Writer> writers = {
      {"render",
       [](const std::string &t, const std::string &in, const std::string &lib) {
         return std::vector<std::string>{"render", lib, "-i", in, "-o", t};
       },
       true, true},
      {"generate",
       [](const std::string &t, const std::string &, const std::string &) {
         return std::vector<std::string>{"generate", "sine", "-o", t, "--length", "0.01"};
       },
       false, false},
      {"validate --report",
       [](const std::string &t, const std::string &, const std::string &lib) {
         return std::vector<std::string>{"validate", lib, "--level", "1", "--report", t};
       },
       false, true},
  };
#if !defined(_WIN32)
  writers.push_back({"plot",
                     [](const std::string &t, const std::string &in, const std::string &) {
                       return std::vector<std::string>{"plot", in, "-o", t};
                     },
                     true, false});
#endif
  return writers;
}

TEST(SehostOutputs, EachCommandReplacesOnlyItsOwnWritableEarlierResult) {
  for (const Writer &w : Writers()) {
    const std::string dir = TestDir();
    const std::string in = dir + "/in.wav";
    WriteSignal(in, Noise(400, 0.5f));
    const std::string lib = dir + "/lib" + fs::path(Shaper()).extension().string();
    fs::copy_file(Shaper(), lib);
    const std::string own = dir + "/own.out";
    Outcome result = Sehost(w.args(own, in, lib));
    ASSERT_EQ(result.status, 0) << w.name << ": " << result.err;
    result = Sehost(w.args(own, in, lib));
    EXPECT_EQ(result.status, 0) << w.name << " over its own earlier result: " << result.err;

    struct Refused {
      std::string target;
      const char *message;
    };
    std::vector<Refused> refused;
    // A file of the user's.
    std::ofstream(dir + "/notes.out", std::ios::binary) << "my notes";
    refused.push_back({dir + "/notes.out", "not sehost's own earlier"});
    // Its own earlier result, made read-only.
    fs::copy_file(own, dir + "/readonly.out");
    fs::permissions(dir + "/readonly.out",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    refused.push_back({dir + "/readonly.out", "read-only"});
    if (w.reads_input) {
      refused.push_back({in, "same file as"});
    }
    if (w.reads_library) {
      refused.push_back({lib, "same file as"});
    }
#if !defined(_WIN32)
    fs::create_symlink(own, dir + "/link.out");
    refused.push_back({dir + "/link.out", "symbolic link"});
#endif
    for (const Refused &r : refused) {
      const std::string before = FileContents(r.target);
      result = Sehost(w.args(r.target, in, lib));
      EXPECT_NE(result.status, 0) << w.name << " -> " << r.target;
      EXPECT_NE(result.err.find(r.message), std::string::npos) << w.name << ": " << result.err;
      EXPECT_EQ(FileContents(r.target), before) << w.name << " -> " << r.target;
    }
    for (const std::string &name : Listing(dir)) {
      EXPECT_EQ(name.find(".sehost-"), std::string::npos) << w.name << " left " << name;
    }
    // Windows removes no read-only file: the next command's directory is this one.
    fs::permissions(dir + "/readonly.out", fs::perms::owner_write, fs::perm_options::add);
  }
}

// A project is written whole, once: never over an existing place.
TEST(SehostOutputs, NewWritesAProjectWholeAndNeverOverAnExistingOne) {
  const std::string dir = TestDir();
  Outcome result = Sehost({"new", "Gain", "--dir", dir + "/made/here"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(FileContents(dir + "/made/here/Gain/Gain.h").find("class Gain "), std::string::npos);
  EXPECT_EQ(Listing(dir + "/made/here/Gain"),
            (std::vector<std::string>{"CMakeLists.txt", "Gain.cpp", "Gain.h", "Gain_test.cpp",
                                      "LICENSE", "README.md", "entry.cpp"}));
  // The project's licence, in its CMake project and in a LICENSE of its own.
  EXPECT_EQ(FileContents(dir + "/made/here/Gain/CMakeLists.txt")
                .rfind("# SPDX-License-Identifier: MIT", 0),
            0u);
  EXPECT_NE(FileContents(dir + "/made/here/Gain/LICENSE").find("the authors of Gain\n"),
            std::string::npos);
  std::ofstream(dir + "/made/here/Gain/Gain.cpp", std::ios::binary) << "my edits";
  result = Sehost({"new", "Gain", "--dir", dir + "/made/here"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("exists already"), std::string::npos) << result.err;
  EXPECT_EQ(FileContents(dir + "/made/here/Gain/Gain.cpp"), "my edits");
  EXPECT_EQ(Listing(dir + "/made/here"), std::vector<std::string>{"Gain"});
}

} // namespace
