// A broken module: copies its input to its output and writes one sample past
// every stretch, so the last stretch of a block runs off the host's buffer.
#include "se_entry.h"

namespace {

class Overrun : public SEModule_base {
public:
  explicit Overrun(SEHostCallback callback) : SEModule_base(callback), m_in(0), m_out(0) {}

  bool GetPinProperties(int32_t index, SEPinProperties *p) override {
    if (index < 0 || index > 1) {
      return false;
    }
    p->variable_address = index == 0 ? &m_in : &m_out;
    p->direction = index == 0 ? DirInput : DirOutput;
    p->datatype = DataAudio;
    p->name = index == 0 ? "In" : "Out";
    p->default_value = "0";
    return true;
  }

  bool GetModuleProperties(SEModuleProperties *p) override {
    p->name = "Overrun";
    p->unique_id = "writes past its buffer";
    p->about_text = "Writes one sample too many";
    return true;
  }

  void Open() override {
    SetProcessFunction(&Overrun::Process);
    SEModule_base::Open();
  }

  void Process(int32_t buffer_offset, int32_t frames) {
    for (int32_t k = 0; k <= frames; ++k) {
      m_out[buffer_offset + k] = m_in[buffer_offset + (k < frames ? k : frames - 1)];
    }
  }

private:
  float *m_in;
  float *m_out;
};

} // namespace

SE_MODULE_ENTRY(Overrun)
