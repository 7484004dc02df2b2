#include "tools/sehost/validator.h"

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "tools/sehost/library_image.h"
#include "tools/sehost/module_info.h"
#include "tools/sehost/values.h"

namespace sehost {

namespace {

// Opcodes outside both revisions' tables, negative ones included.
const int32_t kForeignOpcodes[] = {11, 12,   13, 14,  15,     16,           20,         32,
                                   63, 64,   99, 100, 255,    1000,         0x7FFFFFFF, -1,
                                   -2, -100, -9, -11, -65536, INT32_MIN + 1};

// Values a host may put on any input: non-numbers, infinities, denormals, extremes.
const float kHostileValues[] = {NAN,     INFINITY, -INFINITY, 1.0e-45f, -1.0e-45f, 1.0e-40f,
                                FLT_MAX, -FLT_MAX, 1.0e30f,   -1.0e30f, 0.0f,      -0.0f,
                                1.0f,    -1.0f,    0.5f,      65536.0f};

// The whole record except the five filled fields must be zero.
struct RecordField {
  size_t offset;
  const char *name;
};
const RecordField kFilledFields[] = {{offsetof(SEHostRecord, magic), "magic"},
                                     {offsetof(SEHostRecord, dispatcher), "dispatcher"},
                                     {offsetof(SEHostRecord, module_object), "module_object"},
                                     {offsetof(SEHostRecord, always_one), "always_one"},
                                     {offsetof(SEHostRecord, sub_process), "sub_process"}};

constexpr uint8_t kRecordTailByte = 0xCD;
constexpr size_t kPinRecordBytes = 32; // the host's record; the module owns the first 24

class Report {
public:
  explicit Report(std::ostream &out) : out_(out) {}
  void Check(bool ok, const std::string &what, const std::string &detail) {
    out_ << (ok ? "  PASS  " : "  FAIL  ") << what;
    if (!detail.empty()) {
      out_ << ": " << detail;
    }
    out_ << std::endl;
    failures_ += ok ? 0 : 1;
  }
  void Skip(const std::string &what, const std::string &why) {
    out_ << "  SKIP  " << what << ": " << why << std::endl;
  }
  void Note(const std::string &text) { out_ << "        " << text << std::endl; }
  int failures() const { return failures_; }

private:
  std::ostream &out_;
  int failures_ = 0;
};

std::string Join(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text.empty() ? "none" : text;
}

std::string Number(double value, const char *format = "%.3g") {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

// A reproducible stream of random numbers, the same on every platform.
class Random {
public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(engine_() % bound); }
  double Unit() { return static_cast<double>(engine_()) / 4294967296.0; } // [0, 1)
  float Hostile() {
    return kHostileValues[Below(sizeof kHostileValues / sizeof kHostileValues[0])];
  }
  // Finite signal-range values: ±10 V, with zeros of both signs and denormals.
  float Signal() {
    switch (Below(8)) {
    case 0:
      return Below(2) ? 0.0f : -0.0f;
    case 1:
      return Below(2) ? 1.0e-40f : -1.0e-42f;
    default:
      return static_cast<float>(Unit() * 2.0 - 1.0);
    }
  }

private:
  std::mt19937 engine_;
};

enum class Stimulus { Hostile, Finite };

struct SessionResult {
  std::string failure; // empty when the session passed
  std::vector<float> outputs;
};

class Validator {
public:
  Validator(const ValidateOptions &options, std::ostream &out) : options_(options), report_(out) {}

