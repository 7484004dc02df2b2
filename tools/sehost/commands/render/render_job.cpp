/*
 * Carries a render across the process boundary. In the child, RunRender parses the command line,
 * renders into ChannelOutputs, sends trace lines as they come and ends with one kDone record. In
 * the parent, RenderThroughChild registers the handlers, runs the job and commits the output files
 * only after a successful run whose summary was read. The builder calls in RunRender and the reads
 * in ReadSummary must keep the same field order.
 */
#include "tools/sehost/commands/render/render_job.h"

#include <memory>

#include "tools/sehost/cli/progress.h"
#include "tools/sehost/commands/render/render_args.h"
#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/rendering/output_records.h"
#include "tools/sehost/sandbox/job.h"
#include "tools/sehost/sandbox/records.h"

namespace sehost {

namespace {

constexpr uint32_t kTrace = kFirstJobRecord;    // one --trace line
constexpr uint32_t kDone = kFirstJobRecord + 1; // the summary, after the instance is closed

int RunRender(const std::vector<std::string> &args) {
  RenderRequest request;
  bool trace = false;
  std::string title, error;
  if (!ParseRenderArgs(args, &request, &trace, &title, &error)) {
    return ReportFailure(error);
  }
  bool traced = true; // every trace line reached sehost
  if (trace) {
    request.trace = [&traced](const std::string &line) {
      // The send stands left of && so that it happens for every line, even after one has failed;
      // "&& traced" then keeps the earlier failure from being forgotten.
      traced = SendToParent(kTrace, RecordBuilder().Text(line).bytes()) && traced;
    };
  }
  ChannelOutputs outputs;
  RenderSummary summary;
  // The outputs are flushed only after a good render and before kDone is sent, so a summary stands
  // for outputs that were flushed without error.
  if (!Render(request, &outputs, &summary, &error) || !outputs.FlushAll(&error)) {
    return ReportFailure(error);
  }
  // The trace callback returns nothing and so cannot stop the render; a lost line becomes a
  // failure here, before the summary goes out.
  if (!traced) {
    return ReportFailure("render failed: a line of the trace did not reach sehost");
  }
  const bool sent = SendToParent(kDone, RecordBuilder()
                                            .I64(summary.frames)
                                            .I64(summary.blocks)
                                            .I64(summary.skipped_blocks)
                                            .I64(summary.sleep_requests)
                                            .F64(summary.sample_rate)
                                            .Text(summary.input_pin)
                                            .Text(summary.output_pin)
                                            .bytes());
  return sent ? 0 : ReportFailure("render failed: the summary did not reach sehost");
}

bool ReadSummary(const std::string &bytes, RenderSummary *summary) {
  RecordParser parser(bytes);
  // The fields are read without a test in between, and ok() answers for all of them at the end.
  // After false, *summary may hold partial values.
  summary->frames = parser.I64();
  summary->blocks = parser.I64();
  summary->skipped_blocks = parser.I64();
  summary->sleep_requests = parser.I64();
  summary->sample_rate = parser.F64();
  summary->input_pin = parser.Text();
  summary->output_pin = parser.Text();
  return parser.ok();
}

} // namespace

const ChildJob kRenderJob = {"render", RunRender};

bool RenderThroughChild(const std::vector<std::string> &args, const RenderRequest &request,
                        const std::map<std::string, std::string> &targets, std::ostream *trace,
                        std::ostream &module_output, RenderSummary *summary, std::string *error) {
  TargetRules rules;
  rules.inputs = RenderInputs(request);
  rules.overwrite = request.overwrite;
  ChildOutputFiles files(request.format, targets, rules);
  JobRun run(kRenderJob);
  // The handlers, here and below, have to be in place before Run, during which the child's records
  // arrive.
  files.Receive(&run);
  files.ShowProgress(request.progress);
  bool done = false;
  run.On(kTrace, [&](const std::string &bytes, std::string *why) {
    RecordParser parser(bytes);
    const std::string line = parser.Text();
    // Also guards the line below, which dereferences trace.
    if (!parser.ok() || !trace) {
      *why = "the child process sent a trace nobody asked for";
      return false;
    }
    *trace << TerminalLines(line); // the child formats it from module texts
    return true;
  });
  run.On(kDone, [&](const std::string &bytes, std::string *why) {
    done = ReadSummary(bytes, summary);
    // When done is false, the comma expression sets *why and yields false; when it is true, *why
    // is left alone.
    return done || (*why = "the child process sent a malformed summary", false);
  });
  const bool rendered = run.Run(args, "render failed", error);
  // What the module printed, shown on the terminal, never sent to it.
  module_output << TerminalLines(run.end().output + run.end().errors);
  if (!rendered) {
    if (!run.end().finished()) {
      *error += "; no output file was written";
    }
    return false;
  }
  std::vector<std::string> written;
  // A module that calls exit(0) in mid-render can make the run look successful. The missing kDone
  // record gives it away, and returning here keeps its incomplete files from being committed.
  if (!done) {
    *error = "render failed: the child process ended without its summary";
    return false;
  }
  // Commit also fills in rf64, which the child's summary record does not carry.
  return files.Commit(&written, &summary->rf64, error);
}

} // namespace sehost
