/*
 * Runs one command in a separate process, so that the caller outlives a crash, a hang or an exit()
 * in it and can say how it ended. RunChild sets up shared memory and pipes, starts the child, and
 * gathers the channel and any captured output until the child ends or its time limit passes. On
 * POSIX the child is a fork that calls the registered ToolEntry; on Windows it is a new process
 * that arrives through RunAsChild. The child leaves its marks in SharedState, and RunChild weighs
 * them with the exit status to fill a ChildEnd, so the entry must be registered first.
 */
#include "tools/sehost/child_process.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace sehost {

namespace {

// Memory the parent and the child share: the entry the child is in.
struct SharedState {
  // A fixed array, because a pointer would lead into the child's own memory. It holds 55 bytes and
  // the terminator; longer names are cut.
  char entry[56];
  volatile uint32_t finished;    // the command returned; what follows is the host's teardown
  volatile uint32_t exit_called; // exit() ran its handlers
};

// Gives EnterModule and CurrentEntry somewhere to write and read outside a child, so neither needs
// a null test.
SharedState g_local;              // this process's own, outside a child
SharedState *g_shared = &g_local; // the child's view of the parent's memory
bool g_in_child = false;
std::string g_tool_executable;
ToolEntry g_tool_entry = nullptr;

#if defined(_WIN32)
HANDLE g_channel = INVALID_HANDLE_VALUE;
#else
int g_channel = -1;
#endif
// The channel as a C descriptor: the same number as g_channel on POSIX, a wrapper around the
// handle on Windows, and -1 outside a child.
int g_channel_fd = -1;

// exit() runs this, while _exit(), a fatal signal and TerminateProcess do not. That difference is
// how Cause tells exit(n) from _exit(n).
void OnExit() { g_shared->exit_called = 1; }

// Marks the command's own end, so that the parent can tell it from the module's.
void AttachChild() {
  // These writes go through g_shared, so the child must point it at the parent's memory before it
  // calls AttachChild.
  g_shared->entry[0] = '\0';
  g_shared->finished = 0;
  g_shared->exit_called = 0;
  atexit(OnExit);
}

// A child that prints without end keeps only its last megabyte of output.
constexpr size_t kOutputKept = 1 << 20;

// Trims only past 2 MiB and then down to the last 1 MiB, so the cost of moving text is paid about
// once per megabyte instead of on each read. Up to 2 MiB can therefore remain.
void Keep(std::string *text, const char *bytes, size_t count) {
  text->append(bytes, count);
  if (text->size() > 2 * kOutputKept) {
    text->erase(0, text->size() - kOutputKept);
  }
}

// The steady clock keeps time limits right when the system time is changed.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// %g drops needless zeros: 30.0 gives "30" and 2.5 gives "2.5".
std::string Seconds(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%g", seconds);
  return text;
}

} // namespace

// Compares with the platform's macros because the numbers differ between systems. On Windows no
// case is compiled in and the result is always the number.
std::string SignalName(int signal) {
  switch (signal) {
#if !defined(_WIN32)
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGILL:
    return "SIGILL";
  case SIGFPE:
    return "SIGFPE";
  case SIGABRT:
    return "SIGABRT";
  case SIGKILL:
    return "SIGKILL";
  case SIGTERM:
    return "SIGTERM";
  case SIGTRAP:
    return "SIGTRAP";
  case SIGINT:
    return "SIGINT";
  case SIGHUP:
    return "SIGHUP";
  case SIGPIPE:
    return "SIGPIPE";
  case SIGSYS:
    return "SIGSYS";
#endif
  default:
    return "signal " + std::to_string(signal);
  }
}

