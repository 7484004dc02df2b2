#include <iostream>
#include <string>
#include <vector>

#include "tools/sehost/child_process.h"
#include "tools/sehost/cli.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  sehost::UseThisProgramForChildren();
  return sehost::RunTool(args, std::cout, std::cerr);
}
