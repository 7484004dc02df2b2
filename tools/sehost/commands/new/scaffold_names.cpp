#include "tools/sehost/commands/new/scaffold_names.h"

#include <ctype.h>

#include <iterator>
#include <set>
#include <vector>

#include "tools/sehost/commands/new/scaffold.h"
#include "tools/sehost/escape/terminal.h"

namespace sehost {

namespace {

// Revision-1 hosts give identity texts a buffer of 18 characters and the NUL;
// the scaffold uses the name as both texts.
constexpr size_t kRevision1TextLimit = 18;

// C++ keywords (those of C++20 too, so that the project builds with a later
// standard) and alternative tokens.
const char *const kKeywords[] = {"alignas",       "alignof",     "and",
                                 "and_eq",        "asm",         "auto",
                                 "bitand",        "bitor",       "bool",
                                 "break",         "case",        "catch",
                                 "char",          "char8_t",     "char16_t",
                                 "char32_t",      "class",       "compl",
                                 "concept",       "const",       "consteval",
                                 "constexpr",     "constinit",   "const_cast",
                                 "continue",      "co_await",    "co_return",
                                 "co_yield",      "decltype",    "default",
                                 "delete",        "do",          "double",
                                 "dynamic_cast",  "else",        "enum",
                                 "explicit",      "export",      "extern",
                                 "false",         "float",       "for",
                                 "friend",        "goto",        "if",
                                 "inline",        "int",         "long",
                                 "mutable",       "namespace",   "new",
                                 "noexcept",      "not",         "not_eq",
                                 "nullptr",       "operator",    "or",
                                 "or_eq",         "private",     "protected",
                                 "public",        "register",    "reinterpret_cast",
                                 "requires",      "return",      "short",
                                 "signed",        "sizeof",      "static",
                                 "static_assert", "static_cast", "struct",
                                 "switch",        "template",    "this",
                                 "thread_local",  "throw",       "true",
                                 "try",           "typedef",     "typeid",
                                 "typename",      "union",       "unsigned",
                                 "using",         "virtual",     "void",
                                 "volatile",      "wchar_t",     "while",
                                 "xor",           "xor_eq",      "module"};

// Macros both compilers predefine in their GNU modes (CMake's default), and
// names of the C library the frame's headers bring in.
const char *const kLanguageNames[] = {
    "linux",    "unix",     "i386",     "WIN32",     "WINNT",       "NULL",
    "std",      "offsetof", "size_t",   "ptrdiff_t", "max_align_t", "nullptr_t",
    "int8_t",   "int16_t",  "int32_t",  "int64_t",   "uint8_t",     "uint16_t",
    "uint32_t", "uint64_t", "intptr_t", "uintptr_t", "intmax_t",    "uintmax_t"};

// What the frame's headers declare that a class of the same name collides
// with: types, enumerators, macros and the members the frame's own inline
// code uses (each checked by compiling the scaffold under that name).
const char *const kFrameNames[] = {"DataAudio",
                                   "DataBool",
                                   "DataFloat",
                                   "DataInt16",
                                   "DataViaHost",
                                   "DirInput",
                                   "DirOutput",
                                   "DirSetting",
                                   "DispatchAddEvent",
                                   "DispatchClose",
                                   "DispatchGetModuleProperties",
                                   "DispatchGetName",
                                   "DispatchGetPinProperties",
                                   "DispatchGetUniqueId",
                                   "DispatchOpen",
                                   "DispatchQueueEmpty",
                                   "DispatchResume",
                                   "DispatchSetBlockSize",
                                   "DispatchSetSampleRate",
                                   "EventDeferredCall",
                                   "EventMessage",
                                   "EventPinUpdate",
                                   "GetHostRecord",
                                   "GetModuleProperties",
                                   "GetPin",
                                   "GetPinProperties",
                                   "HostApplyPinValue",
                                   "HostGetSampleClock",
                                   "HostPinBlockStart",
                                   "HostPinCount",
                                   "HostPinQuery",
                                   "HostPinStatus",
                                   "HostPinStatusAlt",
                                   "HostRequestSleep",
                                   "OnPinUpdate",
                                   "Open",
                                   "SEDeferredCall",
                                   "SEDispatchOp",
                                   "SEDispatcherFunction",
                                   "SEHostCallback",
                                   "SEHostOp",
                                   "SEHostRecord",
                                   "SEMainFunction",
                                   "SEModuleProperties",
                                   "SEModule_base",
                                   "SEPin",
                                   "SEPinDatatype",
                                   "SEPinDirection",
                                   "SEPinProperties",
                                   "SEPinStatus",
                                   "SEProcessFunction",
                                   "SESubProcessFunction",
                                   "SE_CDECL",
                                   "SE_ENTRY_DECLARATION",
                                   "SE_ENTRY_MARKER",
                                   "SE_HOST_RECORD_MAGIC",
                                   "SE_MODULE_ENTRY",
                                   "SE_STATIC_ASSERT",
                                   "SampleClock",
                                   "SeEvent",
                                   "SeEventType",
                                   "SetProcessFunction",
                                   "StatusChangedOnce",
                                   "StatusSteady",
                                   "StatusStreaming",
                                   "se_module_main"};
// The same, of revision 1's frame only.
const char *const kRevision1FrameNames[] = {"SEModuleFunction"};

// Names compared without case, with the reason each is refused: CMake's
// reserved targets (Visual Studio's project files differ in case only on
// file systems that ignore it), the project's own files and the frame's
// headers that the sources include by quotes (a project file of that name
// would be found first), and Windows device names, which no file may have.
struct CaseBlindList {
  std::vector<std::string> names;
  const char *reason;
};

const CaseBlindList kCaseBlindLists[] = {
    {{"all", "all_build", "zero_check", "run_tests", "install", "preinstall", "package",
      "package_source", "clean", "help", "test", "depend", "edit_cache", "rebuild_cache",
      "list_install_components"},
     "is, in some case, a target that CMake keeps for itself"},
    {{"entry", "se_entry", "se_abi", "semodule_base"},
     "would give a file that is, in some case, one of the project's or the frame's own"},
    {{"gtest", "gtest_main", "gmock", "gmock_main"},
     "is, in some case, a target of GoogleTest, which the project's test builds with it"},
    {{"con",  "prn",  "aux",  "nul",  "com0", "com1", "com2", "com3",
      "com4", "com5", "com6", "com7", "com8", "com9", "lpt0", "lpt1",
      "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"},
     "is, in some case, a Windows device name, which no file may have"},
};

// Identifiers in the scaffold's code (comments and strings left out) that a
// class of that name would collide with; locals and parameters that a class
// name merely hides compile and are not among them.
const char *const kScaffoldLocals[] = {"in",
                                       "out",
                                       "gain",
                                       "k",
                                       "row",
                                       "variables",
                                       "status",
                                       "index",
                                       "properties",
                                       "name",
                                       "buffer_offset",
                                       "sampleFrames",
                                       "process",
                                       "direction",
                                       "datatype",
                                       "default_value",
                                       "variable_address",
                                       "about_text",
                                       "unique_id",
                                       "pin",
                                       "GetStatus",
                                       "SendStatus",
                                       "override"};

std::string Lower(const std::string &text) {
  std::string lower = text;
  for (char &c : lower) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Identifiers of C++ source text, with comments, string and character
// literals and preprocessor lines left out.
void AddIdentifiers(const std::string &text, std::set<std::string> *names) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (text.compare(i, 2, "//") == 0 || (c == '#' && (i == 0 || text[i - 1] == '\n'))) {
      while (i < text.size() && text[i] != '\n') {
        ++i;
      }
    } else if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        i += text[i] == '\\';
      }
      ++i;
    } else if (IsLetter(c)) {
      const size_t start = i;
      while (i < text.size() && (IsLetter(text[i]) || IsDigit(text[i]))) {
        ++i;
      }
      names->insert(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
}

std::set<std::string> ReservedNamesOf(int revision) {
  std::set<std::string> all;
  // A placeholder that is no identifier: the module's own name is left out.
  // The unit test is a program of its own that never sees the module's class.
  for (const ProjectFile &file : ProjectFiles("\x01", revision)) {
    const size_t dot = file.name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : file.name.substr(dot);
    if ((extension == ".h" || extension == ".cpp") && file.name != "\x01_test.cpp") {
      AddIdentifiers(file.text, &all);
    }
  }
  for (const char *local : kScaffoldLocals) {
    all.erase(local);
  }
  all.insert(std::begin(kKeywords), std::end(kKeywords));
  all.insert(std::begin(kLanguageNames), std::end(kLanguageNames));
  all.insert(std::begin(kFrameNames), std::end(kFrameNames));
  if (revision == 1) {
    all.insert(std::begin(kRevision1FrameNames), std::end(kRevision1FrameNames));
  }
  return all;
}

const std::set<std::string> &ReservedNames(int revision) {
  static const std::set<std::string> first = ReservedNamesOf(1);
  static const std::set<std::string> second = ReservedNamesOf(2);
  return revision == 1 ? first : second;
}

// The reason a name is refused whatever its case, or null.
const char *CaseBlindReason(const std::string &name) {
  const std::string lower = Lower(name);
  for (const CaseBlindList &list : kCaseBlindLists) {
    for (const std::string &reserved : list.names) {
      if (lower == reserved) {
        return list.reason;
      }
    }
  }
  return nullptr;
}

} // namespace

std::string CheckModuleName(const std::string &name, int revision) {
  const std::string shown = "the module name \"" + TerminalText(name) + "\"";
  if (name.empty()) {
    return "the module name is empty";
  }
  if (!IsLetter(name[0])) {
    return shown + " must start with a letter";
  }
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c)) {
      return shown + " may hold only letters, digits and _ (it names the class, the target and the "
                     "library)";
    }
  }
  if (name[0] == '_' || name.find("__") != std::string::npos) {
    return shown + " starts with _ or holds __, which C++ keeps for the compiler";
  }
  if (name.size() > kMaxModuleName) {
    return shown + " is longer than " + std::to_string(kMaxModuleName) + " characters";
  }
  if (ReservedNames(revision).count(name) != 0) {
    return shown +
           " is a C++ keyword, a predefined macro, or a name the frame or the scaffold's code "
           "uses: its project would not build";
  }
  if (const char *reason = CaseBlindReason(name)) {
    return shown + " " + reason;
  }
  if (revision == 1 && name.size() > kRevision1TextLimit) {
    return shown + " has " + std::to_string(name.size()) +
           " characters; revision-1 identity texts hold at most 18";
  }
  return "";
}

} // namespace sehost
