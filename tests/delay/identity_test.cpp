// What the host reads of the module: its identity texts, its pin table and
// the status of its Output.
#include <string.h>

#include <algorithm>
#include <string>

#include "tests/delay/echoline_harness.h"

namespace delaytest {
namespace {

// The host's buffer, pre-filled so that anything written past the text shows.
std::string ReadText(sehost::Instance &instance, int32_t opcode, int32_t *answer) {
  char buffer[64];
  memset(buffer, '#', sizeof buffer);
  *answer = instance.Dispatch(opcode, 0, 0, buffer);
  const size_t length = strnlen(buffer, sizeof buffer);
  // A text without a terminating zero gives the full 64 here and fails.
  EXPECT_LT(length, sizeof buffer);
  EXPECT_EQ('#', buffer[length + 1]) << "written past the terminating zero";
  return std::string(buffer, length);
}

TEST(EcholineIdentity, TextsAreCopiedIntoTheHostsBuffer) {
  std::unique_ptr<sehost::Instance> instance = OpenInstance(44100.0f, 16);
  ASSERT_TRUE(instance);
  int32_t answer = 0;
  EXPECT_EQ("Morvaxian Echoline", ReadText(*instance, DispatchGetUniqueId, &answer));
  EXPECT_EQ(1, answer);
  EXPECT_EQ("M-Echoline v0.6", ReadText(*instance, DispatchGetName, &answer));
  EXPECT_EQ(1, answer);
}

// One expected pin. The index is both the number sent to the module and the subscript into the
// list that ReadPins returns.
struct PinRow {
  int32_t index;
  const char *name;
  int32_t direction;
  int32_t datatype;
  const char *default_value; // null: not written
  const char *extra;         // null: not written
};

// Shared by two tests: one compares the texts themselves, the other uses only whether a text is
// null, to know which fields the module must leave untouched.
const PinRow kPinTable[] = {
    {0, "Input", DirInput, DataAudio, "0", nullptr},
    {1, "Modulation", DirInput, DataAudio, "0", "5,-5,5,-5"},
    {2, "Cut", DirInput, DataAudio, "10", nullptr},
    {3, "Feedback", DirInput, DataAudio, "0", nullptr},
    {4, "Output", DirOutput, DataAudio, nullptr, nullptr},
    {5, "Max Delay (sec)", DirSetting, DataFloat, "0.250", nullptr},
};

TEST(EcholinePins, TableAsTheHostReadsIt) {
  std::unique_ptr<sehost::Instance> instance = OpenInstance(44100.0f, 16);
  ASSERT_TRUE(instance);
  bool ended = false;
  const std::vector<sehost::PinInfo> pins = instance->ReadPins(64, &ended);
  EXPECT_TRUE(ended);
  // Stops the test on a wrong count, because the rows and the checks below index pins 0 to 5
  // directly.
  ASSERT_EQ(6u, pins.size());
  for (const PinRow &row : kPinTable) {
    SCOPED_TRACE(row.name);
    const sehost::PinInfo &pin = pins[row.index];
    EXPECT_EQ(row.name, pin.name);
    EXPECT_EQ(row.direction, pin.direction);
    EXPECT_EQ(row.datatype, pin.datatype);
    // Presence is checked apart from content, so a default that was never written is not mistaken
    // for an empty text.
    EXPECT_EQ(row.default_value != nullptr, pin.has_default);
    if (row.default_value) {
      EXPECT_EQ(row.default_value, pin.default_value);
    }
    EXPECT_EQ(row.extra != nullptr, pin.has_extra);
    if (row.extra) {
      EXPECT_EQ(row.extra, pin.extra);
    }
  }
  // The buffer pointers stand as Input, Modulation, Feedback, Cut, Output,
  // followed by the setting: pins 2 and 3 swap places in memory.
  const char *base = static_cast<const char *>(pins[kInput].variable);
  // Indexed by pin number, giving the pointer's place counted from Input's. Pin 2 (Cut) maps to 3,
  // so its variable must lie three pointers after Input's, 12 bytes where a pointer takes 4; pin 3
  // (Feedback) maps to 2.
  const int32_t member_of_pin[] = {0, 1, 3, 2, 4};
  for (int32_t p = 0; p < 5; ++p) {
    EXPECT_EQ(base + member_of_pin[p] * sizeof(float *), pins[p].variable) << "pin " << p;
  }
  // The setting's distance from the pointers is left open; it only has to have a variable.
  EXPECT_NE(nullptr, pins[kMaxDelay].variable);
}

TEST(EcholinePins, FieldsWithoutAValueKeepTheCallersContent) {
  std::unique_ptr<sehost::Instance> instance = OpenInstance(44100.0f, 16);
  ASSERT_TRUE(instance);
  static const char kCallers[] = "caller's";
  for (const PinRow &row : kPinTable) {
    SCOPED_TRACE(row.name);
    // The tail lies behind the properties, so a write that runs past the record changes its
    // pattern.
    struct {
      SEPinProperties properties;
      uint32_t tail;
    } record;
    record.properties.default_value = kCallers;
    record.properties.extra = kCallers;
    record.tail = 0xA5A5A5A5u;
    ASSERT_EQ(1, instance->Dispatch(DispatchGetPinProperties, row.index, 0, &record));
    // Compares addresses, not texts: the field still equals kCallers exactly when the module did
    // not store to it. For Output both fields must keep the pointer, for Modulation neither may.
    EXPECT_EQ(row.default_value == nullptr, record.properties.default_value == kCallers);
    EXPECT_EQ(row.extra == nullptr, record.properties.extra == kCallers);
    EXPECT_EQ(0xA5A5A5A5u, record.tail);
  }
}

TEST(EcholinePins, IndicesOutsideTheTableLeaveTheRecordAlone) {
  std::unique_ptr<sehost::Instance> instance = OpenInstance(44100.0f, 16);
  ASSERT_TRUE(instance);
  // 6 is the first index past the table; the negative and extreme values catch a range test that
  // looks at one end only or wraps around.
  for (int32_t index : {6, 7, -1, INT32_MIN, INT32_MAX}) {
    // Plain bytes rather than the struct, so that a write to any part of the record shows,
    // whichever field it belongs to.
    unsigned char record[28];
    memset(record, 0xA5, sizeof record);
    EXPECT_EQ(0, instance->Dispatch(DispatchGetPinProperties, index, 0, record)) << index;
    for (unsigned char byte : record) {
      ASSERT_EQ(0xA5, byte) << "index " << index;
    }
  }
}

// Creates the instance by hand instead of through OpenInstance, because the clock must be set
// before Open makes its report.
TEST(EcholineOpen, ReportsTheOutputAsStreamingAtTheHostClock) {
  const sehost::ModuleLibrary *library = Echoline();
  ASSERT_TRUE(library);
  std::string error;
  std::unique_ptr<sehost::Instance> instance = sehost::Instance::Create(*library, &error);
  ASSERT_TRUE(instance) << error;
  instance->set_sample_clock(12345);
  instance->Open();
  const std::vector<sehost::HostCall> reports = setest::CallsOf(*instance, HostPinStatus);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(kOutput, reports[0].index);
  EXPECT_EQ(StatusStreaming, reports[0].value);
  // The report carries the host's clock as it stood at Open, not 0.
  EXPECT_EQ(12345, reports[0].ptr);
  EXPECT_EQ(0.0f, reports[0].opt);
}

// The module has to open, render and close with no host to call back. The rendered echo shows that
// Open still sized the line from the pin's default.
TEST(EcholineOpen, WorksWithoutAHostCallback) {
  const sehost::ModuleLibrary *library = Echoline();
  ASSERT_TRUE(library);
  std::string error;
  std::unique_ptr<sehost::Instance> instance =
      sehost::Instance::Create(*library, &error, /*with_callback=*/false);
  ASSERT_TRUE(instance) << error;
  instance->SetSampleRate(100.0f);
  instance->Open();
  // 30 frames leave room for the echo at frame 25 within a single Process call.
  instance->AttachBuffers(30);
  instance->Buffer(kInput)[0] = 1.0f;
  std::fill(instance->Buffer(kModulation), instance->Buffer(kModulation) + 30, 0.5f);
  instance->Process(0, 30);
  // Max Delay 0.25 s at 100 Hz: 25 slots, Modulation +0.5 reads the oldest.
  EXPECT_EQ(1.0f, instance->Buffer(kOutput)[25]);
  EXPECT_EQ(1, instance->Close());
}

} // namespace
} // namespace delaytest
