/*
 * Checks the option registry that stores "--name=value" lines in variables registered by pointer.
 * A table drives the string reader through values, messages and results, and later cases do the
 * same for streams and file paths. A malformed line stops the reading but keeps what was stored
 * before it; the string and stream readers then return kCheckFailed, while the path reader returns
 * kStreamBroken. Log lines and standard error are captured, because a value that does not convert
 * shows only there and not in the result.
 */
#include "common/engine_core/base/parse_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/engine_core/base/result_code.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "support/conv_log_collector.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

using quor::ParseOptions;
using testing_support::ConvLogCollector;
using testing_support::StderrCapture;
using testing_support::StdoutCapture;
using testing_support::TempDir;

// This heading is looked for in standard error to tell whether the usage text was printed.
const char kUsageMark[] = "Standard options:";

// One variable of each type, registered under the names the cases use.
struct OptionVars {
  // Most start values differ from zero or empty, so a case can tell a variable left alone from one
  // that was overwritten.
  bool flag = false;
  int frame_length = 10;
  int count = 0;
  unsigned int size = 7;
  float scale = 1.5f;
  double ratio = 0.25;
  std::string x = "def";

  // The parser gets the addresses of the members, so the object has to stay in place while the
  // parser is in use. The tests declare it before the parser, which makes it outlive the parser.
  void RegisterAll(ParseOptions* po) {
    po->Register("flag", &flag, "A flag");
    po->Register("frame-length", &frame_length, "Frame length in ms");
    po->Register("count", &count, "A count");
    po->Register("size", &size, "A size");
    po->Register("scale", &scale, "A scale");
    po->Register("ratio", &ratio, "A ratio");
    po->Register("x", &x, "A text");
  }

  // Gives the value as text so that one table can hold options of different types. An unknown name
  // gives an empty text.
  std::string Get(const std::string& which) const {
    std::ostringstream os;
    if (which == "flag") os << (flag ? "true" : "false");
    if (which == "frame-length") os << frame_length;
    if (which == "count") os << count;
    if (which == "size") os << size;
    if (which == "scale") os << scale;
    if (which == "ratio") os << ratio;
    if (which == "x") os << x;
    return os.str();
  }
};

// Counts the lines of one level that carry the parser's own prefix, so that log lines from
// elsewhere do not upset the totals.
int CountOwnLines(ConvLogCollector& log, char level) {
  return log.Count(level, "Lumora::ParseOptions:");
}

struct LineCase {
  const char* text;
  const char* option;
  const char* value;  // the option's value afterwards
  // A value that does not convert still gives 0; a line without the leading dashes or without a
  // name gives 14.
  int result;
  char level;       // 0: the registry logs no Warning or Error
  const char* log;  // text of that line
  bool usage;       // the usage text is printed to stderr
};

