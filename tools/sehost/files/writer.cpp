#include "tools/sehost/files/writer.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <set>

#include "tools/sehost/escape/terminal.h"
#include "tools/sehost/files/file_system.h"
#include "tools/sehost/sandbox/child_process.h"

namespace sehost {

const char kOverwriteOption[] = "--overwrite";

const char kSoftwareMark[] = "sehost";
// Earlier results are recognised by these texts. Changing one makes results that already exist
// look foreign, and sehost then refuses to replace them.
const char kBridgeDescriptionHead[] = "# sehost bridge description\n";
const char kBridgeBinaryMark[] = "sehost bridge plugin binary, replaceable by sehost";
const char kResultRecordName[] = ".sehost-result";

// The heads double as the marks that LooksLikeOwnResult tests. The Json head is an object left
// open: what follows it must supply at least one more member and the closing brace.
const char *ReportHead(ReportFormat format) {
  switch (format) {
  case ReportFormat::Text:
    return "# sehost validate report\n";
  case ReportFormat::Xml:
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- sehost validate report -->\n";
  case ReportFormat::Json:
    return "{\"report\": \"sehost validate\", ";
  }
  return "";
}

namespace {

using fsys::Directory;
using fsys::Entry;
using fsys::EntryType;

constexpr size_t kStemBytes = 64;         // of the target's name in a temporary name
constexpr int kTemporaryAttempts = 32;    // random names tried before giving up
// 64 << 20 is 67108864 bytes. A larger file to copy is refused, and an ownership check reads no
// further than this.
constexpr size_t kBinaryLimit = 64 << 20; // a bridge binary or library copied or checked
const char kPngSignature[] = "\x89PNG\r\n\x1a\n";
// Bridge binaries of sehost versions before the mark hold their messages'
// prefix, and both plugin entries' names.
const char kEarlierBridgeBinaryText[] = "se bridge: cannot read the plugin's description";

// "'x.wav' (-o)", shown safely.
std::string Named(const NamedFile &file) {
  return TerminalQuoted(file.path) + " (" + TerminalText(file.option) + ")";
}

const char *KindText(ResultKind kind) {
  switch (kind) {
  case ResultKind::Audio:
    return "WAV file";
  case ResultKind::Picture:
    return "PNG picture";
  case ResultKind::Drawing:
    return "SVG drawing";
  case ResultKind::Report:
    return "report";
  case ResultKind::BridgeDescription:
    return "bridge description";
  case ResultKind::BridgeBinary:
    return "bridge binary";
  case ResultKind::New:
    break;
  }
  return "file";
}

// The mark is the first line of the record in a finished directory: Commit writes it and
// OwnDirectory compares it. A Project has none, since an existing one is never replaced.
const char *DirectoryMark(DirectoryKind kind) {
  switch (kind) {
  case DirectoryKind::Lv2Bundle:
    return "sehost lv2 bundle";
  case DirectoryKind::LadspaModules:
    return "sehost ladspa module directory";
  case DirectoryKind::Project:
    break;
  }
  return "";
}

// A text shorter than the head compares unequal, so short or empty files need no check of their
// own.
bool StartsWith(const std::string &text, const char *head) {
  return text.compare(0, strlen(head), head) == 0;
}

bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// A target split into its directory (as given) and its last component.
struct Place {
  std::string directory;
  std::string name;
};

bool SplitTarget(const NamedFile &target, bool directory_result, Place *place, std::string *error) {
  std::string path = target.path;
  if (path == "-") {
    *error = Named(target) + ": standard input and output are not supported; give a file name";
    return false;
  }
  if (path.empty()) {
    *error = "option " + TerminalText(target.option) + " wants a file name";
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    *error = Named(target) + " holds a NUL character";
    return false;
  }
  if (!CheckPathForm(target, error)) {
    return false;
  }
  while (directory_result && path.size() > 1 && IsSeparator(path.back())) {
    path.pop_back();
  }
  size_t slash = std::string::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsSeparator(path[i])) {
      slash = i;
    }
  }
  place->name = slash == std::string::npos ? path : path.substr(slash + 1);
  place->directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (place->name.empty() || place->name == "." || place->name == "..") {
    *error = Named(target) + " names a directory, not a file to write";
    return false;
  }
  return true;
}

// With make_parents set this creates the missing directories, so the checks that must not write
// call it only when that rule is off.
bool OpenPlace(const NamedFile &target, const Place &place, const TargetRules &rules,
               Directory *dir, std::string *error) {
  std::string why;
  if (dir->Open(place.directory, rules.make_parents, &why)) {
    return true;
  }
  *error = why == "does not exist" ? "the directory " + TerminalQuoted(place.directory) + " of " +
                                         Named(target) + " does not exist"
                                   : "cannot use the directory " + TerminalQuoted(place.directory) +
                                         " of " + Named(target) + ": " + why;
  return false;
}

// The first input that is the same file as `id`, or null.
const NamedFile *SameInput(const fsys::FileId &id, const TargetRules &rules) {
  // Inputs are compared by file identity, not by text, so "a.wav" and "./a.wav" or two hard links
  // are found to be the same. An input that cannot be opened is passed over.
  for (const NamedFile &input : rules.inputs) {
    fsys::FileId other;
    if (fsys::IdentityOf(input.path, &other) && other == id) {
      return &input;
    }
  }
  return nullptr;
}

// Returns false in every case, so that a check can return it directly. It expects an entry that
// exists and is not a regular file, because other_kind is read for whatever is neither a link nor
// a directory.
bool RefuseKind(const NamedFile &target, const Entry &entry, std::string *error) {
  if (entry.type == EntryType::Link) {
    *error = Named(target) +
             " is a symbolic link: sehost never writes through a link (name the file itself)";
    return false;
  }
  const char *kind = entry.type == EntryType::Directory ? "a directory" : entry.other_kind;
  *error = Named(target) + " is " + kind +
           ": sehost writes regular files only and never replaces anything else";
  return false;
}

// How much of a file of `kind` is read to tell whether it is sehost's.
size_t MarkLimit(ResultKind kind) {
  switch (kind) {
  case ResultKind::BridgeBinary:
    return kBinaryLimit;
  case ResultKind::Audio:
  case ResultKind::Picture:
    return kMarkBytes;
  case ResultKind::Drawing:
  case ResultKind::Report:
  case ResultKind::BridgeDescription:
  case ResultKind::New:
    break;
  }
  return 512;
}

bool OwnFile(const Directory &dir, const std::string &name, ResultKind kind) {
  std::string start;
  return fsys::ReadStart(dir, name, MarkLimit(kind), &start) &&
         LooksLikeOwnResult(kind, start, start);
}

