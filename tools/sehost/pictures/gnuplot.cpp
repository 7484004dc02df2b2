/*
 * Starts gnuplot as a child process, feeds it the whole script through a pipe and waits for it to
 * end; the build picks the Win32 or the posix_spawn variant. Both keep one order: make the pipe,
 * start the child, close the read end here, write the script, close the write end, wait. A true
 * result means only that the child was started, so the caller still has to look at *status.
 */
#include "tools/sehost/pictures/gnuplot.h"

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
#include <unistd.h>
extern char **environ;
#endif

namespace sehost {

#if defined(_WIN32)
bool RunGnuplot(const std::string &script, int output_fd, int *status, std::string *error) {
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    *error = "cannot start gnuplot: no pipe";
    return false;
  }
  // A copy of the write end open in the child would keep gnuplot from ever seeing the end of its
  // input.
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  HANDLE picture = nullptr;
  // The child gets an inheritable duplicate of the descriptor's handle; output_fd itself stays
  // open for the caller.
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(output_fd)),
                       GetCurrentProcess(), &picture, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    *error = "cannot start gnuplot: no handle for the picture";
    return false;
  }
  startup.hStdOutput = picture;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  char command[] = "gnuplot"; // a fixed command line: no user text in it
  const BOOL started = CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(read_end);
  CloseHandle(picture);
  if (!started) {
    CloseHandle(write_end);
    *error = "cannot start gnuplot (is gnuplot installed and on the PATH?)";
    return false;
  }
  DWORD written = 0;
  WriteFile(write_end, script.data(), static_cast<DWORD>(script.size()), &written, nullptr);
  CloseHandle(write_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  // Stays a failure if the exit code cannot be read.
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  *status = static_cast<int>(code);
  return true;
}
#else
bool RunGnuplot(const std::string &script, int output_fd, int *status, std::string *error) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    *error = std::string("cannot start gnuplot: ") + strerror(errno);
    return false;
  }
  fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  char name[] = "gnuplot";
  char *argv[] = {name, nullptr};
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message below uses that and not errno.
  const int spawned = posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Once this copy is closed, writing to a gnuplot that has exited fails with EPIPE instead of
  // blocking on a full pipe.
  close(pipe_ends[0]);
  if (spawned != 0) {
    close(pipe_ends[1]);
    *error = std::string("cannot start gnuplot: ") + strerror(spawned) +
             (spawned == ENOENT ? " (is gnuplot installed?)" : "");
    return false;
  }
  // A gnuplot that stops reading must not end sehost with SIGPIPE.
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  // Set after the spawn, because an ignored signal stays ignored across exec and gnuplot would
  // inherit it.
  sigaction(SIGPIPE, &ignore, &previous);
  const char *data = script.data();
  size_t left = script.size();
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
  // Ends gnuplot's input; waiting before this could hang both processes, each waiting for the
  // other.
  close(pipe_ends[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  // A normal exit gives its own code; an end by signal 9 gives 137.
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return true;
}
#endif

} // namespace sehost