// Integers follow C notation, so 0x10 gives 16 and 010 gives 8. Out-of-range numbers wrap:
// 2147483648 becomes the lowest int, and -1 becomes 4294967295 for the unsigned option. A failed
// conversion overwrites the variable, so "--count=5" followed by "--count=abc" leaves 0. Rows that
// expect false set the flag to true first, as false is also its start value. An unknown name is
// passed over without a Warning or Error.
const LineCase kLineCases[] = {
    {"--Frame_Length=25", "frame-length", "25", 0, 0, "", false},
    {"--FRAME-LENGTH=26", "frame-length", "26", 0, 0, "", false},
    // The blank before "=" stays in the name, which no option carries.
    {"--frame-length = 25", "frame-length", "10", 0, 0, "", false},
    {"--x=a=b", "x", "a=b", 0, 0, "", false},
    {"--x=value # a comment", "x", "value", 0, 0, "", false},
    {"--x=  spaced out  ", "x", "spaced out", 0, 0, "", false},
    {"--x", "x", "", 0, 'E', "Invalid option --x", false},
    {"--x=", "x", "", 0, 0, "", false},
    {"--flag", "flag", "true", 0, 0, "", false},
    {"--flag=", "flag", "true", 0, 'E', "Invalid option --flag=", false},
    {"--flag=T", "flag", "true", 0, 0, "", false},
    {"--flag=1", "flag", "true", 0, 0, "", false},
    {"--flag\n--flag=FALSE", "flag", "false", 0, 0, "", false},
    {"--flag\n--flag=False", "flag", "false", 0, 0, "", false},
    {"--flag\n--flag=f", "flag", "false", 0, 0, "", false},
    {"--flag\n--flag=0", "flag", "false", 0, 0, "", false},
    {"--flag\n--flag=yes", "flag", "false", 0, 'E',
     "Invalid format for boolean argument [expected true or false]: yes", true},
    {"--count=0x10", "count", "16", 0, 0, "", false},
    {"--count=010", "count", "8", 0, 0, "", false},
    {"--count=-42", "count", "-42", 0, 0, "", false},
    {"--count=12abc", "count", "12", 0, 0, "", false},
    {"--count=2147483648", "count", "-2147483648", 0, 0, "", false},
    {"--count=5\n--count=abc", "count", "0", 0, 'E', "Invalid integer option  \"abc\"", true},
    {"--count=3\r", "count", "3", 0, 0, "", false},
    {"--size=0x20", "size", "32", 0, 0, "", false},
    {"--size=-1", "size", "4294967295", 0, 0, "", false},
    {"--size=zz", "size", "0", 0, 'E', "Invalid integer option  \"zz\"", true},
    {"--scale=2.5", "scale", "2.5", 0, 0, "", false},
    {"--scale=x", "scale", "0", 0, 'E', "Invalid floating-point option  \"x\"", true},
    {"--ratio=1e-3", "ratio", "0.001", 0, 0, "", false},
    {"--ratio=", "ratio", "0", 0, 'E', "Invalid floating-point option  \"\"", true},
    {"--unknown=5", "count", "0", 0, 0, "", false},
    {"", "count", "0", 0, 0, "", false},
    {"# only a comment\n\n   \t\n", "count", "0", 0, 0, "", false},
    {"count=5", "count", "0", 14, 'W', "Reading config : line 1 does not look like a line", false},
    {"--=v", "x", "def", 14, 'E', "Invalid option (no key): --=v", true},
    {"--", "x", "def", 14, 'E', "Invalid option (no key): --", true},
    {"--count=1\n--=v\n--count=2", "count", "1", 14, 'E', "Invalid option (no key): --=v", true},
};

TEST(ParseOptionsTest, OptionLinesGiveValueResultAndMessage) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(std::string("text: ") + c.text);
    // New variables and a new parser for each row keep one row's values from reaching the next.
    OptionVars vars;
    ParseOptions po("line table");
    vars.RegisterAll(&po);
    // The captures start after registration, so only what the reader itself logs or prints is
    // counted.
    ConvLogCollector log;
    StderrCapture err;
    const int result = po.ReadConfigString(c.text);
    const std::string stderr_text = err.Stop();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(vars.Get(c.option), c.value);
    if (c.level == 0) {
      EXPECT_EQ(CountOwnLines(log, 'W') + CountOwnLines(log, 'E'), 0) << log.All();
    } else {
      // The first count finds the expected message, and the second shows that no other Warning or
      // Error came with it.
      EXPECT_EQ(log.Count(c.level, c.log), 1) << log.All();
      EXPECT_EQ(CountOwnLines(log, 'W') + CountOwnLines(log, 'E'), 1) << log.All();
    }
    EXPECT_EQ(stderr_text.find(kUsageMark) != std::string::npos, c.usage) << stderr_text;
  }
}

TEST(ParseOptionsTest, BadThirdLineKeepsTheFirstTwoInBothReaders) {
  // The third line lacks its dashes. The fourth is well formed but is not reached, so size keeps
  // its start value of 7.
  const std::string text = "--count=1\n--x=two\nframe-length=5\n--size=3\n";
  {
    OptionVars vars;
    ParseOptions po("third line");
    vars.RegisterAll(&po);
    ConvLogCollector log;
    EXPECT_EQ(po.ReadConfigString(text), quor::kCheckFailed);
    EXPECT_EQ(vars.count, 1);
    EXPECT_EQ(vars.x, "two");
    EXPECT_EQ(vars.size, 7u);
    // The text is compared up to its end here, while the table matches only its beginning.
    EXPECT_EQ(log.Count('W',
                        "Reading config : line 3 does not look like a line from a Kaldi "
                        "command-line program's config file: should be of the form --x=y.  "
                        "Note: config files intended to be sourced by shell scripts lack the "
                        "'--'."),
              1);
  }
  {
    OptionVars vars;
    ParseOptions po("third line");
    vars.RegisterAll(&po);
    ConvLogCollector log;
    std::istringstream is(text);
    EXPECT_EQ(po.ReadConfigFile(is), quor::kCheckFailed);
    EXPECT_EQ(vars.count, 1);
    EXPECT_EQ(vars.x, "two");
    EXPECT_EQ(vars.size, 7u);
    // The stream reader puts a text ending in "]" before the line number, so only the part from
    // there on is matched.
    EXPECT_EQ(log.Count('W', "] : line 3 does not look like a line from a Kaldi"), 1) << log.All();
  }
}

