/*
 * Creates a new module project for `sehost new`: seven files of text, filled in from templates and
 * put into one directory. The templates are constants with @MARKER@ placeholders. ProjectFiles
 * chooses the identity code for the module revision, then replaces the markers with the name,
 * revision, SDK version and year, and touches no disk. NewModuleCommand reads the arguments,
 * checks all of them before it opens any output, and then passes each text to an OutputDirectory,
 * whose Commit must come last. Bad arguments end in NewUsage with the usage line, and failures in
 * writing end in Fail.
 */
#include "tools/sehost/commands/new/scaffold.h"

#include <time.h>

#include "tools/sehost/cli/command_status.h"
#include "tools/sehost/commands/new/scaffold_names.h"
#include "tools/sehost/escape/source_text.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/project_license.h" // generated from LICENSE

namespace sehost {

namespace {

// Printed below the message of each argument error, so a new option has to be added here as well
// as in the parser.
const char kNewUsage[] = "usage: sehost new NAME [--revision 1|2] [--dir DIR]\n";

// Replaces every occurrence of key, left to right. The key must not be empty: an empty one matches
// at every position and the loop would not end.
std::string Replace(std::string text, const std::string &key, const std::string &value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    // Goes on after the inserted text, so a value that contains its own key is not expanded again.
    // In "a@NAME@b" the match is at 1; with the value "Gain" the text becomes "aGainb" and the
    // search resumes at 5.
    at += value.size();
  }
  return text;
}

// The sources listed here and the test's file name must agree with the file names ProjectFiles
// gives, or the made project does not configure. MODULE_LIBRARY hands the test the path of the
// built library as a string literal.
const char kCMakeLists[] =
    R"(# SPDX-License-Identifier: MIT (see LICENSE; change both for other terms)
cmake_minimum_required(VERSION 3.20)
project(@NAME@ LANGUAGES CXX)

# The SDK's toolchain file (README.md) chooses the platform and finds the SDK.
find_package(SeSdk @VERSION@ REQUIRED)
se_add_module(@NAME@ REVISION @REVISION@ SOURCES @NAME@.cpp entry.cpp)

# The module's unit test, @NAME@_test.cpp, which ctest runs: the SDK's test
# host loads the built library through its `main`. GoogleTest is Debian's:
# libgtest-dev:i386 for linux-x86; for windows-x86 Debian ships its sources
# (googletest), built here. Without it the module builds, untested.
enable_testing()
if(NOT WIN32)
  find_package(GTest)
elseif(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest googletest EXCLUDE_FROM_ALL)
endif()
if(TARGET GTest::gtest_main)
  add_executable(@NAME@_test @NAME@_test.cpp)
  target_link_libraries(@NAME@_test PRIVATE SeSdk::host GTest::gtest_main)
  target_compile_definitions(@NAME@_test PRIVATE MODULE_LIBRARY="$<TARGET_FILE:@NAME@>")
  add_dependencies(@NAME@_test @NAME@)
  # On windows-x86 ctest runs it under wine (the toolchain file's emulator).
  add_test(NAME @NAME@ COMMAND @NAME@_test)
else()
  message(STATUS "GoogleTest not found (README.md): @NAME@ is built without its test")
endif()
)";

// Depends on kSource: the pin names must match its table, and the two expected statuses are what
// its OnPinUpdate sends at frames 0 and 16. The exact float comparison holds because 0.8f times
// 0.5f is a plain halving, which gives exactly 0.4f.
const char kTest[] = R"(// @NAME@'s unit test: the built library, loaded through its exported `main`
// by the SDK's test host (SeSdk::host), as the host application loads it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/test_host.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kBlock = 64;

