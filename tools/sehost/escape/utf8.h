// UTF-8 decoding shared by the escapers: every escaper walks its text code
// point by code point, so that an invalid byte is seen as one and replaced
// or shown, never passed on.
#pragma once

#include <stdint.h>

#include <string>

namespace sehost {

constexpr uint32_t kInvalidByte = 0xFFFFFFFFu; // NextCodePoint's answer for a byte that is no UTF-8
constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The code point at *at, advancing *at past it; kInvalidByte (advancing one
// byte) for a byte that does not start a well-formed sequence (overlong
// forms, surrogates and values past U+10FFFF included).
uint32_t NextCodePoint(const std::string &text, size_t *at);

// True when the whole text is well-formed UTF-8 (as NextCodePoint reads it).
bool IsUtf8(const std::string &text);

// Appends the code point as UTF-8.
void AppendUtf8(uint32_t code_point, std::string *out);

// Control characters: C0, DEL and C1.
inline bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace sehost