// A known code gives the number and the name, such as "0xC0000005 access violation"; an unknown
// one gives the number alone.
std::string ExceptionName(uint32_t code) {
  static const struct {
    uint32_t code;
    const char *name;
  } kCodes[] = {
      {0xC0000005u, "access violation"},
      {0xC00000FDu, "stack overflow"},
      {0xC0000094u, "integer division by zero"},
      {0xC0000095u, "integer overflow"},
      {0xC000001Du, "illegal instruction"},
      {0xC0000096u, "privileged instruction"},
      {0xC0000006u, "in-page error"},
      {0xC000008Cu, "array bounds exceeded"},
      {0xC000008Eu, "floating-point division by zero"},
      {0xC0000090u, "floating-point invalid operation"},
      {0xC0000091u, "floating-point overflow"},
      {0xC0000374u, "heap corruption"},
      {0xC0000409u, "stack buffer overrun"},
      {0xC0000135u, "DLL not found"},
      {0xC0000139u, "entry point not found"},
      {0x80000003u, "breakpoint"},
      {0x80000004u, "single step"},
      {0xE06D7363u, "C++ exception"},
      {0x20474343u, "C++ exception"},
  };
  for (const auto &known : kCodes) {
    if (known.code == code) {
      return Hex(code) + " " + known.name;
    }
  }
  return Hex(code);
}

// The meaning of `code` follows from `kind`: an exit status, a signal number or an exception code.
// The time limit matters only for TimedOut.
std::string ChildEnd::Cause(double timeout_seconds) const {
  switch (kind) {
  case Kind::Finished:
    return "finished with status " + std::to_string(code);
  case Kind::Exited:
    if (exit_called) {
      return "called exit(" + std::to_string(code) + ")";
    }
    return "ended the process with _exit(" + std::to_string(code) + ")";
  case Kind::Signalled:
    // Written as a number because the Windows RunChild reports abort() as a signal with code 6,
    // while SIGABRT has another value there. The two places must agree.
    if (code == 6) { // SIGABRT on every Linux
      return "raised SIGABRT (abort)";
    }
#if !defined(_WIN32)
    if (code == SIGINT || code == SIGTERM || code == SIGHUP || code == SIGKILL) {
      return "was stopped (" + SignalName(static_cast<int>(code)) + ")";
    }
#endif
    return "crashed (" + SignalName(static_cast<int>(code)) + ")";
  case Kind::Exception:
    return "crashed (" + ExceptionName(code) + ")";
  case Kind::TimedOut:
    return "did not return within " + Seconds(timeout_seconds) + " s";
  }
  return "ended";
}

// Returns only lines ended by a newline, so text cut short by the child's death is dropped:
// "a\nb\nc" gives "a" and "b". Empty lines are kept.
std::vector<std::string> ChildEnd::ChannelLines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t newline; (newline = channel.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    lines.push_back(channel.substr(start, newline - start));
  }
  return lines;
}

// Only the Windows RunChild starts this path; a fork already has the program in memory.
void SetToolExecutable(const std::string &path) { g_tool_executable = path; }
void SetToolEntry(ToolEntry entry) { g_tool_entry = entry; }

bool InChild() { return g_in_child; }

std::string CurrentEntry() {
  return std::string(g_shared->entry, strnlen(g_shared->entry, sizeof g_shared->entry));
}
int ChannelFd() { return g_channel_fd; }

// The name is stored before the module runs and stays in shared memory if the child dies, which is
// how RunChild can report where it happened. Null clears it.
void EnterModule(const char *entry) {
  if (!entry) {
    g_shared->entry[0] = '\0';
    return;
  }
  // strncpy zeroes the rest of the array, so nothing of a longer earlier name stays. It adds no
  // terminator to a name of 55 bytes or more, hence the next line.
  strncpy(g_shared->entry, entry, sizeof g_shared->entry - 1);
  g_shared->entry[sizeof g_shared->entry - 1] = '\0';
}

void MarkChildFinished() { g_shared->finished = 1; }

#if defined(_WIN32)

