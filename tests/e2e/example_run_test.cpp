// The example host as a user runs it: a spoken question (espeak-ng) against the local
// dialog service it starts itself, in duplex (the service finds the question's end), with
// the engine's own voice detector (tap-to-talk, or duplex with --vad internal), whose model
// files the build trains into its resource folder, in push-to-talk (the example presses
// "talk") and in keyword duplex (the build's keyword resources wake on "hey veritalk").

// GCC 12's <regex> gives a false -Wmaybe-uninitialized when built with the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/codec_test_audio.h"
#include "support/temp_dir.h"

namespace {

const std::string kExample = std::string(VERITALK_BINARY_DIR) + "/examples/veritalk_dialog";
constexpr const char* kKey = "sk-example-run-test-0123456789abcdef";

// The answer file holds more than half a second of audio.
void ExpectAnAnswerIn(const std::string& wav) {
  std::vector<int16_t> samples;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(wav, &samples, &rate, &channels)) << wav;
  EXPECT_GT(samples.size(), 8000u);
}

// The keyword tests' raw speech (16 kHz, 16-bit) as a WAV file in `dir`.
std::string KeywordSpeechWav(const testing_support::TempDir& dir, const std::string& name) {
  const std::string pcm = testing_support::ReadFile(std::string(KWS_SPEECH_DIR) + "/" + name + ".pcm");
  EXPECT_GT(pcm.size(), 32000u) << name;
  std::vector<int16_t> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) |
                                      (static_cast<uint8_t>(pcm[2 * i + 1]) << 8));
  }
  const std::string wav = dir.File(name + ".wav");
  EXPECT_TRUE(testing_support::WriteWav(wav, samples, 16000, 1));
  return wav;
}

class ExampleRunTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!testing_support::ToolPresent("/usr/bin/espeak-ng") ||
        !testing_support::ToolPresent("/usr/bin/sox")) {
      GTEST_SKIP() << "espeak-ng and sox make the spoken question (scripts/setup installs them)";
    }
    ASSERT_TRUE(testing_support::ToolPresent(kExample)) << kExample;
    question_ = dir_.File("question.wav");
    std::string output;
    ASSERT_EQ(testing_support::RunCommand("espeak-ng -v en-us -s 150 -w '" + dir_.File("raw.wav") +
                                              "' 'What will the weather be like tomorrow?'",
                                          &output),
              0)
        << output;
    ASSERT_EQ(testing_support::RunCommand("sox '" + dir_.File("raw.wav") + "' -r 16000 -c 1 -b 16 '" +
                                              question_ + "' pad 0.5 1.0",
                                          &output),
              0)
        << output;
  }

  testing_support::TempDir dir_;
  std::string question_;
};

