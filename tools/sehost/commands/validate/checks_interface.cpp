// Checks of the binary interface: loading, the library's tables, the host
// record, the pin table, the identity texts and the dispatcher's answers.
#include <stdio.h>
#include <string.h>

#include "tools/sehost/commands/validate/check.h"
#include "tools/sehost/commands/validate/checks.h"
#include "tools/sehost/commands/validate/memory.h"
#include "tools/sehost/plugin/library_image.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

namespace {

// Opcodes outside both revisions' tables, negative ones included.
const int32_t kForeignOpcodes[] = {11, 12,   13, 14,  15,     16,           20,         32,
                                   63, 64,   99, 100, 255,    1000,         0x7FFFFFFF, -1,
                                   -2, -100, -9, -11, -65536, INT32_MIN + 1};

// The texts of this system: at most 18 characters and the NUL.
constexpr size_t kTextBytes = 19;
// Size of the buffer offered to revision 1 texts. CheckIdentity's failure message spells it out as
// 64 KiB, and the revision 2 branch repeats 64 * 1024 as its read limit, so the three change
// together.
constexpr size_t kIdentityBuffer = 64 * 1024;

// Joins with ", " and turns an empty list into "none", so {"main", "init"} gives "main, init".
// Callers for whom an empty list means success test for that first and pass their own text.
std::string Join(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text.empty() ? "none" : text;
}

// Pads to eight digits, so 1 becomes 0x00000001. With the prefix and the NUL that is 11 bytes of
// the 16.
std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

} // namespace

// Gives a fragment to append straight to an error: it begins with a space and an opening
// parenthesis, and is empty when no import is missing.
std::string MissingDependencies(const std::string &library) {
  const std::string missing = MissingImports(library);
  return missing.empty() ? ""
                         : " (the system cannot find " + missing + ", which the library imports)";
}

void CheckLoad(CheckContext &c) {
  std::string error;
  if (!c.Library(&error)) {
    c.Report(Verdict::Fail, "loads and resolves main",
             error + MissingDependencies(c.options().library));
    return;
  }
  c.Report(Verdict::Pass, "loads and resolves main", "");
}

// Works from the library's path through InspectLibrary, not through the loaded library that
// c.Library hands out. If the inspection fails, one verdict is reported and the import report is
// left out.
void CheckImage(CheckContext &c) {
  LibraryImage image;
  std::string error;
  if (!InspectLibrary(c.options().library, &image, &error)) {
    c.Report(Verdict::Fail, "exports only main", error);
    return;
  }
  // The whole list must equal {"main"}, so an extra name fails, as does an empty list. Exports
  // without a name do not appear among the names, hence the separate count.
  const bool only_main =
      image.exports == std::vector<std::string>{"main"} && image.unnamed_exports == 0;
  c.Report(only_main ? Verdict::Pass : Verdict::Fail, "exports only main",
           only_main ? "" : "exports " + Join(image.exports),
           only_main ? "" : "give every other symbol hidden visibility");
#if defined(_WIN32)
  std::vector<std::string> foreign;
  for (const std::string &name : image.imports) {
    if (!IsSystemDll(name)) {
      foreign.push_back(name);
    }
  }
  c.Report(foreign.empty() ? Verdict::Pass : Verdict::Fail, "imports only system DLLs",
           foreign.empty() ? Join(image.imports) : "a user's machine may lack " + Join(foreign),
           foreign.empty() ? "" : "link the C++ runtime statically (-static)");
#else
  c.Report(Verdict::Pass, "needed libraries", Join(image.imports));
#endif
}

