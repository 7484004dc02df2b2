// Runs a patch block by block, as the host application runs its modules:
// instances in connection order, audio handed from output to input buffer,
// statuses reported by an output delivered to the connected inputs as pin
// updates at their clock, constants and timed changes on unconnected inputs,
// and sleep honoured (a sleeping instance is not called until an event is
// due for it, and is resumed first). docs/patch.md states the rules.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/sehost/engine/patch_graph.h"
#include "tools/sehost/plugin/module_info.h"

namespace sehost {

// Receives the patch's outputs in chunks of many blocks, channels interleaved.
class OutputSink {
public:
  virtual ~OutputSink() = default;
  virtual bool Write(size_t output, const float *interleaved, int64_t frames,
                     std::string *error) = 0;
};

// One thing an instance did or was told, for --trace.
struct TraceEntry {
  enum class Kind {
    Reported, // the module reported a status for its pin
    Received, // the host posted a pin update to the module
    Sleeps,   // the module asked to sleep
    Wakes,    // the host resumed it for a due event
    Other,    // any other call to the host
  };
  Kind kind;
  int32_t node;
  uint32_t block_start; // the clock of the block it happened in
  int32_t pin;          // Reported, Received; the opcode for Other
  int32_t status;       // Reported, Received; the index for Other
  uint32_t clock;       // Reported: the clock the module gave; Received, Wakes: the event's
  Endpoint from;        // Received: the upstream end, node -1 for the host's own updates
  int32_t value;        // Other: the call's value
};

struct EngineOptions {
  bool trace = false;
  // False: an instance that asks to sleep is called anyway (to measure what
  // sleep saves).
  bool sleep = true;
  // False: an instance's writes into an input buffer that others read go
  // unseen (to measure what watching them costs).
  bool watch_shared_inputs = true;
  std::function<void(int64_t frames_done)> progress; // after each block, when set
  std::function<bool()> interrupted;                 // checked after each block, when set
};

struct NodeSummary {
  int64_t blocks_run = 0;
  int64_t blocks_skipped = 0; // not called because the instance slept
  int64_t sleep_requests = 0;
};

class PatchEngine {
public:
  // The graph must outlive the engine; the engine opens its instances.
  PatchEngine(PatchGraph *graph, const EngineOptions &options);
  ~PatchEngine();

  // Works out the order, binds the buffers, opens the instances. False with
  // *error when the graph cannot run (a pin without variable, too many
  // buffers).
  bool Prepare(std::string *error);
  // Renders graph->frames frames into the sink.
  bool Run(OutputSink *sink, std::string *error);

  const std::vector<int32_t> &order() const { return order_; }
  // Connections that close a loop and so carry the block before.
  const std::vector<size_t> &delayed_connections() const { return delayed_; }
  const std::vector<NodeSummary> &summaries() const { return summaries_; }
  const std::vector<TraceEntry> &trace() const { return trace_; }
  int64_t trace_dropped() const { return trace_dropped_; }
  int64_t blocks() const { return blocks_; }

  // Caps that keep a module or a patch from growing the engine's memory.
  static constexpr size_t kMaxTraceEntries = 200000;
  static constexpr size_t kMaxQueuedEvents = 1 << 16; // per instance, beyond the patch's own
  static constexpr int64_t kMaxBufferBytes = int64_t(512) << 20;
  // Patches of up to this many instances give each audio buffer whole guard
  // zones (PinBuffers::kGuardFrames); larger ones the zones' near frames
  // only, since whole zones spread a block's buffers over three times the
  // memory pages and halve the speed of a chain of 4096.
  static constexpr size_t kMaxInstancesWithWholeGuards = 16;
  static constexpr int64_t kChunkFrames = 16384; // output frames handed to the sink at once
  static constexpr int64_t kMaxChunkBytes = int64_t(16) << 20; // all outputs' chunks together

private:
  struct Route;
  struct Pending;
  struct Feed;
  struct NodeState;
  bool Order(std::string *error);
  bool BindBuffers(std::string *error);
  void BindFeeds();
  bool AllocateBuffers(int64_t pin_bytes, int64_t source_bytes, std::string *error);
  void QueueStartEvents();
  void Queue(int32_t node, const Pending &pending);
  void QueueSourceStatuses(int32_t node, int32_t pin, const Endpoint &from, const Feed *alone);
  void OnCall(int32_t node, const HostCall &call);
  bool RunNode(int32_t node, int64_t start, int32_t frames, std::string *error);
  bool RunBlocks(OutputSink *sink, std::string *error);
  void CallModule(int32_t node, int32_t frames);
  void FindSharedInputs();
  bool CheckSharedInputs(int32_t node, int64_t start, std::string *error);
  void FillFeeds(NodeState &state, int32_t from, int32_t to);
  void FillSum(const Feed &feed, float *buffer, int32_t from, int32_t to);
  int32_t SumStatus(Feed &feed, const Pending &pending);
  void Record(const TraceEntry &entry);
  std::string Who(int32_t node) const; // "instance 'echo'", or "the module" for render
  std::string Feeder(int32_t node, int32_t pin) const; // "the output 'Out' of instance 'up'"
  bool EmitOutputs(OutputSink *sink, int32_t frames, bool flush, std::string *error);

  PatchGraph *graph_;
  EngineOptions options_;
  std::vector<int32_t> order_;
  std::vector<size_t> delayed_;
  std::vector<NodeState> nodes_;
  std::vector<std::vector<float>> source_buffers_; // by source: one block, interleaved
  std::vector<std::vector<float>> chunks_;         // by output: kChunkFrames, interleaved
  int64_t chunk_fill_ = 0;
  int64_t chunk_capacity_ = kChunkFrames;
  std::vector<int32_t> parties_; // by node: "instance 'echo' (se_echoline.so)", -1 for render
  std::vector<NodeSummary> summaries_;
  std::vector<TraceEntry> trace_;
  int64_t trace_dropped_ = 0;
  int64_t blocks_ = 0;
  int32_t guard_frames_ = PinBuffers::kGuardFrames; // of every audio buffer
  uint32_t block_start_ = 0;
  int32_t running_node_ = -1;
  std::string call_error_;
  bool out_of_memory_ = false; // while answering a module's call
};

} // namespace sehost
