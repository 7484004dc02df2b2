/*
 * Renders a module's output pin to a WAV file, block by block, with the input pins driven from a
 * plan of timed changes and wave streams. Run checks the block size, loads the library, creates
 * the instance, reads its pin table and builds the plan from it, since each step needs the one
 * before. Process then loops over the blocks: it fills the input buffers, turns the changes that
 * fall due into events, runs the module and writes the output. Any failure ends the render before
 * Commit, with its message in the caller's error string.
 */
#include "tools/sehost/renderer.h"

#include <math.h>

#include <algorithm>
#include <memory>

#include "tools/sehost/module_info.h"
#include "tools/sehost/progress.h"
#include "tools/sehost/render_plan.h"
#include "tools/sehost/temp_files.h"
#include "tools/sehost/values.h"

namespace sehost {

namespace {

constexpr int32_t kMaxBlock = 65536;

// The integer that carries a pin's value in an event. Float and audio pins send the bit pattern of
// the value as a float, while other pins send the number itself, cut toward zero (2.9 gives 2).
// Values out of int32 range, and NaN, which fails both comparisons, become 0 because converting
// them would be undefined.
int32_t EventValue(const PinInfo &pin, double value) {
  if (pin.datatype == DataFloat || pin.datatype == DataAudio) {
    return FloatBits(static_cast<float>(value));
  }
  if (!(value > -2147483648.0 && value < 2147483648.0)) {
    return 0;
  }
  return static_cast<int32_t>(value);
}

// Holds everything one render needs. A session renders once: ApplyChange overwrites the plan's
// feeds as the changes are used up. The request, summary and error string stay the caller's and
// must outlive it.
class RenderSession {
public:
  RenderSession(const RenderRequest &request, RenderSummary *summary, std::string *error)
      : request_(request), summary_(summary), error_(error) {}

  bool Run() {
    if (request_.block_size < 1 || request_.block_size > kMaxBlock) {
      return Fail("the block size must be 1 to " + std::to_string(kMaxBlock) + " frames");
    }
    library_ = OpenLibrary(request_.library, error_);
    if (!library_) {
      return false;
    }
    instance_ = CreateInstance(*library_, true, error_);
    if (!instance_) {
      return false;
    }
    // A long render must not keep every callback.
    instance_->set_recording(false);
    if (!ReadPinTable(*instance_, &pins_, error_) || !plan_.Build(request_, pins_, error_)) {
      return false;
    }
    // A negative input_pin means the plan has no input pin, so its name is left empty rather than
    // looked up.
    summary_->input_pin = plan_.input_pin >= 0 ? pins_[plan_.input_pin].name : "";
    summary_->output_pin = pins_[plan_.output_pin].name;
    return Process();
  }

private:
  bool Fail(const std::string &message) {
    *error_ = message;
    return false;
  }

  // Reads the streams' samples of the block [start, start + frames).
  void ReadStreams(int32_t frames) {
    for (Feed &feed : plan_.feeds) {
      // A wave is read on every block, even after a change has replaced its stream. The whole
      // block is fetched before FillInputs runs, since a change may end the stream partway
      // through.
      if (feed.wave) {
        feed.wave_block.resize(static_cast<size_t>(frames));
        feed.wave->Read(feed.wave_block.data(), frames);
      }
    }
  }

  // Fills frames [from, to) of the block's input buffers from the feeds.
  void FillInputs(int32_t from, int32_t to) {
    for (Feed &feed : plan_.feeds) {
      float *buffer = buffers_.Buffer(feed.pin);
      // Output pins and pins without a sample buffer are passed over. Values for the latter reach
      // the module through events alone.
      if (!buffer || !IsInput(pins_[feed.pin])) {
        continue;
      }
      for (int32_t k = from; k < to; ++k) {
        buffer[k] = feed.streaming ? feed.wave_block[k] : static_cast<float>(feed.constant);
      }
    }
  }

  // Applies one change to its feed; false when there is nothing to post.
  bool ApplyChange(const Change &change, SeEvent *event) {
    // Feeds are looked up by pin index, so the plan must keep one at each index a change can name.
    Feed &feed = plan_.feeds[change.pin];
    if (change.kind == ChangeKind::StreamEnd) {
      if (!feed.streaming) {
        return false; // a timed change already replaced the stream
      }
      feed.constant = 0.0;
    }
    // Only the initial change of a streaming feed leaves the stream running, and it is posted as
    // StatusStreaming. Any other change ends the stream, makes the feed constant and is posted as
    // StatusChangedOnce.
    const bool initial_stream = change.kind == ChangeKind::Initial && feed.streaming;
    if (!initial_stream) {
      feed.streaming = false;
      feed.constant = change.value;
    }
    event->time_stamp = static_cast<uint32_t>(change.frame);
    event->event_type = EventPinUpdate;
    event->int_value = initial_stream ? StatusStreaming : StatusChangedOnce;
    event->int_value2 = EventValue(pins_[change.pin], feed.constant);
    event->ptr_value = change.pin;
    event->next = nullptr;
    return true;
  }

