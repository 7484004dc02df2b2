// Windows: the child is sehost.exe started again with the internal command
// "__child CHANNEL SHARED COMMAND...".
#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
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

// Reads a stream to its end.
void ReadAll(HANDLE pipe, std::string *text) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    child::Keep(text, buffer, got);
  }
}

// What the channel's reader thread tells the waiting thread.
struct ChannelState {
  std::atomic<int> records{0};
  std::atomic<bool> refused{false};
  std::string why;
};

// Reads the channel to its end, handing each whole record to the handler;
// ends the child when it sends what the parent does not take.
void ReadRecords(HANDLE pipe, HANDLE process, const RecordHandler *on_record, ChannelState *state) {
  RecordReader reader;
  std::vector<char> buffer(65536);
  DWORD got = 0;
  while (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0) {
    bool ok = reader.Feed(buffer.data(), got);
    if (!ok) {
      state->why = "the child process sent a record larger than 16 MiB";
    }
    Record record;
    while (ok && reader.Next(&record)) {
      ++state->records;
      ok = !*on_record || (*on_record)(record, &state->why);
    }
    if (!ok) {
      state->refused = true;
      TerminateProcess(process, 1);
      return;
    }
  }
}

LONG WINAPI EndOnException(EXCEPTION_POINTERS *info) {
  // Ends at once with the code, without the system's crash dialog or debugger.
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// A job object per child: every process the child starts is in it and
// cannot leave it (no breakaway), and the system ends them all when this
// process's handle closes, however this process ends.
class ChildTree {
public:
  ChildTree() {
    handle_ = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (handle_ && !SetInformationJobObject(handle_, JobObjectExtendedLimitInformation, &limits,
                                            sizeof limits)) {
      CloseHandle(handle_);
      handle_ = nullptr;
    }
  }
  ~ChildTree() {
    if (handle_) {
      CloseHandle(handle_);
    }
  }
  ChildTree(const ChildTree &) = delete;
  ChildTree &operator=(const ChildTree &) = delete;

  void Add(HANDLE process) {
    if (handle_) {
      AssignProcessToJobObject(handle_, process);
    }
  }

  // Once the child has ended: ends every process still in the job, and
  // answers how many there were.
  int EndTheRest(DWORD child_id) {
    if (!handle_) {
      return 0;
    }
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[255];
    } ids;
    memset(&ids, 0, sizeof ids);
    ids.list.NumberOfAssignedProcesses = 256;
    int left = 0;
    if (QueryInformationJobObject(handle_, JobObjectBasicProcessIdList, &ids, sizeof ids,
                                  nullptr)) {
      for (DWORD k = 0; k < ids.list.NumberOfProcessIdsInList; ++k) {
        left += ids.list.ProcessIdList[k] != child_id ? 1 : 0;
      }
    }
    TerminateJobObject(handle_, 1);
    return left;
  }

private:
  HANDLE handle_ = nullptr;
};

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

std::string ChildCommandLine(const ChildJob &job, const std::vector<std::string> &args,
                             const Pipes &pipes, const SharedMapping &shared) {
  std::string command = QuoteArgument(child::Executable()) + " __child " +
                        std::to_string(reinterpret_cast<uintptr_t>(pipes.channel_write)) + " " +
                        std::to_string(reinterpret_cast<uintptr_t>(shared.mapping)) + " " +
                        QuoteArgument(job.name);
  for (const std::string &arg : args) {
    command += " " + QuoteArgument(arg);
  }
  return command;
}

