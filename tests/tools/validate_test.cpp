// sehost validate against one faulty module per mistake: each must get its
// verdict line, a summary and the exit status, whatever the module does to
// the process it runs in.
#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"
#include "tools/sehost/cli/cli.h"
#include "tools/sehost/sandbox/child_process.h"

namespace {

using setest::DistPath;
using setest::TestModulePath;

// One finished run of the tool: the exit status RunTool returned and the text it wrote to each
// stream. The validate tests read verdicts from out, while render's failure message is looked for
// in err.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Calls RunTool inside the test program, with string streams in place of the console, so no shell
// splits or quotes the arguments. The list begins with the command itself ("validate", "render"),
// without a program name in front. Setting the executable again on each call lets a test run alone
// or in another order.
Outcome Sehost(std::vector<std::string> args) {
  // Windows starts the real executable for every check.
  sehost::SetToolExecutable(SE_SEHOST_EXE);
  std::ostringstream out;
  std::ostringstream err;
  const int status = sehost::RunTool(args, out, err);
  return {status, out.str(), err.str()};
}

#if defined(_WIN32)
// Cause texts are fragments: the tests put " during SubProcess" or another call behind them, and
// "the module " in front where the whole message counts. The same fault reads differently per
// platform, so expectations use these constants rather than a literal.
const std::string kSegv = "crashed (0xC0000005 access violation)";
// The DLL's own C++ runtime finds no handler and ends the process.
const std::string kThrown = "threw a C++ exception (std::runtime_error: no audio device)";
#else
const std::string kSegv = "crashed (SIGSEGV)";
// Unwound into sehost, which catches it.
const std::string kThrown = "threw a C++ exception (std::runtime_error: no audio device)";
#endif
#if defined(_WIN32)
// The wording of a failed load depends on the platform's loader, and so does the suffix of the
// library, hence one text for each side.
const std::string kMissing = "(the system cannot find se_absent.dll, which the library imports)";
#else
const std::string kMissing = "se_absent.so: cannot open shared object file";
#endif

// One faulty module and what its report must say. The line is matched as a prefix and the reason
// is then searched in that same line, so a right cause reported under the wrong check still fails
// the case.
struct Case {
  const char *module;
  // It is 1 for the FAIL rows and 0 for PASS and WARN rows: a warning alone does not make validate
  // fail.
  int status;         // the exit status validate must give
  std::string line;   // the start of the verdict line: verdict and check
  std::string reason; // a fragment of the same line: the cause
};

// valgrind loads its helper libraries through LD_PRELOAD, and their file names contain
// "vgpreload". The variable may be unset, so the null test has to come before strstr.
bool UnderValgrind() {
  const char *preload = getenv("LD_PRELOAD");
  return preload && strstr(preload, "vgpreload") != nullptr;
}

// valgrind runs the code on a simulated CPU that keeps no MXCSR or x87
// control word of the module's own.
bool FpControlSimulated() { return UnderValgrind(); }

// The line of the report that starts with `start`, or empty.
std::string LineStarting(const std::string &report, const std::string &start) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    // Comparing at most start.size() characters from position 0 is a prefix test. A line shorter
    // than the prefix simply compares unequal, and the first line that matches wins.
    if (line.compare(0, start.size(), start) == 0) {
      return line;
    }
  }
  // An empty result needs no extra handling in the callers: searching it for a non-empty reason
  // gives npos, so a missing verdict line fails the same expectation as a wrong cause.
  return "";
}

