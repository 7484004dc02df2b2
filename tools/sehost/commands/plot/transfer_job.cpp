/*
 * Measures how a module maps input level to output level by rendering a ramp in a child process.
 * MeasureTransfer, in the parent, flattens the request with ToArgs and runs kTransferJob;
 * RunTransfer, in the child, restores it with FromArgs, renders into a MemorySink and sends one
 * kCurve record per sweep value. Both sides compute the ramp from the same range, so only a label
 * and the output samples travel, and the parent pairs them with the inputs by index. A change to
 * the argument order or the record layout has to be made on both sides.
 */
#include "tools/sehost/commands/plot/transfer_job.h"

#include <stdio.h>
#include <stdlib.h>

#include "tools/sehost/rendering/output_records.h"
#include "tools/sehost/rendering/renderer.h"
#include "tools/sehost/sandbox/job.h"
#include "tools/sehost/sandbox/records.h"

namespace sehost {

namespace {

constexpr int kTransferFrames = 2001;
constexpr double kTransferRate = 44100.0;
constexpr uint32_t kCurve = kFirstJobRecord; // label, output samples

std::vector<float> Ramp(double range) {
  std::vector<float> ramp(kTransferFrames);
  for (int k = 0; k < kTransferFrames; ++k) {
    // Both ends are included: with a range of 2, k = 0 gives -2, k = 1000 gives 0 and k = 2000
    // gives 2. The odd frame count is what puts a sample exactly on zero.
    ramp[k] = static_cast<float>(range * (2.0 * k / (kTransferFrames - 1) - 1.0));
  }
  return ramp;
}

// The job's arguments: library, range, sweep pin, the count of pin values,
// the pin values, the sweep values.
std::vector<std::string> ToArgs(const TransferRequest &request) {
  char range[40];
  // 17 significant digits bring a double back unchanged through strtod. With fewer, the parent's
  // ramp could differ from the one the child played.
  snprintf(range, sizeof range, "%.17g", request.range);
  std::vector<std::string> args = {request.library, range, request.sweep_pin,
                                   std::to_string(request.pin_values.size())};
  // The count before the two lists is what lets FromArgs tell them apart: pins A=1 and B=2 with
  // sweep value 5 become "2", "A=1", "B=2", "5".
  args.insert(args.end(), request.pin_values.begin(), request.pin_values.end());
  args.insert(args.end(), request.sweep_values.begin(), request.sweep_values.end());
  return args;
}

bool FromArgs(const std::vector<std::string> &args, TransferRequest *request) {
  if (args.size() < 4) {
    return false;
  }
  request->library = args[0];
  request->range = strtod(args[1].c_str(), nullptr);
  request->sweep_pin = args[2];
  const size_t count = strtoul(args[3].c_str(), nullptr, 10);
  // The size is at least 4 here, so the subtraction cannot wrap, whereas 4 + count could for a
  // huge count. It also keeps the iterators below within args.
  if (count > args.size() - 4) {
    return false;
  }
  request->pin_values.assign(args.begin() + 4, args.begin() + 4 + count);
  request->sweep_values.assign(args.begin() + 4 + count, args.end());
  return true;
}

// The curve: the render's one output, kept in memory.
class MemorySink : public RenderOutputs {
public:
  bool Open(size_t, const std::string &, int, double, int64_t, std::string *) override {
    return true;
  }
  bool Write(size_t output, const float *samples, int64_t frames, std::string *) override {
    // Appends, so a render that arrives in several pieces still ends as one curve. Samples of
    // other outputs are dropped without failing the render.
    if (output == 0) {
      samples_.insert(samples_.end(), samples, samples + frames);
    }
    return true;
  }
  const std::vector<float> &samples() const { return samples_; }

private:
  std::vector<float> samples_;
};

int RunTransfer(const std::vector<std::string> &args) {
  TransferRequest request;
  if (!FromArgs(args, &request)) {
    return ReportFailure("transfer: malformed arguments");
  }
  const std::vector<float> ramp = Ramp(request.range);
  std::vector<std::string> values = request.sweep_values;
  // One empty value stands for "no sweep": the loop runs once, adds no assignment and labels the
  // curve with the output pin's name.
  if (values.empty()) {
    values.push_back("");
  }
  for (const std::string &value : values) {
    // Request and sink are new for each value; otherwise assignments would pile up ("Gain=1", then
    // also "Gain=2") and a curve would start with the samples of the one before.
    RenderRequest render;
    render.library = request.library;
    render.input_samples = &ramp;
    render.sample_rate = kTransferRate;
    render.pin_values = request.pin_values;
    if (!value.empty()) {
      render.pin_values.push_back(request.sweep_pin + "=" + value);
    }
    MemorySink sink;
    RenderSummary summary;
    std::string error;
    if (!Render(render, &sink, &summary, &error)) {
      return ReportFailure(error);
    }
    const std::string label =
        value.empty() ? summary.output_pin : request.sweep_pin + " = " + value;
    SendToParent(
        kCurve,
        RecordBuilder().Text(label).Floats(sink.samples().data(), sink.samples().size()).bytes());
  }
  return 0;
}

} // namespace

const ChildJob kTransferJob = {"transfer", RunTransfer};

bool MeasureTransfer(const TransferRequest &request, std::vector<Trace> *traces,
                     std::string *error) {
  traces->clear();
  const std::vector<float> ramp = Ramp(request.range);
  JobOptions options;
  options.timeout_seconds = 10.0;
  JobRun run(kTransferJob, options);
  run.On(kCurve, [&](const std::string &bytes, std::string *why) {
    RecordParser parser(bytes);
    Trace trace;
    trace.label = parser.Text();
    const std::vector<float> shaped = parser.Floats();
    // The sizes must agree before the loop below indexes shaped with the ramp's positions.
    if (!parser.ok() || shaped.size() != ramp.size()) {
      *why = "the child process sent a malformed curve";
      return false;
    }
    for (size_t k = 0; k < ramp.size(); ++k) {
      trace.points.push_back({ramp[k], shaped[k]});
    }
    traces->push_back(trace);
    return true;
  });
  if (!run.Run(ToArgs(request), "plot --transfer failed", error)) {
    return false;
  }
  // Mirrors RunTransfer, which sends one curve even without sweep values. A child that ends well
  // but sent two curves for three values is caught here; *traces then still holds those two.
  const size_t expected = request.sweep_values.empty() ? 1 : request.sweep_values.size();
  if (traces->size() != expected) {
    *error = "plot --transfer failed: the child process sent " + std::to_string(traces->size()) +
             " of " + std::to_string(expected) + " curves";
    return false;
  }
  return true;
}

} // namespace sehost