  int Run() {
    report_.Note("library: " + options_.library);
    std::string error;
    library_ = OpenLibrary(options_.library, &error);
    report_.Check(library_ != nullptr, "loads and resolves main", error);
    if (!library_) {
      return report_.failures();
    }
    CheckImage();
    if (!CheckRecord()) {
      return report_.failures();
    }
    // Opening a module whose pin list never ends would never return.
    const bool pins_end = CheckPins();
    CheckIdentityAndDispatcher(pins_end);
    if (!pins_end) {
      const char *why = "needs a pin list that ends";
      for (const char *what : {"create/open/close cycles", "hostile input", "finite output",
                               "determinism", "real-time budget"}) {
        report_.Skip(what, why);
      }
      return report_.failures();
    }
    CheckCycles();
    CheckSessions();
    CheckTiming();
    return report_.failures();
  }

private:
  void CheckImage() {
    LibraryImage image;
    std::string error;
    if (!InspectLibrary(options_.library, &image, &error)) {
      report_.Check(false, "exports", error);
      return;
    }
    const bool only_main =
        image.exports == std::vector<std::string>{"main"} && image.unnamed_exports == 0;
    report_.Check(only_main, "exports only main",
                  only_main ? "" : "exports " + Join(image.exports));
#if defined(_WIN32)
    std::vector<std::string> foreign;
    for (const std::string &name : image.imports) {
      if (!IsSystemDll(name)) {
        foreign.push_back(name);
      }
    }
    report_.Check(foreign.empty(), "imports only system DLLs",
                  foreign.empty() ? Join(image.imports)
                                  : "a user's machine may lack " + Join(foreign));
#else
    report_.Check(true, "needed libraries", Join(image.imports));
#endif
  }

  bool CheckRecord() {
    std::string error;
    std::unique_ptr<Instance> first = Instance::Create(*library_, &error);
    std::unique_ptr<Instance> second = Instance::Create(*library_, &error);
    if (!first || !second) {
      report_.Check(false, "main returns a host record", error);
      return false;
    }
    const SEHostRecord *record = first->record();
    std::vector<std::string> faults;
    uint8_t bytes[sizeof(SEHostRecord)];
    memcpy(bytes, record, sizeof bytes);
    for (size_t at = 0; at < sizeof bytes; at += 4) {
      bool filled = false;
      for (const RecordField &field : kFilledFields) {
        filled = filled || field.offset == at;
      }
      uint32_t word;
      memcpy(&word, bytes + at, sizeof word);
      if (!filled && word != 0) {
        faults.push_back("reserved word at offset " + std::to_string(at) + " is not zero");
      }
    }
    if (record->magic != SE_HOST_RECORD_MAGIC) {
      faults.push_back("magic is " + Number(record->magic, "0x%08X"));
    }
    if (!record->dispatcher || !record->sub_process || !record->module_object) {
      faults.push_back("an entry or the module object is null");
    }
    if (record->always_one != 1) {
      faults.push_back("always_one is " + std::to_string(record->always_one));
    }
    if (second->record() == record || second->record()->module_object == record->module_object) {
      faults.push_back("two instances share a record or an object");
    }
    report_.Check(faults.empty(), "host record of 108 bytes",
                  faults.empty() ? "magic 0x5345504C, both entries, one object per instance"
                                 : Join(faults));
    const int32_t closed = first->Close();
    report_.Check(closed == 1, "DispatchClose answers 1",
                  closed == 1 ? "" : "answered " + std::to_string(closed));
    std::unique_ptr<Instance> silent = Instance::Create(*library_, &error, false);
    report_.Check(silent != nullptr, "works without a host callback", silent ? "" : error);
    return faults.empty();
  }