// The handles the child inherits, and no other: the list goes with
// CreateProcess, so that a handle this process holds inheritable for a
// moment (another job's pipe) stays out.
class InheritedHandles {
public:
  explicit InheritedHandles(const std::vector<HANDLE> &handles) {
    for (HANDLE handle : handles) {
      DWORD flags = 0;
      if (handle && handle != INVALID_HANDLE_VALUE && GetHandleInformation(handle, &flags) &&
          (flags & HANDLE_FLAG_INHERIT) != 0 &&
          std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        handles_.push_back(handle);
      }
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritedHandles() {
    if (list_) {
      DeleteProcThreadAttributeList(list_);
    }
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Started suspended and put in the job object before it runs a line, so that
// neither it nor anything it starts can outlive this process.
bool Spawn(const ChildJob &job, const std::vector<std::string> &args, const JobOptions &options,
           const Pipes &pipes, const SharedMapping &shared, ChildTree *tree,
           PROCESS_INFORMATION *process) {
  STARTUPINFOEXA startup;
  memset(&startup, 0, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput =
      options.capture_output ? pipes.output_write : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError =
      options.capture_output ? pipes.errors_write : GetStdHandle(STD_ERROR_HANDLE);
  const InheritedHandles inherited({startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                                    startup.StartupInfo.hStdError, pipes.channel_write,
                                    shared.mapping});
  startup.lpAttributeList = inherited.list();
  const std::string command = ChildCommandLine(job, args, pipes, shared);
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  const DWORD flags = CREATE_SUSPENDED | (inherited.list() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!CreateProcessA(child::Executable().c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      nullptr, nullptr, &startup.StartupInfo, process)) {
    return false;
  }
  tree->Add(process->hProcess);
  ResumeThread(process->hThread);
  return true;
}

enum class Collected { Ended, TimedOut, Refused };

// Reads the channel and the streams and waits for the child's end, not the
// streams': then ends what the child started and reads what the pipes
// hold. The time limit is counted afresh from each record; the child is
// ended when it runs out or when the child sends what the parent does not take.
Collected Collect(const JobOptions &options, const RecordHandler &on_record, const Pipes &pipes,
                  const PROCESS_INFORMATION &child, ChildTree *tree, ChildEnd *end) {
  const HANDLE process = child.hProcess;
  ChannelState channel;
  std::thread channel_reader(ReadRecords, pipes.channel_read, process, &on_record, &channel);
  std::thread output_reader, errors_reader;
  if (pipes.output_read) {
    output_reader = std::thread(ReadAll, pipes.output_read, &end->output);
    errors_reader = std::thread(ReadAll, pipes.errors_read, &end->errors);
  }
  Collected collected = Collected::Ended;
  int records_seen = 0;
  auto deadline_start = std::chrono::steady_clock::now();
  while (WaitForSingleObject(process, 20) == WAIT_TIMEOUT) {
    if (channel.records.load() != records_seen) {
      records_seen = channel.records.load();
      deadline_start = std::chrono::steady_clock::now();
    }
    if (options.timeout_seconds > 0.0 && child::Since(deadline_start) > options.timeout_seconds) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      collected = Collected::TimedOut;
      break;
    }
  }
  // The rest of the job ends with the child: the readers then read what the
  // pipes hold to their end, which no process the child started keeps away.
  end->left_running = tree->EndTheRest(child.dwProcessId);
  channel_reader.join();
  if (output_reader.joinable()) {
    output_reader.join();
    errors_reader.join();
  }
  if (channel.refused) {
    end->refusal = channel.why;
    return Collected::Refused;
  }
  return collected;
}

// Names the cause of the child's end from its exit code and the shared state.
void Classify(DWORD code, Collected collected, const child::SharedState &shared, ChildEnd *end) {
  end->code = code;
  child::ReadShared(shared, end);
  if (collected == Collected::TimedOut) {
    end->kind = ChildEnd::Kind::TimedOut;
  } else if (collected == Collected::Refused) {
    end->kind = ChildEnd::Kind::Refused;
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

bool RunJob(const ChildJob &job, const std::vector<std::string> &args, const JobOptions &options,
            const RecordHandler &on_record, ChildEnd *end, std::string *error) {
  *end = ChildEnd();
  if (child::Executable().empty()) {
    *error = "no sehost executable is known for a child process";
    return false;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  SharedMapping shared;
  if (!shared.Create(&inherit)) {
    *error = "cannot create shared memory for a child process";
    return false;
  }
  Pipes pipes;
  pipes.Open(&inherit, options.capture_output);
  const auto start = std::chrono::steady_clock::now();
  PROCESS_INFORMATION process;
  ChildTree tree;
  const bool started = Spawn(job, args, options, pipes, shared, &tree, &process);
  pipes.CloseWriteEnds();
  if (!started) {
    *error = "cannot start '" + child::Executable() + "' for a child process";
    return false;
  }
  const Collected collected = Collect(options, on_record, pipes, process, &tree, end);
  end->seconds = child::Since(start);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  Classify(code, collected, *shared.state, end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

void EndAsStopped(const ChildEnd &) {}

namespace child {

bool WriteChannel(const std::string &bytes) {
  const HANDLE channel = OwnChannel();
  if (channel == INVALID_HANDLE_VALUE) {
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(channel, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

} // namespace child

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
  const ChildJob *job = child::FindJob(args[3]);
  if (!job) {
    std::cerr << "sehost: __child: no job \"" << args[3] << "\"\n";
    return 2;
  }
  // What the module starts inherits none of the handles to the parent.
  for (HANDLE handle : {channel, mapping, GetStdHandle(STD_INPUT_HANDLE),
                        GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)}) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  }
  child::Attach(shared, channel);
  const std::vector<std::string> job_args(args.begin() + 4, args.end());
  const int status = child::RunJobInChild(*job, job_args);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  return status;
}

} // namespace sehost

#endif
