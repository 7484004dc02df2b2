// Without memory the frame keeps working: an event that cannot be copied is
// dropped, pins that cannot be built are not built. Linked with the frame
// itself (one revision per executable) so that allocation can be made to fail.
#include <gtest/gtest.h>

#include <new>
#include <stdlib.h>
#include <string.h>

#include "SEModule_base.h"

namespace {
bool g_fail_allocations = false;
}

void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return g_fail_allocations ? nullptr : malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return g_fail_allocations ? nullptr : malloc(size ? size : 1);
}
void *operator new(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p) {
    abort();
  }
  return p;
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

class Counter : public SEModule_base {
public:
  Counter() : SEModule_base(nullptr), m_setting(0.0f), m_frames(0), m_updates(0) {}
  bool GetPinProperties(int32_t index, SEPinProperties *p) override {
    if (index != 0) {
      return false;
    }
    p->variable_address = &m_setting;
    p->direction = DirSetting;
    p->datatype = DataFloat;
    p->name = "Setting";
    return true;
  }
  void Open() override {
    SetProcessFunction(&Counter::Render);
    SEModule_base::Open();
  }
  void OnPinUpdate(SEPin *) override { ++m_updates; }
  void Render(int32_t, int32_t frames) { m_frames += frames; }
  bool HasPins() const { return m_pins != nullptr; }

  float m_setting;
  int32_t m_frames;
  int32_t m_updates;
};

SeEvent Update(uint32_t time, float value) {
  SeEvent e;
  memset(&e, 0, sizeof e);
  e.time_stamp = time;
  e.event_type = EventPinUpdate;
  memcpy(&e.int_value2, &value, sizeof value);
  return e;
}

TEST(AllocationFailure, EventThatCannotBeCopiedIsDropped) {
  Counter module;
  module.Open();
  SeEvent first = Update(2, 0.5f);
  module.AddEvent(&first);
  g_fail_allocations = true;
  SeEvent lost = Update(3, 0.75f);
  module.AddEvent(&lost);
  g_fail_allocations = false;
  module.SubProcess(0, 8);
  EXPECT_EQ(8, module.m_frames);
  EXPECT_EQ(1, module.m_updates);
  EXPECT_EQ(0.5f, module.m_setting);
}

TEST(AllocationFailure, WithoutPinsUpdatesAreDroppedAndRenderingGoesOn) {
  Counter module;
  g_fail_allocations = true;
  module.Open();
  g_fail_allocations = false;
  EXPECT_FALSE(module.HasPins());
#if SE_SDK_REVISION == 1
  // Revision 2 stops on a pin update without pins; revision 1 drops it.
  SeEvent update = Update(1, 0.5f);
  module.AddEvent(&update);
  EXPECT_EQ(nullptr, module.GetPin(0));
#endif
  module.SubProcess(0, 4);
  EXPECT_EQ(4, module.m_frames);
  EXPECT_EQ(0, module.m_updates);
  // A later Open with memory builds the pins.
  module.Open();
  EXPECT_TRUE(module.HasPins());
}

} // namespace
