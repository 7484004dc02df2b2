#include "tools/sehost/commands/render/isolated_render.h"

#include <signal.h>
#include <stdio.h>

#include <iostream>
#include <set>

#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

int RenderInChild(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  ChildRequest request;
  request.args = args;
  // The real tool's streams pass straight through (progress bar included).
  request.capture_output = &out != &std::cout || &err != &std::cerr;
  ChildEnd end;
  std::string error;
  // Ctrl-C reaches the child too; this process stays to remove what it left.
  request.outlive_interrupt = true;
  if (!RunChild(request, &end, &error)) {
    err << "sehost: " << error << std::endl;
    return 1;
  }
  out << end.output;
  err << end.errors;
  // "+PATH" when the child made a temporary file, "-PATH" when it committed or removed it.
  std::set<std::string> left;
  for (const std::string &line : end.ChannelLines()) {
    if (line.size() > 1 && line[0] == '+') {
      left.insert(line.substr(1));
    } else if (line.size() > 1 && line[0] == '-') {
      left.erase(line.substr(1));
    }
  }
  for (const std::string &path : left) {
    remove(path.c_str());
  }
#if !defined(_WIN32)
  // Stopped by a signal: end as the signal would have ended this process.
  if (end.stop_signal != 0) {
    signal(end.stop_signal, SIG_DFL);
    raise(end.stop_signal);
  }
#endif
  if (end.kind == ChildEnd::Kind::Finished) {
    return static_cast<int>(end.code);
  }
  const std::string cause = end.Cause(0.0);
  if (cause.compare(0, 11, "was stopped") == 0) {
    err << "sehost: render " << cause << "; no output file was written" << std::endl;
  } else {
    err << "sehost: render failed: the module " << cause
        << (end.entry.empty() ? "" : " during " + end.entry) << "; no output file was written"
        << std::endl;
  }
  return 1;
}

} // namespace sehost
