/*
 * Draws PNG pictures by building one gnuplot script as text, with the numbers in inline data
 * blocks, and running it through GnuplotJob. PlotWaveforms reduces each WAV file or zoom to a
 * min/max envelope and stacks one panel per channel; PlotTraces puts point lists into a single
 * plot. Both open the target first, so a refused path ends the call before any data is processed,
 * and the picture reaches its final name only after gnuplot exits with 0 and the commit succeeds.
 */
#include "tools/sehost/pictures/plot.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/escape/gnuplot_text.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/files/writer.h"
#include "tools/sehost/sandbox/tool_process.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

// Upper limit on the data lines of one block, so the script's size does not grow with the length
// of a file.
constexpr int kEnvelopeColumns = 2400;
constexpr int kWidth = 1400;
constexpr int kPanelHeight = 360;
// Panels of one picture: a channel of a file, or of a zoom, each.
constexpr int kMaxPanels = 16;
// Samples read at a time, whatever the channels.
constexpr int64_t kChunkSamples = 65536;

// The picture goes through the one writer: gnuplot writes it to its standard
// output, which is the writer's temporary file, so no path reaches gnuplot.
// Commit checks that the PNG is complete (a full disk cuts it off, and
// gnuplot still exits 0), then renames it into place.
class GnuplotJob {
public:
  // Has to succeed before Run, which hands the descriptor opened here to gnuplot. The inputs go
  // into the rules so that the picture can never replace a file it is drawn from.
  bool Prepare(const std::string &png_path, const std::vector<NamedFile> &inputs, bool overwrite,
               std::string *error) {
    TargetRules rules;
    rules.inputs = inputs;
    rules.overwrite = overwrite;
    png_path_ = png_path;
    return out_.Open({"-o", png_path}, ResultKind::Picture, rules, error);
  }
  // On a false return before the commit, out_ is still uncommitted, and destroying the job removes
  // the temporary file.
  bool Run(const std::string &script, std::string *error) {
    int status = 0;
    if (!RunSystemTool({"gnuplot", {}, "gnuplot-nox"}, script, out_.fd(), &status, error)) {
      return false;
    }
    if (status != 0) {
      *error = "gnuplot failed to draw " + TerminalQuoted(png_path_) + " (exit status " +
               std::to_string(status) + ")";
      return false;
    }
    return out_.Commit(error);
  }

private:
  std::string png_path_;
  OutputFile out_;
};

// The noenhanced option makes gnuplot draw characters such as _ and ^ in titles as they are, not
// as subscript or superscript marks. No output file is set, so the PNG goes to standard output.
std::string Terminal(int height) {
  return "set terminal pngcairo noenhanced size " + std::to_string(kWidth) + "," +
         std::to_string(height) + " font 'sans,10'\nset grid\nset key top right\nset border lw 1\n";
}

// The file's min/max envelope as an inline data block: the time, then the
// lowest and highest value of each channel. Read in chunks, so that a long
// file is never held whole: the whole file, or the stretch that zoom names,
// whose bounds are checked against the file.
struct EnvelopeBlock {
  int channels = 0;
  double start = 0.0; // seconds
  double end = 0.0;
};

