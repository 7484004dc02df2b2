// Module code runs only in sehost's child processes: whatever a faulty module
// does, every command that loads one ends with a message that names the
// cause and a non-zero status, and leaves every file as it was. The parent
// alone writes files, ends its children with itself and passes its stop
// signals on; bad numbers and bad input files are refused before anything
// runs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/tools/sehost_test_support.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/sandbox/job.h"
#include "tools/sehost/sandbox/records.h"

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>
#endif

namespace {

using namespace setest;
namespace fs = std::filesystem;

#if defined(_WIN32)
const std::string kSegv = "crashed (0xC0000005 access violation)";
#else
const std::string kSegv = "crashed (SIGSEGV)";
#endif

std::string Contents(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Which commands a fault reaches: info and lv2 call main, the identity and
// the pin table, then close; plot --transfer and render open and process too.
enum Reach { kAll, kOpenAndProcess };

struct FaultCase {
  const char *module;
  Reach reach;
  std::string cause; // in the message, after "failed: " or alone
};

std::vector<std::vector<std::string>> CommandsFor(const FaultCase &c, const std::string &library,
                                                  const std::string &dir) {
  std::vector<std::vector<std::string>> commands = {
      {"plot", "--transfer", library, "-o", dir + "/curve.png"},
      {"render", library, "--length", "0.1", "-o", dir + "/out.wav"},
  };
  if (c.reach == kAll) {
    commands.push_back({"info", library});
#if !defined(_WIN32)
    commands.push_back({"lv2", library, "-o", dir + "/bundle.lv2"});
    commands.push_back({"ladspa", library, "-o", dir + "/ladspa"});
#endif
  }
  return commands;
}

// Every command that loads a module, on each fault: the cause and where it
// happened, status 1, no signal, the earlier output unchanged, nothing new in
// the directory, nothing in the temporary directory.
TEST(SehostBoundary, EveryModuleCommandNamesTheFaultAndLeavesEveryFile) {
  const FaultCase cases[] = {
      {"fault_crash_close", kAll, kSegv + " during DispatchClose"},
      {"fault_bad_pin_name", kAll, kSegv + " during DispatchGetPinProperties"},
      {"fault_bad_magic", kAll, "has the magic word"},
      {"fault_null_dispatcher", kAll, "no dispatcher entry"},
      {"fault_crash_open", kOpenAndProcess, kSegv + " during DispatchOpen"},
      {"fault_crash_process", kOpenAndProcess, kSegv + " during SubProcess"},
      {"fault_abort_open", kOpenAndProcess, "raised SIGABRT (abort) during DispatchOpen"},
      {"fault_exit_open", kOpenAndProcess, "ended the process with _exit(0) during DispatchOpen"},
      // What a copy the module forked does (it calls exit) is not the child's.
      {"fault_fork_exit_open", kOpenAndProcess,
       "ended the process with _exit(0) during DispatchOpen"},
      // Its type and its text, whether it unwound into sehost or ended the
      // child through the C++ runtime (a DLL's, under Windows).
      {"fault_throw_open", kOpenAndProcess,
       "threw a C++ exception (std::runtime_error: no audio device) during DispatchOpen"},
  };
  for (const FaultCase &c : cases) {
    const std::string dir = TestDir();
    const std::string scratch = dir + "/tmp";
    fs::create_directories(scratch);
#if defined(_WIN32)
    _putenv_s("TMP", scratch.c_str());
    _putenv_s("TEMP", scratch.c_str());
#else
    setenv("TMPDIR", scratch.c_str(), 1);
#endif
    // An earlier result (a WAV file: sehost replaces only its own kind).
    WriteSignal(dir + "/out.wav", Noise(10, 0.5f));
    const std::string earlier = Contents(dir + "/out.wav");
    for (const std::vector<std::string> &command : CommandsFor(c, TestModulePath(c.module), dir)) {
      const Outcome result = Sehost(command);
      EXPECT_EQ(result.status, 1) << c.module << " " << command[0] << ": " << result.err;
      EXPECT_NE(result.err.find(c.cause), std::string::npos)
          << c.module << " " << command[0] << ": " << result.err;
      EXPECT_EQ(Contents(dir + "/out.wav"), earlier) << c.module << " " << command[0];
      EXPECT_EQ(Listing(dir), (std::vector<std::string>{"out.wav", "tmp"}))
          << c.module << " " << command[0];
      EXPECT_EQ(Listing(scratch), std::vector<std::string>{}) << c.module << " " << command[0];
    }
  }
#if defined(_WIN32)
  _putenv_s("TMP", "");
  _putenv_s("TEMP", "");
#else
  unsetenv("TMPDIR");
#endif
}

// A crash in DispatchClose comes after the last block: the output is not put
// in place, and the message says so truthfully.
TEST(SehostBoundary, NoOutputCountsBeforeTheInstanceIsClosed) {
  const std::string dir = TestDir();
  const Outcome result = Sehost(
      {"render", TestModulePath("fault_crash_close"), "--length", "1", "-o", dir + "/out.wav"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("during DispatchClose; no output file was written"), std::string::npos)
      << result.err;
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

// The channel's framing carries any bytes: a newline or a NUL in a text is
// data, and a record cut off by the child's end is not read as a shorter one.
TEST(SehostBoundary, RecordsCarryAnyBytesAndACutRecordIsNoRecord) {
  const std::string text = std::string("profile\nx.wav\0-tail\t\r", 21);
  const std::string framed =
      sehost::FrameRecord(17, sehost::RecordBuilder().Text(text).I64(-5).bytes());
  sehost::RecordReader reader;
  sehost::Record record;
  ASSERT_TRUE(reader.Feed(framed.data(), framed.size() - 1));
  EXPECT_FALSE(reader.Next(&record)); // one byte short
  ASSERT_TRUE(reader.Feed(framed.data() + framed.size() - 1, 1));
  ASSERT_TRUE(reader.Next(&record));
  EXPECT_EQ(record.kind, 17u);
  sehost::RecordParser parser(record.bytes);
  EXPECT_EQ(parser.Text(), text);
  EXPECT_EQ(parser.I64(), -5);
  EXPECT_TRUE(parser.ok());
  // A header that announces more than a record may hold breaks the channel.
  const std::string huge("\x11\0\0\0\xff\xff\xff\xff", 8);
  EXPECT_FALSE(sehost::RecordReader().Feed(huge.data(), huge.size()));
  // Fields past the end of a record fail, and stay failed.
  const std::string cut("\x05\0\0\0ab", 6);
  sehost::RecordParser short_record(cut);
  EXPECT_EQ(short_record.Text(), "");
  EXPECT_FALSE(short_record.ok());
}

// The functions that load or call a module end a process that writes files,
// and a process that may run module code makes no file.
TEST(SehostBoundary, ModuleCodeAndFilesNeverShareAProcess) {
  std::string error;
  EXPECT_DEATH(sehost::OpenLibrary(Shaper(), &error), "internal error: loading a module library");
  const std::string dir = TestDir();
  {
    sehost::ModuleCodeHere module_code;
    sehost::OutputFile file;
    EXPECT_FALSE(file.Open({"-o", dir + "/a.wav"}, sehost::ResultKind::Audio, {}, &error));
    EXPECT_NE(error.find("runs module code"), std::string::npos) << error;
  }
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

#if !defined(_WIN32)
// Only what happens inside a call into module code is the module's: an
// exception while no entry is named is sehost's own; a fault in an entry
// names the party and the place the job gave. (Linux runs a job in a fork,
// so a job of the test's own runs there.)
int ThrowOutsideModule(const std::vector<std::string> &) { throw std::bad_alloc(); }
int ThrowInEntry(const std::vector<std::string> &) {
  sehost::ModuleEntry entry("DispatchOpen");
  throw std::runtime_error("boom");
}
int CrashInEntry(const std::vector<std::string> &) {
  sehost::NameModuleParty(sehost::RegisterModuleParty("instance 'x' (x.so)"));
  sehost::NameModulePlace("in the block at frame", 128);
  sehost::ModuleEntry entry("SubProcess");
  raise(SIGSEGV);
  return 0;
}
const sehost::ChildJob kThrowOutside = {"test-throw-outside", ThrowOutsideModule};
const sehost::ChildJob kThrowInEntry = {"test-throw-in-entry", ThrowInEntry};
const sehost::ChildJob kCrashInEntry = {"test-crash-in-entry", CrashInEntry};

TEST(SehostBoundary, OnlyWhatHappensInAModuleEntryIsTheModules) {
  const struct {
    const sehost::ChildJob &job;
    std::string message;
  } cases[] = {
      {kThrowOutside, "job failed: internal error: out of memory"},
      {kThrowInEntry,
       "job failed: the module threw a C++ exception (std::runtime_error: boom) during "
       "DispatchOpen"},
      {kCrashInEntry,
       "job failed: instance 'x' (x.so) crashed (SIGSEGV) during SubProcess in the block at "
       "frame 128"},
  };
  for (const auto &c : cases) {
    sehost::JobRun run(c.job);
    std::string error;
    EXPECT_FALSE(run.Run({}, "job failed", &error));
    EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
  }
}
#endif

// Numbers: decimal only, and never beyond what a double holds.
TEST(SehostBoundary, OverflowAndHexadecimalNumbersAreRefused) {
  const std::string dir = TestDir();
  const std::vector<std::vector<std::string>> commands = {
      {"render", Shaper(), "--length", "1", "--tail", "1e999", "-o", dir + "/a.wav"},
      {"render", Shaper(), "--length", "1", "--tail", "0x10", "-o", dir + "/a.wav"},
      {"render", Shaper(), "--length", "1", "--tail", "inf", "-o", dir + "/a.wav"},
      {"render", Shaper(), "--length", "1e-999", "-o", dir + "/a.wav"},
      {"generate", "sine", "--amp", "-1e999", "-o", dir + "/a.wav"},
      {"generate", "sine", "--freq", "0x1p8", "-o", dir + "/a.wav"},
      {"validate", Shaper(), "--seed", "1e999"},
      {"validate", Shaper(), "--level", "nan"},
  };
  for (const std::vector<std::string> &command : commands) {
    const Outcome result = Sehost(command);
    EXPECT_EQ(result.status, 2) << command[3] << " " << command[4] << ": " << result.err;
    EXPECT_NE(result.err.find("wants"), std::string::npos) << result.err;
  }
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

// What the render would do wrong is refused before any module code runs.
TEST(SehostBoundary, RendersTheHostCannotDoAreRefusedWithTheirReason) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", std::vector<float>(64, 0.0f));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"render", Shaper(), "--length", "1", "--at", "4294967297smp:Shape=1", "-o", dir + "/a.wav"},
       1,
       "32-bit sample clock"},
      {{"render", Shaper(), "-i", dir + "/in.wav", "--length", "2", "-o", dir + "/a.wav"},
       2,
       "--length is for a render without an input file"},
      {{"render", dir, "--length", "1", "-o", dir + "/a.wav"}, 1, "is a directory, not a library"},
      {{"info", dir}, 1, "is a directory, not a library"},
      {{"info", dir + "/none.so"}, 1, "module library not found"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
#if !defined(_WIN32)
  // A FIFO would block the loader: named as what it is, never opened.
  ASSERT_EQ(mkfifo((dir + "/fifo.so").c_str(), 0600), 0);
  all.push_back({{"info", dir + "/fifo.so"}, 1, "is a FIFO, not a library file"});
  all.push_back({{"validate", "/dev/null", "--level", "1"}, 1, "is a device, not a library file"});
  all.push_back({{"info", "/dev/null"}, 1, "is a device, not a library file"});
#endif
  for (const Case &c : all) {
    const Outcome result = Sehost(c.args);
    EXPECT_EQ(result.status, c.status) << c.message << ": " << result.err;
    EXPECT_NE((result.err + result.out).find(c.message), std::string::npos) << result.err;
  }
  std::vector<std::string> left = Listing(dir);
  left.erase(std::remove(left.begin(), left.end(), "fifo.so"), left.end());
  EXPECT_EQ(left, std::vector<std::string>{"in.wav"});
}

// sehost.exe runs with the UTF-8 code page: names outside the system's ANSI
// code page arrive whole.
TEST(SehostBoundary, NamesOutsideTheAnsiCodePage) {
  const std::string dir = TestDir();
  const std::string in = dir + "/\xe6\x97\xa5\xe6\x9c\xac.wav";  // 日本.wav
  const std::string out = dir + "/\xe5\x87\xba\xe5\x8a\x9b.wav"; // 出力.wav
  ASSERT_EQ(Sehost({"generate", "sine", "--length", "0.1", "-o", in}).status, 0);
  const Outcome result = Sehost({"render", Shaper(), "-i", in, "-o", out});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(fs::u8path(out))) << result.err;
}

#if !defined(_WIN32)
// A file of /proc, empty when the process it belongs to has ended, also
// while it is read (a stream would throw there).
std::string ProcText(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// Whether the process has ended by now (a zombie has).
bool EndedNow(long pid) {
  const std::string text = ProcText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0);
}
#endif

// Whether the process of that id has ended (a zombie has).
bool ProcessGone(long pid) {
#if defined(_WIN32)
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) {
    return true;
  }
  const bool gone = WaitForSingleObject(process, 2000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return gone;
#else
  for (int tries = 0; tries < 400; ++tries) {
    if (EndedNow(pid)) {
      return true;
    }
    usleep(5000);
  }
  return false;
#endif
}

// The process ids a spawning module wrote to its marker, one a line.
std::vector<long> Marked(const std::string &marker) {
  std::ifstream file(marker);
  std::vector<long> pids;
  for (long pid = 0; file >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

void SetMarker(const std::string &marker) {
#if defined(_WIN32)
  _putenv_s("SE_FAULT_MARKER", marker.c_str());
#else
  setenv("SE_FAULT_MARKER", marker.c_str(), 1);
#endif
}

// A module that starts a process that runs on for 20 s (a shell's "sleep 20
// &", a double fork into a session of its own; Windows: a process with the
// handles inherited, directly or through one that ends at once) delays no
// command: each ends as soon as the module's work is done, says that the
// module left a process running and ended it, and that process is gone.
// validate reports it as a failure.
TEST(SehostBoundary, AProcessTheModuleLeavesRunningIsEndedWithTheJob) {
  for (const char *module : {"fault_spawn_shell", "fault_spawn_daemon"}) {
    const std::string dir = TestDir();
    const std::string library = TestModulePath(module);
    std::string escaped;
    for (char c : library) {
      escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    std::ofstream(dir + "/patch.json")
        << R"({"length": 0.2, "instances": [{"name": "f", "library": ")" << escaped
        << R"(", "pins": {"In": 0.5}}], "outputs": {"out": "f.Out"}})";
    std::vector<std::vector<std::string>> commands = {
        {"render", library, "--length", "0.2", "--pin", "In=0.5", "-o", dir + "/out.wav"},
        {"info", library},
        {"plot", "--transfer", library, "-o", dir + "/curve.png"},
        {"patch", dir + "/patch.json", "-o", "out=" + dir + "/patch.wav"},
    };
#if !defined(_WIN32)
    commands.push_back({"lv2", library, "-o", dir + "/bundle.lv2"});
    commands.push_back({"ladspa", library, "-o", dir + "/ladspa"});
#endif
    for (size_t k = 0; k < commands.size(); ++k) {
      const std::string marker = dir + "/marker-" + std::to_string(k);
      SetMarker(marker);
      const auto start = std::chrono::steady_clock::now();
      const Outcome result = Sehost(commands[k]);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::string what = std::string(module) + " " + commands[k][0];
#if defined(_WIN32)
      // The curve was measured; a wine prefix has no gnuplot to draw it.
      const bool drawn = result.err.find("cannot start gnuplot") == std::string::npos;
#else
      const bool drawn = true;
#endif
      EXPECT_EQ(result.status, drawn ? 0 : 1) << what << ": " << result.err;
      EXPECT_LT(seconds, 5.0) << what;
      EXPECT_NE(result.err.find("sehost: the module left 1 process running; it was ended\n"),
                std::string::npos)
          << what << ": " << result.err;
      const std::vector<long> pids = Marked(marker);
      EXPECT_EQ(pids.size(), 1u) << what;
      for (long pid : pids) {
        EXPECT_TRUE(ProcessGone(pid)) << what << ": process " << pid;
      }
    }
    const std::string marker = dir + "/marker-validate";
    SetMarker(marker);
    const auto start = std::chrono::steady_clock::now();
    const Outcome result = Sehost({"validate", library, "--level", "1"});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              20.0);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("FAIL"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("the module left 1 process running; it was ended"), std::string::npos)
        << result.out;
    EXPECT_FALSE(Marked(marker).empty());
    for (long pid : Marked(marker)) {
      EXPECT_TRUE(ProcessGone(pid)) << "validate: process " << pid;
    }
  }
  SetMarker("");
}

#if !defined(_WIN32)

// The real executable, started with the signals given ignored (as nohup
// does), a file-size limit, or in a process group of its own.
struct Start {
  std::vector<std::string> args;
  std::vector<int> ignored{};
  rlim_t file_size_limit = RLIM_INFINITY;
  bool own_group = false;
  std::string path_variable{}; // PATH for sehost, when not empty
};

pid_t StartSehost(const Start &start) {
  std::vector<std::string> args = start.args;
  args.insert(args.begin(), SE_SEHOST_EXE);
  const pid_t pid = fork();
  if (pid == 0) {
    for (int ignored : start.ignored) {
      signal(ignored, SIG_IGN);
    }
    if (start.file_size_limit != RLIM_INFINITY) {
      const struct rlimit limit = {start.file_size_limit, start.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (start.own_group) {
      setpgid(0, 0);
    }
    if (!start.path_variable.empty()) {
      setenv("PATH", start.path_variable.c_str(), 1);
    }
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char *> argv;
    for (std::string &arg : args) {
      argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// How the process ended: its exit status, or 1000 + the signal.
int Ending(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The children of a process, from its own entries in /proc (no other
// process's), that have not ended.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code code;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  for (fs::directory_iterator task(tasks, code), end; !code && task != end; task.increment(code)) {
    std::istringstream list(ProcText(task->path().string() + "/children"));
    for (pid_t child = 0; list >> child;) {
      if (!EndedNow(child)) {
        children.push_back(child);
      }
    }
  }
  return children;
}

// Waits until the render's child runs and its temporary file holds audio.
pid_t WaitForWritingChild(pid_t parent, const std::string &dir) {
  for (int tries = 0; tries < 2000; ++tries) {
    const std::vector<pid_t> children = ChildrenOf(parent);
    if (!children.empty() && OpenFileSize(parent, dir) > 100000) {
      return children[0];
    }
    usleep(5000);
  }
  return -1;
}

const std::vector<std::string> LongRender(const std::string &dir) {
  return {"render", Shaper(),        "--length", "86400",
          "--pin",  "Signal In=0.5", "-o",       dir + "/out.wav"};
}

// A stop signal to sehost reaches its child; sehost ends by the same signal
// once the child has ended, and no file is left. SIGKILL, which sehost cannot
// catch, still ends the child (its parent-death signal), and leaves nothing
// either: the temporary file has no name before its commit.
TEST(SehostBoundary, ChildrenEndWithTheirParent) {
  for (int signal_number :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGKILL}) {
    const std::string dir = TestDir();
    const pid_t pid = StartSehost({LongRender(dir)});
    const pid_t child = WaitForWritingChild(pid, dir);
    ASSERT_GT(child, 0) << "no child wrote, signal " << signal_number;
    kill(pid, signal_number);
    EXPECT_EQ(Ending(pid), 1000 + signal_number);
    EXPECT_TRUE(ProcessGone(child)) << "signal " << signal_number;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{}) << "signal " << signal_number;
  }
  // A validate child in an endless loop goes with its parent too.
  const pid_t pid = StartSehost(
      {{"validate", TestModulePath("fault_loop_process"), "--timeout", "60", "--level", "1"}});
  pid_t child = -1;
  for (int tries = 0; tries < 2000 && child < 0; ++tries) {
    const std::vector<pid_t> children = ChildrenOf(pid);
    child = children.empty() ? -1 : children[0];
    usleep(5000);
  }
  ASSERT_GT(child, 0);
  usleep(200000);
  kill(pid, SIGTERM);
  EXPECT_EQ(Ending(pid), 1000 + SIGTERM);
  EXPECT_TRUE(ProcessGone(child));
}

// A stop signal ends sehost and all that its child started at once, though
// what the module started holds the child's pipes open or left its session:
// nothing outlives sehost.
TEST(SehostBoundary, AStopSignalEndsTheWholeTreeAtOnce) {
  for (const char *module : {"fault_spawn_shell", "fault_spawn_daemon"}) {
    const std::string dir = TestDir();
    SetMarker(dir + "/marker");
    const pid_t pid = StartSehost({{"render", TestModulePath(module), "--length", "86400", "--pin",
                                    "In=0.5", "-o", dir + "/out.wav"}});
    ASSERT_GT(WaitForWritingChild(pid, dir), 0) << module;
    const std::vector<long> left = Marked(dir + "/marker");
    ASSERT_EQ(left.size(), 1u) << module;
    const auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    EXPECT_EQ(Ending(pid), 1000 + SIGTERM) << module;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0)
        << module;
    EXPECT_TRUE(ProcessGone(left[0])) << module;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"marker"}) << module;
  }
  SetMarker("");
}

// How the process ended, as Ending() says, if it ends within `seconds`;
// else -2, and it is killed (its child goes with it).
int EndingWithin(pid_t pid, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
         seconds) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    usleep(1000);
  }
  kill(pid, SIGKILL);
  Ending(pid);
  return -2;
}

