#include "tools/sehost/commands/patch/patch_build.h"

#include <math.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "tools/sehost/engine/sources.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

// Used when neither the patch nor a WAV source gives a rate.
constexpr double kDefaultPatchRate = 44100.0;

class GraphBuilder {
public:
  GraphBuilder(const PatchDocument &patch, double length, PatchGraph *graph,
               std::vector<NamedFile> *read, std::string *error)
      : patch_(patch), length_(length), graph_(graph), read_(read), error_(error) {}

  bool Build() {
    graph_->block_size = patch_.block;
    return Instances() && OpenWavSources() && ChooseRateAndLength() && MakeSources() &&
           Connections() && Constants() && Changes() && Outputs() && Inputs();
  }

private:
  // Messages start with the file that is wrong: the patch's, or the
  // included one the entry looked at (file_) is written in.
  bool Fail(const std::string &message) {
    *error_ = (file_.empty() ? patch_.path : file_) + ": " + message;
    return false;
  }

  // The directory a path of an entry is relative to: its patch file's.
  const std::string &DirectoryOf(const std::string &entry_directory) const {
    return entry_directory.empty() ? patch_.directory : entry_directory;
  }

  bool Instances() {
    std::map<std::string, std::shared_ptr<ModuleLibrary>> loaded;
    for (const PatchInstanceEntry &item : patch_.instances) {
      const std::string what = "instance '" + item.name + "'";
      const std::string path = PatchLibraryPath(DirectoryOf(item.directory), item.library);
      std::shared_ptr<ModuleLibrary> &library = loaded[path];
      std::string message;
      if (!library) {
        library = OpenLibrary(path, &message);
        if (!library) {
          return Fail(what + ": " + message);
        }
        read_->push_back({what + "'s library", path});
      }
      ModuleNode node;
      node.name = item.name;
      node.library = library;
      node.instance = CreateInstance(*library, true, &message);
      if (!node.instance || !ReadPinTable(*node.instance, &node.pins, &message)) {
        return Fail(what + ": " + message);
      }
      node.constants.assign(node.pins.size(), 0.0);
      for (const PinInfo &pin : node.pins) {
        PinDefault(pin, &node.constants[pin.index]);
      }
      index_[item.name] = static_cast<int32_t>(graph_->modules.size());
      graph_->modules.push_back(std::move(node));
    }
    connected_.resize(graph_->modules.size());
    for (size_t n = 0; n < graph_->modules.size(); ++n) {
      connected_[n].assign(graph_->modules[n].pins.size(), Feeders());
    }
    return true;
  }

  bool OpenWavSources() {
    wavs_.resize(patch_.sources.size());
    for (size_t s = 0; s < patch_.sources.size(); ++s) {
      const PatchSourceEntry &item = patch_.sources[s];
      if (item.file.empty()) {
        continue;
      }
      const std::string path = RelativeTo(DirectoryOf(item.directory), item.file);
      const NamedFile file = {"source '" + item.name + "'", path};
      std::string message;
      std::unique_ptr<WavReader> reader(new WavReader());
      if (!CheckInputFile(file, &message) || !reader->Open(path, &message)) {
        return Fail("source '" + item.name + "': " + message);
      }
      read_->push_back(file);
      wavs_[s] = std::move(reader);
    }
    return true;
  }

