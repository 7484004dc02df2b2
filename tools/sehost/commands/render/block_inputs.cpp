/*
 * Prepares a module's inputs for one block at a time: it fills the input buffers and returns the
 * pin events that belong to the block. Each feed supplies either a stream or a constant, and timed
 * changes switch between them at exact frames. Blocks must be asked for in order without gaps,
 * because the position in the changes and the streams only moves forward.
 */
#include "tools/sehost/commands/render/block_inputs.h"

#include "tools/sehost/cli/values.h"

namespace sehost {

namespace {

// Float and audio pins carry the float's bits in the integer field. Other pins get the value cut
// toward zero, so 2.7 becomes 2; NaN fails the comparison and gives 0.
int32_t EventValue(const PinInfo &pin, double value) {
  if (pin.datatype == DataFloat || pin.datatype == DataAudio) {
    return FloatBits(static_cast<float>(value));
  }
  if (!(value > -2147483648.0 && value < 2147483648.0)) {
    return 0;
  }
  return static_cast<int32_t>(value);
}

} // namespace

// Splits the block at each change, which relies on the changes being sorted by frame. With start
// 64 and 64 frames, a change at frame 100 gives at = 36: frames 0 to 35 keep the old value and 36
// to 63 get the new one. The returned events are valid until the next call.
const std::vector<SeEvent> &BlockInputs::Fill(int64_t start, int32_t frames) {
  events_.clear();
  ReadStreams(frames);
  int32_t filled = 0;
  while (next_change_ < plan_.changes.size() &&
         plan_.changes[next_change_].frame < start + frames) {
    const Change &change = plan_.changes[next_change_++];
    const int32_t at = static_cast<int32_t>(change.frame - start);
    FillFrames(filled, at);
    filled = at;
    SeEvent event;
    if (ApplyChange(change, &event)) {
      events_.push_back(event);
    }
  }
  FillFrames(filled, frames);
  return events_;
}

// Reads the streams' samples of the block.
void BlockInputs::ReadStreams(int32_t frames) {
  for (Feed &feed : plan_.feeds) {
    if (feed.wave) {
      feed.wave_block.resize(static_cast<size_t>(frames));
      feed.wave->Read(feed.wave_block.data(), frames);
    }
  }
}

// Fills frames [from, to) of the block's input buffers from the feeds.
void BlockInputs::FillFrames(int32_t from, int32_t to) {
  for (Feed &feed : plan_.feeds) {
    float *buffer = buffers_.Buffer(feed.pin);
    if (!buffer || !IsInput(pins_[feed.pin])) {
      continue;
    }
    for (int32_t k = from; k < to; ++k) {
      buffer[k] = feed.streaming ? feed.wave_block[k] : static_cast<float>(feed.constant);
    }
  }
}

// Applies one change to its feed; false when there is nothing to post.
bool BlockInputs::ApplyChange(const Change &change, SeEvent *event) {
  Feed &feed = plan_.feeds[change.pin];
  if (change.kind == ChangeKind::StreamEnd) {
    if (!feed.streaming) {
      return false; // a timed change already replaced the stream
    }
    feed.constant = 0.0;
  }
  // An initial change on a streaming pin only announces the stream. Any other change that gets
  // here ends streaming and sets the constant used from this frame on.
  const bool initial_stream = change.kind == ChangeKind::Initial && feed.streaming;
  if (!initial_stream) {
    feed.streaming = false;
    feed.constant = change.value;
  }
  // The stamp is the frame in the whole render, not the offset within the block.
  event->time_stamp = static_cast<uint32_t>(change.frame);
  event->event_type = EventPinUpdate;
  event->int_value = initial_stream ? StatusStreaming : StatusChangedOnce;
  event->int_value2 = EventValue(pins_[change.pin], feed.constant);
  event->ptr_value = change.pin;
  event->next = nullptr;
  return true;
}

} // namespace sehost
