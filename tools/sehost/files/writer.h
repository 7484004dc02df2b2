// The one writer for every file sehost makes: audio, pictures, reports,
// plugin bundles, scaffolds and generated signals.
//
// A result is written to a file without a name in its target's directory
// where the system has one (Linux O_TMPFILE: nothing of it outlives the
// process, even a SIGKILL), elsewhere under a unique temporary name beside
// the target (created exclusively, never through a symbolic link; the name
// holds the owner's process id, and a later run removes one whose owner has
// ended). Every write and the close are checked, the data is synced, and
// only then is it named and renamed into place. A directory result is built
// whole in a temporary directory and renamed into place in one step. Several
// results of one command are committed together (ResultSet): all or none.
// The target is refused when it is the same file as an input or the library
// (file identity: hard and symbolic links count), when it is a symbolic
// link, a directory where a file is wanted or
// anything but a regular file, and when the user could not write it. An
// existing file is replaced only when it is sehost's own earlier result of
// the same kind (see ResultKind: it carries sehost's mark), or when the user
// asks for it with --overwrite (TargetRules::overwrite); anything else stays
// untouched. Every WAV, PNG and SVG committed carries the mark.
//
// Paths are UTF-8 (Windows: converted to the wide API). Directories named in
// a target's path are the user's: they are followed as given. Everything
// inside is opened relative to a directory handle checked once, without
// following links.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/sehost/files/file_checks.h"

namespace sehost {

// What a result is, and so which existing file sehost may replace with it.
// The marks are read from the file's first kMarkBytes only, chunk by chunk.
enum class ResultKind {
  Audio,             // WAV or RF64: replaces one whose LIST/INFO chunk before its data
                     // holds an ISFT (software) entry naming kSoftwareMark; libsndfile
                     // writes it (audio/wav_file.cpp), Commit checks it
  Picture,           // PNG: replaces one with a tEXt "Software" chunk naming kSoftwareMark
                     // before its image data; Commit adds it after the header
  Drawing,           // SVG: replaces one whose XML declaration is followed by the line
                     // "<!-- sehost -->" (kSoftwareMark); Commit checks the drawing ends
                     // with </svg> and adds the line
  Report,            // validate's reports: replaces a file that begins with a ReportHead()
  BridgeDescription, // a .bridge file: replaces one that begins with kBridgeDescriptionHead
  BridgeBinary,      // a bridge plugin binary: replaces a file that holds kBridgeBinaryMark
  New,               // scaffold files, scratch files: never replaces anything
};

// Directory results: replaced only when they hold sehost's record of them
// (kResultRecordName, first line the kind's mark, then every entry the
// directory holds, one per line) and nothing else.
enum class DirectoryKind {
  Lv2Bundle,     // sehost lv2 -o X.lv2
  LadspaModules, // sehost ladspa: the <stem>_bridge.module directory
  Project,       // sehost new: never replaced
};

// Report formats and the first bytes each report begins with (the mark that
// lets a later run replace it).
enum class ReportFormat { Text, Xml, Json };
const char *ReportHead(ReportFormat format);

// What the software entry of sehost's WAV and PNG results says ("sehost",
// alone or followed by a space and more).
extern const char kSoftwareMark[];
// How much of an existing file is read to find its mark.
constexpr size_t kMarkBytes = 65536;

// The first line of every bridge description sehost writes.
extern const char kBridgeDescriptionHead[];
// A text that every bridge plugin binary holds (tools/bridge defines it).
extern const char kBridgeBinaryMark[];
// The record of a directory result, inside it.
extern const char kResultRecordName[];

// The option that sets TargetRules::overwrite; refusals name it.
extern const char kOverwriteOption[];

// Everything a target is checked against: files it must not be (inputs, the
// library), and whether missing parent directories are made.
struct TargetRules {
  std::vector<NamedFile> inputs; // inputs and the library: never written
  bool make_parents = false;     // create missing parent directories (bundles)
  // --overwrite: an existing regular file without sehost's mark may be
  // replaced too (never a link, a directory, an input, the library or a
  // file the user could not write; never by a ResultKind::New).
  bool overwrite = false;
};

// One part of a commit (OutputFile, OutputDirectory): the steps ResultSet
// takes. Internal to the writer.
class ResultPart {
public:
  virtual ~ResultPart() = default;

private:
  friend class ResultSet;
  // Everything short of the first rename: the result checked, synced and
  // named beside the target, and the target checked unchanged.
  virtual bool Prepare(std::string *error) = 0;
  // Into place; with keep_old, what it replaces is kept until Finish.
  virtual bool PutInPlace(bool keep_old, std::string *error) = 0;
  // Puts back what PutInPlace replaced; false when it cannot.
  virtual bool Restore() = 0;
  // Once every part is in: marks in its directory that the set is whole,
  // so that a run killed while dropping what was kept leaves the new set.
  virtual void Seal() {}
  // Drops what was kept.
  virtual void Finish() = 0;
  virtual void Abandon() = 0;
  virtual std::string Name() const = 0;
};

// One file result. Open checks the target and creates the temporary file;
// Write appends; Commit syncs, closes and renames into place. Destroying an
// uncommitted OutputFile removes its temporary file.
class OutputFile : public ResultPart {
public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  bool Open(const NamedFile &target, ResultKind kind, const TargetRules &rules, std::string *error);
  bool Write(const void *data, size_t size, std::string *error);
  bool Write(const std::string &text, std::string *error) {
    return Write(text.data(), text.size(), error);
  }
  // Appends a copy of a regular file (an input: the bridge binary).
  bool CopyFrom(const std::string &from, std::string *error);
  // Mode 0777 less the umask, for a program or plugin binary.
  bool MakeExecutable(std::string *error);
  // The temporary file's descriptor: libsndfile's sf_open_fd writes
  // through it, gnuplot gets it as its standard output; it stays owned here.
  int fd() const;
  // Kind check of what was written (a PNG is complete, a WAV has its
  // header), then fsync, close and rename. False, and the temporary file
  // removed, on any failure; the target then stays as it was.
  bool Commit(std::string *error);
  void Discard();

