/*
 * Synthesises mono test signals into a float vector. MakeSignal checks the request, sizes and
 * zeroes the vector, then fills it by kind: plucks and drum hits have their own generators, while
 * sine and ramp are computed in place. Both generators seed their noise alike on each call, so
 * equal requests give equal samples.
 */
#include "tools/sehost/audio/test_signals.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>

namespace sehost {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reproducible noise in [-1, 1).
class Noise {
public:
  double Next() {
    state_ = state_ * 1664525u + 1013904223u;
    // The top 24 bits of the state divided by 2^23 give 0 up to just under 2, and subtracting 1
    // centres that. The low bits are dropped because they are the least random ones of such a
    // generator.
    return static_cast<double>(state_ >> 8) / 8388608.0 - 1.0;
  }

private:
  uint32_t state_ = 12345u;
};

// Plucked strings (a noise burst circulating through a damped averaging
// loop): four short notes of a rising arpeggio, with room between them for
// what a module adds.
void Pluck(const SignalRequest &request, std::vector<float> *out) {
  static const double kRatios[] = {1.0, 1.25, 1.5, 2.0};
  constexpr double kDamping = 0.996;
  constexpr double kDecaySeconds = 0.06;
  // Factor per frame that lets the envelope fall to 1/e in 0.06 s, or 2646 frames at 44100 Hz.
  const double decay = exp(-1.0 / (kDecaySeconds * request.sample_rate));
  Noise noise;
  const size_t frames = out->size();
  // Each note gets a quarter of the signal; up to three frames left over at the end stay zero, and
  // fewer than four frames in all give silence.
  const size_t spacing = frames / 4;
  for (size_t note = 0; note < 4; ++note) {
    // The loop length sets the pitch, rounded down to whole frames: 44100 Hz and 220 Hz give 200
    // frames, the octave above 100. At least two slots are kept so that the averaging has a
    // neighbour to work with.
    const size_t period = std::max<size_t>(
        2, static_cast<size_t>(request.sample_rate / (request.frequency * kRatios[note])));
    std::vector<double> loop(period);
    for (double &slot : loop) {
      slot = noise.Next();
    }
    double envelope = 1.0;
    for (size_t k = 0, at = note * spacing; at < frames && k < spacing; ++k, ++at) {
      const size_t i = k % period;
      const double y = loop[i] * envelope;
      envelope *= decay;
      // Done after the slot is read, so the smoothing is first heard one period later. Each pass
      // dulls and weakens the loop a little more, as a string does.
      loop[i] = kDamping * 0.5 * (loop[i] + loop[(i + 1) % period]);
      (*out)[at] += static_cast<float>(request.amplitude * y);
    }
  }
}

// Drum hits: a falling sine thump under a short burst of noise, twice a second.
void Hits(const SignalRequest &request, std::vector<float> *out) {
  Noise noise;
  const size_t spacing = std::max<size_t>(1, static_cast<size_t>(request.sample_rate / 2.0));
  for (size_t at = 0; at < out->size(); ++at) {
    const double t = static_cast<double>(at % spacing) / request.sample_rate;
    // The phase t * (1 - t) makes the pitch fall in a straight line from half the requested
    // frequency to zero at 0.5 s, where the next hit starts: for 220 Hz it is 110 Hz at first and
    // 55 Hz after 0.25 s.
    const double body = sin(2.0 * kPi * (request.frequency * 0.5) * t * (1.0 - t)) * exp(-t * 12.0);
    const double snap = noise.Next() * exp(-t * 60.0);
    (*out)[at] = static_cast<float>(request.amplitude * (0.7 * body + 0.3 * snap));
  }
}

} // namespace

const char *SignalKinds() { return "pluck, hits, sine, ramp"; }

bool MakeSignal(const SignalRequest &request, std::vector<float> *samples, std::string *error) {
  // Written as negated comparisons so that NaN, which fails every comparison, is refused too.
  if (!(request.sample_rate >= 1.0) || !(request.seconds > 0.0) || !(request.frequency > 0.0) ||
      !(request.seconds <= 86400.0)) {
    *error = "the signal needs a positive rate, length and frequency";
    return false;
  }
  const double frame_count = llround(request.seconds * request.sample_rate);
  if (!(frame_count <= static_cast<double>(kMaxSignalFrames))) {
    *error = "the signal is too long: " + std::to_string(static_cast<long long>(frame_count)) +
             " frames (--length × --rate), at most " + std::to_string(kMaxSignalFrames);
    return false;
  }
  const size_t frames = static_cast<size_t>(frame_count);
  // The zeros matter to Pluck, which adds into the buffer and does not reach every frame. The old
  // contents are gone even if the kind then proves unknown.
  samples->assign(frames, 0.0f);
  if (request.kind == "pluck") {
    Pluck(request, samples);
  } else if (request.kind == "hits") {
    Hits(request, samples);
  } else if (request.kind == "sine") {
    for (size_t k = 0; k < frames; ++k) {
      (*samples)[k] = static_cast<float>(
          request.amplitude * sin(2.0 * kPi * request.frequency * k / request.sample_rate));
    }
  } else if (request.kind == "ramp") {
    for (size_t k = 0; k < frames; ++k) {
      // Dividing by frames - 1 puts the last frame on `to`: five frames from 0 to 1 give 0, 0.25,
      // 0.5, 0.75 and 1. A single frame would divide by zero, so it takes `from`.
      const double position = frames > 1 ? static_cast<double>(k) / (frames - 1) : 0.0;
      (*samples)[k] = static_cast<float>(request.from + (request.to - request.from) * position);
    }
  } else {
    *error = "unknown signal \"" + request.kind + "\" (known: " + SignalKinds() + ")";
    return false;
  }
  return true;
}

} // namespace sehost