// Runs validate once per case at level 1 and checks the cause, the exit status and the summary.
// The timeout is text, in seconds, because it goes straight into the argument list. The
// expectations do not stop the loop, so one failing module leaves the others still tested.
void ExpectVerdicts(const std::vector<Case> &cases, const char *timeout) {
  for (const Case &c : cases) {
    // The rows to skip are found by their verdict text: changes_mxcsr and changes_x87 are the ones
    // that carry "floating-point". Rewording that check's name here would bring them back under
    // valgrind.
    if (c.line.find("floating-point") != std::string::npos && FpControlSimulated()) {
      continue;
    }
    // The table leaves out the common prefix: "crash_open" loads the test module
    // "fault_crash_open".
    const std::string library = TestModulePath("fault_" + std::string(c.module));
    const Outcome result = Sehost({"validate", library, "--level", "1", "--timeout", timeout});
    const std::string line = LineStarting(result.out, c.line);
    EXPECT_NE(line.find(c.reason), std::string::npos)
        << c.module << ": wanted \"" << c.line << ": ..." << c.reason << "\" in\n"
        << result.out << result.err;
    EXPECT_EQ(result.status, c.status) << c.module << "\n" << result.out;
    // The expected summary follows from the expected status, so a WARN row must still end in "all
    // checks passed". The line feed after " failed" ties the match to the end of a line, which a
    // count such as "0 failed, 0 skipped" cannot satisfy.
    EXPECT_NE(result.out.find(c.status == 0 ? "validate: all checks passed" : " failed\n"),
              std::string::npos)
        << c.module << "\n"
        << result.out;
  }
}

// Two seconds for a hang, room for a slow start of each child.
TEST(SehostValidate, AHangIsAFailAfterTheTimeLimit) {
  ExpectVerdicts(
      {
          {"loop_open", 1, "  FAIL  opcodes of the table",
           "did not return within 2 s during DispatchOpen"},
          {"loop_process", 1, "  FAIL  writes stay inside the block",
           "did not return within 2 s during SubProcess at 44100 Hz, in a block of"},
          {"loop_pins", 1, "  FAIL  pin table",
           "did not return within 2 s during DispatchGetPinProperties"},
      },
      "2");
}

TEST(SehostValidate, NamesTheCheckAndTheCauseOfEveryMistake) {
  const std::vector<Case> cases = {
      // A crash names the entry, the rate and the block size it happened at.
      {"crash_open", 1, "  FAIL  opcodes of the table",
       kSegv + " during DispatchOpen at 44100 Hz, block size 64"},
      {"crash_process", 1, "  FAIL  writes stay inside the block",
       kSegv + " during SubProcess at 44100 Hz, in a block of"},
      {"crash_close", 1, "  FAIL  host record of 108 bytes", kSegv + " during DispatchClose"},
      {"exit_open", 1, "  FAIL  opcodes of the table",
       "ended the process with _exit(0) during DispatchOpen"},
      {"abort_open", 1, "  FAIL  opcodes of the table",
       "raised SIGABRT (abort) during DispatchOpen"},
      {"throw_open", 1, "  FAIL  opcodes of the table", kThrown + " during DispatchOpen"},
      {"null_dispatcher", 1, "  FAIL  host record of 108 bytes", "the dispatcher entry is null"},
      {"null_subprocess", 1, "  FAIL  host record of 108 bytes", "the sub-process entry is null"},
      {"bad_magic", 1, "  FAIL  host record of 108 bytes", "magic is 0x4C504553, not 0x5345504C"},
      {"null_main_later", 1, "  FAIL  works without a host callback",
       "main answered null on call 3"},
      {"pin_record_overrun", 1, "  FAIL  pin table",
       "pin 0 wrote byte 24 of the host's pin record"},
      {"null_pin_name", 1, "  FAIL  pin table", "pin 0's name is null"},
      {"bad_pin_name", 1, "  FAIL  pin table", "pin 0's name points to unreadable memory"},
      {"unterminated_name", 1, "  FAIL  pin table",
       "pin 0's name runs into unreadable memory after 4096 bytes without a NUL"},
      {"shared_variable", 1, "  FAIL  pin table", "pin 2 (\"Out\") shares its variable"},
      {"null_variable", 1, "  FAIL  pin table", "pin 1 (\"Gain\") has a null variable address"},
      {"value_as_address", 1, "  FAIL  pin table", "a value given where an address belongs"},
      {"no_process", 1, "  FAIL  output written",
       "Output frames 0-63 of pin \"Out\" were never written"},
      {"no_base_open", 1, "  FAIL  updates reach the variables",
       "an update of pin 1 (\"Gain\") never reached its variable"},
      {"no_base_open_r2", 1, "  FAIL  writes stay inside the block",
       "failed the frame's assertion \"m_pins != 0\", line 124"},
      {"early_event", 1, "  FAIL  writes stay inside the block", "line 272"},
      {"writes_input", 1, "  FAIL  input buffers untouched",
       "wrote into the buffer of input pin \"In\""},
      {"changes_mxcsr", 1, "  FAIL  floating-point control state",
       "DispatchOpen changed the MXCSR from 0x1F80 to 0x9FC0"},
      {"changes_x87", 1, "  FAIL  floating-point control state",
       "DispatchOpen changed the x87 control word"},
      {"overrun_200", 1, "  FAIL  writes stay inside the block",
       "wrote 200 frames past the end of the block in the buffer of pin \"Out\""},
      {"overrun_skip", 1, "  FAIL  writes stay inside the block",
       "wrote 101 frames past the end of the block in the buffer of pin \"Out\""},
      {"overrun_far", 1, "  FAIL  writes stay inside the block", kSegv + " during SubProcess"},
      {"long_name", 0, "  WARN  identity texts", "longest text 2101 bytes"},
      {"huge_name", 1, "  FAIL  identity texts", kSegv + " during DispatchGetName"},
      {"no_pins", 0, "  WARN  pin table", "the module declares no pins"},
      {"pins_4096", 0, "  PASS  pin table", "4096 pins"},
      {"sound", 0, "  PASS  updates reach the variables", "1 non-audio inputs"},
      {"missing_dependency", 1, "  FAIL  loads and resolves main", kMissing},
  };
  // Under valgrind a module of thousands of pins takes seconds for each call
  // that maps its guarded buffers; the limit is for hangs, not for that.
  ExpectVerdicts(cases, UnderValgrind() ? "120" : "10");
}