// Appends one data block to *script and reports the channels and time range in *shape. A null zoom
// means the whole file. The reader only moves forward, so the code below must consume frames
// strictly in order.
bool Envelope(const std::string &path, const Zoom *zoom, const std::string &block,
              std::string *script, EnvelopeBlock *shape, std::string *error) {
  WavReader reader;
  if (!reader.Open(path, error)) {
    return false;
  }
  int64_t first = 0;
  int64_t end = reader.frames();
  if (end == 0) {
    *error = "'" + path + "' holds no frames: nothing to draw";
    return false;
  }
  const int n = reader.channels();
  if (n > kMaxPanels) {
    *error = "'" + path + "' holds " + std::to_string(n) + " channels; a plot shows at most " +
             std::to_string(kMaxPanels);
    return false;
  }
  if (zoom != nullptr) {
    const std::string stretch = zoom->from + ":" + zoom->to;
    // ParseTime turns both bounds into frame numbers. The end is exclusive, so it may equal the
    // frame count, but an empty or reversed stretch is refused.
    if (!ParseTime(zoom->from, reader.sample_rate(), &first) ||
        !ParseTime(zoom->to, reader.sample_rate(), &end) || first < 0 || end <= first ||
        end > reader.frames()) {
      *error = "--zoom " + stretch + " is not a stretch of '" + path + "' (0 to " +
               std::to_string(reader.frames() / reader.sample_rate()) + " s, FROM before TO)";
      return false;
    }
  }
  // Keeps the buffer the same size for any channel count: 32768 frames for stereo, 4096 for 16
  // channels.
  const int64_t chunk_frames = std::max<int64_t>(1, kChunkSamples / n);
  std::vector<float> chunk;
  // Reads and drops the frames before the stretch, so that the next read starts at its first
  // frame.
  for (int64_t at = 0; at < first;) {
    const int64_t count = std::min<int64_t>(first - at, chunk_frames);
    chunk.resize(static_cast<size_t>(count * n));
    reader.ReadFrames(chunk.data(), count);
    at += count;
  }
  const int64_t frames = end - first;
  const int64_t columns = std::min<int64_t>(frames, kEnvelopeColumns);
  std::vector<float> low(static_cast<size_t>(n));
  std::vector<float> high(static_cast<size_t>(n));
  *script += block + " << EOD\n";
  char value[40];
  for (int64_t c = 0; c < columns; ++c) {
    // Each column ends where the next begins, so no frame is skipped or read twice. With 6000
    // frames in 2400 columns, the first three cover frames 0 to 1, 2 to 4 and 5 to 6. A stretch of
    // 100 frames gets 100 columns of one frame each.
    const int64_t from = c * frames / columns;
    const int64_t to = std::max(from + 1, (c + 1) * frames / columns);
    for (int64_t at = from; at < to;) {
      const int64_t count = std::min<int64_t>(to - at, chunk_frames);
      chunk.resize(static_cast<size_t>(count * n));
      reader.ReadFrames(chunk.data(), count);
      for (int64_t k = 0; k < count; ++k) {
        for (int ch = 0; ch < n; ++ch) {
          const float sample = chunk[static_cast<size_t>(k * n + ch)];
          // True only for the column's first frame, which replaces the values left by the previous
          // column. A column longer than one chunk keeps its running minimum and maximum across
          // the reads.
          const bool opens = at == from && k == 0;
          low[ch] = opens ? sample : std::min(low[ch], sample);
          high[ch] = opens ? sample : std::max(high[ch], sample);
        }
      }
      at += count;
    }
    // Counted from the start of the file, not of the zoom, so a zoomed panel shows the same times
    // as the full one.
    snprintf(value, sizeof value, "%.9g", (first + from) / reader.sample_rate());
    *script += value;
    for (int ch = 0; ch < n; ++ch) {
      snprintf(value, sizeof value, " %.9g %.9g", low[ch], high[ch]);
      *script += value;
    }
    *script += "\n";
  }
  *script += "EOD\n";
  shape->channels = n;
  shape->start = first / reader.sample_rate();
  shape->end = end / reader.sample_rate();
  return true;
}

// One panel per channel of a block: "NAME" alone, or "NAME, channel c of n".
std::string Panels(const std::string &name, const std::string &block, int channels, double from,
                   double to) {
  char range[96];
  snprintf(range, sizeof range, "set xrange [%.9g:%.9g]\n", from, to);
  std::string panels;
  for (int ch = 0; ch < channels; ++ch) {
    // Column 1 of the block is the time, followed by a low and high pair per channel: the second
    // channel (ch = 1) uses columns 4 and 5.
    const std::string low = std::to_string(2 + 2 * ch);
    const std::string high = std::to_string(3 + 2 * ch);
    const std::string title = channels == 1 ? name
                                            : name + ", channel " + std::to_string(ch + 1) +
                                                  " of " + std::to_string(channels);
    // The filled band alone has no area where low equals high, as when each column holds one
    // frame; the two outlines keep the trace visible there.
    panels += "set title " + GnuplotString(title) + "\n" + range + "plot " + block +
              " using 1:" + low + ":" + high + " with filledcurves lc rgb '#3070b0' notitle, " +
              block + " using 1:" + low + " with lines lc rgb '#3070b0' notitle, " + block +
              " using 1:" + high + " with lines lc rgb '#3070b0' notitle\n";
  }
  return panels;
}

} // namespace

