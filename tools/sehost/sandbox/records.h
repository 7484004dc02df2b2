// What a child hands its parent: records framed by their length, so that a
// record carries any bytes (a newline, a NUL, a path, a module's text) and a
// record cut off by the child's end is recognised as such, never read as a
// shorter one. A record is a kind (the job's own numbering), a length and
// that many bytes; fields inside it are packed the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sehost {

// A record larger than this is refused: the parent's memory stays bounded
// (audio goes in chunks well below it).
constexpr uint32_t kMaxRecordBytes = 16u << 20;
constexpr size_t kRecordHeaderBytes = 8; // kind, length: 32 bits each, little-endian

struct Record {
  uint32_t kind = 0;
  std::string bytes;
};

// The bytes of one record on the channel.
std::string FrameRecord(uint32_t kind, const std::string &bytes);

// The parent's side: bytes in as they arrive, whole records out.
class RecordReader {
public:
  // Appends bytes; false when a header announces a record past
  // kMaxRecordBytes (the channel is then broken: the child is ended).
  bool Feed(const char *bytes, size_t count);
  // The next complete record, if any.
  bool Next(Record *record);

private:
  std::string buffer_;
  size_t used_ = 0;
};

// Packs fields into a record's bytes.
class RecordBuilder {
public:
  RecordBuilder &U32(uint32_t value);
  RecordBuilder &I64(int64_t value);
  RecordBuilder &F64(double value);
  RecordBuilder &Text(const std::string &text);             // length-prefixed
  RecordBuilder &Floats(const float *values, size_t count); // length-prefixed
  const std::string &bytes() const { return bytes_; }

private:
  void Raw(const void *data, size_t size);
  std::string bytes_;
};

// Reads the fields back; every read fails (and stays failed) past the end,
// so that a malformed record is refused as a whole: check ok() at the end.
class RecordParser {
public:
  // Reads `bytes` in place: they must outlive the parser (a temporary cannot).
  explicit RecordParser(const std::string &bytes) : bytes_(bytes) {}
  explicit RecordParser(std::string &&) = delete;
  uint32_t U32();
  int64_t I64();
  double F64();
  std::string Text();
  std::vector<float> Floats();
  // All fields read and nothing left over.
  bool ok() const { return ok_ && at_ == bytes_.size(); }

private:
  bool Raw(void *data, size_t size);
  const std::string &bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

} // namespace sehost