  // Settles the rate first, since the frame count is worked out from it. A rate of 0 means not
  // given: the first WAV source then sets it, and every later one must match exactly, because
  // nothing here resamples.
  bool ChooseRateAndLength() {
    double rate = patch_.rate;
    std::string rate_from = "\"rate\"";
    for (size_t s = 0; s < wavs_.size(); ++s) {
      if (!wavs_[s]) {
        continue;
      }
      const double file_rate = wavs_[s]->sample_rate();
      if (rate == 0.0) {
        rate = file_rate;
        rate_from = "source '" + patch_.sources[s].name + "'";
      } else if (file_rate != rate) {
        return Fail("sample-rate mismatch: source '" + patch_.sources[s].name + "' is " +
                    std::to_string(llround(file_rate)) + " Hz, " + rate_from + " " +
                    std::to_string(llround(rate)) + " Hz");
      }
    }
    graph_->sample_rate = rate == 0.0 ? kDefaultPatchRate : rate;
    // The caller's length wins over the patch's; a negative one means not given, while 0 is a real
    // length. At 44100 Hz, 1.5 s becomes 66150 frames.
    double seconds = length_ >= 0.0 ? length_ : patch_.length;
    int64_t frames = seconds >= 0.0 ? llround(seconds * graph_->sample_rate) : -1;
    // Without a given length the longest source decides: at 48000 Hz, a 2 s generated signal
    // (96000 frames) beside a WAV file of 120000 frames gives 120000. Generated sources without a
    // length of their own add nothing here, as they follow the render.
    if (frames < 0) {
      for (size_t s = 0; s < patch_.sources.size(); ++s) {
        if (wavs_[s]) {
          frames = std::max(frames, wavs_[s]->frames());
        } else if (patch_.sources[s].has_length) {
          frames =
              std::max(frames, llround(patch_.sources[s].signal.seconds * graph_->sample_rate));
        }
      }
    }
    if (frames < 0) {
      return Fail("nothing sets the length of the render: give \"length\" in the patch, "
                  "--length, or a source with a length");
    }
    // Exactly one day still passes: at 44100 Hz that is 3810240000 frames.
    if (frames / graph_->sample_rate > 86400.0) {
      return Fail("the render is longer than a day (86400 s)");
    }
    graph_->frames = frames;
    return true;
  }

  // A control source's value from frame 0, then each step's from its frame:
  // a step at 0 replaces the value, the others come in time order within
  // the render.
  // A timed change at `frame` (written `time`) lies inside the render and
  // within what the host's sample clock can stamp.
  bool Stampable(const std::string &what, const std::string &time, int64_t frame) {
    if (frame > kLastClockFrame) {
      return Fail(what + ": " + time + " is frame " + std::to_string(frame) +
                  ": the host's 32-bit sample clock stamps changes up to frame " +
                  std::to_string(kLastClockFrame) + " only");
    }
    if (frame >= graph_->frames) {
      return Fail(what + ": " + time + " lies past the end of the render (" +
                  std::to_string(graph_->frames) + " frames)");
    }
    return true;
  }

  bool ControlSteps(const PatchSourceEntry &item, std::vector<SourceStep> *steps) {
    const std::string what = "source '" + item.name + "'";
    double value;
    bool volts;
    std::string message;
    if (!ParsePinValue(item.value, &value, &volts) || !isfinite(value)) {
      return Fail(what + ": \"value\" is a number or volts (\"2V\"), not '" + item.value + "'");
    }
    if (!CheckValueFor("\"value\"", PinKind::Audio, item.value, &value, &message)) {
      return Fail(what + ": " + message);
    }
    steps->push_back({0, value});
    for (const std::string &text : item.steps) {
      const std::string step = what + ", step '" + text + "'";
      const size_t colon = text.find(':');
      int64_t frame = 0;
      if (colon == std::string::npos ||
          !ParseTime(text.substr(0, colon), graph_->sample_rate, &frame) ||
          !ParsePinValue(text.substr(colon + 1), &value, &volts) || !isfinite(value)) {
        return Fail(step + ": a step is \"TIME:VALUE\" with TIME like 1.5s, 250ms or 4410smp "
                           "and VALUE a number or volts (\"2V\")");
      }
      if (!CheckValueFor("the step", PinKind::Audio, text.substr(colon + 1), &value, &message)) {
        return Fail(step + ": " + message);
      }
      if (!Stampable(step, text.substr(0, colon), frame)) {
        return false;
      }
      if (frame == 0) {
        steps->front().value = value;
      } else if (frame <= steps->back().frame) {
        return Fail(step + ": the steps come in time order, each after the one before");
      } else {
        steps->push_back({frame, value});
      }
    }
    return true;
  }

