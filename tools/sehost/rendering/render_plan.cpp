/*
 * Works out a whole render before any audio is processed: it resolves pins, opens the WAV inputs,
 * settles one sample rate and length, and lays out a list of timed changes. Build runs the steps
 * in a fixed order and stops at the first that fails, with the message in the caller's error
 * string. The steps talk through members: the pin and feed steps fill feeds, rates_ and inputs_,
 * the rate step turns rates_ into rate and total_frames, and the last two steps read these
 * results.
 */
#include "tools/sehost/rendering/render_plan.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "tools/sehost/engine/patch_graph.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/rendering/pin_settings.h"
#include "tools/sehost/values/values.h"

namespace sehost {

bool RenderPlan::Build(const RenderRequest &request, const std::vector<PinInfo> &pins,
                       std::string *error) {
  request_ = request;
  pins_ = pins;
  error_ = error;
  // The order matters: ChooseRate needs the rates of the files ReadInput and ReadFeeds opened,
  // ReadChanges needs the final constants, the rate and total_frames, and CheckFiles needs the
  // full list of inputs. A plan takes one Build, since the lists are appended to and not cleared
  // first.
  return ChoosePins() && ReadFeeds() && ChooseRate() && ReadChanges() && CheckFiles();
}

bool RenderPlan::Fail(const std::string &message) {
  *error_ = message;
  return false;
}

bool RenderPlan::ChoosePins() {
  feeds.resize(pins_.size());
  given_ = GivenPins(pins_.size());
  // Pin indexes double as positions in feeds and pins_, so they must run from 0 without gaps.
  // Defaults go in first so that --pin can replace them; a pin without a default keeps 0.0.
  for (const PinInfo &pin : pins_) {
    feeds[pin.index].pin = pin.index;
    double value = 0.0;
    if (PinDefault(pin, &value)) {
      feeds[pin.index].constant = value;
    }
  }
  return ChooseOutputs() && ReadInput();
}

// Pins named in a list ("Left In,Right In"; a pin whose own name holds a
// comma may be named whole), else the first `count` audio pins of that
// direction in the pin table's order.
bool RenderPlan::ChooseAudioPins(const std::string &names, bool input, size_t count,
                                 std::vector<int32_t> *chosen) {
  const char *what = input ? "input" : "output";
  std::vector<std::string> listed;
  std::string ignored;
  if (!names.empty()) {
    // The lookup of the whole text only decides between one name and a list, so its error is
    // dropped; a bad name in the list is reported by ChooseAudioPin below.
    listed =
        FindPin(pins_, names, &ignored) >= 0 ? std::vector<std::string>{names} : SplitList(names);
  }
  if (!listed.empty()) {
    if (listed.size() != count) {
      return Fail(std::string("--") + what + "-pin names " + std::to_string(listed.size()) +
                  " pins for " + std::to_string(count) + " channels or files");
    }
    for (const std::string &name : listed) {
      const int32_t pin = ChooseAudioPin(name, input);
      if (pin < 0) {
        return false;
      }
      chosen->push_back(pin);
    }
    return true;
  }
  // The size checks below rely on `chosen` being empty on entry, as it is for both callers' lists.
  for (const PinInfo &pin : pins_) {
    if (chosen->size() < count && IsAudio(pin) && IsInput(pin) == input) {
      chosen->push_back(pin.index);
    }
  }
  if (chosen->empty()) {
    return Fail(std::string("the module has no audio ") + what + " pin");
  }
  if (chosen->size() < count) {
    return Fail("the module has " + std::to_string(chosen->size()) + " audio " + what +
                "s, not the " + std::to_string(count) + " asked for; --" + what +
                "-pin names them");
  }
  return true;
}

// One -o: every audio output, or the pins of --output-pin, as the channels
// of one file (as -i feeds every channel of its file). Several -o: one file
// per output pin, in order. No file (a render into memory): the first
// audio output, or the pin of --output-pin.
bool RenderPlan::ChooseOutputs() {
  const size_t files = request_.output_paths.size();
  std::string ignored;
  const std::string &names = request_.output_pin;
  const size_t listed =
      names.empty() ? 0 : (FindPin(pins_, names, &ignored) >= 0 ? 1 : SplitList(names).size());
  one_file = files <= 1;
  size_t audio_outputs = 0;
  for (const PinInfo &pin : pins_) {
    audio_outputs += IsAudio(pin) && !IsInput(pin) ? 1 : 0;
  }
  const size_t all = files == 1 ? audio_outputs : 1;
  // With several -o the number of files decides: three files and two listed pins fail in
  // ChooseAudioPins. With one -o, two listed pins give a file of two channels, and no list on a
  // module with six audio outputs gives six. With no file and no list the count is 1.
  const size_t count = files > 1 ? files : std::max<size_t>(listed ? listed : all, 1);
  if (!ChooseAudioPins(names, false, count, &output_pins)) {
    return false;
  }
  for (int32_t pin : output_pins) {
    if (!pins_[pin].variable) {
      return Fail("the module gives no variable for its output pin \"" + pins_[pin].name +
                  "\": the host cannot hand it a buffer");
    }
  }
  // Not empty here: ChooseAudioPins fails rather than succeed without a pin.
  output_pin = output_pins[0];
  return true;
}

// A file of one channel feeds one input (the first, or --input-pin); one of
// several channels feeds as many inputs, in order or as --input-pin lists.
bool RenderPlan::ReadInput() {
  if (request_.input_samples) {
    // A mono input in memory (plot --transfer's ramp): the first input, or --input-pin.
    if (!ChooseAudioPins(request_.input_pin, true, 1, &input_pins)) {
      return false;
    }
    if (!given_.Give(pins_[input_pins[0]], pins_[input_pins[0]].name, error_)) {
      return false;
    }
    Feed &feed = feeds[input_pins[0]];
    feed.streaming = true;
    // Only the pointer is kept, so the caller's samples must outlive the plan's use.
    feed.memory = request_.input_samples;
    feed.wave_frames = static_cast<int64_t>(request_.input_samples->size());
    input_pin = input_pins[0];
    rates_.push_back({"the input", request_.sample_rate});
    return true;
  }
  if (request_.input_path.empty()) {
    return true;
  }
  const NamedFile file = {"-i", request_.input_path};
  if (!CheckInputFile(file, error_)) {
    return false;
  }
  inputs_.push_back(file);
  input_wave.reset(new WavReader());
  if (!input_wave->Open(request_.input_path, error_)) {
    return false;
  }
  if (input_wave->frames() / input_wave->sample_rate() > kMaxRenderSeconds) {
    return Fail("'" + request_.input_path + "' (-i) lasts longer than the longest render " +
                "(86400 s)");
  }
  size_t channels = static_cast<size_t>(input_wave->channels());
  std::string ignored;
  const std::string &names = request_.input_pin;
  // A stereo file with one pin named is mixed down to it, while "Left,Right" keeps both channels
  // apart. A mono file with a named pin sets the flag too, which changes nothing, as the mean of
  // one channel is that channel.
  if (!names.empty() && (FindPin(pins_, names, &ignored) >= 0 || SplitList(names).size() == 1)) {
    channels = 1; // one pin named: it takes the mean of the file's channels
    input_mixdown = true;
  }
  if (!ChooseAudioPins(names, true, channels, &input_pins)) {
    if (channels > 1) {
      *error_ =
          "'" + request_.input_path + "' has " + std::to_string(channels) + " channels: " + *error_;
    }
    return false;
  }
  for (int32_t pin : input_pins) {
    if (!given_.Give(pins_[pin], pins_[pin].name, error_)) {
      return false;
    }
    // These feeds own no reader: the file is open once, as input_wave, and its channels are shared
    // out in the order of input_pins. Feeds set up by ReadStream own theirs.
    Feed &feed = feeds[pin];
    feed.streaming = true;
    feed.wave_path = request_.input_path;
    feed.wave_frames = input_wave->frames();
  }
  input_pin = input_pins[0];
  // Entered before any --pin file, so without a requested rate the -i file sets the one the others
  // must match.
  rates_.push_back({request_.input_path, input_wave->sample_rate()});
  return true;
}

// The named pin, else the first audio pin of that direction; -1 if none.
int32_t RenderPlan::ChooseAudioPin(const std::string &name, bool input) {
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

// The caller sets feed->wave_path first. The file joins inputs_, so that CheckFiles can compare it
// with the outputs, and rates_, so that ChooseRate can compare its rate.
bool RenderPlan::ReadStream(Feed *feed, const std::string &option) {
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
int32_t RenderPlan::InputPinOf(const std::string &text, std::string *name, std::string *value,
                               const char *option) {
  if (!SplitSetting(text, option, "NAME=VALUE", name, value, error_)) {
    return -1;
  }
  return SettingInput(pins_, *name, error_);
}

bool RenderPlan::ParseValueFor(const PinInfo &pin, const std::string &text, double *value) {
  return CheckPinValue(pin.name, KindOf(pin), text, value, error_);
}

bool RenderPlan::ReadFeeds() {
  for (const std::string &text : request_.pin_values) {
    std::string name, value;
    const int32_t pin = InputPinOf(text, &name, &value, "--pin");
    if (pin < 0 || !given_.Give(pins_[pin], name, error_)) {
      return false;
    }
    Feed &feed = feeds[pin];
    // The unit is stripped only to tell a number from a file name: "5V" tests as "5" and is a
    // constant, while "drone.wav" tests as "drone.wa" and is taken as a path. The full text goes
    // to the parser or the reader.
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

bool RenderPlan::ChooseRate() {
  // A requested rate wins, then the first file's, then the default. Nothing is resampled here: a
  // 48000 Hz -i file beside a 44100 Hz --pin file is refused.
  rate = request_.sample_rate > 0.0 ? request_.sample_rate
                                    : (rates_.empty() ? kDefaultSampleRate : rates_[0].second);
  for (const auto &file : rates_) {
    if (file.second != rate) {
      const std::string against = request_.sample_rate > 0.0
                                      ? "the render runs at " + RateText(rate)
                                      : "'" + rates_[0].first + "' is " + RateText(rate);
      return Fail("sample-rate mismatch: '" + file.first + "' is " + RateText(file.second) +
                  ", but " + against);
    }
  }
  int64_t length = -1;
  // The -i input sets the length even when --length is given. Without it --length decides, where a
  // negative value means none was given, and failing that the longest --pin stream does.
  if (input_pin >= 0 && feeds[input_pin].streaming) {
    length = feeds[input_pin].wave_frames;
  } else if (request_.length_seconds >= 0.0) {
    if (!(request_.length_seconds <= kMaxRenderSeconds)) {
      return Fail("--length must lie within 0 to 86400 s");
    }
    length = llround(request_.length_seconds * rate);
  } else {
    for (const Feed &feed : feeds) {
      length = std::max(length, feed.wave_frames);
    }
    if (rates_.empty()) {
      return Fail("nothing sets the length of the render: give an input file (-i) or --length");
    }
  }
  // The negated range also refuses a NaN, for which both comparisons are false.
  if (!(request_.tail_seconds >= 0.0 && request_.tail_seconds <= kMaxRenderSeconds)) {
    return Fail("--tail must lie within 0 to 86400 s");
  }
  // A 2 s input at 48000 Hz with a tail of 0.5 s gives 96000 + 24000 = 120000 frames.
  total_frames = length + llround(request_.tail_seconds * rate);
  return true;
}

// The output (and the picture drawn from it) is a new or regular file and
// none of the files read: not the library, not a WAV input, by identity.
bool RenderPlan::CheckFiles() {
  std::vector<NamedFile> inputs = inputs_;
  inputs.push_back({"library", request_.library});
  std::vector<NamedFile> outputs;
  for (const std::string &path : request_.output_paths) {
    outputs.push_back({"-o", path});
  }
  if (!request_.plot_path.empty()) {
    outputs.push_back({"--plot", request_.plot_path});
  }
  for (const NamedFile &output : outputs) {
    std::string target;
    if (!CheckOutputFile(output, &target, error_)) {
      return false;
    }
    // The plot is checked like the others but kept out of output_targets, which therefore lines up
    // with request_.output_paths.
    if (output.option == "-o") {
      output_targets.push_back(target);
    }
  }
  return CheckDistinct(inputs, outputs, error_);
}

std::string RenderPlan::RateText(double rate) {
  char text[32];
  snprintf(text, sizeof text, "%g Hz", rate);
  return text;
}

bool RenderPlan::ReadChanges() {
  // Initial values are pushed first, then stream ends, then the --at values in the order given.
  // The stable sort at the end keeps that order within a frame, so it decides which change comes
  // last.
  for (const Feed &feed : feeds) {
    if (IsInput(pins_[feed.pin])) {
      changes.push_back({0, feed.pin, ChangeKind::Initial, feed.constant});
    }
  }
  for (const Feed &feed : feeds) {
    // A stream that lasts to the end of the render or beyond needs no end event, so its length is
    // not held against the clock limit either.
    if (feed.streaming && feed.wave_frames < total_frames) {
      if (feed.wave_frames > kLastClockFrame) {
        return Fail("a stream on pin \"" + pins_[feed.pin].name + "\" ends at frame " +
                    std::to_string(feed.wave_frames) +
                    ", past what the host's 32-bit sample clock can stamp (" +
                    std::to_string(kLastClockFrame) + "): shorten the render");
      }
      changes.push_back({feed.wave_frames, feed.pin, ChangeKind::StreamEnd, 0.0});
    }
  }
  for (const std::string &text : request_.changes) {
    int64_t frame = 0;
    std::string assignment;
    if (!SettingTime(text, rate, total_frames, "TIME:NAME=VALUE", &frame, &assignment, error_)) {
      return false;
    }
    std::string name, value_text;
    const int32_t pin = InputPinOf(assignment, &name, &value_text, "--at");
    if (pin < 0) {
      return false;
    }
    double value;
    if (!ParseValueFor(pins_[pin], value_text, &value)) {
      return false;
    }
    changes.push_back({frame, pin, ChangeKind::Value, value});
  }
  // Example at 44100 Hz: a 1 s stream with a 0.5 s tail ends at frame 44100 of 66150. An --at 1s
  // on the same pin also falls on 44100 and stays behind the StreamEnd; an unstable sort could
  // swap them.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change &a, const Change &b) { return a.frame < b.frame; });
  return true;
}

} // namespace sehost
