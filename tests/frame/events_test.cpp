// Events: queue order, block splitting at time stamps, process-function swap,
// deferred calls, Resume, and revision 2's checks on the order of time.
#include <stdio.h>

#include <functional>

#include <gmock/gmock.h>

#include "se_sdk/se_assertions.h"
#include "tests/frame/probe_fixture.h"

namespace setest {
namespace {

using EventsTest = ProbeTest;

struct Stretch {
  int32_t function;
  int32_t buffer_offset;
  int32_t frames;
  uint32_t clock;
};

std::vector<Stretch> Stretches(const std::vector<ProbeTrace> &process) {
  std::vector<Stretch> out;
  for (const ProbeTrace &t : process) {
    out.push_back({t.function, t.buffer_offset, t.frames, t.clock});
  }
  return out;
}

bool operator==(const Stretch &a, const Stretch &b) {
  return a.function == b.function && a.buffer_offset == b.buffer_offset && a.frames == b.frames &&
         a.clock == b.clock;
}

std::ostream &operator<<(std::ostream &os, const Stretch &s) {
  return os << "{fn " << s.function << ", offset " << s.buffer_offset << ", frames " << s.frames
            << ", clock " << s.clock << "}";
}

// A 64-frame block at clock 100 with one message at a given time: how the
// block is split and when the event is applied.
struct SplitCase {
  const char *name;
  uint32_t event_time;
  std::vector<Stretch> stretches;
  bool applied;
};

TEST_P(EventsTest, BlockSplitsAtTheEventsSample) {
  const std::vector<SplitCase> cases = {
      {"no event", 0, {{0, 0, 64, 100}}, false},
      {"inside", 110, {{0, 0, 10, 100}, {0, 10, 54, 110}}, true},
      {"at block start", 100, {{0, 0, 64, 100}}, true},
      {"at block end", 164, {{0, 0, 64, 100}}, false},
      {"after block", 900, {{0, 0, 64, 100}}, false},
  };
  for (const SplitCase &c : cases) {
    traces_.clear();
    std::unique_ptr<sehost::Instance> probe = MakeInstance();
    instance_.swap(probe);
    instance_->set_sample_clock(100);
    instance_->Open();
    if (c.event_time != 0) {
      Message(c.event_time, 42);
    }
    instance_->Process(0, 64);
    EXPECT_EQ(c.stretches, Stretches(Traces(kTraceProcess))) << c.name;
    std::vector<ProbeTrace> messages = Traces(kTraceMessage);
    ASSERT_EQ(c.applied ? 1u : 0u, messages.size()) << c.name;
    if (c.applied) {
      EXPECT_EQ(c.event_time, messages[0].clock) << c.name;
      EXPECT_EQ(c.event_time, messages[0].message_time) << c.name;
    }
    if (revision() == 2) {
      EXPECT_EQ(c.applied || c.event_time == 0, instance_->QueueEmpty()) << c.name;
    }
  }
}

TEST_P(EventsTest, EventAtBlockEndIsAppliedBeforeTheNextBlock) {
  instance_->set_sample_clock(100);
  instance_->Open();
  Message(164, 42);
  instance_->Process(0, 64);
  EXPECT_TRUE(Traces(kTraceMessage).empty());
  instance_->Process(0, 64);
  std::vector<ProbeTrace> messages = Traces(kTraceMessage);
  ASSERT_EQ(1u, messages.size());
  // Applied before the first stretch of the second block.
  ASSERT_EQ(3u, traces_.size());
  EXPECT_EQ(kTraceMessage, traces_[1].kind);
  EXPECT_EQ(164u, traces_[1].clock);
  EXPECT_EQ((Stretch{0, 0, 64, 164}), Stretches({traces_[2]})[0]);
}

TEST_P(EventsTest, QueueKeepsTimeOrderAndArrivalOrderForEqualStamps) {
  instance_->Open();
  // Posted out of order; equal stamps must keep the order they were added in.
  const uint32_t times[] = {30, 10, 20, 10, 30, 20, 5};
  for (int32_t i = 0; i < 7; ++i) {
    Message(times[i], 0, i + 1);
    SeEvent e;
    memset(&e, 0, sizeof e);
  }
  instance_->Process(0, 64);
  std::vector<ProbeTrace> messages = Traces(kTraceMessage);
  ASSERT_EQ(7u, messages.size());
  const uint32_t expected_time[] = {5, 10, 10, 20, 20, 30, 30};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(expected_time[i], messages[i].message_time) << i;
  }
  if (revision() == 2) {
    // Only revision 2 delivers value2: it shows the arrival order.
    const int32_t expected_order[] = {7, 2, 4, 3, 6, 1, 5};
    for (size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(expected_order[i], messages[i].value2) << i;
    }
  }
  // Nothing is rendered between events of the same time.
  std::vector<Stretch> stretches = Stretches(Traces(kTraceProcess));
  const std::vector<Stretch> expected = {
      {0, 0, 5, 0}, {0, 5, 5, 5}, {0, 10, 10, 10}, {0, 20, 10, 20}, {0, 30, 34, 30}};
  EXPECT_EQ(expected, stretches);
}

TEST_P(EventsTest, MessageCarriesLowSixteenBitsOfTheSecondValue) {
  if (revision() != 2) {
    GTEST_SKIP() << "revision 1 passes only the time stamp and the first value";
  }
  instance_->Open();
  Message(3, 0x1234, 0x7654FFFE);
  instance_->Process(0, 8);
  std::vector<ProbeTrace> messages = Traces(kTraceMessage);
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(0x1234, messages[0].value);
  EXPECT_EQ(-2, messages[0].value2);
}

TEST_P(EventsTest, ProcessFunctionSwappedMidBlock) {
  instance_->Open();
  instance_->AttachBuffers(64);
  Message(10, kCommandUseProcessB);
  instance_->Process(0, 64);
  const std::vector<Stretch> expected = {{0, 0, 10, 0}, {1, 10, 54, 10}};
  EXPECT_EQ(expected, Stretches(Traces(kTraceProcess)));
  const float *out = instance_->Buffer(kPinOut);
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(k < 10 ? 1.0f : 2.0f, out[k]) << k;
  }
}

