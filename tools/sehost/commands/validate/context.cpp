/*
 * Runs the entries of an audio module under watch and turns what goes wrong into check results.
 * Calls go through Call, RunBlock, Shut, AsEntry or, for main, NewInstance; each opens an
 * EntryScope, which names the running entry and, when it ends, checks the memory guards and
 * restores the floating-point state. CheckContext opens the library on first need, hands out
 * instances and caches the pin table and the revision. Faults noted between results wait for the
 * next Report, which sends its result to the parent and keeps a copy. File-level state holds the
 * first floating-point change, the stray callbacks and the settings of instances, which Shut
 * drops.
 */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include "tools/sehost/commands/validate/call_hooks.h"
#include "tools/sehost/commands/validate/check.h"
#include "tools/sehost/commands/validate/memory.h"
#include "tools/sehost/commands/validate/protocol.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

namespace {

// Indexed by opcode in Call, which lets 0 to 10 through: a new name needs its opcode's position
// here and a wider range there.
const char *const kOpNames[] = {"DispatchOpen",
                                "DispatchClose",
                                "DispatchSetSampleRate",
                                "DispatchSetBlockSize",
                                "DispatchGetUniqueId",
                                "DispatchGetName",
                                "DispatchGetPinProperties",
                                "DispatchAddEvent",
                                "DispatchResume",
                                "DispatchGetModuleProperties",
                                "DispatchQueueEmpty"};

// Empty until a module first changes the state; later changes are undone but not recorded.
std::string g_fp_change;

// Where the calling thread's entries run, as NamePlace last named it.
thread_local char t_place[64] = "";

// Callbacks from outside the entry calls: a depth per thread, and the
// validator's own thread (the first to enter the module).
thread_local int t_entry_depth = 0;
std::atomic<bool> g_entry_thread_known{false};
std::thread::id g_entry_thread;
// The two values below describe the stray call that found this count at 0, and mean nothing while
// it is still 0.
std::atomic<int> g_stray_calls{0};
std::atomic<int> g_first_stray_opcode{-1};
std::atomic<bool> g_first_stray_other_thread{false};

// Names the entry for the parent and restores any floating-point control
// state the module changed, noting the first change.
class EntryScope {
public:
  // The state is read before anything else runs, so the destructor compares against what the host
  // had on the way in.
  explicit EntryScope(const char *entry) : entry_(entry), before_(ReadFpControl()) {
    EnterModule(entry);
    NoteEntryForGuards(entry, t_place);
    if (!g_entry_thread_known.exchange(true)) {
      g_entry_thread = std::this_thread::get_id();
    }
    ++t_entry_depth;
  }
  ~EntryScope() {
    // Must come before the entry's name is cleared on the next line, while the guards still have
    // this entry and place on note.
    CheckGuards();
    NoteEntryForGuards(nullptr, "");
    --t_entry_depth;
    const FpControl after = ReadFpControl();
    if (std::uncaught_exceptions() == 0) {
      EnterModule(nullptr); // an exception out of the entry keeps its name for the report
    }
    if (!SameFpControl(before_, after)) {
      if (g_fp_change.empty()) {
        g_fp_change = std::string(entry_) + " changed " + DescribeFpChange(before_, after);
      }
      // Done on each change, not just the first noted one, so the next entry starts from the
      // host's state.
      WriteFpControl(before_);
    }
  }

private:
  const char *entry_;
  FpControl before_;
};

// The sample rate and block size validate gave each instance, for the place
// that the report of a crash names ("at 44100 Hz, in a block of 64 frames").
struct Setting {
  // A rate of 0 means none was given yet, and NamePlace then names no place.
  float rate = 0.0f;
  int32_t block = 0;
};
std::mutex g_settings_lock;
std::map<const Instance *, Setting> g_settings;

// Names the place of the entry about to run; `frames` is the block's, or 0
// outside the process function. Formats anew only when the place changes.
void NamePlace(Instance &instance, int32_t opcode, int32_t value, float opt, int32_t frames) {
  Setting setting;
  {
    std::lock_guard<std::mutex> hold(g_settings_lock);
    // An instance not seen before gets a zeroed Setting here. The new value is stored before the
    // entry runs, so a crash inside DispatchSetSampleRate is already reported with the new rate.
    Setting &kept = g_settings[&instance];
    if (opcode == DispatchSetSampleRate) {
      kept.rate = opt;
    } else if (opcode == DispatchSetBlockSize) {
      kept.block = value;
    }
    setting = kept;
  }
  // Per thread, like t_place itself. The -1 differs from the 0 that Call and Shut pass, so a
  // thread's first such call does not return early.
  thread_local Setting t_named;
  thread_local int32_t t_named_frames = -1;
  if (setting.rate == t_named.rate && setting.block == t_named.block && frames == t_named_frames) {
    return;
  }
  t_named = setting;
  t_named_frames = frames;
  // With rate 44100 and block 512, a call with 64 frames gives "at 44100 Hz, in a block of 64
  // frames", and one with 0 frames gives "at 44100 Hz, block size 512".
  if (setting.rate <= 0.0f) {
    t_place[0] = '\0';
  } else if (frames > 0) {
    snprintf(t_place, sizeof t_place, "at %.0f Hz, in a block of %d frames", setting.rate, frames);
  } else {
    snprintf(t_place, sizeof t_place, "at %.0f Hz, block size %d", setting.rate, setting.block);
  }
  NameModulePlace(t_place[0] != '\0' ? t_place : nullptr);
}

// The map is keyed by address, so an entry left behind would lend its rate and block to a later
// instance created at the same address.
void ForgetPlace(Instance &instance) {
  std::lock_guard<std::mutex> hold(g_settings_lock);
  g_settings.erase(&instance);
}

constexpr size_t kPinZoneBytes = 4096; // the host's 32-byte record and slack behind it
// Fills the zone before each pin query: a changed byte past the record shows an overrun, and a
// pointer still made of this byte shows a field the module left alone.
constexpr uint8_t kZoneByte = 0xCD;
constexpr size_t kTextLimit = 64 * 1024;

} // namespace