TEST(@NAME@Test, OutIsInTimesGainFromTheFrameOfTheChange) {
  std::string error;
  std::unique_ptr<sehost::TestHost> host =
      sehost::TestHost::Open(MODULE_LIBRARY, kRate, kBlock, &error);
  ASSERT_TRUE(host) << error;
  const int32_t in = host->Pin("In");
  const int32_t out = host->Pin("Out");
  const int32_t gain = host->Pin("Gain");
  ASSERT_TRUE(in >= 0 && out >= 0 && gain >= 0) << "the pin table lacks In, Out or Gain";

  // A streaming input of 8 V (0.8), and the gain set to 0.5 at frame 16.
  float *in_samples = host->Buffer(in);
  for (int32_t k = 0; k < kBlock; ++k) {
    in_samples[k] = 0.8f;
  }
  host->PostStatus(0, in, StatusStreaming);
  host->PostFloat(16, gain, 0.5f);
  ASSERT_TRUE(host->Render(kBlock));

  // Gain 1 (the constructor's) before the change, 0.5 from its frame on.
  const float *out_samples = host->Buffer(out);
  for (int32_t k = 0; k < kBlock; ++k) {
    EXPECT_EQ(k < 16 ? 0.8f : 0.4f, out_samples[k]) << "frame " << k;
  }
  // The output streams as its input does, and says so again at the change.
  const std::vector<sehost::StatusReport> statuses = {{out, StatusStreaming, 0},
                                                      {out, StatusStreaming, 16}};
  EXPECT_EQ(statuses, host->Statuses());
}

} // namespace
)";

// The numbers in enum Pin are row numbers of kPins in kSource, so a new pin needs the same place
// in both. The declarations marker shares its line with GetPinProperties, so the text put there
// must bring its own indent and end with a newline.
const char kHeader[] =
    R"(// @NAME@: Out = In x Gain. One audio input, one audio output, one setting.
#pragma once

#include <stdint.h>

#include "SEModule_base.h"

class @NAME@ : public SEModule_base {
public:
  // Pin numbers, as the host addresses them.
  enum Pin { kInPin = 0, kOutPin = 1, kGainPin = 2 };

  explicit @NAME@(SEHostCallback callback);
  void OnPinUpdate(SEPin *pin) override;
  void Open() override;
@IDENTITY_DECLARATIONS@  bool GetPinProperties(int32_t index, SEPinProperties *properties) override;

  // Renders sampleFrames frames from buffer_offset of the pin buffers.
  void Process(int32_t buffer_offset, int32_t sampleFrames);

private:
  float *m_in;  // audio input: this block's buffer, written by the host
  float *m_out; // audio output: this block's buffer, written by the host
  float m_gain; // setting: stored by the frame on every update of kGainPin
};
)";

// GetPinProperties reads kPins and its local variables[] with the same index, so both must keep
// the same order and length. OnPinUpdate passes on the larger of the two statuses, which lets a
// gain change be reported even while the input itself is unchanged. Process adds buffer_offset to
// both pointers, since one block may be rendered in several pieces.
const char kSource[] = R"(#include "@NAME@.h"
@INCLUDES@
namespace {

@IDENTITY_TEXTS@
struct PinRow {
  const char *name;
  int32_t direction;
  int32_t datatype;
  const char *default_value;
};

// By pin index. An audio pin's default text is in volts ("0" = 0 V, "5" would
// be 0.5 on the pin); a setting's is its value ("1" is a gain of 1). The host
// sends each default as the pin's first update.
const PinRow kPins[] = {
    {"In", DirInput, DataAudio, "0"},
    {"Out", DirOutput, DataAudio, "0"},
    {"Gain", DirSetting, DataFloat, "1"},
};
constexpr uint32_t kPinCount = sizeof kPins / sizeof kPins[0];

} // namespace

@NAME@::@NAME@(SEHostCallback callback)
    : SEModule_base(callback), m_in(0), m_out(0), m_gain(1.0f) {}

@IDENTITY_FUNCTIONS@
bool @NAME@::GetPinProperties(int32_t index, SEPinProperties *properties) {
  // Negative indices wrap to large ones and end the table too.
  if (static_cast<uint32_t>(index) >= kPinCount) {
    return false;
  }
  void *const variables[] = {&m_in, &m_out, &m_gain};
  const PinRow &row = kPins[index];
  properties->variable_address = variables[index];
  properties->direction = row.direction;
  properties->datatype = row.datatype;
  properties->name = row.name;
  properties->default_value = row.default_value;
  return true;
}

void @NAME@::Open() {
  SetProcessFunction(&@NAME@::Process);
  SEModule_base::Open();
}

void @NAME@::OnPinUpdate(SEPin *) {
  // The output changes with the input, and once when the gain changes.
  int32_t status = GetPin(kInPin)->GetStatus();
  if (GetPin(kGainPin)->GetStatus() > status) {
    status = GetPin(kGainPin)->GetStatus();
  }
  GetPin(kOutPin)->SendStatus(SampleClock(), status);
}

