#include "tools/sehost/commands/render/renderer.h"

#include <algorithm>
#include <memory>

#include "tools/sehost/cli/progress.h"
#include "tools/sehost/commands/render/block_inputs.h"
#include "tools/sehost/commands/render/render_plan.h"
#include "tools/sehost/commands/render/render_trace.h"
#include "tools/sehost/files/temp_files.h"
#include "tools/sehost/plugin/module_info.h"

namespace sehost {

namespace {

constexpr int32_t kMaxBlock = 65536;
// One buffer per audio pin: bounded before anything is allocated.
constexpr int64_t kMaxBufferBytes = int64_t(512) << 20;

class RenderSession {
public:
  RenderSession(const RenderRequest &request, RenderSummary *summary, std::string *error)
      : request_(request), summary_(summary), error_(error) {}

  bool Run() {
    if (request_.block_size < 1 || request_.block_size > kMaxBlock) {
      return Fail("the block size must be 1 to " + std::to_string(kMaxBlock) + " frames");
    }
    if (!Load() || !plan_.Build(request_, pins_, error_)) {
      return false;
    }
    summary_->input_pin = plan_.input_pin >= 0 ? pins_[plan_.input_pin].name : "";
    summary_->output_pin = pins_[plan_.output_pin].name;
    return CheckBufferSize() && OpenInstance() && Process();
  }

private:
  bool Fail(const std::string &message) {
    *error_ = message;
    return false;
  }

  // The library, one instance and its pin table.
  bool Load() {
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
    return ReadPinTable(*instance_, &pins_, error_);
  }

  bool CheckBufferSize() {
    const int32_t block = request_.block_size;
    const int64_t audio_pins = std::count_if(pins_.begin(), pins_.end(), IsAudio);
    if (audio_pins * (block + 128) * int64_t(sizeof(float)) > kMaxBufferBytes) {
      return Fail("the module's " + std::to_string(audio_pins) + " audio pins need more than " +
                  "512 MiB of buffers at blocks of " + std::to_string(block) +
                  " frames: give a smaller --block");
    }
    return true;
  }

  bool OpenInstance() {
    if (request_.trace) {
      instance_->set_handler([this](const HostCall &call, int32_t *) {
        TraceHostCall(*request_.trace, call, instance_->sample_clock(), pins_);
        return false; // answered as usual
      });
    }
    instance_->SetSampleRate(static_cast<float>(plan_.rate));
    instance_->SetBlockSize(request_.block_size);
    instance_->Open();
    buffers_.Bind(pins_, request_.block_size);
    return true;
  }

  // Runs the module on one block, or holds the output while it sleeps.
  bool RenderBlock(int64_t start, int32_t frames, const std::vector<SeEvent> &events) {
    float *output = buffers_.Buffer(plan_.output_pin);
    if (!sleeping_.Run(*instance_, events.data(), events.size(), frames)) {
      // Not called: the output holds its last value.
      std::fill_n(output, frames, held_);
      ++summary_->skipped_blocks;
      return true;
    }
    std::string pin;
    if (!buffers_.CheckGuards(&pin)) {
      return Fail("the module wrote outside its block in the buffer of pin \"" + pin +
                  "\" (block at frame " + std::to_string(start) + ")");
    }
    held_ = output[frames - 1];
    return true;
  }

  bool Process() {
    const int32_t block = request_.block_size;
    WavWriter writer;
    if (!writer.Open(plan_.output_target, plan_.rate, 1, request_.format, error_,
                     plan_.total_frames)) {
      return false;
    }
    summary_->rf64 = writer.rf64();
    Progress progress("rendering", plan_.total_frames, request_.progress);
    BlockInputs inputs(&plan_, pins_, &buffers_);
    for (int64_t start = 0; start < plan_.total_frames; start += block) {
      const int32_t frames =
          static_cast<int32_t>(std::min<int64_t>(block, plan_.total_frames - start));
      if (!RenderBlock(start, frames, inputs.Fill(start, frames)) ||
          !writer.Write(buffers_.Buffer(plan_.output_pin), frames, error_)) {
        return false;
      }
      if (Interrupted()) {
        return Fail("interrupted: nothing written");
      }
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
  SleepingBlocks sleeping_;
  float held_ = 0.0f;
};

} // namespace

bool Render(const RenderRequest &request, RenderSummary *summary, std::string *error) {
  *summary = RenderSummary();
  RenderSession session(request, summary, error);
  return session.Run();
}

} // namespace sehost
