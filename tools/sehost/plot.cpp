/*
 * Draws WAV files and measured curves as PNG pictures through gnuplot. PlotWaveforms and
 * PlotTraces work alike: each builds a script as text, writes its points into data files handed
 * out by a GnuplotJob, and lets Run execute the script. The job owns the intermediate files and
 * its destructor removes them, on early returns too. MeasureTransfer draws nothing: it renders a
 * ramp through a module, once per sweep value, and fills a list of Trace such as PlotTraces takes.
 */
#include "tools/sehost/plot.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tools/sehost/renderer.h"
#include "tools/sehost/wav_file.h"

namespace sehost {

namespace {

constexpr int kEnvelopeColumns = 2400;
constexpr int kWidth = 1400;
constexpr int kPanelHeight = 360;
constexpr int kTransferFrames = 2001;

// A gnuplot string literal: single quotes, quotes doubled.
std::string Quoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs a script with its data files, then removes them.
class GnuplotJob {
public:
  explicit GnuplotJob(const std::string &png_path) : png_path_(png_path) {}
  // After a successful Run the partial picture has been renamed, so removing it fails without
  // harm; the result is not looked at.
  ~GnuplotJob() {
    for (const std::string &path : temporaries_) {
      remove(path.c_str());
    }
  }
  std::string NewDataFile(std::ofstream *stream) {
    // The list length makes the suffix unique: .data0, .data1 and so on. The path is noted before
    // the file is opened, so the destructor covers it from the start.
    const std::string path = png_path_ + ".data" + std::to_string(temporaries_.size());
    temporaries_.push_back(path);
    stream->open(path);
    return path;
  }
  bool Run(const std::string &script, std::string *error) {
    const std::string script_path = png_path_ + ".gp";
    temporaries_.push_back(script_path);
    // The temporary stream closes at the end of this statement, so the script is written out
    // before gnuplot reads it.
    std::ofstream(script_path) << script;
    const std::string partial = png_path_ + ".partial";
    temporaries_.push_back(partial);
    const std::string command = "gnuplot " + Shell(script_path);
    if (system(command.c_str()) != 0) {
      *error = "gnuplot failed to draw '" + png_path_ + "' (is gnuplot installed?)";
      return false;
    }
    // gnuplot draws into the partial file, and the final name is taken only after it exits with
    // success. A failed run leaves an earlier picture at png_path_ as it was.
    std::error_code code;
    std::filesystem::rename(partial, png_path_, code);
    if (code) {
      *error = "gnuplot wrote no picture for '" + png_path_ + "'";
      return false;
    }
    return true;
  }
  // Must stay the same path as `partial` in Run, since the script draws to one and Run renames the
  // other.
  std::string Output() const { return png_path_ + ".partial"; }

private:
  static std::string Shell(const std::string &path) { return "\"" + path + "\""; }
  std::string png_path_;
  std::vector<std::string> temporaries_;
};

std::string Terminal(int height, const std::string &output) {
  return "set terminal pngcairo size " + std::to_string(kWidth) + "," + std::to_string(height) +
         " font 'sans,10'\nset output " + Quoted(output) +
         "\nset grid\nset key top right\nset border lw 1\n";
}

} // namespace

bool PlotWaveforms(const std::vector<std::string> &wav_paths, const std::string &png_path,
                   const std::string &title, std::string *error) {
  GnuplotJob job(png_path);
  const int panels = static_cast<int>(wav_paths.size());
  std::string script = Terminal(kPanelHeight * panels + 40, job.Output());
  script += "set multiplot layout " + std::to_string(panels) + ",1 title " + Quoted(title) + "\n";
  script += "set xlabel 'time (s)'\nset ylabel 'value (1.0 = 10 V)'\n";
  for (const std::string &path : wav_paths) {
    Audio audio;
    if (!ReadWav(path, &audio, error)) {
      return false;
    }
    std::ofstream data;
    const std::string data_path = job.NewDataFile(&data);
    const size_t frames = audio.samples.size();
    const size_t columns = std::max<size_t>(1, std::min<size_t>(frames, kEnvelopeColumns));
    // Each column keeps the lowest and highest sample of its stretch, so short peaks survive the
    // reduction. With 48000 frames there are 2400 columns of 20 frames, and column 1 covers frames
    // 20 to 39. An empty recording still has `columns` at 1, so `frames` is tested as well.
    for (size_t c = 0; c < columns && frames > 0; ++c) {
      const size_t from = c * frames / columns;
      const size_t to = std::max(from + 1, (c + 1) * frames / columns);
      const auto range =
          std::minmax_element(audio.samples.begin() + from, audio.samples.begin() + to);
      data << from / audio.sample_rate << ' ' << *range.first << ' ' << *range.second << '\n';
    }
    data.close();
    const std::string name = std::filesystem::path(path).filename().string();
    // The empty file name '' makes gnuplot reuse the data file just named: a filled band between
    // columns 2 and 3, then a line along each edge.
    script += "set title " + Quoted(name) + "\nplot " + Quoted(data_path) +
              " using 1:2:3 with filledcurves lc rgb '#3070b0' notitle, '' using 1:2 with lines lc "
              "rgb '#3070b0' notitle, '' using 1:3 with lines lc rgb '#3070b0' notitle\n";
  }
  script += "unset multiplot\n";
  return job.Run(script, error);
}

bool PlotTraces(const std::vector<Trace> &traces, const std::string &png_path,
                const std::string &title, const std::string &x_label, const std::string &y_label,
                std::string *error) {
  GnuplotJob job(png_path);
  std::string script = Terminal(2 * kPanelHeight, job.Output());
  script += "set title " + Quoted(title) + "\nset xlabel " + Quoted(x_label) + "\nset ylabel " +
            Quoted(y_label) + "\nset key left top\nplot ";
  for (size_t t = 0; t < traces.size(); ++t) {
    std::ofstream data;
    const std::string data_path = job.NewDataFile(&data);
    for (const auto &point : traces[t].points) {
      data << point.first << ' ' << point.second << '\n';
    }
    script += (t ? ", " : "") + Quoted(data_path) + " using 1:2 with lines lw 2 title " +
              Quoted(traces[t].label);
  }
  return job.Run(script + "\n", error);
}

bool MeasureTransfer(const TransferRequest &request, std::vector<Trace> *traces,
                     std::string *error) {
  traces->clear();
  std::vector<float> ramp(kTransferFrames);
  for (int k = 0; k < kTransferFrames; ++k) {
    // Runs from -range to +range in 2000 equal steps. With range 1, k = 0 gives -1, k = 1000 gives
    // 0 and k = 2000 gives 1; the odd frame count puts a point exactly on zero.
    ramp[k] = static_cast<float>(request.range * (2.0 * k / (kTransferFrames - 1) - 1.0));
  }
  const std::string temp_dir = std::filesystem::temp_directory_path().string();
  // Distinct per run, so that concurrent runs do not share files.
  const std::string stem =
      temp_dir + "/sehost-transfer-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string input = stem + ".in.wav";
  const std::string output = stem + ".out.wav";
  bool ok = WriteWav(input, ramp, 44100.0, WavFormat::Float32, error);
  std::vector<std::string> values = request.sweep_values;
  if (values.empty()) {
    // Without sweep values a single render runs, with no sweep assignment added and the output pin
    // as its label.
    values.push_back("");
  }
  for (size_t v = 0; ok && v < values.size(); ++v) {
    RenderRequest render;
    render.library = request.library;
    render.input_path = input;
    render.output_path = output;
    render.pin_values = request.pin_values;
    render.input_pin = request.input_pin;
    render.output_pin = request.output_pin;
    if (!values[v].empty()) {
      render.pin_values.push_back(request.sweep_pin + "=" + values[v]);
    }
    RenderSummary summary;
    Audio shaped;
    ok = Render(render, &summary, error) && ReadWav(output, &shaped, error);
    if (!ok) {
      break;
    }
    Trace trace;
    trace.label = values[v].empty() ? summary.output_pin : request.sweep_pin + " = " + values[v];
    for (int k = 0; k < kTransferFrames; ++k) {
      trace.points.push_back({ramp[k], shaped.samples[k]});
    }
    traces->push_back(trace);
  }
  // Reached after a failure too, since the loop breaks instead of returning.
  remove(input.c_str());
  remove(output.c_str());
  return ok;
}

} // namespace sehost
