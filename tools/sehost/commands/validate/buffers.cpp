/*
 * Finds a module's stray reads and writes by filling memory with known bit patterns and looking
 * for them afterwards. Bind lays out a region per audio pin as canary, samples, canary. Around
 * each block, BeforeBlock marks the outputs and copies the inputs, the module renders, and
 * AfterBlock compares and then restores the canaries; both take the same frame count, which must
 * not exceed the one given to Bind. CanaryInput goes from a value found in an output back to the
 * input it came from.
 */
#include "tools/sehost/commands/validate/buffers.h"

#include <string.h>

namespace sehost {

namespace {

// Room for 1024 floats on each side, so damage is measured up to 1024 frames away.
constexpr size_t kCanaryBytes = 4096;
// A NaN no arithmetic produces; its low byte names the pin, so that a NaN
// read past the end of an input and carried to an output tells which.
constexpr uint32_t kCanaryBits = 0x7FA5A500u;
constexpr uint32_t kSentinelBits = 0x7F80DEADu; // a signalling NaN

// Writes integers, since passing a signalling NaN through a floating-point register can quiet it
// and change its bits.
void Fill(void *at, uint32_t bits, size_t words) {
  uint32_t *word = static_cast<uint32_t *>(at);
  for (size_t k = 0; k < words; ++k) {
    word[k] = bits;
  }
}

std::string Frames(int64_t count) {
  return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

std::string Range(int32_t first, int32_t last) {
  return first == last ? "frame " + std::to_string(first)
                       : "frames " + std::to_string(first) + "-" + std::to_string(last);
}

} // namespace

void FillSentinel(float *samples, size_t count) { Fill(samples, kSentinelBits, count); }

// Compared as bits, because a NaN is unequal even to itself.
bool IsSentinel(float sample) {
  uint32_t bits;
  memcpy(&bits, &sample, sizeof bits);
  return bits == kSentinelBits;
}

// Rebinding releases the earlier regions, so addresses handed out before are no longer valid.
void GuardedPins::Bind(const std::vector<PinInfo> &pins, int32_t frames) {
  frames_ = frames;
  pins_.clear();
  pins_.resize(pins.size());
  for (size_t i = 0; i < pins.size(); ++i) {
    PinBuffer &buffer = pins_[i];
    buffer.name = pins[i].name;
    buffer.output = pins[i].direction == DirOutput;
    // Pin 3 gets 0x7FA5A503; pins 256 apart share a pattern.
    buffer.canary = kCanaryBits | (static_cast<uint32_t>(i) & 0xFFu);
    // The entry stays, with null samples, so that pins_ can still be indexed by pin number.
    if (pins[i].datatype != DataAudio || !pins[i].variable) {
      continue;
    }
    // 512 frames take 2 * 4096 + 2048 = 10240 bytes.
    const size_t bytes = 2 * kCanaryBytes + static_cast<size_t>(frames) * sizeof(float);
    buffer.region.reset(new GuardedRegion(bytes));
    if (!buffer.region->data()) {
      buffer.region.reset();
      continue;
    }
    Fill(buffer.region->data(), buffer.canary, bytes / 4);
    buffer.samples = reinterpret_cast<float *>(buffer.region->data() + kCanaryBytes);
    memset(buffer.samples, 0, static_cast<size_t>(frames) * sizeof(float));
    memcpy(pins[i].variable, &buffer.samples, sizeof buffer.samples);
  }
}

float *GuardedPins::Buffer(int32_t pin) {
  if (pin < 0 || static_cast<size_t>(pin) >= pins_.size()) {
    return nullptr;
  }
  return pins_[pin].samples;
}

void GuardedPins::BeforeBlock(int32_t frames) {
  for (PinBuffer &buffer : pins_) {
    if (!buffer.samples) {
      continue;
    }
    if (buffer.output) {
      // Fills the whole buffer, beyond a short block too, so that AfterBlock can see writes
      // between `frames` and frames_.
      Fill(buffer.samples, kSentinelBits, static_cast<size_t>(frames_));
    } else {
      buffer.input_copy.assign(buffer.samples, buffer.samples + frames);
    }
  }
}

std::string GuardedPins::AfterBlock(int32_t frames, unsigned kinds, Fault *found) {
  std::string fault;
  // Keeps the first fault of a wanted kind; unwanted ones are dropped and do not hide a later one.
  auto note = [&](Fault kind, const std::string &text) {
    if (fault.empty() && (kinds & kind) != 0) {
      fault = text;
      if (found) {
        *found = kind;
      }
    }
  };
  for (PinBuffer &buffer : pins_) {
    if (!buffer.samples) {
      continue;
    }
    const uint32_t *words = reinterpret_cast<const uint32_t *>(buffer.region->data());
    const size_t canary_words = kCanaryBytes / 4;
    const size_t total = buffer.region->size() / 4;
    const size_t tail = canary_words + static_cast<size_t>(frames_);
    size_t before = 0; // farthest frame written before the buffer, counted from it
    size_t after = 0;  // farthest frame written past it
    // Scans from the outer edge inwards, so the first changed word is the farthest: word 1020 of
    // 1024 means 4 frames before the start.
    for (size_t k = 0; k < canary_words; ++k) {
      if (words[k] != buffer.canary) {
        before = canary_words - k;
        break;
      }
    }
    for (size_t k = total; k > tail; --k) {
      if (words[k - 1] != buffer.canary) {
        after = k - tail;
        break;
      }
    }
    // Restored before anything is reported, so the same damage does not show again after the next
    // block.
    Fill(buffer.region->data(), buffer.canary, canary_words);
    Fill(buffer.region->data() + kCanaryBytes + frames_ * sizeof(float), buffer.canary,
         total - tail);
    // The farthest frame written outside the block, past its end or before its start.
    int64_t past = after ? static_cast<int64_t>(frames_ - frames) + static_cast<int64_t>(after) : 0;
    // Looks inside the buffer when the canary behind it is intact. With 512 frames bound and a
    // block of 500, a write at frame 503 gives 4 frames past the end; two damaged canary words
    // would have given 12 + 2 = 14.
    for (int32_t k = frames_ - 1; buffer.output && past == 0 && k >= frames; --k) {
      uint32_t bits;
      memcpy(&bits, &buffer.samples[k], sizeof bits);
      if (bits != kSentinelBits) {
        past = k - frames + 1;
      }
    }
    if (before) {
      note(kOutside, "wrote " + Frames(static_cast<int64_t>(before)) +
                         " before the start of the block in the buffer of pin \"" + buffer.name +
                         "\"");
    } else if (past) {
      note(kOutside, "wrote " + Frames(past) +
                         " past the end of the block in the buffer of pin \"" + buffer.name + "\"");
    }
    if (buffer.output) {
      int32_t first = -1;
      int32_t last = -1;
      for (int32_t k = 0; k < frames; ++k) {
        uint32_t bits;
        memcpy(&bits, &buffer.samples[k], sizeof bits);
        if (bits == kSentinelBits) {
          first = first < 0 ? k : first;
          last = k;
        }
      }
      if (first >= 0 && first == 0 && last == frames - 1) {
        note(kUnwritten,
             "Output " + Range(first, last) + " of pin \"" + buffer.name + "\" were never written");
      } else if (first >= 0) {
        // Some frames written, others not: a stretch rendered at the wrong place.
        note(kUnwritten, "Output " + Range(first, last) + " of pin \"" + buffer.name +
                             "\" were never written, though other frames of the block were");
        // `fault` may hold an earlier finding, so its text is checked before the kind is narrowed.
        if (found && *found == kUnwritten && fault.find("though other") != std::string::npos) {
          *found = kUnwrittenPart;
        }
      }
    } else {
      for (int32_t k = 0; k < frames; ++k) {
        // Compares bytes, so an unchanged NaN counts as equal.
        if (memcmp(&buffer.samples[k], &buffer.input_copy[k], sizeof(float)) != 0) {
          note(kInputWritten, "wrote into the buffer of input pin \"" + buffer.name + "\" (frame " +
                                  std::to_string(k) + "): inputs belong to the host");
          break;
        }
      }
    }
  }
  return fault;
}

std::string GuardedPins::CanaryInput(float value) const {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  // Clears the sign and quiet bits: 0xFFE5A503 becomes 0x7FA5A503, the canary of pin 3.
  bits &= 0x7FBFFFFFu; // either sign, quieted or not
  for (const PinBuffer &buffer : pins_) {
    if (buffer.samples && !buffer.output && bits == buffer.canary) {
      return buffer.name;
    }
  }
  return "";
}

} // namespace sehost
