// Everything around the curve: pin table, identity, the output status that
// follows the inputs, and when the module asks the host to sleep.
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/waveshaper/waveshaper_fixture.h"

namespace setest {
namespace {

using ControlTest = WaveShaperTest;

// A host's pin record: the module's 24 bytes and the host's tail.
struct HostPinRecord {
  SEPinProperties properties;
  // These eight bytes lie behind the part the module may fill, so a module that writes a longer
  // record changes them.
  uint32_t tail[2];
};

// Fills every byte with the same pattern. Two records made this way are equal, so a test passes
// one to the module and compares it with the other to see what was written.
HostPinRecord SentinelPinRecord() {
  HostPinRecord record;
  memset(&record, 0xA5, sizeof record);
  return record;
}

TEST_F(ControlTest, PinTable) {
  struct Row {
    const char *name;
    int32_t direction;
    const char *default_value;
  };
  // The position in the table is the index passed to the module, so the order of the rows is part
  // of what is tested.
  const Row rows[] = {{"Signal In", DirInput, "0"},
                      {"Shape", DirInput, "5"},
                      {"Limit", DirInput, "5"},
                      {"Signal Out", DirOutput, "0"}};
  std::vector<void *> variables;
  for (int32_t i = 0; i < 4; ++i) {
    HostPinRecord record = SentinelPinRecord();
    const HostPinRecord untouched = SentinelPinRecord();
    // A refused call would leave the sentinel bytes in the name pointer, and the string comparison
    // below would then read through it. That is why this one stops the test.
    ASSERT_EQ(1, instance_->Dispatch(DispatchGetPinProperties, i, 0, &record)) << i;
    EXPECT_STREQ(rows[i].name, record.properties.name) << i;
    EXPECT_EQ(rows[i].direction, record.properties.direction) << i;
    EXPECT_EQ(DataAudio, record.properties.datatype) << i;
    EXPECT_STREQ(rows[i].default_value, record.properties.default_value) << i;
    // No pin has an extra text, and the host's tail is not the module's.
    EXPECT_EQ(untouched.properties.extra, record.properties.extra) << i;
    EXPECT_EQ(0, memcmp(untouched.tail, record.tail, sizeof record.tail)) << i;
    ASSERT_NE(nullptr, record.properties.variable_address) << i;
    // Each address is compared with those of the earlier pins, six comparisons for four pins, so
    // no two pins may share a variable.
    for (void *other : variables) {
      EXPECT_NE(other, record.properties.variable_address) << i;
    }
    variables.push_back(record.properties.variable_address);
  }
  bool ended = false;
  // The limit of 100 is far above four, so the list has to end through the module's own answer and
  // not through the limit.
  EXPECT_EQ(4u, instance_->ReadPins(100, &ended).size());
  EXPECT_TRUE(ended);
}

TEST_F(ControlTest, PinPropertiesOutOfRangeAnswerFalseAndWriteNothing) {
  // The answer must be the same before and after Open, since a host may read the pins in either
  // state.
  for (bool opened : {false, true}) {
    if (opened) {
      instance_->Open();
    }
    // 4 is the first index past the table. The negative ones would get through a check of the
    // upper bound alone, and the two extremes would expose arithmetic that overflows.
    for (int32_t index : {4, 5, 1000, -1, -4, INT32_MIN, INT32_MAX}) {
      HostPinRecord record = SentinelPinRecord();
      const HostPinRecord untouched = SentinelPinRecord();
      EXPECT_EQ(0, instance_->Dispatch(DispatchGetPinProperties, index, 0, &record)) << index;
      EXPECT_EQ(0, memcmp(&untouched, &record, sizeof record)) << index;
    }
  }
}

TEST_F(ControlTest, IdentityThroughModuleProperties) {
  struct {
    SEModuleProperties properties;
    const char *further[2];
  } record;
  memset(&record, 0xA5, sizeof record);
  // Keeps the filler as a pointer value to compare with later; it is never followed. The two
  // pointers behind the properties must still hold it after the call.
  const char *const sentinel = record.further[0];
  ASSERT_EQ(1, instance_->Dispatch(DispatchGetModuleProperties, 0, 0, &record));
  EXPECT_STREQ("Tanhsat", record.properties.name);
  EXPECT_STREQ("quorvik warps the hyperbolic tangent", record.properties.unique_id);
  EXPECT_EQ(sentinel, record.further[0]);
  EXPECT_EQ(sentinel, record.further[1]);

  // Five non-empty lines of printable text, one line feed between each two.
  const std::string about = record.properties.about_text;
  // Starting with one line makes the count one more than the number of line feeds. Four line feeds
  // give five lines, and one at the end of the text would add an empty sixth.
  std::vector<std::string> lines(1);
  for (char c : about) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      EXPECT_TRUE(c >= ' ' && c <= '~') << "character " << static_cast<int>(c);
      lines.back() += c;
    }
  }
  ASSERT_EQ(5u, lines.size()) << about;
  for (const std::string &line : lines) {
    EXPECT_FALSE(line.empty()) << about;
  }