  bool MakeSources() {
    // Generated signals are held whole: all of them together as long as one may be.
    int64_t generated = 0;
    for (const PatchSourceEntry &item : patch_.sources) {
      if (item.file.empty() && !item.control) {
        generated +=
            item.has_length ? llround(item.signal.seconds * graph_->sample_rate) : graph_->frames;
      }
    }
    if (generated > kMaxSignalFrames) {
      return Fail("the generated sources hold more than " + std::to_string(kMaxSignalFrames) +
                  " frames together (" +
                  std::to_string(llround(kMaxSignalFrames / graph_->sample_rate)) +
                  " s at this rate); give them shorter lengths or use WAV files");
    }
    for (size_t s = 0; s < patch_.sources.size(); ++s) {
      const PatchSourceEntry &item = patch_.sources[s];
      source_index_[item.name] = static_cast<int32_t>(s);
      if (wavs_[s]) {
        graph_->sources.push_back({item.name, std::make_unique<WavSource>(std::move(wavs_[s]),
                                                                          /*mixdown=*/false)});
        continue;
      }
      if (item.control) {
        std::vector<SourceStep> steps;
        file_ = item.origin;
        if (!ControlSteps(item, &steps)) {
          return false;
        }
        file_.clear();
        graph_->sources.push_back({item.name, std::make_unique<StepSource>(steps), steps});
        continue;
      }
      SignalRequest signal = item.signal;
      signal.sample_rate = graph_->sample_rate;
      if (!item.has_length) {
        signal.seconds = graph_->frames / graph_->sample_rate;
      }
      std::vector<float> samples;
      std::string message;
      if (!MakeSignal(signal, &samples, &message)) {
        return Fail("source '" + item.name + "': " + message);
      }
      graph_->sources.push_back({item.name, std::make_unique<MemorySource>(std::move(samples), 1)});
    }
    return true;
  }

  // The pins of one direction, for the messages: "'Signal In', 'Shape' and 'Limit'".
  static std::string PinList(const ModuleNode &node, bool inputs) {
    std::vector<std::string> names;
    for (const PinInfo &pin : node.pins) {
      if (IsInput(pin) == inputs) {
        names.push_back("'" + pin.name + "'");
      }
    }
    if (names.empty()) {
      return "none";
    }
    std::string text;
    for (size_t k = 0; k < names.size(); ++k) {
      text += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    }
    return text;
  }

  // "INSTANCE.PIN": the pin, matched exactly or else by its one case-blind match.
  bool ModulePin(const std::string &end, bool input, const std::string &what, Endpoint *found) {
    // The first dot splits the text, so a pin name may contain dots but an instance name may not:
    // "osc.Freq.2" is pin "Freq.2" of instance "osc".
    const size_t dot = end.find('.');
    const std::string name = end.substr(0, dot);
    auto instance = index_.find(name);
    if (dot == std::string::npos || instance == index_.end()) {
      std::string names;
      for (const PatchInstanceEntry &item : patch_.instances) {
        names += (names.empty() ? "'" : ", '") + item.name + "'";
      }
      if (dot == std::string::npos && instance != index_.end()) {
        return Fail(what + " '" + end + "' names no pin: write 'INSTANCE.PIN'");
      }
      return Fail(what + " '" + end + "': no instance '" + name + "'; the instances are " + names);
    }
    const ModuleNode &node = graph_->modules[instance->second];
    const std::string pin_name = end.substr(dot + 1);
    int32_t match = -1;
    int matches = 0;
    // An exact match ends the search and resets the count, whatever case-blind matches came
    // earlier. With pins "Gain" and "GAIN", the text "GAIN" finds the second, while "gain" matches
    // both and is refused below. Pins of the other direction are passed over, so an input and an
    // output may share a name.
    for (const PinInfo &pin : node.pins) {
      if (IsInput(pin) != input) {
        continue;
      }
      if (pin.name == pin_name) {
        match = pin.index;
        matches = 1;
        break;
      }
      if (ToLower(pin.name) == ToLower(pin_name)) {
        match = pin.index;
        ++matches;
      }
    }
    if (matches != 1) {
      return Fail("no " + std::string(input ? "input" : "output") + " '" + pin_name +
                  "' on instance '" + name + "' (" + what + "); its " +
                  (input ? "inputs" : "outputs") + " are " + PinList(node, input));
    }
    *found = {false, instance->second, match};
    return true;
  }

  // Expects an endpoint that ModulePin has filled: end.node is used as a module index, which a
  // source endpoint does not hold.
  bool AudioPin(const Endpoint &end, const std::string &what) {
    const ModuleNode &node = graph_->modules[end.node];
    const PinInfo &pin = node.pins[end.pin];
    if (!IsAudio(pin)) {
      return Fail(what + ": pin '" + pin.name + "' of instance '" + node.name + "' is a " +
                  DatatypeName(pin.datatype) + " pin; only audio pins connect");
    }
    return true;
  }

