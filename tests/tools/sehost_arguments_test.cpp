// sehost with bad arguments, default texts and faulty module records: every
// bad input gives a clear message, a non-zero exit and no file.
#include <math.h>

#include "tests/tools/sehost_test_support.h"

namespace {

using namespace setest;

// One row of the table below: the arguments after the program name, the exit status they must give
// and a piece of the error text. A placeholder is replaced only where it is the whole argument, so
// it cannot stand inside a longer one such as "--input=IN".
struct BadArguments {
  std::vector<std::string> args; // "IN", "OUT", "SHAPER" and "DELAY" are filled in
  int status;
  // Looked for anywhere in the error output, so a row may give just the part of the message that
  // matters.
  const char *message;
};

// Runs every row in one directory that holds nothing but the input, so that a refused command can
// be seen to leave nothing behind.
TEST(SehostArguments, EachBadArgumentIsNamedWithItsRange) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(500, 0.5f));
  // Shared by the render, generate and validate rows, which ties the three commands to the same
  // range and the same wording.
  const char *kRate = "option --rate wants 1 to 768000 Hz, a whole number";
  const char *kBlock = "option --block wants 1 to 65536 frames, a whole number";
  // In these rows status 2 goes with errors in the command line itself, and status 1 with pin
  // values, --at times and a signal that is too long. The pin rows separate two limits: 1e300 fits
  // a double but not a float (about 3.4e38), while 1e999 is too large even for a double. 4e39V is
  // still too large once volts are divided by ten, as 4e38. In the "too long" row each option is
  // within its own range, and only the product fails: 3600 s at 768000 Hz is 2764800000 samples.
  const BadArguments cases[] = {
      // sehost alone
      {{}, 2, "sehost: no command given"},
      // render: lengths, rates, blocks
      {{"render", "SHAPER", "-o", "OUT", "--length", "inf"},
       2,
       "option --length wants above 0, up to 86400 s, not \"inf\""},
      {{"render", "SHAPER", "-o", "OUT", "--length", "1e12"}, 2, "option --length wants"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--tail", "1e300"},
       2,
       "option --tail wants 0 to 86400 s"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--tail", "-1"}, 2, "option --tail wants"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--rate", "0"}, 2, kRate},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--rate", "-1"}, 2, kRate},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--rate", "nan"}, 2, kRate},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--rate", "44100.7"}, 2, kRate},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--rate", "inf"}, 2, kRate},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--rate", "0.5"}, 2, kRate},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--block", "0"}, 2, kBlock},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--block", "1e12"}, 2, kBlock},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--block", "2147483647"}, 2, kBlock},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--block", "2e8"}, 2, kBlock},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--block", "4194305"}, 2, kBlock},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--block", "1.5"}, 2, kBlock},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--block"}, 2, "option --block needs a value"},
      // repeated single-valued options, flags with values
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--block", "8", "--block", "16"},
       2,
       "option --block is given twice"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--output-pin", "Signal Out", "--output-pin",
        "Signal Out"},
       2,
       "option --output-pin is given twice"},
      {{"render", "SHAPER", "-i", "IN", "-i", "IN", "-o", "OUT"}, 2, "option -i is given twice"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--trace=yes"},
       2,
       "option --trace takes no value"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--format", "wav"},
       2,
       "unknown output format \"wav\""},
      // pin values and times
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--pin", "Shape=1e300"},
       1,
       "the value \"1e300\" for pin \"Shape\" does not fit a 32-bit float"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--pin", "Shape=1e999"},
       1,
       "the value \"1e999\" for pin \"Shape\" is out of range"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--pin", "Shape=nan"},
       1,
       "for pin \"Shape\" is out of range"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--pin", "Shape=4e39V"},
       1,
       "does not fit a 32-bit float"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--at", "10smp:Shape=1e999"},
       1,
       "for pin \"Shape\" is out of range"},
      {{"render", "DELAY", "-i", "IN", "-o", "OUT", "--pin", "Max Delay (sec)=5V"},
       1,
       "without volts"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--at", "inf:Shape=1"},
       1,
       "--at wants TIME:NAME=VALUE"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--at", "1e300s:Shape=1"},
       1,
       "--at wants TIME:NAME=VALUE"},
      {{"render", "SHAPER", "-i", "IN", "-o", "OUT", "--at", "-5smp:Shape=1"},
       1,
       "--at wants TIME:NAME=VALUE"},
      // generate
      {{"generate", "sine", "-o", "OUT", "--length", "100000"},
       2,
       "option --length wants above 0, up to 86400 s"},
      {{"generate", "sine", "-o", "OUT", "--length", "3600", "--rate", "768000"},
       1,
       "the signal is too long"},
      {{"generate", "sine", "-o", "OUT", "--amp", "1e9"}, 2, "option --amp wants -10 to 10"},
      {{"generate", "sine", "-o", "OUT", "--freq", "0"}, 2, "option --freq wants above 0"},
      {{"generate", "sine", "-o", "OUT", "--rate", "1e300"}, 2, kRate},
      // validate
      {{"validate", "SHAPER", "--cycles", "-5"}, 2, "option --cycles wants 1 to 1000000"},
      {{"validate", "SHAPER", "--timing", "inf"}, 2, "option --timing wants above 0, up to 3600"},
      {{"validate", "SHAPER", "--block", "1e8"}, 2, kBlock},
      {{"validate", "SHAPER", "--seed", "-1"}, 2, "option --seed wants 0 to 4294967295"},
      {{"validate", "SHAPER", "--rate", "0.5"}, 2, kRate},
      // plot
      {{"plot", "--transfer", "SHAPER", "-o", "OUT", "--sweep", "Shape=1V,,2V"},
       2,
       "--sweep has an empty value"},
      {{"plot", "--transfer", "SHAPER", "-o", "OUT", "--sweep", "Shape=1e999"},
       1,
       "is out of range"},
      {{"plot", "--transfer", "SHAPER", "-o", "OUT", "--range", "0"}, 2, "option --range wants"},
      {{"plot", "IN", "-o", "OUT", "--title", "a", "--title", "b"}, 2, "--title is given twice"},
      {{"plot", "--transfer", "SHAPER", "-o", "OUT", "--zoom", "1s:2s"},
       2,
       "--zoom draws waveforms"},
      {{"plot", "IN", "-o", "OUT", "--zoom", "1s"}, 2, "--zoom wants FROM:TO"},
      // info
      {{"info", "SHAPER", "SHAPER"}, 2, "info takes one library"},
  };
  const std::string out = dir + "/out.wav";
  for (const BadArguments &c : cases) {
    // A copy, as the placeholders are overwritten in place and the table is const.
    std::vector<std::string> args = c.args;
    std::string line;
    for (std::string &arg : args) {
      arg = arg == "IN" ? dir + "/in.wav" : arg == "OUT" ? out : arg;
      // Works on the result of the line before. The two steps do not interfere, because a path put
      // in for IN or OUT ends in ".wav" and so never equals SHAPER or DELAY.
      arg = arg == "SHAPER" ? Shaper() : arg == "DELAY" ? Delay() : arg;
      line += " " + arg;
    }
    const Outcome result = Sehost(args);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the command
    // line in the message tells which row it was.
    EXPECT_EQ(result.status, c.status) << line << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos)
        << line << "\nwanted \"" << c.message << "\" in:\n"
        << result.err;
    // Compares the whole listing instead of looking for out.wav alone, so a temporary file left
    // beside the target fails too. As the directory is shared, a file left by one row also fails
    // the rows that follow it.
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"in.wav"}) << line;
  }
}

