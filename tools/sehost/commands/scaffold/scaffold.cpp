/*
 * Generates a small module project from text templates built into the program. NewModuleCommand
 * reads the arguments, has CheckModuleName vet the name, lets ProjectFiles fill in the templates
 * in memory, and looks for existing files before it writes the first one. The name must be vetted
 * beforehand because it goes unescaped into file names, a class name, a CMake target and string
 * literals. The two revisions differ in how the module hands over its identity texts, and those
 * pieces are swapped in through placeholders. The exit code is 2 for wrong arguments, 1 for
 * trouble with the file system and 0 on success.
 */
#include "tools/sehost/commands/scaffold/scaffold.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace sehost {

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

const char kNewUsage[] = "usage: sehost new NAME [--revision 1|2] [--dir DIR]\n";

// Revision-1 hosts give identity texts a buffer of 18 characters and the NUL;
// the scaffold uses the name as both texts.
constexpr size_t kRevision1TextLimit = 18;

// Words the name cannot be: C++ keywords, CMake's own targets, and the
// frame's names.
const std::set<std::string> &ReservedNames() {
  // Built on the first call and kept. Names are compared whole and with case, so "class" is
  // refused and "Class" is accepted.
  static const std::set<std::string> kNames = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
      "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
      "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
      "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
      "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // CMake's targets
      "all", "clean", "depend", "edit_cache", "help", "install", "list_install_components",
      "package", "package_source", "rebuild_cache", "test",
      // the export and the frame
      "main", "SEModule_base", "SEPin", "SeEvent", "SEHostRecord", "SEHostCallback",
      "SEModuleProperties", "SEPinProperties", "SEDeferredCall", "SEProcessFunction"};
  return kNames;
}

// Counts _ as a letter, so a name such as "_amp" passes the first-letter test and is refused later
// with the message that fits it. The plain ranges keep the answer independent of the locale.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The search goes on behind the inserted value, so a value that contains the key is not expanded
// again and the loop ends. With "x@NAME@y@NAME@" and the value "Amp", the first match is at 1, the
// search resumes at 4 and finds the second at 5. The key must not be empty, since find would match
// it at every position.
std::string Replace(std::string text, const std::string &key, const std::string &value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
  return text;
}

// The templates are mostly raw strings: whatever stands inside one, comments included, ends up in
// the user's project, and a closing parenthesis followed by a quote would end it early. @NAME@
// becomes the CMake target here, which is why CheckModuleName refuses names such as "all" and
// "test".
const char kCMakeLists[] = R"(cmake_minimum_required(VERSION 3.20)
project(@NAME@ LANGUAGES CXX)

# The SDK's toolchain file (README.md) chooses the platform and finds the SDK.
find_package(SeSdk @VERSION@ REQUIRED)
se_add_module(@NAME@ REVISION @REVISION@ SOURCES @NAME@.cpp entry.cpp)
)";

// @IDENTITY_DECLARATIONS@ shares its line with GetPinProperties, so the text put there must bring
// its own indentation and end in a newline.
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

// The Pin enum in kHeader, the rows of kPins and the addresses in variables[] go by the same
// index, so a pin added, removed or moved has to change in all three. In the index check, -1
// becomes 4294967295, which is not below the pin count of 3, so the table ends there as it does
// for index 3.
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

const char kRevision2Declarations[] =
    "  bool GetModuleProperties(SEModuleProperties *properties) override;\n";
// Being raw, the \n in kAboutText reaches the generated source as a backslash and an n, and
// becomes a line break when the user compiles it.
const char kRevision2Texts[] = R"(const char kName[] = "@NAME@";
// Tells the host which module type this is: make it your own, and keep it
// once the module is in use (saved patches refer to it).
const char kUniqueId[] = "@NAME@";
const char kAboutText[] = "@NAME@: Out = In x Gain.\nVersion 1.0.";
)";
// Hands out pointers to constants of the generated file instead of filling a buffer, so the
// 18-character limit is not applied to revision 2.
const char kRevision2Functions[] =
    R"(bool @NAME@::GetModuleProperties(SEModuleProperties *properties) {
  properties->name = kName;
  properties->unique_id = kUniqueId;
  properties->about_text = kAboutText;
  return true;
}
)";

// Ordinary literals, unlike the raw templates, so each \n here is a real line break in the
// generated header.
const char kRevision1Declarations[] = "  bool GetName(char *name) override;\n"
                                      "  bool GetUniqueId(char *name) override;\n";
