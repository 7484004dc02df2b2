// The records a check's child sends its parent: a check begins, reports a
// result (any number), ends with its verdict.
#pragma once

#include <string>

#include "tools/sehost/commands/validate/check.h"
#include "tools/sehost/sandbox/job.h"

namespace sehost {

constexpr uint32_t kCheckBegin = kFirstJobRecord;      // id
constexpr uint32_t kCheckResult = kFirstJobRecord + 1; // a CheckResult
constexpr uint32_t kCheckEnd = kFirstJobRecord + 2;    // id, verdict, seconds

std::string EncodeResult(const CheckResult &result);
bool DecodeResult(const std::string &bytes, CheckResult *result);

} // namespace sehost