namespace {

// One argument as the C runtime splits a command line back into argv.
std::string QuoteArgument(const std::string &arg) {
  // Backslashes alone need no quoting, but an empty argument does, or it would vanish from the
  // command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    return arg;
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote. One backslash and a quote become three backslashes and a quote.
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string OwnImage() {
  char path[MAX_PATH * 2] = {0};
  GetModuleFileNameA(nullptr, path, sizeof path - 1);
  return path;
}

} // namespace

void UseThisProgramForChildren() { g_tool_executable = OwnImage(); }
// Besides the entry, Windows needs an image to start, since the child is not a copy of this
// process.
bool CanRunChildren() { return !g_tool_executable.empty() && g_tool_entry; }

namespace {

// Reads a pipe to its end; counts the lines seen, for the time limit.
void ReadAll(HANDLE pipe, std::string *text, std::atomic<int> *lines) {
  // Each pipe has its own thread, so a child that fills one pipe is not stuck while the parent
  // waits on another. The loop ends once the write handles are all closed.
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    Keep(text, buffer, got);
    // Adds one per read that holds a newline, however many it holds; RunChild only looks for a
    // change.
    if (lines && memchr(buffer, '\n', got)) {
      ++*lines;
    }
  }
}

LONG WINAPI EndOnException(EXCEPTION_POINTERS *info) {
  // Ends at once with the code, without the system's crash dialog or debugger.
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  // Needed for the signature only, as the process has ended by then. The exception code becomes
  // the exit code that RunChild sorts.
  return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

// False means that no child ran, with the reason in *error. A crash or a timeout still returns
// true and is described in *end.
bool RunChild(const ChildRequest &request, ChildEnd *end, std::string *error) {
  *end = ChildEnd();
  // Inheritable handles keep their numeric values in the child, which is why they can be passed as
  // numbers on the command line.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                      sizeof(SharedState), nullptr);
  if (!mapping) {
    *error = "cannot create shared memory for a child process";
    return false;
  }
  SharedState *shared =
      static_cast<SharedState *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  HANDLE channel_read = nullptr, channel_write = nullptr;
  HANDLE output_read = nullptr, output_write = nullptr;
  HANDLE errors_read = nullptr, errors_write = nullptr;
  CreatePipe(&channel_read, &channel_write, &inherit, 0);
  SetHandleInformation(channel_read, HANDLE_FLAG_INHERIT, 0);
  if (request.capture_output) {
    CreatePipe(&output_read, &output_write, &inherit, 0);
    SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
    CreatePipe(&errors_read, &errors_write, &inherit, 0);
    SetHandleInformation(errors_read, HANDLE_FLAG_INHERIT, 0);
  }
  memset(shared, 0, sizeof *shared);

  if (g_tool_executable.empty()) {
    *error = "no sehost executable is known for a child process";
    UnmapViewOfFile(shared);
    CloseHandle(mapping);
    return false;
  }
  const std::string image = g_tool_executable;
  // The layout RunAsChild expects: the marker, the channel and the mapping in decimal, then the
  // command's own arguments.
  std::string command = QuoteArgument(image) + " __child " +
                        std::to_string(reinterpret_cast<uintptr_t>(channel_write)) + " " +
                        std::to_string(reinterpret_cast<uintptr_t>(mapping));
  for (const std::string &arg : request.args) {
    command += " " + QuoteArgument(arg);
  }
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = request.capture_output ? output_write : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = request.capture_output ? errors_write : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process;
  // CreateProcess takes the command line as a writable, zero-terminated buffer.
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  const auto start = std::chrono::steady_clock::now();
  const BOOL started = CreateProcessA(image.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  // The parent must give up its write ends once the child has been started; while it held one,
  // ReadAll would never see the end and the joins below would hang.
  CloseHandle(channel_write);
  if (output_write) {
    CloseHandle(output_write);
    CloseHandle(errors_write);
  }
  if (!started) {
    *error = "cannot start '" + image + "' for a child process";
    CloseHandle(channel_read);
    if (output_read) {
      CloseHandle(output_read);
      CloseHandle(errors_read);
    }
    UnmapViewOfFile(shared);
    CloseHandle(mapping);
    return false;
  }
  std::atomic<int> lines(0);
  // The threads append straight into *end, so its strings must not be read before the joins.
  std::thread channel_reader(ReadAll, channel_read, &end->channel, &lines);
  std::thread output_reader, errors_reader;
  if (output_read) {
    output_reader = std::thread(ReadAll, output_read, &end->output, nullptr);
    errors_reader = std::thread(ReadAll, errors_read, &end->errors, nullptr);
  }
  // Each line on the channel starts the time limit afresh.
  int lines_seen = 0;
  auto deadline_start = std::chrono::steady_clock::now();
  // Wakes every 20 ms to look for new channel lines and check the limit.
  while (WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT) {
    if (lines.load() != lines_seen) {
      lines_seen = lines.load();
      deadline_start = std::chrono::steady_clock::now();
    }
    if (request.timeout_seconds > 0.0 && Since(deadline_start) > request.timeout_seconds) {
      TerminateProcess(process.hProcess, 1);
      // Termination is not immediate; waiting makes the exit code and shared memory final before
      // they are read.
      WaitForSingleObject(process.hProcess, INFINITE);
      end->kind = ChildEnd::Kind::TimedOut;
      break;
    }
  }
  end->seconds = Since(start);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  channel_reader.join();
  if (output_reader.joinable()) {
    output_reader.join();
    errors_reader.join();
  }
  CloseHandle(channel_read);
  if (output_read) {
    CloseHandle(output_read);
    CloseHandle(errors_read);
  }
  end->code = code;
  end->entry = std::string(shared->entry, strnlen(shared->entry, sizeof shared->entry));
  end->exit_called = shared->exit_called != 0;
  // The finished flag is tested first because the code is then the command's own status: a command
  // that returns 3 must not be taken for abort().
  if (end->kind != ChildEnd::Kind::TimedOut) {
    if (shared->finished) {
      end->kind = ChildEnd::Kind::Finished;
    } else if (code >= 0xC0000000u || code == 0x80000003u || code == 0xE06D7363u ||
               code == 0x20474343u) {
      // An unhandled exception leaves its code as the exit code. 0x80000003 and 0x20474343 lie
      // below 0xC0000000, so they need tests of their own.
      end->kind = ChildEnd::Kind::Exception;
    } else if (code == 3 && !end->exit_called) {
      // The C runtime's abort() ends the process with status 3.
      end->kind = ChildEnd::Kind::Signalled;
      end->code = 6;
    } else {
      end->kind = ChildEnd::Kind::Exited;
    }
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  UnmapViewOfFile(shared);
  CloseHandle(mapping);
  return true;
}

// Does nothing outside a child. The newline completes the line for ChannelLines and restarts the
// parent's time limit.
void WriteToChannel(const std::string &line) {
  if (g_channel == INVALID_HANDLE_VALUE) {
    return;
  }
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(g_channel, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int RunAsChild(const std::vector<std::string> &args) {
  // The marker, two handles and at least one word of the command.
  if (args.size() < 4) {
    std::cerr << "sehost: __child is internal\n";
    return 2;
  }
  // A crash dialog would keep the process alive until someone closed it or the limit ran out.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // The parent passes the text on as it is: no line-end translation here.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetUnhandledExceptionFilter(EndOnException);
  g_channel =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(args[1].c_str(), nullptr, 10)));
  HANDLE mapping =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(args[2].c_str(), nullptr, 10)));
  SharedState *shared =
      static_cast<SharedState *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!shared) {
    std::cerr << "sehost: __child cannot reach the parent's memory\n";
    return 2;
  }
  g_shared = shared;
  g_in_child = true;
  // The descriptor wraps the same handle, so closing it would close the channel for WriteToChannel
  // too.
  g_channel_fd = _open_osfhandle(reinterpret_cast<intptr_t>(g_channel), _O_WRONLY | _O_BINARY);
  AttachChild();
  const std::vector<std::string> command(args.begin() + 3, args.end());
  const int status = g_tool_entry ? g_tool_entry(command) : 2;
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);
  MarkChildFinished();
  // Ends without exit handlers or DLL detach code, so teardown cannot alter the result. Nothing is
  // flushed on this path, hence the flushes above.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  return status;
}

