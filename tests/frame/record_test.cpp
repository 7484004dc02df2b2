// The host record, `main`, the two entries and the dispatcher table.
#include <string.h>

#include "tests/frame/probe_fixture.h"

namespace setest {
namespace {

using RecordTest = ProbeTest;

// Reads the 32-bit word at byte offset 4 * index, so index 11 covers bytes 44 to 47. Copying
// through memcpy avoids an aliased read of the record.
uint32_t Word(const SEHostRecord *record, int index) {
  uint32_t word;
  memcpy(&word, reinterpret_cast<const char *>(record) + 4 * index, sizeof word);
  return word;
}

TEST_P(RecordTest, FreshRecordHoldsOnlyItsFiveFields) {
  const SEHostRecord *record = instance_->record();
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(record);
  // Compared byte by byte, so the order in memory is pinned and not just the value of a word.
  EXPECT_EQ(0x4C, bytes[0]);
  EXPECT_EQ(0x50, bytes[1]);
  EXPECT_EQ(0x45, bytes[2]);
  EXPECT_EQ(0x53, bytes[3]);
  EXPECT_NE(0u, Word(record, 1));  // dispatcher
  EXPECT_NE(0u, Word(record, 8));  // module object
  EXPECT_EQ(1u, Word(record, 10)); // always one
  EXPECT_NE(0u, Word(record, 11)); // sub-process
  // Words 0 to 26 cover bytes 0 to 107. The sample rate at byte 108 and the block size at byte 112
  // lie beyond them and have their own test.
  for (int word = 0; word < 27; ++word) {
    if (word == 0 || word == 1 || word == 8 || word == 10 || word == 11) {
      continue;
    }
    EXPECT_EQ(0u, Word(record, word)) << "word " << word;
  }
}

TEST_P(RecordTest, SampleRateAndBlockSizeFollowTheRecord) {
  const SEHostRecord *record = instance_->record();
  float rate;
  int32_t block;
  memcpy(&rate, reinterpret_cast<const char *>(record) + 108, 4);
  memcpy(&block, reinterpret_cast<const char *>(record) + 112, 4);
  EXPECT_EQ(44100.0f, rate);
  EXPECT_EQ(1024, block);

  // The rate comes from opt alone, the block size from value alone.
  instance_->Dispatch(DispatchSetSampleRate, 7, 9, nullptr, 48000.0f);
  // The other arguments are decoys: 7 or 3.5 would show up if the wrong one were stored. The
  // negative size also shows that the value is kept as given, without clamping.
  instance_->Dispatch(DispatchSetBlockSize, 7, -5, nullptr, 3.5f);
  memcpy(&rate, reinterpret_cast<const char *>(record) + 108, 4);
  memcpy(&block, reinterpret_cast<const char *>(record) + 112, 4);
  EXPECT_EQ(48000.0f, rate);
  EXPECT_EQ(-5, block);
}

// Closing one instance must leave the other able to open pins, process and render.
TEST_P(RecordTest, TwoInstancesAreIndependent) {
  std::unique_ptr<sehost::Instance> other = MakeInstance();
  ASSERT_TRUE(other);
  EXPECT_NE(instance_->record(), other->record());
  EXPECT_NE(instance_->record()->module_object, other->record()->module_object);
  instance_->Open();
  other->Open();
  EXPECT_EQ(1, instance_->Close());
  other->AttachBuffers(8);
  other->Process(0, 8);
  // Only the second instance was processed, so the single process trace in the shared vector is
  // its own.
  EXPECT_EQ(1u, Traces(kTraceProcess).size());
  EXPECT_EQ(1.0f, other->Buffer(kPinOut)[7]);
}

TEST_P(RecordTest, CloseAnswersOneEvenUnopened) { EXPECT_EQ(1, instance_->Close()); }

TEST_P(RecordTest, DispatcherTable) {
  // The table ends at 10 in revision 2 and at 8 in revision 1, so the second loop tries 11 and 12
  // for the former and 9 to 12 for the latter.
  const int last = revision() == 2 ? 10 : 8;
  // Opcodes with no effect on a fresh instance, and those outside the table.
  for (int opcode : {-100000, -2, -1, 11, 12, 100, 1 << 30}) {
    EXPECT_EQ(0, instance_->Dispatch(opcode, 1, 1, nullptr, 1.0f)) << opcode;
  }
  for (int opcode = last + 1; opcode <= 12; ++opcode) {
    EXPECT_EQ(0, instance_->Dispatch(opcode, 0, 0, nullptr, 0.0f)) << opcode;
  }
  EXPECT_EQ(0, instance_->Dispatch(DispatchOpen));
  EXPECT_EQ(0, instance_->Dispatch(DispatchResume));
  EXPECT_EQ(0, instance_->Dispatch(DispatchSetSampleRate, 0, 0, nullptr, 8000.0f));
  EXPECT_EQ(0, instance_->Dispatch(DispatchSetBlockSize, 0, 32));

  SEPinProperties pin;
  memset(&pin, 0x5A, sizeof pin);
  EXPECT_EQ(1, instance_->Dispatch(DispatchGetPinProperties, 0, 0, &pin));
  // The accepted call above wrote into the struct, so the pattern is laid down again. A refused
  // index, one past the end or negative, must leave each byte at 0x5A.
  memset(&pin, 0x5A, sizeof pin);
  EXPECT_EQ(0, instance_->Dispatch(DispatchGetPinProperties, kProbePinCount, 0, &pin));
  EXPECT_EQ(0, instance_->Dispatch(DispatchGetPinProperties, -1, 0, &pin));
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&pin);
  for (size_t i = 0; i < sizeof pin; ++i) {
    EXPECT_EQ(0x5A, bytes[i]);
  }

