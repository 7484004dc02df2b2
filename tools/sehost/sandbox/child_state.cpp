#include "tools/sehost/sandbox/child_state.h"

#include "tools/sehost/sandbox/records.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <exception>
#include <iostream>

namespace sehost {

namespace {

child::SharedState g_local;              // this process's own, outside a child
child::SharedState *g_shared = &g_local; // the child's view of the parent's memory
bool g_in_child = false;
int g_module_scopes = 0;
std::string g_tool_executable;
std::vector<const ChildJob *> g_jobs;
void (*volatile g_stop_cleanup)() = nullptr; // SetStopCleanup's
#if defined(_WIN32)
child::Channel g_channel = INVALID_HANDLE_VALUE;
#else
child::Channel g_channel = -1;
#endif

// The entry last copied into the shared state: entries are static strings,
// so the same pointer again needs no copy.
const char *g_entry_text = nullptr;
int32_t g_parties = 0; // registered

void OnExit() { g_shared->exit_called = 1; }

#if !defined(_WIN32)
// A process the module forks keeps a state of its own: what it enters, or
// an exit there, is not the child's, and the parent reads only the child's.
void DetachForkedCopy() {
  if (g_shared != &g_local) {
    memcpy(&g_local, g_shared, sizeof g_local);
    g_shared = &g_local;
  }
}
#endif

// A child that prints without end keeps only its last megabyte of output.
constexpr size_t kOutputKept = 1 << 20;

} // namespace

namespace child {

void Attach(SharedState *shared, Channel channel) {
  g_shared = shared;
  g_channel = channel;
  g_in_child = true;
  // Marks the command's own end, so that the parent can tell it from the module's.
  g_shared->entry[0] = '\0';
  g_entry_text = nullptr;
  g_shared->party = -1;
  g_parties = 0;
  g_shared->place[0] = '\0';
  g_shared->place_number = -1;
  g_shared->finished = 0;
  g_shared->exit_called = 0;
  atexit(OnExit);
#if !defined(_WIN32)
  pthread_atfork(nullptr, nullptr, DetachForkedCopy);
#endif
}

Channel OwnChannel() { return g_channel; }

void ReadShared(const SharedState &shared, ChildEnd *end) {
  end->entry = std::string(shared.entry, strnlen(shared.entry, sizeof shared.entry));
  if (!end->entry.empty()) {
    const int32_t party = shared.party;
    if (party >= 0 && party < kMaxModuleParties) {
      const char *text = shared.parties[party];
      end->party = std::string(text, strnlen(text, sizeof shared.parties[party]));
    }
    end->place = std::string(shared.place, strnlen(shared.place, sizeof shared.place));
    if (!end->place.empty() && shared.place_number >= 0) {
      end->place += " " + std::to_string(shared.place_number);
    }
  }
  end->exit_called = shared.exit_called != 0;
}

const ChildJob *FindJob(const std::string &name) {
  for (const ChildJob *job : g_jobs) {
    if (name == job->name) {
      return job;
    }
  }
  return nullptr;
}

int RunJobInChild(const ChildJob &job, const std::vector<std::string> &args) {
  int status = 0;
  bool threw = false;
  std::string thrown;
  try {
    status = job.run(args);
  } catch (const std::exception &e) {
    threw = true;
    thrown = ThrownText(e);
  } catch (...) {
    threw = true;
  }
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);
  if (threw) {
    SendToParent(kRecordThrew, RecordBuilder().Text(thrown).bytes());
    return kThrewStatus;
  }
  MarkChildFinished();
  return status;
}
const std::string &Executable() { return g_tool_executable; }

void Keep(std::string *text, const char *bytes, size_t count) {
  text->append(bytes, count);
  // Waiting for 2 MiB before cutting to 1 MiB avoids an erase on each read; up to 2 MiB can
  // remain.
  if (text->size() > 2 * kOutputKept) {
    text->erase(0, text->size() - kOutputKept);
  }
}

void RunStopCleanup() {
  if (g_stop_cleanup) {
    g_stop_cleanup();
  }
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace child

void SetToolExecutable(const std::string &path) { g_tool_executable = path; }
void SetStopCleanup(void (*cleanup)()) { g_stop_cleanup = cleanup; }
void SetChildJobs(std::vector<const ChildJob *> jobs) { g_jobs = std::move(jobs); }

bool InChild() { return g_in_child; }
bool ModuleCodeMayRun() { return g_in_child || g_module_scopes > 0; }

void RequireModuleProcess(const char *what) {
  if (!ModuleCodeMayRun()) {
    fprintf(stderr, "sehost: internal error: %s outside a child process\n", what);
    fflush(stderr);
    abort();
  }
}

ModuleCodeHere::ModuleCodeHere() { ++g_module_scopes; }
ModuleCodeHere::~ModuleCodeHere() { --g_module_scopes; }

bool SendToParent(uint32_t kind, const std::string &bytes) {
  // The parent ends a child over a longer record, so it is rejected before anything is written.
  return g_in_child && bytes.size() <= kMaxRecordBytes &&
         child::WriteChannel(FrameRecord(kind, bytes));
}

std::string CurrentEntry() {
  return std::string(g_shared->entry, strnlen(g_shared->entry, sizeof g_shared->entry));
}

namespace {

// Copies a text into a field of the shared state, cut to its size: no
// allocation, and only the text's own bytes.
template <size_t N> void PutText(char (&field)[N], const char *text) {
  const size_t length = text ? strnlen(text, N - 1) : 0;
  memcpy(field, text ? text : "", length);
  field[length] = '\0';
}

} // namespace

int32_t RegisterModuleParty(const char *party) {
  if (g_parties >= kMaxModuleParties) {
    return -1;
  }
  PutText(g_shared->parties[g_parties], party);
  return g_parties++;
}
void NameModuleParty(int32_t party) { g_shared->party = party; }
void ForgetModuleParties() {
  g_shared->party = -1;
  g_parties = 0;
}
void NameModulePlace(const char *place, int64_t number) {
  PutText(g_shared->place, place);
  g_shared->place_number = number;
}
void NumberModulePlace(int64_t number) { g_shared->place_number = number; }

void EnterModule(const char *entry) {
  if (!entry) {
    g_shared->entry[0] = '\0'; // the rest stays: the same entry again is one store
    return;
  }
  if (entry == g_entry_text && entry[0] != '\0') {
    g_shared->entry[0] = entry[0];
    return;
  }
  PutText(g_shared->entry, entry);
  g_entry_text = entry;
}

ModuleEntry::~ModuleEntry() {
  if (std::uncaught_exceptions() == 0) {
    EnterModule(nullptr);
  }
}

void MarkChildFinished() { g_shared->finished = 1; }

} // namespace sehost
