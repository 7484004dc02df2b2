/*
 * Builds library paths from directories fixed at compile time, loads libraries and filters an
 * instance's recorded calls by opcode. A failed load is reported as a non-fatal test failure and
 * yields an empty pointer, so callers must check the result before they use it.
 */
#include "tests/support/test_support.h"

namespace setest {

namespace {
#if defined(_WIN32)
const char kSuffix[] = ".dll";
#else
const char kSuffix[] = ".so";
#endif
} // namespace

std::string TestModulePath(const std::string &name) {
  return std::string(SE_TEST_BIN_DIR) + "/" + name + kSuffix;
}

std::string DistPath(const std::string &name) {
  return std::string(SE_TEST_DIST_DIR) + "/" + name + kSuffix;
}

std::unique_ptr<sehost::ModuleLibrary> LoadOrFail(const std::string &path) {
  std::string error;
  std::unique_ptr<sehost::ModuleLibrary> library = sehost::ModuleLibrary::Load(path, &error);
  EXPECT_TRUE(library) << error;
  return library;
}

std::vector<sehost::HostCall> CallsOf(const sehost::Instance &instance, int32_t opcode) {
  std::vector<sehost::HostCall> found;
  for (const sehost::HostCall &call : instance.calls()) {
    if (call.opcode == opcode) {
      found.push_back(call);
    }
  }
  return found;
}

} // namespace setest