TEST_P(ExampleRunTest, SpeaksWithTheLocalServiceAndWritesTheAnswer) {
  const std::string answer = dir_.File("answer.wav");
  // The key reaches the example only through its environment.
  ASSERT_EQ(setenv("VERITALK_API_KEY", kKey, 1), 0);
  std::string output;
  const int status = testing_support::RunCommand(
      "timeout 120 '" + kExample + "' " + GetParam() + " --input '" + question_ +
          "' --output '" + answer + "' 2>&1",
      &output);
  unsetenv("VERITALK_API_KEY");
  ASSERT_EQ(status, 0) << output;

  EXPECT_NE(output.find("dialog states: Listening -> Thinking -> Responding -> Listening"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("user: \""), std::string::npos) << output;
  // Not told what the input says, the local service reports its script's text: said so.
  EXPECT_NE(output.find("\" (the local service's scripted text: it does not recognise speech)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("agent: \""), std::string::npos) << output;
  EXPECT_NE(output.find("event SpeechStarted"), std::string::npos) << output;
  EXPECT_NE(output.find("event SpeechEnded"), std::string::npos) << output;
  EXPECT_EQ(output.find(kKey), std::string::npos) << "the API key was printed";
  EXPECT_NE(output.find("sk-e"), std::string::npos) << "its masked form is shown";

  // The answer file lasts what the service sent.
  std::smatch m;
  const std::regex sent(R"(answer: ([0-9.]+) s of audio written to .* \(the service sent ([0-9.]+) s\))");
  ASSERT_TRUE(std::regex_search(output, m, sent)) << output;
  EXPECT_EQ(m[1].str(), m[2].str());
  std::vector<int16_t> samples;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(answer, &samples, &rate, &channels));
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(channels, 1);
  // The printed figure has three decimals: half a millisecond of rounding, and a hair for the
  // binary form of a value that lies exactly halfway.
  EXPECT_NEAR(static_cast<double>(samples.size()) / rate, std::stod(m[2].str()), 0.0005 + 1e-9);
  EXPECT_GT(samples.size(), 8000u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExampleRunTest,
                         ::testing::Values("--mode duplex", "--mode tap2talk",
                                           "--mode duplex --vad internal --aec off",
                                           "--mode duplex --vad service",
                                           "--mode duplex --vad service --aec off",
                                           "--mode duplex --upstream opus"));

// The SDK's console during a successful one-turn dialog with Veritalk's defaults, in
// push-to-talk and in keyword duplex (woken by the wake phrase): every line in the one form,
// none a warning or an error, no folder of the build machine and no key in clear. Its info
// lines are the set-up's (up to "Connect done"), the turn's and the teardown's (from the
// host's disconnect on), each within its own bound; in keyword duplex the turn also holds the
// spotter's own lines for its stop at the wake-up.
TEST_F(ExampleRunTest, ADefaultDialogKeepsTheConsoleQuiet) {
  // The workspace lies outside the build and source trees: a folder of either in a line then
  // is a compiled-in path, not the host's own setting.
  const std::string workspace = dir_.File("workspace");
  std::error_code error;
  std::filesystem::copy(KWS_DEFAULT_RES_DIR, workspace, std::filesystem::copy_options::recursive,
                        error);
  ASSERT_FALSE(error) << error.message();
  const struct {
    const char* mode;
    std::string input;
    const char* states;
    int set_up;
    int teardown;
    int spotter;  // the keyword spotter's lines within the turn
  } cases[] = {
      {"", question_, "dialog states: Listening -> Thinking -> Responding -> Listening", 75, 50, 0},
      {"--mode push2talk", question_,
       "dialog states: Idle -> Listening -> Thinking -> Responding -> Idle", 70, 50, 0},
      {"--mode kws_duplex", KeywordSpeechWav(dir_, "hey_veritalk"),
       "dialog states: Listening -> Thinking -> Responding -> Listening", 115, 60, 26},
  };
  // The turn's lines besides the spotter's (6 to 19 measured); the last few set-up lines of
  // the network threads may land after the connect has returned and count here.
  constexpr int kTurn = 20;
  const std::string answer = dir_.File("answer.wav");
  const std::string console = dir_.File("console.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string output;
    // In a subshell: RunCommand adds its own 2>&1, which would take the console back.
    const int status = testing_support::RunCommand(
        "(env VERITALK_API_KEY=" + std::string(kKey) + " timeout 120 '" + kExample + "' " +
            c.mode + " --workspace '" + workspace + "' --input '" + c.input + "' --output '" +
            answer + "' 2>'" + console + "')",
        &output);
    const std::string lines = testing_support::ReadFile(console);
    ASSERT_EQ(status, 0) << output << lines;
    ASSERT_NE(output.find(c.states), std::string::npos) << output;
    const std::regex shape(R"(^[VDIWE] \d+ \d+ \d{4}-\d\d-\d\d_[0-9:.]+ \[Lumora::[^\]]*\] .*$)");
    // 0 set-up, 1 turn, 2 teardown.
    int part = 0;
    int info[3] = {0, 0, 0};
    int spotter = 0;
    size_t at = 0;
    while (at < lines.size()) {
      const size_t end = lines.find('\n', at);
      const std::string line = lines.substr(at, end == std::string::npos ? end : end - at);
      at = end == std::string::npos ? lines.size() : end + 1;
      EXPECT_TRUE(std::regex_match(line, shape)) << "another form: " << line;
      // The one warning that speaks of the machine, not the dialog: the echo canceller's
      // queue outran its worker (a sanitizer build on a busy machine). It is the warning's
      // purpose to say so, and no more of it is checked here.
      const bool machine_too_slow =
          line.find("hardware performance may be insufficient") != std::string::npos;
      if (!machine_too_slow) {
        EXPECT_NE(line[0], 'W') << line;
      }
      EXPECT_NE(line[0], 'E') << line;
      EXPECT_NE(line[0], 'D') << "debug output nobody asked for: " << line;
      EXPECT_EQ(line.find(VERITALK_SOURCE_DIR), std::string::npos) << line;
      EXPECT_EQ(line.find(VERITALK_BINARY_DIR), std::string::npos) << line;
      if (line.find("multimodal conversation disconnect.") != std::string::npos) part = 2;
      if (line[0] == 'I') {
        const bool spotter_line = line.find("[Lumora::VksSdk::KwsImpl") != std::string::npos ||
                                  line.find("[Lumora::Quor::") != std::string::npos;
        if (part == 1 && spotter_line) {
          ++spotter;
        } else {
          ++info[part];
        }
      }
      if (part == 0 && line.find("] Connect done(0)") != std::string::npos) part = 1;
    }
    EXPECT_EQ(part, 2) << "no set-up end or teardown start found\n" << lines;
    EXPECT_EQ(lines.find(kKey), std::string::npos) << "the API key in clear";
    EXPECT_EQ(lines.find("\"mode\":\"dupl…"), std::string::npos) << "a plain value masked";
    EXPECT_LE(info[0], c.set_up) << lines;
    EXPECT_LE(info[1], kTurn) << lines;
    EXPECT_LE(spotter, c.spotter) << lines;
    EXPECT_LE(info[2], c.teardown) << lines;
    std::printf("%s: %d set-up, %d turn (+%d spotter), %d teardown info lines\n",
                *c.mode != '\0' ? c.mode : "--mode duplex", info[0], info[1], spotter, info[2]);
  }
}

// Duplex on the service's speech detection without echo cancelling needs no model files: an
// empty workspace does.
TEST_F(ExampleRunTest, DuplexNeedsNoModelFiles) {
  testing_support::TempDir empty;
  const std::string answer = dir_.File("answer.wav");
  std::string output;
  const int status = testing_support::RunCommand(
      "env -u VERITALK_API_KEY timeout 120 '" + kExample + "' --vad service --aec off --workspace '" + empty.path() +
          "' --input '" + question_ + "' --output '" + answer + "' 2>&1",
      &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("workspace " + empty.path()), std::string::npos) << output;
  EXPECT_NE(output.find("turns started by the service"), std::string::npos) << output;
  EXPECT_NE(output.find("dialog states: Listening -> Thinking -> Responding -> Listening"),
            std::string::npos)
      << output;
}

// The engine's detector without its files: one line names what is missing and the error's key,
// and the example ends with a failure well within its time-out.
TEST_F(ExampleRunTest, TheDetectorWithoutItsFilesFailsWithOneLine) {
  testing_support::TempDir empty;
  for (const char* mode : {"--mode tap2talk --aec off", "--vad internal --aec off"}) {
    // Its standard error only, where the SDK's console lines go too.
    std::string output;
    const std::string answer = dir_.File("never.wav");
    const int status = testing_support::RunCommand(
        "{ timeout 60 '" + kExample + "' " + mode + " --timeout 30 --workspace '" + empty.path() +
            "' --input '" + question_ + "' --output '" + answer + "' 2>&1 >/dev/null; }",
        &output);
    EXPECT_EQ(status, 1) << mode << "\n" << output;
    size_t lines = 0;
    std::string line;
    for (size_t at = 0; at < output.size();) {
      const size_t end = output.find('\n', at);
      const std::string l = output.substr(at, end == std::string::npos ? end : end - at);
      if (l.rfind("veritalk_dialog:", 0) == 0) {
        ++lines;
        line = l;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    EXPECT_EQ(lines, 1u) << mode << "\n" << output;
    EXPECT_NE(line.find(empty.path() + "/ol_vad/ol_vad.cfg"), std::string::npos) << line;
    EXPECT_NE(line.find("VoiceChat.115"), std::string::npos) << line;
    EXPECT_EQ(testing_support::ReadFile(answer), "") << "no answer file";
  }
}

// Echo cancelling (the default) without its model: one line names the file.
TEST_F(ExampleRunTest, TheEchoCancellerWithoutItsModelFailsWithOneLine) {
  testing_support::TempDir empty;
  std::string output;
  const int status = testing_support::RunCommand(
      "{ timeout 60 '" + kExample + "' --vad service --timeout 30 --workspace '" + empty.path() +
          "' --input '" + question_ + "' --output '" + dir_.File("never.wav") +
          "' 2>&1 >/dev/null; }",
      &output);
  EXPECT_EQ(status, 1) << output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex("veritalk_dialog: [^\n]*"))) << output;
  EXPECT_NE(m[0].str().find(empty.path() + "/mindaes.bin"), std::string::npos) << m[0].str();
}

TEST(ExampleRun, ASilentInputGetsNoAnswer) {
  testing_support::TempDir dir;
  const std::string wav = dir.File("silence.wav");
  ASSERT_TRUE(testing_support::WriteWav(wav, std::vector<int16_t>(3 * 16000, 0), 16000, 1));
  for (const char* mode : {"--mode duplex", "--mode tap2talk", "--mode duplex --vad service"}) {
    std::string output;
    const int status = testing_support::RunCommand(
        "env -u VERITALK_API_KEY timeout 120 '" + kExample + "' " + mode + " --input '" + wav +
            "' --output '" + dir.File("answer.wav") + "' 2>&1",
        &output);
    EXPECT_EQ(status, 1) << mode << "\n" << output;
    EXPECT_NE(output.find("no turn: the dialog heard no speech"), std::string::npos)
        << mode << "\n" << output;
    EXPECT_EQ(output.find("agent: \""), std::string::npos) << mode << "\n" << output;
    EXPECT_EQ(output.find("event SpeechStarted"), std::string::npos) << mode << "\n" << output;
  }
}

// Push-to-talk: the example presses "talk" as its input starts and lets go just after the last
// word; the turn ends with the release, not with the service's own speech detection, and the
// dialog rests in Idle between turns.
TEST_F(ExampleRunTest, PushToTalkTurnIsTheHostsPress) {
  for (const char* upstream : {"pcm", "opus"}) {
    std::string output;
    const int status = testing_support::RunCommand(
        "env -u VERITALK_API_KEY timeout 120 '" + kExample + "' --mode push2talk --upstream " +
            upstream + " --input '" + question_ + "' --output '" + dir_.File("answer.wav") +
            "' 2>&1",
        &output);
    ASSERT_EQ(status, 0) << upstream << "\n" << output;
    EXPECT_NE(output.find("turns started and ended by the host's talk button"), std::string::npos)
        << output;
    EXPECT_NE(output.find("dialog states: Idle -> Listening -> Thinking -> Responding -> Idle"),
              std::string::npos)
        << output;
    const size_t pressed = output.find("talk pressed");
    const size_t listening = output.find("dialog state: Listening");
    const size_t released = output.find("talk released");
    const size_t ended = output.find("event SpeechEnded");
    const size_t thinking = output.find("dialog state: Thinking");
    ASSERT_NE(pressed, std::string::npos) << output;
    ASSERT_NE(released, std::string::npos) << output;
    ASSERT_NE(thinking, std::string::npos) << output;
    EXPECT_LT(pressed, listening) << output;
    EXPECT_LT(listening, released) << output;
    EXPECT_LT(released, thinking) << "the turn ended before the release\n" << output;
    if (ended != std::string::npos) {
      EXPECT_LT(released, ended) << output;
    }
    EXPECT_NE(output.find("agent: \""), std::string::npos) << output;
    // The release came while the turn was open: the engine took it.
    EXPECT_EQ(output.find("p2t has stopped"), std::string::npos) << output;
    ExpectAnAnswerIn(dir_.File("answer.wav"));
  }
}

TEST(ExampleRun, RefusesAKeyOnTheCommandLine) {
  std::string output;
  const int status = testing_support::RunCommand(
      "'" + kExample + "' --input x.wav --api-key sk-secret-on-the-command-line 2>&1", &output);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("environment"), std::string::npos) << output;
}