// A stop signal ends sehost though the module ignores or blocks it: after a
// short grace sehost kills the child's group and ends by the signal, with
// no file left, within 100 ms (0.5 s here, for a loaded machine).
TEST(SehostBoundary, AStopSignalEndsAModuleThatRefusesIt) {
  const struct {
    const char *module;
    int signal_number;
  } kCases[] = {{"fault_ignore_stop", SIGTERM},
                {"fault_ignore_stop", SIGINT},
                {"fault_block_stop", SIGHUP},
                {"fault_block_stop", SIGTERM}};
  for (const auto &c : kCases) {
    const std::string what = std::string(c.module) + " signal " + std::to_string(c.signal_number);
    const std::string dir = TestDir();
    const pid_t pid = StartSehost({{"render", TestModulePath(c.module), "--length", "86400",
                                    "--pin", "In=0.5", "-o", dir + "/out.wav"}});
    const pid_t child = WaitForWritingChild(pid, dir);
    ASSERT_GT(child, 0) << what;
    const auto start = std::chrono::steady_clock::now();
    kill(pid, c.signal_number);
    EXPECT_EQ(EndingWithin(pid, 5.0), 1000 + c.signal_number) << what;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 0.5) << what;
    EXPECT_TRUE(ProcessGone(child)) << what;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{}) << what;
  }
}