// The unique id `sehost new` writes is the one WARN of a sound module, on
// either revision, until the module has an id of its own.
TEST(SehostValidate, TheScaffoldsPlaceholderIdIsAWarnUntilChanged) {
  const struct {
    const char *module;
    const char *verdict; // of identity texts, the one WARN or none
  } cases[] = {
      {"placeholder_id", "  WARN  identity texts"},
      {"placeholder_id_r1", "  WARN  identity texts"},
      {"sound", "  PASS  identity texts"}, // revision 1, "faulty module r1"
  };
  for (const auto &c : cases) {
    const Outcome result =
        Sehost({"validate", TestModulePath(std::string("fault_") + c.module), "--level", "1"});
    std::istringstream lines(result.out);
    size_t flagged = 0; // WARN and FAIL lines
    for (std::string line; std::getline(lines, line);) {
      flagged += line.compare(0, 8, "  WARN  ") == 0 || line.compare(0, 8, "  FAIL  ") == 0;
    }
    const bool warned = std::string(c.verdict).find("WARN") != std::string::npos;
    EXPECT_EQ(flagged, warned ? 1u : 0u) << c.module << "\n" << result.out;
    EXPECT_NE(LineStarting(result.out, c.verdict), "") << c.module << "\n" << result.out;
    const size_t hint = result.out.find(
        "hint: the unique id is the scaffold's placeholder: give the module an id of its own");
    EXPECT_EQ(hint != std::string::npos, warned) << c.module << "\n" << result.out;
    EXPECT_EQ(result.status, 0) << c.module << "\n" << result.out;
  }
}

