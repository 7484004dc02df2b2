/*
 * Describes a module by letting a child process do the work and send the result back as one
 * record. DescribeModule, in the parent, checks the path and starts the job; RunDescribe, in the
 * child, loads the library, reads identity and pins, closes the instance and sends the encoded
 * facts. EncodeFacts and DecodeFacts define the record between them, so both must go through the
 * fields in the same order.
 */
#include "tools/sehost/plugin/module_facts.h"

#include "tools/sehost/plugin/library_checks.h"
#include "tools/sehost/sandbox/job.h"
#include "tools/sehost/sandbox/records.h"

namespace sehost {

namespace {

constexpr uint32_t kFacts = kFirstJobRecord;

// Stands for "the module gave a variable" in the parent, which never uses it.
void *const kVariableGiven = reinterpret_cast<void *>(1);

std::string EncodeFacts(const ModuleFacts &facts) {
  RecordBuilder record;
  record.Text(facts.library)
      .U32(static_cast<uint32_t>(facts.identity.revision))
      .Text(facts.identity.name)
      .Text(facts.identity.unique_id)
      .Text(facts.identity.about)
      .U32(static_cast<uint32_t>(facts.pins.size()));
  for (const PinInfo &pin : facts.pins) {
    // Only whether a variable exists is sent, as 1 or 0. The last word packs two flags: 1 for a
    // default, 2 for an extra text, so 3 means both.
    record.U32(static_cast<uint32_t>(pin.index))
        .U32(pin.variable ? 1 : 0)
        .U32(static_cast<uint32_t>(pin.direction))
        .U32(static_cast<uint32_t>(pin.datatype))
        .Text(pin.name)
        .Text(pin.default_value)
        .Text(pin.extra)
        .U32((pin.has_default ? 1 : 0) | (pin.has_extra ? 2 : 0));
  }
  return record.bytes();
}

bool DecodeFacts(const std::string &bytes, ModuleFacts *facts) {
  RecordParser parser(bytes);
  facts->library = parser.Text();
  facts->identity.revision = static_cast<int>(parser.U32());
  facts->identity.name = parser.Text();
  facts->identity.unique_id = parser.Text();
  facts->identity.about = parser.Text();
  const uint32_t count = parser.U32();
  // Checked before the loop, so a damaged count cannot make it run for billions of pins.
  if (count > static_cast<uint32_t>(kMaxPins)) {
    return false;
  }
  facts->pins.clear();
  for (uint32_t k = 0; k < count; ++k) {
    PinInfo pin;
    pin.index = static_cast<int32_t>(parser.U32());
    pin.variable = parser.U32() ? kVariableGiven : nullptr;
    pin.direction = static_cast<int32_t>(parser.U32());
    pin.datatype = static_cast<int32_t>(parser.U32());
    pin.name = parser.Text();
    pin.default_value = parser.Text();
    pin.extra = parser.Text();
    const uint32_t flags = parser.U32();
    pin.has_default = (flags & 1) != 0;
    pin.has_extra = (flags & 2) != 0;
    // Position and index must agree, so that an index from FindPin can be used directly on the
    // decoded vector.
    if (pin.index != static_cast<int32_t>(k)) {
      return false;
    }
    facts->pins.push_back(pin);
  }
  // The parser's verdict is taken once, after the last field; the facts must not be used when it
  // is false.
  return parser.ok();
}

// args: library, "audio" or "any".
int RunDescribe(const std::vector<std::string> &args) {
  if (args.size() != 2) {
    return ReportFailure("describe: a library and a need");
  }
  std::string error;
  ModuleFacts facts;
  std::unique_ptr<ModuleLibrary> library = OpenLibrary(args[0], &error);
  if (!library) {
    return ReportFailure(error);
  }
  std::unique_ptr<Instance> instance = CreateInstance(*library, args[1] == "audio", &error);
  if (!instance) {
    return ReportFailure(error);
  }
  facts.library = library->path();
  facts.identity = ReadIdentity(*instance);
  if (!ReadPinTable(*instance, &facts.pins, &error)) {
    return ReportFailure(error);
  }
  // Closed before the facts count: a fault in DispatchClose is the module's.
  {
    ModuleEntry entry("DispatchClose");
    instance->Close();
    // Destroyed while the entry is still in scope, so that the destructor's work falls under it
    // too.
    instance.reset();
  }
  SendToParent(kFacts, EncodeFacts(facts));
  return 0;
}

} // namespace

const ChildJob kDescribeJob = {"describe", RunDescribe};

bool DescribeModule(const std::string &library, bool needs_audio, const std::string &what,
                    ModuleFacts *facts, std::string *error) {
  if (!CheckLibraryFile(library, error)) {
    return false;
  }
  bool got = false;
  JobOptions options;
  options.timeout_seconds = 10.0;
  JobRun run(kDescribeJob, options);
  run.On(kFacts, [&](const std::string &bytes, std::string *why) {
    got = DecodeFacts(bytes, facts);
    if (!got) {
      *why = "the child process sent malformed facts";
    }
    return got;
  });
  if (!run.Run({library, needs_audio ? "audio" : "any"}, what, error)) {
    return false;
  }
  // A run may end without an error and yet bring no record; `got` tells that case apart.
  if (!got) {
    *error = what + ": the child process sent no facts";
    return false;
  }
  return true;
}

} // namespace sehost