TEST_P(EventsTest, EventAddedWhileHandlingAtTheSameTimeRunsInTheSamePass) {
  instance_->Open();
  Message(8, kCommandAddMessageNow);
  Message(8, 77);
  instance_->Process(0, 16);
  std::vector<ProbeTrace> messages = Traces(kTraceMessage);
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ(kCommandAddMessageNow, messages[0].value);
  EXPECT_EQ(77, messages[1].value); // queued before it at the same time
  EXPECT_EQ(0, messages[2].value);
  EXPECT_EQ(8u, messages[2].clock);
  const std::vector<Stretch> expected = {{0, 0, 8, 0}, {0, 8, 8, 8}};
  EXPECT_EQ(expected, Stretches(Traces(kTraceProcess)));
}

TEST_P(EventsTest, UnknownEventTypesAreFreedWithoutEffect) {
  instance_->Open();
  for (int32_t type : {1, 4, 5, 6, -1, 1000}) {
    SeEvent e;
    memset(&e, 0, sizeof e);
    e.time_stamp = 4;
    e.event_type = type;
    e.ptr_value = 0;
    instance_->AddEvent(e);
  }
  instance_->Process(0, 16);
  EXPECT_TRUE(Traces(kTracePinUpdate).empty());
  EXPECT_TRUE(Traces(kTraceMessage).empty());
  EXPECT_EQ(2u, Traces(kTraceProcess).size());
  if (revision() == 2) {
    EXPECT_TRUE(instance_->QueueEmpty());
  }
}

TEST_P(EventsTest, HostRecordNextIsIgnored) {
  instance_->Open();
  SeEvent bogus;
  memset(&bogus, 0, sizeof bogus);
  SeEvent e;
  memset(&e, 0, sizeof e);
  e.time_stamp = 2;
  e.event_type = EventMessage;
  e.int_value = 99;
  e.next = &bogus; // the copy's link comes from the queue
  instance_->AddEvent(e);
  instance_->Process(0, 4);
  EXPECT_EQ(1u, Traces(kTraceMessage).size());
}

TEST_P(EventsTest, DeferredCallIsMadeAtItsSample) {
  instance_->Open();
  Message(3, kCommandDeferredCall);
  instance_->Process(0, 16);
  std::vector<ProbeTrace> deferred = Traces(kTraceDeferred);
  ASSERT_EQ(1u, deferred.size());
  EXPECT_EQ(3u + kDeferredDelay, deferred[0].clock);
}

TEST_P(EventsTest, QueuedDeferredCallIsReleasedAtClose) {
  // The memory checkers of the reliability run see a leak here if the
  // record of a never-made call is not freed.
  instance_->Open();
  Message(0, kCommandDeferredCall);
  instance_->Process(0, 1);
  EXPECT_TRUE(Traces(kTraceDeferred).empty());
  EXPECT_EQ(1, instance_->Close());
}

