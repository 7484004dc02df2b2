// A broken module: its pin list never ends, so a host that opens it never
// finishes counting its pins.
#include "se_entry.h"

namespace {

class EndlessPins : public SEModule_base {
public:
  explicit EndlessPins(SEHostCallback callback) : SEModule_base(callback), m_value(0) {}

  bool GetPinProperties(int32_t, SEPinProperties *p) override {
    p->variable_address = &m_value;
    p->direction = DirInput;
    p->datatype = DataFloat;
    p->name = "Again";
    return true;
  }

  bool GetModuleProperties(SEModuleProperties *p) override {
    p->name = "Endless";
    p->unique_id = "endless pin list";
    p->about_text = "Never stops declaring pins";
    return true;
  }

private:
  float m_value;
};

} // namespace

SE_MODULE_ENTRY(EndlessPins)
