// The export and import tables of a module library file, as the system's
// loader sees them.
#pragma once

#include <string>
#include <vector>

namespace sehost {

struct LibraryImage {
  std::vector<std::string> exports; // defined, visible symbol names
  int unnamed_exports = 0;          // exported by ordinal only (DLL)
  std::vector<std::string> imports; // libraries the loader must find
};

// Reads the library's tables (ELF on Linux, a loaded PE image on Windows).
bool InspectLibrary(const std::string &path, LibraryImage *image, std::string *error);

// The DLLs the library imports that the system cannot find, comma-separated
// (Windows; on Linux the loader's own message names them).
std::string MissingImports(const std::string &path);

// Whether every Windows installation provides the DLL of that name.
bool IsSystemDll(const std::string &name);

} // namespace sehost
