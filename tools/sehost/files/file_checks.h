// Checks on the files a command reads and writes, before anything is read or
// written: inputs are regular files, outputs are new or regular files, and no
// output is the same file as an input or another output (compared by file
// identity, so hard and symbolic links count).
#pragma once

#include <string>
#include <vector>

namespace sehost {

// A file a command names, with the option that named it ("-i", "--pin Shape").
struct NamedFile {
  std::string option;
  std::string path;
};

// An existing regular file; a clear message for a missing file, a directory,
// a FIFO, a device, a socket or "-" (standard input is not read).
bool CheckInputFile(const NamedFile &file, std::string *error);

// A path a result may be written to, by the writer's rules (files/writer.h,
// CheckPlace): "-", a symbolic link, a device, FIFO or directory, a file the
// user could not write and a missing directory are refused. *target is the
// path itself: the writer never writes through a link.
bool CheckOutputFile(const NamedFile &file, std::string *target, std::string *error);

// No output is the same file as an input or as another output.
bool CheckDistinct(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs,
                   std::string *error);

} // namespace sehost
