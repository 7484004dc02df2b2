// A small module with one mistake a module developer makes, chosen at compile
// time by SE_FAULT_<case>. Without a case it is a sound gain module: In times
// Gain to Out. tests/tools/CMakeLists.txt builds one library per case.
#include <stdlib.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include "se_entry.h"

#if defined(SE_FAULT_missing_dependency)
// Builds a gain module in which one preprocessor case swaps a single step for a misbehaving one,
// so that a host can be tried against that fault alone. se_module_main creates the instance and
// returns its host record. GetPinProperties then hands out the addresses of m_in, m_gain and
// m_out, and Process reads those same members for each stretch of audio. Open has to register
// Process before any audio can flow. The fault branches sit inside these few functions, so the
// rest of the path stays that of the working gain.
extern "C" int se_absent_function(int value);
#endif

namespace {

#if defined(SE_FAULT_pins_4096)
constexpr int32_t kPins = 4096;
#elif defined(SE_FAULT_no_pins)
constexpr int32_t kPins = 0;
#else
constexpr int32_t kPins = 3;
#endif

// A page of text without a NUL, followed by memory that cannot be read.
inline const char *UnterminatedText() {
#if defined(_WIN32)
  char *pages =
      static_cast<char *>(VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  DWORD old;
  // The fill covers exactly the first 4096 bytes and comes before the protection changes. A scan
  // for the end of the text passes 4096 X's and faults on the next byte.
  memset(pages, 'X', 4096);
  VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old);
#else
  char *pages = static_cast<char *>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  memset(pages, 'X', 4096);
  mprotect(pages + 4096, 4096, PROT_NONE);
#endif
  return pages;
}

#if defined(SE_FAULT_huge_name)
constexpr int kNameLength = 70000;
#else
constexpr int kNameLength = 2100;
#endif

inline void SpinForever() {
  // Volatile makes each test a real read. Without it the compiler may assume that a loop without
  // side effects ends, and drop it.
  volatile bool forever = true;
  while (forever) {
  }
}

inline void Crash() {
  volatile int *nowhere = nullptr;
  *nowhere = 1;
}

#if defined(SE_FAULT_spawn_shell) || defined(SE_FAULT_spawn_daemon)
// Appends a process id to the file $SE_FAULT_MARKER, when it is set.
inline void Mark(long pid) {
  const char *marker = getenv("SE_FAULT_MARKER");
  if (marker && *marker) {
    FILE *file = fopen(marker, "a");
    if (file) {
      fprintf(file, "%ld\n", pid);
      fclose(file);
    }
  }
}

// Starts a process that runs on for 20 s after the call returns, once per
// process, as a careless module does: a shell's "sleep 20 &", or a daemon's
// double fork that leaves the session. Windows: se_sleeper.exe beside this
// library, started with the handles inherited (directly, or by a first
// sleeper that ends at once). Its id goes to the marker.
inline void LeaveAProcessRunning() {
  static bool started = false;
  if (started) {
    return;
  }
  started = true;
#if defined(_WIN32)
  char path[MAX_PATH] = {0};
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&LeaveAProcessRunning), &self);
  GetModuleFileNameA(self, path, sizeof path - 1);
  std::string command = path;
  command = "\"" + command.substr(0, command.find_last_of("\\/") + 1) + "se_sleeper.exe\" 20";
#if defined(SE_FAULT_spawn_daemon)
  const char *marker = getenv("SE_FAULT_MARKER");
  command += std::string(" \"") + (marker ? marker : "") + "\"";
#endif
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return;
  }
#if defined(SE_FAULT_spawn_daemon)
  WaitForSingleObject(process.hProcess, 10000); // it marks the sleeper it starts
#else
  Mark(static_cast<long>(process.dwProcessId));
#endif
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
#elif defined(SE_FAULT_spawn_shell)
  const char *marker = getenv("SE_FAULT_MARKER");
  const std::string command =
      std::string("sleep 20 & echo $! >> '") + (marker ? marker : "/dev/null") + "'";
  if (system(command.c_str()) != 0) {
    return;
  }
#else
  const pid_t first = fork();
  if (first == 0) {
    setsid();
    const pid_t second = fork();
    if (second == 0) {
      sleep(20);
      _exit(0);
    }
    Mark(static_cast<long>(second));
    _exit(0);
  }
  waitpid(first, nullptr, 0);
#endif
}
#endif

#if defined(SE_FAULT_fork_chain) && !defined(_WIN32)
// Processes that fork without pause, each parent ending at once and each
// child leaving the session, as a careless daemon does in a loop: eight such
// chains, each of which ends itself after 10 s.
inline void ForkWithoutPause() {
  static bool started = false;
  if (started) {
    return;
  }
  started = true;
  for (int chain = 0; chain < 8; ++chain) {
    if (fork() != 0) {
      continue;
    }
    const time_t until = time(nullptr) + 10;
    while (time(nullptr) < until) {
      setsid();
      if (fork() != 0) {
        _exit(0);
      }
    }
    _exit(0);
  }
}
#endif

