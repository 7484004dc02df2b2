#include "tools/sehost/renderer.h"

#include <math.h>

#include <algorithm>
#include <memory>

#include "tools/sehost/file_checks.h"
#include "tools/sehost/module_info.h"
#include "tools/sehost/progress.h"
#include "tools/sehost/values.h"

namespace sehost {

namespace {

constexpr double kDefaultSampleRate = 44100.0;
constexpr int32_t kMaxBlock = 65536;

// What one input pin is fed with.
struct Feed {
  int32_t pin = -1;
  bool given = false;     // named on the command line
  bool streaming = false; // a WAV stream is playing
  double constant = 0.0;  // the value while no stream plays
  std::string wave_path;
  std::unique_ptr<WavReader> wave; // read block by block
  int64_t wave_frames = 0;
  std::vector<float> wave_block; // the stream's samples of the current block
};

// Initial: the value every input pin gets at frame 0.
enum class ChangeKind { Initial, Value, StreamEnd };

// A pin update the host posts at its frame; changes of one frame keep their order.
struct Change {
  int64_t frame;
  int32_t pin;
  ChangeKind kind;
  double value;
};

int32_t EventValue(const PinInfo &pin, double value) {
  if (pin.datatype == DataFloat || pin.datatype == DataAudio) {
    return FloatBits(static_cast<float>(value));
  }
  if (!(value > -2147483648.0 && value < 2147483648.0)) {
    return 0;
  }
  return static_cast<int32_t>(value);
}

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
    if (!ReadPinTable(*instance_, &pins_, error_) || !ChoosePins() || !ReadFeeds() ||
        !ChooseRate() || !ReadChanges() || !CheckFiles()) {
      return false;
    }
    return Process();
  }

private:
  bool Fail(const std::string &message) {
    *error_ = message;
    return false;
  }

  bool ChoosePins() {
    feeds_.resize(pins_.size());
    for (const PinInfo &pin : pins_) {
      feeds_[pin.index].pin = pin.index;
      double value = 0.0;
      if (PinDefault(pin, &value)) {
        feeds_[pin.index].constant = value;
      }
    }
    input_pin_ = ChooseAudioPin(request_.input_pin, true);
    output_pin_ = ChooseAudioPin(request_.output_pin, false);
    if (output_pin_ < 0) {
      return false;
    }
    if (!pins_[output_pin_].variable) {
      return Fail("the module gives no variable for its output pin \"" + pins_[output_pin_].name +
                  "\": the host cannot hand it a buffer");
    }
    if (!request_.input_path.empty()) {
      if (input_pin_ < 0) {
        return false;
      }
      Feed &feed = feeds_[input_pin_];
      feed.given = true;
      feed.wave_path = request_.input_path;
      if (!ReadStream(&feed, "-i")) {
        return false;
      }
    }
    summary_->input_pin = input_pin_ >= 0 ? pins_[input_pin_].name : "";
    summary_->output_pin = pins_[output_pin_].name;
    return true;
  }

  // The named pin, else the first audio pin of that direction; -1 if none.
  int32_t ChooseAudioPin(const std::string &name, bool input) {
    const char *what = input ? "input" : "output";
    if (!name.empty()) {
      const int found = FindPin(pins_, name, error_);
      if (found >= 0 && (IsInput(pins_[found]) != input || !IsAudio(pins_[found]))) {
        *error_ = "pin \"" + name + "\" is not an audio " + what;
        return -1;
      }
      return found;
    }
    for (const PinInfo &pin : pins_) {
      if (IsAudio(pin) && IsInput(pin) == input) {
        return pin.index;
      }
    }
    *error_ = std::string("the module has no audio ") + what + " pin";
    return -1;
  }

  bool ReadStream(Feed *feed, const std::string &option) {
    const NamedFile file = {option, feed->wave_path};
    if (!CheckInputFile(file, error_)) {
      return false;
    }
    inputs_.push_back(file);
    feed->wave.reset(new WavReader());
    if (!feed->wave->Open(feed->wave_path, error_)) {
      return false;
    }
    if (feed->wave->frames() / feed->wave->sample_rate() > kMaxRenderSeconds) {
      return Fail("'" + feed->wave_path + "' (" + option + ") lasts longer than the longest " +
                  "render (86400 s)");
    }
    feed->wave_frames = feed->wave->frames();
    feed->streaming = true;
    rates_.push_back({feed->wave_path, feed->wave->sample_rate()});
    return true;
  }

  // The input pin of a "NAME=..." text, with clear errors.
  int32_t InputPinOf(const std::string &text, std::string *value, const char *option) {
    std::string name;
    if (!SplitAssignment(text, &name, value)) {
      *error_ = std::string(option) + " wants NAME=VALUE, not \"" + text + "\"";
      return -1;
    }
    const int found = FindPin(pins_, name, error_);
    if (found >= 0 && !IsInput(pins_[found])) {
      *error_ = "pin \"" + name + "\" is an output; only inputs take values";
      return -1;
    }
    return found;
  }