// Nothing allocated, locked or thrown here, and the floating-point control
// state is left as the host set it.
void @NAME@::Process(int32_t buffer_offset, int32_t sampleFrames) {
  const float *in = m_in + buffer_offset;
  float *out = m_out + buffer_offset;
  const float gain = m_gain;
  for (int32_t k = 0; k < sampleFrames; ++k) {
    out[k] = in[k] * gain;
  }
}
)";

// Stands in for a marker at the start of a line, hence the leading spaces and the final newline.
const char kRevision2Declarations[] =
    "  bool GetModuleProperties(SEModuleProperties *properties) override;\n";
// Needs no length check like revision 1's: the functions below assign these arrays to the
// properties and copy nothing into a buffer of the host's. The arrays have static storage, so they
// outlive the call.
const char kRevision2Texts[] = R"(const char kName[] = @NAME_LITERAL@;
// Tells the host which module type this is. @ID_LITERAL@ is a placeholder,
// which validate warns of: give the module an id of your own (your name or
// domain and the module's), and keep it once the module is in use (saved
// patches refer to it).
const char kUniqueId[] = @ID_LITERAL@;
const char kAboutText[] = @ABOUT_LITERAL@;
)";
const char kRevision2Functions[] =
    R"(bool @NAME@::GetModuleProperties(SEModuleProperties *properties) {
  properties->name = kName;
  properties->unique_id = kUniqueId;
  properties->about_text = kAboutText;
  return true;
}
)";

// Two functions in place of GetModuleProperties. Neither carries an about text, so the
// @ABOUT_LITERAL@ marker does not occur in a revision 1 project.
const char kRevision1Declarations[] = "  bool GetName(char *name) override;\n"
                                      "  bool GetUniqueId(char *name) override;\n";
// sizeof counts the terminating NUL, so 18 characters give 19 and pass, while 19 characters give
// 20 and stop the build of the made project.
const char kRevision1Texts[] = R"(const char kName[] = @NAME_LITERAL@;
// Tells the host which module type this is. @ID_LITERAL@ is a placeholder,
// which validate warns of: give the module an id of your own (your name or
// domain and the module's), and keep it once the module is in use (saved
// patches refer to it).
const char kUniqueId[] = @ID_LITERAL@;
// The host passes buffers without a length: room for 18 characters and the NUL.
static_assert(sizeof kName <= 19 && sizeof kUniqueId <= 19,
              "revision-1 identity texts hold at most 18 characters");
)";
// The sizeof of each array includes its NUL, so the copy is terminated. memcpy is the reason why
// revision 1 sources get an extra include in ProjectFiles.
const char kRevision1Functions[] = R"(bool @NAME@::GetName(char *name) {
  memcpy(name, kName, sizeof kName);
  return true;
}

bool @NAME@::GetUniqueId(char *name) {
  memcpy(name, kUniqueId, sizeof kUniqueId);
  return true;
}
)";

// Kept apart from the module's own source; the SOURCES line in kCMakeLists names this file as
// entry.cpp.
const char kEntry[] = R"(// The library's export `main`: one @NAME@ per call.
#include "se_entry.h"

#include "@NAME@.h"

SE_MODULE_ENTRY(@NAME@)
)";

// @ID_LITERAL@ is filled in here too, so the guide shows the placeholder id just as it is written
// in the source.
const char kReadme[] = R"(# @NAME@

A module on revision @REVISION@ of the frame: Out = In x Gain, with one audio
input, one audio output and one setting. Made by `sehost new`; the guide to
the frame is `share/doc/SeSdk/writing-a-module.md` in the SDK.

## Build

Each platform has its own SDK archive (`se-sdk-@VERSION@-linux-x86.tar.gz`,
`se-sdk-@VERSION@-windows-x86.zip`). Set `SE_SDK_LINUX` and `SE_SDK_WINDOWS`
to the directories they unpack into (or the prefixes they are installed in);
the toolchain file of each finds its own SDK:

    cmake -S . -B build/linux-x86 \
      -DCMAKE_TOOLCHAIN_FILE=$SE_SDK_LINUX/lib/cmake/SeSdk/toolchain-linux-x86.cmake
    cmake --build build/linux-x86
    cmake -S . -B build/windows-x86 \
      -DCMAKE_TOOLCHAIN_FILE=$SE_SDK_WINDOWS/lib/cmake/SeSdk/toolchain-windows-x86.cmake
    cmake --build build/windows-x86

