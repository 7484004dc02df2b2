/*
 * Converts between UTF-8 bytes and code points. NextCodePoint does all the checking, and IsUtf8
 * only runs it to the end or the first bad byte. AppendUtf8 checks nothing, so a caller must
 * replace kInvalidByte before handing a value on.
 */
#include "tools/sehost/escape/utf8.h"

namespace sehost {

uint32_t NextCodePoint(const std::string &text, size_t *at) {
  const unsigned char first = static_cast<unsigned char>(text[*at]);
  if (first < 0x80) {
    ++*at;
    return first;
  }
  int length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  // C0 and C1 could only start overlong forms, and F5 upwards only values past U+10FFFF, so
  // neither counts as a lead byte.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2, value = first & 0x1F, minimum = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, value = first & 0x0F, minimum = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, value = first & 0x07, minimum = 0x10000;
  } else {
    ++*at;
    return kInvalidByte;
  }
  if (*at + length > text.size()) {
    ++*at;
    return kInvalidByte;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[*at + i]);
    if ((next & 0xC0) != 0x80) {
      // Only the first byte is given up, so E2 41 42 yields kInvalidByte, then the letters A and
      // B.
      ++*at;
      return kInvalidByte;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below the 0x800 that a three-byte form must reach, and is refused here.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++*at;
    return kInvalidByte;
  }
  *at += length;
  return value;
}

bool IsUtf8(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    if (NextCodePoint(text, &at) == kInvalidByte) {
      return false;
    }
  }
  return true;
}

void AppendUtf8(uint32_t c, std::string *out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

} // namespace sehost
