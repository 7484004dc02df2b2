// Pictures through gnuplot: waveforms of WAV files, and a module's transfer
// curve (output against input) for a few values of one of its pins.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sehost {

struct Trace {
  std::string label;
  std::vector<std::pair<double, double>> points;
};

// A stretch of a file to draw again, sample by sample: render times such as
// "1.5s", "250ms" or "4410smp".
struct Zoom {
  std::string from, to;
};

// One panel per channel of each file, stacked, on one time axis; then one
// per channel of each zoom, of the last file; at most 16 panels. Long files
// are drawn as their min/max envelope. With `overwrite` (--overwrite) the
// picture may replace a file that is not sehost's.
bool PlotWaveforms(const std::vector<std::string> &wav_paths, const std::vector<Zoom> &zooms,
                   const std::string &png_path, const std::string &title, bool overwrite,
                   std::string *error);

// All traces in one panel.
bool PlotTraces(const std::vector<Trace> &traces, const std::string &png_path,
                const std::string &title, const std::string &x_label, const std::string &y_label,
                bool overwrite, std::string *error);

} // namespace sehost