// CheckModuleName limits the name when the project is made; the static_assert keeps the limit when
// the user later edits the texts. sizeof counts the NUL, so 18 characters give 19 and pass.
const char kRevision1Texts[] = R"(const char kName[] = "@NAME@";
// Tells the host which module type this is: make it your own, and keep it
// once the module is in use (saved patches refer to it).
const char kUniqueId[] = "@NAME@";
// The host passes buffers without a length: room for 18 characters and the NUL.
static_assert(sizeof kName <= 19 && sizeof kUniqueId <= 19,
              "revision-1 identity texts hold at most 18 characters");
)";
// sizeof takes the NUL along, so the host gets a terminated text. memcpy needs string.h, which
// ProjectFiles includes for this revision.
const char kRevision1Functions[] = R"(bool @NAME@::GetName(char *name) {
  memcpy(name, kName, sizeof kName);
  return true;
}

bool @NAME@::GetUniqueId(char *name) {
  memcpy(name, kUniqueId, sizeof kUniqueId);
  return true;
}
)";

const char kEntry[] = R"(// The library's export `main`: one @NAME@ per call.
#include "se_entry.h"

#include "@NAME@.h"

SE_MODULE_ENTRY(@NAME@)
)";

// The commands depend on the other templates: `--pin Gain=0.5` names a row of kPins in kSource,
// and the library paths use the target name from kCMakeLists. Renaming either means changing this
// text too.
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

## Validate

    $SE_SDK_LINUX/bin/sehost validate build/linux-x86/@NAME@.so
    WINEDEBUG=-all wine $SE_SDK_WINDOWS/bin/sehost.exe validate build/windows-x86/@NAME@.dll

## Render

    $SE_SDK_LINUX/bin/sehost generate sine -o tone.wav --length 2 --amp 0.5
    $SE_SDK_LINUX/bin/sehost render build/linux-x86/@NAME@.so -i tone.wav -o out.wav --pin Gain=0.5

Before you ship it, give the module a unique id of your own in `@NAME@.cpp`.
)";

// `name` is relative to the project directory; `text` is written out as it stands once
// ProjectFiles has filled it in.
struct ProjectFile {
  std::string name;
  std::string text;
};

// The identity pieces must go in before the loop at the end, because they hold @NAME@ themselves;
// with the name replaced first, that placeholder would be left in the generated source.
std::vector<ProjectFile> ProjectFiles(const std::string &name, int revision) {
  const bool first = revision == 1;
  std::string source = kSource;
  // The placeholder has a line to itself: revision 1 turns it into the include between two blank
  // lines, revision 2 into a single blank line.
  source = Replace(source, "@INCLUDES@", first ? "\n#include <string.h>\n" : "");
  source = Replace(source, "@IDENTITY_TEXTS@", first ? kRevision1Texts : kRevision2Texts);
  source =
      Replace(source, "@IDENTITY_FUNCTIONS@", first ? kRevision1Functions : kRevision2Functions);
  const std::string header = Replace(kHeader, "@IDENTITY_DECLARATIONS@",
                                     first ? kRevision1Declarations : kRevision2Declarations);
  std::vector<ProjectFile> files = {{"CMakeLists.txt", kCMakeLists},
                                    {name + ".h", header},
                                    {name + ".cpp", source},
                                    {"entry.cpp", kEntry},
                                    {"README.md", kReadme}};
  // Each file goes through the same three replacements, and a text without a key stays unchanged.
  // A vetted name holds no @, so inserting it cannot create a new placeholder.
  for (ProjectFile &file : files) {
    file.text = Replace(file.text, "@NAME@", name);
    file.text = Replace(file.text, "@REVISION@", std::to_string(revision));
    file.text = Replace(file.text, "@VERSION@", SE_SDK_VERSION_TEXT);
  }
  return files;
}

// Returns the exit code, so that a caller can report and leave in one statement.
int Usage(std::ostream &err, const std::string &message) {
  err << "sehost: " << message << "\n" << kNewUsage;
  return kUsage;
}

} // namespace

std::string VersionText() { return std::string("sehost ") + SE_SDK_VERSION_TEXT + "\n"; }