  bool ParseValueFor(const PinInfo &pin, const std::string &text, double *value) {
    return CheckPinValue(pin.name, KindOf(pin), text, value, error_);
  }

  bool ReadFeeds() {
    for (const std::string &text : request_.pin_values) {
      std::string value;
      const int32_t pin = InputPinOf(text, &value, "--pin");
      if (pin < 0) {
        return false;
      }
      Feed &feed = feeds_[pin];
      if (feed.given) {
        return Fail("pin \"" + pins_[pin].name + "\" is given twice");
      }
      feed.given = true;
      std::string number = value;
      if (!number.empty() && (number.back() == 'V' || number.back() == 'v')) {
        number.pop_back();
      }
      if (LooksLikeNumber(number)) {
        if (!ParseValueFor(pins_[pin], value, &feed.constant)) {
          return false;
        }
        continue;
      }
      if (!IsAudio(pins_[pin])) {
        return Fail("pin \"" + pins_[pin].name + "\" is a " + DatatypeName(pins_[pin].datatype) +
                    " pin: it takes a number, \"" + value + "\" is none");
      }
      feed.wave_path = value;
      if (!ReadStream(&feed, "--pin " + pins_[pin].name)) {
        return false;
      }
    }
    return true;
  }

  bool ChooseRate() {
    rate_ = request_.sample_rate > 0.0 ? request_.sample_rate
                                       : (rates_.empty() ? kDefaultSampleRate : rates_[0].second);
    for (const auto &file : rates_) {
      if (file.second != rate_) {
        const std::string against = request_.sample_rate > 0.0
                                        ? "the render runs at " + RateText(rate_)
                                        : "'" + rates_[0].first + "' is " + RateText(rate_);
        return Fail("sample-rate mismatch: '" + file.first + "' is " + RateText(file.second) +
                    ", but " + against);
      }
    }
    int64_t length = -1;
    if (input_pin_ >= 0 && feeds_[input_pin_].streaming) {
      length = feeds_[input_pin_].wave_frames;
    } else if (request_.length_seconds >= 0.0) {
      if (!(request_.length_seconds <= kMaxRenderSeconds)) {
        return Fail("--length must lie within 0 to 86400 s");
      }
      length = llround(request_.length_seconds * rate_);
    } else {
      for (const Feed &feed : feeds_) {
        length = std::max(length, feed.wave_frames);
      }
      if (rates_.empty()) {
        return Fail("nothing sets the length of the render: give an input file (-i) or --length");
      }
    }
    if (!(request_.tail_seconds >= 0.0 && request_.tail_seconds <= kMaxRenderSeconds)) {
      return Fail("--tail must lie within 0 to 86400 s");
    }
    total_frames_ = length + llround(request_.tail_seconds * rate_);
    return true;
  }

  // The output (and the picture drawn from it) is a new or regular file and
  // none of the files read: not the library, not a WAV input, by identity.
  bool CheckFiles() {
    std::vector<NamedFile> inputs = inputs_;
    inputs.push_back({"library", request_.library});
    std::vector<NamedFile> outputs = {{"-o", request_.output_path}};
    if (!request_.plot_path.empty()) {
      outputs.push_back({"--plot", request_.plot_path});
    }
    for (const NamedFile &output : outputs) {
      std::string target;
      if (!CheckOutputFile(output, &target, error_)) {
        return false;
      }
      if (output.option == "-o") {
        output_target_ = target;
      }
    }
    return CheckDistinct(inputs, outputs, error_);
  }

  static std::string RateText(double rate) {
    char text[32];
    snprintf(text, sizeof text, "%g Hz", rate);
    return text;
  }

  bool ReadChanges() {
    for (const Feed &feed : feeds_) {
      if (IsInput(pins_[feed.pin])) {
        changes_.push_back({0, feed.pin, ChangeKind::Initial, feed.constant});
      }
    }
    for (const Feed &feed : feeds_) {
      if (feed.streaming && feed.wave_frames < total_frames_) {
        changes_.push_back({feed.wave_frames, feed.pin, ChangeKind::StreamEnd, 0.0});
      }
    }
    for (const std::string &text : request_.changes) {
      const size_t colon = text.find(':');
      int64_t frame = 0;
      if (colon == std::string::npos || !ParseTime(text.substr(0, colon), rate_, &frame)) {
        return Fail("--at wants TIME:NAME=VALUE with TIME like 1.5s, 250ms or 4410smp, not \"" +
                    text + "\"");
      }
      if (frame >= total_frames_) {
        return Fail("--at " + text.substr(0, colon) + " lies past the end of the render (" +
                    std::to_string(total_frames_) + " frames)");
      }
      std::string value_text;
      const int32_t pin = InputPinOf(text.substr(colon + 1), &value_text, "--at");
      if (pin < 0) {
        return false;
      }
      double value;
      if (!ParseValueFor(pins_[pin], value_text, &value)) {
        return false;
      }
      changes_.push_back({frame, pin, ChangeKind::Value, value});
    }
    std::stable_sort(changes_.begin(), changes_.end(),
                     [](const Change &a, const Change &b) { return a.frame < b.frame; });
    return true;
  }