  // "SOURCE" (its channel 1) or "SOURCE.N", of a source that is there.
  bool SourceChannel(const std::string &text, const std::string &what, Endpoint *end) {
    const std::string head = text.substr(0, text.find('.'));
    const int32_t source = source_index_.at(head);
    *end = {true, source, 0};
    const int channels = graph_->sources[source].stream->channels();
    if (head != text) {
      double channel = 0.0;
      const std::string number = text.substr(head.size() + 1);
      if (!ParseNumber(number, &channel) || channel != floor(channel) || channel < 1 ||
          channel > channels) {
        return Fail(what + ": source '" + head + "' has channels 1 to " + std::to_string(channels) +
                    ", not '" + number + "'");
      }
      end->pin = static_cast<int32_t>(channel) - 1;
    }
    return true;
  }

  bool Connections() {
    for (size_t c = 0; c < patch_.connections.size(); ++c) {
      const PatchConnectionEntry &item = patch_.connections[c];
      const std::string what = "connection " + std::to_string(c + 1);
      Endpoint from;
      const std::string head = item.from.substr(0, item.from.find('.'));
      if (source_index_.count(head) != 0) {
        if (!SourceChannel(item.from, what, &from)) {
          return false;
        }
      } else if (!ModulePin(item.from, false, what + "'s \"from\"", &from) ||
                 !AudioPin(from, what)) {
        return false;
      }
      for (const std::string &to_text : item.to) {
        Endpoint to;
        if (!ModulePin(to_text, true, what + "'s \"to\"", &to) || !AudioPin(to, what)) {
          return false;
        }
        Feeders &feeders = connected_[to.node][to.pin];
        if (feeders.first.empty()) {
          feeders.first = item.from;
        }
        if (feeders.inside.empty() && item.scope.size() >= patch_.instances[to.node].scope.size()) {
          feeders.inside = item.from;
        }
        graph_->connections.push_back({from, to, item.gain});
      }
    }
    return true;
  }

  // The input a constant or change names, which no connection in the
  // instance's own patch may feed. *fed: a connection from a patch that
  // includes it feeds the input, and takes the place of the value.
  bool UnconnectedInput(int32_t node, const std::string &pin_name, const std::string &what,
                        int32_t *pin, bool *fed) {
    Endpoint end;
    if (!ModulePin(patch_.instances[node].name + "." + pin_name, true, what, &end)) {
      return false;
    }
    const Feeders &feeders = connected_[node][end.pin];
    if (!feeders.inside.empty()) {
      return Fail(what + ": input '" + graph_->modules[node].pins[end.pin].name +
                  "' of instance '" + graph_->modules[node].name + "' is connected from '" +
                  feeders.inside + "'; only unconnected inputs take values");
    }
    *pin = end.pin;
    *fed = !feeders.first.empty();
    return true;
  }

  bool Value(int32_t node, int32_t pin, const std::string &text, const std::string &what,
             double *value) {
    // The pin's kind decides which texts are accepted.
    const PinInfo &info = graph_->modules[node].pins[pin];
    std::string message;
    if (!CheckPinValue(info.name, KindOf(info), text, value, &message)) {
      return Fail(what + ": " + message);
    }
    return true;
  }

  bool Constants() {
    for (size_t n = 0; n < patch_.instances.size(); ++n) {
      ModuleNode &node = graph_->modules[n];
      const std::string what = "instance '" + patch_.instances[n].name + "'";
      GivenPins given(node.pins.size());
      file_ = patch_.instances[n].origin;
      for (const auto &assignment : patch_.instances[n].pins) {
        int32_t pin;
        bool fed;
        double value;
        std::string message;
        if (!UnconnectedInput(static_cast<int32_t>(n), assignment.first, "its \"pins\"", &pin,
                              &fed)) {
          return false;
        }
        if (!given.Give(node.pins[pin], assignment.first, &message)) {
          return Fail(what + " (its \"pins\"): " + message);
        }
        if (!Value(static_cast<int32_t>(n), pin, assignment.second, what, &value)) {
          return false;
        }
        if (!fed) {
          node.constants[pin] = value;
        }
      }
    }
    file_.clear();
    return true;
  }

