// sehost's WAV reading on arbitrary bytes, through libsndfile's virtual I/O:
// the header checks, the bounded chunked reading and the mixdown to mono.
// A file must never make the reader touch memory it does not own, and past
// the end of a file it reads zeros.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/sehost/audio/wav_file.h"

namespace {

[[noreturn]] void Fault(const char *what) {
  fprintf(stderr, "FUZZ FAULT: %s\n", what);
  abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sehost::WavReader reader;
  std::string error;
  if (!reader.OpenMemory(data, size, &error)) {
    if (error.empty()) {
      Fault("refused without a message");
    }
    return 0;
  }
  if (reader.channels() < 1 || reader.channels() > sehost::kMaxChannels || reader.frames() < 0 ||
      !(reader.sample_rate() >= 1.0)) {
    Fault("accepted a file outside the bounds");
  }
  // Blocks as a render reads them, then some frames past the end.
  constexpr int64_t kMostFrames = 1 << 16;
  constexpr int64_t kPastEnd = 37;
  const int64_t frames = std::min(reader.frames(), kMostFrames);
  std::vector<float> block(4096 + kPastEnd);
  for (int64_t done = 0; done < frames;) {
    const int64_t n = std::min<int64_t>(frames - done, 1 + (done * 7 + size) % 4096);
    reader.Read(block.data(), n);
    done += n;
  }
  if (frames == reader.frames()) {
    reader.Read(block.data(), kPastEnd);
    for (int64_t k = 0; k < kPastEnd; ++k) {
      if (block[static_cast<size_t>(k)] != 0.0f) {
        Fault("a frame past the end of the file is not zero");
      }
    }
  }
  return 0;
}