// Damages a copy of a working library, so the original stays usable for the other tests, and
// expects a FAIL line that names the bad range.
TEST(SehostValidate, ADamagedElfIsReportedNotLoopedOn) {
  // The .dynamic section header claims offset 0 and 0xFFFFFFFF bytes.
  const std::string dir = SE_VALIDATE_TEST_DIR;
  std::filesystem::create_directories(dir);
  std::ifstream source(DistPath("Module"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::vector<char> bytes((std::istreambuf_iterator<char>(source)),
                          std::istreambuf_iterator<char>());
  // 52 bytes is the size of a 32-bit ELF header, and the furthest header read below ends at byte
  // 50. A library of another format lacks the 0x7F 'E' start and skips the test.
  if (bytes.size() < 52 || bytes[0] != 0x7F || bytes[1] != 'E') {
    GTEST_SKIP() << "an ELF library is needed";
  }
  uint32_t shoff;
  uint16_t shentsize, shnum;
  // Bytes 32, 46 and 48 of the header hold the section table's file offset, the size of one entry
  // and the number of entries. memcpy is used because a char buffer promises no alignment for
  // wider integers.
  memcpy(&shoff, &bytes[32], 4);
  memcpy(&shentsize, &bytes[46], 2);
  memcpy(&shnum, &bytes[48], 2);
  for (uint16_t i = 0; i < shnum; ++i) {
    // Entries are stepped by the size the file itself gives: with 40-byte entries, entry 3 starts
    // 120 bytes after shoff.
    char *section = &bytes[shoff + i * shentsize];
    uint32_t type;
    memcpy(&type, section + 4, 4);
    if (type == 6) { // SHT_DYNAMIC
      const uint32_t offset = 0, size = 0xFFFFFFFFu;
      // In a 32-bit section header the file offset is at byte 16 and the size at byte 20. With
      // these values, a reader that walked the section by its claimed size would run nearly 4 GiB
      // past the start of the file.
      memcpy(section + 16, &offset, 4);
      memcpy(section + 20, &size, 4);
    }
  }
  const std::string damaged = dir + "/damaged.so";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before validate opens it.
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), bytes.size());
  const Outcome result = Sehost({"validate", damaged, "--level", "1", "--timeout", "5"});
  EXPECT_NE(LineStarting(result.out, "  FAIL  exports only main").find("claims bytes past the end"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.status, 1);
}

TEST(SehostValidate, ReportsAsJUnitXmlAndJson) {
  const std::string dir = SE_VALIDATE_TEST_DIR;
  std::filesystem::create_directories(dir);
  const std::string xml = dir + "/report.xml";
  const Outcome result = Sehost({"validate", TestModulePath("fault_crash_process"), "--level", "1",
                                 "--report", xml, "--json"});
  EXPECT_EQ(result.status, 1);
  // JSON in place of the text report.
  EXPECT_EQ(result.out.find("  FAIL  "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("{\"id\": \"bounds\", \"name\": \"writes stay inside the block\", "
                            "\"verdict\": \"FAIL\", "
                            "\"detail\": \"the module " +
                            kSegv + " during SubProcess at 44100 Hz, in a block of 24 frames\""),
            std::string::npos)
      << result.out;
  std::ifstream file(xml);
  const std::string report((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  EXPECT_NE(report.find("<testcase classname=\"validate\" name=\"writes stay inside the block\""),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("<failure message=\"the module " + kSegv + " during SubProcess"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("<skipped message=\"needs &quot;writes stay inside the block&quot;"),
            std::string::npos)
      << report;
}

std::string FileText(const std::string &path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

#if !defined(_WIN32)
// The real executable with its standard output on a pipe; SIGINT and SIGQUIT
// at their defaults, whatever this process inherited.
pid_t StartValidate(const std::vector<std::string> &args, int *output) {
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char *> argv = {const_cast<char *>(SE_SEHOST_EXE)};
    for (const std::string &arg : args) {
      argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(SE_SEHOST_EXE, argv.data());
    _exit(127);
  }
  close(fds[1]);
  *output = fds[0];
  return pid;
}

// Reads the pipe until `wanted` has come (empty: until it ends).
bool ReadUntil(int fd, const std::string &wanted, std::string *text) {
  char buffer[4096];
  while (wanted.empty() || text->find(wanted) == std::string::npos) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return false;
    }
    text->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// Results come as each check ends, on standard output and in the report
// file, which says how far the run got until it has ended. A run cut short
// by a stop signal ends by that signal (never with status 0), and its last
// line says how far it got, in the file too.
TEST(SehostValidate, ResultsComeAsTheyComeAndARunCutShortSaysHowFarItGot) {
  const std::string dir = SE_VALIDATE_TEST_DIR;
  std::filesystem::create_directories(dir);
  const std::string xml = dir + "/stopped.xml";
  std::filesystem::remove(xml);
  int output = -1;
  const pid_t pid = StartValidate({"validate", TestModulePath("fault_loop_process"), "--level", "1",
                                   "--timeout", "60", "--report", xml},
                                  &output);
  ASSERT_GT(pid, 0);
  std::string text;
  // The checks before bounds, whose child loops for a minute.
  EXPECT_TRUE(ReadUntil(output, "  PASS  opcodes of the table [dispatcher]\n", &text)) << text;
  const std::string so_far =
      "<failure message=\"the run had done 6 of 14 checks when this report was written\"/>";
  for (int tries = 0; tries < 500 && FileText(xml).find(so_far) == std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(FileText(xml).find(so_far), std::string::npos) << FileText(xml);
  kill(pid, SIGINT);
  ReadUntil(output, "", &text);
  close(output);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  const std::string last = "validate: stopped by SIGINT during check 7 of 14 (bounds); 6 of 14 "
                           "checks done, the others not run: no verdict\n";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), last.size())), last) << text;
  EXPECT_EQ(text.find("all checks passed"), std::string::npos) << text;
  const std::string report = FileText(xml);
  EXPECT_NE(report.find("<failure message=\"" + last.substr(10, last.size() - 11) + "\"/>"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("failures=\"1\""), std::string::npos) << report;
}
#endif

// Without a child process a crash or hang would take the test program with it, so the two modules
// used here are ones that run to the end. One gives a PASS line and the other a WARN line, both
// with status 0.
TEST(SehostValidate, InProcessRunsTheSameChecks) {
  for (const char *module : {"sound", "no_pins"}) {
    const Outcome result = Sehost({"validate", TestModulePath("fault_" + std::string(module)),
                                   "--level", "1", "--in-process"});
    EXPECT_EQ(result.status, 0) << result.out;
    // The report's own mention of the mode shows that the option took effect; the verdicts alone
    // would look the same from a child process.
    EXPECT_NE(result.out.find("level 1, in-process"), std::string::npos) << result.out;
    EXPECT_NE(LineStarting(result.out, std::string(module) == "sound" ? "  PASS  updates reach"
                                                                      : "  WARN  pin table"),
              "")
        << result.out;
  }
}

// Mistakes in what a module does, each judged by the check named, with a
// hint that names the fix; the check alone (--check), at level 5.
TEST(SehostValidate, JudgesWhatAModuleDoes) {
  const struct {
    const char *fixture;
    const char *check;
    const char *line;
    const char *hint;
  } cases[] = {
      {"control_once", "splits", "  FAIL  block sizes and splits [splits]", "buffer_offset"},
      {"static_state", "independence", "  FAIL  independent instances [independence]", "member"},
      {"sleep_streaming", "sleep", "  FAIL  sleep as a host drives it [sleep]", "streaming"},
      {"allocates", "realtime", "  FAIL  real-time calls [realtime]", "allocate buffers in Open"},
      {"writes_stderr", "realtime", "  FAIL  real-time calls [realtime]", "stdio"},
      {"leaks", "cycles", "  FAIL  1000 create/open/close cycles [cycles]", "destructor"},
      {"worker_thread", "pinsense", "  WARN  pin table sense [pinsense]", "another thread"},
      {"integrator", "values", "  WARN  values at the defaults and range ends [values]",
       "sample rate"},
      // An echo read with one slot too few once its line wraps: the same
      // input started late parts from it started early.
      {"delay_wrap_stale", "long", "  WARN  long runs [long]", "a delay line's wrap"},
      // Its echo of 50 ms, 400 frames at 8 kHz, in a line of 800 floats: the
      // late stream's first echo is read from the slot before its own.
      {"delay_wrap_stale", "long", "  WARN  long runs [long]", "differs at frame 400 of the input"},
      {"delay_wrap_stale", "long", "  WARN  long runs [long]", "after a multiple of 800 frames"},
      // An oscillator changes with time by itself, in the silence already; a
      // tremolo's LFO only on the input, started at two early frames: either
      // is compared early, not late.
      {"sound_oscillator", "long", "  PASS  long runs [long]", "while every input holds"},
      {"tremolo_sleeps", "long", "  PASS  long runs [long]", "gives other output"},
      // history[4] of four is the Level pin's variable, set by no update.
      {"member_overrun", "splits", "  FAIL  block sizes and splits [splits]",
       "the variable of input pin 1 (\"Level\") changed from 0.5 to "},
      {"member_overrun", "splits", "  FAIL  block sizes and splits [splits]",
       "a member array declared before it may overrun"},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost(
        {"validate", TestModulePath("corpus_" + std::string(c.fixture)), "--check", c.check});
    const size_t at = result.out.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.fixture << "\n" << result.out;
    const size_t end = result.out.find("\nvalidate:", at);
    EXPECT_NE(result.out.substr(at, end - at).find(c.hint), std::string::npos) << c.fixture << "\n"
                                                                               << result.out;
    EXPECT_EQ(result.status, c.line[2] == 'F' ? 1 : 0) << c.fixture << "\n" << result.out;
  }
  // The same checks pass the deliverables (the frame's delete of a handled
  // event is counted apart, not as a free).
  for (const std::string &library : {DistPath("se_echoline"), DistPath("Module")}) {
    const Outcome result =
        Sehost({"validate", library, "--check", "splits,independence,sleep,realtime,cycles,long"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("handled events is expected and not counted"), std::string::npos)
        << result.out;
  }
}

// --list names every check with its level; --check runs the ones named and
// no other; every result line carries its check's id.
TEST(SehostValidate, ListsTheChecksAndRunsOneById) {
  const Outcome list = Sehost({"validate", "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  for (const char *row : {"\nsplits         1", "\nsleep          2", "\nrealtime       2",
                          "\nlong           4", "\ntiming         5", "\ninstances      6"}) {
    EXPECT_NE(list.out.find(row), std::string::npos) << row << "\n" << list.out;
  }
  const Outcome one = Sehost({"validate", DistPath("Module"), "--check", "realtime,splits"});
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_NE(one.out.find("  PASS  real-time calls [realtime]: no allocation"), std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("  PASS  block sizes and splits [splits]"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("validate: 2 passed, 0 warnings, 0 failed, 0 skipped"), std::string::npos)
      << one.out;
  const Outcome unknown = Sehost({"validate", DistPath("Module"), "--check", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("no check 'nosuch'"), std::string::npos) << unknown.out;
}

// A sound module slow in every step passes checks that take longer together
// than the time limit: the limit is each check's own, counted afresh from
// each record the child sends (each check runs in the same child here).
TEST(SehostValidate, EachStepHasATimeLimitOfItsOwn) {
  const std::string library = TestModulePath("corpus_sound_slow_fir");
  const Outcome once = Sehost({"validate", library, "--check", "splits", "--json"});
  ASSERT_EQ(once.status, 0) << once.out;
  const size_t at = once.out.find("\"seconds\": ", once.out.find("\"id\": \"splits\""));
  ASSERT_NE(at, std::string::npos) << once.out;
  const double one = std::max(0.001, atof(once.out.c_str() + at + 11));
  // Room for a slow start of the child (sehost.exe started again on Windows).
#if defined(_WIN32)
  const double limit = std::max(3.0, 4.0 * one);
#else
  const double limit = std::max(1.0, 4.0 * one);
#endif
  const int repeats = static_cast<int>(3.0 * limit / one) + 1;
  std::string ids = "splits";
  for (int k = 1; k < repeats; ++k) {
    ids += ",splits";
  }
  const auto start = std::chrono::steady_clock::now();
  const Outcome run =
      Sehost({"validate", library, "--check", ids, "--timeout", std::to_string(limit)});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("validate: " + std::to_string(repeats) + " passed, 0 warnings, 0 failed"),
            std::string::npos)
      << run.out;
  EXPECT_GT(seconds, limit) << "the checks took less than one time limit: nothing was shown";
}

// The module's own blocks have guard zones behind them, as long as the
// block: a write past one is a FAIL naming how far it wrote, the block, the
// call that allocated it, and the entry, rate and block size after which it
// was found (a glibc heap hides the first in the block's slack: without the
// guard it passes; the second runs over the next block's header).
TEST(SehostValidate, AWritePastAnAllocatedBlockIsNamed) {
#if defined(_WIN32)
  const std::string call = "malloc"; // operator new[] of the static C++ runtime
#else
  const std::string call = "new[]";
#endif
  const struct {
    const char *fixture;
    const char *line;
    std::string reason;
  } cases[] = {
      {"delay_off_by_one", "  FAIL  writes stay inside the block [bounds]",
       "wrote 4 bytes past the end of a block of 1764 bytes from " + call +
           " in DispatchOpen (found after SubProcess at 44100 Hz, in a block of "},
      // A table of 256 floats built with 50 points of padding it was not given.
      {"table_padding", "  FAIL  opcodes of the table [dispatcher]",
       "wrote 200 bytes past the end of a block of 1024 bytes from " + call +
           " in DispatchOpen (found after DispatchOpen at 44100 Hz, block size 64)"},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost({"validate", TestModulePath("corpus_" + std::string(c.fixture))});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(LineStarting(result.out, c.line).find(c.reason), std::string::npos)
        << c.fixture << "\n"
        << result.out;
  }
}

TEST(SehostValidate, BothDeliverablesPassLevel5InUnderTenSeconds) {
  for (const std::string &library : {DistPath("se_echoline"), DistPath("Module")}) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome result = Sehost({"validate", library});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
    // A time of this machine's CPU: under valgrind every check's child runs
    // on the simulated one, many times slower, and the load decides.
    if (!UnderValgrind()) {
      EXPECT_LT(seconds, 10.0) << library;
    }
  }
}

} // namespace

namespace {

// When the module dies in mid-render, the tool must fail with the cause and leave nothing of its
// output. The cases end the module in three ways: a memory fault, a plain exit and an abort.
TEST(SehostRender, AModuleThatCrashesOrExitsLeavesNoFileBehind) {
  const std::string dir = std::string(SE_VALIDATE_TEST_DIR) + "/render";
  // Files left by an earlier run would show up in the directory listing below and fail the test,
  // so the directory starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Every case renders this input. Without it render would fail for a reason that has nothing to
  // do with the module, so the test stops here.
  ASSERT_EQ(Sehost({"generate", "sine", "-o", dir + "/in.wav", "--length", "0.1"}).status, 0);
  const struct {
    const char *module;
    std::string cause;
  } cases[] = {
      {"crash_process", kSegv},
      {"exit_open", "ended the process with _exit(0)"},
      {"abort_open", "raised SIGABRT (abort)"},
  };
  for (const auto &c : cases) {
    const Outcome result = Sehost({"render", TestModulePath("fault_" + std::string(c.module)), "-i",
                                   dir + "/in.wav", "-o", dir + "/out.wav"});
    EXPECT_EQ(result.status, 1) << c.module;
    EXPECT_NE(result.err.find("sehost: render failed: the module " + c.cause), std::string::npos)
        << c.module << ": " << result.err;
    std::vector<std::string> files;
    // Listing the whole directory also catches a partial file under a temporary name, which a test
    // for out.wav alone would miss. The directory is shared by the cases, so a file left by one
    // also fails those after it.
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{"in.wav"}) << c.module;
  }
}

} // namespace

namespace {

// info reads what validate reads: a list of exactly 4096 pins ends, and a
// revision-1 name of 2,100 characters fits the host's buffer.
TEST(SehostInfo, ReadsTheLongestPinListAndALongName) {
  const Outcome pins = Sehost({"info", TestModulePath("fault_pins_4096")});
  EXPECT_EQ(pins.status, 0) << pins.err;
  EXPECT_NE(pins.out.find("pins       4096\n"), std::string::npos) << pins.err;
  const Outcome name = Sehost({"info", TestModulePath("fault_long_name")});
  EXPECT_EQ(name.status, 0) << name.err;
  // The line feed directly after the 2100 letters shows that the name was neither cut short nor
  // followed by stray bytes.
  EXPECT_NE(name.out.find("name       " + std::string(2100, 'N') + "\n"), std::string::npos);
}

} // namespace
