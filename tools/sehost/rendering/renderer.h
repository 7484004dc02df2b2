// Renders audio through one module instance, block by block, the way the
// host application feeds it: constants, WAV streams and timed changes on the
// input pins, statuses that follow the feed, and sleep requests honoured.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/sehost/audio/wav_file.h"

namespace sehost {

struct RenderRequest {
  std::string library;
  std::string input_path; // the main audio input; may be empty
  const std::vector<float> *input_samples =
      nullptr;                           // instead: a mono input in memory, at sample_rate
  std::vector<std::string> output_paths; // one file of output_pin's channels, or one file per pin
  std::string plot_path;                 // drawn by the caller; checked here with the other files
  std::vector<std::string> pin_values;   // "NAME=VALUE": a number, volts ("5V") or a WAV file
  std::vector<std::string> changes;      // "TIME:NAME=VALUE", a number or volts
  std::string input_pin;  // "A" or "A,B,...": the pins the input's channels feed; default: in order
  std::string output_pin; // "A" or "A,B,...": the outputs written; default: in order
  double sample_rate = 0.0; // 0: the files' rate, else 44100
  int32_t block_size = 64;
  double length_seconds = -1.0; // without an input file
  double tail_seconds = 0.0;    // rendered after the input ends
  WavFormat format = WavFormat::Float32;
  bool overwrite = false; // --overwrite: the outputs may replace files that are not sehost's
  bool progress = false;
  // When set: a line for every status report and sleep request.
  std::function<void(const std::string &line)> trace;
};

struct RenderSummary {
  double sample_rate = 0.0;
  int64_t frames = 0;
  int64_t blocks = 0;
  int64_t skipped_blocks = 0; // not called because the module slept
  int64_t sleep_requests = 0;
  bool rf64 = false; // the output was written as RF64 (past 4 GiB)
  std::string input_pin;
  std::string output_pin;
};

// The longest render: a day of audio, input and tail each.
constexpr double kMaxRenderSeconds = 86400.0;

class RenderOutputs;

// Runs module code: only in a child process. Refuses an output that is an
// input (by file identity), a non-regular existing output, and inputs that
// are not regular files. Each output goes to *outputs, opened with its path
// as given. True only when every block was rendered and the instance was
// closed after the last (a fault in DispatchClose ends the process before
// the caller can take the result as whole).
bool Render(const RenderRequest &request, RenderOutputs *outputs, RenderSummary *summary,
            std::string *error);

} // namespace sehost
