// Revision 2's consistency checks: what each one tests, the line it reports
// and the message it writes to standard error before it ends the process.
//
// `Assertion failed: EXPRESSION, file se_sdk\SEModule_base, line LINE`
//
// The line numbers belong to the message hosts and users know; they are not
// lines of the frame's sources. A host that reads a module's last words
// finds the check with SEFindAssertion.
#pragma once

#include <stddef.h>
#include <string.h>

// Every check of the frame, by what it catches.
enum SEAssertionCode {
  SEAssertNoPins,           // a pin update or GetPin with no pin array
  SEAssertEmptyBlock,       // SubProcess asked for no frames
  SEAssertEmptyStretch,     // the stretch after the last due event has no frames
  SEAssertEventBehindClock, // the queue's head lies behind the clock after a stretch
  SEAssertEventNotDue,      // HandleEvent got an event stamped off the clock
  SEAssertEventInPast,      // AddEvent got an event stamped before the clock
};

struct SEAssertion {
  SEAssertionCode code;
  const char *expression; // as the message writes it
  int line;               // as the message writes it
  const char *cause;      // what usually makes it fail
};

#define SE_ASSERTION_PREFIX "Assertion failed: "
#define SE_ASSERTION_FILE_TAG ", file "
#define SE_ASSERTION_LINE_TAG ", line "
#define SE_ASSERTION_FILE "se_sdk\\SEModule_base"
// printf format of the message: the expression, then the line.
#define SE_ASSERTION_FORMAT                                                                        \
  SE_ASSERTION_PREFIX "%s" SE_ASSERTION_FILE_TAG SE_ASSERTION_FILE SE_ASSERTION_LINE_TAG "%d\n"

#define SE_EVENT_BEFORE_CLOCK_CAUSE                                                                \
  "an event stamped before the clock: module code that posts an event while rendering must "       \
  "stamp it no earlier than the end of the stretch"

constexpr SEAssertion kSEAssertions[] = {
    {SEAssertNoPins, "m_pins != 0", 124,
     "no pins: the base Open was not called (pins are built in the base Open)"},
    {SEAssertEmptyBlock, "sampleFrames > 0", 178, "a block of no frames"},
    {SEAssertEmptyStretch, "sampleFrames > 0", 187, "a block of no frames"},
    {SEAssertEventBehindClock, "next_event->time_stamp >= current_sample_clock", 197,
     SE_EVENT_BEFORE_CLOCK_CAUSE},
    {SEAssertEventNotDue, "e->time_stamp == SampleClock()", 230, SE_EVENT_BEFORE_CLOCK_CAUSE},
    {SEAssertEventInPast, "p_event->time_stamp >= SampleClock()", 272, SE_EVENT_BEFORE_CLOCK_CAUSE},
};

constexpr size_t kSEAssertionCount = sizeof kSEAssertions / sizeof kSEAssertions[0];

// The check of code; the table lists them in the order of their codes.
constexpr const SEAssertion &SEAssertionOf(SEAssertionCode code) { return kSEAssertions[code]; }

// The check that reports line, or null.
inline const SEAssertion *SEAssertionAtLine(long line) {
  for (size_t i = 0; i < kSEAssertionCount; ++i) {
    if (kSEAssertions[i].line == line) {
      return &kSEAssertions[i];
    }
  }
  return 0;
}

// A message of the assertions' form found in a text.
struct SEAssertionMessage {
  const char *expression; // not NUL-terminated
  size_t expression_length;
  const char *digits; // the line number as written, not NUL-terminated
  size_t digits_length;
  long line; // its value, at most 0x7fffffff
};

// The first message in text[0, length) of the form
// "Assertion failed: EXPRESSION, file FILE, line DIGITS" on one line, from
// any file: a module's own assert() writes the same form on Windows. The
// expression runs to the line's last file tag that a line tag and a digit
// follow, the digits are those after the last such line tag. False when
// there is none.
inline bool SEFindAssertion(const char *text, size_t length, SEAssertionMessage *found) {
  const size_t prefix = sizeof SE_ASSERTION_PREFIX - 1;
  const size_t file_tag = sizeof SE_ASSERTION_FILE_TAG - 1;
  const size_t line_tag = sizeof SE_ASSERTION_LINE_TAG - 1;
  for (size_t start = 0; start + prefix <= length; ++start) {
    if (memcmp(text + start, SE_ASSERTION_PREFIX, prefix) != 0) {
      continue;
    }
    const size_t first = start + prefix;
    size_t end = first;
    while (end < length && text[end] != '\n' && text[end] != '\r') {
      ++end;
    }
    size_t line = 0; // the last line tag with a digit after it
    for (size_t at = end; line == 0 && at-- > first;) {
      if (at + line_tag < end && memcmp(text + at, SE_ASSERTION_LINE_TAG, line_tag) == 0 &&
          text[at + line_tag] >= '0' && text[at + line_tag] <= '9') {
        line = at;
      }
    }
    size_t file = 0; // the last file tag before it
    for (size_t at = line; line != 0 && file == 0 && at-- > first;) {
      if (at + file_tag <= line && memcmp(text + at, SE_ASSERTION_FILE_TAG, file_tag) == 0) {
        file = at;
      }
    }
    if (file == 0) {
      continue;
    }
    found->expression = text + first;
    found->expression_length = file - first;
    found->digits = text + line + line_tag;
    found->digits_length = 0;
    found->line = 0;
    while (line + line_tag + found->digits_length < end &&
           found->digits[found->digits_length] >= '0' &&
           found->digits[found->digits_length] <= '9') {
      const long digit = found->digits[found->digits_length] - '0';
      found->line =
          found->line > (0x7fffffffL - digit) / 10 ? 0x7fffffffL : found->line * 10 + digit;
      ++found->digits_length;
    }
    return true;
  }
  return false;
}
