/*
 * Frames records for the channel and packs and unpacks the values inside them. FrameRecord puts
 * the kind and the length before the bytes, and RecordReader cuts the arriving stream back into
 * records, however the reads split it. RecordParser must take values in the order RecordBuilder
 * added them, since no types are stored. Its first failed read clears ok_ for good, so a caller
 * can read everything and check ok() once.
 */
#include "tools/sehost/sandbox/records.h"

#include <string.h>

namespace sehost {

namespace {

// The channel's byte order: little-endian, whatever the machine (both ends
// are the same program, but the framing should not depend on that).
void PutU32(std::string *out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

uint32_t GetU32(const char *bytes) {
  uint32_t value = 0;
  for (int k = 3; k >= 0; --k) {
    // The unsigned cast matters: a negative char such as 0x80 would otherwise set all the higher
    // bits.
    value = (value << 8) | static_cast<unsigned char>(bytes[k]);
  }
  return value;
}

} // namespace

std::string FrameRecord(uint32_t kind, const std::string &bytes) {
  std::string framed;
  framed.reserve(kRecordHeaderBytes + bytes.size());
  PutU32(&framed, kind);
  PutU32(&framed, static_cast<uint32_t>(bytes.size()));
  return framed + bytes;
}

bool RecordReader::Feed(const char *bytes, size_t count) {
  // Dropping consumed bytes only once they fill half the buffer keeps the move small: with 60 of
  // 100 used, 40 are moved.
  if (used_ > 0 && used_ >= buffer_.size() / 2) {
    buffer_.erase(0, used_);
    used_ = 0;
  }
  buffer_.append(bytes, count);
  // Only the first unread header is checked, so callers drain the reader with Next after each
  // Feed.
  return buffer_.size() - used_ < kRecordHeaderBytes ||
         GetU32(buffer_.data() + used_ + 4) <= kMaxRecordBytes;
}

bool RecordReader::Next(Record *record) {
  const size_t left = buffer_.size() - used_;
  if (left < kRecordHeaderBytes) {
    return false;
  }
  const uint32_t length = GetU32(buffer_.data() + used_ + 4);
  // False also means "not yet complete": for a length of 5, 12 unread bytes leave 4 after the
  // 8-byte header, and 13 complete the record.
  if (length > kMaxRecordBytes || left - kRecordHeaderBytes < length) {
    return false;
  }
  record->kind = GetU32(buffer_.data() + used_);
  record->bytes.assign(buffer_, used_ + kRecordHeaderBytes, length);
  used_ += kRecordHeaderBytes + length;
  return true;
}

void RecordBuilder::Raw(const void *data, size_t size) {
  bytes_.append(static_cast<const char *>(data), size);
}

RecordBuilder &RecordBuilder::U32(uint32_t value) {
  PutU32(&bytes_, value);
  return *this;
}

RecordBuilder &RecordBuilder::I64(int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  PutU32(&bytes_, static_cast<uint32_t>(bits));
  PutU32(&bytes_, static_cast<uint32_t>(bits >> 32));
  return *this;
}

RecordBuilder &RecordBuilder::F64(double value) {
  uint64_t bits;
  // Copying the bits keeps the value exact, NaN and negative zero included.
  memcpy(&bits, &value, sizeof bits);
  return I64(static_cast<int64_t>(bits));
}

RecordBuilder &RecordBuilder::Text(const std::string &text) {
  U32(static_cast<uint32_t>(text.size()));
  bytes_ += text;
  return *this;
}

RecordBuilder &RecordBuilder::Floats(const float *values, size_t count) {
  U32(static_cast<uint32_t>(count));
  for (size_t k = 0; k < count; ++k) {
    uint32_t bits;
    memcpy(&bits, &values[k], sizeof bits);
    PutU32(&bytes_, bits);
  }
  return *this;
}

bool RecordParser::Raw(void *data, size_t size) {
  // at_ never passes the size, so the subtraction cannot wrap. A short read consumes nothing and
  // zeroes the target.
  if (!ok_ || bytes_.size() - at_ < size) {
    ok_ = false;
    memset(data, 0, size);
    return false;
  }
  memcpy(data, bytes_.data() + at_, size);
  at_ += size;
  return true;
}

uint32_t RecordParser::U32() {
  char raw[4];
  return Raw(raw, sizeof raw) ? GetU32(raw) : 0;
}

int64_t RecordParser::I64() {
  // Two statements fix the order of the reads; within one expression it would be unspecified.
  const uint64_t low = U32();
  const uint64_t high = U32();
  return static_cast<int64_t>(low | (high << 32));
}

double RecordParser::F64() {
  const uint64_t bits = static_cast<uint64_t>(I64());
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

std::string RecordParser::Text() {
  const uint32_t size = U32();
  if (!ok_ || bytes_.size() - at_ < size) {
    ok_ = false;
    return "";
  }
  std::string text = bytes_.substr(at_, size);
  at_ += size;
  return text;
}

std::vector<float> RecordParser::Floats() {
  const uint32_t count = U32();
  // Dividing avoids the overflow count * 4 could have, and the test precedes the allocation: a
  // count of 1000 with 8 bytes left fails, as 2 < 1000.
  if (!ok_ || (bytes_.size() - at_) / 4 < count) {
    ok_ = false;
    return {};
  }
  std::vector<float> values(count);
  for (float &value : values) {
    const uint32_t bits = U32();
    memcpy(&value, &bits, sizeof value);
  }
  return values;
}

} // namespace sehost