// The counterpart of the table above: the lowest rate, the largest block, the shortest tail and a
// pin value just under the largest float (about 3.4028e38) must all be accepted.
TEST(SehostArguments, ValuesAtTheEdgesOfTheirRangesWork) {
  const std::string dir = TestDir();
  // A rate of 1 Hz once divided by zero in the drum hits.
  Outcome result =
      Sehost({"generate", "hits", "-o", dir + "/hits.wav", "--rate", "1", "--length", "10"});
  // Stops here on failure, as the next steps read the file this command writes.
  ASSERT_EQ(result.status, 0) << result.err;
  // 10 s at 1 Hz are 10 samples.
  EXPECT_EQ(ReadSignal(dir + "/hits.wav").size(), 10u);
  // The block size is given in the joined form, "--block=65536", which must work like the form
  // with a separate value. The block is far longer than the 10 samples of input.
  result = Sehost({"render", Shaper(), "-i", dir + "/hits.wav", "-o", dir + "/out.wav",
                   "--block=65536", "--tail", "0", "--pin", "Shape=3.4e38"});
  ASSERT_EQ(result.status, 0) << result.err;
  // With a tail of 0 the output is as long as the input, not rounded up to a whole block.
  EXPECT_EQ(ReadSignal(dir + "/out.wav").size(), 10u);
}

