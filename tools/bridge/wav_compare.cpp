// se-wav-compare A.wav B.wav [--shift N]
// Checks that A is B delayed by N frames, bit for bit: A's first N frames are
// zero and A[N + n] == B[n] wherever both have frames.
// se-wav-compare A.wav --zeros N
// Checks that A, after its first sound, holds a run of at least N zero frames
// and sound again after it (what a bridge outputs while its helper restarts).
// Exit status 0 when the files match, 1 when not, 2 on bad use.
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool ReadMono(const char *path, std::vector<float> *samples, int *rate) {
  SF_INFO info;
  memset(&info, 0, sizeof info);
  SNDFILE *file = sf_open(path, SFM_READ, &info);
  if (!file) {
    fprintf(stderr, "se-wav-compare: cannot read '%s': %s\n", path, sf_strerror(nullptr));
    return false;
  }
  std::vector<float> frames(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  samples->resize(static_cast<size_t>(info.frames));
  for (sf_count_t i = 0; i < info.frames; ++i) {
    (*samples)[i] = frames[static_cast<size_t>(i) * info.channels];
  }
  *rate = info.samplerate;
  return true;
}

bool Same(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: se-wav-compare A.wav B.wav [--shift N] | A.wav --zeros N\n");
    return 2;
  }
  long shift = 0;
  long zeros = -1;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--shift") == 0) {
      shift = strtol(argv[i + 1], nullptr, 10);
    } else if (strcmp(argv[i], "--zeros") == 0) {
      zeros = strtol(argv[i + 1], nullptr, 10);
    }
  }
  std::vector<float> a, b;
  int rate_a = 0, rate_b = 0;
  if (strcmp(argv[2], "--zeros") == 0) {
    zeros = strtol(argv[3], nullptr, 10);
    if (!ReadMono(argv[1], &a, &rate_a)) {
      return 2;
    }
    // The longest run of exact zeros after the first sound.
    size_t first = 0;
    while (first < a.size() && a[first] == 0.0f) {
      ++first;
    }
    long run = 0, longest = 0, longest_end = 0;
    for (size_t i = first; i < a.size(); ++i) {
      run = a[i] == 0.0f ? run + 1 : 0;
      if (run > longest) {
        longest = run;
        longest_end = static_cast<long>(i) + 1;
      }
    }
    const bool sound_after = longest_end < static_cast<long>(a.size());
    printf("%s: longest silence after the first sound: %ld frames, %s\n", argv[1], longest,
           sound_after ? "sound again after it" : "silent to the end");
    return longest >= zeros && sound_after ? 0 : 1;
  }
  if (!ReadMono(argv[1], &a, &rate_a) || !ReadMono(argv[2], &b, &rate_b)) {
    return 2;
  }
  if (rate_a != rate_b) {
    printf("rates differ: %d Hz and %d Hz\n", rate_a, rate_b);
    return 1;
  }
  for (long i = 0; i < shift && i < static_cast<long>(a.size()); ++i) {
    if (a[i] != 0.0f) {
      printf("%s: frame %ld of the %ld-frame latency is %g, not 0\n", argv[1], i, shift, a[i]);
      return 1;
    }
  }
  const long overlap = std::min(static_cast<long>(a.size()) - shift, static_cast<long>(b.size()));
  if (overlap < static_cast<long>(b.size()) - shift || overlap <= 0) {
    printf("%s has %zu frames, too few to hold %s (%zu frames) after %ld frames\n", argv[1],
           a.size(), argv[2], b.size(), shift);
    return 1;
  }
  long differ = 0, first = -1;
  for (long n = 0; n < overlap; ++n) {
    if (!Same(a[shift + n], b[n])) {
      ++differ;
      first = first < 0 ? n : first;
    }
  }
  if (differ != 0) {
    printf("%ld of %ld frames differ; the first at frame %ld: %.9g against %.9g\n", differ, overlap,
           first, a[shift + first], b[first]);
    return 1;
  }
  printf("%ld frames bit-identical (shift %ld)\n", overlap, shift);
  return 0;
}