  void Trace(const HostCall &call) {
    static const char *const kStatusNames[] = {"steady", "changed once", "streaming"};
    std::ostream &out = *request_.trace;
    out << "trace: block at " << instance_->sample_clock() << ": ";
    if (call.opcode == HostPinStatus) {
      const bool known = call.index >= 0 && static_cast<size_t>(call.index) < pins_.size();
      out << "pin " << call.index << " \"" << (known ? pins_[call.index].name : "?")
          << "\" reports status " << call.value;
      // The value comes from the module, so it is checked before it indexes the table of three
      // names.
      if (call.value >= StatusSteady && call.value <= StatusStreaming) {
        out << " (" << kStatusNames[call.value] << ")";
      }
      out << " from clock " << static_cast<uint32_t>(call.ptr) << "\n";
    } else if (call.opcode == HostRequestSleep) {
      out << "sleep requested\n";
    } else if (call.opcode == HostGetSampleClock) {
      out << "sample clock read\n";
    } else if (call.opcode == HostPinCount) {
      out << "pin count asked\n";
    } else {
      out << "host opcode " << call.opcode << " (index " << call.index << ", value " << call.value
          << ")\n";
    }
  }

  bool Process() {
    const int32_t block = request_.block_size;
    if (request_.trace) {
      // Set before the first calls into the instance here, so that host calls made during Open are
      // traced as well.
      instance_->set_handler([this](const HostCall &call, int32_t *) {
        Trace(call);
        return false; // answered as usual
      });
    }
    // One buffer per audio pin: bounded before anything is allocated.
    constexpr int64_t kMaxBufferBytes = int64_t(512) << 20;
    const int64_t audio_pins = std::count_if(pins_.begin(), pins_.end(), IsAudio);
    // The 128 extra frames are the 64-frame guard zones on both sides of each buffer. At blocks of
    // 65536 frames a pin takes 65664 * 4 = 262656 bytes, so 2044 audio pins fit and 2045 are
    // refused. The product is formed in 64 bits and cannot overflow.
    if (audio_pins * (block + 128) * int64_t(sizeof(float)) > kMaxBufferBytes) {
      return Fail("the module's " + std::to_string(audio_pins) + " audio pins need more than " +
                  "512 MiB of buffers at blocks of " + std::to_string(block) +
                  " frames: give a smaller --block");
    }
    instance_->SetSampleRate(static_cast<float>(plan_.rate));
    instance_->SetBlockSize(block);
    instance_->Open();
    buffers_.Bind(pins_, block);

    WavWriter writer;
    if (!writer.Open(plan_.output_target, plan_.rate, 1, request_.format, error_,
                     plan_.total_frames)) {
      return false;
    }
    summary_->rf64 = writer.rf64();
    Progress progress("rendering", plan_.total_frames, request_.progress);
    size_t next_change = 0;
    SleepingBlocks sleeping;
    float held = 0.0f;
    std::vector<SeEvent> events;
    for (int64_t start = 0; start < plan_.total_frames; start += block) {
      const int32_t frames =
          static_cast<int32_t>(std::min<int64_t>(block, plan_.total_frames - start));
      events.clear();
      ReadStreams(frames);
      int32_t filled = 0;
      // Changes are taken in order up to the first one past this block, so the plan must have them
      // sorted by frame. With start 1024, a change at frame 1100 gives at = 76: frames 0 to 75 are
      // filled with the old value before ApplyChange alters the feed, and filling resumes at 76.
      // Two changes on one frame fill nothing in between, but both are posted.
      while (next_change < plan_.changes.size() &&
             plan_.changes[next_change].frame < start + frames) {
        const Change &change = plan_.changes[next_change++];
        const int32_t at = static_cast<int32_t>(change.frame - start);
        FillInputs(filled, at);
        filled = at;
        SeEvent event;
        if (ApplyChange(change, &event)) {
          events.push_back(event);
        }
      }
      FillInputs(filled, frames);

      float *output = buffers_.Buffer(plan_.output_pin);
      if (!sleeping.Run(*instance_, events.data(), events.size(), frames)) {
        // Not called: the output holds its last value.
        std::fill_n(output, frames, held);
        ++summary_->skipped_blocks;
      } else {
        std::string pin;
        if (!buffers_.CheckGuards(&pin)) {
          return Fail("the module wrote outside its block in the buffer of pin \"" + pin +
                      "\" (block at frame " + std::to_string(start) + ")");
        }
        // Kept for blocks in which the module is not called. The loop condition makes frames at
        // least 1, so the index is valid; until a block has run, the held value is 0.
        held = output[frames - 1];
      }
      if (!writer.Write(output, frames, error_)) {
        return false;
      }
      // Polled once per block, so an interrupt takes effect after the current block and leaves
      // without Commit.
      if (Interrupted()) {
        return Fail("interrupted: nothing written");
      }
      // Counts skipped blocks too; skipped_blocks is the part of this number in which the module
      // was not called.
      ++summary_->blocks;
      progress.Update(start + frames);
    }
    summary_->sleep_requests = instance_->sleep_requests();
    summary_->frames = plan_.total_frames;
    summary_->sample_rate = plan_.rate;
    return writer.Commit(error_);
  }

  const RenderRequest &request_;
  RenderSummary *summary_;
  std::string *error_;
  std::unique_ptr<ModuleLibrary> library_;
  std::unique_ptr<Instance> instance_; // declared after the library: closed first
  std::vector<PinInfo> pins_;
  RenderPlan plan_;
  PinBuffers buffers_;
};

} // namespace

// The summary is cleared first. After a failure it may hold the names and counts gathered up to
// that point.
bool Render(const RenderRequest &request, RenderSummary *summary, std::string *error) {
  *summary = RenderSummary();
  RenderSession session(request, summary, error);
  return session.Run();
}

} // namespace sehost
