#include "tools/sehost/sandbox/tool_process.h"

#include <errno.h>
#include <string.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char **environ;

#include <chrono>

#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/sandbox/stop_signals.h"
#endif

namespace sehost {

namespace {

std::string Missing(const ToolCommand &command) {
  return std::string("cannot start ") + command.program +
         ": it is not installed (Debian: " + "apt-get install " + command.package +
         ") or not on the PATH";
}

} // namespace

#if defined(_WIN32)
bool RunSystemTool(const ToolCommand &command, const std::string &input, int output_fd, int *status,
                   std::string *error) {
  const std::string cannot = std::string("cannot start ") + command.program;
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    *error = cannot + ": no pipe";
    return false;
  }
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  HANDLE result = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(output_fd)),
                       GetCurrentProcess(), &result, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    *error = cannot + ": no handle for its output";
    return false;
  }
  startup.hStdOutput = result;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  // A fixed command line: the program and its fixed words, no user text.
  std::string line = command.program;
  for (const char *option : command.options) {
    line += std::string(" ") + option;
  }
  const BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  const DWORD why = GetLastError();
  CloseHandle(read_end);
  CloseHandle(result);
  if (!started) {
    CloseHandle(write_end);
    *error = why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND
                 ? Missing(command)
                 : cannot + " (Windows error " + std::to_string(why) + ")";
    return false;
  }
  DWORD written = 0;
  WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  CloseHandle(write_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  *status = static_cast<int>(code);
  return true;
}
#else
namespace {

// How long a tool has to end by a stop signal passed on to it before it is
// killed.
constexpr double kToolStopGrace = 0.05;

// Waits for the tool's end; a stop signal passed on to it that it does not
// end by within the grace kills it. Answers its wait status.
int WaitForTool(pid_t pid, const child::StopSignalPassOn &stop_signals) {
  int wait_status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &wait_status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      return wait_status;
    }
    if (stop_signals.Received() != 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_signals.ReceivedAt())
                .count() > kToolStopGrace) {
      kill(pid, SIGKILL);
    }
    const struct timespec pause = {0, 2000000}; // 2 ms
    nanosleep(&pause, nullptr);
  }
}

// The tool's run; its stop signals go on to the tool from the spawn on.
bool RunTool(const ToolCommand &command, const std::string &input, int output_fd,
             child::StopSignalPassOn *stop_signals, int *status, std::string *error) {
  const std::string cannot = std::string("cannot start ") + command.program;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    *error = cannot + ": " + strerror(errno);
    return false;
  }
  fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<char *> argv = {const_cast<char *>(command.program)};
  for (const char *option : command.options) {
    argv.push_back(const_cast<char *>(option));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, command.program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[0]);
  if (spawned != 0) {
    close(pipe_ends[1]);
    *error = spawned == ENOENT ? Missing(command) : cannot + ": " + strerror(spawned);
    return false;
  }
  stop_signals->PassTo(pid);
  const char *data = input.data();
  size_t left = input.size();
  while (left > 0) {
    const ssize_t n = write(pipe_ends[1], data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  close(pipe_ends[1]);
  const int wait_status = WaitForTool(pid, *stop_signals);
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  // Where posix_spawnp cannot report a failed exec itself (under valgrind,
  // or a C library that forks), the child ends with status 127.
  if (*status == 127) {
    *error = Missing(command);
    return false;
  }
  return true;
}

} // namespace

bool RunSystemTool(const ToolCommand &command, const std::string &input, int output_fd, int *status,
                   std::string *error) {
  // A tool that stops reading must not end sehost with SIGPIPE; set before the
  // stop signals' handlers, which leave an ignored signal ignored.
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  child::StopSignalPassOn stop_signals;
  const bool ran = RunTool(command, input, output_fd, &stop_signals, status, error);
  stop_signals.Restore();
  sigaction(SIGPIPE, &previous, nullptr);
  ChildEnd end;
  end.stop_signal = stop_signals.Received();
  EndAsStopped(end); // a stop signal ends sehost now, by that signal
  return ran;
}
#endif

} // namespace sehost