// A stop signal reaches a system tool sehost runs (here a `dot` that never
// ends): the tool ends with sehost, which ends by the signal, and no picture
// or temporary file is left.
TEST(SehostBoundary, AStopSignalEndsTheToolSehostRuns) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    const std::string what = "signal " + std::to_string(signal_number);
    const std::string dir = TestDir();
    fs::create_directories(dir + "/bin");
    WriteText(dir + "/bin/dot", "#!/bin/sh\necho $$ > " + dir + "/dot.pid\nexec sleep 100\n");
    fs::permissions(dir + "/bin/dot", fs::perms::owner_all);
    WriteText(dir + "/p.json", R"({"length": 0.1, "instances": [{"name": "s", "library": ")" +
                                   Shaper() + R"("}], "outputs": {"out": "s.Signal Out"}})");
    Start start{{"patch", dir + "/p.json", "--graph", dir + "/g.svg"}};
    start.path_variable = dir + "/bin:/usr/bin:/bin";
    const pid_t pid = StartSehost(start);
    long dot = 0;
    for (int tries = 0; tries < 2000 && dot == 0; ++tries) {
      std::istringstream(setest::FileContents(dir + "/dot.pid")) >> dot;
      usleep(1000);
    }
    ASSERT_GT(dot, 0) << what;
    usleep(100000); // the shell has become the sleep
    kill(pid, signal_number);
    EXPECT_EQ(EndingWithin(pid, 5.0), 1000 + signal_number) << what;
    EXPECT_TRUE(ProcessGone(dot)) << what;
    EXPECT_FALSE(fs::exists(dir + "/g.svg")) << what;
    for (const auto &entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".sehost-"), std::string::npos)
          << what << ": " << entry.path();
    }
    kill(static_cast<pid_t>(dot), SIGKILL); // if it outlived sehost, not beyond the test
  }
}

