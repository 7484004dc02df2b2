#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/sehost/cli/cli.h"
#include "tools/sehost/files/cleanup.h"
#include "tools/sehost/sandbox/child_process.h"

int main(int argc, char **argv) {
  // Temporary files go with the process on Ctrl-C, SIGTERM or a crash.
  sehost::InstallTempCleanup();
#if !defined(_WIN32)
  // A write past the file-size limit (ulimit -f) fails with its own error,
  // reported as such, instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
#endif
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    sehost::UseThisProgramForChildren();
    return sehost::RunTool(args, std::cout, std::cerr);
  } catch (...) {
    std::cerr << "sehost: internal error\n";
    return 1;
  }
}