  bool Changes() {
    for (size_t n = 0; n < patch_.instances.size(); ++n) {
      file_ = patch_.instances[n].origin;
      for (const std::string &text : patch_.instances[n].changes) {
        const std::string what =
            "instance '" + patch_.instances[n].name + "', change '" + text + "'";
        const size_t colon = text.find(':');
        std::string name, value_text;
        int64_t frame = 0;
        if (colon == std::string::npos ||
            !ParseTime(text.substr(0, colon), graph_->sample_rate, &frame) ||
            !SplitAssignment(text.substr(colon + 1), &name, &value_text)) {
          return Fail(what + ": a change is \"TIME:NAME=VALUE\" with TIME like 1.5s, 250ms or "
                             "4410smp");
        }
        if (!Stampable(what, text.substr(0, colon), frame)) {
          return false;
        }
        int32_t pin;
        bool fed;
        double value;
        if (!UnconnectedInput(static_cast<int32_t>(n), name, what, &pin, &fed) ||
            !Value(static_cast<int32_t>(n), pin, value_text, what, &value)) {
          return false;
        }
        if (!fed) {
          graph_->changes.push_back({frame, static_cast<int32_t>(n), pin, value});
        }
      }
    }
    file_.clear();
    return true;
  }

  bool Outputs() {
    for (const PatchOutputEntry &item : patch_.outputs) {
      PatchOutput output;
      output.name = item.name;
      for (const std::string &channel : item.channels) {
        Endpoint end;
        const std::string what = "output '" + item.name + "'";
        const std::string head = channel.substr(0, channel.find('.'));
        if (source_index_.count(head) != 0) {
          if (!SourceChannel(channel, what, &end)) {
            return false;
          }
        } else if (!ModulePin(channel, false, what, &end) || !AudioPin(end, what)) {
          return false;
        }
        output.channels.push_back(end);
      }
      graph_->outputs.push_back(output);
    }
    return true;
  }

  // The inputs the patch's "inputs" feed when it is included: audio inputs of its instances.
  bool Inputs() {
    std::vector<PatchInputEntry> inputs = patch_.inputs;
    inputs.insert(inputs.end(), patch_.included_inputs.begin(), patch_.included_inputs.end());
    for (const PatchInputEntry &item : inputs) {
      for (const std::string &target : item.targets) {
        Endpoint end;
        const std::string what = "input '" + item.name + "'";
        if (!ModulePin(target, true, what, &end) || !AudioPin(end, what)) {
          return false;
        }
      }
    }
    return true;
  }

  const PatchDocument &patch_;
  double length_;
  PatchGraph *graph_;
  std::vector<NamedFile> *read_;
  std::string *error_;
  std::map<std::string, int32_t> index_;        // instances by name
  std::map<std::string, int32_t> source_index_; // sources by name
  std::vector<std::unique_ptr<WavReader>> wavs_;
  // What feeds an input: the first feeder, and the first in the instance's own patch.
  struct Feeders {
    std::string first, inside;
  };
  std::vector<std::vector<Feeders>> connected_; // by instance and pin
  std::string file_; // the included file of the entry being looked at; empty: the patch's
};

} // namespace

std::string RelativeTo(const std::string &directory, const std::string &path) {
  if (FsPath(path).is_absolute() || directory.empty()) {
    return path;
  }
  return FsText(FsPath(directory) / FsPath(path));
}

std::string PatchLibraryPath(const PatchDocument &patch, const std::string &library) {
  return PatchLibraryPath(patch.directory, library);
}

std::string PatchLibraryPath(const std::string &directory, const std::string &library) {
#if defined(_WIN32)
  const std::string platform = "windows-x86", suffix = ".dll";
#else
  const std::string platform = "linux-x86", suffix = ".so";
#endif
  std::string path = library;
  const std::string marker = "{platform}";
  for (size_t at = path.find(marker); at != std::string::npos; at = path.find(marker, at)) {
    path.replace(at, marker.size(), platform);
    at += platform.size();
  }
  std::filesystem::path file(path);
  if (!file.filename().empty() && !file.has_extension()) {
    path += suffix;
  }
  return RelativeTo(directory, path);
}

bool BuildPatchGraph(const PatchDocument &patch, double length_seconds, PatchGraph *graph,
                     std::vector<NamedFile> *read, std::string *error) {
  for (const std::string &included : patch.included) {
    read->push_back({"patch", included});
  }
  GraphBuilder builder(patch, length_seconds, graph, read, error);
  return builder.Build();
}

} // namespace sehost
