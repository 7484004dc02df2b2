// One escaper per format: hostile texts (escape sequences, line ends, tabs,
// quotes, bytes that are no UTF-8) come out as text of that format only.
#include <gtest/gtest.h>

#include "tools/sehost/escape/bridge_fields.h"
#include "tools/sehost/escape/gnuplot_text.h"
#include "tools/sehost/escape/json.h"
#include "tools/sehost/escape/source_text.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/escape/turtle.h"
#include "tools/sehost/escape/xml.h"

namespace {

using namespace sehost;

struct Case {
  std::string in;
  std::string out;
};

// The expected texts are written out by hand from each format's rules.
TEST(Escape, Terminal) {
  // Well-formed UTF-8 passes unchanged, while controls, direction overrides and malformed bytes
  // become visible escapes. Malformed input is escaped byte by byte, so the three-byte surrogate
  // gives three \x escapes. The override's literal is split because the "e" of "evil" would
  // otherwise extend the \xae escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"\x1b[2J\x1b[1A", "\\x1b[2J\\x1b[1A"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x7f\xc2\x9b", "\\x7f\\x9b"}, // DEL, and CSI as a C1 code point
      {"\xe2\x80\xae"
       "evil",
       "\\u202eevil"}, // right-to-left override
      {"\xff\xc0\xaf\xed\xa0\x80",
       "\\xff\\xc0\\xaf\\xed\\xa0\\x80"}, // invalid, overlong, surrogate
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TerminalText(c.in), c.out) << c.in;
  }
  // Unlike TerminalText, this form keeps line ends and tabs, so multi-line output keeps its layout
  // while ESC is still escaped.
  EXPECT_EQ(TerminalLines("FAIL\n  \x1b[1Aok\tx"), "FAIL\n  \\x1b[1Aok\tx");
  EXPECT_EQ(TerminalQuoted("a'b"), "'a'b'");
}

TEST(Escape, Json) {
  // Each malformed byte turns into its own U+FFFD, so \xff\xfe gives two.
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x1b", "\"\\n\\t\\u0001\\u001b\""},
      {"ok\xff\xfe"
       "x",
       "\"ok\xef\xbf\xbd\xef\xbf\xbdx\""},
      {"\xe6\x97\xa5", "\"\xe6\x97\xa5\""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(JsonString(c.in), c.out) << c.in;
  }
}

TEST(Escape, Xml) {
  // Tabs and line ends become character references because a parser would otherwise normalize them
  // in attribute values. XML 1.0 forbids U+0001 and U+001B even as references, so they are
  // replaced instead.
  const Case cases[] = {
      {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;"},
      {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
      {"\x01\x1b\xff", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"]]>", "]]&gt;"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(XmlText(c.in), c.out) << c.in;
  }
}

TEST(Escape, Turtle) {
  EXPECT_EQ(TurtleString("Gain \"x\"\n\\"), "\"Gain \\\"x\\\"\\n\\\\\"");
  EXPECT_EQ(TurtleString("\x01\xff"), "\"\\u0001\xef\xbf\xbd\"");
  EXPECT_EQ(TurtleFileIri("My Gain_bridge.so"), "<My%20Gain_bridge.so>");
  // A raw ">" would end the IRI, and a colon in the first segment could make the file name read as
  // a scheme.
  EXPECT_EQ(TurtleFileIri("a> ; lv2:binary <evil.so"), "<a%3E%20%3B%20lv2%3Abinary%20%3Cevil.so>");
  EXPECT_EQ(TurtleFileIri("100%.so"), "<100%25.so>");
  std::string why;
  for (const char *good : {"urn:sehost-bridge:gain-1234", "http://example.org/plugins/gain#1"}) {
    EXPECT_TRUE(IsAbsoluteIri(good, &why)) << good;
  }
  for (const char *bad :
       {"not a uri", "gain", ":x", "urn:", "1urn:x", "urn:a>b", "urn:a\nb", "ur n:x", "urn:\xff"}) {
    EXPECT_FALSE(IsAbsoluteIri(bad, &why)) << bad;
  }
}

TEST(Escape, BridgeFieldsRoundTripWithoutTabsOrLineEnds) {
  // The text "\\t literal" holds a backslash and a letter, not a tab: unless the backslash itself
  // is escaped, parsing would turn the pair into a tab.
  const std::string hostile[] = {"In\tlibrary\t/tmp/evil.so", "a\nlibrary\tx", "back\\slash\r",
                                 "\\t literal", ""};
  for (const std::string &text : hostile) {
    const std::string field = BridgeField(text);
    EXPECT_EQ(field.find_first_of("\t\n\r"), std::string::npos) << field;
    std::string back;
    ASSERT_TRUE(ParseBridgeField(field, &back)) << field;
    EXPECT_EQ(back, text);
  }
  std::string back;
  // A lone backslash at the end and an unknown escape are rejected rather than taken literally.
  EXPECT_FALSE(ParseBridgeField("trailing\\", &back));
  EXPECT_FALSE(ParseBridgeField("\\x", &back));
}

TEST(Escape, SourceTexts) {
  // Escaping both question marks prevents the trigraph for "#". The control byte uses three octal
  // digits, where an octal escape stops, so the following "1" stays a separate character.
  EXPECT_EQ(CppStringLiteral("a\"b\\c?"
                             "?=\n\x01"
                             "1"),
            "\"a\\\"b\\\\c\\?\\?=\\n\\0011\"");
  EXPECT_EQ(CMakeQuoted("${X} \"q\" \\"), "\"\\${X} \\\"q\\\" \\\\\"");
}

TEST(Escape, Gnuplot) {
  EXPECT_EQ(GnuplotString("it's"), "'it''s'");
  // Gnuplot leaves backslashes alone in single quotes, so the line end becomes four visible
  // characters and cannot start a new command.
  EXPECT_EQ(GnuplotString("a\nsystem 'rm'"), "'a\\x0asystem ''rm'''");
  EXPECT_EQ(GnuplotString("\xff"), "'\xef\xbf\xbd'");
}

} // namespace