// The checks on a file target; *entry is what is there now.
bool CheckFilePlace(const NamedFile &target, ResultKind kind, const TargetRules &rules,
                    const Directory &dir, const Place &place, Entry *entry, std::string *error,
                    bool check_owner = true) {
  std::string why;
  if (!fsys::Inspect(dir, place.name, entry, &why)) {
    *error = "cannot look at " + Named(target) + ": " + why;
    return false;
  }
  if (entry->type == EntryType::Missing) {
    return true;
  }
  if (entry->type != EntryType::Regular) {
    return RefuseKind(target, *entry, error);
  }
  if (const NamedFile *input = SameInput(entry->id, rules)) {
    *error = Named(target) + " is the same file as " + Named(*input) +
             ": writing it would destroy the input";
    return false;
  }
  if (!entry->writable) {
    *error = Named(target) + " is read-only: sehost does not replace a file you could not write";
    return false;
  }
  const bool overwrite = rules.overwrite && kind != ResultKind::New;
  if (check_owner && !overwrite && !OwnFile(dir, place.name, kind)) {
    *error = Named(target) + " exists and is not sehost's own earlier " + KindText(kind) +
             ": sehost replaces only its own results, which carry its mark; " +
             (kind == ResultKind::New
                  ? std::string("remove it or choose another name")
                  : std::string("not replaced (") + kOverwriteOption + " replaces it)");
    return false;
  }
  return true;
}

// --- the marks of WAV and PNG results ----------------------------------------
// Read from an existing file's first bytes only (kMarkBytes): every size is
// checked against what was read, so a cut-off or hostile file ends the walk.

uint32_t LittleEndian32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

uint32_t BigEndian32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

// "sehost", alone or followed by a space and more (libsndfile adds its own name).
bool NamesSehost(const std::string &text) {
  const size_t n = strlen(kSoftwareMark);
  return text.compare(0, n, kSoftwareMark) == 0 && (text.size() == n || text[n] == ' ');
}

// The ISFT entry of a LIST/INFO chunk's body names sehost.
bool InfoNamesSehost(const std::string &b, size_t at, size_t end) {
  while (at + 8 <= end) {
    const uint64_t size = LittleEndian32(b, at + 4);
    if (size > end - at - 8) {
      return false;
    }
    if (b.compare(at, 4, "ISFT") == 0) {
      const std::string value = b.substr(at + 8, static_cast<size_t>(size));
      return NamesSehost(value.substr(0, value.find('\0')));
    }
    at += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return false;
}

// A RIFF or RF64 WAVE file whose chunks before "data" hold a LIST/INFO chunk
// with an ISFT entry naming sehost.
bool MarkedWav(const std::string &b) {
  if (b.size() < 12 || !(StartsWith(b, "RIFF") || StartsWith(b, "RF64")) ||
      b.compare(8, 4, "WAVE") != 0) {
    return false;
  }
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint64_t size = LittleEndian32(b, at + 4);
    if (b.compare(at, 4, "data") == 0 || size > b.size() - at - 8) {
      return false;
    }
    if (b.compare(at, 4, "LIST") == 0 && size >= 4 && b.compare(at + 8, 4, "INFO") == 0 &&
        InfoNamesSehost(b, at + 12, at + 8 + static_cast<size_t>(size))) {
      return true;
    }
    at += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return false;
}

uint32_t Crc32(const std::string &bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= uint8_t(c);
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// A PNG whose chunks before the first IDAT hold a tEXt chunk "Software"
// naming sehost, with a correct CRC.
bool MarkedPng(const std::string &b) {
  if (b.size() < 8 || b.compare(0, 8, kPngSignature, 8) != 0) {
    return false;
  }
  static const char kKeyword[] = "Software";
  for (size_t at = 8; at + 12 <= b.size();) {
    const uint64_t length = BigEndian32(b, at);
    if (b.compare(at + 4, 4, "IDAT") == 0 || length > b.size() - at - 12) {
      return false;
    }
    const size_t data = at + 8;
    const size_t n = static_cast<size_t>(length);
    if (b.compare(at + 4, 4, "tEXt") == 0 && n > sizeof kKeyword &&
        b.compare(data, sizeof kKeyword, kKeyword, sizeof kKeyword) == 0 &&
        NamesSehost(b.substr(data + sizeof kKeyword, n - sizeof kKeyword)) &&
        Crc32(b.substr(at + 4, n + 4)) == BigEndian32(b, data + n)) {
      return true;
    }
    at += 12 + n;
  }
  return false;
}

void AppendBigEndian32(uint32_t value, std::string *out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// `bytes` put in at `at`, what follows moved up, a block at a time from the end.
bool InsertAt(int fd, uint64_t at, const std::string &bytes, std::string *why) {
  uint64_t end = fsys::SizeOf(fd);
  char block[65536];
  int error_number = 0;
  bool ok = true;
  while (ok && end > at) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof block, end - at));
    end -= n;
    ok = fsys::ReadAt(fd, end, block, n) &&
         fsys::WriteAt(fd, end + bytes.size(), block, n, &error_number);
  }
  if (!ok || !fsys::WriteAt(fd, at, bytes.data(), bytes.size(), &error_number)) {
    *why = "cannot mark the picture as sehost's: " +
           fsys::ErrorText(error_number ? error_number : EIO);
    return false;
  }
  return true;
}

// Gives a complete PNG sehost's mark, a tEXt chunk right after its header
// (IHDR, which comes first), unless it has one.
bool MarkPng(int fd, std::string *why) {
  std::string head(static_cast<size_t>(std::min<uint64_t>(fsys::SizeOf(fd), kMarkBytes)), '\0');
  if (!fsys::ReadAt(fd, 0, &head[0], head.size())) {
    *why = "cannot read the picture back";
    return false;
  }
  if (MarkedPng(head)) {
    return true;
  }
  constexpr size_t kAfterHeader = 8 + 12 + 13; // the signature, then IHDR's 13 bytes
  if (head.size() < kAfterHeader || BigEndian32(head, 8) != 13 ||
      head.compare(12, 4, "IHDR") != 0) {
    *why = "the picture does not begin with its header";
    return false;
  }
  const std::string text = std::string("tEXtSoftware", 13) + kSoftwareMark;
  std::string chunk;
  AppendBigEndian32(static_cast<uint32_t>(text.size() - 4), &chunk);
  chunk += text;
  AppendBigEndian32(Crc32(text), &chunk);
  return InsertAt(fd, kAfterHeader, chunk, why);
}

// A PNG is complete when its chunks run from the signature to an IEND chunk
// that ends exactly at the end of the file.
bool CompletePng(int fd, std::string *why) {
  const uint64_t size = fsys::SizeOf(fd);
  unsigned char head[8];
  // Exactly 8 bytes are compared, without the zero that ends the literal. The size is tested
  // first, so that a shorter file is not read past its end.
  if (size < 8 || !fsys::ReadAt(fd, 0, head, 8) || memcmp(head, kPngSignature, 8) != 0) {
    *why = "it is not a PNG picture";
    return false;
  }
  uint64_t at = 8;
  // A chunk is 4 length bytes, 4 type bytes, the data and a 4-byte checksum, so at least 12 bytes
  // must remain. The checksums themselves are not verified.
  while (at + 12 <= size) {
    unsigned char chunk[8];
    if (!fsys::ReadAt(fd, at, chunk, 8)) {
      break;
    }
    const uint64_t length = (uint64_t(chunk[0]) << 24) | (uint64_t(chunk[1]) << 16) |
                            (uint64_t(chunk[2]) << 8) | uint64_t(chunk[3]);
    // at now points past this chunk: a first IHDR chunk with 13 data bytes moves it from 8 to 33.
    // The 64-bit sum cannot wrap for a 32-bit length, and a length beyond the end of the file
    // simply ends the loop as cut off.
    at += 12 + length;
    if (memcmp(chunk + 4, "IEND", 4) == 0) {
      // Bytes after IEND count as a failure too, since the picture must end with the file.
      if (at == size) {
        return true;
      }
      break;
    }
  }
  *why = "the picture is cut off (is the disk full?)";
  return false;
}

