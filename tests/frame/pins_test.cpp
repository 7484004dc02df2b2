// Pins: building from the pin table, extra pins, storing by datatype, status.
#include "tests/frame/probe_fixture.h"

namespace setest {
namespace {

using PinsTest = ProbeTest;

TEST_P(PinsTest, OpenReadsTheClockAndBuildsDeclaredPins) {
  instance_->set_sample_clock(4321);
  instance_->Open();
  ASSERT_EQ(1u, CallsOf(*instance_, HostGetSampleClock).size());
  EXPECT_EQ(revision() == 2 ? 1u : 0u, CallsOf(*instance_, HostPinCount).size());
  // The last declared pin takes an update; the clock came from the host.
  instance_->PinUpdateFloat(4321, kPinFloat, StatusSteady, 0.25f);
  instance_->Process(0, 1);
  std::vector<ProbeTrace> updates = Traces(kTracePinUpdate);
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ(4321u, updates[0].clock);
  EXPECT_EQ(kPinFloat, updates[0].position);
  EXPECT_EQ(Bits(0.25f), static_cast<uint32_t>(updates[0].float_bits));
}

// Extra pins from the host's pin count, revision 2 only; revision 1 always
// builds exactly the declared pins. An update of a pin that was not built is
// dropped.
struct PinCountCase {
  int32_t host_answer;
  int32_t expected_r2;
};

TEST_P(PinsTest, PinCountFromTheHost) {
  const PinCountCase cases[] = {{0, 9}, {2, 9}, {-7, 9}, {9, 9}, {11, 11}};
  for (const PinCountCase &c : cases) {
    traces_.clear();
    std::unique_ptr<sehost::Instance> probe = MakeInstance();
    probe->set_pin_count_answer(c.host_answer);
    probe->Open();
    const int32_t expected = revision() == 2 ? c.expected_r2 : kProbePinCount;
    for (int32_t pin = 0; pin < expected + 2; ++pin) {
      probe->PinUpdateFloat(0, pin, StatusStreaming, 0.5f + pin);
    }
    probe->Process(0, 1);
    std::vector<ProbeTrace> updates = Traces(kTracePinUpdate);
    ASSERT_EQ(static_cast<size_t>(expected), updates.size()) << "host answer " << c.host_answer;
    for (int32_t pin = 0; pin < expected; ++pin) {
      EXPECT_EQ(pin, updates[pin].position);
      // Extras report under the last declared pin's index and write its variable.
      const int32_t index = pin < kProbePinCount ? pin : kProbePinCount - 1;
      EXPECT_EQ(index, updates[pin].pin_index);
      EXPECT_EQ(index == kPinFloat ? DataFloat : updates[pin].datatype, updates[pin].datatype);
      if (index == kPinFloat) {
        EXPECT_EQ(Bits(0.5f + pin), static_cast<uint32_t>(updates[pin].float_bits));
      }
    }
  }
}

TEST_P(PinsTest, ValueStoredByDatatype) {
  instance_->Open();
  int32_t one_half;
  float half = 0.25f;
  memcpy(&one_half, &half, sizeof one_half);
  instance_->PinUpdate(0, kPinInt16, StatusSteady, 0x12345678);
  instance_->PinUpdate(0, kPinBool, StatusSteady, 0x100);
  instance_->PinUpdate(0, kPinFloat, StatusSteady, one_half);
  instance_->PinUpdate(0, kPinBool, StatusSteady, 0);
  instance_->Process(0, 1);
  std::vector<ProbeTrace> updates = Traces(kTracePinUpdate);
  ASSERT_EQ(4u, updates.size());
  // Only the low 16 bits; the guard above stays.
  EXPECT_EQ(0xBEEF5678u, updates[0].int16_word);
  // One byte becomes 1, the guard bytes stay; a zero clears it again.
  EXPECT_EQ(0xAAAAAA01u, updates[1].bool_word);
  EXPECT_EQ(Bits(0.25f), static_cast<uint32_t>(updates[2].float_bits));
  EXPECT_EQ(0xAAAAAA00u, updates[3].bool_word);
}

TEST_P(PinsTest, AudioAndUnknownDatatypesStoreNothing) {
  instance_->Open();
  instance_->AttachBuffers(4);
  float *in = instance_->Buffer(kPinIn);
  for (int32_t pin : {kPinIn, kPinType2, kPinType3, kPinType7}) {
    instance_->PinUpdate(0, pin, StatusStreaming, 0x7FFFFFFF);
  }
  instance_->Process(0, 4);
  std::vector<ProbeTrace> updates = Traces(kTracePinUpdate);
  ASSERT_EQ(4u, updates.size());
  for (const ProbeTrace &t : updates) {
    EXPECT_EQ(StatusStreaming, t.status);
    EXPECT_EQ(0xBEEF0000u, t.int16_word);
    EXPECT_EQ(0xAAAAAA00u, t.bool_word);
    EXPECT_EQ(0, t.float_bits);
  }
  EXPECT_EQ(in, instance_->Buffer(kPinIn));
  // The buffer address the host wrote is untouched: the module still renders into it.
  EXPECT_EQ(1.0f, instance_->Buffer(kPinOut)[3]);
}

TEST_P(PinsTest, ViaHostGoesToTheHostBeforeOnPinUpdate) {
  instance_->Open();
  instance_->clear_calls();
  instance_->PinUpdate(0, kPinViaHost, StatusSteady, -123456);
  instance_->Process(0, 1);
  std::vector<sehost::HostCall> calls;
  for (const sehost::HostCall &c : instance_->calls()) {
    if (c.opcode == HostApplyPinValue || c.opcode == kProbeTrace) {
      calls.push_back(c);
    }
  }
  // apply value, then the pin-update trace, then the process trace
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(HostApplyPinValue, calls[0].opcode);
  EXPECT_EQ(kPinViaHost, calls[0].index);
  EXPECT_EQ(-123456, calls[0].value);
  EXPECT_EQ(0, calls[0].ptr);
  EXPECT_EQ(kProbeTrace, calls[1].opcode);
}

TEST_P(PinsTest, ChangedOnceLastsOnlyForItsUpdate) {
  instance_->Open();
  // Each update of the Int16 pin is followed by one of the Bool pin, whose
  // trace shows what the Int16 pin holds after its own update returned.
  const int32_t statuses[] = {StatusChangedOnce, StatusStreaming, StatusChangedOnce, StatusSteady};
  const int32_t after[] = {StatusSteady, StatusStreaming, StatusSteady, StatusSteady};
  for (int32_t status : statuses) {
    instance_->PinUpdate(0, kPinInt16, status, 1);
    instance_->PinUpdate(0, kPinBool, StatusSteady, 1);
  }
  instance_->Process(0, 1);
  std::vector<ProbeTrace> updates = Traces(kTracePinUpdate);
  ASSERT_EQ(8u, updates.size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(statuses[i], updates[2 * i].status) << i;
    EXPECT_EQ(after[i], updates[2 * i + 1].int16_status) << i;
  }
}

TEST_P(PinsTest, SendStatusPassesPinIndexStatusAndClock) {
  instance_->set_sample_clock(900);
  instance_->Open();
  Message(905, kCommandSendStatus);
  instance_->Process(0, 10);
  std::vector<sehost::HostCall> status = CallsOf(*instance_, HostPinStatus);
  ASSERT_EQ(1u, status.size());
  EXPECT_EQ(kPinOut, status[0].index);
  EXPECT_EQ(StatusStreaming, status[0].value);
  EXPECT_EQ(905, status[0].ptr);
  EXPECT_EQ(0.0f, status[0].opt);
}

TEST_P(PinsTest, SecondOpenRebuildsThePins) {
  instance_->set_pin_count_answer(12);
  instance_->Open();
  instance_->set_pin_count_answer(0);
  instance_->Open();
  for (int32_t pin = 0; pin < 12; ++pin) {
    instance_->PinUpdateFloat(0, pin, StatusSteady, 1.0f);
  }
  instance_->Process(0, 1);
  EXPECT_EQ(static_cast<size_t>(kProbePinCount), Traces(kTracePinUpdate).size());
}

TEST_P(PinsTest, FewerDeclaredPinsAndNoPinsAtAll) {
  pins_declared_ = 3;
  std::unique_ptr<sehost::Instance> three = MakeInstance();
  three->set_pin_count_answer(5);
  three->Open();
  for (int32_t pin = 0; pin < 6; ++pin) {
    three->PinUpdate(0, pin, StatusSteady, 0x10001);
  }
  three->Process(0, 1);
  const size_t expected = revision() == 2 ? 5u : 3u;
  ASSERT_EQ(expected, Traces(kTracePinUpdate).size());
  // Pin 2 (DataInt16) is the last declared one; extras write its variable.
  EXPECT_EQ(2, Traces(kTracePinUpdate).back().pin_index);
  EXPECT_EQ(0xBEEF0001u, Traces(kTracePinUpdate).back().int16_word);
}

TEST_P(PinsTest, PinHelpersOfRevisionOne) {
  if (revision() != 1) {
    GTEST_SKIP() << "revision 1 only";
  }
  instance_->set_sample_clock(1000);
  instance_->Open();
  instance_->AttachBuffers(16);
  for (int k = 0; k < 16; ++k) {
    instance_->Buffer(kPinIn)[k] = static_cast<float>(k) * 0.5f;
  }
  instance_->set_handler([this](const sehost::HostCall &call, int32_t *answer) {
    switch (call.opcode) {
    case kProbeTrace:
      traces_.push_back(*reinterpret_cast<const ProbeTrace *>(call.ptr));
      *answer = 0;
      return true;
    case HostPinStatusAlt:
      *answer = 77;
      return true;
    case HostPinQuery:
      *answer = 5;
      return true;
    case HostPinBlockStart:
      *answer = 1000; // the block starts at clock 1000
      return true;
    default:
      return false;
    }
  });
  Message(1006, kCommandPinHelpers);
  instance_->Process(0, 16);
  std::vector<ProbeTrace> helpers = Traces(kTraceHelpers);
  ASSERT_EQ(1u, helpers.size());
  EXPECT_EQ(77, helpers[0].value);
  EXPECT_EQ(1, helpers[0].value2);
  EXPECT_EQ(3.0f, helpers[0].sample); // buffer position 1006 - 1000
  std::vector<sehost::HostCall> alt = CallsOf(*instance_, HostPinStatusAlt);
  ASSERT_EQ(1u, alt.size());
  EXPECT_EQ(kPinOut, alt[0].index);
  EXPECT_EQ(StatusStreaming, alt[0].value);
  EXPECT_EQ(1006, alt[0].ptr);
  for (int32_t op : {HostPinQuery, HostPinBlockStart}) {
    std::vector<sehost::HostCall> calls = CallsOf(*instance_, op);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(op == HostPinQuery ? kPinOut : kPinIn, calls[0].index);
    EXPECT_EQ(0, calls[0].value);
    EXPECT_EQ(0, calls[0].ptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Frame, PinsTest, ::testing::Values(1, 2), RevisionName);

} // namespace
} // namespace setest
