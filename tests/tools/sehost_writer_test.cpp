// The one writer: what it replaces, what it refuses, and that a refused or
// failed write leaves every file as it was and no temporary file behind.
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

#include "tools/sehost/files/writer.h"
#include "tools/sehost/sandbox/child_process.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using sehost::DirectoryKind;
using sehost::NamedFile;
using sehost::OutputDirectory;
using sehost::OutputFile;
using sehost::ResultKind;
using sehost::TargetRules;

// Files as their formats define them: a RIFF chunk is its id, its size
// (little-endian) and its body, padded to an even length; a PNG chunk carries
// a CRC, computed here by zlib and written out.
std::string Le32(uint32_t value) {
  std::string bytes;
  // The low byte goes first whatever the host's byte order: Le32(200) is C8 00 00 00.
  for (int k = 0; k < 4; ++k) {
    bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
  }
  return bytes;
}
// The size field counts the body without its pad byte. The ISFT text "sehost" with its NUL is 7
// bytes, so the size says 7, one zero follows, and the chunk takes 8 + 7 + 1 = 16 bytes.
std::string Riff(const char *id, const std::string &body) {
  return std::string(id, 4) + Le32(static_cast<uint32_t>(body.size())) + body +
         (body.size() % 2 ? std::string(1, '\0') : "");
}
std::string Wav(const std::string &chunks, const char *form = "RIFF") {
  // The form's size covers the four letters of WAVE and the chunks, but not the eight bytes before
  // them. Bytes that a test appends to the finished string lie past this size.
  return std::string(form, 4) + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}
// The ISFT text ends in a NUL, added as a one-character string because a literal's own terminator
// would be dropped. Info("sehost") is a LIST chunk of 28 bytes: 8 of header, 4 of INFO and 16 of
// ISFT.
std::string Info(const std::string &software) {
  return Riff("LIST", "INFO" + Riff("ISFT", software + std::string(1, '\0')));
}
// PCM, mono, 44100 Hz, 16 bits.
const std::string kFmt =
    Riff("fmt ", std::string("\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0", 16));
// Four bytes of data, which are two frames in the 16-bit mono format of kFmt.
const std::string kSamples = Riff("data", std::string(4, '\x01'));
// sehost's WAV, as libsndfile writes its software entry; another program's.
const std::string kWav = Wav(kFmt + Info("sehost (libsndfile-1.2.0)") + kSamples);
const std::string kForeignWav = Wav(kFmt + kSamples);
// SVG: an XML declaration, the drawing; sehost's has its comment right after
// the declaration.
const std::string kSvgDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kSvgBody = "<svg width=\"8pt\"><g/></svg>\n";
const std::string kSvg = kSvgDeclaration + "<!-- sehost -->\n" + kSvgBody;
const std::string kForeignSvg = kSvgDeclaration + kSvgBody;

// These strings hold zero bytes, so each is built with an explicit length; without it the text
// would end at the first zero. The header is 33 bytes: 8 of signature and 25 of IHDR (length 4,
// type 4, body 13, CRC 4).
const std::string kPngHeader =
    std::string("\x89PNG\r\n\x1a\n", 8) +
    std::string("\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00"
                "\x00\x90\x77\x53\xde",
                25); // IHDR: 1 by 1, RGB
// tEXt "Software" = "sehost"
const std::string kPngMark(
    "\x00\x00\x00\x0f\x74\x45\x58\x74\x53\x6f\x66\x74\x77\x61\x72\x65\x00\x73\x65\x68\x6f\x73\x74"
    "\xe3\x1b\x14\x28",
    27);