TEST(ExampleRun, NeedsAKeyForAServiceOfItsOwn) {
  testing_support::TempDir dir;
  const std::string wav = dir.File("silence.wav");
  ASSERT_TRUE(testing_support::WriteWav(wav, std::vector<int16_t>(16000, 0), 16000, 1));
  std::string output;
  const int status = testing_support::RunCommand(
      "env -u VERITALK_API_KEY '" + kExample + "' --url wss://127.0.0.1:9/f3 --input '" + wav +
          "' 2>&1",
      &output);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("VERITALK_API_KEY"), std::string::npos) << output;
}

// What the example cannot use is named with the system's reason, before any dialog.
TEST(ExampleRun, NamesWhyItCannotUseAFileOrFolder) {
  testing_support::TempDir dir;
  const std::string wav = dir.File("silence.wav");
  ASSERT_TRUE(testing_support::WriteWav(wav, std::vector<int16_t>(16000, 0), 16000, 1));
  const struct {
    std::string args;
    std::string says;
  } cases[] = {
      {"--input '" + dir.File("missing.wav") + "'",
       "veritalk_dialog: " + dir.File("missing.wav") + ": cannot open " + dir.File("missing.wav") +
           ": No such file or directory"},
      {"--input '" + dir.path() + "'",
       "cannot open " + dir.path() + ": Is a directory"},
      {"--input '" + wav + "' --workspace '" + dir.File("no-models") + "'",
       "veritalk_dialog: cannot use " + dir.File("no-models") +
           " as the workspace: No such file or directory"},
      {"--input '" + wav + "' --workspace '" + wav + "'",
       "veritalk_dialog: cannot use " + wav + " as the workspace: not a folder"},
  };
  for (const auto& c : cases) {
    std::string output;
    const int status = testing_support::RunCommand(
        "env -u VERITALK_API_KEY timeout 60 '" + kExample + "' " + c.args + " 2>&1", &output);
    EXPECT_EQ(status, 2) << c.args << "\n" << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.args << "\n" << output;
    EXPECT_EQ(output.find("local dialog service"), std::string::npos) << "a dialog began\n" << output;
  }
}

