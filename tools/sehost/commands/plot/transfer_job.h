// `sehost plot --transfer`: the child drives a fresh instance per curve with
// a ramp on the input (one block, in memory: the child writes no file) and
// sends each curve; the parent draws them.
#pragma once

#include <string>
#include <vector>

#include "tools/sehost/pictures/plot.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

struct TransferRequest {
  std::string library;
  std::vector<std::string> pin_values; // "NAME=VALUE" constants on the other inputs
  std::string sweep_pin;               // one curve per value of this pin
  std::vector<std::string> sweep_values;
  double range = 1.0; // the input runs from -range to +range
};

extern const ChildJob kTransferJob;

bool MeasureTransfer(const TransferRequest &request, std::vector<Trace> *traces,
                     std::string *error);

} // namespace sehost
