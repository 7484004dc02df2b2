// The SDK's test host (host/test_host.h) against real libraries: the probe,
// which reports what the frame calls in it, the delay, whose echo lies a
// line's length of samples later, and the wave shaper, which reports its
// output's status and sleeps a block's worth of frames after its inputs hold.
#include "host/test_host.h"

#include <string.h>

#include "tests/modules/probe_protocol.h"
#include "tests/support/test_support.h"

namespace setest {
namespace {

using sehost::StatusReport;
using sehost::TestHost;

std::unique_ptr<TestHost> OpenOrFail(const std::string &path, float rate, int32_t block) {
  std::string error;
  std::unique_ptr<TestHost> host = TestHost::Open(path, rate, block, &error);
  EXPECT_TRUE(host) << error;
  return host;
}

// The probe's traces into *traces, copied while the module's record of them
// is valid; *traces must outlive the host.
void CollectTraces(TestHost &host, std::vector<ProbeTrace> *traces) {
  host.instance().set_handler([traces](const sehost::HostCall &call, int32_t *answer) {
    if (call.opcode != kProbeTrace) {
      return false;
    }
    traces->push_back(*reinterpret_cast<const ProbeTrace *>(call.ptr));
    *answer = 0;
    return true;
  });
}

TEST(TestHost, FindsPinsByNameAndGivesAudioPinsABufferOfABlock) {
  std::unique_ptr<TestHost> host = OpenOrFail(TestModulePath("probe_r2"), 44100.0f, 32);
  ASSERT_TRUE(host);
  const struct {
    const char *name;
    int32_t index;
    bool audio;
  } pins[] = {{"In", kPinIn, true},        {"Out", kPinOut, true}, {"Int16", kPinInt16, false},
              {"Float", kPinFloat, false}, {"in", -1, false},      {"", -1, false}};
  for (const auto &pin : pins) {
    EXPECT_EQ(pin.index, host->Pin(pin.name)) << pin.name;
    EXPECT_EQ(pin.audio, host->Buffer(pin.index) != nullptr) << pin.name;
  }
  EXPECT_EQ(static_cast<size_t>(kProbePinCount), host->pins().size());
  // Zeroed, and a block long: the probe writes 1 to every frame of Out.
  for (int32_t k = 0; k < 32; ++k) {
    EXPECT_EQ(0.0f, host->Buffer(kPinIn)[k]) << k;
  }
  ASSERT_TRUE(host->Render(32));
  for (int32_t k = 0; k < 32; ++k) {
    EXPECT_EQ(1.0f, host->Buffer(kPinOut)[k]) << k;
  }
}

// An update posted at frame F reaches the module at host clock F, in the
// render whose frames hold F, with the value and status posted.
TEST(TestHost, UpdatesArriveAtTheirFramesAcrossRenders) {
  for (int revision : {1, 2}) {
    std::vector<ProbeTrace> traces;
    std::unique_ptr<TestHost> host =
        OpenOrFail(TestModulePath("probe_r" + std::to_string(revision)), 48000.0f, 64);
    ASSERT_TRUE(host);
    CollectTraces(*host, &traces);
    host->PostStatus(3, kPinIn, StatusStreaming);
    host->PostInt(10, kPinInt16, 7);
    host->PostFloat(70, kPinFloat, 0.25f);
    ASSERT_TRUE(host->Render(64));
    ASSERT_TRUE(host->Render(64));
    EXPECT_EQ(128u, host->clock());

    struct Update {
      int32_t pin;
      uint32_t clock;
      int32_t status;
    };
    const Update updates[] = {{kPinIn, 3, StatusStreaming},
                              {kPinInt16, 10, StatusChangedOnce},
                              {kPinFloat, 70, StatusChangedOnce}};
    // Stretches of each render, (clock, buffer offset, frames), split at 3, 10 and 70.
    const uint32_t stretches[][3] = {{0, 0, 3}, {3, 3, 7}, {10, 10, 54}, {64, 0, 6}, {70, 6, 58}};
    std::vector<ProbeTrace> seen_updates, seen_stretches;
    for (const ProbeTrace &t : traces) {
      (t.kind == kTracePinUpdate ? seen_updates : seen_stretches).push_back(t);
    }
    ASSERT_EQ(3u, seen_updates.size()) << "revision " << revision;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(updates[i].pin, seen_updates[i].pin_index) << revision << " " << i;
      EXPECT_EQ(updates[i].clock, seen_updates[i].clock) << revision << " " << i;
      EXPECT_EQ(updates[i].status, seen_updates[i].status) << revision << " " << i;
    }
    EXPECT_EQ(7u, seen_updates[1].int16_word & 0xFFFF) << revision;
    EXPECT_EQ(Bits(0.25f), static_cast<uint32_t>(seen_updates[2].float_bits)) << revision;
    ASSERT_EQ(5u, seen_stretches.size()) << "revision " << revision;
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(stretches[i][0], seen_stretches[i].clock) << revision << " " << i;
      EXPECT_EQ(static_cast<int32_t>(stretches[i][1]), seen_stretches[i].buffer_offset) << i;
      EXPECT_EQ(static_cast<int32_t>(stretches[i][2]), seen_stretches[i].frames) << i;
    }
  }
}