// The first 24 bytes are the whole IDAT chunk and the last 12 are IEND. Tests cut at 24 to put
// something between the two or to repeat the IDAT, so a change of the image data must keep that
// offset right.
const std::string kPngImage =
    std::string("\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\x60\x60\x00\x00\x00\x04\x00\x01"
                "\xf6\x17\x38\x55",
                24) +
    std::string("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12); // IDAT, IEND
// The mark lies at bytes 33 to 59, between the header and the image. The cuts at fixed offsets in
// the tests below count on this layout.
const std::string kPng = kPngHeader + kPngMark + kPngImage;
const std::string kForeignPng = kPngHeader + kPngImage;

std::string Read(const fs::path &path) {
  // A file that cannot be opened reads as an empty string, so a comparison with expected contents
  // fails instead of throwing.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes around the writer under test, cutting off whatever the file held. The stream is a
// temporary that closes at the end of the statement, so the bytes are in the file before the next
// step looks at it.
void Put(const fs::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh directory per test.
fs::path Scratch(const std::string &name) {
  const fs::path dir = fs::path(SE_WRITER_TEST_DIR) / name;
  std::error_code code;
  // An earlier run may have left the directory with fewer rights, which would stop its removal.
  // Errors of these two calls are ignored, since on a first run there is no directory; a failure
  // to create it throws.
  fs::permissions(dir, fs::perms::all, code);
  fs::remove_all(dir, code);
  fs::create_directories(dir);
  return dir;
}

// Names the writer's temporary files would have.
int Temporaries(const fs::path &dir) {
  int n = 0;
  // The walk goes into subdirectories too, so a leftover inside a finished bundle counts as well
  // as one beside it.
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The result record is exempt by its exact name, since it is not a temporary file. Any other
    // name with ".sehost-" anywhere in it adds one to the count.
    n += name != sehost::kResultRecordName && name.find(".sehost-") != std::string::npos;
  }
  return n;
}

bool Write(const fs::path &target, ResultKind kind, const std::string &bytes, std::string *error,
           const TargetRules &rules = TargetRules()) {
  // The target goes in as UTF-8 together with the option that named it. With the default rules an
  // existing file needs sehost's mark and a missing parent directory is refused; tests pass their
  // own rules to change either.
  return sehost::WriteWholeFile({"-o", target.u8string()}, kind, rules, bytes, error);
}

TEST(Writer, WritesANewFileAndReplacesItsOwnResultOfTheSameKind) {
  const fs::path dir = Scratch("own");
  std::string error;
  ASSERT_TRUE(Write(dir / "a.wav", ResultKind::Audio, kWav, &error)) << error;
  EXPECT_EQ(Read(dir / "a.wav"), kWav);
  // Four more bytes make the second result differ from the first, so the read below proves a
  // replacement and not just a successful return.
  const std::string second = kWav + std::string(4, '\x01');
  ASSERT_TRUE(Write(dir / "a.wav", ResultKind::Audio, second, &error)) << error;
  EXPECT_EQ(Read(dir / "a.wav"), second);
  ASSERT_TRUE(Write(dir / "b.png", ResultKind::Picture, kPng, &error)) << error;
  ASSERT_TRUE(Write(dir / "b.png", ResultKind::Picture, kPng, &error)) << error;
  // A report's mark is in the head that ReportHead returns. The second write of r.xml succeeds
  // because the first one left that head in the file.
  const std::string report = std::string(sehost::ReportHead(sehost::ReportFormat::Xml)) + "<a/>\n";
  ASSERT_TRUE(Write(dir / "r.xml", ResultKind::Report, report, &error)) << error;
  ASSERT_TRUE(Write(dir / "r.xml", ResultKind::Report, report, &error)) << error;
  // The JUnit report of sehost versions before the mark.
  Put(dir / "old.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"1\">\n"
                       "  <testsuite name=\"sehost validate x.so\" tests=\"1\">\n");
  ASSERT_TRUE(Write(dir / "old.xml", ResultKind::Report, report, &error)) << error;
  EXPECT_EQ(Temporaries(dir), 0);
}

// Each existing file that is not plainly sehost's earlier result of the kind.
TEST(Writer, NeverReplacesAForeignFile) {
  struct Case {
    const char *name;
    ResultKind kind;
    std::string existing;
  } cases[] = {
      {"text as audio", ResultKind::Audio, "my notes\n"},
      {"png as audio", ResultKind::Audio, kPng},
      {"wav as picture", ResultKind::Picture, kWav},
      {"empty as picture", ResultKind::Picture, ""},
      {"xml without mark as report", ResultKind::Report, "<?xml version=\"1.0\"?>\n<a/>\n"},
      {"anything as scaffold", ResultKind::New, "int main() {}\n"},
      {"elf without mark as bridge binary", ResultKind::BridgeBinary,
       "\x7f"
       "ELF...."},
  };
  const fs::path dir = Scratch("foreign");
  for (const Case &c : cases) {
    // Every case uses the same target name; Put rewrites it, so no case depends on how the one
    // before ended.
    Put(dir / "target", c.existing);
    std::string error;
    // A picture case offers a complete PNG, the other cases a WAV. The message checked below ties
    // the refusal to the existing target and not to the bytes offered.
    const std::string bytes = c.kind == ResultKind::Picture ? kPng : kWav;
    EXPECT_FALSE(Write(dir / "target", c.kind, bytes, &error)) << c.name;
    EXPECT_NE(error.find("not sehost's own earlier"), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(Read(dir / "target"), c.existing) << c.name;
  }
  EXPECT_EQ(Temporaries(dir), 0);
}

// What the marks tell: each existing target, replaced by a result of its
// kind or left as it was, without and with --overwrite.
TEST(WriterMarks, OnlyAMarkedFileOrOverwriteLetsAResultReplaceIt) {
  // The mark is genuine but follows the sample data, and the table expects it not to count: a WAV
  // is known by what comes before its data chunk.
  const std::string after_data = Wav(kFmt + kSamples + Info("sehost"));
  const std::string report = std::string(sehost::ReportHead(sehost::ReportFormat::Xml)) + "<a/>\n";
  // The LIST body is 18 bytes long while the ISFT inside it claims 200. An entry that runs past
  // its own list must not count, even though the text there begins with the right name.
  const std::string isft_past_list =
      Wav(kFmt + Riff("LIST", "INFOISFT" + Le32(200) + "sehost") + kSamples);
  // The cuts in the table fall inside the marks. In kWav the ISFT text starts at byte 56 (12 of
  // form, 24 of fmt, 8 of LIST header, 4 of INFO, 8 of ISFT header), so 70 bytes end in "sehost
  // (libsnd": the name is there, but its chunk is incomplete. In kPng the mark starts at byte 33,
  // so 45 bytes end after "Soft".
  struct Case {
    const char *name;
    ResultKind kind;
    std::string existing;
    bool own; // replaced without --overwrite
  } cases[] = {
      {"sehost's WAV", ResultKind::Audio, kWav, true},
      {"sehost's WAV, mark alone", ResultKind::Audio, Wav(kFmt + Info("sehost") + kSamples), true},
      {"sehost's RF64", ResultKind::Audio,
       Wav(Riff("ds64", std::string(28, '\0')) + kFmt + Info("sehost") + kSamples, "RF64"), true},
      {"WAV of another program", ResultKind::Audio, kForeignWav, false},
      {"WAV naming another program", ResultKind::Audio,
       Wav(kFmt + Info("tapedeck 2.1 (libsndfile-1.2.0)") + kSamples), false},
      {"WAV naming sehostile", ResultKind::Audio, Wav(kFmt + Info("sehostile") + kSamples), false},
      {"WAV of an earlier sehost", ResultKind::Audio, kForeignWav + "old", false},
      {"mark after the data", ResultKind::Audio, after_data, false},
      {"ISFT past its LIST", ResultKind::Audio, isft_past_list, false},
      {"LIST of 4 GiB", ResultKind::Audio,
       Wav(kFmt + "LIST" + Le32(0xFFFFFFF0u) + "INFOISFT" + Le32(7) + "sehost"), false},
      {"cut in the mark", ResultKind::Audio, kWav.substr(0, 70), false},
      {"header alone", ResultKind::Audio, kWav.substr(0, 12), false},
      {"sehost's PNG", ResultKind::Picture, kPng, true},
      {"PNG without the mark", ResultKind::Picture, kForeignPng, false},
      {"mark after the image", ResultKind::Picture,
       kPngHeader + kPngImage.substr(0, 24) + kPngMark + kPngImage.substr(24), false},
      {"mark with a wrong CRC", ResultKind::Picture,
       kPngHeader + kPngMark.substr(0, 23) + "\0\0\0\0" + kPngImage, false},
      {"PNG naming another program", ResultKind::Picture,
       kPngHeader + std::string("\0\0\0\x0etEXtSoftware\0easel", 22) + "\x70\x23\x16\x41" +
           kPngImage,
       false},
      {"PNG chunk of 4 GiB", ResultKind::Picture, kPngHeader + "\xff\xff\xff\xf0tEXt" + kPngMark,
       false},
      {"cut in the mark", ResultKind::Picture, kPng.substr(0, 45), false},
      {"sehost's SVG", ResultKind::Drawing, kSvg, true},
      {"SVG without the mark", ResultKind::Drawing, kForeignSvg, false},
      {"SVG with the mark further down", ResultKind::Drawing,
       kSvgDeclaration + "<!-- drawn by hand -->\n<!-- sehost -->\n" + kSvgBody, false},
      {"SVG naming sehostile", ResultKind::Drawing,
       kSvgDeclaration + "<!-- sehostile -->\n" + kSvgBody, false},
      {"PNG as drawing", ResultKind::Drawing, kPng, false},
      {"sehost's report", ResultKind::Report, report, true},
      {"XML of another program as report", ResultKind::Report, "<?xml version=\"1.0\"?>\n<a/>\n",
       false},
      {"scaffold file", ResultKind::New, "int main() {}\n", false},
  };
  const fs::path dir = Scratch("marks");
  for (const bool overwrite : {false, true}) {
    for (const Case &c : cases) {
      const std::string label = std::string(c.name) + (overwrite ? ", --overwrite" : "");
      // The target is laid out anew for each case and each pass, since a pass with --overwrite
      // replaces files that the next case must not find.
      Put(dir / "target", c.existing);
      TargetRules rules;
      rules.overwrite = overwrite;
      // Each result is one its kind accepts, so the outcome depends on the target. The audio and
      // report results differ from every existing file of their kind in the table, so the read
      // below tells a replaced file from one left alone.
      const std::string result = c.kind == ResultKind::Picture   ? kPng
                                 : c.kind == ResultKind::Drawing ? kSvg
                                 : c.kind == ResultKind::Report  ? report + "<b/>\n"
                                                                 : kWav + "new";
      std::string error;
      const bool replaced = Write(dir / "target", c.kind, result, &error, rules);
      // Overwriting lifts the need for a mark but never frees a New target. A WAV of another
      // program is expected to stay in the first pass and to be replaced in the second; the
      // scaffold file stays in both.
      const bool expected = c.kind != ResultKind::New && (c.own || overwrite);
      EXPECT_EQ(replaced, expected) << label << ": " << error;
      EXPECT_EQ(Read(dir / "target"), expected ? result : c.existing) << label;
      // The message must name --overwrite as the way out. New is left out because that option
      // would not help there.
      if (!expected && c.kind != ResultKind::New) {
        EXPECT_NE(error.find("not replaced (--overwrite replaces it)"), std::string::npos)
            << label << ": " << error;
      }
    }
  }
  EXPECT_EQ(Temporaries(dir), 0);
}

// Every WAV, PNG and SVG the writer puts in place carries the mark: a PNG
// gets it right after its header, an SVG after its XML declaration; a WAV
// without one is not put in place.
TEST(WriterMarks, EveryCommittedWavPngAndSvgCarriesTheMark) {
  const fs::path dir = Scratch("marked");
  std::string error;
  // The picture goes in without a mark and is read back with it: 33 bytes of header, the 27 of the
  // mark, then the image unchanged. That makes the file sehost's own, which the second write to
  // the same name relies on.
  ASSERT_TRUE(Write(dir / "p.png", ResultKind::Picture, kForeignPng, &error)) << error;
  EXPECT_EQ(Read(dir / "p.png"), kPng);
  ASSERT_TRUE(Write(dir / "p.png", ResultKind::Picture, kPng, &error)) << error;
  EXPECT_EQ(Read(dir / "p.png"), kPng); // marked once
  // A picture bigger than a block of the move, and one with no header first.
  const std::string idat = kPngImage.substr(0, 24);
  // 5000 copies of the 24-byte IDAT and one IEND make 120012 bytes. The comparison below shows
  // that putting in the mark near the start neither loses nor repeats anything further on.
  std::string big_image;
  for (int k = 0; k < 5000; ++k) {
    big_image += idat;
  }
  big_image += kPngImage.substr(24);
  ASSERT_TRUE(Write(dir / "big.png", ResultKind::Picture, kPngHeader + big_image, &error)) << error;
  EXPECT_EQ(Read(dir / "big.png"), kPngHeader + kPngMark + big_image);
  // Only the signature precedes the IDAT here, so there is no IHDR after which the mark could go.
  // The write fails, and the check further down finds no file.
  EXPECT_FALSE(
      Write(dir / "headless.png", ResultKind::Picture, kPng.substr(0, 8) + kPngImage, &error));
  // An SVG gets the mark after its declaration, or first when it has none.
  ASSERT_TRUE(Write(dir / "d.svg", ResultKind::Drawing, kForeignSvg, &error)) << error;
  EXPECT_EQ(Read(dir / "d.svg"), kSvg);
  ASSERT_TRUE(Write(dir / "d.svg", ResultKind::Drawing, kSvg, &error)) << error;
  EXPECT_EQ(Read(dir / "d.svg"), kSvg);
  ASSERT_TRUE(Write(dir / "bare.svg", ResultKind::Drawing, kSvgBody, &error)) << error;
  EXPECT_EQ(Read(dir / "bare.svg"), "<!-- sehost -->\n" + kSvgBody);
  EXPECT_FALSE(Write(dir / "a.wav", ResultKind::Audio, kForeignWav, &error));
  EXPECT_NE(error.find("does not begin as a WAV file of sehost's"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir / "a.wav"));
  EXPECT_FALSE(fs::exists(dir / "headless.png"));
  EXPECT_EQ(Temporaries(dir), 0);
}

#if !defined(_WIN32)
// A file of 4 GiB (sparse) whose only LIST chunk is at its end: refused at
// once, without reading past the first kMarkBytes.
TEST(WriterMarks, AHugeFileIsJudgedByItsFirstBytes) {
  const fs::path dir = Scratch("huge");
  const fs::path target = dir / "huge.wav";
  Put(target, Wav(kFmt + "data" + Le32(0xFFFFFF00u)));
  // Growing the file leaves a hole that reads as zeros, so the test needs hardly any disk space on
  // file systems with sparse files.
  fs::resize_file(target, (uint64_t(1) << 32) - 64);
  {
    // Opening for input as well keeps the existing contents; an output stream alone would cut the
    // file to nothing. The block closes the stream, so the tail is in the file before the writer
    // looks at it.
    std::ofstream tail(target, std::ios::binary | std::ios::in | std::ios::ate);
    tail << Info("sehost");
  }
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_FALSE(Write(target, ResultKind::Audio, kWav, &error));
  // The time limit is what notices a writer that reads through the whole file, as the refusal
  // alone would look the same.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_NE(error.find("not replaced"), std::string::npos) << error;
  // The size stands in for a comparison of the contents, which would mean reading 4 GiB back.
  EXPECT_EQ(fs::file_size(target), (uint64_t(1) << 32) - 64 + Info("sehost").size());
  fs::remove(target);
}
#endif

TEST(Writer, AnIncompleteResultReplacesNothing) {
  const fs::path dir = Scratch("incomplete");
  // The file in place is sehost's own, so a refusal can come only from the new bytes. Their 14
  // bytes are the signature, the IHDR length and the letters IH, which end before the first chunk
  // does.
  Put(dir / "p.png", kPng);
  std::string error;
  // A picture cut off before its end chunk, as a full disk leaves it.
  EXPECT_FALSE(Write(dir / "p.png", ResultKind::Picture, kPng.substr(0, 14), &error));
  EXPECT_NE(error.find("cut off"), std::string::npos) << error;
  EXPECT_EQ(Read(dir / "p.png"), kPng);
  EXPECT_FALSE(Write(dir / "a.wav", ResultKind::Audio, "RIFF", &error));
  EXPECT_FALSE(fs::exists(dir / "a.wav"));
  // A drawing cut off before its root's end.
  Put(dir / "d.svg", kSvg);
  // This drawing has no mark either, yet the message must say it is cut off.
  EXPECT_FALSE(Write(dir / "d.svg", ResultKind::Drawing, kSvgDeclaration + "<svg><g>", &error));
  EXPECT_NE(error.find("cut off"), std::string::npos) << error;
  EXPECT_EQ(Read(dir / "d.svg"), kSvg);
  EXPECT_EQ(Temporaries(dir), 0);
}

TEST(Writer, AFileTheUserCouldNotWriteIsNotReplaced) {
  const fs::path dir = Scratch("readonly");
  Put(dir / "a.wav", kWav);
  // The file carries sehost's mark, so its missing write permission is the one reason to refuse.
  // On POSIX systems a rename over a file asks for rights on the directory and not on the file, so
  // the file's own mode has to be looked at.
  fs::permissions(dir / "a.wav",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  std::string error;
  EXPECT_FALSE(Write(dir / "a.wav", ResultKind::Audio, kWav + "x", &error));
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;
  EXPECT_EQ(Read(dir / "a.wav"), kWav);
  EXPECT_EQ(Temporaries(dir), 0);
}

// Paths are UTF-8 (Windows: the wide API), whatever the ANSI code page.
TEST(Writer, NamesOutsideAnyCodePage) {
  const fs::path dir = Scratch("names");
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac \xce\xbb"; // two CJK characters, a lambda
  std::string error;
  // u8path reads the bytes as UTF-8 on every platform, whereas a path made from a plain string on
  // Windows goes through the code page. The same write is repeated below, so the existing file
  // must also be found and recognised under this name.
  ASSERT_TRUE(Write(dir / fs::u8path(name + ".wav"), ResultKind::Audio, kWav, &error)) << error;
  EXPECT_EQ(Read(dir / fs::u8path(name + ".wav")), kWav);
  ASSERT_TRUE(Write(dir / fs::u8path(name + ".wav"), ResultKind::Audio, kWav, &error)) << error;
  OutputDirectory bundle;
  ASSERT_TRUE(bundle.Open({"-o", (dir / fs::u8path(name + ".lv2")).u8string()},
                          DirectoryKind::Lv2Bundle, TargetRules(), &error))
      << error;
  ASSERT_TRUE(bundle.AddFile(name + ".ttl", "x", false, &error) && bundle.Commit(&error)) << error;
  EXPECT_EQ(Read(dir / fs::u8path(name + ".lv2") / fs::u8path(name + ".ttl")), "x");
  EXPECT_EQ(Temporaries(dir), 0);
}

TEST(Writer, MakesMissingParentsOnlyWhenAsked) {
  const fs::path dir = Scratch("parents");
  std::string error;
  EXPECT_FALSE(Write(dir / "x" / "y" / "a.wav", ResultKind::Audio, kWav, &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  TargetRules rules;
  rules.make_parents = true;
  // The same call as before, and one flag makes both missing levels, x and y.
  EXPECT_TRUE(Write(dir / "x" / "y" / "a.wav", ResultKind::Audio, kWav, &error, rules)) << error;
  EXPECT_EQ(Read(dir / "x" / "y" / "a.wav"), kWav);
}

#if !defined(_WIN32)
// Targets that are not a plain file sehost may write, on every path in.
TEST(Writer, RefusesLinksDirectoriesSpecialFilesInputsAndReadOnlyFiles) {
  const fs::path dir = Scratch("refused");
  Put(dir / "own.wav", kWav);
  Put(dir / "input.wav", kWav);
  // The link leads to a file that sehost could replace under its own name, so being a link is what
  // refuses it.
  fs::create_symlink(dir / "own.wav", dir / "link.wav");
  // Following this link would create missing.wav, which the test rules out at the end.
  fs::create_symlink(dir / "missing.wav", dir / "dangling.wav");
  // A hard link has a path of its own but is the same file as the input. Comparing path names
  // would miss it, so the files themselves must be compared.
  fs::create_hard_link(dir / "input.wav", dir / "hard.wav");
  fs::create_directory(dir / "folder.wav");
  // Opening a FIFO for reading normally waits for a writer, so a check that opened the target
  // before looking at its type could hang here.
  ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0644), 0);
  TargetRules rules;
  rules.inputs = {{"-i", (dir / "input.wav").string()}};
  struct Case {
    const char *name;
    const char *message;
  } cases[] = {
      {"link.wav", "symbolic link"},    {"dangling.wav", "symbolic link"},
      {"hard.wav", "same file as"},     {"input.wav", "same file as"},
      {"folder.wav", "is a directory"}, {"fifo.wav", "is a FIFO"},
      {"/dev/null", "is a device"},
  };
  // --overwrite changes none of it.
  for (const bool overwrite : {false, true}) {
    rules.overwrite = overwrite;
    for (const Case &c : cases) {
      std::string error;
      // A name that starts with a slash is used as it stands; the others are looked up in the
      // scratch directory.
      EXPECT_FALSE(Write(c.name[0] == '/' ? fs::path(c.name) : dir / c.name, ResultKind::Audio,
                         kWav + "x", &error, rules))
          << c.name << (overwrite ? ", --overwrite" : "");
      EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
  }
  EXPECT_EQ(Read(dir / "own.wav"), kWav);
  EXPECT_EQ(Read(dir / "input.wav"), kWav);
  EXPECT_FALSE(fs::exists(dir / "missing.wav"));
  EXPECT_EQ(Temporaries(dir), 0);
}

TEST(Writer, AReplacedFileKeepsItsPermissions) {
  const fs::path dir = Scratch("mode");
  Put(dir / "a.wav", kWav);
  // 0640 is neither the 0644 that a new file commonly gets nor the 0600 usual for private
  // temporary files, so a mode that was not carried over shows.
  chmod((dir / "a.wav").c_str(), 0640);
  std::string error;
  ASSERT_TRUE(Write(dir / "a.wav", ResultKind::Audio, kWav, &error)) << error;
  struct stat info;
  ASSERT_EQ(stat((dir / "a.wav").c_str(), &info), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}
#endif

bool WriteBundle(const fs::path &target, DirectoryKind kind, const std::string &manifest,
                 std::string *error) {
  OutputDirectory bundle;
  // The chain stops at the first step that fails, with its message in error, and the bundle is
  // then destroyed without a commit. The ELF literal is split because E is a hexadecimal digit and
  // would otherwise be read as part of the \x7f escape.
  return bundle.Open({"-o", target.string()}, kind, TargetRules(), error) &&
         bundle.AddFile("manifest.ttl", manifest, false, error) &&
         bundle.AddFile("My Gain.so",
                        "\x7f"
                        "ELF",
                        true, error) &&
         bundle.Commit(error);
}

TEST(WriterDirectories, BuildsWholeAndReplacesOnlyItsOwnEarlierResult) {
  const fs::path dir = Scratch("bundles");
  std::string error;
  ASSERT_TRUE(WriteBundle(dir / "X.lv2", DirectoryKind::Lv2Bundle, "one", &error)) << error;
  EXPECT_EQ(Read(dir / "X.lv2" / "manifest.ttl"), "one");
  // A trailing slash names the same directory, so this must replace X.lv2 and not look for
  // something inside it.
  ASSERT_TRUE(WriteBundle(dir / "X.lv2/", DirectoryKind::Lv2Bundle, "two", &error)) << error;
  EXPECT_EQ(Read(dir / "X.lv2" / "manifest.ttl"), "two");
  EXPECT_EQ(Temporaries(dir), 0);

  // A user's file added to the bundle makes it no longer plainly sehost's.
  Put(dir / "X.lv2" / "notes.txt", "mine");
  EXPECT_FALSE(WriteBundle(dir / "X.lv2", DirectoryKind::Lv2Bundle, "three", &error));
  EXPECT_EQ(Read(dir / "X.lv2" / "notes.txt"), "mine");
  // The refusal covers the bundle as a whole: even the manifest, which sehost wrote itself, keeps
  // the text of the second write.
  EXPECT_EQ(Read(dir / "X.lv2" / "manifest.ttl"), "two");

  // A directory of the user's, empty or not, and a project are never replaced.
  fs::create_directory(dir / "Empty.lv2");
  EXPECT_FALSE(WriteBundle(dir / "Empty.lv2", DirectoryKind::Lv2Bundle, "x", &error));
  EXPECT_NE(error.find("not a sehost lv2 bundle"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_empty(dir / "Empty.lv2"));
  ASSERT_TRUE(WriteBundle(dir / "Project", DirectoryKind::Project, "p", &error)) << error;
  // sehost made this directory and the kind is the same, yet a project is meant to be edited by
  // its user, so the first manifest must stay.
  EXPECT_FALSE(WriteBundle(dir / "Project", DirectoryKind::Project, "q", &error));
  EXPECT_EQ(Read(dir / "Project" / "manifest.ttl"), "p");
  // Another kind's result is not this kind's.
  EXPECT_FALSE(WriteBundle(dir / "X.lv2", DirectoryKind::LadspaModules, "x", &error));
  EXPECT_EQ(Temporaries(dir), 0);
}

// A bundle of a sehost version before the record: exactly the files its
// description names, and nothing else.
TEST(WriterDirectories, ReplacesABundleOfAnEarlierVersion) {
  const fs::path dir = Scratch("earlier");
  const fs::path bundle = dir / "Old.lv2";
  fs::create_directories(bundle);
  for (const char *name : {"manifest.ttl", "Gain.ttl", "Gain_bridge.so", "Gain.so"}) {
    Put(bundle / name, "old");
  }
  Put(bundle / "Gain_bridge.bridge", "uri\turn:x\nladspa-id\t1\nlibrary\tGain.so\n");
  Put(bundle / "notes.txt", "mine");
  std::string error;
  // One file that the description does not account for is enough to refuse. Once it is removed
  // below, the same call succeeds.
  EXPECT_FALSE(WriteBundle(bundle, DirectoryKind::Lv2Bundle, "new", &error));
  EXPECT_EQ(Read(bundle / "notes.txt"), "mine");
  fs::remove(bundle / "notes.txt");
  ASSERT_TRUE(WriteBundle(bundle, DirectoryKind::Lv2Bundle, "new", &error)) << error;
  EXPECT_EQ(Read(bundle / "manifest.ttl"), "new");
  // The new bundle has no file of this name. Its absence shows that the old directory was replaced
  // and not merely written over.
  EXPECT_FALSE(fs::exists(bundle / "Gain_bridge.bridge"));
}

#if !defined(_WIN32)
TEST(WriterDirectories, NeverWritesThroughALinkedDirectory) {
  const fs::path dir = Scratch("linked");
  std::string error;
  ASSERT_TRUE(WriteBundle(dir / "Real.lv2", DirectoryKind::Lv2Bundle, "real", &error)) << error;
  // The link leads to a genuine sehost bundle, which could be replaced under its own name. The
  // refusal therefore comes from the link, and the real bundle must keep its manifest.
  fs::create_directory_symlink(dir / "Real.lv2", dir / "Link.lv2");
  EXPECT_FALSE(WriteBundle(dir / "Link.lv2", DirectoryKind::Lv2Bundle, "x", &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_EQ(Read(dir / "Real.lv2" / "manifest.ttl"), "real");
}
#endif

TEST(WriterDirectories, AnUncommittedDirectoryLeavesNothing) {
  const fs::path dir = Scratch("uncommitted");
  {
    OutputDirectory bundle;
    std::string error;
    ASSERT_TRUE(bundle.Open({"-o", (dir / "X.lv2").string()}, DirectoryKind::Lv2Bundle,
                            TargetRules(), &error));
    ASSERT_TRUE(bundle.AddFile("a.ttl", "a", false, &error));
    // A name that climbs out of the bundle and a name already added are both refused, while the
    // first file is still waiting for a commit.
    EXPECT_FALSE(bundle.AddFile("../b.ttl", "b", false, &error));
    EXPECT_FALSE(bundle.AddFile("a.ttl", "again", false, &error));
  }
  // The block above has ended, so the bundle was destroyed without Commit. An empty directory
  // means that neither X.lv2 nor anything used to build it remains.
  EXPECT_TRUE(fs::is_empty(dir));
}

#if !defined(_WIN32)
// A stop signal passed to a child ends this process through the sandbox,
// which lies below the files and yet removes the results in the making
// first: here with no handler of the executable's to do it instead.
TEST(Writer, AStopPassedOnLeavesNoTemporary) {
  // In this style the child process runs the test again from its start, so Scratch runs there too.
  // That does no harm, because the parent puts nothing into the directory before the child starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = Scratch("stopped");
  EXPECT_EXIT(
      {
        signal(SIGTERM, SIG_DFL);
        OutputDirectory bundle;
        std::string error;
        if (!bundle.Open({"-o", (dir / "b.lv2").u8string()}, DirectoryKind::Lv2Bundle,
                         TargetRules(), &error) ||
            !bundle.AddFile("b.ttl", "x", false, &error) || Temporaries(dir) == 0) {
          // A temporary must exist at this point, or the empty directory at the end would prove
          // nothing. Codes 3 and 4 tell a failed preparation from a return out of EndAsStopped,
          // and neither matches the expected death by SIGTERM.
          _exit(3);
        }
        sehost::ChildEnd end;
        end.stop_signal = SIGTERM;
        sehost::EndAsStopped(end);
        _exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // The parent looks after the child has died. A process killed by a signal runs no destructors,
  // so the bundle's own could not have cleaned up; the removal has to happen within EndAsStopped.
  EXPECT_TRUE(fs::is_empty(dir));
}
#endif

} // namespace
