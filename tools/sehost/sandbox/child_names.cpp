// Names of a child's end: signals, Windows exception codes, causes.
#include <stdio.h>
#include <stdlib.h>

#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "tools/sehost/sandbox/child_process.h"

#if !defined(_WIN32)
#include <signal.h>

#include "tools/sehost/sandbox/stop_signals.h"
#endif

namespace sehost {

namespace {

// Pads to eight digits, so 5 gives 0x00000005; the ten characters and the terminator fit the
// buffer.
std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// %g drops trailing zeros: 2.0 reads "2" and 0.5 reads "0.5".
std::string Seconds(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%g", seconds);
  return text;
}

} // namespace

// On Windows the named cases are compiled out, and every number takes the default form, such as
// "signal 11".
std::string SignalName(int signal) {
  switch (signal) {
#if !defined(_WIN32)
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGILL:
    return "SIGILL";
  case SIGFPE:
    return "SIGFPE";
  case SIGABRT:
    return "SIGABRT";
  case SIGKILL:
    return "SIGKILL";
  case SIGTERM:
    return "SIGTERM";
  case SIGTRAP:
    return "SIGTRAP";
  case SIGINT:
    return "SIGINT";
  case SIGHUP:
    return "SIGHUP";
  case SIGPIPE:
    return "SIGPIPE";
  case SIGSYS:
    return "SIGSYS";
  case SIGQUIT:
    return "SIGQUIT";
  case SIGUSR1:
    return "SIGUSR1";
  case SIGUSR2:
    return "SIGUSR2";
  case SIGALRM:
    return "SIGALRM";
  case SIGVTALRM:
    return "SIGVTALRM";
  case SIGPROF:
    return "SIGPROF";
  case SIGXCPU:
    return "SIGXCPU";
  case SIGXFSZ:
    return "SIGXFSZ";
#endif
  default:
    return "signal " + std::to_string(signal);
  }
}

namespace {

std::string TypeName(const std::type_info &type) {
#if defined(__GNUC__)
  int status = 0;
  // The demangled name is allocated with malloc and is the caller's to free, hence the copy first.
  // On failure the result is null and the raw type name is used below.
  char *readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (readable) {
    const std::string name = readable;
    free(readable);
    return name;
  }
#endif
  return type.name();
}

std::string Thrown(const std::string &type, const std::string &what) {
  return "(" + type + (what.empty() ? "" : ": " + what) + ")";
}

} // namespace

std::string ThrownText(const std::exception &thrown) {
  // typeid on a reference to a polymorphic class gives the type of the object thrown, not
  // std::exception. A null what() counts as empty.
  return Thrown(TypeName(typeid(thrown)), thrown.what() ? thrown.what() : "");
}

// For "terminate called after throwing an instance of 'std::runtime_error'", then a line with
// "what():  bad", the answer is "(std::runtime_error: bad)". Without the closing quote the type is
// incomplete, and the answer is empty.
std::string ThrownTextFromTerminate(const std::string &errors) {
  static const char kThrowing[] = "terminate called after throwing an instance of '";
  static const char kWhat[] = "what():  ";
  const size_t throwing = errors.find(kThrowing);
  if (throwing == std::string::npos) {
    return "";
  }
  // sizeof counts the terminating null, so one is taken off to land on the first character of the
  // type.
  const size_t start = throwing + sizeof kThrowing - 1;
  const size_t close = errors.find('\'', start);
  if (close == std::string::npos) {
    return "";
  }
  std::string what;
  // The search starts after the type, so a what() text printed earlier is not taken for this
  // exception's.
  const size_t what_at = errors.find(kWhat, close);
  if (what_at != std::string::npos) {
    const size_t from = what_at + sizeof kWhat - 1;
    // Only the first line of the text is kept. When no line end follows, npos - from is still a
    // huge count, which substr cuts to the rest of the string.
    what = errors.substr(from, errors.find_first_of("\r\n", from) - from);
  }
  return Thrown(errors.substr(start, close - start), what);
}

std::string ExceptionName(uint32_t code) {
  static const struct {
    uint32_t code;
    const char *name;
  } kCodes[] = {
      {0xC0000005u, "access violation"},
      {0xC00000FDu, "stack overflow"},
      {0xC0000094u, "integer division by zero"},
      {0xC0000095u, "integer overflow"},
      {0xC000001Du, "illegal instruction"},
      {0xC0000096u, "privileged instruction"},
      {0xC0000006u, "in-page error"},
      {0xC000008Cu, "array bounds exceeded"},
      {0xC000008Eu, "floating-point division by zero"},
      {0xC0000090u, "floating-point invalid operation"},
      {0xC0000091u, "floating-point overflow"},
      {0xC0000374u, "heap corruption"},
      {0xC0000409u, "stack buffer overrun"},
      {0xC0000135u, "DLL not found"},
      {0xC0000139u, "entry point not found"},
      {0x80000003u, "breakpoint"},
      {0x80000004u, "single step"},
      {0xE06D7363u, "C++ exception"},
      {0x20474343u, "C++ exception"},
  };
  // A code outside the table is still reported, as its hex number alone.
  for (const auto &known : kCodes) {
    if (known.code == code) {
      return Hex(code) + " " + known.name;
    }
  }
  return Hex(code);
}

// The time limit is used only in the text for TimedOut; the caller passes the one the job ran
// with.
std::string ChildEnd::Cause(double timeout_seconds) const {
  switch (kind) {
  case Kind::Finished:
    return "finished with status " + std::to_string(code);
  case Kind::Exited:
    if (exit_called) {
      return "called exit(" + std::to_string(code) + ")";
    }
    return "ended the process with _exit(" + std::to_string(code) + ")";
  case Kind::Signalled:
    // Written as a number because this check is also compiled on Windows, where signal.h is not
    // included above.
    if (code == 6) { // SIGABRT on every Linux
      return "raised SIGABRT (abort)";
    }
#if !defined(_WIN32)
    if (code == SIGKILL) {
      return "was stopped (SIGKILL)";
    }
    for (int stop : child::kStopSignals) {
      // SIGPIPE falls through to the crash wording below, since it normally comes from the child's
      // own write to a closed pipe.
      if (static_cast<int>(code) == stop && stop != SIGPIPE) {
        return "was stopped (" + SignalName(stop) + ")";
      }
    }
    if (code == SIGXFSZ) {
      return "went past the file-size limit (SIGXFSZ)";
    }
#endif
    return "crashed (" + SignalName(static_cast<int>(code)) + ")";
  case Kind::Exception:
    return "crashed (" + ExceptionName(code) + ")";
  case Kind::TimedOut:
    return "did not return within " + Seconds(timeout_seconds) + " s";
  case Kind::Refused:
    return "was ended: " + refusal;
  }
  // Reached only if kind holds none of the enumerators.
  return "ended";
}

// The two counts are separate, and both may show: 2 ended and 1 not gives "the module left 2
// processes running; they were ended; 1 process running that could not be ended". With both at
// zero the text is empty.
std::string ChildEnd::LeftRunning() const {
  std::string text;
  if (left_running > 0) {
    text = "the module left " + std::to_string(left_running) +
           (left_running == 1 ? " process running; it was ended"
                              : " processes running; they were ended");
  }
  if (not_ended > 0) {
    // The opening words are needed only when the first part wrote nothing.
    text += (text.empty() ? "the module left " : "; ") + std::to_string(not_ended) +
            (not_ended == 1 ? " process running that could not be ended"
                            : " processes running that could not be ended");
  }
  return text;
}

} // namespace sehost
