/*
 * Wraps one library and one instance for tests: opening prepares both, posting queues pin updates,
 * and rendering advances the clock the instance keeps. Reported statuses are not stored separately
 * but picked out of the instance's recorded calls on request, so they depend on recording being
 * on.
 */
#include "host/test_host.h"

namespace sehost {

std::unique_ptr<TestHost> TestHost::Open(const std::string &path, float sample_rate,
                                         int32_t block_size, std::string *error) {
  if (block_size < 1) {
    *error = "the block size must be at least 1 frame, not " + std::to_string(block_size);
    return nullptr;
  }
  std::unique_ptr<TestHost> host(new TestHost());
  host->library_ = ModuleLibrary::Load(path, error);
  if (!host->library_) {
    return nullptr;
  }
  host->instance_ = Instance::Create(*host->library_, error);
  if (!host->instance_) {
    return nullptr;
  }
  Instance &instance = *host->instance_;
  // Rate and block size are set before the module opens, and buffers are attached after, since
  // that needs the pin table.
  instance.SetSampleRate(sample_rate);
  instance.SetBlockSize(block_size);
  instance.Open();
  instance.AttachBuffers(block_size);
  host->pins_ = instance.ReadPins();
  host->block_size_ = block_size;
  return host;
}

TestHost::~TestHost() {
  // Closing runs code inside the library, so the instance must go first.
  instance_.reset();
  library_.reset();
}

// With duplicate names the first pin wins. Passing the -1 on to Buffer gives null.
int32_t TestHost::Pin(const std::string &name) const {
  for (const PinInfo &pin : pins_) {
    if (pin.name == name) {
      return pin.index;
    }
  }
  return -1;
}

float *TestHost::Buffer(int32_t pin) { return instance_->Buffer(pin); }

void TestHost::PostStatus(uint32_t frame, int32_t pin, int32_t status) {
  instance_->PinUpdate(frame, pin, status, 0);
}

void TestHost::PostFloat(uint32_t frame, int32_t pin, float value) {
  instance_->PinUpdateFloat(frame, pin, StatusChangedOnce, value);
}

void TestHost::PostInt(uint32_t frame, int32_t pin, int32_t value) {
  instance_->PinUpdate(frame, pin, StatusChangedOnce, value);
}

bool TestHost::Render(int32_t frames) {
  // The buffers hold block_size_ frames, so a longer block would run past their end.
  if (frames < 1 || frames > block_size_) {
    return false;
  }
  instance_->Process(0, frames);
  return true;
}

std::vector<StatusReport> TestHost::Statuses() const {
  std::vector<StatusReport> reports;
  for (const HostCall &call : instance_->calls()) {
    // Revision 1's second report (op 4) means the same as the first.
    if (call.opcode == HostPinStatus || call.opcode == HostPinStatusAlt) {
      reports.push_back({call.index, call.value, static_cast<uint32_t>(call.ptr)});
    }
  }
  return reports;
}

} // namespace sehost