// Zooms apply to the last path, so a call with zooms needs at least one file.
bool PlotWaveforms(const std::vector<std::string> &wav_paths, const std::vector<Zoom> &zooms,
                   const std::string &png_path, const std::string &title, bool overwrite,
                   std::string *error) {
  std::vector<NamedFile> inputs;
  for (const std::string &path : wav_paths) {
    inputs.push_back({"plot input", path});
    if (!CheckInputFile(inputs.back(), error)) {
      return false;
    }
  }
  GnuplotJob job;
  if (!CheckDistinct(inputs, {{"-o", png_path}}, error) ||
      !job.Prepare(png_path, inputs, overwrite, error)) {
    return false;
  }
  std::string data;
  // Files come first, then zooms, and the index also names the data block. With two files and one
  // zoom, $wave2 holds zooms[0].
  std::vector<EnvelopeBlock> shapes(wav_paths.size() + zooms.size());
  int panels = 0;
  for (size_t p = 0; p < shapes.size(); ++p) {
    // Zooms show the last file sample by sample.
    const bool zoomed = p >= wav_paths.size();
    const std::string &path = zoomed ? wav_paths.back() : wav_paths[p];
    if (!Envelope(path, zoomed ? &zooms[p - wav_paths.size()] : nullptr,
                  "$wave" + std::to_string(p), &data, &shapes[p], error)) {
      return false;
    }
    panels += shapes[p].channels;
    // Envelope limits one file only; this limits the sum. Two files of 10 channels each pass there
    // and stop here at 20.
    if (panels > kMaxPanels) {
      *error = "the files and zooms make more than " + std::to_string(kMaxPanels) +
               " panels (one per channel), the most a plot shows";
      return false;
    }
  }
  // One time axis for every file, so that an input and its echoes line up.
  double longest = 0.0;
  // Zooms are left out, since they get their own range. Files of 2 s and 3 s are both drawn from 0
  // to 3 s.
  for (size_t p = 0; p < wav_paths.size(); ++p) {
    longest = std::max(longest, shapes[p].end);
  }
  std::string plots = "set multiplot layout " + std::to_string(panels) + ",1 title " +
                      GnuplotString(title) +
                      "\nset xlabel 'time (s)'\nset ylabel 'value (1.0 = 10 V)'\n";
  for (size_t p = 0; p < shapes.size(); ++p) {
    const std::string block = "$wave" + std::to_string(p);
    if (p < wav_paths.size()) {
      plots += Panels(std::filesystem::path(wav_paths[p]).filename().string(), block,
                      shapes[p].channels, 0.0, longest);
    } else {
      const Zoom &zoom = zooms[p - wav_paths.size()];
      plots += Panels(std::filesystem::path(wav_paths.back()).filename().string() + ", " +
                          zoom.from + " to " + zoom.to,
                      block, shapes[p].channels, shapes[p].start, shapes[p].end);
    }
  }
  // The data blocks have to come before the plot commands that refer to them. Three panels give a
  // height of 1120 pixels.
  return job.Run(Terminal(kPanelHeight * panels + 40) + data + plots + "unset multiplot\n", error);
}

// Draws all traces on shared axes, each from its own data block. There are no input files, so the
// target is checked against none.
bool PlotTraces(const std::vector<Trace> &traces, const std::string &png_path,
                const std::string &title, const std::string &x_label, const std::string &y_label,
                bool overwrite, std::string *error) {
  GnuplotJob job;
  if (!job.Prepare(png_path, {}, overwrite, error)) {
    return false;
  }
  std::string script = Terminal(2 * kPanelHeight);
  std::string plots = "set title " + GnuplotString(title) + "\nset xlabel " +
                      GnuplotString(x_label) + "\nset ylabel " + GnuplotString(y_label) +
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
    // The comma joins the traces into one plot command; separate commands would each start a new
    // picture.
    plots += (t ? ", " : "") + block + " using 1:2 with lines lw 2 title " +
             GnuplotString(traces[t].label);
  }
  return job.Run(script + plots + "\n", error);
}

} // namespace sehost
