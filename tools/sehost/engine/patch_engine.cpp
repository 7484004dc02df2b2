#include "tools/sehost/engine/patch_engine.h"

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <new>

#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

namespace {

// A value as the pin-update event carries it: float bits on audio and float
// pins, a whole number on the others.
int32_t EventValue(const PinInfo &pin, double value) {
  if (pin.datatype == DataFloat || pin.datatype == DataAudio) {
    return FloatBits(static_cast<float>(value));
  }
  if (!(value > -2147483648.0 && value < 2147483648.0)) {
    return 0;
  }
  return static_cast<int32_t>(value);
}

// A sum of a buffer's bits that any change of one sample (or a swap of two)
// alters: 32-bit lanes only, so that SSE2 runs it four samples at a time.
uint32_t BufferSum(const float *buffer, int32_t frames) {
  uint32_t sum = 0;
  uint32_t weight = 0;
  for (int32_t k = 0; k < frames; ++k) {
    uint32_t bits;
    memcpy(&bits, &buffer[k], sizeof bits);
    sum += bits ^ weight;
    weight += 2654435761u;
  }
  return sum;
}

std::string MiB(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

// Runs `allocate`; false with a message naming what it allocates when memory
// runs out: sehost's own failure, not a module's.
template <typename Allocate>
bool Allocating(const char *what, int64_t bytes, std::string *error, Allocate allocate) {
  try {
    allocate();
    return true;
  } catch (const std::bad_alloc &) {
    *error = std::string("out of memory allocating ") + what + " (" + MiB(bytes) + ")";
    return false;
  }
}

} // namespace

// Where a status reported for an output goes.
struct PatchEngine::Route {
  int32_t node;
  int32_t pin;
  bool delayed; // over a connection that closes a loop: one block later
  Endpoint from;
};

// A pin update waiting for its block.
struct PatchEngine::Pending {
  enum class Action {
    Status,    // a status from upstream: posted as it is
    Constant,  // the input takes a new constant from its frame on
    SourceEnd, // the source feeding the input ended: 0 from here, unless replaced
  };
  int64_t frame;
  int32_t pin;
  int32_t status;
  Action action;
  double value;
  Endpoint from;
};

// One feeder of a summed input, and the last status it sent.
struct SumTerm {
  Endpoint from;
  float gain;
  int32_t status; // -1 until the feeder sends one
};

// What fills the buffer of an input: nothing (a module output's buffer is
// the input's), a constant, a source's channel, or the sum of its feeders.
struct PatchEngine::Feed {
  enum class Kind { None, Constant, Source, Module, Sum };
  Kind kind = Kind::None;
  float constant = 0.0f;
  int32_t source = -1;
  int32_t channel = 0;
  float gain = 1.0f;          // Source
  int32_t fills_left = 1;     // blocks still to fill with the constant (it changed)
  std::vector<SumTerm> terms; // Sum, in the order of the connections
};

// An input whose buffer is an upstream output that others read too: its sum
// before the instance's block tells whether the instance wrote into it.
struct SharedInput {
  int32_t pin;
  const float *buffer; // the upstream output's
  Endpoint from;
  uint32_t sum;
};

struct PatchEngine::NodeState {
  PinBuffers buffers;
  std::vector<SharedInput> shared_inputs;
  std::vector<Feed> feeds;                // by pin
  std::vector<std::vector<Route>> routes; // by output pin
  // By output pin: the frame and the status it last sent (-1: none yet).
  std::vector<std::pair<int64_t, int32_t>> sent;
  std::vector<int32_t> audio_outputs;
  std::vector<Pending> pending; // sorted by frame, stable
  size_t head = 0;
  size_t queue_limit = 0;
  std::vector<SeEvent> events; // the block's, posted together
  SleepingBlocks sleeping;
  bool held = false; // outputs already hold their last value
  int32_t last_frames = 0;
  int64_t clock = 0; // the frame the instance has rendered up to
};

PatchEngine::PatchEngine(PatchGraph *graph, const EngineOptions &options)
    : graph_(graph), options_(options) {}

PatchEngine::~PatchEngine() {
  for (ModuleNode &node : graph_->modules) {
    if (node.instance) {
      node.instance->set_handler(nullptr);
    }
  }
}

bool PatchEngine::Prepare(std::string *error) {
  nodes_.clear();
  nodes_.resize(graph_->modules.size());
  summaries_.assign(graph_->modules.size(), NodeSummary());
  if (!Order(error) || !BindBuffers(error)) {
    return false;
  }
  QueueStartEvents();
  FindSharedInputs();
  ForgetModuleParties();
  parties_.assign(graph_->modules.size(), -1);
  for (int32_t n : order_) {
    const ModuleNode &node = graph_->modules[n];
    if (!node.name.empty()) {
      parties_[n] = RegisterModuleParty(
          (Who(n) + " (" + std::filesystem::path(node.library->path()).filename().string() + ")")
              .c_str());
    }
    Instance &instance = *graph_->modules[n].instance;
    instance.set_recording(false);
    instance.set_handler([this, n](const HostCall &call, int32_t *) {
      // No exception goes back into the module: sehost's own failure ends the render.
      try {
        OnCall(n, call);
      } catch (const std::bad_alloc &) {
        out_of_memory_ = true;
      }
      return false; // answered as usual
    });
  }
  for (int32_t n : order_) {
    Instance &instance = *graph_->modules[n].instance;
    NameModuleParty(parties_[n]);
    running_node_ = n;
    {
      ModuleEntry entry("DispatchSetSampleRate");
      instance.SetSampleRate(static_cast<float>(graph_->sample_rate));
    }
    {
      ModuleEntry entry("DispatchSetBlockSize");
      instance.SetBlockSize(graph_->block_size);
    }
    {
      ModuleEntry entry("DispatchOpen");
      instance.Open();
    }
    running_node_ = -1;
  }
  NameModuleParty(-1);
  if (!call_error_.empty()) {
    *error = call_error_;
    return false;
  }
  return true;
}

// Each instance runs after the instances that feed it. Taking the instances
// in the patch's order, the feeders of each are placed first, depth first, in
// the order of their connections; a connection back to an instance still
// being placed closes a loop, and carries the block before.
bool PatchEngine::Order(std::string *) {
  const size_t count = graph_->modules.size();
  std::vector<std::vector<size_t>> into(count);
  for (size_t c = 0; c < graph_->connections.size(); ++c) {
    const Connection &connection = graph_->connections[c];
    if (!connection.from.source) {
      into[connection.to.node].push_back(c);
    }
  }
  enum Mark : uint8_t { kNew, kPlacing, kPlaced };
  std::vector<uint8_t> mark(count, kNew);
  std::vector<bool> delayed(graph_->connections.size(), false);
  // Depth first without recursion: a stack of (node, next connection).
  std::vector<std::pair<int32_t, size_t>> stack;
  for (size_t start = 0; start < count; ++start) {
    if (mark[start] != kNew) {
      continue;
    }
    stack.push_back({static_cast<int32_t>(start), 0});
    mark[start] = kPlacing;
    while (!stack.empty()) {
      auto &top = stack.back();
      const int32_t node = top.first;
      if (top.second < into[node].size()) {
        const size_t c = into[node][top.second++];
        const int32_t upstream = graph_->connections[c].from.node;
        if (mark[upstream] == kPlacing) {
          delayed[c] = true;
        } else if (mark[upstream] == kNew) {
          mark[upstream] = kPlacing;
          stack.push_back({upstream, 0});
        }
        continue;
      }
      mark[node] = kPlaced;
      order_.push_back(node);
      stack.pop_back();
    }
  }
  for (size_t c = 0; c < delayed.size(); ++c) {
    if (delayed[c]) {
      delayed_.push_back(c);
    }
  }
  // Routes of statuses, by upstream output pin, in the order of the connections.
  for (size_t n = 0; n < count; ++n) {
    nodes_[n].routes.resize(graph_->modules[n].pins.size());
    nodes_[n].sent.assign(graph_->modules[n].pins.size(), {-1, -1});
  }
  for (size_t c = 0; c < graph_->connections.size(); ++c) {
    const Connection &connection = graph_->connections[c];
    if (!connection.from.source) {
      nodes_[connection.from.node].routes[connection.from.pin].push_back(
          {connection.to.node, connection.to.pin, delayed[c], connection.from});
    }
  }
  return true;
}

bool PatchEngine::BindBuffers(std::string *error) {
  const int32_t block = graph_->block_size;
  int64_t audio_pins = 0;
  for (const ModuleNode &node : graph_->modules) {
    audio_pins += std::count_if(node.pins.begin(), node.pins.end(), IsAudio);
  }
  int64_t source_channels = 0;
  for (const SourceNode &source : graph_->sources) {
    source_channels += source.stream->channels();
  }
  guard_frames_ = graph_->modules.size() <= kMaxInstancesWithWholeGuards
                      ? PinBuffers::kGuardFrames
                      : PinBuffers::kNearGuardFrames;
  const int64_t pin_bytes = audio_pins * (block + 2 * guard_frames_) * int64_t(sizeof(float));
  const int64_t source_bytes = source_channels * block * int64_t(sizeof(float));
  if (pin_bytes + source_bytes > kMaxBufferBytes) {
    *error = "the patch's " + std::to_string(audio_pins) + " audio pins and " +
             std::to_string(source_channels) + " source channels need more than " +
             "512 MiB of buffers at blocks of " + std::to_string(block) + " frames";
    return false;
  }
  // Every pin a connection or an output uses needs a variable for its buffer.
  auto need_variable = [&](const Endpoint &end, std::string *message) {
    const ModuleNode &node = graph_->modules[end.node];
    const PinInfo &pin = node.pins[end.pin];
    if (pin.variable) {
      return true;
    }
    *message = Who(end.node) + " gives no variable for its pin \"" + pin.name +
               "\": the host cannot hand it a buffer";
    return false;
  };
  for (const Connection &connection : graph_->connections) {
    if ((!connection.from.source && !need_variable(connection.from, error)) ||
        !need_variable(connection.to, error)) {
      return false;
    }
  }
  for (const PatchOutput &output : graph_->outputs) {
    for (const Endpoint &channel : output.channels) {
      if (!channel.source && !need_variable(channel, error)) {
        return false;
      }
    }
  }
  if (!AllocateBuffers(pin_bytes, source_bytes, error)) {
    return false;
  }
  for (size_t n = 0; n < graph_->modules.size(); ++n) {
    const ModuleNode &node = graph_->modules[n];
    NodeState &state = nodes_[n];
    state.feeds.assign(node.pins.size(), Feed());
    for (const PinInfo &pin : node.pins) {
      if (!IsAudio(pin) || !pin.variable) {
        continue;
      }
      if (IsInput(pin)) {
        Feed &feed = state.feeds[pin.index];
        feed.kind = Feed::Kind::Constant;
        feed.constant = static_cast<float>(node.constants[pin.index]);
      } else {
        state.audio_outputs.push_back(pin.index);
      }
    }
  }
  BindFeeds();
  // Chunks of kChunkFrames, fewer when the outputs have many channels: at
  // most kMaxChunkBytes for all of them, and never less than a block.
  int64_t output_channels = 0;
  for (const PatchOutput &output : graph_->outputs) {
    output_channels += static_cast<int64_t>(output.channels.size());
  }
  chunk_capacity_ = std::min<int64_t>(
      kChunkFrames, kMaxChunkBytes / (std::max<int64_t>(output_channels, 1) * sizeof(float)));
  chunk_capacity_ = std::max<int64_t>(chunk_capacity_, block);
  const int64_t chunk = chunk_capacity_;
  return Allocating(
      "the output buffers", chunk * output_channels * int64_t(sizeof(float)), error, [&] {
        chunks_.resize(graph_->outputs.size());
        for (size_t o = 0; o < graph_->outputs.size(); ++o) {
          chunks_[o].assign(static_cast<size_t>(chunk) * graph_->outputs[o].channels.size(), 0.0f);
        }
      });
}

// An input with one connection from a module output at gain 1 reads that
// output's buffer: no copy. One from a source gets the source's channel
// copied in; any other connected input is summed into its own buffer.
void PatchEngine::BindFeeds() {
  std::vector<std::vector<int32_t>> feeders(graph_->modules.size());
  for (size_t n = 0; n < graph_->modules.size(); ++n) {
    feeders[n].assign(graph_->modules[n].pins.size(), 0);
  }
  for (const Connection &connection : graph_->connections) {
    ++feeders[connection.to.node][connection.to.pin];
  }
  for (const Connection &connection : graph_->connections) {
    Feed &feed = nodes_[connection.to.node].feeds[connection.to.pin];
    const float gain = static_cast<float>(connection.gain);
    if (feeders[connection.to.node][connection.to.pin] > 1 ||
        (!connection.from.source && connection.gain != 1.0)) {
      feed.kind = Feed::Kind::Sum;
      feed.terms.push_back({connection.from, gain, -1});
    } else if (connection.from.source) {
      // A control source's input is filled as a constant, which changes at its steps.
      const bool control = !graph_->sources[connection.from.node].steps.empty();
      feed.kind = control ? Feed::Kind::Constant : Feed::Kind::Source;
      feed.source = connection.from.node;
      feed.channel = connection.from.pin;
      feed.gain = gain;
    } else {
      // The upstream output buffer is the input's buffer: no copy.
      feed.kind = Feed::Kind::Module;
      float *address = nodes_[connection.from.node].buffers.Buffer(connection.from.pin);
      memcpy(graph_->modules[connection.to.node].pins[connection.to.pin].variable, &address,
             sizeof address);
    }
  }
}

// The pins' and the sources' buffers, one block each.
bool PatchEngine::AllocateBuffers(int64_t pin_bytes, int64_t source_bytes, std::string *error) {
  const int32_t block = graph_->block_size;
  const bool bound = Allocating("the pins' buffers", pin_bytes, error, [&] {
    for (size_t n = 0; n < graph_->modules.size(); ++n) {
      nodes_[n].buffers.Bind(graph_->modules[n].pins, block, guard_frames_);
    }
  });
  return bound && Allocating("the sources' buffers", source_bytes, error, [&] {
           source_buffers_.resize(graph_->sources.size());
           for (size_t s = 0; s < graph_->sources.size(); ++s) {
             source_buffers_[s].assign(
                 static_cast<size_t>(block) *
                     static_cast<size_t>(graph_->sources[s].stream->channels()),
                 0.0f);
           }
         });
}

// What the host knows before the first block: the constants of unconnected
// inputs (steady, at clock 0), the sources' streams (streaming from 0, a
// change to 0 where a source ends) and the patch's timed changes.
void PatchEngine::QueueStartEvents() {
  for (size_t n = 0; n < graph_->modules.size(); ++n) {
    const ModuleNode &node = graph_->modules[n];
    NodeState &state = nodes_[n];
    for (const PinInfo &pin : node.pins) {
      if (!IsInput(pin)) {
        continue;
      }
      const Feed &feed = state.feeds[pin.index];
      if (feed.kind == Feed::Kind::Source) {
        state.pending.push_back({0, pin.index, StatusStreaming, Pending::Action::Status,
                                 node.constants[pin.index], Endpoint()});
      } else if (feed.kind == Feed::Kind::Sum) {
        for (const SumTerm &term : feed.terms) {
          if (term.from.source) {
            QueueSourceStatuses(static_cast<int32_t>(n), pin.index, term.from, nullptr);
          }
        }
      } else if (feed.kind == Feed::Kind::Constant && feed.source >= 0) {
        const Endpoint from = {true, feed.source, feed.channel};
        QueueSourceStatuses(static_cast<int32_t>(n), pin.index, from, &feed);
      } else if (feed.kind != Feed::Kind::Module) {
        state.pending.push_back({0, pin.index, StatusSteady, Pending::Action::Constant,
                                 node.constants[pin.index], Endpoint()});
      }
    }
  }
  for (const Connection &connection : graph_->connections) {
    if (!connection.from.source) {
      continue;
    }
    const int64_t end = graph_->sources[connection.from.node].stream->frames();
    if (end < graph_->frames) {
      nodes_[connection.to.node].pending.push_back({end, connection.to.pin, StatusChangedOnce,
                                                    Pending::Action::SourceEnd, 0.0,
                                                    connection.from});
    }
  }
  for (const TimedChange &change : graph_->changes) {
    nodes_[change.node].pending.push_back({change.frame, change.pin, StatusChangedOnce,
                                           Pending::Action::Constant, change.value, Endpoint()});
  }
  for (NodeState &state : nodes_) {
    std::stable_sort(state.pending.begin(), state.pending.end(),
                     [](const Pending &a, const Pending &b) { return a.frame < b.frame; });
    state.queue_limit = state.pending.size() + kMaxQueuedEvents;
    state.events.reserve(256);
  }
}

// What a source tells an input: a signal streams from clock 0; a control
// source is steady at clock 0 and has changed once at each of its steps,
// each a new constant (times the gain) for an input it fills alone.
void PatchEngine::QueueSourceStatuses(int32_t node, int32_t pin, const Endpoint &from,
                                      const Feed *alone) {
  std::vector<Pending> &pending = nodes_[node].pending;
  const std::vector<SourceStep> &steps = graph_->sources[from.node].steps;
  if (steps.empty()) {
    pending.push_back({0, pin, StatusStreaming, Pending::Action::Status, 0.0, from});
    return;
  }
  for (size_t k = 0; k < steps.size(); ++k) {
    const int32_t status = k == 0 ? StatusSteady : StatusChangedOnce;
    if (alone) {
      const float value = static_cast<float>(steps[k].value) * alone->gain;
      pending.push_back({steps[k].frame, pin, status, Pending::Action::Constant, value, from});
    } else {
      pending.push_back({steps[k].frame, pin, status, Pending::Action::Status, 0.0, from});
    }
  }
}

void PatchEngine::Queue(int32_t node, const Pending &pending) {
  NodeState &state = nodes_[node];
  if (state.pending.size() - state.head >= state.queue_limit) {
    if (call_error_.empty()) {
      call_error_ = Who(node) + " was sent more than " + std::to_string(kMaxQueuedEvents) +
                    " statuses that are not due yet";
    }
    return;
  }
  auto later = std::upper_bound(state.pending.begin() + static_cast<std::ptrdiff_t>(state.head),
                                state.pending.end(), pending.frame,
                                [](int64_t frame, const Pending &p) { return frame < p.frame; });
  state.pending.insert(later, pending);
}

std::string PatchEngine::Who(int32_t node) const {
  const std::string &name = graph_->modules[node].name;
  return name.empty() ? "the module" : "instance '" + name + "'";
}

void PatchEngine::Record(const TraceEntry &entry) {
  if (trace_.size() < kMaxTraceEntries) {
    trace_.push_back(entry);
  } else {
    ++trace_dropped_;
  }
}

// A call from instance `node`: a reported status travels to every input
// connected to that output, at its clock (a block later over a loop), never
// before the clock the receiving instance has reached.
void PatchEngine::OnCall(int32_t node, const HostCall &call) {
  NodeState &state = nodes_[node];
  const uint32_t block_start = graph_->modules[node].instance->sample_clock();
  if (options_.trace) {
    TraceEntry entry = {TraceEntry::Kind::Other,
                        node,
                        block_start,
                        call.opcode,
                        call.index,
                        0,
                        Endpoint(),
                        call.value};
    if (call.opcode == HostPinStatus) {
      entry = {TraceEntry::Kind::Reported,
               node,
               block_start,
               call.index,
               call.value,
               static_cast<uint32_t>(call.ptr),
               Endpoint(),
               0};
    } else if (call.opcode == HostRequestSleep) {
      entry.kind = TraceEntry::Kind::Sleeps;
    }
    Record(entry);
  }
  if (call.opcode != HostPinStatus || call.index < 0 ||
      static_cast<size_t>(call.index) >= state.routes.size()) {
    return;
  }
  // The clock as a frame: relative to the block the instance is in, so that
  // a clock that lies behind it (or is garbage) cannot move time back.
  const uint32_t offset = static_cast<uint32_t>(call.ptr) - block_start;
  const int64_t frame = state.clock + (offset < 0x80000000u ? offset : 0);
  // The same status again at the same frame tells the inputs nothing new.
  std::pair<int64_t, int32_t> &sent = state.sent[call.index];
  if (sent.first == frame && sent.second == call.value) {
    return;
  }
  sent = {frame, call.value};
  for (const Route &route : state.routes[call.index]) {
    const int64_t at =
        std::max(frame + (route.delayed ? graph_->block_size : 0), nodes_[route.node].clock);
    Queue(route.node, {at, route.pin, call.value, Pending::Action::Status, 0.0, route.from});
  }
}

// A summed input receives the highest status of its feeders: it streams
// while one of them streams, and is steady only while all of them are.
int32_t PatchEngine::SumStatus(Feed &feed, const Pending &pending) {
  int32_t highest = -1;
  for (SumTerm &term : feed.terms) {
    const Endpoint &from = term.from;
    if (from.source == pending.from.source && from.node == pending.from.node &&
        from.pin == pending.from.pin) {
      term.status =
          pending.action == Pending::Action::SourceEnd ? StatusChangedOnce : pending.status;
    }
    highest = std::max(highest, term.status);
  }
  return highest;
}

// A summed input's buffer: its feeders' samples times their gains, added in
// the order of the connections.
void PatchEngine::FillSum(const Feed &feed, float *buffer, int32_t from, int32_t to) {
  for (size_t t = 0; t < feed.terms.size(); ++t) {
    const SumTerm &term = feed.terms[t];
    const float *samples;
    size_t stride = 1;
    if (term.from.source) {
      stride = static_cast<size_t>(graph_->sources[term.from.node].stream->channels());
      samples = source_buffers_[term.from.node].data() + term.from.pin;
    } else {
      samples = nodes_[term.from.node].buffers.Buffer(term.from.pin);
    }
    for (int32_t k = from; k < to; ++k) {
      const float sample = samples[static_cast<size_t>(k) * stride] * term.gain;
      buffer[k] = t == 0 ? sample : buffer[k] + sample;
    }
  }
}

void PatchEngine::FillFeeds(NodeState &state, int32_t from, int32_t to) {
  if (from >= to) {
    return;
  }
  for (size_t pin = 0; pin < state.feeds.size(); ++pin) {
    const Feed &feed = state.feeds[pin];
    if (feed.kind == Feed::Kind::Source) {
      float *buffer = state.buffers.Buffer(static_cast<int32_t>(pin));
      const std::vector<float> &samples = source_buffers_[feed.source];
      const size_t channels = static_cast<size_t>(graph_->sources[feed.source].stream->channels());
      for (int32_t k = from; k < to; ++k) {
        const float sample = samples[static_cast<size_t>(k) * channels + feed.channel];
        buffer[k] = feed.gain == 1.0f ? sample : sample * feed.gain;
      }
    } else if (feed.kind == Feed::Kind::Sum) {
      FillSum(feed, state.buffers.Buffer(static_cast<int32_t>(pin)), from, to);
    } else if (feed.kind == Feed::Kind::Constant && feed.fills_left > 0) {
      std::fill(state.buffers.Buffer(static_cast<int32_t>(pin)) + from,
                state.buffers.Buffer(static_cast<int32_t>(pin)) + to, feed.constant);
    }
  }
}

bool PatchEngine::RunNode(int32_t n, int64_t start, int32_t frames, std::string *error) {
  NodeState &state = nodes_[n];
  ModuleNode &node = graph_->modules[n];
  Instance &instance = *node.instance;
  const int64_t end = start + frames;
  state.events.clear();
  const size_t trace_mark = trace_.size();
  int32_t filled = 0;
  for (; state.head < state.pending.size() && state.pending[state.head].frame < end; ++state.head) {
    const Pending &pending = state.pending[state.head];
    const PinInfo &pin = node.pins[pending.pin];
    Feed &feed = state.feeds[pending.pin];
    int32_t status = pending.status;
    if (feed.kind == Feed::Kind::Sum) {
      status = SumStatus(feed, pending);
    } else if (pending.action == Pending::Action::SourceEnd && feed.kind != Feed::Kind::Source) {
      continue; // a timed change already replaced the stream
    }
    double value = pending.value;
    if (pending.action != Pending::Action::Status && feed.kind != Feed::Kind::Sum) {
      const int32_t at = static_cast<int32_t>(pending.frame - start);
      FillFeeds(state, filled, at);
      filled = at;
      if (feed.kind != Feed::Kind::None) {
        feed.kind = Feed::Kind::Constant;
        feed.constant = static_cast<float>(value);
        feed.fills_left = 2; // the rest of this block, then the next one whole
      }
    }
    const SeEvent event = MakePinUpdate(static_cast<uint32_t>(pending.frame), pending.pin, status,
                                        EventValue(pin, value));
    state.events.push_back(event);
    if (options_.trace) {
      Record({TraceEntry::Kind::Received, n, instance.sample_clock(), pending.pin, status,
              event.time_stamp, pending.from, 0});
    }
  }
  if (state.head > 4096 && state.head * 2 > state.pending.size()) {
    state.pending.erase(state.pending.begin(),
                        state.pending.begin() + static_cast<std::ptrdiff_t>(state.head));
    state.head = 0;
  }
  if (state.sleeping.asleep() && state.events.empty()) {
    // Not called: its outputs hold their last values.
    if (!state.held) {
      for (int32_t pin : state.audio_outputs) {
        float *buffer = state.buffers.Buffer(pin);
        std::fill(buffer, buffer + graph_->block_size, buffer[state.last_frames - 1]);
      }
      state.held = true;
    }
    state.sleeping.Run(instance, nullptr, 0, frames);
    ++summaries_[n].blocks_skipped;
    state.clock = end;
    return true;
  }
  if (state.sleeping.asleep() && options_.trace && trace_mark < trace_.size()) {
    // Woken before the block's events are posted.
    trace_.insert(trace_.begin() + static_cast<std::ptrdiff_t>(trace_mark),
                  {TraceEntry::Kind::Wakes, n, instance.sample_clock(), 0, 0,
                   state.events.front().time_stamp, Endpoint(), 0});
  }
  FillFeeds(state, filled, frames);
  for (Feed &feed : state.feeds) {
    feed.fills_left = std::max(feed.fills_left - 1, 0);
  }
  for (SharedInput &input : state.shared_inputs) {
    input.sum = BufferSum(input.buffer, graph_->block_size);
  }
  CallModule(n, frames);
  state.held = false;
  state.last_frames = frames;
  state.clock = end;
  ++summaries_[n].blocks_run;
  std::string pin;
  if (!state.buffers.CheckGuards(&pin)) {
    *error = Who(n) + " wrote outside its block in the buffer of pin \"" + pin +
             "\" (block at frame " + std::to_string(start) + ")";
    return false;
  }
  if (out_of_memory_) {
    *error = "out of memory queueing the statuses " + Who(n) + " reported";
    return false;
  }
  if (!call_error_.empty()) {
    *error = call_error_;
    return false;
  }
  return CheckSharedInputs(n, start, error);
}

// The instance's block: its Resume when it slept, its events and SubProcess,
// each the module's own code for the sandbox's report.
void PatchEngine::CallModule(int32_t n, int32_t frames) {
  NodeState &state = nodes_[n];
  Instance &instance = *graph_->modules[n].instance;
  NameModuleParty(parties_[n]);
  running_node_ = n;
  {
    ModuleEntry entry("SubProcess");
    if (options_.sleep) {
      state.sleeping.Run(instance, state.events.data(), state.events.size(), frames);
    } else {
      for (const SeEvent &event : state.events) {
        instance.AddEvent(event);
      }
      instance.Process(0, frames);
    }
  }
  running_node_ = -1;
}

// An input buffer is the upstream output's, no copy: an instance that writes
// into it changes what other instances (or the patch's outputs, or the sums
// of summed inputs) read. Only inputs whose buffer others read are watched,
// by a sum around the block; a summed input has a buffer of its own.
void PatchEngine::FindSharedInputs() {
  if (!options_.watch_shared_inputs) {
    return;
  }
  // The readers of each module output: the inputs it feeds and the patch's outputs.
  std::vector<std::vector<int32_t>> readers(graph_->modules.size());
  for (size_t n = 0; n < readers.size(); ++n) {
    readers[n].assign(graph_->modules[n].pins.size(), 0);
  }
  for (const Connection &connection : graph_->connections) {
    if (!connection.from.source) {
      ++readers[connection.from.node][connection.from.pin];
    }
  }
  for (const PatchOutput &output : graph_->outputs) {
    for (const Endpoint &channel : output.channels) {
      if (!channel.source) {
        ++readers[channel.node][channel.pin];
      }
    }
  }
  for (const Connection &connection : graph_->connections) {
    const Feed::Kind kind = nodes_[connection.to.node].feeds[connection.to.pin].kind;
    if (kind == Feed::Kind::Module && readers[connection.from.node][connection.from.pin] > 1) {
      nodes_[connection.to.node].shared_inputs.push_back(
          {connection.to.pin, nodes_[connection.from.node].buffers.Buffer(connection.from.pin),
           connection.from, 0});
    }
  }
}

bool PatchEngine::CheckSharedInputs(int32_t n, int64_t start, std::string *error) {
  for (const SharedInput &input : nodes_[n].shared_inputs) {
    if (BufferSum(input.buffer, graph_->block_size) != input.sum) {
      *error = Who(n) + " wrote into its input \"" + graph_->modules[n].pins[input.pin].name +
               "\" (block at frame " + std::to_string(start) + "), which is " +
               Feeder(input.from.node, input.from.pin) +
               " that others read too: a module must not write into its input buffers";
      return false;
    }
  }
  return true;
}

std::string PatchEngine::Feeder(int32_t node, int32_t pin) const {
  return "the output \"" + graph_->modules[node].pins[pin].name + "\" of " + Who(node);
}

bool PatchEngine::EmitOutputs(OutputSink *sink, int32_t frames, bool flush, std::string *error) {
  for (size_t o = 0; o < graph_->outputs.size(); ++o) {
    const std::vector<Endpoint> &channels = graph_->outputs[o].channels;
    const size_t count = channels.size();
    float *chunk = chunks_[o].data() + static_cast<size_t>(chunk_fill_) * count;
    for (size_t c = 0; c < count; ++c) {
      const Endpoint &end = channels[c];
      if (end.source) {
        const std::vector<float> &samples = source_buffers_[end.node];
        const size_t source_channels =
            static_cast<size_t>(graph_->sources[end.node].stream->channels());
        for (int32_t k = 0; k < frames; ++k) {
          chunk[k * count + c] = samples[static_cast<size_t>(k) * source_channels + end.pin];
        }
        continue;
      }
      const float *buffer = nodes_[end.node].buffers.Buffer(end.pin);
      for (int32_t k = 0; k < frames; ++k) {
        chunk[k * count + c] = buffer[k];
      }
    }
  }
  chunk_fill_ += frames;
  if (!flush && chunk_fill_ + graph_->block_size <= chunk_capacity_) {
    return true;
  }
  for (size_t o = 0; o < graph_->outputs.size(); ++o) {
    if (!sink->Write(o, chunks_[o].data(), chunk_fill_, error)) {
      return false;
    }
  }
  chunk_fill_ = 0;
  return true;
}

bool PatchEngine::Run(OutputSink *sink, std::string *error) {
  NameModulePlace("in the block at frame", 0);
  const bool ran = RunBlocks(sink, error);
  NameModuleParty(-1);
  NameModulePlace(nullptr);
  return ran;
}

bool PatchEngine::RunBlocks(OutputSink *sink, std::string *error) {
  const int32_t block = graph_->block_size;
  for (int64_t start = 0; start < graph_->frames; start += block) {
    const int32_t frames = static_cast<int32_t>(std::min<int64_t>(block, graph_->frames - start));
    NumberModulePlace(start);
    for (size_t s = 0; s < graph_->sources.size(); ++s) {
      graph_->sources[s].stream->Read(source_buffers_[s].data(), frames);
    }
    for (int32_t n : order_) {
      if (!RunNode(n, start, frames, error)) {
        return false;
      }
    }
    if (!EmitOutputs(sink, frames, start + frames >= graph_->frames, error)) {
      return false;
    }
    ++blocks_;
    if (options_.progress) {
      options_.progress(start + frames);
    }
    if (options_.interrupted && options_.interrupted()) {
      *error = "interrupted: nothing written";
      return false;
    }
  }
  for (size_t n = 0; n < graph_->modules.size(); ++n) {
    summaries_[n].sleep_requests = graph_->modules[n].instance->sleep_requests();
    std::string pin;
    if (!nodes_[n].buffers.CheckGuards(&pin, true)) {
      *error = Who(static_cast<int32_t>(n)) + " wrote outside its block in the buffer of pin \"" +
               pin + "\" (found after the last block)";
      return false;
    }
  }
  return true;
}

} // namespace sehost
