// A patch as the engine runs it: module instances with their pin tables,
// the sources that feed them, the connections between pins, the timed
// changes on unconnected inputs and the outputs to hand back. Everything is
// resolved (names to indices, times to frames, values to the pins' scale)
// before the first block, by the patch file's reader or by `render`.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/se_host.h"

namespace sehost {

// The host stamps each pin update with its 32-bit sample clock: the last
// frame a timed change can be posted at.
constexpr int64_t kLastClockFrame = 0xFFFFFFFFll;

// Samples of a source, read front to back. Past its end a source gives zeros.
class SourceStream {
public:
  virtual ~SourceStream() = default;
  virtual int channels() const = 0;
  virtual int64_t frames() const = 0;
  // The next `count` frames, channels interleaved.
  virtual void Read(float *interleaved, int64_t count) = 0;
};

// A value of a control source from its frame on.
struct SourceStep {
  int64_t frame;
  double value;
};

struct SourceNode {
  std::string name;
  std::unique_ptr<SourceStream> stream;
  // A control source (a constant, or steps), which is static between its
  // steps: the first at frame 0, in time order. Empty for a signal.
  std::vector<SourceStep> steps{};
};

struct ModuleNode {
  std::string name;
  std::shared_ptr<ModuleLibrary> library;
  std::unique_ptr<Instance> instance; // created, not yet opened
  std::vector<PinInfo> pins;
  std::vector<double> constants; // by pin: the value of an unconnected input
};

// One end of a connection: a module's pin, or a source's channel (from 0).
struct Endpoint {
  bool source = false;
  int32_t node = -1;
  int32_t pin = -1;
};

// An output (or a source channel) handed to an audio input of a module.
// Several connections into one input are summed, each times its gain.
struct Connection {
  Endpoint from;
  Endpoint to; // always a module's input
  double gain = 1.0;
};

// A new constant on an unconnected input, from its frame on.
struct TimedChange {
  int64_t frame;
  int32_t node;
  int32_t pin;
  double value;
};

// An output of the patch: one channel per module output pin.
struct PatchOutput {
  std::string name;
  std::vector<Endpoint> channels;
};

struct PatchGraph {
  double sample_rate = 44100.0;
  int32_t block_size = 64;
  int64_t frames = 0;
  std::vector<SourceNode> sources;
  std::vector<ModuleNode> modules;
  std::vector<Connection> connections;
  std::vector<TimedChange> changes; // in any order; kept stable by frame
  std::vector<PatchOutput> outputs;
};

} // namespace sehost
