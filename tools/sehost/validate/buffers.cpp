/*
 * Gives each audio pin a buffer between two walls of a known bit pattern and finds out what a
 * block of processing wrote where it must not. Bind lays out the buffers and hands their addresses
 * over, BeforeBlock marks the outputs and copies the inputs, and AfterBlock compares. AfterBlock
 * relies on the marks and copies of a BeforeBlock with the same frame count, made after the inputs
 * were filled.
 */
#include "tools/sehost/validate/buffers.h"

#include <string.h>

namespace sehost {

namespace {

constexpr size_t kCanaryBytes = 4096;
constexpr uint32_t kCanaryBits = 0x7FA5A5A5u;   // a NaN no arithmetic produces
constexpr uint32_t kSentinelBits = 0x7F80DEADu; // a signalling NaN

void Fill(void *at, uint32_t bits, size_t words) {
  // The patterns are written and compared as integers: a NaN is unequal even to itself, and a
  // signalling one may change when it is moved as a float.
  uint32_t *word = static_cast<uint32_t *>(at);
  for (size_t k = 0; k < words; ++k) {
    word[k] = bits;
  }
}

std::string Range(int32_t first, int32_t last) {
  return first == last ? "frame " + std::to_string(first)
                       : "frames " + std::to_string(first) + "-" + std::to_string(last);
}

} // namespace

void GuardedPins::Bind(const std::vector<PinInfo> &pins, int32_t frames) {
  frames_ = frames;
  pins_.clear();
  // Every pin gets an entry, also one without a buffer, so that an index into pins_ is the pin's
  // number; null samples mark the ones to pass over.
  pins_.resize(pins.size());
  for (size_t i = 0; i < pins.size(); ++i) {
    PinBuffer &buffer = pins_[i];
    buffer.name = pins[i].name;
    buffer.output = pins[i].direction == DirOutput;
    if (pins[i].datatype != DataAudio || !pins[i].variable) {
      continue;
    }
    const size_t bytes = 2 * kCanaryBytes + static_cast<size_t>(frames) * sizeof(float);
    buffer.region.reset(new GuardedRegion(bytes));
    if (!buffer.region->data()) {
      buffer.region.reset();
      continue;
    }
    // The whole region takes the canary, then the middle is zeroed. For 64 frames that is 4096 +
    // 256 + 4096 bytes, with the samples starting at byte 4096.
    Fill(buffer.region->data(), kCanaryBits, bytes / 4);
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
      // Marks the full buffer and not just this block, so that AfterBlock also notices a write
      // beyond a short block.
      Fill(buffer.samples, kSentinelBits, static_cast<size_t>(frames_));
    } else {
      buffer.input_copy.assign(buffer.samples, buffer.samples + frames);
    }
  }
}

std::string GuardedPins::AfterBlock(int32_t frames, bool outputs) {
  std::string fault;
  for (PinBuffer &buffer : pins_) {
    if (!buffer.samples) {
      continue;
    }
    const uint32_t *words = reinterpret_cast<const uint32_t *>(buffer.region->data());
    const size_t canary_words = kCanaryBytes / 4;
    const size_t total = buffer.region->size() / 4;
    const size_t tail = canary_words + static_cast<size_t>(frames_);
    // Skips the samples: with 64 frames, k goes from word 1023 straight to 1088. Word 1023 is then
    // 1 frame before the block and word 1088 is 1 frame past it.
    for (size_t k = 0; k < total && fault.empty(); k = k + 1 == canary_words ? tail : k + 1) {
      if (words[k] != kCanaryBits) {
        const long long distance = k < canary_words ? static_cast<long long>(canary_words - k)
                                                    : static_cast<long long>(k - tail + 1);
        fault = "wrote " + std::to_string(distance) + " frames " +
                (k < canary_words ? "before" : "past") + " the block in the buffer of pin \"" +
                buffer.name + "\"";
      }
    }
    // Both walls are renewed before a fault is returned, so that the same damage is not reported
    // again after the next block.
    Fill(buffer.region->data(), kCanaryBits, canary_words);
    Fill(buffer.region->data() + kCanaryBytes + frames_ * sizeof(float), kCanaryBits,
         total - tail);
    if (!fault.empty()) {
      return fault;
    }
    // Frames past this block but inside the buffer count as outside too.
    for (int32_t k = frames; k < frames_ && buffer.output; ++k) {
      uint32_t bits;
      memcpy(&bits, &buffer.samples[k], sizeof bits);
      if (bits != kSentinelBits) {
        return "wrote frame " + std::to_string(k) + " of a block of " + std::to_string(frames) +
               " frames in the buffer of pin \"" + buffer.name + "\"";
      }
    }
    if (!buffer.output) {
      for (int32_t k = 0; k < frames; ++k) {
        // Compares bits, so an untouched NaN passes, while 0.0 replaced by -0.0 counts as a write.
        if (memcmp(&buffer.samples[k], &buffer.input_copy[k], sizeof(float)) != 0) {
          return "wrote into the buffer of input pin \"" + buffer.name + "\" (frame " +
                 std::to_string(k) + "): inputs belong to the host";
        }
      }
    } else if (outputs) {
      // A sentinel still in place means the frame was not written. The message spans the first to
      // the last such frame, so 3 and 7 alone read as "frames 3-7".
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
      if (first >= 0) {
        return "Output " + Range(first, last) + " of pin \"" + buffer.name +
               "\" were never written";
      }
    }
  }
  return "";
}

} // namespace sehost
