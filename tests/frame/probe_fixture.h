// A probe instance of either revision, with every trace it sends collected.
#pragma once

#include <string.h>

#include "tests/modules/probe_protocol.h"
#include "tests/support/test_support.h"

namespace setest {

// Loads the probe module for the revision given by the test parameter and gathers the traces it
// sends. Instances made through MakeInstance share one traces_ vector, so a test that drives
// several sees their traces mixed in call order unless it clears the vector in between.
class ProbeTest : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    library_ = LoadOrFail(TestModulePath("probe_r" + std::to_string(GetParam())));
    ASSERT_TRUE(library_);
    instance_ = MakeInstance();
    ASSERT_TRUE(instance_);
  }

  void TearDown() override {
    // The instance goes first, because its module object runs code that lives in the library.
    instance_.reset();
    library_.reset();
  }

  int revision() const { return GetParam(); }

  std::unique_ptr<sehost::Instance> MakeInstance(bool with_callback = true) {
    std::string error;
    std::unique_ptr<sehost::Instance> instance =
        sehost::Instance::Create(*library_, &error, with_callback);
    EXPECT_TRUE(instance) << error;
    if (instance) {
      instance->set_handler([this](const sehost::HostCall &call, int32_t *answer) {
        if (call.opcode == kProbeTrace) {
          // Copied at once, since ptr points at a local of the probe that is gone when the call
          // returns.
          traces_.push_back(*reinterpret_cast<const ProbeTrace *>(call.ptr));
          *answer = 0;
          return true;
        }
        if (call.opcode == kProbePinsDeclared) {
          *answer = pins_declared_;
          return true;
        }
        return false;
      });
    }
    return instance;
  }

  std::vector<ProbeTrace> Traces(int32_t kind) const {
    std::vector<ProbeTrace> found;
    for (const ProbeTrace &t : traces_) {
      if (t.kind == kind) {
        found.push_back(t);
      }
    }
    return found;
  }

  void Message(uint32_t time, int32_t value, int32_t value2 = 0) {
    SeEvent e;
    memset(&e, 0, sizeof e);
    e.time_stamp = time;
    e.event_type = EventMessage;
    e.int_value = value;
    e.int_value2 = value2;
    instance_->AddEvent(e);
  }

  std::unique_ptr<sehost::ModuleLibrary> library_;
  std::unique_ptr<sehost::Instance> instance_;
  std::vector<ProbeTrace> traces_;
  // Read each time the probe asks, so it must be set before Open; 0 selects the full table of nine
  // pins.
  int32_t pins_declared_ = 0;
};

inline std::string RevisionName(const ::testing::TestParamInfo<int> &info) {
  return "revision" + std::to_string(info.param);
}

} // namespace setest
