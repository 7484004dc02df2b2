// sehost's checks of argument values on arbitrary text: the numeric options
// against their ranges, pin values for each kind of pin, times, lists and
// the option parser. What a check accepts must lie within what it promises.
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/values/values.h"

namespace {

// Aborting, rather than returning an error, is what makes the fuzzing engine treat the input as a
// crash and keep it.
[[noreturn]] void Fault(const std::string &what) {
  fprintf(stderr, "FUZZ FAULT: %s\n", what.c_str());
  abort();
}

// CheckNumbers dereferences what RangeOf returns for these names, so a name added here needs a
// range there too.
const char *const kOptions[] = {"--rate",   "--block", "--length", "--tail", "--cycles", "--seed",
                                "--timing", "--freq",  "--amp",    "--from", "--to",     "--range"};

// Tries the same text against every option, whichever one it was meant for. A refusal must name
// the option in its message; an accepted value is compared again with the range that RangeOf
// gives.
void CheckNumbers(const std::string &text) {
  for (const char *option : kOptions) {
    double value = 0.0;
    std::string error;
    if (!sehost::CheckNumber(option, text, &value, &error)) {
      if (error.find(option) == std::string::npos) {
        Fault(std::string("a message that does not name ") + option);
      }
      continue;
    }
    const sehost::NumberRange &range = *sehost::RangeOf(option);
    const bool above_min = range.min_open ? value > range.min : value >= range.min;
    // Both bounds are written so that NaN fails them: it compares false with everything, which
    // leaves above_min false and !(value <= range.max) true.
    if (!above_min || !(value <= range.max) || (range.whole && value != floor(value))) {
      Fault(std::string(option) + " accepted \"" + text + "\" outside its range");
    }
  }
}

void CheckPinValues(const std::string &text) {
  const sehost::PinKind kinds[] = {sehost::PinKind::Audio, sehost::PinKind::Float,
                                   sehost::PinKind::Integer};
  for (sehost::PinKind kind : kinds) {
    double value = 0.0;
    std::string error;
    if (!sehost::CheckPinValue("P", kind, text, &value, &error)) {
      if (error.empty()) {
        Fault("a pin value refused without a message");
      }
      continue;
    }
    // A finite double can still be too large for a float: 1e39 passes isfinite but exceeds
    // FLT_MAX, about 3.4e38. Integer pins need a whole number within 32 bits, so 2.5 and
    // 2147483648 would both be faults.
    if (!isfinite(value) || (kind != sehost::PinKind::Integer && fabs(value) > FLT_MAX) ||
        (kind == sehost::PinKind::Integer &&
         (value != floor(value) || value < -2147483648.0 || value > 2147483647.0))) {
      Fault("a pin value \"" + text + "\" accepted that the pin cannot carry");
    }
  }
}

void CheckTime(const std::string &text) {
  for (double rate : {1.0, 44100.0, 768000.0}) {
    // Starts out of range, so a ParseTime that reports success without setting the frame is caught
    // as well.
    int64_t frame = -1;
    if (sehost::ParseTime(text, rate, &frame) && (frame < 0 || frame > int64_t(9e15))) {
      Fault("a time \"" + text + "\" accepted outside the time line");
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // NUL-separated words: each checked on its own, and all of them parsed as
  // one command line.
  std::vector<std::string> words = {"render"};
  std::string word;
  // Runs one step past the data so that the last word is pushed without a closing NUL; testing i
  // == size first keeps data[size] from being read. Empty input gives one empty word, and "a",
  // NUL, "b" gives two words after "render".
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  for (size_t w = 1; w < words.size(); ++w) {
    const std::string &text = words[w];
    CheckNumbers(text);
    CheckPinValues(text);
    CheckTime(text);
    std::string name;
    std::string value;
    if (sehost::SplitAssignment(text, &name, &value)) {
      CheckPinValues(value);
      for (const std::string &item : sehost::SplitList(value)) {
        CheckPinValues(item);
      }
    }
    // Only the part before the first colon is tried as a time, so "0.5:P=1" also checks "0.5".
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      CheckTime(text.substr(0, colon));
    }
  }
  using K = sehost::OptionKind;
  sehost::Arguments arguments(words, {{"-o", K::Single},
                                      {"--pin", K::Repeated},
                                      {"--at", K::Repeated},
                                      {"--sweep", K::Single},
                                      {"--rate", K::Single},
                                      {"--block", K::Single},
                                      {"--length", K::Single},
                                      {"--trace", K::Flag}});
  // These starting values lie inside the ranges tested below, so one that stays unchanged cannot
  // raise a fault.
  double rate = 44100.0;
  int32_t block = 64;
  double length = 1.0;
  if (arguments.Number("--rate", &rate) && arguments.Integer("--block", &block) &&
      arguments.Number("--length", &length)) {
    if (!(rate >= 1.0 && rate <= 768000.0) || block < 1 || block > 65536 ||
        !(length > 0.0 && length <= 86400.0)) {
      Fault("the parser accepted an option value outside its range");
    }
  } else if (arguments.error().empty()) {
    // Reached as soon as one of the three reads returns false; the && chain skips the reads after
    // it.
    Fault("an option refused without a message");
  }
  return 0;
}
