// Shared helpers of the test suite: where the built libraries are, and a
// loaded library with one instance ready to drive.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "host/se_host.h"

namespace setest {

// A test module library built beside the tests (bin/), by target name.
std::string TestModulePath(const std::string &name);
// A deliverable in dist/<platform>/, by file name without suffix.
std::string DistPath(const std::string &name);

// Loads a library or fails the test that asked for it.
std::unique_ptr<sehost::ModuleLibrary> LoadOrFail(const std::string &path);

// Calls of one opcode from an instance's record, in order.
std::vector<sehost::HostCall> CallsOf(const sehost::Instance &instance, int32_t opcode);

// Float bit patterns, for comparisons that must be exact (NaN and -0 included).
// Inline, so that no float passes through an x87 return register, which would
// quiet a signalling NaN.
inline uint32_t Bits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}
inline float FromBits(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

} // namespace setest