  char name[64];
  // The filler shows whether a text opcode wrote anything: in revision 2 the first character must
  // still be 'x' after both calls.
  memset(name, 'x', sizeof name);
  SEModuleProperties properties;
  memset(&properties, 0, sizeof properties);
  if (revision() == 2) {
    // Identity through the properties record only; the text opcodes answer 0.
    EXPECT_EQ(0, instance_->Dispatch(DispatchGetName, 0, 0, name));
    EXPECT_EQ(0, instance_->Dispatch(DispatchGetUniqueId, 0, 0, name));
    EXPECT_EQ('x', name[0]);
    EXPECT_EQ(1, instance_->Dispatch(DispatchGetModuleProperties, 0, 0, &properties));
    EXPECT_STREQ("Probe", properties.name);
    EXPECT_STREQ("frame probe r2", properties.unique_id);
    EXPECT_EQ(1, instance_->Dispatch(DispatchQueueEmpty));
  } else {
    EXPECT_EQ(1, instance_->Dispatch(DispatchGetName, 0, 0, name));
    EXPECT_STREQ("Probe", name);
    EXPECT_EQ(1, instance_->Dispatch(DispatchGetUniqueId, 0, 0, name));
    EXPECT_STREQ("frame probe r1", name);
    EXPECT_EQ(0, instance_->Dispatch(DispatchGetModuleProperties, 0, 0, &properties));
    EXPECT_EQ(nullptr, properties.name);
    Message(5, 0);
    EXPECT_EQ(0, instance_->Dispatch(DispatchQueueEmpty));
  }
}

// The probe selects its process function in Open, so before that Render is not reached and no
// process trace can arrive.
TEST_P(RecordTest, FreshInstanceRendersNothingBeforeOpen) {
  instance_->Process(0, 16);
  EXPECT_TRUE(traces_.empty());
}

// Without a callback the clock of 777 and the pin count of 20 cannot reach the module, which sees
// 0 for both. The probe's own question about declared pins also yields 0, which PinsDeclared turns
// into the full nine, so pin 8 exists and pin 9 does not.
TEST_P(RecordTest, NullCallbackAnswersZeroEverywhere) {
  std::unique_ptr<sehost::Instance> silent = MakeInstance(false);
  ASSERT_TRUE(silent);
  silent->set_sample_clock(777);
  silent->set_pin_count_answer(20);
  silent->Open();
  silent->AttachBuffers(4);
  silent->Process(0, 4);
  EXPECT_TRUE(silent->calls().empty());
  // The clock started at 0 and only the declared pins exist: an update of
  // pin 8 (the last) lands, the out-of-range one is dropped.
  silent->PinUpdateFloat(4, kPinFloat, StatusSteady, 0.25f);
  silent->PinUpdateFloat(4, kProbePinCount, StatusSteady, 0.75f);
  silent->Process(0, 4);
  // Revision 1 answers 0 to the queue-empty opcode whatever the queue holds, so only revision 2
  // can show that the updates were consumed.
  EXPECT_TRUE(silent->QueueEmpty() || revision() == 1);
  EXPECT_EQ(1, silent->Close());
}

INSTANTIATE_TEST_SUITE_P(Frame, RecordTest, ::testing::Values(1, 2), RevisionName);

} // namespace
} // namespace setest