// --- the mark of SVG results ------------------------------------------------

std::string SvgMark() { return std::string("<!-- ") + kSoftwareMark + " -->\n"; }

// Where the mark goes: after the XML declaration's line, else at the start.
size_t SvgMarkAt(const std::string &head) {
  const size_t line_end = head.find('\n');
  return StartsWith(head, "<?xml ") && line_end != std::string::npos ? line_end + 1 : 0;
}

bool MarkedSvg(const std::string &head) {
  return head.compare(SvgMarkAt(head), SvgMark().size(), SvgMark()) == 0;
}

// An SVG is complete when it ends with its root's end tag (and blanks);
// it gets the mark unless it has it.
bool CompleteAndMarkSvg(int fd, std::string *why) {
  const uint64_t size = fsys::SizeOf(fd);
  std::string tail(static_cast<size_t>(std::min<uint64_t>(size, 64)), '\0');
  std::string head(static_cast<size_t>(std::min<uint64_t>(size, 512)), '\0');
  if (!fsys::ReadAt(fd, size - tail.size(), &tail[0], tail.size()) ||
      !fsys::ReadAt(fd, 0, &head[0], head.size())) {
    *why = "cannot read the drawing back";
    return false;
  }
  const size_t last = tail.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || last < 5 || tail.compare(last - 5, 6, "</svg>") != 0) {
    *why = "the drawing is cut off (is the disk full?)";
    return false;
  }
  return MarkedSvg(head) || InsertAt(fd, SvgMarkAt(head), SvgMark(), why);
}

bool CompleteResult(int fd, ResultKind kind, std::string *why) {
  if (kind == ResultKind::Picture && (!CompletePng(fd, why) || !MarkPng(fd, why))) {
    return false;
  }
  if (kind == ResultKind::Drawing && !CompleteAndMarkSvg(fd, why)) {
    return false;
  }
  if (kind == ResultKind::Audio || kind == ResultKind::Picture || kind == ResultKind::Drawing ||
      kind == ResultKind::Report || kind == ResultKind::BridgeDescription) {
    const uint64_t size = fsys::SizeOf(fd);
    std::string start(static_cast<size_t>(std::min<uint64_t>(size, MarkLimit(kind))), '\0');
    if (!fsys::ReadAt(fd, 0, &start[0], start.size()) || !LooksLikeOwnResult(kind, start, start)) {
      *why = std::string("it does not begin as a ") + KindText(kind) + " of sehost's";
      return false;
    }
  }
  return true;
}

// A unique hidden name beside the target, ".STEM.sehost-PID-HOST-RANDOM":
// created exclusively, so a name taken by anyone else is simply tried again
// with other letters. PID and HOST tell a later run whether its owner has
// ended (StaleTemporary).
constexpr size_t kRandomLetters = 8;
const char kTemporaryMark[] = ".sehost-";
const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

const std::string &HostTag() {
  static const std::string tag = fsys::HostTag();
  return tag;
}

// The second name of a file that a set of results replaces, kept until the
// whole set is in: ".NAME.sehost-kept-PID-HOST-RANDOM", with the whole of
// NAME, so that a later run can put it back when its owner was killed
// before the set was in (RestoreStaleKept).
const char kKeptMark[] = ".sehost-kept-";
constexpr size_t kNameBytes = 255;

// "PID-HOST-RANDOM": whose name it is.
std::string OwnerPart() {
  static std::mt19937_64 generator(std::random_device{}() ^ static_cast<uint64_t>(time(nullptr)));
  std::string suffix;
  for (size_t i = 0; i < kRandomLetters; ++i) {
    suffix += kLetters[generator() % (sizeof kLetters - 1)];
  }
  return std::to_string(fsys::ProcessId()) + "-" + HostTag() + "-" + suffix;
}

std::string TemporaryName(const std::string &name) {
  // The stem only shows whose file it is: control characters become '_'.
  std::string stem = name.substr(0, kStemBytes);
  for (char &c : stem) {
    const unsigned char u = static_cast<unsigned char>(c);
    c = u < 0x20 || u == 0x7F ? '_' : c;
  }
  return "." + stem + kTemporaryMark + OwnerPart();
}

// The mark a set leaves beside what it kept once every part is in:
// ".sehost-set-done-PID-HOST-RANDOM". What a run of that owner kept then
// goes, and is not put back.
const char kDoneMark[] = ".sehost-set-done-";

// "PID-HOST-" of a name's owner part, the part of it that every name of one
// process shares.
std::string OwnerKey(const std::string &rest) {
  return rest.substr(0, rest.size() - kRandomLetters);
}

// A kept name, or a temporary one where the whole name does not fit.
std::string KeptName(const std::string &name) {
  const std::string kept = "." + name + kKeptMark + OwnerPart();
  return kept.size() <= kNameBytes ? kept : TemporaryName(name);
}

// Tries fresh temporary names for `make` until it succeeds or fails for
// another reason than a name taken (*error_number EEXIST); *temp the name.
template <typename Make>
bool UnderFreshName(const std::string &name, std::string *temp, int *error_number, Make make,
                    std::string (*namer)(const std::string &) = TemporaryName) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    *temp = namer(name);
    if (make(*temp)) {
      return true;
    }
    if (*error_number != EEXIST) {
      break;
    }
  }
  temp->clear();
  return false;
}

// Whether the owner of "PID-HOST-RANDOM" (what follows a mark) is a sehost
// of this host that has ended (or has this process's id and is not one of
// its own: an ended process's id reused).
bool OwnerEnded(const std::string &name, const std::string &rest);

// A temporary name whose owner has ended.
bool StaleTemporary(const std::string &name) {
  const size_t mark = name.rfind(kTemporaryMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) {
    return false;
  }
  return OwnerEnded(name, name.substr(mark + strlen(kTemporaryMark)));
}

// A kept name whose owner has ended: the name it was kept for, else empty.
std::string StaleKeptTarget(const std::string &name) {
  const size_t mark = name.rfind(kKeptMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2 ||
      !OwnerEnded(name, name.substr(mark + strlen(kKeptMark)))) {
    return "";
  }
  return name.substr(1, mark - 1);
}

// The owner key of a kept name.
std::string KeptOwner(const std::string &name) {
  return OwnerKey(name.substr(name.rfind(kKeptMark) + strlen(kKeptMark)));
}

// A done mark whose owner has ended: its owner key, else empty.
std::string StaleDoneOwner(const std::string &name) {
  const size_t length = strlen(kDoneMark);
  if (name.compare(0, length, kDoneMark) != 0 || !OwnerEnded(name, name.substr(length))) {
    return "";
  }
  return OwnerKey(name.substr(length));
}