// Keyword duplex: the dialog sleeps until the keyword spotter hears the wake phrase the input
// says first ("hey veritalk, what will the weather be like tomorrow", in an evaluation voice),
// and the question after it is answered. The question alone wakes nothing.
class ExampleRunKeywordTest : public ::testing::Test {
 protected:
  // The keyword tests' raw speech as a WAV file.
  std::string Wav(const std::string& name) { return KeywordSpeechWav(dir_, name); }

  std::string Run(const std::string& input, int* status) {
    std::string output;
    *status = testing_support::RunCommand(
        "env -u VERITALK_API_KEY timeout 120 '" + kExample + "' --mode kws_duplex --input '" +
            input + "' --output '" + dir_.File("answer.wav") + "' 2>&1",
        &output);
    return output;
  }

  testing_support::TempDir dir_;
};

TEST_F(ExampleRunKeywordTest, TheWakePhraseWakesTheDialogAndTheQuestionIsAnswered) {
  int status = -1;
  const std::string output = Run(Wav("hey_veritalk"), &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("woken by the keyword spotter"), std::string::npos) << output;
  const size_t spotted = output.find("keyword spotted: \"heyveritalk\" (main)");
  const size_t thinking = output.find("dialog state: Thinking");
  ASSERT_NE(spotted, std::string::npos) << output;
  ASSERT_NE(thinking, std::string::npos) << output;
  EXPECT_LT(spotted, thinking) << output;
  EXPECT_EQ(output.find("keyword spotted:", spotted + 1), std::string::npos) << "woken twice\n" << output;
  EXPECT_NE(output.find("dialog states: Listening -> Thinking -> Responding -> Listening"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("agent: \""), std::string::npos) << output;
  ExpectAnAnswerIn(dir_.File("answer.wav"));
}

TEST_F(ExampleRunKeywordTest, TheQuestionAloneWakesNothing) {
  int status = -1;
  const std::string output = Run(Wav("question"), &status);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("no turn: the keyword spotter heard no wake phrase"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("keyword spotted:"), std::string::npos) << output;
  EXPECT_EQ(output.find("agent: \""), std::string::npos) << output;
  EXPECT_EQ(output.find("dialog state: Thinking"), std::string::npos) << output;
}

}  // namespace

