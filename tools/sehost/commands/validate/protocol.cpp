/*
 * Packs a check result into bytes and unpacks it again; both sides must keep the same field order,
 * and id and seconds are not carried.
 */
#include "tools/sehost/commands/validate/protocol.h"

#include "tools/sehost/sandbox/records.h"

namespace sehost {

std::string EncodeResult(const CheckResult &result) {
  return RecordBuilder()
      .U32(static_cast<uint32_t>(result.verdict))
      .Text(result.name)
      .Text(result.detail)
      .Text(result.hint)
      .bytes();
}

bool DecodeResult(const std::string &bytes, CheckResult *result) {
  RecordParser parser(bytes);
  const uint32_t verdict = parser.U32();
  result->name = parser.Text();
  result->detail = parser.Text();
  result->hint = parser.Text();
  // A verdict number outside the known set is refused, though the texts have been overwritten by
  // then.
  for (Verdict known : {Verdict::Pass, Verdict::Warn, Verdict::Fail, Verdict::Skip}) {
    if (verdict == static_cast<uint32_t>(known)) {
      result->verdict = known;
      return parser.ok();
    }
  }
  return false;
}

} // namespace sehost