bool OwnerEnded(const std::string &name, const std::string &rest) {
  const size_t dash = rest.find('-');
  const std::string host = "-" + HostTag() + "-";
  if (dash == std::string::npos || dash == 0 || dash > 10 ||
      rest.find_first_not_of("0123456789") != dash || rest.compare(dash, host.size(), host) != 0 ||
      rest.size() != dash + host.size() + kRandomLetters ||
      rest.find_first_not_of(kLetters, dash + host.size()) != std::string::npos) {
    return false;
  }
  const uint64_t pid = std::stoull(rest.substr(0, dash));
  if (pid > 0xFFFFFFFFu) {
    return false;
  }
  return pid == fsys::ProcessId() ? !fsys::IsRegisteredTemporary(name)
                                  : fsys::ProcessEnded(static_cast<uint32_t>(pid));
}

// A stale temporary directory holds the regular files of a result, and
// nothing else: anything else in it keeps it.
void RemoveStaleDirectory(const Directory &dir, const std::string &name) {
  Directory stale;
  std::vector<std::string> names;
  std::string why;
  if (!dir.OpenChild(name, &stale, &why) || !fsys::ListNames(stale, &names)) {
    return;
  }
  for (const std::string &inside : names) {
    Entry entry;
    if (!fsys::Inspect(stale, inside, &entry, &why) ||
        (entry.type != EntryType::Regular && entry.type != EntryType::Link)) {
      return;
    }
    fsys::RemoveEntry(stale, inside, false); // a link itself, never what it names
  }
  fsys::RemoveEntry(dir, name, true);
}

// A run killed while it put a set of results in place left the files it
// replaced under kept names: each goes back to its name, so that the set is
// as it was before that run (a target that is still that file keeps it, and
// the kept name goes). Only a regular file, and only over a regular file or
// none: anything else stays as it is, the kept file beside it.
void RestoreStaleKept(const Directory &dir, const std::string &name, const std::string &target) {
  Entry kept;
  Entry now;
  std::string why;
  if (!fsys::Inspect(dir, name, &kept, &why) || kept.type != EntryType::Regular ||
      !fsys::Inspect(dir, target, &now, &why)) {
    return;
  }
  int error_number = 0;
  if (now.type == EntryType::Regular && now.id == kept.id) {
    fsys::RemoveEntry(dir, name, false);
  } else if (now.type == EntryType::Regular || now.type == EntryType::Missing) {
    fsys::RenameWithin(dir, name, target, fsys::RenameMode::Replace, &error_number);
  }
  fsys::SyncDirectory(dir);
}

// What sehost runs that ended before their commit left beside their
// targets: removed from the directory of the next result written there.
// Only names of sehost's temporaries, only in this directory, never through
// a link.
void RemoveStaleTemporaries(const Directory &dir) {
  std::vector<std::string> names;
  if (!fsys::ListNames(dir, &names)) {
    return;
  }
  std::set<std::string> whole; // owners whose set was all in when they ended
  for (const std::string &name : names) {
    const std::string owner = StaleDoneOwner(name);
    if (!owner.empty()) {
      whole.insert(owner);
    }
  }
  for (const std::string &name : names) {
    Entry entry;
    std::string why;
    const std::string kept_for = StaleKeptTarget(name);
    if (!kept_for.empty()) {
      if (whole.count(KeptOwner(name))) {
        fsys::RemoveEntry(dir, name, false); // the new set is whole
      } else {
        RestoreStaleKept(dir, name, kept_for);
      }
      continue;
    }
    if (!StaleDoneOwner(name).empty()) {
      continue; // removed once what it marks has gone
    }
    if (!StaleTemporary(name) || !fsys::Inspect(dir, name, &entry, &why)) {
      continue;
    }
    if (entry.type == EntryType::Regular) {
      fsys::RemoveEntry(dir, name, false);
    } else if (entry.type == EntryType::Directory) {
      RemoveStaleDirectory(dir, name);
    }
  }
  for (const std::string &name : names) {
    if (!StaleDoneOwner(name).empty()) {
      fsys::RemoveEntry(dir, name, false);
    }
  }
}

// The JUnit report of sehost versions before the mark: its declaration, the
// suites, then the suite that sehost names after itself.
bool EarlierJUnitReport(const std::string &head) {
  static const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ";
  if (!StartsWith(head, kDeclaration)) {
    return false;
  }
  static const char kSuite[] = "  <testsuite name=\"sehost validate ";
  // Finds the end of the opening <testsuites ...> tag, whose attributes vary. The suite's line
  // must follow directly, and since both characters of ">\n" were found, the compare position is
  // within the string.
  const size_t suites_end = head.find(">\n", strlen(kDeclaration));
  return suites_end != std::string::npos &&
         head.compare(suites_end + 2, strlen(kSuite), kSuite) == 0;
}

} // namespace

bool LooksLikeOwnResult(ResultKind kind, const std::string &head, const std::string &whole) {
  switch (kind) {
  case ResultKind::Audio:
    return MarkedWav(head);
  case ResultKind::Picture:
    return MarkedPng(head);
  case ResultKind::Drawing:
    return MarkedSvg(head);
  case ResultKind::Report:
    return StartsWith(head, ReportHead(ReportFormat::Text)) ||
           StartsWith(head, ReportHead(ReportFormat::Xml)) ||
           StartsWith(head, ReportHead(ReportFormat::Json)) || EarlierJUnitReport(head);
  case ResultKind::BridgeDescription:
    // Earlier versions began with the plugin's URI and LADSPA ID.
    return StartsWith(head, kBridgeDescriptionHead) ||
           (StartsWith(head, "uri\t") && head.find("\nladspa-id\t") != std::string::npos);
  case ResultKind::BridgeBinary:
    return StartsWith(head, "\x7f"
                            "ELF") &&
           (whole.find(kBridgeBinaryMark) != std::string::npos ||
            whole.find(kEarlierBridgeBinaryText) != std::string::npos);
  case ResultKind::New:
    break;
  }
  return false;
}

// --- one file ---------------------------------------------------------------

struct OutputFile::State {
  NamedFile target;
  ResultKind kind = ResultKind::New;
  Place place;
  Directory dir;
  Entry existing;
  std::string temp; // the name beside the target; empty while the file has none
  fsys::FileId id;  // the result's, once prepared
  std::string kept; // a second name of the replaced file, until the set is in
  std::string done; // the mark that the set is whole, while `kept` goes
  bool placed = false;
  // -1 once the file has been closed; Write and Commit then refuse to go on.
  int fd = -1;
  int slot = -1;
};

OutputFile::OutputFile() = default;
// An object that goes out of scope without a successful Commit takes its temporary file with it.
OutputFile::~OutputFile() { Discard(); }