// Returns the reason for refusing the name, or an empty string when it can be used. The tests run
// from general to specific and the first failure is reported: "2amp" fails on its first character,
// "my-amp" on the hyphen, "a__b" on the double underscore and "test" as a CMake target.
std::string CheckModuleName(const std::string &name, int revision) {
  if (name.empty()) {
    return "the module name is empty";
  }
  // The empty name has been turned away above, so name[0] is a real character.
  if (!IsLetter(name[0])) {
    return "the module name \"" + name + "\" must start with a letter";
  }
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c)) {
      return "the module name \"" + name +
             "\" may hold only letters, digits and _ (it names the class, the target and the "
             "library)";
    }
  }
  if (name[0] == '_' || name.find("__") != std::string::npos) {
    return "the module name \"" + name +
           "\" starts with _ or holds __, which C++ keeps for the compiler";
  }
  if (ReservedNames().count(name) != 0) {
    return "the module name \"" + name + "\" is a C++ keyword, a CMake target or a frame name";
  }
  // size() leaves out the NUL, so 18 characters pass and 19 are refused.
  if (revision == 1 && name.size() > kRevision1TextLimit) {
    return "the module name \"" + name + "\" has " + std::to_string(name.size()) +
           " characters; revision-1 identity texts hold at most 18";
  }
  return "";
}

// The loop starts at 1, so args[0] is skipped. Options may come before or after the name, and when
// one is repeated the last value counts.
int NewModuleCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  std::vector<std::string> positional;
  std::string revision_text = "2";
  std::string dir = ".";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    std::string *target = nullptr;
    std::string option = arg;
    const size_t equals = arg.find('=');
    // Splits "--revision=1" into the option and its value; without an equals sign `option` stays
    // the whole argument and the value is taken from the next one.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      option = arg.substr(0, equals);
    }
    if (option == "--revision") {
      target = &revision_text;
    } else if (option == "--dir") {
      target = &dir;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here: it counts as a positional argument, and CheckModuleName then
      // refuses it as a name.
      return Usage(err, "unknown option " + arg);
    } else {
      positional.push_back(arg);
      continue;
    }
    // The value starts behind the first equals sign, so "--dir=a=b" gives "a=b" and "--dir=" gives
    // an empty text, which is refused below. In the separate form ++i steps over the value, so it
    // is not read again as the module name.
    if (equals != std::string::npos) {
      *target = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return Usage(err, "option " + option + " needs a value");
    }
  }
  if (positional.size() != 1) {
    return Usage(err, "new takes one module name");
  }
  // Compared as text, so "02" is refused as well and the conversion below has just two cases to
  // tell apart.
  if (revision_text != "1" && revision_text != "2") {
    return Usage(err, "--revision is 1 or 2, not \"" + revision_text + "\"");
  }
  if (dir.empty()) {
    return Usage(err, "--dir needs a directory");
  }
  const int revision = revision_text == "1" ? 1 : 2;
  const std::string &name = positional[0];
  const std::string problem = CheckModuleName(name, revision);
  if (!problem.empty()) {
    return Usage(err, problem);
  }

  const std::filesystem::path project = std::filesystem::path(dir) / name;
  const std::vector<ProjectFile> files = ProjectFiles(name, revision);
  std::error_code code;
  // The whole list is checked before the first write, so a clash on the last file still leaves an
  // existing project as it was. A directory that exists without these files is accepted. An error
  // while looking also stops the command.
  for (const ProjectFile &file : files) {
    if (std::filesystem::exists(project / file.name, code) || code) {
      err << "sehost: " << (project / file.name).string()
          << " exists already; nothing was written (choose another name or --dir)\n";
      return kFailure;
    }
  }
  // Makes missing parents too. The error code decides rather than the return value, which is false
  // as well when the directory is already there.
  std::filesystem::create_directories(project, code);
  if (code) {
    err << "sehost: cannot make " << project.string() << ": " << code.message() << "\n";
    return kFailure;
  }
  for (const ProjectFile &file : files) {
    const std::filesystem::path path = project / file.name;
    // Binary mode keeps the line ends as \n on Windows too, so the files are the same on each
    // platform.
    std::ofstream stream(path, std::ios::binary);
    stream << file.text;
    // Closing flushes what is still buffered, so a full disk shows in the test below; a failed
    // open shows there too. The "wrote" line is printed only after that test.
    stream.close();
    if (!stream) {
      err << "sehost: cannot write " << path.string() << "\n";
      return kFailure;
    }
    out << "wrote " << path.string() << "\n";
  }
  out << "module " << name << " on revision " << revision << ": see "
      << (project / "README.md").string() << " to build, validate and render it\n";
  return 0;
}

} // namespace sehost
