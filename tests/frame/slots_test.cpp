// The order of the base's virtual operations, as modules built on each
// revision share it. g++ gives the virtual destructor two entries (one that
// deletes, one that does not), so the slots after it lie one further on.
#include <string.h>

#include <gtest/gtest.h>

#include "SEModule_base.h"

namespace {

// Index in the table of a virtual member function, from the pointer to it:
// one more than its byte offset in the table.
template <class Member> int TableIndex(Member member) {
  struct Representation {
    intptr_t pointer;
    intptr_t adjustment;
  } representation;
  static_assert(sizeof member == sizeof representation, "a pointer to member is two words");
  memcpy(&representation, &member, sizeof representation);
  return static_cast<int>((representation.pointer - 1) / static_cast<intptr_t>(sizeof(void *)));
}

// The slot as the host counts it, the destructor being one slot.
template <class Member> int Slot(Member member) {
  const int index = TableIndex(member);
  return index > 1 ? index - 1 : index;
}

struct SlotCase {
  const char *name;
  int expected; // as the frame's revision lists it
  int seen;
};
#define SE_SLOT(name, slot)                                                                        \
  { #name, slot, Slot(&SEModule_base::name) }

TEST(FrameSlots, EachVirtualOperationHasItsRevisionsSlot) {
  const SlotCase cases[] = {
    SE_SLOT(OnPinUpdate, 0),
    SE_SLOT(SubProcess, 2),
    SE_SLOT(Dispatch, 3),
    SE_SLOT(Open, 4),
    SE_SLOT(Close, 5),
    SE_SLOT(ReservedSlot, 6),
    SE_SLOT(SetSampleRate, 7),
    SE_SLOT(SetBlockSize, 8),
    SE_SLOT(SampleRate, 9),
    SE_SLOT(BlockSize, 10),
    SE_SLOT(HandleEvent, 11),
#if SE_SDK_REVISION == 1
    SE_SLOT(GetPinProperties, 12),
    SE_SLOT(GetName, 13),
    SE_SLOT(GetUniqueId, 14),
    SE_SLOT(Resume, 15),
    SE_SLOT(OnTimedMessage, 16),
#else
    SE_SLOT(GetModuleProperties, 12),
    SE_SLOT(GetPinProperties, 13),
    SE_SLOT(GetName, 14),
    SE_SLOT(GetUniqueId, 15),
    SE_SLOT(Resume, 16),
    SE_SLOT(OnTimedMessage, 17),
#endif
  };
  for (const SlotCase &c : cases) {
    EXPECT_EQ(c.expected, c.seen) << c.name;
  }
}

} // namespace