#else

namespace {

// The child that a stop signal to this process is passed on to.
volatile pid_t g_stoppable_child = 0;
volatile sig_atomic_t g_stop_signal = 0;

// Runs as a signal handler, so it only stores a number and calls kill, which is allowed there. The
// test for a positive pid matters: kill(0, ...) would signal the whole process group.
void PassStopOn(int signal_number) {
  g_stop_signal = signal_number;
  if (g_stoppable_child > 0) {
    kill(g_stoppable_child, signal_number);
  }
}

// Does one read after poll has reported the descriptor, so it does not wait for more. Zero means
// that every writer has closed; EINTR and EAGAIN leave it open for another try.
void Drain(int fd, std::string *text, bool *open) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    Keep(text, buffer, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    *open = false;
  }
}

} // namespace

// One thread serves all the pipes through poll. The child runs on from the fork without exec, so
// it has the registered entry and the request in its own copy of memory.
bool RunChild(const ChildRequest &request, ChildEnd *end, std::string *error) {
  *end = ChildEnd();
  if (!g_tool_entry) {
    *error = "no command interpreter for a child process";
    return false;
  }
  void *memory =
      mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    *error = "cannot create shared memory for a child process";
    return false;
  }
  SharedState *shared = static_cast<SharedState *>(memory);
  // A child that dies before AttachChild must read as unfinished and in no entry.
  memset(shared, 0, sizeof *shared);
  int channel[2];
  int output[2] = {-1, -1};
  int errors[2] = {-1, -1};
  if (pipe(channel) != 0 || (request.capture_output && (pipe(output) != 0 || pipe(errors) != 0))) {
    *error = "cannot create a pipe for a child process";
    munmap(memory, sizeof(SharedState));
    return false;
  }
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);
  // `start` moves forward with each channel line and serves the limit; `first_start` stays put and
  // gives the total time.
  auto start = std::chrono::steady_clock::now();
  const auto first_start = start;
  // Installed before the fork, so that no stop signal finds this process
  // without its child; the child goes back to the handlers it had.
  const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction pass_on, previous[3];
  memset(&pass_on, 0, sizeof pass_on);
  pass_on.sa_handler = PassStopOn;
  sigemptyset(&pass_on.sa_mask);
  if (request.outlive_interrupt) {
    // Cleared before the handlers go in, so that a signal or pid from an earlier run is not used
    // again.
    g_stop_signal = 0;
    g_stoppable_child = 0;
    for (int i = 0; i < 3; ++i) {
      sigaction(kStopSignals[i], &pass_on, &previous[i]);
    }
  }
  const pid_t pid = fork();
  if (pid < 0) {
    if (request.outlive_interrupt) {
      for (int i = 0; i < 3; ++i) {
        sigaction(kStopSignals[i], &previous[i], nullptr);
      }
    }
    *error = "cannot fork a child process";
    return false;
  }
  if (pid == 0) {
    if (request.outlive_interrupt) {
      // With PassStopOn left in place the child would merely note a stop signal and run on, since
      // g_stoppable_child is 0 in its copy.
      for (int i = 0; i < 3; ++i) {
        sigaction(kStopSignals[i], &previous[i], nullptr);
      }
    }
    close(channel[0]);
    if (request.capture_output) {
      close(output[0]);
      close(errors[0]);
      // Replacing descriptors 1 and 2 catches whatever writes to them, not just the C++ streams.
      dup2(output[1], 1);
      dup2(errors[1], 2);
      close(output[1]);
      close(errors[1]);
    }
    // A crash is an expected result here, so it leaves no core file.
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A fault ends the child by its signal, whatever handler this process had
    // (a sanitizer's, for one), so that the parent can name it.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE}) {
      signal(fault, SIG_DFL);
    }
    g_channel = channel[1];
    g_channel_fd = channel[1];
    g_shared = shared;
    g_in_child = true;
    AttachChild();
    const int status = g_tool_entry(request.args);
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    MarkChildFinished();
    // Skips the exit handlers and static destructors copied from the parent, and OnExit with them;
    // buffers are flushed by hand for that reason.
    _exit(status);
  }
  if (request.outlive_interrupt) {
    // The pid is stored before the signal is tested. A signal before the store is found by the
    // test and a later one is passed on by the handler; the other order could lose one in between.
    g_stoppable_child = pid;
    if (g_stop_signal != 0) { // arrived while the child was being made
      kill(pid, g_stop_signal);
    }
  }
  // As long as the parent held a write end, the pipe would never report its end and the loop below
  // would not finish.
  close(channel[1]);
  if (output[1] >= 0) {
    close(output[1]);
    close(errors[1]);
  }
  bool channel_open = true;
  bool output_open = output[0] >= 0;
  bool errors_open = errors[0] >= 0;
  bool timed_out = false;
  // The loop is ended by the pipes closing, not by the child's exit, so output still in a pipe is
  // read first.
  while (channel_open || output_open || errors_open) {
    struct pollfd fds[3];
    int count = 0;
    if (channel_open) {
      fds[count++] = {channel[0], POLLIN, 0};
    }
    if (output_open) {
      fds[count++] = {output[0], POLLIN, 0};
    }
    if (errors_open) {
      fds[count++] = {errors[0], POLLIN, 0};
    }
    int wait_ms = 200;
    if (request.timeout_seconds > 0.0) {
      const double left = request.timeout_seconds - Since(start);
      if (left <= 0.0) {
        timed_out = true;
        break;
      }
      // Rounds up: with 0.0004 s left the cast gives 0, and poll would return at once again and
      // again; adding 1 makes it wait 1 ms.
      wait_ms = static_cast<int>(left * 1000.0) + 1;
    }
    // After an interrupted poll the revents are still 0 from their setup, so the loop below passes
    // over them.
    if (poll(fds, static_cast<nfds_t>(count), wait_ms) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < count; ++i) {
      // Any event leads to a read, a hang-up included, because only the read's result marks a pipe
      // as closed.
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == channel[0]) {
        const size_t before = end->channel.size();
        Drain(channel[0], &end->channel, &channel_open);
        // Searches from the old end, so a newline from an earlier read does not restart the limit.
        if (end->channel.find('\n', before) != std::string::npos) {
          start = std::chrono::steady_clock::now(); // each check has its own time limit
        }
      } else if (fds[i].fd == output[0]) {
        Drain(output[0], &end->output, &output_open);
      } else {
        Drain(errors[0], &end->errors, &errors_open);
      }
    }
  }
  if (timed_out) {
    // SIGKILL cannot be caught, so the waitpid below is sure to see an end.
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (request.outlive_interrupt) {
    for (int i = 0; i < 3; ++i) {
      sigaction(kStopSignals[i], &previous[i], nullptr);
    }
    // Once the child is reaped its pid may be given to another process, so it is forgotten.
    g_stoppable_child = 0;
    // Tells the caller of a stop signal that this process itself survived; 0 means none came.
    end->stop_signal = g_stop_signal;
  }
  end->seconds = Since(first_start);
  close(channel[0]);
  if (output[0] >= 0) {
    close(output[0]);
    close(errors[0]);
  }
  end->entry = std::string(shared->entry, strnlen(shared->entry, sizeof shared->entry));
  end->exit_called = shared->exit_called != 0;
  // Tested before the signal, since a timed-out child also shows up as killed by SIGKILL.
  if (timed_out) {
    end->kind = ChildEnd::Kind::TimedOut;
  } else if (WIFSIGNALED(status)) {
    end->kind = ChildEnd::Kind::Signalled;
    end->code = static_cast<uint32_t>(WTERMSIG(status));
  } else {
    // A normal end without the finished flag means that something called exit() or _exit() before
    // the command returned.
    end->kind = shared->finished ? ChildEnd::Kind::Finished : ChildEnd::Kind::Exited;
    // Only the low 8 bits of a status survive: 256 reads as 0.
    end->code = static_cast<uint32_t>(WEXITSTATUS(status));
  }
  munmap(memory, sizeof(SharedState));
  return true;
}

void WriteToChannel(const std::string &line) {
  if (g_channel < 0) {
    return;
  }
  const std::string text = line + "\n";
  size_t done = 0;
  // write may take only part of the text, so the rest is sent in further rounds; an interruption
  // is retried and any other failure drops the remainder.
  while (done < text.size()) {
    const ssize_t put = write(g_channel, text.data() + done, text.size() - done);
    if (put <= 0) {
      if (put < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
    done += static_cast<size_t>(put);
  }
}

// A fork needs no path to the program, so there is nothing to record.
void UseThisProgramForChildren() {}
bool CanRunChildren() { return g_tool_entry != nullptr; }

int RunAsChild(const std::vector<std::string> &) {
  std::cerr << "sehost: __child is internal to the Windows build\n";
  return 2;
}

#endif

} // namespace sehost