namespace {

// CheckTarget and CheckPlace: the checks of Open, nothing created.
bool CheckWithoutWriting(const NamedFile &target, ResultKind kind, const TargetRules &rules,
                         bool check_owner, std::string *error) {
  Place place;
  Directory dir;
  Entry entry;
  std::string why;
  if (!SplitTarget(target, false, &place, error)) {
    return false;
  }
  // The directory is opened without making anything. When that fails and parents may be made,
  // there is no target to look at yet and the answer is yes; otherwise OpenPlace fails again and
  // supplies the message.
  if (!dir.Open(place.directory, false, &why)) {
    // Parents that Open would make are fine; a directory that must exist is not.
    return rules.make_parents || OpenPlace(target, place, rules, &dir, error);
  }
  return CheckFilePlace(target, kind, rules, dir, place, &entry, error, check_owner);
}

} // namespace

bool CheckTarget(const NamedFile &target, ResultKind kind, const TargetRules &rules,
                 std::string *error) {
  return CheckWithoutWriting(target, kind, rules, true, error);
}

bool CheckPlace(const NamedFile &target, const TargetRules &rules, std::string *error) {
  // Whether an existing file is sehost's own is for Open to say, once the
  // kind is known.
  return CheckWithoutWriting(target, ResultKind::New, rules, false, error);
}

namespace {

// A process that runs module code (a child, validate --in-process) makes no
// file: no module fault can decide what happens to one.
bool NoModuleCodeHere(const NamedFile &target, std::string *error) {
  if (ModuleCodeMayRun()) {
    *error = Named(target) +
             " is not written: this process runs module code, and such a process writes no file";
    return false;
  }
  return true;
}

} // namespace

bool OutputFile::Open(const NamedFile &target, ResultKind kind, const TargetRules &rules,
                      std::string *error) {
  Discard();
  if (!NoModuleCodeHere(target, error)) {
    return false;
  }
  std::unique_ptr<State> s(new State);
  s->target = target;
  s->kind = kind;
  if (!SplitTarget(target, false, &s->place, error) ||
      !OpenPlace(target, s->place, rules, &s->dir, error) ||
      !CheckFilePlace(target, kind, rules, s->dir, s->place, &s->existing, error)) {
    return false;
  }
  RemoveStaleTemporaries(s->dir);
  int error_number = 0;
  s->fd = fsys::CreateUnnamed(s->dir, &error_number);
  if (s->fd < 0 && error_number == 0) {
    UnderFreshName(s->place.name, &s->temp, &error_number, [&](const std::string &temp) {
      s->fd = fsys::CreateNew(s->dir, temp, false, &error_number);
      return s->fd >= 0;
    });
  }
  if (s->fd < 0) {
    *error = "cannot create a file in the directory " + TerminalQuoted(s->place.directory) +
             " (for " + Named(target) + "): " + fsys::ErrorText(error_number);
    return false;
  }
  if (!s->temp.empty()) {
    s->slot = fsys::RegisterTemporary(s->dir, s->temp, false);
  }
  if (s->existing.type == EntryType::Regular) {
    fsys::CopyMode(s->fd, s->existing.mode); // a replaced file keeps its permissions
  }
  state_ = std::move(s);
  return true;
}

// Can be called any number of times; the bytes are appended at the current position. After a
// failure the partial temporary stays until Discard or the destructor removes it.
bool OutputFile::Write(const void *data, size_t size, std::string *error) {
  int error_number = 0;
  if (!state_ || state_->fd < 0) {
    *error = "no output file is open";
    return false;
  }
  if (!fsys::WriteAll(state_->fd, data, size, &error_number)) {
    *error = "cannot write " + Named(state_->target) + ": " + fsys::ErrorText(error_number);
    return false;
  }
  return true;
}

// The source is read whole into memory before anything is written, so an unreadable or oversized
// source adds no partial bytes.
bool OutputFile::CopyFrom(const std::string &from, std::string *error) {
  std::string bytes;
  std::string why;
  if (!fsys::ReadWholeFile(from, kBinaryLimit, &bytes, &why)) {
    *error = "cannot read " + TerminalQuoted(from) + ": " + why;
    return false;
  }
  return Write(bytes, error);
}

bool OutputFile::MakeExecutable(std::string *error) {
  if (!state_ || !fsys::AddExecute(state_->fd)) {
    *error =
        "cannot make " + (state_ ? Named(state_->target) : std::string("a file")) + " executable";
    return false;
  }
  return true;
}

// The object keeps ownership: a caller may write through the descriptor but must not close it,
// because Commit still reads, syncs and closes it.
int OutputFile::fd() const { return state_ ? state_->fd : -1; }

std::string OutputFile::Name() const { return state_ ? Named(state_->target) : std::string(); }

bool OutputFile::Commit(std::string *error) {
  ResultSet one;
  one.Add(this);
  return one.Commit(error);
}

bool OutputFile::Prepare(std::string *error) {
  if (!state_ || state_->fd < 0) {
    *error = "no output file is open";
    return false;
  }
  State &s = *state_;
  std::string why;
  Entry temp_now;
  if (!s.temp.empty() &&
      (!fsys::Inspect(s.dir, s.temp, &temp_now, &why) || temp_now.type != EntryType::Regular ||
       !(temp_now.id == fsys::IdOfOpen(s.fd)))) {
    *error = "the temporary file for " + Named(s.target) + " was replaced while it was written";
    return false;
  }
  if (!CompleteResult(s.fd, s.kind, &why)) {
    *error = "cannot write " + Named(s.target) + ": " + why + "; nothing was replaced";
    return false;
  }
  s.id = fsys::IdOfOpen(s.fd);
  // The data on the disk before the file has a name that a rename could
  // make the target's.
  int error_number = 0;
  bool done = fsys::SyncFile(s.fd, &error_number);
  if (done && s.temp.empty()) {
    done = UnderFreshName(s.place.name, &s.temp, &error_number, [&](const std::string &temp) {
      return fsys::LinkUnnamed(s.fd, s.dir, temp, &error_number);
    });
    s.slot = done ? fsys::RegisterTemporary(s.dir, s.temp, false) : -1;
  }
  const int fd = s.fd;
  s.fd = -1;
  int close_error = 0;
  if (!fsys::CloseChecked(fd, &close_error) || !done) {
    *error = "cannot write " + Named(s.target) + ": " +
             fsys::ErrorText(done ? close_error : error_number) + "; nothing was replaced";
    return false;
  }
  // What is at the target now must be what was checked at Open.
  Entry now;
  if (!fsys::Inspect(s.dir, s.place.name, &now, &why) || now.type != s.existing.type ||
      (now.type == EntryType::Regular && !(now.id == s.existing.id))) {
    *error = Named(s.target) + " changed while sehost wrote it; nothing was replaced";
    return false;
  }
  return true;
}

bool OutputFile::PutInPlace(bool keep_old, std::string *error) {
  State &s = *state_;
  int error_number = 0;
  std::string why;
  if (keep_old && s.existing.type == EntryType::Regular &&
      UnderFreshName(
          s.place.name, &s.kept, &error_number,
          [&](const std::string &kept) {
            return fsys::LinkWithin(s.dir, s.place.name, kept, &error_number);
          },
          KeptName)) {
    // The second name holds what the rename replaces: the file checked.
    Entry kept;
    if (!fsys::Inspect(s.dir, s.kept, &kept, &why) || !(kept.id == s.existing.id)) {
      *error = Named(s.target) + " changed while sehost wrote it";
      return false;
    }
  }
  const fsys::RenameMode mode = s.existing.type == EntryType::Missing ? fsys::RenameMode::NoReplace
                                                                      : fsys::RenameMode::Replace;
  if (!fsys::RenameWithin(s.dir, s.temp, s.place.name, mode, &error_number)) {
    *error = "cannot put the result in place as " + Named(s.target) + ": " +
             fsys::ErrorText(error_number);
    return false;
  }
  fsys::ReleaseTemporary(s.slot);
  s.slot = -1;
  s.temp.clear();
  s.placed = true;
  return true;
}