  void CheckIdentityAndDispatcher(bool may_open) {
    std::string error;
    std::unique_ptr<Instance> instance = Instance::Create(*library_, &error);
    // Opcodes that no revision knows, on a fresh instance.
    std::vector<std::string> wrong;
    for (int32_t opcode : kForeignOpcodes) {
      uint8_t buffer[256];
      memset(buffer, 0, sizeof buffer);
      const int32_t answer = instance->Dispatch(opcode, 0, 0, buffer, 1.0f);
      if (answer != 0) {
        wrong.push_back(std::to_string(opcode) + " answered " + std::to_string(answer));
      }
    }
    const ModuleIdentity identity = ReadIdentity(*instance);
    revision_ = identity.revision;
    if (revision_ == 1) {
      // Revision 1 knows 0 to 8 only.
      for (int32_t opcode : {9, 10}) {
        SEModuleProperties properties = {nullptr, nullptr, nullptr};
        const int32_t answer = instance->Dispatch(opcode, 0, 0, &properties);
        if (answer != 0) {
          wrong.push_back(std::to_string(opcode) + " answered " + std::to_string(answer));
        }
      }
    }
    report_.Check(wrong.empty(), "opcodes outside the table answer 0",
                  wrong.empty() ? "" : Join(wrong));

    report_.Check(!identity.name.empty() && !identity.unique_id.empty(), "identity texts",
                  "revision " + std::to_string(revision_) + ", name \"" + identity.name +
                      "\", unique id \"" + identity.unique_id + "\"");

    // The opcodes of the table, with their answers.
    std::vector<std::string> faults;
    auto expect = [&](const char *what, int32_t answer, int32_t wanted) {
      if (answer != wanted) {
        faults.push_back(std::string(what) + " answered " + std::to_string(answer));
      }
    };
    expect("DispatchSetSampleRate",
           instance->Dispatch(DispatchSetSampleRate, 0, 0, nullptr,
                              static_cast<float>(options_.sample_rate)),
           0);
    expect("DispatchSetBlockSize", instance->Dispatch(DispatchSetBlockSize, 0, options_.block_size),
           0);
    if (revision_ == 2) {
      expect("DispatchQueueEmpty on a fresh instance", instance->Dispatch(DispatchQueueEmpty), 1);
    }
    SeEvent event;
    memset(&event, 0, sizeof event);
    event.event_type = 1; // a type the frame takes off the queue without effect
    expect("DispatchAddEvent", instance->Dispatch(DispatchAddEvent, 0, 0, &event), 0);
    if (revision_ == 2) {
      expect("DispatchQueueEmpty with an event queued", instance->Dispatch(DispatchQueueEmpty), 0);
    }
    expect("DispatchResume", instance->Dispatch(DispatchResume), 0);
    if (may_open) {
      expect("DispatchOpen", instance->Dispatch(DispatchOpen), 0);
      std::unique_ptr<Instance> silent = Instance::Create(*library_, &error, false);
      if (silent) {
        expect("DispatchOpen without a host callback", silent->Dispatch(DispatchOpen), 0);
      }
    }
    report_.Check(faults.empty(), "opcodes of the table", faults.empty() ? "" : Join(faults));
  }

  bool CheckPins() {
    std::string error;
    std::unique_ptr<Instance> instance = Instance::Create(*library_, &error);
    if (!ReadPinTable(*instance, &pins_, &error)) {
      report_.Check(false, "pin list ends with a false answer", error);
      return false;
    }
    std::vector<std::string> faults;
    std::set<void *> variables;
    for (const PinInfo &pin : pins_) {
      const std::string label = "pin " + std::to_string(pin.index);
      if (pin.name.empty()) {
        faults.push_back(label + " has no name");
      }
      if (!pin.variable) {
        faults.push_back(label + " has no variable");
      } else if (!variables.insert(pin.variable).second) {
        faults.push_back(label + " shares its variable with another pin");
      }
      if (pin.direction != DirInput && pin.direction != DirOutput && pin.direction != DirSetting) {
        faults.push_back(label + " has direction " + std::to_string(pin.direction));
      }
      if (std::string(DatatypeName(pin.datatype)) == "unknown") {
        faults.push_back(label + " has datatype " + std::to_string(pin.datatype));
      }
    }
    // The module writes 24 bytes of the host's record, and nothing for an index it lacks.
    const int32_t count = static_cast<int32_t>(pins_.size());
    for (int32_t index : {0, count, -1, count + 1}) {
      uint8_t record[kPinRecordBytes];
      memset(record, kRecordTailByte, sizeof record);
      const int32_t answer = instance->Dispatch(DispatchGetPinProperties, index, 0, record);
      const size_t untouched_from = answer == 1 ? sizeof(SEPinProperties) : 0;
      for (size_t at = untouched_from; at < sizeof record; ++at) {
        if (record[at] != kRecordTailByte) {
          faults.push_back("pin index " + std::to_string(index) + " wrote byte " +
                           std::to_string(at) + " of the host's record");
          break;
        }
      }
      if (index != 0 && answer != 0) {
        faults.push_back("pin index " + std::to_string(index) + " answered " +
                         std::to_string(answer));
      }
    }
    bool has_output = false;
    for (const PinInfo &pin : pins_) {
      has_output = has_output || (pin.direction == DirOutput && IsAudio(pin));
    }
    report_.Check(faults.empty(), "pin table",
                  faults.empty() ? std::to_string(pins_.size()) +
                                       " pins, texts present, distinct variables, ends with false"
                                 : Join(faults));
    if (!has_output) {
      report_.Note("no audio output: the output checks look at nothing");
    }
    return true;
  }

