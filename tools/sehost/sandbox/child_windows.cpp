// Windows: the child is sehost.exe started again with the internal command
// "__child CHANNEL SHARED COMMAND...".
#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/sandbox/child_state.h"

namespace sehost {

namespace {

// One argument as the C runtime splits a command line back into argv.
std::string QuoteArgument(const std::string &arg) {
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

// Reads a pipe to its end; counts the lines seen, for the time limit.
void ReadAll(HANDLE pipe, std::string *text, std::atomic<int> *lines) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    child::Keep(text, buffer, got);
    if (lines && memchr(buffer, '\n', got)) {
      ++*lines;
    }
  }
}

LONG WINAPI EndOnException(EXCEPTION_POINTERS *info) {
  // Ends at once with the code, without the system's crash dialog or debugger.
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

void CloseIfOpen(HANDLE *handle) {
  if (*handle) {
    CloseHandle(*handle);
    *handle = nullptr;
  }
}

// The shared memory, inherited by the child as a handle on its command line.
struct SharedMapping {
  HANDLE mapping = nullptr;
  child::SharedState *state = nullptr;

  bool Create(SECURITY_ATTRIBUTES *inherit) {
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, inherit, PAGE_READWRITE, 0,
                                 sizeof(child::SharedState), nullptr);
    if (!mapping) {
      return false;
    }
    state = static_cast<child::SharedState *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (state) {
      memset(state, 0, sizeof *state);
    }
    return state != nullptr;
  }
  ~SharedMapping() {
    if (state) {
      UnmapViewOfFile(state);
    }
    CloseIfOpen(&mapping);
  }
};

// The pipes between parent and child; the parent's read ends are not inherited.
struct Pipes {
  HANDLE channel_read = nullptr, channel_write = nullptr;
  HANDLE output_read = nullptr, output_write = nullptr;
  HANDLE errors_read = nullptr, errors_write = nullptr;

  void Open(SECURITY_ATTRIBUTES *inherit, bool capture_output) {
    CreatePipe(&channel_read, &channel_write, inherit, 0);
    SetHandleInformation(channel_read, HANDLE_FLAG_INHERIT, 0);
    if (capture_output) {
      CreatePipe(&output_read, &output_write, inherit, 0);
      SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
      CreatePipe(&errors_read, &errors_write, inherit, 0);
      SetHandleInformation(errors_read, HANDLE_FLAG_INHERIT, 0);
    }
  }
  void CloseWriteEnds() {
    CloseIfOpen(&channel_write);
    CloseIfOpen(&output_write);
    CloseIfOpen(&errors_write);
  }
  ~Pipes() {
    CloseWriteEnds();
    CloseIfOpen(&channel_read);
    CloseIfOpen(&output_read);
    CloseIfOpen(&errors_read);
  }
};

std::string ChildCommandLine(const ChildRequest &request, const Pipes &pipes,
                             const SharedMapping &shared) {
  std::string command = QuoteArgument(child::Executable()) + " __child " +
                        std::to_string(reinterpret_cast<uintptr_t>(pipes.channel_write)) + " " +
                        std::to_string(reinterpret_cast<uintptr_t>(shared.mapping));
  for (const std::string &arg : request.args) {
    command += " " + QuoteArgument(arg);
  }
  return command;
}

bool Spawn(const ChildRequest &request, const Pipes &pipes, const SharedMapping &shared,
           PROCESS_INFORMATION *process) {
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput =
      request.capture_output ? pipes.output_write : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = request.capture_output ? pipes.errors_write : GetStdHandle(STD_ERROR_HANDLE);
  const std::string command = ChildCommandLine(request, pipes, shared);
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  return CreateProcessA(child::Executable().c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, process) != 0;
}

// Reads the channel and the streams and waits for the child; false when the
// time limit, counted afresh from each line on the channel, ran out (the
// child is then ended).
bool Collect(const ChildRequest &request, const Pipes &pipes, HANDLE process, ChildEnd *end) {
  std::atomic<int> lines(0);
  std::thread channel_reader(ReadAll, pipes.channel_read, &end->channel, &lines);
  std::thread output_reader, errors_reader;
  if (pipes.output_read) {
    output_reader = std::thread(ReadAll, pipes.output_read, &end->output, nullptr);
    errors_reader = std::thread(ReadAll, pipes.errors_read, &end->errors, nullptr);
  }
  bool in_time = true;
  int lines_seen = 0;
  auto deadline_start = std::chrono::steady_clock::now();
  while (WaitForSingleObject(process, 20) == WAIT_TIMEOUT) {
    if (lines.load() != lines_seen) {
      lines_seen = lines.load();
      deadline_start = std::chrono::steady_clock::now();
    }
    if (request.timeout_seconds > 0.0 && child::Since(deadline_start) > request.timeout_seconds) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      in_time = false;
      break;
    }
  }
  channel_reader.join();
  if (output_reader.joinable()) {
    output_reader.join();
    errors_reader.join();
  }
  return in_time;
}

