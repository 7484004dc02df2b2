#include <iostream>
#include <string>
#include <vector>

#include "tools/sehost/cli.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sehost::RunTool(args, std::cout, std::cerr);
}
