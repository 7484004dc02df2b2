/*
 * Refuses unusable file arguments before any work starts, with a message in *error that names the
 * file and its option. An input passes from text rules to the file system: "-" first, then the
 * form of the path, then the type of the existing file. An output is handed to CheckPlace with
 * default rules. CheckDistinct compares outputs with inputs and with each other, by file identity
 * when both files exist and by resolved path text otherwise.
 */
#include "tools/sehost/files/file_checks.h"

#include <filesystem>
#include <system_error>

#include "tools/sehost/files/writer.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace fs = std::filesystem;

namespace {

// "'x.wav' (-i)": how a message names a file.
std::string Named(const NamedFile &file) { return "'" + file.path + "' (" + file.option + ")"; }

// Words for a message once a file is known not to be regular; a type without a case of its own, an
// unknown one included, gets the last wording.
const char *KindName(fs::file_type type) {
  switch (type) {
  case fs::file_type::directory:
    return "a directory";
  case fs::file_type::fifo:
    return "a FIFO";
  case fs::file_type::block:
  case fs::file_type::character:
    return "a device";
  case fs::file_type::socket:
    return "a socket";
  default:
    return "not a regular file";
  }
}

// True means refused, the opposite of the Check functions: CheckInputFile returns false when this
// is true.
bool IsStandardStream(const NamedFile &file, std::string *error) {
  if (file.path == "-") {
    *error = Named(file) + ": standard input and output are not supported; give a file name";
    return true;
  }
  return false;
}

// The path as the file system resolves it, for names of files that may not
// exist yet; case-blind on Windows, whose file names are.
std::string Resolved(const std::string &path) {
  std::error_code code;
  // weakly_canonical resolves the part of the path that exists and keeps the rest as text, so a
  // file not yet made still gets a comparable path; on an error the path is compared as given.
  fs::path resolved = fs::weakly_canonical(fs::absolute(FsPath(path), code), code);
  std::string text = code ? path : FsText(resolved.lexically_normal());
#if defined(_WIN32)
  text = ToLower(text);
#endif
  return text;
}

bool Same(const std::string &a, const std::string &b) {
  std::error_code code;
  // equivalent() needs existing files. With either one missing the text decides: in /tmp, "a.wav"
  // and "./a.wav" both become "/tmp/a.wav" and count as the same.
  if (fs::exists(FsPath(a), code) && fs::exists(FsPath(b), code)) {
    const bool same = fs::equivalent(FsPath(a), FsPath(b), code);
    return !code && same;
  }
  return Resolved(a) == Resolved(b);
}

} // namespace

bool CheckPathForm(const NamedFile &file, std::string *error) {
#if defined(_WIN32)
  const std::string &path = file.path;
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  // A long path ("\\?\C:\...") names its drive after the prefix.
  const size_t start = path.size() >= 4 && separator(path[0]) && separator(path[1]) &&
                               path[2] == '?' && separator(path[3])
                           ? 4
                           : 0;
  const bool drive =
      path.size() >= start + 2 && path[start + 1] == ':' &&
      ((path[start] >= 'A' && path[start] <= 'Z') || (path[start] >= 'a' && path[start] <= 'z'));
  // The search starts after the drive's own colon: in "C:\tone.wav:x" it starts at 2 and finds the
  // one at 11, while in "\\?\C:\tone.wav" it starts at 6 and finds none.
  if (path.find(':', drive ? start + 2 : 0) != std::string::npos) {
    *error = Named(file) + " holds a ':', which on Windows names a stream of a file (as in " +
             "'tone.wav::$DATA', the data of tone.wav), not a file; give a plain file name";
    return false;
  }
  // "C:tone.wav" is tone.wav in drive C's own current directory, which a
  // program cannot see (and which a careless one would open as the stream
  // "tone.wav" of a file "C").
  if (drive && (path.size() == start + 2 || !separator(path[start + 2]))) {
    *error = Named(file) + " names a drive without a directory after it (relative to that " +
             "drive's current directory); give the whole path, as in '" + path.substr(start, 2) +
             "\\" + path.substr(start + 2) + "'";
    return false;
  }
#else
  (void)file;
  (void)error;
#endif
  return true;
}

bool CheckInputFile(const NamedFile &file, std::string *error, const char *kind) {
  if (IsStandardStream(file, error) || !CheckPathForm(file, error)) {
    return false;
  }
  std::error_code code;
  const fs::file_status status = fs::status(FsPath(file.path), code);
  // Tested before the error code, which status() may also set for a missing file; the other order
  // would lose the plain message.
  if (status.type() == fs::file_type::not_found) {
    *error = std::string("cannot read ") + kind + " " + Named(file) + ": it does not exist";
    return false;
  }
  if (code) {
    *error = "cannot read " + Named(file) + ": " + code.message();
    return false;
  }
  if (status.type() != fs::file_type::regular) {
    *error = std::string("cannot read ") + kind + " " + Named(file) + ": it is " +
             KindName(status.type());
    return false;
  }
  return true;
}

bool CheckOutputFile(const NamedFile &file, std::string *target, std::string *error) {
  *target = file.path;
  return CheckPlace(file, TargetRules(), error);
}

bool CheckDistinct(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs,
                   std::string *error) {
  // Inputs are not compared with each other, so one file may be read under two options. Each pair
  // of outputs is compared once: with three, 1 against 0, then 2 against 0 and 1.
  for (size_t o = 0; o < outputs.size(); ++o) {
    for (const NamedFile &input : inputs) {
      if (Same(outputs[o].path, input.path)) {
        *error = Named(outputs[o]) + " is the same file as " + Named(input) +
                 ": writing it would destroy the input";
        return false;
      }
    }
    for (size_t other = 0; other < o; ++other) {
      if (Same(outputs[o].path, outputs[other].path)) {
        *error = Named(outputs[o]) + " is the same file as " + Named(outputs[other]);
        return false;
      }
    }
  }
  return true;
}

} // namespace sehost
