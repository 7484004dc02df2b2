// The assertions' message as hosts find it in a module's last words.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "se_sdk/se_assertions.h"

namespace setest {
namespace {

// One text to search and what the search must report. When found is false the last three fields
// are placeholders that are not compared.
struct FindCase {
  const char *name;
  std::string text;
  bool found;
  const char *expression;
  const char *digits;
  long line;
};

// Covers how a message is delimited: its tags must lie on one line, the last line tag that has
// digits counts, and an empty expression is still a message. For a number too big for 32 bits, the
// digits keep their full text while the value stops at 0x7fffffff.
TEST(AssertionsTest, FindReadsTheFirstMessageOfTheForm) {
  const std::vector<FindCase> cases = {
      {"the frame's", "Assertion failed: m_pins != 0, file se_sdk\\SEModule_base, line 124\n", true,
       "m_pins != 0", "124", 124},
      {"after other output, before more",
       "opened\r\nAssertion failed: sampleFrames > 0, file se_sdk\\SEModule_base, line 178\r\n"
       "Assertion failed: a, file b, line 9\n",
       true, "sampleFrames > 0", "178", 178},
      {"a module's own assert()", "Assertion failed: gain < 2, file src/gain.cpp, line 31", true,
       "gain < 2", "31", 31},
      {"the last tags of the line", "Assertion failed: x, file y, z, file w, line 3, line 45 x",
       true, "x, file y, z", "45", 45},
      {"a line tag without digits ends no message", "Assertion failed: x, file y, line 7, line q",
       true, "x", "7", 7},
      {"tags on the next line do not count", "Assertion failed: x\n, file y, line 7", false, "", "",
       0},
      {"a later line may hold it", "Assertion failed: x\nAssertion failed: , file f, line 0", true,
       "", "0", 0},
      {"no digits", "Assertion failed: x, file y, line ", false, "", "", 0},
      {"no file", "Assertion failed: x, line 12", false, "", "", 0},
      {"a number past 32 bits", "Assertion failed: x, file y, line 99999999999", true, "x",
       "99999999999", 0x7fffffffL},
  };
  for (const FindCase &c : cases) {
    SCOPED_TRACE(c.name);
    SEAssertionMessage m;
    ASSERT_EQ(c.found, SEFindAssertion(c.text.data(), c.text.size(), &m));
    if (c.found) {
      // The expression and digits come as a pointer and a length, so strings are built from both
      // before comparing.
      EXPECT_EQ(c.expression, std::string(m.expression, m.expression_length));
      EXPECT_EQ(c.digits, std::string(m.digits, m.digits_length));
      EXPECT_EQ(c.line, m.line);
    }
  }
}

TEST(AssertionsTest, EachCheckIsFoundAtItsLine) {
  // Listed in table order, because the loop compares entry i of each; a check added to or moved in
  // the table needs the same change here.
  const int lines[] = {124, 178, 187, 197, 230, 272};
  ASSERT_EQ(sizeof lines / sizeof lines[0], kSEAssertionCount);
  for (size_t i = 0; i < kSEAssertionCount; ++i) {
    EXPECT_EQ(i, static_cast<size_t>(kSEAssertions[i].code)) << "the table is in code order";
    EXPECT_EQ(lines[i], kSEAssertions[i].line);
    // Compares addresses, so the lookup must return the table's own entry and not an equal copy.
    EXPECT_EQ(&kSEAssertions[i], SEAssertionAtLine(lines[i]));
  }
  // 125 lies between two listed lines, so this shows that the lookup wants an exact match and does
  // not settle for the nearest check.
  EXPECT_EQ(nullptr, SEAssertionAtLine(125));
}

} // namespace
} // namespace setest