namespace {

// scripts/demo as a user runs it, from a directory of their own, with the build this test
// belongs to.
const std::string kDemo = std::string(VERITALK_SOURCE_DIR) + "/scripts/demo";

std::string DemoCommand(const std::string& dir, const std::string& args,
                        const std::string& key = "") {
  const std::string env = key.empty() ? "env -u VERITALK_API_KEY" : "env VERITALK_API_KEY=" + key;
  return "cd '" + dir + "' && " + env + " VERITALK_BUILD_DIR='" VERITALK_BINARY_DIR
         "' JOBS=2 timeout 300 '" +
         kDemo + "' " + args + " 2>&1";
}

bool Tools() {
  return testing_support::ToolPresent("/usr/bin/espeak-ng") &&
         testing_support::ToolPresent("/usr/bin/sox") && testing_support::ToolPresent("/usr/bin/soxi");
}

// The demo with a resource folder that holds nothing: duplex on the service's speech detection
// without echo cancelling. The answer file lasts exactly what the service sent, as soxi measures it.
TEST(DemoScript, SpokenQuestionInDuplexWithAnEmptyWorkspace) {
  if (!Tools()) GTEST_SKIP() << "espeak-ng and sox (scripts/setup installs them)";
  testing_support::TempDir dir;
  ASSERT_EQ(testing_support::RunCommand("mkdir '" + dir.File("empty") + "'", nullptr), 0);
  const std::string key = "sk-demo-test-9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  std::string output;
  const int status = testing_support::RunCommand(
      DemoCommand(dir.path(), "--vad service --aec off --workspace empty --output answer.wav", key),
      &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("workspace " + dir.File("empty")), std::string::npos) << output;
  EXPECT_NE(output.find("dialog states: Listening -> Thinking -> Responding -> Listening"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("user: \"What will the weather be like tomorrow?\""), std::string::npos)
      << output;
  EXPECT_EQ(output.find("scripted text"), std::string::npos) << "the demo told the service" << output;
  EXPECT_NE(output.find("agent: \""), std::string::npos) << output;
  EXPECT_EQ(output.find(key), std::string::npos) << "the API key was printed";
  std::smatch sent, lasts;
  ASSERT_TRUE(std::regex_search(output, sent, std::regex(R"(\(the service sent ([0-9.]+) s\))")))
      << output;
  ASSERT_TRUE(std::regex_search(output, lasts,
                                std::regex(R"(demo: .*answer\.wav lasts ([0-9.]+) s \(soxi -D\))")))
      << output;
  EXPECT_GT(std::stod(lasts[1].str()), 0.5);
  // The example prints milliseconds.
  EXPECT_NEAR(std::stod(lasts[1].str()), std::stod(sent[1].str()), 0.0005) << output;
}

// Tap-to-talk needs the engine's detector: without its files the demo ends within its time-out,
// the example's one line naming the missing file and the error, and a failure status.
TEST(DemoScript, TapToTalkWithoutTheDetectorsFilesFails) {
  if (!Tools()) GTEST_SKIP() << "espeak-ng and sox (scripts/setup installs them)";
  testing_support::TempDir dir;
  ASSERT_EQ(testing_support::RunCommand("mkdir '" + dir.File("empty") + "'", nullptr), 0);
  std::string output;
  const int status = testing_support::RunCommand(
      DemoCommand(dir.path(),
                  "--mode tap2talk --aec off --timeout 30 --workspace empty --output a.wav"),
      &output);
  EXPECT_NE(status, 0) << output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex("veritalk_dialog: [^\n]*")));
  const std::string line = m[0].str();
  EXPECT_NE(line.find(dir.File("empty") + "/ol_vad/ol_vad.cfg"), std::string::npos) << line;
  EXPECT_NE(line.find("VoiceChat.115"), std::string::npos) << line;
  EXPECT_EQ(output.find("veritalk_dialog:", m.position(0) + 1), std::string::npos) << output;
  EXPECT_EQ(output.find("dialog states:"), std::string::npos) << output;
  // The SDK's own lines stay in the log.
  EXPECT_EQ(output.find("[Lumora::"), std::string::npos) << output;
  EXPECT_NE(testing_support::ReadFile(dir.File("engine.log")).find("[Lumora::"), std::string::npos);
}