const char *VerdictName(Verdict verdict) {
  switch (verdict) {
  case Verdict::Pass:
    return "PASS";
  case Verdict::Warn:
    return "WARN";
  case Verdict::Fail:
    return "FAIL";
  case Verdict::Skip:
    return "SKIP";
  }
  return "?";
}

LevelPlan PlanForLevel(int level, const ValidateOptions &options) {
  static const LevelPlan kPlans[] = {
      // cycles sessions blocks hostile variety rates instances timing
      {10, 1, 50, false, false, false, 0, 0.0},        // 1
      {50, 1, 100, true, false, false, 0, 0.0},        // 2
      {200, 2, 200, true, true, false, 0, 0.0},        // 3
      {500, 3, 300, true, true, true, 0, 0.0},         // 4
      {1000, 4, 300, true, true, true, 0, 2.0},        // 5
      {2000, 6, 500, true, true, true, 64, 5.0},       // 6
      {5000, 8, 800, true, true, true, 128, 10.0},     // 7
      {10000, 12, 1000, true, true, true, 256, 20.0},  // 8
      {20000, 16, 2000, true, true, true, 512, 30.0},  // 9
      {50000, 32, 4000, true, true, true, 1024, 60.0}, // 10
  };
  // Levels outside the table are clamped: 0 uses row 1 and 14 uses row 10. A negative option means
  // "not given", so cycles = 0 does override, turning level 7's 5000 cycles into none.
  LevelPlan plan = kPlans[std::min(10, std::max(1, level)) - 1];
  if (options.cycles >= 0) {
    plan.cycles = options.cycles;
  }
  if (options.timing_seconds >= 0.0) {
    plan.timing_seconds = options.timing_seconds;
  }
  return plan;
}