`build/windows-x86/@NAME@.dll` is the library for the host; it exports only
`main` and imports only KERNEL32.dll and msvcrt.dll.

## Test

`@NAME@_test.cpp` loads the built library through its `main` with the SDK's
test host, sends it a pin change and checks the output. It needs
GoogleTest (Debian: `libgtest-dev:i386` for linux-x86, `googletest` for
windows-x86; without them the project builds without its test), and wine to
run the DLL's test:

    ctest --test-dir build/linux-x86 --output-on-failure
    WINEDEBUG=-all ctest --test-dir build/windows-x86 --output-on-failure

## Validate

    $SE_SDK_LINUX/bin/sehost validate build/linux-x86/@NAME@.so
    WINEDEBUG=-all wine $SE_SDK_WINDOWS/bin/sehost.exe validate build/windows-x86/@NAME@.dll

## Render

    $SE_SDK_LINUX/bin/sehost generate sine -o tone.wav --length 2 --amp 0.5
    $SE_SDK_LINUX/bin/sehost render build/linux-x86/@NAME@.so -i tone.wav -o out.wav --pin Gain=0.5

The unique id in `@NAME@.cpp` is a placeholder, @ID_LITERAL@, which validate
warns of until you give the module an id of your own: do so before you ship it.
)";

// The current year, for the licence's copyright line.
std::string ThisYear() {
  // The year is taken in UTC, so around New Year it can differ from the local one.
  const time_t now = time(nullptr);
  struct tm parts = {};
#ifdef _WIN32
  // Microsoft's gmtime_s takes the result first, POSIX gmtime_r takes it last. Both fill the
  // caller's struct instead of a shared static one.
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  // tm_year counts from 1900: 124 means 2024.
  return std::to_string(1900 + parts.tm_year);
}

} // namespace

// Returns names relative to the project directory together with their finished texts. The name
// goes unescaped into file names, class names and CMake targets, so the caller must have checked
// it first.
std::vector<ProjectFile> ProjectFiles(const std::string &name, int revision) {
  // Any number but 1 gets the revision 2 parts, while @REVISION@ prints the number as given. The
  // caller therefore has to limit it to 1 or 2.
  const bool first = revision == 1;
  std::string source = kSource;
  // The identity parts go in before the loop below, because they contain @NAME@, @NAME_LITERAL@
  // and @ID_LITERAL@ themselves. Put in later, those markers would stay in the made source.
  source = Replace(source, "@INCLUDES@", first ? "\n#include <string.h>\n" : "");
  source = Replace(source, "@IDENTITY_TEXTS@", first ? kRevision1Texts : kRevision2Texts);
  source =
      Replace(source, "@IDENTITY_FUNCTIONS@", first ? kRevision1Functions : kRevision2Functions);
  const std::string header = Replace(kHeader, "@IDENTITY_DECLARATIONS@",
                                     first ? kRevision1Declarations : kRevision2Declarations);
  std::vector<ProjectFile> files = {{"CMakeLists.txt", kCMakeLists}, {name + ".h", header},
                                    {name + ".cpp", source},         {"entry.cpp", kEntry},
                                    {name + "_test.cpp", kTest},     {"README.md", kReadme},
                                    {"LICENSE", kProjectLicense}};
  // Each file gets every replacement; a marker that a text lacks changes nothing.
  for (ProjectFile &file : files) {
    // Texts go into the sources as literals, through the C++ escaper.
    file.text = Replace(file.text, "@NAME_LITERAL@", CppStringLiteral(name));
    file.text = Replace(file.text, "@ID_LITERAL@", CppStringLiteral(kPlaceholderUniqueId));
    // The about text holds a line break, which could not stand as it is inside an ordinary string
    // literal.
    file.text = Replace(file.text, "@ABOUT_LITERAL@",
                        CppStringLiteral(name + ": Out = In x Gain.\nVersion 1.0."));
    // Does not touch @NAME_LITERAL@, whatever the order: the closing @ is part of the key.
    file.text = Replace(file.text, "@NAME@", name);
    file.text = Replace(file.text, "@YEAR@", ThisYear());
    file.text = Replace(file.text, "@REVISION@", std::to_string(revision));
    // The made CMakeLists.txt thus asks find_package for the version of the SDK whose sehost made
    // it.
    file.text = Replace(file.text, "@VERSION@", SE_SDK_VERSION_TEXT);
  }
  return files;
}