// Tap-to-talk with the build's workspace: the detector the build trained finds the question.
TEST(DemoScript, TapToTalkWithTheTrainedDetector) {
  if (!Tools()) GTEST_SKIP() << "espeak-ng and sox (scripts/setup installs them)";
  testing_support::TempDir dir;
  const std::string key = "sk-demo-test-00112233445566778899aabbccddeeff";
  std::string output;
  const int status = testing_support::RunCommand(
      DemoCommand(dir.path(), "--mode tap2talk --output answer.wav", key), &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("turns started by the engine's voice detector"), std::string::npos)
      << output;
  EXPECT_NE(output.find("dialog states: Listening -> Thinking -> Responding -> Listening"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find(key), std::string::npos) << "the API key was printed";
  std::vector<int16_t> answer;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(dir.File("answer.wav"), &answer, &rate, &channels));
  EXPECT_GT(answer.size(), 8000u);
}

// Keyword duplex from the demo: the generated question begins with the wake phrase, which
// wakes the dialog.
TEST(DemoScript, KeywordDuplexSaysTheWakePhraseFirst) {
  if (!Tools()) GTEST_SKIP() << "espeak-ng and sox (scripts/setup installs them)";
  testing_support::TempDir dir;
  std::string output;
  const int status = testing_support::RunCommand(
      DemoCommand(dir.path(), "--mode kws_duplex --output answer.wav"), &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("spoken question \"Hey Veritalk. What will the weather be like tomorrow?\""),
            std::string::npos)
      << output;
  const size_t spotted = output.find("keyword spotted: \"heyveritalk\"");
  ASSERT_NE(spotted, std::string::npos) << output;
  EXPECT_LT(spotted, output.find("dialog state: Thinking")) << output;
  ExpectAnAnswerIn(dir.File("answer.wav"));
}