  // Revision 2 identity comes only through the record.
  char buffer[64];
  // 0x5A fits a signed char, so the comparison with an int below holds whether or not char is
  // signed; 0xA5 would turn negative where it is.
  memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(0, instance_->Dispatch(DispatchGetUniqueId, 0, 0, buffer));
  EXPECT_EQ(0, instance_->Dispatch(DispatchGetName, 0, 0, buffer));
  for (char c : buffer) {
    EXPECT_EQ(0x5A, c);
  }
}

// In these cases status 0 is a static pin, 1 a one-off change and 2 a streaming pin.
struct Update {
  int32_t pin;
  int32_t status;
};

// One report is expected for each update, in order, and holds the highest status at that point.
// The streaming flag tells whether an input still streams at the end, in which case no sleep may
// be requested.
struct StatusCase {
  const char *name;
  std::vector<Update> updates; // all at one sample
  std::vector<int32_t> reports;
  bool streaming;
};

TEST_F(ControlTest, OutputReportsTheHighestInputStatus) {
  // With In at 2, later updates of 1 and 0 on other pins still report 2. A 1 lasts for its own
  // report only: Shape 1 and then In 0 gives 1, 0.
  const std::vector<StatusCase> cases = {
      {"(0, 1, 0)", {{kIn, 0}, {kLimit, 0}, {kShape, 1}}, {0, 0, 1}, false},
      {"(0, 0, 2)", {{kIn, 0}, {kShape, 0}, {kLimit, 2}}, {0, 0, 2}, true},
      {"(0, 0, 0)", {{kIn, 0}, {kShape, 0}, {kLimit, 0}}, {0, 0, 0}, false},
      {"a one-off change is over once reported", {{kShape, 1}, {kIn, 0}}, {1, 0}, false},
      {"streaming In outranks the others", {{kIn, 2}, {kShape, 1}, {kLimit, 0}}, {2, 2, 2}, true},
      {"streaming Shape", {{kShape, 2}, {kLimit, 1}}, {2, 2}, true},
      {"streaming stops", {{kLimit, 2}, {kLimit, 0}}, {2, 0}, false},
  };
  // A clock that does not start at zero separates absolute time from the position in the block:
  // the reports must carry 5037, not 37.
  const uint32_t open_clock = 5000;
  const uint32_t event_time = open_clock + 37;
  for (const StatusCase &c : cases) {
    Renew();
    OpenWithBuffers(open_clock);
    EXPECT_TRUE(CallsOf(*instance_, HostPinStatus).empty()) << c.name;
    for (const Update &u : c.updates) {
      instance_->PinUpdate(event_time, u.pin, u.status, 0);
    }
    instance_->Process(0, kFrames);
    const std::vector<sehost::HostCall> reports = CallsOf(*instance_, HostPinStatus);
    // The loop below indexes the expected list by the number of actual reports, so unequal sizes
    // must stop the test first.
    ASSERT_EQ(c.reports.size(), reports.size()) << c.name;
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(kOut, reports[i].index) << c.name;
      EXPECT_EQ(c.reports[i], reports[i].value) << c.name << ", report " << i;
      EXPECT_EQ(static_cast<intptr_t>(event_time), reports[i].ptr) << c.name;
      EXPECT_EQ(0.0f, reports[i].opt) << c.name;
    }
    // Static from frame 37 on: the count ends the first block at 37 and
    // runs out in the second.
    instance_->Process(0, kFrames);
    instance_->Process(0, kFrames);
    // The second and third blocks each send one request, which makes two; the request is repeated
    // for as long as the output stays static.
    EXPECT_EQ(c.streaming ? 0 : 2, instance_->sleep_requests()) << c.name;
  }
}

constexpr int32_t kMessage = -1; // as the pin of a Posted: a timed message