TEST_P(EventsTest, ResumeRereadsTheClock) {
  instance_->Open();
  Message(400, 1000);
  Message(600, 1001);
  instance_->set_sample_clock(500);
  instance_->Resume();
  EXPECT_EQ(2u, CallsOf(*instance_, HostGetSampleClock).size());
  instance_->Process(0, 64);
  instance_->Process(0, 64);
  std::vector<ProbeTrace> messages = Traces(kTraceMessage);
  ASSERT_EQ(2u, messages.size());
  // Revision 2 restamps the overdue event to the new clock; revision 1 only
  // re-reads the clock and applies the late event at once, as due now.
  EXPECT_EQ(revision() == 2 ? 500u : 400u, messages[0].message_time);
  EXPECT_EQ(500u, messages[0].clock);
  EXPECT_EQ(600u, messages[1].message_time);
  EXPECT_EQ(600u, messages[1].clock);
  const std::vector<Stretch> expected = {{0, 0, 64, 500}, {0, 0, 36, 564}, {0, 36, 28, 600}};
  EXPECT_EQ(expected, Stretches(Traces(kTraceProcess)));
}

TEST_P(EventsTest, QueueEmptyAnswersPerRevision) {
  instance_->Open();
  Message(100, 0);
  instance_->Process(0, 64);
  // Queued for a later block: not empty. Revision 1 has no such opcode.
  EXPECT_EQ(0, instance_->Dispatch(DispatchQueueEmpty));
  instance_->Process(0, 64);
  EXPECT_EQ(revision() == 2 ? 1 : 0, instance_->Dispatch(DispatchQueueEmpty));
  EXPECT_EQ(1u, Traces(kTraceMessage).size());
}

TEST_P(EventsTest, ClockAdvancesByEachBlocksFrames) {
  instance_->set_sample_clock(7);
  instance_->Open();
  for (int32_t frames : {1, 64, 3, 1000}) {
    instance_->Process(0, frames);
  }
  Message(7 + 1068, 5);
  instance_->Process(0, 1);
  ASSERT_EQ(1u, Traces(kTraceMessage).size());
  EXPECT_EQ(7u + 1068u, Traces(kTraceMessage)[0].clock);
}

// Revision 1 has no checks; what a careless host sends is bounded instead.
TEST_P(EventsTest, RevisionOneToleratesCarelessHosts) {
  if (revision() != 1) {
    GTEST_SKIP() << "revision 2 stops on these calls";
  }
  instance_->set_sample_clock(100);
  instance_->Open();
  Message(90, 5); // before the clock: applied at once, as due now
  instance_->Process(0, 0);
  instance_->Process(0, -5);
  EXPECT_TRUE(traces_.empty()); // nothing rendered, nothing applied
  instance_->Process(0, 16);
  std::vector<ProbeTrace> messages = Traces(kTraceMessage);
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(100u, messages[0].clock);
  const std::vector<Stretch> expected = {{0, 0, 16, 100}};
  EXPECT_EQ(expected, Stretches(Traces(kTraceProcess)));
  // A pin update for a pin that was never built is dropped.
  instance_->PinUpdate(116, 50, StatusSteady, 1);
  instance_->PinUpdate(116, -1, StatusSteady, 1);
  instance_->Process(0, 16);
  EXPECT_TRUE(Traces(kTracePinUpdate).empty());
  // Without any pins (never opened), GetPin answers null.
  traces_.clear();
  std::unique_ptr<sehost::Instance> fresh = MakeInstance();
  SeEvent e;
  memset(&e, 0, sizeof e);
  e.event_type = EventMessage;
  e.int_value = kCommandGetPin;
  fresh->AddEvent(e);
  fresh->PinUpdate(0, 0, StatusSteady, 1);
  fresh->Process(0, 4);
  ASSERT_EQ(1u, Traces(kTraceHelpers).size());
  EXPECT_EQ(0, Traces(kTraceHelpers)[0].pointer);
  EXPECT_TRUE(Traces(kTracePinUpdate).empty());
}