// An audio pin's default text is in volts: the wave-shaper's Shape and Limit
// "5" are 0.5, so a full-scale input comes out at Limit × tanh(5), just
// under 0.5, and not at 5.0.
TEST(SehostDefaults, AudioPinDefaultsAreVolts) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/full.wav", std::vector<float>(256, 1.0f));
  const Outcome result =
      Sehost({"render", Shaper(), "-i", dir + "/full.wav", "-o", dir + "/out.wav"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The expected value comes from the input 1.0 with both settings at 0.5, the defaults after
  // their conversion from volts.
  const float expected = Shaped(1.0f, 0.5f, 0.5f);
  const std::vector<float> out = ReadSignal(dir + "/out.wav");
  ASSERT_EQ(out.size(), 256u);
  float peak = 0.0f;
  for (float sample : out) {
    // Compares bit patterns, so even a difference in the last bit fails. ASSERT ends the test at
    // the first wrong sample instead of reporting up to 256 of them.
    ASSERT_EQ(Bits(sample), Bits(expected));
    peak = std::max(peak, fabsf(sample));
  }
  // A check that does not depend on Shaped(): tanh(5) is about 0.99991, so the peak is about
  // 0.49995, well within 0.001 of 0.5. A mistake in scale shared by the helper and the host would
  // pass the bit comparison but fail here.
  EXPECT_NEAR(peak, 0.5f, 0.001f);

  // A float setting's text is the value itself: "0.250" s of delay line.
  WriteSignal(dir + "/click.wav", {1.0f});
  // This render and the next differ only in that Cut is given here and left to its default there.
  // The tail of 1 s is longer than the 0.250 s delay, so the output has room for the delayed
  // click.
  const Outcome delay =
      Sehost({"render", Delay(), "-i", dir + "/click.wav", "-o", dir + "/delay.wav", "--tail", "1",
              "--pin", "Modulation=5V", "--pin", "Cut=10V"});
  ASSERT_EQ(delay.status, 0) << delay.err;
  const Outcome by_default =
      Sehost({"render", Delay(), "-i", dir + "/click.wav", "-o", dir + "/default.wav", "--tail",
              "1", "--pin", "Modulation=5V"});
  ASSERT_EQ(by_default.status, 0) << by_default.err;
  EXPECT_EQ(ReadSignal(dir + "/delay.wav"), ReadSignal(dir + "/default.wav"))
      << "Cut's default \"10\" is 10 V";
}

// A bare library name is the file in the current directory, never one the
// loader would find in its own search path.
TEST(SehostLibrary, ABareNameIsTheLocalFile) {
  const std::string dir = TestDir();
  const std::string name = std::filesystem::path(Shaper()).filename().string();
  // Copied before the directory changes, so that a relative path from Shaper() still leads to the
  // library.
  std::filesystem::copy_file(Shaper(), dir + "/" + name);
  // The current directory belongs to the whole process, so it is kept here to be put back for the
  // tests that follow.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const Outcome local = Sehost({"info", name});
#if defined(_WIN32)
  const Outcome system = Sehost({"info", "kernel32.dll"});
#else
  // A library the loader can find by its bare name but which is not in this directory; finding it
  // would show that the loader's search path was used.
  const Outcome system = Sehost({"info", "libm.so.6"});
#endif
  // Must come before the first ASSERT: a failing ASSERT returns from the test at once and would
  // leave later tests in this directory.
  std::filesystem::current_path(before);
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_NE(local.out.find("name       Tanhsat"), std::string::npos) << local.out;
  // Worked out after the old directory is restored, so a relative test directory resolves as it
  // did at the start.
  const std::string absolute = std::filesystem::absolute(dir + "/" + name).string();
  // The name alone would not show which copy was opened; the full path proves it is the one in the
  // test directory.
  EXPECT_NE(local.out.find("library    " + absolute), std::string::npos) << local.out;
  EXPECT_EQ(system.status, 1);
  EXPECT_NE(system.err.find("module library not found"), std::string::npos) << system.err;
}

// Uses the modules built from faulty_record.cpp. The one with the wrong magic word has a
// dispatcher that calls abort(), so a host that called it would not end with status 1 and this
// message.
TEST(SehostRecord, FaultyRecordsAreRefusedNotCalled) {
  const std::string dir = TestDir();
  WriteSignal(dir + "/in.wav", Noise(200, 0.5f));
  // The missing sub-process entry matters only to render, which has audio to process; info must
  // still describe that module and end with 0. A missing dispatcher stops both commands.
  const struct {
    const char *module;
    const char *command;
    int status;
    const char *message;
  } cases[] = {
      {"faulty_magic", "info", 1, "the magic word 0x12345678, not 0x5345504C"},
      {"faulty_magic", "render", 1, "the magic word 0x12345678"},
      {"faulty_dispatcher", "info", 1, "has no dispatcher entry"},
      {"faulty_dispatcher", "render", 1, "has no dispatcher entry"},
      {"faulty_sub_process", "render", 1, "has no sub-process entry"},
      {"faulty_sub_process", "info", 0, ""},
      {"faulty_output_variable", "render", 1, "no variable for its output pin \"Out\""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {c.command, TestModulePath(c.module)};
    // Made a std::string first, because comparing the const char pointer with a literal would
    // compare addresses. Only render gets an input and an output, as info takes a single library.
    if (std::string(c.command) == "render") {
      args.insert(args.end(), {"-i", dir + "/in.wav", "-o", dir + "/out.wav"});
    }
    const Outcome result = Sehost(args);
    EXPECT_EQ(result.status, c.status) << c.module << " " << c.command << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.module << ": " << result.err;
    // Also checked after the info rows, where it catches a file left by an earlier render.
    EXPECT_FALSE(Exists(dir + "/out.wav"));
  }
}

} // namespace
