// What a render request asks of a module, worked out before the first
// block: which pin is fed with what (constants, WAV streams, defaults), the
// timed changes, the rate and length, and the files it may read and write.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/se_host.h"
#include "tools/sehost/audio/wav_file.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/plugin/module_info.h"
#include "tools/sehost/rendering/renderer.h"

namespace sehost {

constexpr double kDefaultSampleRate = 44100.0;

// What one input pin is fed with.
struct Feed {
  int32_t pin = -1;
  bool streaming = false; // a WAV stream is playing
  double constant = 0.0;  // the value while no stream plays
  std::string wave_path;
  std::unique_ptr<WavReader> wave;            // read block by block
  const std::vector<float> *memory = nullptr; // or a stream in memory
  int64_t memory_at = 0;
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

class RenderPlan {
public:
  // False with *error for any request the module or the files cannot meet.
  bool Build(const RenderRequest &request, const std::vector<PinInfo> &pins, std::string *error);

  std::vector<Feed> feeds;          // by pin index
  std::vector<Change> changes;      // sorted by frame
  int32_t input_pin = -1;           // the first of input_pins; -1 without an input file
  int32_t output_pin = -1;          // the first of output_pins
  std::vector<int32_t> input_pins;  // the -i file's channels feed these, in order
  std::vector<int32_t> output_pins; // the outputs written, in order
  bool one_file = true; // output_pins are the channels of one file; else one file per pin
  std::unique_ptr<WavReader> input_wave; // the -i file
  bool input_mixdown = false;            // its channels' mean feeds the one input named
  double rate = kDefaultSampleRate;
  int64_t total_frames = 0;
  std::vector<std::string> output_targets; // the -o paths, through symbolic links

private:
  bool Fail(const std::string &message);
  bool ChoosePins();
  int32_t ChooseAudioPin(const std::string &name, bool input);
  bool ChooseAudioPins(const std::string &names, bool input, size_t count,
                       std::vector<int32_t> *chosen);
  bool ChooseOutputs();
  bool ReadInput();
  bool ReadStream(Feed *feed, const std::string &option);
  int32_t InputPinOf(const std::string &text, std::string *name, std::string *value,
                     const char *option);
  bool ParseValueFor(const PinInfo &pin, const std::string &text, double *value);
  bool ReadFeeds();
  bool ChooseRate();
  bool CheckFiles();
  static std::string RateText(double rate);
  bool ReadChanges();

  RenderRequest request_;
  std::vector<PinInfo> pins_;
  GivenPins given_; // the inputs -i and --pin feed
  std::string *error_ = nullptr;
  std::vector<std::pair<std::string, double>> rates_; // each WAV file and its rate
  std::vector<NamedFile> inputs_;                     // every WAV file read, with its option
};

} // namespace sehost
