// Turtle for LV2 bundles: string literals, IRIs of files in the bundle, and
// the check of an absolute IRI given by the user (--uri).
#pragma once

#include <string>

namespace sehost {

// A Turtle string literal, quotes included: quote, backslash and controls
// escaped, bytes that are no UTF-8 replaced by U+FFFD.
std::string TurtleString(const std::string &text);

// "<name>" for a file in the bundle: every byte but unreserved ASCII
// (letters, digits, - . _ ~) percent-encoded, so that a space, '#', '%',
// '>' or a newline in a file name stays part of that one relative IRI.
std::string TurtleFileIri(const std::string &file_name);

// "<iri>" for an absolute IRI that IsAbsoluteIri accepted.
std::string TurtleIri(const std::string &iri);

// An absolute IRI: a scheme (a letter, then letters, digits, + - .), a
// colon, then at least one character, all valid UTF-8 with no space,
// control or any of <>"{}|^`\ . False with *why otherwise.
bool IsAbsoluteIri(const std::string &text, std::string *why);

} // namespace sehost