TEST(ParseOptionsTest, BrokenStreamOnEntryGives8) {
  OptionVars vars;
  ParseOptions po("broken");
  vars.RegisterAll(&po);
  ConvLogCollector log;
  std::istringstream is("--count=4\n");
  // The stream holds a good line, but the fail bit is set before the first read, so the line is
  // not applied.
  is.setstate(std::ios::failbit);
  EXPECT_EQ(po.ReadConfigFile(is), quor::kStreamBroken);
  EXPECT_EQ(vars.count, 0);
  EXPECT_EQ(log.Count('W', "Input config stream is broken"), 1);
}

TEST(ParseOptionsTest, FileReaderAppliesAMissingFileChangesNothingABadLineGives8) {
  TempDir dir;
  OptionVars vars;
  ParseOptions po("files");
  vars.RegisterAll(&po);
  ConvLogCollector log;

  const std::string missing = dir.File("no_such.cfg");
  // A file that does not exist counts as success and leaves only a debug line in the log.
  EXPECT_EQ(po.ReadConfigFile(missing), quor::kOk);
  EXPECT_EQ(log.Count('D', "Reading config file: " + missing), 1);
  EXPECT_EQ(vars.Get("frame-length"), "10");
  EXPECT_EQ(vars.Get("x"), "def");
  EXPECT_EQ(vars.Get("scale"), "1.5");

  const std::string good = dir.File("good.cfg");
  // The last line has no line feed and is still applied. Its value keeps the second "=", because
  // the name ends at the first one.
  ASSERT_TRUE(testing_support::WriteFile(good, "--Frame_Length=25\n--scale=0.5\n--x=a=b"));
  EXPECT_EQ(po.ReadConfigFile(good), quor::kOk);
  EXPECT_EQ(vars.frame_length, 25);
  EXPECT_EQ(vars.scale, 0.5f);
  EXPECT_EQ(vars.x, "a=b");

  // One line lacks the dashes and the other lacks a name. Read from a string, such lines give
  // kCheckFailed; through a path both give kStreamBroken.
  for (const char* bad : {"--count=3\nnot an option\n", "--count=3\n--=v\n"}) {
    SCOPED_TRACE(bad);
    log.Clear();
    // The variables and the log are shared by both rounds. Without the reset, the 3 from the first
    // round would satisfy the check in the second.
    vars.count = 0;
    const std::string path = dir.File("bad.cfg");
    ASSERT_TRUE(testing_support::WriteFile(path, bad));
    // A line without a name prints the usage text, which is kept out of the test's own output.
    StderrCapture err;
    EXPECT_EQ(po.ReadConfigFile(path), quor::kStreamBroken);
    err.Stop();
    EXPECT_EQ(vars.count, 3);
    EXPECT_EQ(log.Count('W', "read config file stream failed"), 1);
  }
}

TEST(ParseOptionsTest, StandardOptionsAreStoredAndNeverActedOn) {
  TempDir dir;
  const std::string other = dir.File("other.cfg");
  // If the parser followed --config, count would become 99.
  ASSERT_TRUE(testing_support::WriteFile(other, "--count=99\n"));
  OptionVars vars;
  ParseOptions po("standard");
  vars.RegisterAll(&po);
  EXPECT_TRUE(po.print_args());
  EXPECT_FALSE(po.help());
  EXPECT_EQ(po.verbose(), 0);
  EXPECT_EQ(po.config(), "");
  // Both outputs are held back during the call, but their text is not compared.
  StdoutCapture out;
  StderrCapture err;
  EXPECT_EQ(po.ReadConfigString("--config=" + other + "\n--help\n--print-args=false\n--verbose=3"),
            quor::kOk);
  err.Stop();
  out.Stop();
  // The standard options can be read back through their getters; storing them is all that the
  // reader does with them.
  EXPECT_EQ(po.config(), other);
  EXPECT_TRUE(po.help());
  EXPECT_FALSE(po.print_args());
  EXPECT_EQ(po.verbose(), 3);
  EXPECT_EQ(vars.count, 0);  // the named file was not read
}

