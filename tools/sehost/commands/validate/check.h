// What every check of `sehost validate` shares: its verdicts, the plan of a
// strictness level, and the context a check runs in (the loaded library, its
// pin table, and instances driven with each entry named, so that the parent
// can tell in which entry a child ended).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/se_host.h"
#include "tools/sehost/commands/validate/validator.h"

namespace sehost {

enum class Verdict { Pass, Warn, Fail, Skip };
const char *VerdictName(Verdict verdict); // "PASS", "WARN", "FAIL", "SKIP"

struct CheckResult {
  Verdict verdict = Verdict::Pass;
  std::string id;     // the check's id (--check ID, --list)
  std::string name;   // the check's title, as the report shows it
  std::string detail; // what was found
  std::string hint;   // the likely mistake, for failures and warnings
  double seconds = 0.0;
};

// What one strictness level runs (options given explicitly take precedence).
struct LevelPlan {
  int32_t cycles;         // create/open/close cycles
  int32_t sessions;       // random sessions per kind of input
  int32_t session_blocks; // blocks per random session
  bool hostile;           // NaN, infinities, denormals and huge values
  bool block_variety;     // blocks of 1, odd sizes and the largest
  bool rates;             // sample rates from 8000 to 192000 Hz
  int32_t instances;      // instances alive at once (0: the check is not run)
  double timing_seconds;  // audio for the real-time budget (0: not measured)
};
LevelPlan PlanForLevel(int level, const ValidateOptions &options);

class CheckContext {
public:
  CheckContext(const ValidateOptions &options, const LevelPlan &plan,
               std::vector<CheckResult> *results)
      : options_(options), plan_(plan), results_(results) {}

  const ValidateOptions &options() const { return options_; }
  const LevelPlan &plan() const { return plan_; }
  void Report(Verdict verdict, const std::string &name, const std::string &detail,
              const std::string &hint = "");

  // The library, loaded on first use; null with the loader's message.
  ModuleLibrary *Library(std::string *error);
  // The pin table as a host reads it; false with a reason when it cannot be read.
  bool Pins(std::vector<PinInfo> *pins, std::string *error);
  int Revision();
  // Tells the parent that a long check is still going: its time limit starts afresh.
  void Progress();
  // Counts a call of `main`; answers how many there were.
  int NoteMainCall() { return ++main_calls_; }
  // The id of the check running, which its results carry.
  void set_current_id(const char *id) {
    current_id_ = id;
    unwritten_.clear();
    unwritten_hint_ = nullptr;
  }
  // An output frame that a render of the running check found unwritten (its
  // sentinel still there): the check's next result becomes a FAIL saying so,
  // whatever the check made of the sentinel. The first one counts; any thread.
  void NoteUnwritten(const std::string &detail);
  // The same for an input pin's variable that changed during a call while
  // the host posted nothing that sets it (a member array's overrun).
  void NoteNeighbourWrite(const std::string &detail);
  // A FAIL for a frame noted after the check's last result.
  void ReportPendingUnwritten(const std::string &name);

  // An instance through `main`, whose record has both entries; null with a reason.
  std::unique_ptr<Instance> NewInstance(std::string *why, bool with_callback = true);
  // An opened instance; *pins becomes its own pin table (each instance has
  // its own variables).
  // `watch` answers the module's calls from before Open on (WatchCallbacks);
  // the host's clock stands at `clock` when Open reads it.
  std::unique_ptr<Instance> OpenedInstance(std::string *why, double rate, int32_t block,
                                           std::vector<PinInfo> *pins,
                                           Instance::Handler watch = nullptr, uint32_t clock = 0);

private:
  const ValidateOptions &options_;
  const LevelPlan &plan_;
  std::vector<CheckResult> *results_;
  std::unique_ptr<ModuleLibrary> library_;
  bool pins_read_ = false;
  bool pins_ok_ = false;
  std::string pins_error_;
  std::vector<PinInfo> pins_;
  int revision_ = 0;
  int main_calls_ = 0;
  std::string current_id_;
  std::string unwritten_;                // the first render fault noted, as its result says it
  const char *unwritten_hint_ = nullptr; // and its hint
  std::mutex unwritten_lock_;
};

// Entry calls with the entry named for the parent and the floating-point
// control state compared before and after.
int32_t Call(Instance &instance, int32_t opcode, int32_t index = 0, int32_t value = 0,
             void *ptr = nullptr, float opt = 0.0f);
void RunBlock(Instance &instance, int32_t offset, int32_t frames);
int32_t Shut(Instance &instance);
void PostPinUpdate(Instance &instance, uint32_t time, int32_t pin, int32_t status, int32_t value);
// Runs `body` as the named entry, as Call does.
void AsEntry(const char *entry, const std::function<void()> &body);
// Answers the module's calls through `extra` (which may be null), and notes
// every call that comes from outside an entry call or from another thread.
void WatchCallbacks(Instance &instance, Instance::Handler extra);
// Marks the calling thread as inside an entry call, for a check that drives
// an instance on a thread of its own.
class ThreadEntry {
public:
  ThreadEntry();
  ~ThreadEntry();
};
// The module's calls of the host from outside an entry call or from another
// thread so far, and the first one described.
int StrayCallbacks(std::string *first);

// The first change of the floating-point control state by an entry: the
// entry and the change; empty when none.
const std::string &FpChange();

// The pin table as the validator reads it: each record in a zone with slack
// behind it, each text through ReadModuleText. *faults lists every mistake.
bool ReadPinsSafely(Instance &instance, std::vector<PinInfo> *pins,
                    std::vector<std::string> *faults, bool *ended);

// A check: a title, the checks whose failure makes it pointless, and its body.
struct CheckEntry {
  const char *id;    // for --check, --run-check and the reports
  const char *title; // the report's name for it
  const char *needs; // id of the check that must not have failed, or null
  int from_level;    // run from this level on
  void (*run)(CheckContext &context);
  const char *catches; // what it finds, for --list
  bool alone = false;  // runs in a child of its own (what it does must not reach later checks)
};
const std::vector<CheckEntry> &AllChecks();

} // namespace sehost
