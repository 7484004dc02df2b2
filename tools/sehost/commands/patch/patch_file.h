// The patch file (JSON): rate, block size and length; the module instances
// with their constants and timed changes; the sources; the connections; the
// named outputs. Read into names and texts only: nothing is loaded here, so
// the reader runs on any file without running module code. docs/patch.md
// describes the format and its limits.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/sehost/audio/test_signals.h"

namespace sehost {

// Limits on what a patch file may ask for, checked while it is read. The
// counts hold for a patch with the patches it includes, as one. What each
// guards is in docs/patch.md.
constexpr int64_t kMaxPatchFileBytes = int64_t(1) << 20;
constexpr int kMaxPatchDepth = 16;   // nesting of objects and arrays
constexpr int kMaxPatchNesting = 16; // patches within patches, below the one rendered
constexpr size_t kMaxPatchInstances = 4096;
constexpr size_t kMaxPatchSources = 64;
constexpr size_t kMaxPatchConnections = 16384; // output-to-input pairs
constexpr size_t kMaxPatchChanges = 65536;
constexpr size_t kMaxPatchOutputs = 64;
constexpr size_t kMaxPatchOutputChannels = 64; // per output
constexpr size_t kMaxPatchNameBytes = 256;

struct PatchSourceEntry {
  std::string name;
  std::string file;        // a WAV file, relative to `directory`
  std::string directory;   // of the patch file it comes from; empty: the patch's
  std::string origin;      // the included patch file it is written in; empty: the patch
  SignalRequest signal;    // when signal.kind is set: a generated signal
  bool has_length = false; // signal.seconds given; else the patch's length
  // A control source: "value" (as --pin takes it, "2V") and "steps"
  // ("TIME:VALUE" each, as --at takes them); control is false for a signal.
  bool control = false;
  std::string value = "0";
  std::vector<std::string> steps;
};

struct PatchInstanceEntry {
  std::string name;
  std::string library;   // relative to `directory`
  std::string directory; // of the patch file it comes from; empty: the patch's
  std::string origin;    // the included patch file it is written in; empty: the patch
  std::string scope;     // "voice1/": the included patch it is written in; empty: the patch
  std::string patch;     // an included patch file instead of a library (until it is read in)
  std::vector<std::pair<std::string, std::string>> pins; // NAME, VALUE as --pin takes it
  std::vector<std::string> changes;                      // "TIME:NAME=VALUE" as --at takes it
};

struct PatchConnectionEntry {
  std::string from;            // "INSTANCE.PIN", "SOURCE" or "SOURCE.CHANNEL"
  std::vector<std::string> to; // "INSTANCE.PIN"
  double gain = 1.0;           // on each of them
  std::string scope;           // as an instance's: the patch it is written in
};

struct PatchOutputEntry {
  std::string name;
  std::vector<std::string> channels; // "INSTANCE.PIN" each
};

// An input of the patch as an instance of another patch: the inputs inside it feeds.
struct PatchInputEntry {
  std::string name;
  std::vector<std::string> targets; // "INSTANCE.PIN" each
};

struct PatchDocument {
  std::string path;      // the file, as named (for messages)
  std::string directory; // where relative paths start
  double rate = 0.0;     // 0: the WAV sources', else 44100
  int32_t block = 64;
  double length = -1.0; // seconds; -1: the sources'
  std::vector<PatchSourceEntry> sources;
  std::vector<PatchInstanceEntry> instances;
  std::vector<PatchConnectionEntry> connections;
  std::vector<PatchOutputEntry> outputs;
  std::vector<PatchInputEntry> inputs;
  std::vector<PatchInputEntry> included_inputs; // the included patches' ("voice1.in")
  std::vector<std::string> included;            // the patch files read in, as named
};

// The timed changes a patch holds: its instances' and its sources' steps.
size_t PatchChanges(const PatchDocument &patch);

// "PATH: WHEN the patch has more than LIMIT WHAT; a patch, with the patches
// it includes, has at most LIMIT": the message of every count over its limit.
std::string OverLimit(const std::string &path, const std::string &when, size_t limit,
                      const std::string &what);

// "'a', 'b' and 'c'": names for a message.
std::string QuotedList(const std::vector<std::string> &items);

// Parses a patch held in memory; `path` names it in messages. False with
// *error ("PATH: ...") for anything the format does not allow.
bool ParsePatch(const std::string &text, const std::string &path, PatchDocument *patch,
                std::string *error);

// Reads one patch file (a regular file of at most kMaxPatchFileBytes) as
// ParsePatch does; the instances that are patches stay as they are.
bool ReadOnePatchFile(const std::string &path, PatchDocument *patch, std::string *error);

// Reads a patch file with the patch files it includes, read in: one patch of
// module instances only (patch_nesting.cpp).
bool ReadPatchFile(const std::string &path, PatchDocument *patch, std::string *error);

} // namespace sehost