TEST(ParseOptionsTest, SecondRegistrationOfANameIsIgnoredWithAWarning) {
  ParseOptions po("twice");
  ConvLogCollector log;
  int first = 1;
  int second = 2;
  float other_type = 3.0f;
  // The three spellings are one name once letters are lowered and "_" becomes "-". The first
  // registration wins even over one of another type, and the warning shows the spelling that was
  // refused.
  po.Register("frame_length", &first, "first");
  po.Register("Frame-Length", &second, "second");
  po.Register("FRAME_LENGTH", &other_type, "third");
  EXPECT_EQ(log.Count('W', "Registering option twice, ignoring second time: Frame-Length"), 1);
  EXPECT_EQ(log.Count('W', "Registering option twice, ignoring second time: FRAME_LENGTH"), 1);
  EXPECT_EQ(po.ReadConfigString("--frame-length=40"), quor::kOk);
  EXPECT_EQ(first, 40);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(other_type, 3.0f);
}

TEST(ParseOptionsTest, NullVariableOrEmptyNameThrows) {
  ParseOptions po("throws");
  int v = 0;
  EXPECT_THROW(po.Register("n", static_cast<int*>(nullptr), "doc"), std::runtime_error);
  EXPECT_THROW(po.Register("", &v, "doc"), std::runtime_error);
  std::string name;
  // An empty name is refused by the normaliser as well as by Register.
  EXPECT_THROW(ParseOptions::NormalizeArgName(&name), std::runtime_error);
  name = "A_b:C";
  ParseOptions::NormalizeArgName(&name);
  // Upper case is lowered and "_" becomes "-", while the colon stays, so names with a "::" prefix
  // keep their form.
  EXPECT_EQ(name, "a-b:c");
  std::string key, value;
  bool eq = true;
  // SplitLongArg requires the leading dashes and throws without them instead of returning a
  // result.
  EXPECT_THROW(po.SplitLongArg("x=1", &key, &value, &eq), std::runtime_error);
}

TEST(ParseOptionsTest, SetOptionLooksUpNormalisedNamesOnly) {
  ParseOptions po("set");
  int n = 0;
  po.Register("Kwsr::Beam_Size", &n, "beam");
  // Register normalises the name it is given, but SetOption compares as is. The caller has to pass
  // "kwsr::beam-size"; the spelling used at registration finds nothing and leaves the value at 12.
  EXPECT_TRUE(po.SetOption("kwsr::beam-size", "12", true));
  EXPECT_EQ(n, 12);
  EXPECT_FALSE(po.SetOption("Kwsr::Beam_Size", "13", true));
  EXPECT_EQ(n, 12);
}

TEST(ParseOptionsTest, PrintUsageWritesTheHelpInNameOrder) {
  ParseOptions po("test usage");
  bool b = true;
  int count = 3;
  float ratio = 0.25f;
  std::string name = "abc";
  unsigned int size = 7;
  double tiny = 1e-10;
  // The options are registered out of order, so the sorted output cannot come from the order of
  // the calls.
  po.Register("size", &size, "Size");
  po.Register("b_flag", &b, "A flag");
  po.Register("Count", &count, "How many");
  po.Register("ratio", &ratio, "Ratio");
  po.Register("name", &name, "Name");
  po.Register("d", &tiny, "Tiny");
  // Names are shown as they were registered but sorted without regard to case: by plain byte order
  // "Count" would come before "b_flag". String defaults are put in quotes, and the standard
  // options follow in a block of their own.
  const std::string expected =
      "\n"
      "test usage\n"
      "Options:\n"
      "  --b_flag                    : A flag (bool, default = true)\n"
      "  --Count                     : How many (int, default = 3)\n"
      "  --d                         : Tiny (double, default = 1e-10)\n"
      "  --name                      : Name (string, default = \"abc\")\n"
      "  --ratio                     : Ratio (float, default = 0.25)\n"
      "  --size                      : Size (uint, default = 7)\n"
      "\n"
      "Standard options:\n"
      "  --config                    : Configuration file with options (string, default = \"\")\n"
      "  --help                      : Print out usage message (bool, default = false)\n"
      "  --print-args                : Print the command line arguments (to stderr) (bool, "
      "default = true)\n"
      "  --verbose                   : Verbose level (higher->more logging) (int, default = 0)\n"
      "\n";
  {
    StderrCapture err;
    po.PrintUsage(false);
    EXPECT_EQ(err.Stop(), expected);
  }
  {
    StderrCapture err;
    // With true, the command line is added at the end. It is empty here because this parser has
    // not read one.
    po.PrintUsage(true);
    EXPECT_EQ(err.Stop(), expected + "Command line was: \n");
  }
}