bool OutputFile::Restore() {
  State &s = *state_;
  int error_number = 0;
  bool restored = false;
  if (!s.kept.empty()) {
    restored =
        fsys::RenameWithin(s.dir, s.kept, s.place.name, fsys::RenameMode::Replace, &error_number);
    s.kept = restored ? std::string() : s.kept;
  } else if (s.existing.type == EntryType::Missing) {
    // Only the result itself goes.
    Entry now;
    std::string why;
    restored = fsys::Inspect(s.dir, s.place.name, &now, &why) &&
               (now.type == EntryType::Missing ||
                (now.id == s.id && fsys::RemoveEntry(s.dir, s.place.name, false)));
  }
  fsys::SyncDirectory(s.dir);
  return restored;
}

void OutputFile::Seal() {
  State &s = *state_;
  if (s.kept.empty()) {
    return;
  }
  int error_number = 0;
  const std::string name = kDoneMark + OwnerPart();
  const int fd = fsys::CreateNew(s.dir, name, false, &error_number);
  if (fd >= 0) {
    fsys::SyncAndClose(fd, &error_number);
    s.done = name;
  }
  fsys::SyncDirectory(s.dir);
}

void OutputFile::Finish() {
  // The rename is on the disk once the directory is synced.
  fsys::SyncDirectory(state_->dir);
  if (!state_->kept.empty()) {
    fsys::RemoveEntry(state_->dir, state_->kept, false);
  }
  // Only once what it marks has gone.
  if (!state_->done.empty()) {
    fsys::SyncDirectory(state_->dir);
    fsys::RemoveEntry(state_->dir, state_->done, false);
  }
  state_.reset();
}

void OutputFile::Discard() {
  if (!state_) {
    return;
  }
  fsys::CloseQuietly(state_->fd);
  if (!state_->temp.empty()) {
    fsys::RemoveEntry(state_->dir, state_->temp, false);
  }
  // Once in place, the kept name holds the only copy of the file replaced
  // (Restore could not put it back): it stays, for the next run to restore.
  if (!state_->kept.empty() && !state_->placed) {
    fsys::RemoveEntry(state_->dir, state_->kept, false);
  }
  fsys::ReleaseTemporary(state_->slot);
  state_.reset();
}

bool WriteWholeFile(const NamedFile &target, ResultKind kind, const TargetRules &rules,
                    const std::string &bytes, std::string *error) {
  // A failure at any step ends the chain, and the destructor then removes the temporary file.
  OutputFile file;
  return file.Open(target, kind, rules, error) && file.Write(bytes, error) && file.Commit(error);
}

// --- one directory ------------------------------------------------------------

namespace {

// The entries sehost's record lists, when the directory is a result of this
// kind and holds exactly those entries, all regular files.
bool AllRegularFiles(const Directory &dir, const std::vector<std::string> &names) {
  // The names may come from a record file, so separators and dot names are refused before a path
  // is built from them. Inspect does not follow links, so a link fails as well. An empty list
  // passes.
  for (const std::string &name : names) {
    Entry entry;
    std::string why;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        !fsys::Inspect(dir, name, &entry, &why) || entry.type != EntryType::Regular) {
      return false;
    }
  }
  return true;
}

// Works on a copy, so the caller's order stays. Comparing two sorted lists also catches a name
// that is listed twice but present once.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The value of "key<TAB>value" in a bridge description, empty when none.
std::string DescriptionField(const std::string &text, const std::string &key) {
  const std::string line_start = key + "\t";
  for (size_t at = 0; at < text.size();) {
    // The last line may lack its line end; min turns the "not found" value into the end of the
    // text. For the key "library", the line "library<TAB>foo.so" gives "foo.so", and the first
    // matching line wins.
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, line_start.size(), line_start) == 0) {
      return text.substr(at + line_start.size(), end - at - line_start.size());
    }
    at = end + 1;
  }
  return "";
}

// A result of a sehost version before the record: an LV2 bundle holds
// exactly manifest.ttl, <stem>.ttl, <stem>_bridge.so, <stem>_bridge.bridge
// and the library (and helper) that description names; a LADSPA module
// directory holds one or two binaries and nothing else.
bool EarlierResult(const Directory &dir, DirectoryKind kind,
                   const std::vector<std::string> &present) {
  if (kind == DirectoryKind::LadspaModules) {
    if (present.empty() || present.size() > 2 || !AllRegularFiles(dir, present)) {
      return false;
    }
    for (const std::string &name : present) {
      std::string start;
      // A file shorter than four bytes gives a shorter text and fails the comparison too.
      if (!fsys::ReadStart(dir, name, 4, &start) || start != "\x7f"
                                                             "ELF") {
        return false;
      }
    }
    return true;
  }
  static const char kSuffix[] = "_bridge.bridge";
  const size_t suffix = strlen(kSuffix);
  for (const std::string &name : present) {
    // A name that is nothing but the suffix has no stem and is skipped, hence "<=".
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
      continue;
    }
    std::string description;
    // The first description found decides: every path from here returns, so a second one is not
    // tried. It would also make the lists below differ.
    if (!fsys::ReadStart(dir, name, 1 << 16, &description) ||
        description.compare(0, 4, "uri\t") != 0) {
      return false;
    }
    const std::string stem = name.substr(0, name.size() - suffix);
    // For "gain_bridge.bridge" the stem is "gain", so "gain.ttl" and "gain_bridge.so" are expected
    // beside it. A description without a library adds an empty name, which matches no entry, and
    // the directory is refused.
    std::vector<std::string> expected = {"manifest.ttl", stem + ".ttl", stem + "_bridge.so", name,
                                         DescriptionField(description, "library")};
    const std::string helper = DescriptionField(description, "helper");
    if (!helper.empty()) {
      expected.push_back(helper);
    }
    return Sorted(expected) == Sorted(present) && AllRegularFiles(dir, present);
  }
  return false;
}