// A module that stops itself (SIGSTOP) while no stop signal came is
// continued: the render ends as usual.
TEST(SehostBoundary, AModuleThatStopsItselfIsContinued) {
  const std::string dir = TestDir();
  const pid_t pid = StartSehost({{"render", TestModulePath("fault_stop_self"), "--length", "3",
                                  "--pin", "In=0.5", "-o", dir + "/out.wav"}});
  EXPECT_EQ(EndingWithin(pid, 10.0), 0);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"out.wav"});
}

// The state letter of a process in /proc (R, S, T, Z ...), '?' when gone.
char ProcessState(pid_t pid) {
  const std::string text = ProcText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether both processes are in state `state` within two seconds.
bool BothReach(pid_t a, pid_t b, char state) {
  for (int tries = 0; tries < 400; ++tries) {
    if (ProcessState(a) == state && ProcessState(b) == state) {
      return true;
    }
    usleep(5000);
  }
  return false;
}

// A pause (Ctrl-Z: SIGTSTP) or SIGSTOP of sehost pauses the module's child
// with it, and the child goes on when sehost does. The pause, longer than
// the time limit, is not counted against the module: validate still passes.
TEST(SehostBoundary, APauseHoldsTheChildAndIsNotTheModulesTime) {
  for (int pause_signal : {SIGTSTP, SIGSTOP}) {
    const std::string what = "signal " + std::to_string(pause_signal);
    Start start{{"validate", Shaper(), "--level", "2", "--timeout", "2"}};
    start.own_group = true; // a group a shell could continue: the kernel stops it
    const pid_t pid = StartSehost(start);
    pid_t child = -1;
    for (int tries = 0; tries < 2000 && child < 0; ++tries) {
      const std::vector<pid_t> children = ChildrenOf(pid);
      child = children.empty() ? -1 : children[0];
      usleep(1000);
    }
    ASSERT_GT(child, 0) << what;
    kill(pid, pause_signal);
    if (pause_signal == SIGTSTP) {
      EXPECT_TRUE(BothReach(pid, child, 'T')) << what;
    }
    usleep(3000000);
    if (pause_signal == SIGTSTP) {
      EXPECT_EQ(ProcessState(child), 'T') << what;
    }
    kill(pid, SIGCONT);
    EXPECT_EQ(EndingWithin(pid, 60.0), 0) << what;
  }
}

// Runs sehost in a process that takes in (as a subreaper) whatever outlives
// sehost, with sehost's standard error in `err`. Answers sehost's ending;
// *outlived is how many processes outlived it (they are ended then).
int RunTakingInWhatOutlives(const std::vector<std::string> &args, const std::string &err,
                            int *outlived) {
  const pid_t helper = fork();
  if (helper == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 2);
    const int ending = Ending(StartSehost({args}));
    std::set<pid_t> seen;
    for (int round = 0; round < 400; ++round) {
      const std::vector<pid_t> children = ChildrenOf(getpid());
      for (pid_t child : children) {
        seen.insert(child);
        kill(child, SIGKILL);
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      usleep(500);
    }
    WriteText(err + ".result", std::to_string(ending) + " " + std::to_string(seen.size()));
    _exit(0);
  }
  Ending(helper);
  std::istringstream result(Contents(err + ".result"));
  int ending = -1;
  result >> ending >> *outlived;
  return ending;
}

// A process that forks without pause (each parent ends at once, each child
// calls setsid) cannot outrun sehost: every process below sehost is stopped
// first, then killed. Nothing outlives sehost, and it says how many it ended.
TEST(SehostBoundary, AProcessThatKeepsForkingIsEnded) {
  for (int run = 0; run < 6; ++run) {
    const std::string dir = TestDir();
    int outlived = 0;
    const int ending =
        RunTakingInWhatOutlives({"render", TestModulePath("fault_fork_chain"), "--length", "0.2",
                                 "--pin", "In=0.5", "-o", dir + "/out.wav"},
                                dir + "/err", &outlived);
    const std::string err = Contents(dir + "/err");
    EXPECT_EQ(ending, 0) << "run " << run << ": " << err;
    EXPECT_EQ(outlived, 0) << "run " << run << ": " << err;
    EXPECT_NE(err.find("the module left "), std::string::npos) << "run " << run;
    EXPECT_EQ(err.find("could not be ended"), std::string::npos) << "run " << run << ": " << err;
  }
}

// A signal the caller ignores stays ignored (nohup sehost render ...).
TEST(SehostBoundary, IgnoredSignalsStayIgnored) {
  const std::string dir = TestDir();
  const pid_t pid = StartSehost(
      {{"render", Shaper(), "--length", "600", "--pin", "Signal In=0.5", "-o", dir + "/out.wav"},
       {SIGHUP, SIGINT}});
  const pid_t child = WaitForWritingChild(pid, dir);
  ASSERT_GT(child, 0);
  kill(pid, SIGHUP);
  kill(child, SIGHUP);
  kill(pid, SIGINT);
  EXPECT_EQ(Ending(pid), 0);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"out.wav"});
}