TEST(DemoScript, HelpPrintsTheOptionsWithoutADialog) {
  testing_support::TempDir dir;
  std::string output;
  const int status = testing_support::RunCommand(DemoCommand(dir.path(), "--help"), &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("usage: scripts/demo"), std::string::npos) << output;
  EXPECT_NE(output.find("--downstream FMT"), std::string::npos) << "the example's options";
  EXPECT_EQ(output.find("spoken question"), std::string::npos) << output;
  EXPECT_EQ(output.find("answer:"), std::string::npos) << output;
}

TEST(DemoScript, RelativeInputAndOutputAreTheCallersFiles) {
  if (!Tools()) GTEST_SKIP() << "espeak-ng and sox (scripts/setup installs them)";
  testing_support::TempDir dir;
  // Half a second of silence, a spoken question (the detector takes no tone for a voice), a
  // second of silence.
  std::string made;
  ASSERT_EQ(testing_support::RunCommand(
                "cd '" + dir.path() +
                    "' && espeak-ng -w raw.wav 'What time is it in London right now?' && "
                    "sox raw.wav -r 16000 -c 1 -b 16 speech.wav pad 0.5 1 2>&1",
                &made),
            0)
      << made;

  std::string output;
  const int status = testing_support::RunCommand(
      DemoCommand(dir.path(), "--input speech.wav --output answer.wav"), &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("input " + dir.File("speech.wav")), std::string::npos) << output;
  EXPECT_NE(output.find("written to " + dir.File("answer.wav")), std::string::npos) << output;
  // The closing line names the file the answer went to.
  EXPECT_NE(output.find("demo: " + dir.File("answer.wav") + " lasts"), std::string::npos)
      << output;
  std::vector<int16_t> answer;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(dir.File("answer.wav"), &answer, &rate, &channels));
  EXPECT_GT(answer.size(), 8000u);
  // The SDK's informational console lines are kept out of the dialog's output.
  EXPECT_EQ(output.find("[Lumora::CONVERSATION"), std::string::npos) << output;
}

}  // namespace