// Calls main twice through Instance::Create, judges the first record word by word, and compares it
// with the second to see that nothing is shared. Later steps call through the records, so they run
// only once both have been found usable.
void CheckRecord(CheckContext &c) {
  const char *kName = "host record of 108 bytes";
  std::string error;
  ModuleLibrary *library = c.Library(&error);
  if (!library) {
    c.Report(Verdict::Fail, kName, error);
    return;
  }
  // Plain pointers for reading the two records and looping over them. Ownership stays in owned
  // until Shut or release().
  Instance *raw[2] = {nullptr, nullptr};
  std::unique_ptr<Instance> owned[2];
  for (int k = 0; k < 2; ++k) {
    // EnterModule names the call in progress and EnterModule(nullptr) ends it. The closing call
    // comes before the null test, so the early return below does not leave the mark set.
    EnterModule("main");
    const int call = c.NoteMainCall();
    owned[k] = Instance::Create(*library, &error);
    EnterModule(nullptr);
    if (!owned[k]) {
      c.Report(Verdict::Fail, kName, "main answered null on call " + std::to_string(call),
               "main returns null only when the object cannot be allocated");
      return;
    }
    raw[k] = owned[k].get();
  }
  std::vector<std::string> faults;
  const SEHostRecord *record = raw[0]->record();
  uint8_t bytes[sizeof(SEHostRecord)];
  // The pointer comes from the module and may point anywhere, so the bytes are fetched through
  // SafeCopy before any field is read directly. A count below the full size means that part of the
  // record cannot be read.
  if (SafeCopy(bytes, record, sizeof bytes) != sizeof bytes) {
    c.Report(Verdict::Fail, kName,
             "main returned " + Hex(reinterpret_cast<uintptr_t>(record)) +
                 ", which is no readable record",
             "main returns GetHostRecord() of the new object");
    // release() gives up the objects without running their destructors, so no cleanup goes through
    // a record that could not be read.
    owned[0].release();
    owned[1].release();
    return;
  }
  // Offsets of the five words that the base constructor fills. The loop below requires every other
  // word to be zero, so a field added to the record as filled must be listed here too.
  const size_t filled[] = {offsetof(SEHostRecord, magic), offsetof(SEHostRecord, dispatcher),
                           offsetof(SEHostRecord, module_object),
                           offsetof(SEHostRecord, always_one), offsetof(SEHostRecord, sub_process)};
  // Goes through the copy in 4-byte words: 108 bytes make 27 words, of which the five filled ones
  // are skipped and 22 must be zero. A fault names the byte offset, not the word's index.
  for (size_t at = 0; at < sizeof bytes; at += 4) {
    bool is_filled = false;
    for (size_t f : filled) {
      is_filled = is_filled || f == at;
    }
    uint32_t word;
    memcpy(&word, bytes + at, sizeof word);
    if (!is_filled && word != 0) {
      faults.push_back("reserved word at offset " + std::to_string(at) + " is not zero");
    }
  }
  // One hint serves all faults, and the later tests decide which survives: null entries replace
  // the magic hint, a shared record or object replaces whatever was set, and the always_one hint
  // is used only while none is set.
  std::string hint;
  if (record->magic != SE_HOST_RECORD_MAGIC) {
    faults.push_back("magic is " + Hex(record->magic) + ", not 0x5345504C");
    hint = "the record's first word identifies it to the host";
  }
  if (!record->dispatcher) {
    faults.push_back("the dispatcher entry is null");
  }
  if (!record->sub_process) {
    faults.push_back("the sub-process entry is null");
  }
  if (!record->module_object) {
    faults.push_back("module_object is null");
  }
  if (!record->dispatcher || !record->sub_process || !record->module_object) {
    hint = "the base constructor fills the record: does the module's constructor overwrite it?";
  }
  if (record->always_one != 1) {
    faults.push_back("always_one is " + std::to_string(record->always_one));
    hint = hint.empty() ? "the base constructor sets always_one to 1: the record's words are the "
                          "host's to read, not flags of the module's"
                        : hint;
  }
  // Separate records are not enough: two records that carry the same module_object still stand for
  // one object, so both are compared.
  if (raw[1]->record() == record || raw[1]->record()->module_object == record->module_object) {
    faults.push_back("two instances share a record or an object");
    hint = "main creates a new object on every call and keeps no library-wide state";
  }
  c.Report(faults.empty() ? Verdict::Pass : Verdict::Fail, kName,
           faults.empty() ? "magic 0x5345504C, both entries, one object per instance"
                          : Join(faults),
           hint);
  // Asks just for what a call needs, in both records: the magic and the two entries. A wrong
  // always_one or a nonzero reserved word has been reported above but does not stop the closing
  // checks.
  const bool usable = [&] {
    for (Instance *instance : raw) {
      const SEHostRecord *r = instance->record();
      if (r->magic != SE_HOST_RECORD_MAGIC || !r->dispatcher || !r->sub_process) {
        return false;
      }
    }
    return true;
  }();
  if (!usable) {
    // Nothing may be called through a record that failed: the child just ends.
    owned[0].release();
    owned[1].release();
    return;
  }
  const int32_t closed = Shut(*owned[0]);
  c.Report(closed == 1 ? Verdict::Pass : Verdict::Fail, "DispatchClose answers 1",
           closed == 1 ? "" : "answered " + std::to_string(closed));
  Shut(*owned[1]);
  // The false argument asks for an instance without a host callback. Here it only has to be
  // created and shut; CheckDispatcher sends DispatchOpen to such an instance.
  std::unique_ptr<Instance> silent = c.NewInstance(&error, false);
  c.Report(silent ? Verdict::Pass : Verdict::Fail, "works without a host callback",
           silent ? "" : error);
  if (silent) {
    Shut(*silent);
  }
}

