// One escaper per format: hostile texts (escape sequences, line ends, tabs,
// quotes, bytes that are no UTF-8) come out as text of that format only.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "tools/sehost/escape/bridge_fields.h"
#include "tools/sehost/escape/dot_text.h"
#include "tools/sehost/escape/gnuplot_text.h"
#include "tools/sehost/escape/json.h"
#include "tools/sehost/escape/source_text.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/escape/turtle.h"
#include "tools/sehost/escape/utf8.h"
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

// dot's HTML-like labels: markup as entities, backslashes doubled (dot reads
// \N, \G, ... after the markup), controls shown, the rest as it is.
TEST(Escape, DotLabel) {
  const Case cases[] = {
      {"plain name", "plain name"},
      {"a\"b'c", "a&quot;b'c"},
      {"<B>x</B>&amp;", "&lt;B&gt;x&lt;/B&gt;&amp;amp;"},
      {"{a|b} [c]", "{a|b} [c]"},
      {"\\N\\G\\", "\\\\N\\\\G\\\\"},
      {"a\nb\x1b]0;\x07", "a\\\\x0ab\\\\x1b]0;\\\\x07"},
      {"ok\xff\xc0\xaf\xe6\x97\xa5", "ok\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xe6\x97\xa5"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DotLabelText(c.in), c.out) << c.in;
  }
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

// RFC 8259, section 7: every character below U+0020 is escaped, as \uXXXX
// (hex digits in either case) or by its two-character escape where it has
// one; DEL may stand raw or escaped. Each result also parses back to its
// character with a JSON parser of its own.
TEST(Escape, JsonEscapesEveryControlCharacter) {
  const std::pair<char, const char *> short_forms[] = {
      {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  for (int c = 0; c <= 0x7F; ++c) {
    if (c >= 0x20 && c < 0x7F) {
      continue;
    }
    const std::string in(1, static_cast<char>(c));
    char lower[8], upper[8];
    snprintf(lower, sizeof lower, "\\u%04x", c);
    snprintf(upper, sizeof upper, "\\u%04X", c);
    std::vector<std::string> allowed = {lower, upper};
    for (const auto &form : short_forms) {
      if (form.first == c) {
        allowed.push_back(form.second);
      }
    }
    if (c == 0x7F) {
      allowed.push_back(in);
    }
    const std::string out = JsonString(in);
    ASSERT_GE(out.size(), 2u);
    const std::string body = out.substr(1, out.size() - 2);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), body), allowed.end())
        << "character " << c << " as " << TerminalText(out);
    const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << "character " << c << " as " << TerminalText(out);
    EXPECT_EQ(parsed.get<std::string>(), in) << "character " << c;
  }
}

// RFC 3629, section 4: the well-formed sequences, byte by byte. Everything
// else (overlong forms of two, three and four bytes, surrogates, code points
// past U+10FFFF, stray continuation bytes, cut sequences) is invalid, one
// byte at a time.
TEST(Escape, Utf8IsWhatRfc3629Allows) {
  constexpr uint32_t X = kInvalidByte;
  const struct {
    std::string bytes;
    std::vector<uint32_t> code_points;
  } cases[] = {
      {std::string("\x00\x7f", 2), {0x00, 0x7F}},
      {"\xc2\x80\xdf\xbf", {0x80, 0x7FF}},
      {"\xe0\xa0\x80\xed\x9f\xbf", {0x800, 0xD7FF}},
      {"\xee\x80\x80\xef\xbf\xbf", {0xE000, 0xFFFF}},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {0x10000, 0x10FFFF}},
      {"\xc0\x80", {X, X}},               // U+0000 in two bytes
      {"\xc1\xbf", {X, X}},               // U+007F in two bytes
      {"\xe0\x80\xaf", {X, X, X}},        // '/' in three bytes
      {"\xe0\x9f\xbf", {X, X, X}},        // U+07FF in three bytes
      {"\xf0\x80\x80\xaf", {X, X, X, X}}, // '/' in four bytes
      {"\xf0\x8f\xbf\xbf", {X, X, X, X}}, // U+FFFF in four bytes
      {"\xed\xa0\x80", {X, X, X}},        // U+D800, a surrogate
      {"\xed\xbf\xbf", {X, X, X}},        // U+DFFF
      {"\xf4\x90\x80\x80", {X, X, X, X}}, // U+110000
      {"\xf5\x80\x80\x80", {X, X, X, X}},
      {"\xf8\x88\x80\x80\x80", {X, X, X, X, X}},
      {"\xfe\xff", {X, X}},
      {"\x80\xbf", {X, X}},
      {"\xe2\x82", {X, X}},
      {"\xf0\x9f\x98"
       "a",
       {X, X, X, 'a'}},
  };
  for (const auto &c : cases) {
    std::vector<uint32_t> decoded;
    for (size_t at = 0; at < c.bytes.size();) {
      decoded.push_back(NextCodePoint(c.bytes, &at));
    }
    EXPECT_EQ(decoded, c.code_points) << TerminalText(c.bytes);
    EXPECT_EQ(IsUtf8(c.bytes),
              std::find(c.code_points.begin(), c.code_points.end(), X) == c.code_points.end())
        << TerminalText(c.bytes);
  }
}

// Every escaper takes the same bytes for invalid: each one replaced (JSON,
// XML, Turtle, gnuplot) or shown (the terminal), never passed on.
TEST(Escape, EveryEscaperRefusesTheSameBytes) {
  const std::string fffd = "\xef\xbf\xbd";
  for (const std::string invalid :
       {"\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    std::string replaced, shown;
    for (char byte : invalid) {
      char code[8];
      snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(byte));
      replaced += fffd;
      shown += code;
    }
    EXPECT_EQ(JsonString(invalid), "\"" + replaced + "\"");
    EXPECT_EQ(XmlText(invalid), replaced);
    EXPECT_EQ(TurtleString(invalid), "\"" + replaced + "\"");
    EXPECT_EQ(GnuplotString(invalid), "'" + replaced + "'");
    EXPECT_EQ(TerminalText(invalid), shown);
    std::string why;
    EXPECT_FALSE(IsAbsoluteIri("urn:" + invalid, &why));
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