  // Reads the streams' samples of the block [start, start + frames).
  void ReadStreams(int32_t frames) {
    for (Feed &feed : feeds_) {
      if (feed.wave) {
        feed.wave_block.resize(static_cast<size_t>(frames));
        feed.wave->Read(feed.wave_block.data(), frames);
      }
    }
  }

  // Fills frames [from, to) of the block's input buffers from the feeds.
  void FillInputs(int32_t from, int32_t to) {
    for (Feed &feed : feeds_) {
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
  bool ApplyChange(const Change &change, SeEvent *event) {
    Feed &feed = feeds_[change.pin];
    if (change.kind == ChangeKind::StreamEnd) {
      if (!feed.streaming) {
        return false; // a timed change already replaced the stream
      }
      feed.constant = 0.0;
    }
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
      instance_->set_handler([this](const HostCall &call, int32_t *) {
        Trace(call);
        return false; // answered as usual
      });
    }
    instance_->SetSampleRate(static_cast<float>(rate_));
    instance_->SetBlockSize(block);
    instance_->Open();
    buffers_.Bind(pins_, block);

    WavWriter writer;
    if (!writer.Open(output_target_, rate_, 1, request_.format, error_, total_frames_)) {
      return false;
    }
    summary_->rf64 = writer.rf64();
    Progress progress("rendering", total_frames_, request_.progress);
    size_t next_change = 0;
    bool asleep = false;
    float held = 0.0f;
    std::vector<SeEvent> events;
    for (int64_t start = 0; start < total_frames_; start += block) {
      const int32_t frames = static_cast<int32_t>(std::min<int64_t>(block, total_frames_ - start));
      events.clear();
      ReadStreams(frames);
      int32_t filled = 0;
      while (next_change < changes_.size() && changes_[next_change].frame < start + frames) {
        const Change &change = changes_[next_change++];
        const int32_t at = static_cast<int32_t>(change.frame - start);
        FillInputs(filled, at);
        filled = at;
        SeEvent event;
        if (ApplyChange(change, &event)) {
          events.push_back(event);
        }
      }
      FillInputs(filled, frames);

      float *output = buffers_.Buffer(output_pin_);
      if (asleep && events.empty()) {
        // Not called: the output holds its last value.
        std::fill_n(output, frames, held);
        instance_->set_sample_clock(instance_->sample_clock() + static_cast<uint32_t>(frames));
        ++summary_->skipped_blocks;
      } else {
        if (asleep) {
          instance_->Resume();
          asleep = false;
        }
        for (const SeEvent &event : events) {
          instance_->AddEvent(event);
        }
        const int32_t requests = instance_->sleep_requests();
        instance_->Process(0, frames);
        asleep = instance_->sleep_requests() != requests;
        std::string pin;
        if (!buffers_.CheckGuards(&pin)) {
          return Fail("the module wrote outside its block in the buffer of pin \"" + pin +
                      "\" (block at frame " + std::to_string(start) + ")");
        }
        held = output[frames - 1];
      }
      if (!writer.Write(output, frames, error_)) {
        return false;
      }
      ++summary_->blocks;
      progress.Update(start + frames);
    }
    summary_->sleep_requests = instance_->sleep_requests();
    summary_->frames = total_frames_;
    summary_->sample_rate = rate_;
    return writer.Commit(error_);
  }

  const RenderRequest &request_;
  RenderSummary *summary_;
  std::string *error_;
  std::unique_ptr<ModuleLibrary> library_;
  std::unique_ptr<Instance> instance_; // declared after the library: closed first
  std::vector<PinInfo> pins_;
  std::vector<Feed> feeds_;
  std::vector<std::pair<std::string, double>> rates_; // each WAV file and its rate
  std::vector<Change> changes_;
  std::vector<NamedFile> inputs_; // every WAV file read, with its option
  std::string output_target_;     // the output path, through a symbolic link
  PinBuffers buffers_;
  int32_t input_pin_ = -1;
  int32_t output_pin_ = -1;
  double rate_ = kDefaultSampleRate;
  int64_t total_frames_ = 0;
};

} // namespace

bool Render(const RenderRequest &request, RenderSummary *summary, std::string *error) {
  *summary = RenderSummary();
  RenderSession session(request, summary, error);
  return session.Run();
}

} // namespace sehost
