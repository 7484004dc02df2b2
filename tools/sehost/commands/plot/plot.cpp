/*
 * Draws WAV files and measured curves as PNG pictures by writing gnuplot scripts, and measures a
 * module's transfer curve by rendering a ramp through it. Both plotting functions follow one path:
 * a GnuplotJob prepares a temporary file, the script gathers data blocks while a second string
 * gathers the plot commands, and Run draws the two joined, data first. MeasureTransfer draws
 * nothing itself; it fills traces of the kind PlotTraces takes.
 */
#include "tools/sehost/commands/plot/plot.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/cli/values.h"
#include "tools/sehost/commands/plot/gnuplot.h"
#include "tools/sehost/commands/render/renderer.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/files/temp_files.h"

namespace sehost {

namespace {

// The most columns an envelope is reduced to. It exceeds the picture's width in pixels, so the
// reduction costs no visible detail.
constexpr int kEnvelopeColumns = 2400;
constexpr int kWidth = 1400;
constexpr int kPanelHeight = 360;
// Odd, so that the ramp has a middle sample of exactly zero.
constexpr int kTransferFrames = 2001;

// The picture goes to a temporary file beside the target, renamed into place
// once gnuplot has drawn it.
class GnuplotJob {
public:
  // Removes the temporary file on any return before the commit; Run clears the name once the file
  // has been handed to CommitTemp.
  ~GnuplotJob() {
    if (!temp_.empty()) {
      DiscardTemp(temp_);
    }
  }
  // Checks the target and creates the temporary file; its name for the script.
  bool Prepare(const std::string &png_path, std::string *error) {
    // GnuplotQuoted turns control characters into spaces, so a script could not name such a path
    // correctly.
    if (HasControlCharacter(png_path)) {
      *error = "the picture's path '" + png_path + "' (-o) holds a control character";
      return false;
    }
    if (!CheckOutputFile({"-o", png_path}, &target_, error)) {
      return false;
    }
    png_path_ = png_path;
    // An empty name means failure, here and in the destructor. Output is of use only after this
    // has succeeded.
    temp_ = CreateTempBeside(target_, error);
    return !temp_.empty();
  }
  const std::string &Output() const { return temp_; }
  bool Run(const std::string &script, std::string *error) {
    int status = 0;
    if (!RunGnuplot(script, &status, error)) {
      return false;
    }
    std::error_code code;
    // An exit status of 0 is not enough, since gnuplot may end without having written a picture.
    // On an error file_size returns the largest value rather than 0, so code is tested after it.
    if (status != 0 || std::filesystem::file_size(temp_, code) == 0 || code) {
      *error =
          "gnuplot failed to draw '" + png_path_ + "' (exit status " + std::to_string(status) + ")";
      return false;
    }
    const bool committed = CommitTemp(temp_, target_, error);
    // Cleared whether or not the commit succeeded, so the destructor leaves the file alone from
    // here on.
    temp_.clear();
    return committed;
  }

private:
  std::string png_path_;
  std::string target_;
  std::string temp_;
};

// noenhanced keeps underscores and carets in titles and labels as they are; gnuplot would
// otherwise read them as subscripts and superscripts.
std::string Terminal(int height, const std::string &output) {
  return "set terminal pngcairo noenhanced size " + std::to_string(kWidth) + "," +
         std::to_string(height) + " font 'sans,10'\nset output " + GnuplotQuoted(output) +
         "\nset grid\nset key top right\nset border lw 1\n";
}

// The file's min/max envelope as an inline data block, read in chunks so
// that a long file is never held whole: the whole file, or the stretch that
// zoom names, whose bounds are checked against the file.
bool Envelope(const std::string &path, const Zoom *zoom, const std::string &block,
              std::string *script, double *start, double *end_seconds, std::string *error) {
  WavReader reader;
  if (!reader.Open(path, error)) {
    return false;
  }
  // The stretch runs from first up to but not including end, so a zoom may end exactly at the
  // file's last frame.
  int64_t first = 0;
  int64_t end = reader.frames();
  if (end == 0) {
    *error = "'" + path + "' holds no frames: nothing to draw";
    return false;
  }
  if (zoom != nullptr) {
    const std::string stretch = zoom->from + ":" + zoom->to;
    if (!ParseTime(zoom->from, reader.sample_rate(), &first) ||
        !ParseTime(zoom->to, reader.sample_rate(), &end) || first < 0 || end <= first ||
        end > reader.frames()) {
      *error = "--zoom " + stretch + " is not a stretch of '" + path + "' (0 to " +
               std::to_string(reader.frames() / reader.sample_rate()) + " s, FROM before TO)";
      return false;
    }
  }
  std::vector<float> chunk;
  // Moves the reader to the zoom's start by reading and dropping the frames before it, at most
  // 65536 at a time.
  for (int64_t at = 0; at < first;) {
    const int64_t n = std::min<int64_t>(first - at, 65536);
    chunk.resize(static_cast<size_t>(n));
    reader.Read(chunk.data(), n);
    at += n;
  }
  const int64_t frames = end - first;
  // With 2400 frames or fewer there is one column per frame, so a short zoom shows its samples one
  // by one.
  const int64_t columns = std::min<int64_t>(frames, kEnvelopeColumns);
  *script += block + " << EOD\n";
  char line[96];
  for (int64_t c = 0; c < columns; ++c) {
    // The columns split the frames without gap or overlap, as one column's end is the next one's
    // start. With 5000 frames and 2400 columns, column 0 covers frames 0 and 1, and column 11
    // covers 22 to 24, the extra frame coming from the rounding down. This lets the reader run
    // straight on.
    const int64_t from = c * frames / columns;
    const int64_t to = std::max(from + 1, (c + 1) * frames / columns);
    float low = 0.0f;
    float high = 0.0f;
    for (int64_t at = from; at < to;) {
      const int64_t n = std::min<int64_t>(to - at, 65536);
      chunk.resize(static_cast<size_t>(n));
      reader.Read(chunk.data(), n);
      const auto range = std::minmax_element(chunk.begin(), chunk.end());
      // The first chunk replaces the initial zeros; otherwise a column whose samples lie between
      // 0.3 and 0.5 would reach down to 0.
      low = at == from ? *range.first : std::min(low, *range.first);
      high = at == from ? *range.second : std::max(high, *range.second);
      at += n;
    }
    // The time is that of the column's first frame, counted from the file's start, so a zoom's
    // axis shows the file's own times.
    snprintf(line, sizeof line, "%.9g %.9g %.9g\n", (first + from) / reader.sample_rate(), low,
             high);
    *script += line;
  }
  *script += "EOD\n";
  *start = first / reader.sample_rate();
  *end_seconds = end / reader.sample_rate();
  return true;
}

// Plots the block three times: the area between low and high, then each bound as a line. The lines
// keep the wave visible where low equals high, as with one frame per column, where the area has no
// height.
std::string Panel(const std::string &title, const std::string &block, double from, double to) {
  char range[96];
  snprintf(range, sizeof range, "set xrange [%.9g:%.9g]\n", from, to);
  return "set title " + GnuplotQuoted(title) + "\n" + range + "plot " + block +
         " using 1:2:3 with filledcurves lc rgb '#3070b0' notitle, " + block +
         " using 1:2 with lines lc rgb '#3070b0' notitle, " + block +
         " using 1:3 with lines lc rgb '#3070b0' notitle\n";
}

} // namespace

// wav_paths must hold at least one path, as the last one is taken for the zooms.
bool PlotWaveforms(const std::vector<std::string> &wav_paths, const std::vector<Zoom> &zooms,
                   const std::string &png_path, const std::string &title, std::string *error) {
  std::vector<NamedFile> inputs;
  for (const std::string &path : wav_paths) {
    inputs.push_back({"plot input", path});
    if (!CheckInputFile(inputs.back(), error)) {
      return false;
    }
  }
  GnuplotJob job;
  // The paths are compared before Prepare creates a file, so a picture that would replace one of
  // its inputs is refused first.
  if (!CheckDistinct(inputs, {{"-o", png_path}}, error) || !job.Prepare(png_path, error)) {
    return false;
  }
  const int panels = static_cast<int>(wav_paths.size() + zooms.size());
  // The picture grows with its panels: two files and one zoom make 3 * 360 + 40 = 1120 pixels.
  std::string script = Terminal(kPanelHeight * panels + 40, job.Output());
  std::string plots = "set multiplot layout " + std::to_string(panels) + ",1 title " +
                      GnuplotQuoted(title) +
                      "\nset xlabel 'time (s)'\nset ylabel 'value (1.0 = 10 V)'\n";
  // One time axis for every file, so that an input and its echoes line up.
  double longest = 0.0;
  // A pass of its own, because the longest end must be known before the first panel can be
  // written.
  for (size_t p = 0; p < wav_paths.size(); ++p) {
    double start = 0.0;
    double end = 0.0;
    if (!Envelope(wav_paths[p], nullptr, "$wave" + std::to_string(p), &script, &start, &end,
                  error)) {
      return false;
    }
    longest = std::max(longest, end);
  }
  for (size_t p = 0; p < wav_paths.size(); ++p) {
    plots += Panel(std::filesystem::path(wav_paths[p]).filename().string(),
                   "$wave" + std::to_string(p), 0.0, longest);
  }
  // Zooms show the last file sample by sample.
  const std::string &last = wav_paths.back();
  for (size_t z = 0; z < zooms.size(); ++z) {
    const std::string block = "$zoom" + std::to_string(z);
    double from = 0.0;
    double end = 0.0;
    if (!Envelope(last, &zooms[z], block, &script, &from, &end, error)) {
      return false;
    }
    plots += Panel(std::filesystem::path(last).filename().string() + ", " + zooms[z].from + " to " +
                       zooms[z].to,
                   block, from, end);
  }
  // The data blocks come first because gnuplot must have read a block before a plot command names
  // it.
  return job.Run(script + plots + "unset multiplot\n", error);
}

bool PlotTraces(const std::vector<Trace> &traces, const std::string &png_path,
                const std::string &title, const std::string &x_label, const std::string &y_label,
                std::string *error) {
  GnuplotJob job;
  if (!job.Prepare(png_path, error)) {
    return false;
  }
  std::string script = Terminal(2 * kPanelHeight, job.Output());
  std::string plots = "set title " + GnuplotQuoted(title) + "\nset xlabel " +
                      GnuplotQuoted(x_label) + "\nset ylabel " + GnuplotQuoted(y_label) +
                      "\nset key left top\nplot ";
  char line[64];
  for (size_t t = 0; t < traces.size(); ++t) {
    const std::string block = "$trace" + std::to_string(t);
    script += block + " << EOD\n";
    for (const auto &point : traces[t].points) {
      snprintf(line, sizeof line, "%.9g %.9g\n", point.first, point.second);
      script += line;
    }
    script += "EOD\n";
    // The traces form a single plot command, separated by commas, and so share one pair of axes.
    plots += (t ? ", " : "") + block + " using 1:2 with lines lw 2 title " +
             GnuplotQuoted(traces[t].label);
  }
  return job.Run(script + plots + "\n", error);
}

bool MeasureTransfer(const TransferRequest &request, std::vector<Trace> *traces,
                     std::string *error) {
  traces->clear();
  std::vector<float> ramp(kTransferFrames);
  for (int k = 0; k < kTransferFrames; ++k) {
    // Runs evenly from -range to range: with a range of 1, k = 0 gives -1, k = 1000 gives 0 and k
    // = 2000 gives 1.
    ramp[k] = static_cast<float>(request.range * (2.0 * k / (kTransferFrames - 1) - 1.0));
  }
  std::error_code code;
  const std::string temp_dir = std::filesystem::temp_directory_path(code).string();
  // Unique temporary files (removed on every way out, signals included).
  const std::string input = CreateTempBeside(temp_dir + "/sehost-transfer-in.wav", error);
  const std::string output =
      input.empty() ? "" : CreateTempBeside(temp_dir + "/sehost-transfer-out.wav", error);
  // Float32 stores the ramp's samples unrounded, so the file holds the same numbers that later
  // serve as x values.
  bool ok = !output.empty() && WriteWav(input, ramp, 44100.0, WavFormat::Float32, error);
  std::vector<std::string> values = request.sweep_values;
  // One empty value stands for a single render without a sweep; the tests on values[v] below then
  // add no pin setting and label the trace with the output pin.
  if (values.empty()) {
    values.push_back("");
  }
  for (size_t v = 0; ok && v < values.size(); ++v) {
    RenderRequest render;
    render.library = request.library;
    render.input_path = input;
    render.output_paths = {output};
    render.pin_values = request.pin_values;
    render.input_pin = request.input_pin;
    render.output_pin = request.output_pin;
    if (!values[v].empty()) {
      render.pin_values.push_back(request.sweep_pin + "=" + values[v]);
    }
    RenderSummary summary;
    Audio shaped;
    // Every render writes to the same output file, so it has to be read back before the next
    // value.
    ok = Render(render, &summary, error) && ReadWav(output, &shaped, error);
    if (!ok) {
      // Leaves the loop rather than the function, so that the temporary files are still removed;
      // traces already measured stay in the list.
      break;
    }
    Trace trace;
    trace.label = values[v].empty() ? summary.output_pin : request.sweep_pin + " = " + values[v];
    for (int k = 0; k < kTransferFrames; ++k) {
      // Pairs input and output by frame number, so a module that delays its signal shows a shifted
      // curve.
      trace.points.push_back({ramp[k], shaped.samples[k]});
    }
    traces->push_back(trace);
  }
  if (!input.empty()) {
    DiscardTemp(input);
  }
  if (!output.empty()) {
    DiscardTemp(output);
  }
  return ok;
}

} // namespace sehost