namespace {

const char kUnwrittenHint[] =
    "every call writes all sampleFrames frames of every audio output, in every branch: a fast "
    "path (silence, an input of exactly 0, a setting) that returns or skips frames leaves "
    "whatever the buffer held before";

const char kNeighbourHint[] =
    "a member array declared before it may overrun: a write one past its end lands on the "
    "next member of the module object, this pin's variable; index the array below its length "
    "(< where <= stands, a wrap tested before the write)";

const char kOverrunHint[] =
    "an index that reaches the length of its buffer (<= where < belongs), a wrap tested after "
    "the write, or a buffer sized for BlockSize() or a fixed length that a loop runs past: "
    "allocate what the loop writes, and wrap the index before it writes";

const char kUnderrunHint[] =
    "an index of -1: a position one behind another (pos - 1, a read or write position behind "
    "the write one) used before the line's length is added to it; wrap it before it is used";

// Chooses by the wording of the overrun text, so the phrase "before the start" must stay the same
// where that text is made.
const char *OverrunHint(const std::string &overrun) {
  return overrun.find("before the start") != std::string::npos ? kUnderrunHint : kOverrunHint;
}

} // namespace

// Only holds the fault; the next Report delivers it. While one is waiting, later ones are dropped,
// so the first cause is the one shown.
void CheckContext::NoteUnwritten(const std::string &detail) {
  std::lock_guard<std::mutex> hold(unwritten_lock_);
  if (unwritten_.empty()) {
    unwritten_ = detail;
    unwritten_hint_ = kUnwrittenHint;
  }
}

// Shares its slot with NoteUnwritten, so whichever of the two comes first wins, and the hint
// always belongs to the stored detail.
void CheckContext::NoteNeighbourWrite(const std::string &detail) {
  std::lock_guard<std::mutex> hold(unwritten_lock_);
  if (unwritten_.empty()) {
    unwritten_ = detail;
    unwritten_hint_ = kNeighbourHint;
  }
}

void CheckContext::ReportPendingUnwritten(const std::string &name) {
  if (!unwritten_.empty()) {
    // The empty detail and hint are placeholders: Report replaces them with the waiting fault.
    Report(Verdict::Fail, name, "", "");
  }
  // A write past a block found after the check's last result.
  const std::string overrun = TakeOverrun();
  if (!overrun.empty()) {
    Report(Verdict::Fail, name, overrun, OverrunHint(overrun));
  }
}

// A waiting fault overrides what the caller passed: a Pass is recorded as Fail under the same
// name, with the fault's detail and hint. The overrun is applied last, so it replaces an
// unwritten-output fault when both are present.
void CheckContext::Report(Verdict verdict, const std::string &name, const std::string &detail,
                          const std::string &hint) {
  CheckResult result;
  result.verdict = verdict;
  result.id = current_id_;
  result.name = name;
  result.detail = detail;
  result.hint = hint;
  {
    std::lock_guard<std::mutex> hold(unwritten_lock_);
    if (!unwritten_.empty()) {
      result.verdict = Verdict::Fail;
      result.detail = unwritten_;
      result.hint = unwritten_hint_;
      // Cleared so that one fault fails one result and not all that follow.
      unwritten_.clear();
    }
  }
  const std::string overrun = TakeOverrun();
  if (!overrun.empty()) {
    result.verdict = Verdict::Fail;
    result.detail = overrun;
    result.hint = OverrunHint(overrun);
  }
  SendToParent(kCheckResult, EncodeResult(result)); // for the parent, when this is a child
  results_->push_back(result);
}

void CheckContext::Progress() { SendToParent(kRecordProgress, ""); }

// The context keeps ownership of the returned pointer. A failed open leaves library_ null, so the
// next call tries again; hooking is tried once, right after a successful open.
ModuleLibrary *CheckContext::Library(std::string *error) {
  if (!library_) {
    library_ = OpenLibrary(options_.library, error);
    // From here on the module's allocations are guarded and counted (the
    // checks that need the hooks report it when they cannot be had).
    std::string unhooked;
    if (library_) {
      HookModuleCalls(library_->native_handle(), &unhooked);
    }
  }
  return library_.get();
}