// The entries of a directory that is sehost's own result of `kind`: its
// record lists exactly the entries it holds, all regular files (or it is
// the result of an earlier sehost, EarlierResult).
bool OwnDirectory(const Directory &dir, DirectoryKind kind, std::vector<std::string> *listed) {
  // Compares the record with the directory's actual contents, so a single file added by the user
  // is enough to make it not sehost's own. On success *listed holds the names that Commit may
  // later delete; after a failure it must not be used.
  std::vector<std::string> present;
  if (kind == DirectoryKind::Project || !fsys::ListNames(dir, &present)) {
    return false;
  }
  std::string record;
  // Reading also fails when the record exists but cannot be read or is no regular file. The search
  // by name separates that case from a directory without a record, and only the latter may count
  // as an earlier result.
  if (!fsys::ReadStart(dir, kResultRecordName, 1 << 16, &record)) {
    *listed = present;
    return std::find(present.begin(), present.end(), kResultRecordName) == present.end() &&
           EarlierResult(dir, kind, present);
  }
  const std::string mark = std::string(DirectoryMark(kind)) + "\n";
  if (!StartsWith(record, mark.c_str())) {
    return false;
  }
  listed->clear();
  size_t at = mark.size();
  while (at < record.size()) {
    const size_t end = record.find('\n', at);
    // Each name must end with a line end, so a record that was cut off inside a name is refused
    // instead of yielding a shortened one.
    if (end == std::string::npos) {
      return false;
    }
    listed->push_back(record.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> expected = *listed;
  // The record does not list itself but is among the entries present, so it is added before the
  // comparison.
  expected.push_back(kResultRecordName);
  return Sorted(expected) == Sorted(present) && AllRegularFiles(dir, *listed);
}

// The record keeps one name per line, so a line end within a name would read back as two. The
// record's own name is reserved for Commit.
bool PlainName(const std::string &name) {
  if (name.empty() || name == "." || name == ".." || name == kResultRecordName) {
    return false;
  }
  for (char c : name) {
    if (IsSeparator(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

} // namespace

struct OutputDirectory::State {
  NamedFile target;
  DirectoryKind kind = DirectoryKind::Project;
  Place place;
  Directory parent;
  Entry existing;
  std::string temp;
  Directory built;
  int slot = -1;
  std::vector<int> file_slots;
  std::vector<std::string> names;      // "" stands for the record
  std::vector<std::string> old_listed; // the files of the result it replaces
  std::string old_name;                // where that result is once the new one is in place
  bool placed = false;
};

OutputDirectory::OutputDirectory() = default;
OutputDirectory::~OutputDirectory() { Discard(); }

namespace {

// Called by Open and again by Commit, which needs the fresh entry and file list. A missing target
// passes with *listed untouched.
bool CheckDirectoryPlace(const NamedFile &target, DirectoryKind kind, const Directory &parent,
                         const Place &place, Entry *entry, std::vector<std::string> *listed,
                         std::string *error) {
  std::string why;
  if (!fsys::Inspect(parent, place.name, entry, &why)) {
    *error = "cannot look at " + Named(target) + ": " + why;
    return false;
  }
  if (entry->type == EntryType::Missing) {
    return true;
  }
  if (entry->type == EntryType::Link) {
    return RefuseKind(target, *entry, error);
  }
  // A project directory is only ever created, so anything at its name stops it, whatever it holds.
  if (kind == DirectoryKind::Project) {
    *error = Named(target) + " exists already; nothing was written (choose another name or --dir)";
    return false;
  }
  Directory existing;
  if (entry->type != EntryType::Directory || !parent.OpenChild(place.name, &existing, &why) ||
      !OwnDirectory(existing, kind, listed)) {
    *error = Named(target) + " exists and is not a " + DirectoryMark(kind) +
             " made earlier: sehost replaces only its own (they hold " + kResultRecordName +
             ", which lists their files, and nothing else) and never writes into another "
             "directory; remove it or choose another name";
    return false;
  }
  if (!entry->writable) {
    *error = Named(target) + " is read-only: sehost does not replace what you could not write";
    return false;
  }
  return true;
}

} // namespace

bool OutputDirectory::Open(const NamedFile &target, DirectoryKind kind, const TargetRules &rules,
                           std::string *error) {
  Discard();
  if (!NoModuleCodeHere(target, error)) {
    return false;
  }
  std::unique_ptr<State> s(new State);
  s->target = target;
  s->kind = kind;
  std::vector<std::string> listed;
  if (!SplitTarget(target, true, &s->place, error) ||
      !OpenPlace(target, s->place, rules, &s->parent, error) ||
      !CheckDirectoryPlace(target, kind, s->parent, s->place, &s->existing, &listed, error)) {
    return false;
  }
  RemoveStaleTemporaries(s->parent);
  int error_number = 0;
  const bool made =
      UnderFreshName(s->place.name, &s->temp, &error_number, [&](const std::string &temp) {
        return fsys::MakeNewDirectory(s->parent, temp, &error_number);
      });
  std::string why;
  if (made) {
    s->slot = fsys::RegisterTemporary(s->parent, s->temp, true);
  }
  if (!made || !s->parent.OpenChild(s->temp, &s->built, &why)) {
    *error = "cannot make a directory in " + TerminalQuoted(s->place.directory) + " (for " +
             Named(target) + "): " + (made ? why : fsys::ErrorText(error_number));
    if (made) {
      fsys::RemoveEntry(s->parent, s->temp, true);
      fsys::ReleaseTemporary(s->slot);
    }
    return false;
  }
  state_ = std::move(s);
  return true;
}

bool OutputDirectory::AddFile(const std::string &name, const std::string &bytes, bool executable,
                              std::string *error) {
  if (!state_) {
    *error = "no output directory is open";
    return false;
  }
  State &s = *state_;
  // Checked before anything is created, since a repeated name would also appear twice in the
  // record.
  if (!PlainName(name) || std::find(s.names.begin(), s.names.end(), name) != s.names.end()) {
    *error = "cannot write " + TerminalQuoted(name) + " into " + Named(s.target) +
             ": not a plain file name, or one given twice";
    return false;
  }
  int error_number = 0;
  const int fd = fsys::CreateNew(s.built, name, executable, &error_number);
  if (fd < 0) {
    *error = "cannot write " + TerminalQuoted(name) + " into " + Named(s.target) + ": " +
             fsys::ErrorText(error_number);
    return false;
  }
  // Both lists grow as soon as the file exists and before anything is written, so that Discard
  // removes it even after a failed write.
  s.file_slots.push_back(fsys::RegisterTemporary(s.built, name, false));
  s.names.push_back(name);
  const bool written = fsys::WriteAll(fd, bytes.data(), bytes.size(), &error_number);
  // The close has its own error number, so that it does not hide why the write failed; the write's
  // reason is reported first.
  int close_error = 0;
  const bool closed = fsys::SyncAndClose(fd, &close_error);
  if (!written || !closed) {
    *error = "cannot write " + TerminalQuoted(name) + " into " + Named(s.target) + ": " +
             fsys::ErrorText(written ? close_error : error_number);
    return false;
  }
  return true;
}

bool OutputDirectory::CopyFile(const std::string &name, const std::string &from, bool executable,
                               std::string *error) {
  std::string bytes;
  std::string why;
  if (!fsys::ReadWholeFile(from, kBinaryLimit, &bytes, &why)) {
    *error = "cannot read " + TerminalQuoted(from) + ": " + why;
    return false;
  }
  return AddFile(name, bytes, executable, error);
}

std::string OutputDirectory::Name() const { return state_ ? Named(state_->target) : std::string(); }

bool OutputDirectory::Commit(std::string *error) {
  ResultSet one;
  one.Add(this);
  return one.Commit(error);
}

bool OutputDirectory::Prepare(std::string *error) {
  if (!state_) {
    *error = "no output directory is open";
    return false;
  }
  State &s = *state_;
  std::string record = std::string(DirectoryMark(s.kind)) + "\n";
  for (const std::string &name : s.names) {
    record += name + "\n";
  }
  if (s.kind != DirectoryKind::Project) {
    // The record is written like every other entry, then named last.
    s.names.push_back("");
    int error_number = 0;
    const int fd = fsys::CreateNew(s.built, kResultRecordName, false, &error_number);
    s.file_slots.push_back(fd < 0 ? -1
                                  : fsys::RegisterTemporary(s.built, kResultRecordName, false));
    int close_error = 0;
    if (fd < 0 || !fsys::WriteAll(fd, record.data(), record.size(), &error_number) ||
        !fsys::SyncAndClose(fd, &close_error)) {
      *error = "cannot write into " + Named(s.target) + ": " +
               fsys::ErrorText(error_number ? error_number : close_error);
      return false;
    }
  }
  fsys::SyncDirectory(s.built);
  Entry now;
  if (!CheckDirectoryPlace(s.target, s.kind, s.parent, s.place, &now, &s.old_listed, error)) {
    return false;
  }
  if (now.type != s.existing.type ||
      (now.type != EntryType::Missing && !(now.id == s.existing.id))) {
    *error = Named(s.target) + " changed while sehost wrote it; nothing was replaced";
    return false;
  }
  return true;
}

bool OutputDirectory::PutInPlace(bool, std::string *error) {
  // From here the files are the result's: the handlers no longer remove
  // them (ResultSet holds the signals back until the set is in place).
  State &s = *state_;
  for (int slot : s.file_slots) {
    fsys::ReleaseTemporary(slot);
  }
  s.file_slots.clear();
  int error_number = 0;
  if (s.existing.type == EntryType::Missing) {
    s.placed = fsys::RenameWithin(s.parent, s.temp, s.place.name, fsys::RenameMode::NoReplace,
                                  &error_number);
  } else if (fsys::RenameWithin(s.parent, s.temp, s.place.name, fsys::RenameMode::Exchange,
                                &error_number)) {
    s.placed = true;
    s.old_name = s.temp;
  } else {
    // Without an atomic exchange: the old result steps aside first.
    std::string aside;
    if (UnderFreshName(s.place.name, &aside, &error_number, [&](const std::string &name) {
          return fsys::RenameWithin(s.parent, s.place.name, name, fsys::RenameMode::NoReplace,
                                    &error_number);
        })) {
      s.placed = fsys::RenameWithin(s.parent, s.temp, s.place.name, fsys::RenameMode::NoReplace,
                                    &error_number);
      int ignored = 0;
      if (!s.placed) {
        fsys::RenameWithin(s.parent, aside, s.place.name, fsys::RenameMode::NoReplace, &ignored);
      } else {
        s.old_name = aside;
      }
    }
  }
  if (!s.placed) {
    *error = "cannot put " + Named(s.target) + " in place: " + fsys::ErrorText(error_number);
    return false;
  }
  fsys::ReleaseTemporary(s.slot);
  s.slot = -1;
  return true;
}

bool OutputDirectory::Restore() {
  // The new result back under its temporary name (Discard removes it), the
  // earlier one back at the target.
  State &s = *state_;
  int error_number = 0;
  bool restored = false;
  if (s.old_name.empty()) {
    restored = fsys::RenameWithin(s.parent, s.place.name, s.temp, fsys::RenameMode::NoReplace,
                                  &error_number);
  } else if (fsys::RenameWithin(s.parent, s.place.name, s.old_name, fsys::RenameMode::Exchange,
                                &error_number)) {
    restored = true;
    s.temp = s.old_name;
  } else {
    restored = fsys::RenameWithin(s.parent, s.place.name, s.temp, fsys::RenameMode::NoReplace,
                                  &error_number) &&
               fsys::RenameWithin(s.parent, s.old_name, s.place.name, fsys::RenameMode::NoReplace,
                                  &error_number);
  }
  if (restored) {
    s.placed = false;
    s.old_name.clear();
    s.slot = fsys::RegisterTemporary(s.parent, s.temp, true);
  }
  fsys::SyncDirectory(s.parent);
  return restored;
}

void OutputDirectory::Finish() {
  State &s = *state_;
  if (!s.old_name.empty()) {
    // The earlier result, checked as sehost's own: its listed files go.
    Directory old;
    std::string why;
    if (s.parent.OpenChild(s.old_name, &old, &why)) {
      for (const std::string &name : s.old_listed) {
        fsys::RemoveEntry(old, name, false);
      }
      fsys::RemoveEntry(old, kResultRecordName, false);
    }
    fsys::RemoveEntry(s.parent, s.old_name, true);
  }
  fsys::SyncDirectory(s.parent);
  state_.reset();
}

void OutputDirectory::Discard() {
  if (!state_) {
    return;
  }
  State &s = *state_;
  for (size_t i = 0; i < s.file_slots.size(); ++i) {
    fsys::ReleaseTemporary(s.file_slots[i]);
  }
  if (!s.placed) {
    // The built directory is removed whole: its files are ours.
    Directory built;
    std::string why;
    if (s.parent.OpenChild(s.temp, &built, &why)) {
      for (const std::string &name : s.names) {
        fsys::RemoveEntry(built, name.empty() ? kResultRecordName : name, false);
      }
    }
    fsys::RemoveEntry(s.parent, s.temp, true);
  }
  fsys::ReleaseTemporary(s.slot);
  state_.reset();
}

// --- several results ------------------------------------------------------------

bool ResultSet::Commit(std::string *error) {
  for (ResultPart *part : parts_) {
    if (!part->Prepare(error)) {
      for (ResultPart *each : parts_) {
        each->Abandon();
      }
      parts_.clear();
      return false;
    }
  }
  // No handler runs until every part is in place or put back.
  fsys::SignalHold hold;
  for (size_t i = 0; i < parts_.size(); ++i) {
    // Each keeps what it replaces, the last one too: a run killed before the
    // set is whole leaves the old files for the next run to put back.
    if (!parts_[i]->PutInPlace(parts_.size() > 1, error)) {
      *error += Undo(i);
      for (ResultPart *each : parts_) {
        each->Abandon();
      }
      parts_.clear();
      return false;
    }
  }
  // Every part is in: each marks its directory so, before any drops what it
  // kept.
  for (ResultPart *part : parts_) {
    part->Seal();
  }
  for (ResultPart *part : parts_) {
    part->Finish();
  }
  parts_.clear();
  return true;
}

std::string ResultSet::Undo(size_t failed) {
  std::string replaced;
  for (size_t i = failed; i-- > 0;) {
    if (!parts_[i]->Restore()) {
      replaced = parts_[i]->Name() + (replaced.empty() ? "" : ", ") + replaced;
    }
  }
  if (replaced.empty()) {
    return "; nothing was replaced";
  }
  return "; replaced already, and its earlier file could not be put back: " + replaced;
}

// DiscardAllTemps calls this from signal handlers, so it goes by the registered temporaries and
// touches no OutputFile or OutputDirectory; their State is left as it was.
void DiscardUnfinishedResults() { fsys::RemoveAllTemporaries(); }

} // namespace sehost
