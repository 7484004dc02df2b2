/*
 * Judges a library path by its form and file status alone, so nothing is opened and no module code
 * runs. A regular file passes; the other outcomes put a message in `error` and return false.
 */
#include "tools/sehost/plugin/library_checks.h"

#include <filesystem>
#include <system_error>

#include "tools/sehost/files/file_checks.h"

namespace sehost {

namespace fs = std::filesystem;

bool CheckLibraryFile(const std::string &path, std::string *error) {
  if (!CheckPathForm({"library", path}, error)) {
    return false;
  }
  std::error_code code;
  // The overload with an error code does not throw. A failed lookup shows up as the status type,
  // so `none` is reported as not found.
  const fs::file_status status = fs::status(FsPath(path), code);
  const char *kind = nullptr;
  switch (status.type()) {
  case fs::file_type::regular:
    return true;
  case fs::file_type::not_found:
  case fs::file_type::none:
    *error = "module library not found: '" + path + "'";
    return false;
  case fs::file_type::directory:
    kind = "a directory";
    break;
  case fs::file_type::fifo:
    kind = "a FIFO";
    break;
  case fs::file_type::block:
  case fs::file_type::character:
    kind = "a device";
    break;
  case fs::file_type::socket:
    kind = "a socket";
    break;
  default:
    kind = "not a regular file";
    break;
  }
  *error = "the module library '" + path + "' is " + kind + ", not a library file";
  return false;
}

} // namespace sehost