  struct State;

private:
  bool Prepare(std::string *error) override;
  bool PutInPlace(bool keep_old, std::string *error) override;
  bool Restore() override;
  void Seal() override;
  void Finish() override;
  void Abandon() override { Discard(); }
  std::string Name() const override;
  std::unique_ptr<State> state_;
};

// One directory result, built in a temporary directory beside the target.
class OutputDirectory : public ResultPart {
public:
  OutputDirectory();
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory &) = delete;
  OutputDirectory &operator=(const OutputDirectory &) = delete;

  bool Open(const NamedFile &target, DirectoryKind kind, const TargetRules &rules,
            std::string *error);
  // A new file in the directory; `name` is one plain file name. Executable
  // files get mode 0755, the others 0644 (less the umask).
  bool AddFile(const std::string &name, const std::string &bytes, bool executable,
               std::string *error);
  // A copy of an existing regular file (read without following a link).
  bool CopyFile(const std::string &name, const std::string &from, bool executable,
                std::string *error);
  // Renames the directory into place (replacing sehost's own earlier result
  // of the same kind, never anything else).
  bool Commit(std::string *error);
  void Discard();

  struct State;

private:
  bool Prepare(std::string *error) override;
  bool PutInPlace(bool keep_old, std::string *error) override;
  bool Restore() override;
  void Finish() override;
  void Abandon() override { Discard(); }
  std::string Name() const override;
  std::unique_ptr<State> state_;
};

// The results of one command, committed whole or not at all: every one is
// checked, synced and named, and every target checked unchanged, before the
// first rename; each replaced file is kept (a second name, or the earlier
// directory result swapped aside) until all are in. When a rename still
// fails, the ones before it are put back, and the message says "nothing was
// replaced", or names each that could not be put back (a file system
// without hard links). Stop signals wait until the set is in or put back.
// Commit of one result is a set of one.
class ResultSet {
public:
  // In the order of the renames (a LADSPA bridge binary last).
  void Add(ResultPart *part) { parts_.push_back(part); }
  // Discards every part on failure.
  bool Commit(std::string *error);

private:
  std::string Undo(size_t failed);
  std::vector<ResultPart *> parts_;
};

// A whole file in one call.
bool WriteWholeFile(const NamedFile &target, ResultKind kind, const TargetRules &rules,
                    const std::string &bytes, std::string *error);

// Whether `path` could be written as `kind` (the checks of Open, nothing
// created): for commands that check every output before the long work.
bool CheckTarget(const NamedFile &target, ResultKind kind, const TargetRules &rules,
                 std::string *error);

// The checks of CheckTarget but the kind's: for a path whose kind is known
// only later (Open checks it then).
bool CheckPlace(const NamedFile &target, const TargetRules &rules, std::string *error);

// Removes every temporary file and directory not yet committed.
// Async-signal-safe: the stop and crash handlers call it.
void DiscardUnfinishedResults();

// Whether the existing file's first bytes show sehost's result of `kind`
// (exposed for the tests and the docs' table).
bool LooksLikeOwnResult(ResultKind kind, const std::string &head, const std::string &whole);

} // namespace sehost