TEST(ParseOptionsTest, UsageWithoutOrdinaryOptionsListsOnlyTheStandardOnes) {
  // A null usage text is accepted and leaves its place empty.
  ParseOptions po(nullptr);
  StderrCapture err;
  po.PrintUsage();
  const std::string text = err.Stop();
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("\n\nStandard options:\n", 0), 0u) << text;
  // The search is case-sensitive, so the "options:" in the standard heading does not match.
  EXPECT_EQ(text.find("Options:\n"), std::string::npos);
}

TEST(ParseOptionsTest, ConversionsFollowTheCLibrary) {
  ParseOptions po("conv");
  StderrCapture err;
  // Leading blanks and a plus sign are accepted, as strtol does.
  EXPECT_EQ(po.ToInt(" +7"), 7);
  EXPECT_EQ(po.ToInt("0X1f"), 31);
  EXPECT_EQ(po.ToUInt("0x80000000"), 0x80000000u);
  // Conversion stops at the first character that cannot belong to the number: 1.25e2 is read as
  // 125 and "xyz" is ignored.
  EXPECT_FLOAT_EQ(po.ToFloat("  1.25e2xyz"), 125.0f);
  EXPECT_DOUBLE_EQ(po.ToDouble("-0.5"), -0.5);
  EXPECT_TRUE(po.ToBool("TRUE"));
  // An empty value means true, in line with a bare "--flag"; an unknown word such as "no" gives
  // false.
  EXPECT_TRUE(po.ToBool(""));
  EXPECT_FALSE(po.ToBool("no"));
  err.Stop();
}

}  // namespace

// Option text is bounded: a line past the line cap (through a path 8, like any stream fault), a
// text past the size cap, a stream that never ends and a file that is no regular file (14) are
// refused, naming the file, without reading on. The lines before the bad one are applied.
TEST(ParseOptionsTest, OversizedOrEndlessOptionTextIsRefused) {
  TempDir dir;
  const std::string long_line = dir.File("long_line.cfg");
  // The value alone is one byte over the cap, so the line is too long whatever its name adds. It
  // comes second, so that the first line can show that earlier lines are kept.
  ASSERT_TRUE(testing_support::WriteFile(
      long_line, "--x=first\n--y=" + std::string(convsdk::limits::kMaxConfigLineBytes + 1, 'v') + "\n"));
  const std::string zero = dir.File("zero.cfg");
  // The link has an ordinary name but leads to a device that gives zero bytes without end, so the
  // check has to look at the target.
  ASSERT_EQ(0, ::symlink("/dev/zero", zero.c_str()));
  const std::string fifo = dir.File("fifo.cfg");
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string big = dir.File("big.cfg");
  ASSERT_TRUE(testing_support::WriteFile(big, ""));
  // Extends the empty file to 64 MiB, 67108864 bytes, without the test having to write them.
  ASSERT_EQ(0, ::truncate(big.c_str(), 64LL << 20));
  struct Case {
    std::string path;
    int code;
    const char* cause;
  } cases[] = {
      {long_line, quor::kStreamBroken, "line 2 longer than"},
      {zero, quor::kCheckFailed, "not a regular file"},
      {fifo, quor::kCheckFailed, "not a regular file"},
      {big, quor::kCheckFailed, "more than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OptionVars vars;
    ParseOptions po("bounded");
    vars.RegisterAll(&po);
    (void)convsdk::TakeInputRefusal();
    EXPECT_EQ(po.ReadConfigFile(c.path), c.code);
    const std::string refusal = convsdk::TakeInputRefusal();
    // The refusal has to name the path as well as the cause, since the result code is the same for
    // several causes.
    EXPECT_NE(refusal.find("option file " + c.path), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(c.cause), std::string::npos) << refusal;
    // The other inputs have no good line before the refusal, so only this one can show a stored
    // value.
    if (c.path == long_line) {
      EXPECT_EQ(vars.x, "first");
    }
  }
  // An endless stream handed in directly ends at the size cap.
  std::ifstream endless("/dev/zero", std::ios::binary);
  ASSERT_TRUE(endless.is_open());
  OptionVars vars;
  ParseOptions po("endless");
  vars.RegisterAll(&po);
  EXPECT_EQ(po.ReadConfigFile(endless), quor::kCheckFailed);
}
