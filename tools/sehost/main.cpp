#include <iostream>
#include <string>
#include <vector>

#include "tools/sehost/child_process.h"
#include "tools/sehost/cli.h"
#include "tools/sehost/temp_files.h"

int main(int argc, char **argv) {
  // Temporary files go with the process on Ctrl-C, SIGTERM or a crash.
  sehost::InstallTempCleanup();
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    sehost::UseThisProgramForChildren();
    return sehost::RunTool(args, std::cout, std::cerr);
  } catch (...) {
    std::cerr << "sehost: internal error\n";
    return 1;
  }
}