void CheckPinTable(CheckContext &c) {
  const char *kName = "pin table";
  std::string why;
  std::unique_ptr<Instance> instance = c.NewInstance(&why);
  if (!instance) {
    c.Report(Verdict::Fail, kName, why);
    return;
  }
  std::vector<PinInfo> pins;
  std::vector<std::string> faults;
  // Stays false unless ReadPinsSafely finds the end of the table. Without a known end, pins.size()
  // is not the first index past the last pin, and the probes below would prove nothing.
  bool ended = false;
  ReadPinsSafely(*instance, &pins, &faults, &ended);
  for (const PinInfo &pin : pins) {
    const std::string label = "pin " + std::to_string(pin.index);
    if (pin.name.empty()) {
      faults.push_back(label + " has no name");
    }
    if (pin.direction != DirInput && pin.direction != DirOutput && pin.direction != DirSetting) {
      faults.push_back(label + " has direction " + std::to_string(pin.direction));
    }
    // DatatypeName serves as the range test: a datatype it has no name for comes back as
    // "unknown". The std::string makes this a comparison of characters, not of addresses.
    if (std::string(DatatypeName(pin.datatype)) == "unknown") {
      faults.push_back(label + " has datatype " + std::to_string(pin.datatype));
    }
  }
  // Nothing written for an index the module lacks.
  if (ended) {
    const int32_t count = static_cast<int32_t>(pins.size());
    // For a module with 3 pins this probes 3, -1 and 4. Each must answer 0 and leave the 256 bytes
    // at 0xCD; that fill also shows up a module that merely clears the record, which a zeroed
    // buffer would hide.
    for (int32_t index : {count, -1, count + 1}) {
      uint8_t zone[256];
      memset(zone, 0xCD, sizeof zone);
      const int32_t answer = Call(*instance, DispatchGetPinProperties, index, 0, zone);
      bool touched = false;
      for (uint8_t byte : zone) {
        touched = touched || byte != 0xCD;
      }
      if (answer != 0 || touched) {
        faults.push_back("pin index " + std::to_string(index) + " answered " +
                         std::to_string(answer) + (touched ? " and wrote the record" : ""));
      }
    }
  }
  Shut(*instance);
  if (!faults.empty()) {
    std::string hint = "fix the pin table: the checks that drive the module need it sound";
    // The hint is chosen by searching the first fault's text, so rewording a fault here or in
    // ReadPinsSafely can lose its hint. The search for plain "name" stands after the narrower
    // phrases, since it would also match a longer message that mentions a name.
    const std::string &first = faults.front();
    if (first.find("never ends") != std::string::npos) {
      hint = "GetPinProperties answers false for the first index past the last pin";
    } else if (first.find("shares its variable") != std::string::npos) {
      hint = "each pin needs a member variable of its own";
    } else if (first.find("null variable") != std::string::npos) {
      hint = "variable_address is the address of the pin's member (&m_in)";
    } else if (first.find("after the pin list") != std::string::npos) {
      hint = "a pin's name must stay as it is after GetPinProperties returns: a static string, "
             "not a local buffer or one buffer filled anew for each pin";
    } else if (first.find("name") != std::string::npos) {
      hint = "a pin's texts are static NUL-terminated strings";
    } else if (first.find("pin record") != std::string::npos) {
      hint = "GetPinProperties fills the six fields of SEPinProperties and nothing more";
    }
    // At most five faults are printed. With 8 faults, more is 3, the list is cut to 5 and the
    // message ends in ", and 3 more".
    const size_t more = faults.size() > 5 ? faults.size() - 5 : 0;
    faults.resize(faults.size() - more);
    c.Report(Verdict::Fail, kName,
             Join(faults) + (more ? ", and " + std::to_string(more) + " more" : ""), hint);
    return;
  }
  if (pins.empty()) {
    c.Report(Verdict::Warn, kName, "the module declares no pins",
             "a module without pins does nothing a host can see: is GetPinProperties overridden?");
    return;
  }
  c.Report(Verdict::Pass, kName,
           std::to_string(pins.size()) +
               " pins, texts present, distinct writable variables, ends with false");
}