// Returns null with the reason in *why when the library does not open, main gives no instance, or
// the record is unusable.
std::unique_ptr<Instance> CheckContext::NewInstance(std::string *why, bool with_callback) {
  ModuleLibrary *library = Library(why);
  if (!library) {
    return nullptr;
  }
  NoteMainCall();
  std::unique_ptr<Instance> instance;
  {
    EntryScope scope("main");
    instance = Instance::Create(*library, why, with_callback);
  }
  if (instance) {
    // Attached after main has returned, so callbacks made inside main do not pass through this
    // handler.
    WatchCallbacks(*instance, nullptr);
  }
  if (!instance) {
    *why = "main answered null on call " + std::to_string(main_calls_) +
           " (no instance); a host takes that as out of memory";
    return nullptr;
  }
  const SEHostRecord *record = instance->record();
  // Both entries are needed before anything may be called. On failure release() gives up the
  // object without running its destructor.
  if (record->magic != SE_HOST_RECORD_MAGIC || !record->dispatcher || !record->sub_process) {
    *why = "the record from main call " + std::to_string(main_calls_) +
           " lacks its magic word or an entry";
    // The record cannot be closed through a null entry: the child ends soon.
    instance.release();
    return nullptr;
  }
  return instance;
}

// Gives the instance its clock and handler before the first dispatcher call, then sends sample
// rate, block size and open in that order, and reads the pins last.
std::unique_ptr<Instance> CheckContext::OpenedInstance(std::string *why, double rate, int32_t block,
                                                       std::vector<PinInfo> *pins,
                                                       Instance::Handler watch, uint32_t clock) {
  std::unique_ptr<Instance> instance = NewInstance(why);
  if (!instance) {
    return nullptr;
  }
  instance->set_sample_clock(clock);
  if (watch) {
    // Replaces the handler NewInstance set, but wraps the new one the same way, so stray callbacks
    // are still counted.
    WatchCallbacks(*instance, watch);
  }
  instance->set_recording(false);
  Call(*instance, DispatchSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
  Call(*instance, DispatchSetBlockSize, 0, block);
  Call(*instance, DispatchOpen);
  std::vector<std::string> faults;
  bool ended = false;
  // A list that was read to its end but has faults is refused too, and only the first fault is
  // passed on.
  if (!ReadPinsSafely(*instance, pins, &faults, &ended) || !faults.empty()) {
    *why = faults.empty() ? "the pin table cannot be read" : faults.front();
    return nullptr;
  }
  return instance;
}

bool CheckContext::Pins(std::vector<PinInfo> *pins, std::string *error) {
  if (!pins_read_) {
    // Set before the attempt, so a failure is cached as well: later calls return the same error
    // without creating another instance.
    pins_read_ = true;
    std::unique_ptr<Instance> instance = NewInstance(&pins_error_);
    if (instance) {
      std::vector<std::string> faults;
      bool ended = false;
      pins_ok_ = ReadPinsSafely(*instance, &pins_, &faults, &ended) && faults.empty();
      if (!pins_ok_) {
        pins_error_ = faults.empty() ? "the pin table cannot be read" : faults.front();
      }
      Shut(*instance);
    }
  }
  *pins = pins_;
  *error = pins_error_;
  return pins_ok_;
}

int CheckContext::Revision() {
  // 0 means not asked yet. Revision 1 is assumed before asking and stays when no instance can be
  // made; only an answer of exactly 1 raises it to 2.
  if (revision_ == 0) {
    std::string why;
    std::unique_ptr<Instance> instance = NewInstance(&why);
    revision_ = 1;
    if (instance) {
      SEModuleProperties properties = {nullptr, nullptr, nullptr};
      if (Call(*instance, DispatchGetModuleProperties, 0, 0, &properties) == 1) {
        revision_ = 2;
      }
      Shut(*instance);
    }
  }
  return revision_;
}

int32_t Call(Instance &instance, int32_t opcode, int32_t index, int32_t value, void *ptr,
             float opt) {
  // Must precede the EntryScope, whose constructor hands t_place to the guards; the other way
  // round they would get the previous call's place.
  NamePlace(instance, opcode, value, opt, 0);
  EntryScope scope(opcode >= 0 && opcode <= 10 ? kOpNames[opcode] : "the dispatcher");
  return instance.Dispatch(opcode, index, value, ptr, opt);
}

void RunBlock(Instance &instance, int32_t offset, int32_t frames) {
  // The -1 stands for no dispatcher opcode, so the stored rate and block size are read but not
  // changed.
  NamePlace(instance, -1, 0, 0.0f, frames);
  EntryScope scope("SubProcess");
  instance.Process(offset, frames);
}

int32_t Shut(Instance &instance) {
  NamePlace(instance, -1, 0, 0.0f, 0);
  int32_t answer;
  {
    // The inner block ends the scope, with its guard check, before the settings are forgotten.
    // They are erased while the caller still owns the object, so its address cannot yet have been
    // reused.
    EntryScope scope("DispatchClose");
    answer = instance.Close();
  }
  ForgetPlace(instance);
  return answer;
}

void PostPinUpdate(Instance &instance, uint32_t time, int32_t pin, int32_t status, int32_t value) {
  SeEvent event = MakePinUpdate(time, pin, status, value);
  Call(instance, DispatchAddEvent, 0, 0, &event);
}

const std::string &FpChange() { return g_fp_change; }

// For code that reaches the module other than through Call or RunBlock: the body gets the same
// naming, guard check and floating-point restore under the given name.
void AsEntry(const char *entry, const std::function<void()> &body) {
  EntryScope scope(entry);
  body();
}

// Only raises the depth on its own thread, so callbacks made there do not count as stray. Unlike
// EntryScope it names no entry and checks no guards.
ThreadEntry::ThreadEntry() { ++t_entry_depth; }
ThreadEntry::~ThreadEntry() { --t_entry_depth; }

void WatchCallbacks(Instance &instance, Instance::Handler extra) {
  instance.set_handler([extra](const HostCall &call, int32_t *answer) {
    // The depth is per thread: a callback is stray when its own thread is in no entry, even if
    // another thread is inside one at that moment.
    if (t_entry_depth == 0) {
      const bool other_thread =
          g_entry_thread_known.load() && std::this_thread::get_id() != g_entry_thread;
      // fetch_add returns the old count, so exactly one caller sees 0 and stores the details, even
      // when threads race.
      if (g_stray_calls.fetch_add(1) == 0) {
        g_first_stray_opcode.store(call.opcode);
        g_first_stray_other_thread.store(other_thread);
      }
    }
    return extra ? extra(call, answer) : false;
  });
}

// *first is written only when the count is above 0; otherwise the caller's string stays as it was.
int StrayCallbacks(std::string *first) {
  const int count = g_stray_calls.load();
  if (count > 0) {
    *first = "host opcode " + std::to_string(g_first_stray_opcode.load()) +
             (g_first_stray_other_thread.load() ? " from another thread" : " between entry calls");
  }
  return count;
}

// Returns true when the module ended its list, even if faults were found, so callers must test
// *faults as well. A write past the record stops the reading at once and returns false.
bool ReadPinsSafely(Instance &instance, std::vector<PinInfo> *pins,
                    std::vector<std::string> *faults, bool *ended) {
  pins->clear();
  *ended = false;
  std::vector<uint8_t> zone(kPinZoneBytes);
  std::set<void *> variables;
  std::vector<const char *> names; // as the module gave them, read again after the loop
  // Index kMaxPins too: a list of exactly kMaxPins pins ends there.
  for (int32_t i = 0; i <= kMaxPins; ++i) {
    // Refilled for each pin, or values from the pin before would pass for ones this pin wrote.
    std::fill(zone.begin(), zone.end(), kZoneByte);
    if (Call(instance, DispatchGetPinProperties, i, 0, zone.data()) == 0) {
      *ended = true;
      break;
    }
    // Reached only when the module still answers at index kMaxPins; *ended stays false, which the
    // end of the function reports as an endless list.
    if (i == kMaxPins) {
      break;
    }
    const std::string label = "pin " + std::to_string(i);
    for (size_t at = sizeof(SEPinProperties); at < zone.size(); ++at) {
      if (zone[at] != kZoneByte) {
        faults->push_back(label + " wrote byte " + std::to_string(at) +
                          " of the host's pin record, which holds 24 bytes for the module");
        return false;
      }
    }
    SEPinProperties p;
    memcpy(&p, zone.data(), sizeof p);
    PinInfo pin;
    pin.index = i;
    pin.variable = p.variable_address;
    pin.direction = p.direction;
    pin.datatype = p.datatype;
    std::string problem;
    if (!ReadModuleText(p.name, kTextLimit, &pin.name, &problem)) {
      faults->push_back(label + "'s name " + problem);
      // A name that could not be read is kept as null, so names and *pins stay in step by index
      // and the second reading skips it.
      p.name = nullptr;
    }
    names.push_back(p.name);
    const char *unset = nullptr;
    // Builds the pointer value an untouched field would hold, with each byte 0xCD. That value and
    // null both count as "no text given", so neither is followed.
    memset(&unset, kZoneByte, sizeof unset);
    pin.has_default = p.default_value != unset && p.default_value != nullptr;
    if (pin.has_default &&
        !ReadModuleText(p.default_value, kTextLimit, &pin.default_value, &problem)) {
      faults->push_back(label + "'s default text " + problem);
    }
    pin.has_extra = p.extra != unset && p.extra != nullptr;
    if (pin.has_extra && !ReadModuleText(p.extra, kTextLimit, &pin.extra, &problem)) {
      faults->push_back(label + "'s extra text " + problem);
    }
    // The tests run from worst to mildest and report one fault per pin. Only addresses that are
    // non-null and writable enter the set, where a failed insert means an earlier pin gave the
    // same one.
    if (!pin.variable) {
      faults->push_back(label + " (\"" + pin.name + "\") has a null variable address");
    } else if (!IsWritable(pin.variable, pin.datatype == DataBool ? 1 : 4)) {
      char where[32];
      snprintf(where, sizeof where, "%p", pin.variable);
      faults->push_back(label + " (\"" + pin.name + "\") gives " + where +
                        " as its variable, which is no writable memory: a value given where an "
                        "address belongs (&m_value, not m_value)?");
    } else if (!variables.insert(pin.variable).second) {
      faults->push_back(label + " (\"" + pin.name + "\") shares its variable with another pin");
    }
    pins->push_back(pin);
  }
  // Finds names that did not stay valid. If a module builds each name in one shared buffer, pin 0
  // reads "In" at first, but the same pointer reads "Out" once pin 1 has been asked.
  for (size_t i = 0; i < names.size() && *ended; ++i) {
    std::string now, problem;
    if (names[i] &&
        (!ReadModuleText(names[i], kTextLimit, &now, &problem) || now != (*pins)[i].name)) {
      faults->push_back("pin " + std::to_string(i) + "'s name \"" + (*pins)[i].name + "\" reads " +
                        (problem.empty() ? "\"" + now + "\"" : "as text that " + problem) +
                        " after the pin list was read, through the pointer it gave");
    }
  }
  if (!*ended) {
    // Put at the front because OpenedInstance and Pins pass on only the first fault.
    faults->insert(faults->begin(), "the module's pin list never ends (still answering at pin " +
                                        std::to_string(kMaxPins) +
                                        "): does GetPinProperties answer false past the last pin?");
  }
  return *ended;
}

} // namespace sehost
