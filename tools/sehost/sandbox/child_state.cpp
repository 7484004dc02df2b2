#include "tools/sehost/sandbox/child_state.h"

#include <stdlib.h>
#include <string.h>

namespace sehost {

namespace {

child::SharedState g_local;              // this process's own, outside a child
child::SharedState *g_shared = &g_local; // the child's view of the parent's memory
bool g_in_child = false;
std::string g_tool_executable;
ToolEntry g_tool_entry = nullptr;
#if defined(_WIN32)
child::Channel g_channel = INVALID_HANDLE_VALUE;
#else
child::Channel g_channel = -1;
#endif
int g_channel_fd = -1;

void OnExit() { g_shared->exit_called = 1; }

// A child that prints without end keeps only its last megabyte of output.
constexpr size_t kOutputKept = 1 << 20;

} // namespace

namespace child {

void Attach(SharedState *shared, Channel channel, int channel_fd) {
  g_shared = shared;
  g_channel = channel;
  g_channel_fd = channel_fd;
  g_in_child = true;
  // Marks the command's own end, so that the parent can tell it from the module's.
  g_shared->entry[0] = '\0';
  g_shared->finished = 0;
  g_shared->exit_called = 0;
  atexit(OnExit);
}

Channel OwnChannel() { return g_channel; }

void ReadShared(const SharedState &shared, ChildEnd *end) {
  end->entry = std::string(shared.entry, strnlen(shared.entry, sizeof shared.entry));
  end->exit_called = shared.exit_called != 0;
}

ToolEntry Entry() { return g_tool_entry; }
const std::string &Executable() { return g_tool_executable; }

void Keep(std::string *text, const char *bytes, size_t count) {
  text->append(bytes, count);
  if (text->size() > 2 * kOutputKept) {
    text->erase(0, text->size() - kOutputKept);
  }
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace child

void SetToolExecutable(const std::string &path) { g_tool_executable = path; }
void SetToolEntry(ToolEntry entry) { g_tool_entry = entry; }

bool InChild() { return g_in_child; }
int ChannelFd() { return g_channel_fd; }

std::string CurrentEntry() {
  return std::string(g_shared->entry, strnlen(g_shared->entry, sizeof g_shared->entry));
}

void EnterModule(const char *entry) {
  if (!entry) {
    g_shared->entry[0] = '\0';
    return;
  }
  strncpy(g_shared->entry, entry, sizeof g_shared->entry - 1);
  g_shared->entry[sizeof g_shared->entry - 1] = '\0';
}

void MarkChildFinished() { g_shared->finished = 1; }

} // namespace sehost