  // An opened instance with buffers, at the options' rate and largest block.
  std::unique_ptr<Instance> OpenInstance(PinBuffers *buffers) {
    std::string error;
    std::unique_ptr<Instance> instance = Instance::Create(*library_, &error);
    if (!instance) {
      return nullptr;
    }
    instance->set_recording(false);
    instance->SetSampleRate(static_cast<float>(options_.sample_rate));
    instance->SetBlockSize(options_.block_size);
    instance->Open();
    // The variables' addresses are this instance's own.
    buffers->Bind(instance->ReadPins(static_cast<int32_t>(pins_.size())), options_.block_size);
    return instance;
  }

  void CheckCycles() {
    int32_t wrong_close = 0;
    int32_t no_record = 0;
    for (int32_t cycle = 0; cycle < options_.cycles; ++cycle) {
      PinBuffers buffers;
      std::unique_ptr<Instance> instance = OpenInstance(&buffers);
      if (!instance) {
        ++no_record;
        continue;
      }
      instance->Process(0, options_.block_size);
      if (instance->Close() != 1) {
        ++wrong_close;
      }
    }
    report_.Check(wrong_close == 0 && no_record == 0,
                  std::to_string(options_.cycles) + " create/open/close cycles",
                  wrong_close == 0 && no_record == 0
                      ? ""
                      : std::to_string(no_record) + " without record, " +
                            std::to_string(wrong_close) + " closes not answering 1");
  }

  // A value for a non-audio pin in a finite session: near its default.
  double FiniteSetting(const PinInfo &pin, Random *random) {
    double fallback = 1.0;
    double parsed;
    if (PinDefault(pin, &parsed) && parsed != 0.0) {
      fallback = fabs(parsed);
    }
    if (pin.datatype == DataFloat) {
      return random->Unit() * 2.0 * fallback;
    }
    return random->Below(2);
  }

  // A random but legal session: blocks of 1 to the block size, pin updates at
  // random times from the clock on, the odd resume; every input sample and
  // value drawn from the stimulus.
  SessionResult Session(Stimulus stimulus, uint32_t seed) {
    SessionResult result;
    Random random(seed);
    PinBuffers buffers;
    std::unique_ptr<Instance> instance = OpenInstance(&buffers);
    std::vector<int32_t> inputs;
    for (const PinInfo &pin : pins_) {
      if (IsInput(pin)) {
        inputs.push_back(pin.index);
      }
    }
    auto draw = [&]() {
      return stimulus == Stimulus::Hostile ? random.Hostile() : random.Signal();
    };
    for (int32_t b = 0; b < options_.session_blocks; ++b) {
      const int32_t frames = static_cast<int32_t>(1 + random.Below(options_.block_size));
      const uint32_t clock = instance->sample_clock();
      for (int32_t pin : inputs) {
        float *buffer = buffers.Buffer(pin);
        if (!buffer) {
          continue;
        }
        const bool held = random.Below(3) == 0;
        const float first = draw();
        for (int32_t k = 0; k < frames; ++k) {
          buffer[k] = held ? first : draw();
        }
      }
      const uint32_t updates = inputs.empty() ? 0 : random.Below(4);
      for (uint32_t u = 0; u < updates; ++u) {
        const PinInfo &pin = pins_[inputs[random.Below(static_cast<uint32_t>(inputs.size()))]];
        const uint32_t time = clock + random.Below(static_cast<uint32_t>(frames) + 1);
        const int32_t status = static_cast<int32_t>(random.Below(3));
        int32_t value;
        if (stimulus == Stimulus::Hostile) {
          value = pin.datatype == DataFloat ? FloatBits(random.Hostile())
                                            : static_cast<int32_t>(random.Below(0xFFFFFFFFu));
        } else {
          const double setting = FiniteSetting(pin, &random);
          value = pin.datatype == DataFloat || IsAudio(pin) ? FloatBits(static_cast<float>(setting))
                                                            : static_cast<int32_t>(setting);
        }
        instance->PinUpdate(time, pin.index, status, value);
      }
      if (random.Below(50) == 0) {
        instance->Resume();
      }
      instance->Process(0, frames);
      std::string pin_name;
      if (!buffers.CheckGuards(&pin_name)) {
        result.failure = "wrote outside its block in the buffer of pin \"" + pin_name + "\"";
        return result;
      }
      for (const PinInfo &pin : pins_) {
        const float *buffer = buffers.Buffer(pin.index);
        if (buffer && pin.direction == DirOutput) {
          result.outputs.insert(result.outputs.end(), buffer, buffer + frames);
        }
      }
    }
    return result;
  }