TEST(TestHost, RendersOneToABlockOfFramesAndNothingElse) {
  std::vector<ProbeTrace> traces;
  std::unique_ptr<TestHost> host = OpenOrFail(TestModulePath("probe_r2"), 44100.0f, 16);
  ASSERT_TRUE(host);
  CollectTraces(*host, &traces);
  for (int32_t frames : {0, -1, 17, INT32_MIN}) {
    EXPECT_FALSE(host->Render(frames)) << frames;
  }
  EXPECT_EQ(0u, host->clock());
  EXPECT_TRUE(traces.empty());
  for (int32_t frames : {1, 16}) {
    EXPECT_TRUE(host->Render(frames)) << frames;
  }
  EXPECT_EQ(17u, host->clock());
  EXPECT_EQ(2u, traces.size());
}

// The sample rate reaches the module before Open: at modulation +0.5 the
// delay's echo comes a whole line later, and the line holds the rate times
// "Max Delay (sec)" samples.
TEST(TestHost, OpensAtTheSampleRateGiven) {
  const struct {
    float rate;
    int32_t echo_frame; // 0.25 s of samples
  } cases[] = {{100.0f, 25}, {200.0f, 50}};
  for (const auto &c : cases) {
    std::unique_ptr<TestHost> host = OpenOrFail(DistPath("se_echoline"), c.rate, 64);
    ASSERT_TRUE(host);
    host->PostFloat(0, host->Pin("Max Delay (sec)"), 0.25f);
    float *modulation = host->Buffer(host->Pin("Modulation"));
    for (int32_t k = 0; k < 64; ++k) {
      modulation[k] = 0.5f;
    }
    host->Buffer(host->Pin("Input"))[0] = 1.0f;
    ASSERT_TRUE(host->Render(64));
    const float *out = host->Buffer(host->Pin("Output"));
    for (int32_t k = 0; k < 64; ++k) {
      EXPECT_EQ(k == c.echo_frame ? 1.0f : 0.0f, out[k]) << c.rate << " Hz, frame " << k;
    }
  }
}

// The wave shaper's output status is the highest of its inputs', and once
// they hold it asks to sleep after a block's worth of frames.
TEST(TestHost, OpensAtTheBlockSizeGivenAndReportsStatusesAndSleep) {
  for (int32_t block : {32, 48}) {
    std::unique_ptr<TestHost> host = OpenOrFail(DistPath("Module"), 44100.0f, block);
    ASSERT_TRUE(host);
    const int32_t out = host->Pin("Signal Out");
    host->PostStatus(5, host->Pin("Signal In"), StatusStreaming);
    host->PostStatus(16, host->Pin("Signal In"), StatusSteady);
    uint32_t asleep_at = 0;
    while (asleep_at == 0 && host->clock() < 1000) {
      ASSERT_TRUE(host->Render(16));
      if (host->SleepRequests() > 0) {
        asleep_at = host->clock();
      }
    }
    EXPECT_EQ(static_cast<uint32_t>(16 + block), asleep_at) << block;
    const std::vector<StatusReport> statuses = {{out, StatusStreaming, 5}, {out, StatusSteady, 16}};
    EXPECT_EQ(statuses, host->Statuses()) << block;
  }
}

// Revision 1's second status report counts as a status too.
TEST(TestHost, StatusesIncludeRevisionOnesSecondReport) {
  std::vector<ProbeTrace> traces;
  std::unique_ptr<TestHost> host = OpenOrFail(TestModulePath("probe_r1"), 44100.0f, 16);
  ASSERT_TRUE(host);
  CollectTraces(*host, &traces);
  SeEvent message;
  memset(&message, 0, sizeof message);
  message.time_stamp = 4;
  message.event_type = EventMessage;
  message.int_value = kCommandPinHelpers;
  host->instance().AddEvent(message);
  ASSERT_TRUE(host->Render(16));
  const std::vector<StatusReport> statuses = {{kPinOut, StatusStreaming, 4}};
  EXPECT_EQ(statuses, host->Statuses());
}

TEST(TestHost, OpenFailsWithAReason) {
  const struct {
    std::string path;
    int32_t block;
    const char *reason;
  } cases[] = {{TestModulePath("no_such_module"), 64, "cannot load module library"},
               {TestModulePath("probe_r2"), 0, "block size"},
               {TestModulePath("probe_r2"), -64, "block size"}};
  for (const auto &c : cases) {
    std::string error;
    EXPECT_FALSE(TestHost::Open(c.path, 44100.0f, c.block, &error)) << c.path;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
  }
}

} // namespace
} // namespace setest