struct Posted {
  // Posting late matters: an event already in the queue holds back sleep requests, so one meant
  // for block 2 must not be there during blocks 0 and 1.
  int32_t before_block; // posted just before this block is rendered
  uint32_t time;
  int32_t pin;
  int32_t status;
};

struct SleepCase {
  const char *name;
  int32_t block_size;
  std::vector<Posted> events;
  std::vector<int32_t> requests; // sent during each 1024-frame block
};

TEST_F(ControlTest, SleepRequestTiming) {
  // The count starts at the block size on an update and falls by the frames rendered. An update at
  // frame 100 leaves 1024 - 924 = 100 after block 0, so the first request comes in block 1. An
  // update at 2500 falls in block 2, leaves 1024 - 572 = 452 there and gives a request in block 3.
  // A queued message delays the request but does not restart the count, so the one at 3000 allows
  // it in block 2 itself.
  const std::vector<SleepCase> cases = {
      {"switch at the block start", 1024, {{0, 0, kIn, 0}}, {1, 1, 1, 1}},
      {"switch at frame 100", 1024, {{0, 100, kIn, 0}}, {0, 1, 1, 1}},
      {"one-off change on Limit", 1024, {{0, 0, kLimit, 1}}, {1, 1, 1}},
      {"streaming input", 1024, {{0, 0, kShape, 2}}, {0, 0, 0, 0}},
      {"no input update since open", 1024, {}, {0, 0, 0}},
      {"event queued at the block end", 1024, {{0, 0, kIn, 0}, {0, 1024, kIn, 0}}, {0, 1, 1}},
      {"message queued two blocks ahead",
       1024,
       {{0, 0, kIn, 0}, {0, 3000, kMessage, 0}},
       {0, 0, 1, 1}},
      {"update two blocks ahead restarts the count",
       1024,
       {{0, 0, kIn, 0}, {0, 2500, kShape, 1}},
       {0, 0, 0, 1, 1}},
      {"streaming stops mid-block", 1024, {{0, 0, kIn, 2}, {0, 1500, kIn, 0}}, {0, 0, 1, 1}},
      {"streaming starts again", 1024, {{0, 0, kIn, 0}, {2, 2048, kLimit, 2}}, {1, 1, 0, 0}},
      {"two blocks' count", 2048, {{0, 0, kIn, 0}}, {0, 1, 1}},
      {"count of zero", 0, {{0, 0, kIn, 0}}, {1, 1}},
      // The count stops at the lowest 32-bit value instead of wrapping round
      // to a large positive one, which would stop the requests.
      {"count held at the lowest value", INT32_MIN + 10, {{0, 0, kIn, 0}}, {1, 1, 1}},
      {"count starting at the lowest value", INT32_MIN, {{0, 0, kIn, 0}}, {1, 1, 1}},
  };
  for (const SleepCase &c : cases) {
    Renew();
    OpenWithBuffers();
    // Changes only the size the count starts from, and must come before the first update is
    // handled. The blocks rendered below keep their length, so a size of 2048 takes two of them.
    instance_->SetBlockSize(c.block_size);
    std::vector<int32_t> requests;
    for (int32_t block = 0; block < static_cast<int32_t>(c.requests.size()); ++block) {
      for (const Posted &p : c.events) {
        if (p.before_block != block) {
          continue;
        }
        if (p.pin == kMessage) {
          SeEvent e;
          memset(&e, 0, sizeof e);
          e.time_stamp = p.time;
          e.event_type = EventMessage;
          instance_->AddEvent(e);
        } else {
          instance_->PinUpdate(p.time, p.pin, p.status, 0);
        }
      }
      // The counter is a running total, so the difference across Process gives the requests of
      // this block alone.
      const int32_t before = instance_->sleep_requests();
      instance_->Process(0, kFrames);
      requests.push_back(instance_->sleep_requests() - before);
    }
    EXPECT_EQ(c.requests, requests) << c.name;
    // A sleep request carries no data, so all four arguments must be zero whatever the case.
    for (const sehost::HostCall &call : CallsOf(*instance_, HostRequestSleep)) {
      EXPECT_EQ(0, call.index) << c.name;
      EXPECT_EQ(0, call.value) << c.name;
      EXPECT_EQ(0, call.ptr) << c.name;
      EXPECT_EQ(0.0f, call.opt) << c.name;
    }
  }
}

} // namespace
} // namespace setest