  void CheckSessions() {
    std::string hostile_failure;
    for (int32_t s = 0; s < options_.sessions && hostile_failure.empty(); ++s) {
      hostile_failure = Session(Stimulus::Hostile, options_.seed + s).failure;
    }
    report_.Check(hostile_failure.empty(), "hostile input",
                  hostile_failure.empty()
                      ? std::to_string(options_.sessions) +
                            " random sessions with NaN, infinities, denormals and huge values"
                      : hostile_failure);

    std::string finite_failure;
    std::string determinism_failure;
    for (int32_t s = 0; s < options_.sessions; ++s) {
      const uint32_t seed = options_.seed + 1000u + static_cast<uint32_t>(s);
      const SessionResult first = Session(Stimulus::Finite, seed);
      const SessionResult second = Session(Stimulus::Finite, seed);
      if (!first.failure.empty() && finite_failure.empty()) {
        finite_failure = first.failure;
      }
      for (size_t k = 0; k < first.outputs.size() && finite_failure.empty(); ++k) {
        if (!isfinite(first.outputs[k])) {
          finite_failure = "output sample " + std::to_string(k) + " of session " +
                           std::to_string(s) + " is " + Number(first.outputs[k]);
        }
      }
      if (determinism_failure.empty() && (first.outputs.size() != second.outputs.size() ||
                                          memcmp(first.outputs.data(), second.outputs.data(),
                                                 first.outputs.size() * sizeof(float)) != 0)) {
        determinism_failure = "session " + std::to_string(s) + " gave different output bits";
      }
    }
    report_.Check(finite_failure.empty(), "finite output for finite input",
                  finite_failure.empty() ? "inputs within ±10 V, zeros and denormals included"
                                         : finite_failure);
    report_.Check(determinism_failure.empty(), "determinism",
                  determinism_failure.empty() ? "the same session twice gives the same bits"
                                              : determinism_failure);
  }

  void CheckTiming() {
    PinBuffers buffers;
    std::unique_ptr<Instance> instance = OpenInstance(&buffers);
    Random random(options_.seed);
    const int32_t block = options_.block_size;
    for (const PinInfo &pin : pins_) {
      if (IsInput(pin)) {
        instance->PinUpdate(0, pin.index, IsAudio(pin) ? StatusStreaming : StatusChangedOnce,
                            pin.datatype == DataFloat
                                ? FloatBits(static_cast<float>(FiniteSetting(pin, &random)))
                                : 0);
      }
    }
    const int64_t blocks =
        std::max<int64_t>(1, llround(options_.timing_seconds * options_.sample_rate / block));
    double total = 0.0;
    double worst = 0.0;
    for (int64_t b = 0; b < blocks; ++b) {
      for (const PinInfo &pin : pins_) {
        float *buffer = buffers.Buffer(pin.index);
        if (buffer && IsInput(pin)) {
          for (int32_t k = 0; k < block; ++k) {
            buffer[k] = random.Signal();
          }
        }
      }
      const auto start = std::chrono::steady_clock::now();
      instance->Process(0, block);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      total += seconds;
      worst = std::max(worst, seconds);
    }
    const double budget = block / options_.sample_rate;
    const double mean = total / static_cast<double>(blocks);
    report_.Check(mean <= budget, "real-time budget",
                  Number(mean * 1e6, "%.2f") + " us per block of " + std::to_string(block) +
                      " on average (worst " + Number(worst * 1e6, "%.1f") + " us), " +
                      Number(100.0 * mean / budget, "%.2f") + "% of the " +
                      Number(budget * 1e6, "%.0f") + " us budget at " +
                      Number(options_.sample_rate, "%g") + " Hz");
  }

  const ValidateOptions &options_;
  Report report_;
  std::unique_ptr<ModuleLibrary> library_;
  std::vector<PinInfo> pins_;
  int revision_ = 1;
};

} // namespace

int Validate(const ValidateOptions &options, std::ostream &report) {
  Validator validator(options, report);
  return validator.Run();
}

} // namespace sehost