// A file-size limit is named as such, and SIGQUIT to the whole process group
// leaves no temporary file.
TEST(SehostBoundary, FileSizeLimitAndQuitToTheGroup) {
  const std::string dir = TestDir();
  Start limited = {{"render", Shaper(), "--length", "10", "-o", dir + "/out.wav"}};
  limited.file_size_limit = 64 * 1024;
  const pid_t pid = StartSehost(limited);
  EXPECT_EQ(Ending(pid), 1);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});

  Start grouped = {LongRender(dir)};
  grouped.own_group = true;
  const pid_t leader = StartSehost(grouped);
  const pid_t child = WaitForWritingChild(leader, dir);
  ASSERT_GT(child, 0);
  kill(-leader, SIGQUIT);
  EXPECT_EQ(Ending(leader), 1000 + SIGQUIT);
  EXPECT_TRUE(ProcessGone(child));
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

// The message of a write past the file-size limit, from the parent that writes.
TEST(SehostBoundary, AFileSizeLimitIsNotAModuleCrash) {
  const std::string dir = TestDir();
  struct rlimit previous;
  getrlimit(RLIMIT_FSIZE, &previous);
  const struct rlimit limit = {64 * 1024, previous.rlim_max};
  void (*previous_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limit);
  const Outcome result = Sehost({"render", Shaper(), "--length", "10", "-o", dir + "/out.wav"});
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("file-size limit"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("the module"), std::string::npos) << result.err;
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

// A newline in the output's name is a name, not the end of a message: the
// parent removes only the temporary file it made.
TEST(SehostBoundary, ANewlineInAnOutputNameRemovesNothingElse) {
  const std::string dir = TestDir();
  fs::create_directories(dir + "/d");
  WriteText(dir + "/d/.profile", "keep");
  const Outcome result = Sehost({"render", TestModulePath("fault_crash_process"), "--length", "1",
                                 "-o", dir + "/d/profile\nx.wav"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(Listing(dir + "/d"), std::vector<std::string>{".profile"});
  EXPECT_EQ(Contents(dir + "/d/.profile"), "keep");
}

// Input files: WAV only (RF64 and extensible included), rates sehost renders,
// and past 2 GiB on the 32-bit build (its own RF64 output, read back).
TEST(SehostBoundary, WhichAudioFilesAreRead) {
  const std::string dir = TestDir();
  auto write = [](const std::string &path, int format, int rate) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const float samples[64] = {};
    sf_writef_float(file, samples, 64);
    sf_close(file);
  };
  write(dir + "/in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100);
  write(dir + "/in.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 44100);
  write(dir + "/fast.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000000);
  const struct {
    const char *file;
    const char *message;
  } cases[] = {
      {"in.aiff", "not WAV: sehost reads WAV files"},
      {"in.au", "not WAV: sehost reads WAV files"},
      {"fast.wav", "its sample rate, 1000000 Hz, lies past the 768000 Hz"},
  };
  for (const auto &c : cases) {
    const Outcome result =
        Sehost({"render", Shaper(), "-i", dir + "/" + c.file, "-o", dir + "/out.wav"});
    EXPECT_EQ(result.status, 1) << c.file;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("cannot write"), std::string::npos) << result.err;
  }

  // An RF64 header (ds64 chunk) for 2^29 + 1 float frames, 2 GiB and 4 bytes
  // of data: a sparse file of zeros.
  const uint64_t frames = (uint64_t(1) << 29) + 1;
  const uint64_t data = frames * 4;
  std::string header = "RF64";
  auto u32 = [&header](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      header += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  auto u64 = [&u32](uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  };
  auto u16 = [&header](uint16_t v) {
    header += static_cast<char>(v & 0xFF);
    header += static_cast<char>(v >> 8);
  };
  u32(0xFFFFFFFFu);
  header += "WAVEds64";
  u32(28);
  u64(4 + 36 + 8 + 16 + 8 + data); // the RIFF size
  u64(data);
  u64(frames);
  u32(0);
  header += "fmt ";
  u32(16);
  u16(3); // IEEE float
  u16(1);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(32);
  header += "data";
  u32(0xFFFFFFFFu);
  const std::string big = dir + "/big.wav";
  WriteText(big, header);
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(header.size() + data)), 0);
  sehost::WavReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(big, &error)) << error;
  EXPECT_EQ(reader.frames(), static_cast<int64_t>(frames));
  float first[64] = {1.0f};
  reader.Read(first, 64);
  EXPECT_EQ(first[0], 0.0f);
}

#else

// Windows: sehost.exe ended from outside (TerminateProcess, as the task
// manager does) takes its child with it, even one in an endless loop that
// never notices its parent is gone: the child is in a job object that kills
// its processes when sehost's handle to it closes.
TEST(SehostBoundary, ChildrenEndWithTheirParent) {
  const std::string dir = TestDir();
  const std::string command = std::string("\"") + SE_SEHOST_EXE + "\" validate \"" +
                              TestModulePath("fault_loop_process") + "\" --level 1 --timeout 60";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION parent = {};
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &parent));
  DWORD child = 0;
  for (int tries = 0; tries < 2000 && child == 0; ++tries) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
      if (entry.th32ParentProcessID == parent.dwProcessId) {
        child = entry.th32ProcessID;
      }
    }
    CloseHandle(snapshot);
    Sleep(5);
  }
  ASSERT_NE(child, 0u) << "no child started";
  const HANDLE child_handle = OpenProcess(SYNCHRONIZE, FALSE, child);
  ASSERT_NE(child_handle, nullptr);
  Sleep(200);
  TerminateProcess(parent.hProcess, 9);
  WaitForSingleObject(parent.hProcess, INFINITE);
  EXPECT_EQ(WaitForSingleObject(child_handle, 5000), WAIT_OBJECT_0) << "the child outlived sehost";
  CloseHandle(child_handle);
  CloseHandle(parent.hThread);
  CloseHandle(parent.hProcess);
}

#endif

} // namespace