namespace {

// Returns the usage status, so that callers can report and leave in one statement. The message may
// quote the user's arguments, hence TerminalText.
int NewUsage(std::ostream &err, const std::string &message) {
  err << "sehost: " << TerminalText(message) << "\n" << kNewUsage;
  return kUsage;
}

} // namespace

// Uses the same macro as @VERSION@ in the templates, so the printed version and the one in a made
// project agree.
std::string VersionText() { return std::string("sehost ") + SE_SDK_VERSION_TEXT + "\n"; }

// Returns 0 once the project is in place, kUsage for bad arguments, and Fail's status when writing
// fails. Nothing is written before all the arguments have passed their checks.
int NewModuleCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  std::vector<std::string> positional;
  // Kept as text so that only exactly "1" or "2" passes; "02" or "2x" is refused.
  std::string revision_text = "2";
  std::string dir = ".";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    std::string *target = nullptr;
    std::string option = arg;
    const size_t equals = arg.find('=');
    // Splits "--dir=out" into the option "--dir" and the value "out". The first '=' counts, so
    // "--dir=a=b" gives "a=b". A word without the leading "--" stays whole.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      option = arg.substr(0, equals);
    }
    if (option == "--revision") {
      target = &revision_text;
    } else if (option == "--dir") {
      target = &dir;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" and an empty argument do not come here: they count as positional and are left
      // to the name check.
      return NewUsage(err, "unknown option " + arg);
    } else {
      positional.push_back(arg);
      continue;
    }
    // "--dir=" gives an empty value, which the checks after the loop refuse. Without '=' the next
    // word is taken whatever it looks like, so "--dir --revision" names a directory "--revision".
    // When an option is repeated, the last value wins.
    if (equals != std::string::npos) {
      *target = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return NewUsage(err, "option " + option + " needs a value");
    }
  }
  if (positional.size() != 1) {
    return NewUsage(err, "new takes one module name");
  }
  if (revision_text != "1" && revision_text != "2") {
    return NewUsage(err, "--revision is 1 or 2, not \"" + revision_text + "\"");
  }
  // An empty dir would turn the path below into "/NAME", a directory in the file system's root.
  if (dir.empty()) {
    return NewUsage(err, "--dir needs a directory");
  }
  const int revision = revision_text == "1" ? 1 : 2;
  const std::string &name = positional[0];
  // An empty string means the name is accepted. This has to come before the name becomes part of a
  // path and of the generated code.
  const std::string problem = CheckModuleName(name, revision);
  if (!problem.empty()) {
    return NewUsage(err, problem);
  }

  // The project is built whole in a temporary directory and renamed into
  // place; an existing path of that name (a directory, a file, a link,
  // dangling or not) is never written into or through.
  const std::string project = dir + "/" + name;
  TargetRules rules;
  rules.make_parents = true; // --dir may name directories still to be made
  OutputDirectory writer;
  std::string error;
  // The path opened is the project's own directory, not --dir itself, so the files are added by
  // their bare names.
  if (!writer.Open({"--dir", project}, DirectoryKind::Project, rules, &error)) {
    return Fail(err, error);
  }
  // A failed AddFile returns without reaching Commit, so a partly filled project is not renamed
  // into place.
  for (const ProjectFile &file : ProjectFiles(name, revision)) {
    if (!writer.AddFile(file.name, file.text, false, &error)) {
      return Fail(err, error);
    }
  }
  if (!writer.Commit(&error)) {
    return Fail(err, error);
  }
  // Reported only after Commit has succeeded, so no "wrote" line names a file that is not in
  // place. The list is made again just for its names.
  for (const ProjectFile &file : ProjectFiles(name, revision)) {
    out << "wrote " << TerminalText(project + "/" + file.name) << "\n";
  }
  out << "module " << name << " on revision " << revision << ": see "
      << TerminalText(project + "/README.md") << " to build, validate and render it\n";
  return 0;
}

} // namespace sehost
