// The checks on a library path that need no module code, so that the parent
// makes them before a child loads anything.
#pragma once

#include <string>

namespace sehost {

// An existing regular file: a missing file is "not found"; a directory, a
// FIFO, a device or a socket is named as what it is (never opened: a FIFO
// would block the loader).
bool CheckLibraryFile(const std::string &path, std::string *error);

} // namespace sehost
