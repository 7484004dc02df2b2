// The check a module developer runs before shipping a library: binary
// interface, dispatcher, pin table, lifecycle, hostile input, determinism and
// the real-time budget, as a readable report.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>

namespace sehost {

struct ValidateOptions {
  std::string library;
  int32_t cycles = 1000;        // create/open/close cycles
  int32_t sessions = 4;         // random sessions per kind of input
  int32_t session_blocks = 300; // blocks per random session
  uint32_t seed = 1;
  double sample_rate = 44100.0;
  int32_t block_size = 64;      // the largest block; random sessions use 1 to this
  double timing_seconds = 10.0; // audio rendered for the time measurement
};

// Writes the report; returns the number of failed checks.
int Validate(const ValidateOptions &options, std::ostream &report);

} // namespace sehost