// Signals that ask a process to stop, which a careless module ignores or blocks.
#if (defined(SE_FAULT_ignore_stop) || defined(SE_FAULT_block_stop)) && !defined(_WIN32)
inline void RefuseStopSignals() {
  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
#if defined(SE_FAULT_ignore_stop)
  for (int s : kSignals) {
    signal(s, SIG_IGN);
  }
#else
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : kSignals) {
    sigaddset(&blocked, s);
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
#endif
}
#endif

class Faulty : public SEModule_base {
public:
  explicit Faulty(SEHostCallback callback) : SEModule_base(callback) {
    m_in = nullptr;
    m_out = nullptr;
    m_gain = 1.0f;
    // In the value-as-address case this 8 is handed out as the pointer 0x8.
    m_steps = 8;
    memset(m_many, 0, sizeof m_many);
  }

  bool GetPinProperties(int32_t index, SEPinProperties *p) override {
#if defined(SE_FAULT_loop_pins)
    if (index == 1) {
      SpinForever();
    }
#endif
    if (index < 0 || index >= kPins) {
      return false;
    }
    if (kPins > 3) {
      p->variable_address = &m_many[index];
      p->direction = DirInput;
      p->datatype = DataFloat;
      p->name = "Many";
      return true;
    }
    static const char *const names[3] = {"In", "Gain", "Out"};
    void *const variables[3] = {&m_in, &m_gain, &m_out};
    static const int32_t types[3] = {DataAudio, DataFloat, DataAudio};
    p->variable_address = variables[index];
    p->direction = index == 2 ? DirOutput : DirInput;
    p->datatype = types[index];
    p->name = names[index];
    if (index == 1) {
      p->default_value = "1";
    }
#if defined(SE_FAULT_shared_variable)
    if (index == 2) {
      p->variable_address = &m_in;
    }
#elif defined(SE_FAULT_null_variable)
    if (index == 1) {
      p->variable_address = nullptr;
    }
#elif defined(SE_FAULT_value_as_address)
    if (index == 1) {
      p->variable_address = reinterpret_cast<void *>(static_cast<uintptr_t>(m_steps));
    }
#elif defined(SE_FAULT_null_pin_name)
    p->name = nullptr;
#elif defined(SE_FAULT_bad_pin_name)
    p->name = reinterpret_cast<const char *>(static_cast<uintptr_t>(0x10));
#elif defined(SE_FAULT_unterminated_name)
    static const char *const unterminated = UnterminatedText();
    p->name = unterminated;
#elif defined(SE_FAULT_pin_record_overrun)
    memset(reinterpret_cast<char *>(p) + sizeof *p, 0, 40);
#endif
    return true;
  }

#if SE_SDK_REVISION == 2
  bool GetModuleProperties(SEModuleProperties *p) override {
    p->name = "Faulty";
#if defined(SE_FAULT_placeholder_id)
    p->unique_id = "change-me"; // what `sehost new` writes
#else
    p->unique_id = "faulty module";
#endif
    p->about_text = "Makes one mistake";
    return true;
  }
#else
  bool GetName(char *name) override {
#if defined(SE_FAULT_long_name) || defined(SE_FAULT_huge_name)
    // Byte by byte, as a careless copy loop does (no library call to intercept).
    const int length = kNameLength;
    volatile char *text = name;
    for (int k = 0; k < length; ++k) {
      text[k] = 'N';
    }
    text[length] = '\0';
#else
    strcpy(name, "Faulty");
#endif
    return true;
  }
  bool GetUniqueId(char *name) override {
#if defined(SE_FAULT_placeholder_id)
    strcpy(name, "change-me");
#else
    strcpy(name, "faulty module r1");
#endif
    return true;
  }
#endif

  void Open() override {
#if !defined(SE_FAULT_no_process)
    SetProcessFunction(&Faulty::Process);
#endif
#if defined(SE_FAULT_crash_open)
    Crash();
#elif defined(SE_FAULT_loop_open)
    SpinForever();
#elif defined(SE_FAULT_exit_open)
    _exit(0);
#elif defined(SE_FAULT_fork_exit_open)
#if !defined(_WIN32)
    // A copy of the process that calls exit(), before the process's own _exit.
    const pid_t copy = fork();
    if (copy == 0) {
      exit(0);
    }
    waitpid(copy, nullptr, 0);
#endif
    _exit(0);
#elif defined(SE_FAULT_abort_open)
    abort();
#elif defined(SE_FAULT_throw_open)
    throw std::runtime_error("no audio device");
#elif (defined(SE_FAULT_ignore_stop) || defined(SE_FAULT_block_stop)) && !defined(_WIN32)
    RefuseStopSignals();
#elif defined(SE_FAULT_changes_mxcsr)
    uint32_t mxcsr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
    mxcsr |= 0x8040; // flush to zero, denormals are zero
    __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
#elif defined(SE_FAULT_changes_x87)
    uint16_t word;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    word = static_cast<uint16_t>(word & ~0x0300); // single precision
    __asm__ __volatile__("fldcw %0" : : "m"(word));
#endif
#if !defined(SE_FAULT_no_base_open)
    SEModule_base::Open();
#endif
  }

