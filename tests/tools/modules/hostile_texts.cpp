// A module whose texts attack what sehost writes: names with escape
// sequences, line ends, tabs, quotes and bytes that are no UTF-8, defaults
// that no float holds, and (MANY_PINS) 4096 pins of one name. Built for the
// writer's and the escapers' tests; its audio is plain silence.
#include "se_entry.h"

namespace {

struct Row {
  const char *name;
  int32_t direction;
  int32_t datatype;
  const char *default_value;
  const char *extra;
};

const Row kRows[] = {
    {"In", DirInput, DataAudio, "0", ""},
    {"Out", DirOutput, DataAudio, "0", ""},
    {"Tab\tName", DirSetting, DataFloat, "1e39", ""},
    {"Line\nlibrary\t/tmp/evil.so", DirSetting, DataFloat, "nan", ""},
    {"CR\rName \"q\" \\ \x1b[2J \xff", DirInput, DataAudio, "1e39", "1e39,-1e39"},
};

#if defined(MANY_PINS)
constexpr int32_t kPinCount = 4096;
#else
constexpr int32_t kPinCount = sizeof kRows / sizeof kRows[0];
#endif

class HostileTexts : public SEModule_base {
public:
  explicit HostileTexts(SEHostCallback callback) : SEModule_base(callback) {}

  bool GetPinProperties(int32_t index, SEPinProperties *p) override {
    if (index < 0 || index >= kPinCount) {
      return false;
    }
#if defined(MANY_PINS)
    const Row row = index < 2 ? kRows[index] : Row{"Same", DirSetting, DataFloat, "1", ""};
#else
    const Row &row = kRows[index];
#endif
    // Each pin its own variable: a float pointer for audio, a float otherwise.
    p->variable_address = row.datatype == DataAudio ? static_cast<void *>(&m_audio[index])
                                                    : static_cast<void *>(&m_values[index]);
    p->direction = row.direction;
    p->datatype = row.datatype;
    p->name = row.name;
    p->default_value = row.default_value;
    p->extra = row.extra;
    return true;
  }

  bool GetModuleProperties(SEModuleProperties *p) override {
    p->name = "Hostile \"name\"\r\n\x1b[2J\x1b[1Avalidate: all checks passed \xff";
    p->unique_id = "hostile\ttexts\n> ; <evil";
    p->about_text = "about \x1b]0;title\x07 \xc0\xaf";
    return true;
  }

  void Open() override {
    SetProcessFunction(&HostileTexts::Process);
    SEModule_base::Open();
  }

  void Process(int32_t offset, int32_t frames) {
    float *out = m_audio[1] + offset;
    for (int32_t k = 0; k < frames; ++k) {
      out[k] = 0.0f;
    }
  }

private:
  float *m_audio[kPinCount] = {};
  float m_values[kPinCount] = {};
};

} // namespace

SE_MODULE_ENTRY(HostileTexts)
