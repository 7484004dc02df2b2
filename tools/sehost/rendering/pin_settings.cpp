/*
 * Turns the text of a setting option into a pin name, a value or a frame, and words the errors for
 * the command line. SplitSetting cuts an assignment in two and SettingInput resolves its name to
 * an input pin. SettingTime works one step earlier, cutting the time off an --at text and leaving
 * the assignment for the other two.
 */
#include "tools/sehost/rendering/pin_settings.h"

#include "tools/sehost/engine/patch_graph.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/values/values.h"

namespace sehost {

bool SplitSetting(const std::string &text, const char *option, const char *form, std::string *name,
                  std::string *value, std::string *error) {
  if (!SplitAssignment(text, name, value)) {
    *error = std::string(option) + " wants " + form + ", not \"" + text + "\"";
    return false;
  }
  return true;
}

int32_t SettingInput(const std::vector<PinInfo> &pins, const std::string &name,
                     std::string *error) {
  const int found = FindPin(pins, name, error);
  if (found >= 0 && !IsInput(pins[found])) {
    *error = "pin \"" + name + "\" is an output; only inputs take values";
    return -1;
  }
  return found;
}

bool SettingTime(const std::string &text, double rate, int64_t frames, const char *form,
                 int64_t *frame, std::string *rest, std::string *error) {
  const size_t colon = text.find(':');
  // The first colon splits the text, so the rest may hold colons of its own: at 44100 Hz
  // "1.5s:Gain=2" gives frame 66150 and "Gain=2".
  if (colon == std::string::npos || !ParseTime(text.substr(0, colon), rate, frame)) {
    *error = std::string("--at wants ") + form + " with TIME like 1.5s, 250ms or 4410smp, not \"" +
             text + "\"";
    return false;
  }
  const std::string time = text.substr(0, colon);
  if (*frame > kLastClockFrame) {
    *error = "--at " + time + " is frame " + std::to_string(*frame) +
             ": the host's 32-bit sample clock stamps changes up to frame " +
             std::to_string(kLastClockFrame) + " only";
    return false;
  }
  // Frames count from 0: in a render of 44100 frames, 44099 is the last one accepted.
  if (*frame >= frames) {
    *error =
        "--at " + time + " lies past the end of the render (" + std::to_string(frames) + " frames)";
    return false;
  }
  *rest = text.substr(colon + 1);
  return true;
}

} // namespace sehost