  void Close() override {
#if defined(SE_FAULT_crash_close)
    Crash();
#endif
  }

  void Process(int32_t buffer_offset, int32_t frames) {
#if defined(SE_FAULT_crash_process)
    Crash();
#elif defined(SE_FAULT_crash_later)
    if (SampleClock() >= 1000) {
      Crash();
    }
#elif defined(SE_FAULT_loop_process)
    SpinForever();
#elif defined(SE_FAULT_stop_self) && !defined(_WIN32)
    static bool stopped = false;
    if (!stopped && SampleClock() >= 48000) {
      stopped = true;
      raise(SIGSTOP);
    }
#elif defined(SE_FAULT_old_status)
    // Every block, a status for Out stamped 100 frames before the block.
    const uint32_t clock = SampleClock() >= 100 ? SampleClock() - 100 : 0;
    CallHost(HostPinStatus, 2, StatusChangedOnce, reinterpret_cast<void *>(uintptr_t(clock)));
#elif defined(SE_FAULT_early_event)
    if (SampleClock() > 0) {
      SeEvent event;
      memset(&event, 0, sizeof event);
      event.time_stamp = SampleClock() - 1;
      event.event_type = 2;
      AddEvent(&event);
    }
#endif
    if (kPins != 3) {
      return;
    }
    float *in = m_in + buffer_offset;
    float *out = m_out + buffer_offset;
    for (int32_t k = 0; k < frames; ++k) {
      out[k] = in[k] * m_gain;
    }
#if defined(SE_FAULT_writes_input)
    in[0] = 0.25f;
#elif defined(SE_FAULT_sleep_ramp)
    // A ramp from the block's clock, then a request to sleep.
    for (int32_t k = 0; k < frames; ++k) {
      out[k] = static_cast<float>(SampleClock() + static_cast<uint32_t>(k));
    }
    CallHost(HostRequestSleep);
#elif defined(SE_FAULT_overrun_200)
    for (int32_t k = frames; k < frames + 200; ++k) {
      out[k] = 0.0f;
    }
#elif defined(SE_FAULT_overrun_skip)
    out[frames + 100] = 0.0f; // one frame, past the frames next to the block
#elif defined(SE_FAULT_overrun_far)
    out[frames + 1100] = 0.0f; // past the canaries, into the guard page
#endif
  }

private:
  float *m_in;
  float *m_out;
  float m_gain;
  int32_t m_steps; // a count, which a careless pin table gives as an address
  // An array needs at least one element, so builds without the many pins keep a single unused
  // float.
  float m_many[kPins > 3 ? kPins : 1];
};

#if defined(SE_FAULT_null_main_later)
// Counts entry calls per loaded library: the first two succeed, the third and later ones return
// null.
int g_calls = 0;
#endif

} // namespace

// The entry is written out by hand, so the marker that SE_MODULE_ENTRY
// would define is defined here.
SE_ENTRY_MARKER
SE_ENTRY_DECLARATION;
extern "C" SEHostRecord *SE_CDECL se_module_main(SEHostCallback callback) {
#if defined(SE_FAULT_spawn_shell) || defined(SE_FAULT_spawn_daemon)
  LeaveAProcessRunning();
#endif
#if defined(SE_FAULT_fork_chain) && !defined(_WIN32)
  ForkWithoutPause();
#endif
#if defined(SE_FAULT_missing_dependency)
  if (se_absent_function(1) != 2) {
    return nullptr;
  }
#endif
#if defined(SE_FAULT_null_main_later)
  if (++g_calls >= 3) {
    return nullptr;
  }
#endif
  Faulty *module = new (std::nothrow) Faulty(callback);
  if (!module) {
    return nullptr;
  }
  SEHostRecord *record = module->GetHostRecord();
#if defined(SE_FAULT_null_dispatcher)
  record->dispatcher = nullptr;
#elif defined(SE_FAULT_null_subprocess)
  record->sub_process = nullptr;
#elif defined(SE_FAULT_bad_magic)
  record->magic = 0x4C504553u;
#endif
  return record;
}