void CheckIdentity(CheckContext &c) {
  const char *kName = "identity texts";
  const char *kPlaceholderHint =
      "the unique id is the scaffold's placeholder: give the module an id of its own";
  std::string why;
  std::unique_ptr<Instance> instance = c.NewInstance(&why);
  if (!instance) {
    c.Report(Verdict::Fail, kName, why);
    return;
  }
  // The null fields let a text the module leaves unset reach ReadModuleText as a null address. An
  // answer of 1 to the call below selects the revision 2 path; any other answer falls through to
  // the revision 1 opcodes.
  SEModuleProperties properties = {nullptr, nullptr, nullptr};
  if (Call(*instance, DispatchGetModuleProperties, 0, 0, &properties) == 1) {
    std::vector<std::string> faults;
    std::string texts[3];
    const char *labels[3] = {"name", "unique id", "about text"};
    const char *addresses[3] = {properties.name, properties.unique_id, properties.about_text};
    for (int k = 0; k < 3; ++k) {
      std::string problem;
      if (!ReadModuleText(addresses[k], 64 * 1024, &texts[k], &problem)) {
        faults.push_back(std::string("the ") + labels[k] + " " + problem);
      }
    }
    // The texts have been copied into strings by now, so the instance can be shut before the
    // verdict is built. From here on the addresses in properties are not used again.
    Shut(*instance);
    if (!faults.empty()) {
      c.Report(Verdict::Fail, kName, Join(faults),
               "GetModuleProperties points at static NUL-terminated texts");
      return;
    }
    const std::string detail =
        "revision 2, name \"" + texts[0] + "\", unique id \"" + texts[1] + "\"";
    // The name and the unique id must not be empty. The about text has to be readable, but may be
    // empty.
    if (texts[0].empty() || texts[1].empty()) {
      c.Report(Verdict::Fail, kName, detail);
    } else if (texts[1] == kPlaceholderUniqueId) {
      c.Report(Verdict::Warn, kName, detail, kPlaceholderHint);
    } else {
      c.Report(Verdict::Pass, kName, detail);
    }
    return;
  }
  // Revision 1: the host passes no capacity. A large buffer with a guard page
  // right behind it; a write past it faults in this child.
  GuardedRegion region(kIdentityBuffer);
  std::string texts[2];
  size_t longest = 0;
  const int32_t opcodes[2] = {DispatchGetName, DispatchGetUniqueId};
  bool answered[2];
  for (int k = 0; k < 2; ++k) {
    // Filled anew for each opcode, or the name and its NUL would still be there to be taken for
    // the unique id. As 0xCD is not a NUL, a call that writes nothing ends in the failure below.
    memset(region.data(), 0xCD, region.size());
    answered[k] = Call(*instance, opcodes[k], 0, 0, region.data()) == 1;
    const char *text = reinterpret_cast<const char *>(region.data());
    // The bound keeps the search inside the region and off the guard page. A result equal to the
    // size means that no NUL was found.
    const size_t length = strnlen(text, region.size());
    if (length == region.size()) {
      Shut(*instance);
      c.Report(Verdict::Fail, kName, "the text fills the host's 64 KiB buffer without a NUL",
               "GetName and GetUniqueId copy at most 18 characters and the NUL");
      return;
    }
    texts[k].assign(text, length);
    // Counts the NUL, to match kTextBytes: 18 characters give 19 and pass, 19 characters give 20
    // and earn the warning.
    longest = std::max(longest, length + 1);
  }
  Shut(*instance);
  const std::string detail = "revision 1, name \"" + texts[0].substr(0, 60) +
                             (texts[0].size() > 60 ? "...\"" : "\"") + ", unique id \"" +
                             texts[1].substr(0, 60) + (texts[1].size() > 60 ? "...\"" : "\"") +
                             ", longest text " + std::to_string(longest) + " bytes with its NUL";
  if (!answered[0] || !answered[1] || texts[0].empty() || texts[1].empty()) {
    c.Report(Verdict::Fail, kName, detail, "revision 1 answers opcodes 4 and 5 with its texts");
  } else if (longest > kTextBytes) {
    c.Report(Verdict::Warn, kName, detail,
             "the texts of this system are at most 18 characters and the NUL; hosts may give no "
             "more");
  } else if (texts[1] == kPlaceholderUniqueId) {
    c.Report(Verdict::Warn, kName, detail, kPlaceholderHint);
  } else {
    c.Report(Verdict::Pass, kName, detail);
  }
}