// Names the cause of the child's end from its exit code and the shared state.
void Classify(DWORD code, bool timed_out, const child::SharedState &shared, ChildEnd *end) {
  end->code = code;
  child::ReadShared(shared, end);
  if (timed_out) {
    end->kind = ChildEnd::Kind::TimedOut;
  } else if (shared.finished) {
    end->kind = ChildEnd::Kind::Finished;
  } else if (code >= 0xC0000000u || code == 0x80000003u || code == 0xE06D7363u ||
             code == 0x20474343u) {
    end->kind = ChildEnd::Kind::Exception;
  } else if (code == 3 && !end->exit_called) {
    // The C runtime's abort() ends the process with status 3.
    end->kind = ChildEnd::Kind::Signalled;
    end->code = 6;
  } else {
    end->kind = ChildEnd::Kind::Exited;
  }
}

} // namespace

void UseThisProgramForChildren() { SetToolExecutable(OwnImage()); }
bool CanRunChildren() { return !child::Executable().empty() && child::Entry(); }

bool RunChild(const ChildRequest &request, ChildEnd *end, std::string *error) {
  *end = ChildEnd();
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  SharedMapping shared;
  if (!shared.Create(&inherit)) {
    *error = "cannot create shared memory for a child process";
    return false;
  }
  if (child::Executable().empty()) {
    *error = "no sehost executable is known for a child process";
    return false;
  }
  Pipes pipes;
  pipes.Open(&inherit, request.capture_output);
  const auto start = std::chrono::steady_clock::now();
  PROCESS_INFORMATION process;
  const bool started = Spawn(request, pipes, shared, &process);
  pipes.CloseWriteEnds();
  if (!started) {
    *error = "cannot start '" + child::Executable() + "' for a child process";
    return false;
  }
  const bool timed_out = !Collect(request, pipes, process.hProcess, end);
  end->seconds = child::Since(start);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  Classify(code, timed_out, *shared.state, end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

void WriteToChannel(const std::string &line) {
  const HANDLE channel = child::OwnChannel();
  if (channel == INVALID_HANDLE_VALUE) {
    return;
  }
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(channel, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int RunAsChild(const std::vector<std::string> &args) {
  if (args.size() < 4) {
    std::cerr << "sehost: __child is internal\n";
    return 2;
  }
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // The parent passes the text on as it is: no line-end translation here.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetUnhandledExceptionFilter(EndOnException);
  const HANDLE channel =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(args[1].c_str(), nullptr, 10)));
  const HANDLE mapping =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(args[2].c_str(), nullptr, 10)));
  auto *shared =
      static_cast<child::SharedState *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!shared) {
    std::cerr << "sehost: __child cannot reach the parent's memory\n";
    return 2;
  }
  const int channel_fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(channel), _O_WRONLY | _O_BINARY);
  child::Attach(shared, channel, channel_fd);
  const std::vector<std::string> command(args.begin() + 3, args.end());
  const int status = child::Entry() ? child::Entry()(command) : 2;
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);
  MarkChildFinished();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  return status;
}

} // namespace sehost

#endif
