// Checks on the files a command reads and writes, before anything is read or
// written: inputs are regular files, outputs are new or regular files, and no
// output is the same file as an input or another output (compared by file
// identity, so hard and symbolic links count).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sehost {

// A path of the file system from sehost's text for it: UTF-8 on Windows
// (sehost.exe's code page; the C++ library would read the bytes in the C
// locale's code page there), the bytes as they are elsewhere.
inline std::filesystem::path FsPath(const std::string &name) {
#if defined(_WIN32)
  return std::filesystem::u8path(name);
#else
  return std::filesystem::path(name);
#endif
}
// The path as sehost's text again.
inline std::string FsText(const std::filesystem::path &path) {
#if defined(_WIN32)
  return path.u8string();
#else
  return path.string();
#endif
}

// A file a command names, with the option that named it ("-i", "--pin Shape").
struct NamedFile {
  std::string option;
  std::string path;
};

// The rule every path sehost takes keeps (inputs, outputs, libraries), before
// the file system sees it. On Windows a ':' is refused but in a drive letter
// at the start ("C:\music\tone.wav"): "tone.wav:x" names a stream of
// tone.wav, "tone.wav::$DATA" its own data, not a file of that name.
bool CheckPathForm(const NamedFile &file, std::string *error);

// An existing regular file; a clear message for a missing file, a directory,
// a FIFO, a device, a socket or "-" (standard input is not read). `kind`
// names what the file is read as in the message ("cannot read WAV file ...").
bool CheckInputFile(const NamedFile &file, std::string *error, const char *kind = "WAV file");

// A path a result may be written to, by the writer's rules (files/writer.h,
// CheckPlace): "-", a symbolic link, a device, FIFO or directory, a file the
// user could not write and a missing directory are refused. *target is the
// path itself: the writer never writes through a link.
bool CheckOutputFile(const NamedFile &file, std::string *target, std::string *error);

// No output is the same file as an input or as another output.
bool CheckDistinct(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs,
                   std::string *error);

} // namespace sehost