void CheckDispatcher(CheckContext &c) {
  std::string why;
  std::unique_ptr<Instance> instance = c.NewInstance(&why);
  if (!instance) {
    c.Report(Verdict::Fail, "opcodes outside the table answer 0", why);
    return;
  }
  std::vector<std::string> wrong;
  for (int32_t opcode : kForeignOpcodes) {
    uint8_t buffer[256];
    // The module gets real, zeroed memory and a value of 1.0 with each foreign opcode, so a stray
    // handler has something to work on. Only the answer is judged, not what was written.
    memset(buffer, 0, sizeof buffer);
    const int32_t answer = Call(*instance, opcode, 0, 0, buffer, 1.0f);
    if (answer != 0) {
      wrong.push_back(std::to_string(opcode) + " answered " + std::to_string(answer));
    }
  }
  const int revision = c.Revision();
  if (revision == 1) {
    // These two opcodes are foreign in revision 1 alone, so they cannot stand in kForeignOpcodes,
    // which holds for both revisions.
    for (int32_t opcode : {9, 10}) {
      SEModuleProperties properties = {nullptr, nullptr, nullptr};
      const int32_t answer = Call(*instance, opcode, 0, 0, &properties);
      if (answer != 0) {
        wrong.push_back(std::to_string(opcode) + " answered " + std::to_string(answer));
      }
    }
  }
  c.Report(wrong.empty() ? Verdict::Pass : Verdict::Fail, "opcodes outside the table answer 0",
           wrong.empty() ? "" : Join(wrong),
           wrong.empty() ? "" : "Dispatch answers 0 for opcodes it does not know");

  std::vector<std::string> faults;
  // Collects a mismatch instead of returning, so one report covers the whole sequence. The order
  // of the calls below matters: rate and block size come before Open, and the queue is asked
  // before and after the event is added.
  auto expect = [&](const char *what, int32_t answer, int32_t wanted) {
    if (answer != wanted) {
      faults.push_back(std::string(what) + " answered " + std::to_string(answer));
    }
  };
  expect("DispatchSetSampleRate",
         Call(*instance, DispatchSetSampleRate, 0, 0, nullptr,
              static_cast<float>(c.options().sample_rate)),
         0);
  expect("DispatchSetBlockSize", Call(*instance, DispatchSetBlockSize, 0, c.options().block_size),
         0);
  if (revision == 2) {
    expect("DispatchQueueEmpty on a fresh instance", Call(*instance, DispatchQueueEmpty), 1);
  }
  SeEvent event;
  memset(&event, 0, sizeof event);
  event.event_type = 1; // a type the frame takes off the queue without effect
  expect("DispatchAddEvent", Call(*instance, DispatchAddEvent, 0, 0, &event), 0);
  // The counterpart of the question on the fresh instance: 1 before the event, 0 now. It has to
  // come before Resume and Open, while the event is still the last thing the module was given.
  // Revision 1 skips both questions.
  if (revision == 2) {
    expect("DispatchQueueEmpty with an event queued", Call(*instance, DispatchQueueEmpty), 0);
  }
  expect("DispatchResume", Call(*instance, DispatchResume), 0);
  expect("DispatchOpen", Call(*instance, DispatchOpen), 0);
  // A second instance, so that this Open is its first and owes nothing to the calls made on the
  // other one. If it cannot be created, the reason joins the faults and the rest of the report is
  // kept.
  std::unique_ptr<Instance> silent = c.NewInstance(&why, false);
  if (silent) {
    expect("DispatchOpen without a host callback", Call(*silent, DispatchOpen), 0);
    Shut(*silent);
  } else {
    faults.push_back(why);
  }
  Shut(*instance);
  c.Report(faults.empty() ? Verdict::Pass : Verdict::Fail, "opcodes of the table",
           faults.empty() ? "" : Join(faults));
}

} // namespace sehost