TEST_P(EventsTest, EventQueuedBeforeTheHeadWhileAStretchRenders) {
  if (revision() != 1) {
    GTEST_SKIP() << "revision 2 stops on it";
  }
  instance_->Open();
  Message(2, kCommandAddEventInProcess);
  Message(3, 55);
  // The stretch 2..3 queues a message at 2, ahead of the one at 3: it is
  // applied at once after the stretch, then the one at 3; none is lost.
  instance_->Process(0, 8);
  std::vector<ProbeTrace> messages = Traces(kTraceMessage);
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ(2u, messages[1].message_time);
  EXPECT_EQ(3u, messages[1].clock);
  EXPECT_EQ(0, messages[1].value);
  EXPECT_EQ(55, messages[2].value);
  const std::vector<Stretch> expected = {{0, 0, 2, 0}, {0, 2, 1, 2}, {0, 3, 5, 3}};
  EXPECT_EQ(expected, Stretches(Traces(kTraceProcess)));
}

TEST_P(EventsTest, RevisionTwoDropsUpdatesOfPinsNotBuilt) {
  if (revision() != 2) {
    GTEST_SKIP() << "covered for revision 1 above";
  }
  instance_->Open();
  instance_->PinUpdate(0, kProbePinCount, StatusSteady, 1);
  instance_->PinUpdate(0, -3, StatusSteady, 1);
  instance_->Process(0, 4);
  EXPECT_TRUE(Traces(kTracePinUpdate).empty());
  EXPECT_TRUE(instance_->QueueEmpty());
}

INSTANTIATE_TEST_SUITE_P(Frame, EventsTest, ::testing::Values(1, 2), RevisionName);

// Revision 2's checks: the message, then the process ends. The messages are
// written out here as users know them; se_assertions.h must say the same.
class AssertionTest : public ProbeTest {};

struct AssertionCase {
  const char *message;
  SEAssertionCode code;
  std::function<void()> trigger;
};

TEST_P(AssertionTest, ChecksEndTheProcessWithTheirMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<AssertionCase> cases = {
      {"Assertion failed: sampleFrames > 0, file se_sdk\\SEModule_base, line 178",
       SEAssertEmptyBlock,
       [this] {
         instance_->Open();
         instance_->Process(0, 0);
       }},
      {"Assertion failed: p_event->time_stamp >= SampleClock(), file se_sdk\\SEModule_base, "
       "line 272",
       SEAssertEventInPast,
       [this] {
         instance_->set_sample_clock(50);
         instance_->Open();
         instance_->PinUpdate(49, 0, StatusSteady, 0);
       }},
      {"Assertion failed: m_pins != 0, file se_sdk\\SEModule_base, line 124", SEAssertNoPins,
       [this] {
         // Before Open no pin array exists.
         instance_->PinUpdate(0, 0, StatusSteady, 0);
         instance_->Process(0, 4);
       }},
      {"Assertion failed: m_pins != 0, file se_sdk\\SEModule_base, line 124", SEAssertNoPins,
       [this] {
         Message(0, kCommandGetPin);
         instance_->Process(0, 4);
       }},
      {"Assertion failed: e->time_stamp == SampleClock(), file se_sdk\\SEModule_base, line 230",
       SEAssertEventNotDue,
       [this] {
         instance_->Open();
         Message(2, kCommandHandleLateEvent);
         instance_->Process(0, 4);
       }},
      {"Assertion failed: next_event->time_stamp >= current_sample_clock, file "
       "se_sdk\\SEModule_base, line 197",
       SEAssertEventBehindClock,
       [this] {
         // Module code queues an event at a stretch's first frame while it
         // renders; after the stretch it lies behind the clock.
         instance_->Open();
         Message(2, kCommandAddEventInProcess);
         Message(3, 55);
         instance_->Process(0, 4);
       }},
      {"Assertion failed: p_event->time_stamp >= SampleClock(), file se_sdk\\SEModule_base, "
       "line 272",
       SEAssertEventInPast,
       [this] {
         instance_->Open();
         Message(2, kCommandAddEventInPast);
         instance_->Process(0, 4);
       }},
  };
  for (const AssertionCase &c : cases) {
    SCOPED_TRACE(c.message);
    // What the frame writes is the header's message of the check.
    const SEAssertion &assertion = SEAssertionOf(c.code);
    char formatted[256];
    snprintf(formatted, sizeof formatted, SE_ASSERTION_FORMAT, assertion.expression,
             assertion.line);
    EXPECT_EQ(std::string(c.message) + "\n", formatted);
    EXPECT_DEATH(c.trigger(), ::testing::HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(Frame, AssertionTest, ::testing::Values(2), RevisionName);

} // namespace
} // namespace setest
