/*
 * Checks how the dialog host's command line becomes options. Accepted lines are compared field by
 * field, while refused ones must return false, with the error text checked where its wording
 * matters. Further tests cover rules that span several options, such as which modes permit which
 * voice detector, and keep secrets out of error messages. Each parse takes a list of arguments
 * without the program name and fills an options object and an error string owned by the test.
 */
#include "host/dialog_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using example::DialogOptions;
using example::ParseDialogOptions;

TEST(ExampleDialogOptions, DefaultsAndValues) {
  DialogOptions o;
  std::string error;
  ASSERT_TRUE(ParseDialogOptions({"--input", "q.wav"}, &o, &error)) << error;
  EXPECT_EQ(o.input, "q.wav");
  EXPECT_TRUE(o.url.empty());
  EXPECT_EQ(o.mode, "duplex");
  EXPECT_EQ(o.api_key_env, "VERITALK_API_KEY");

  // A fresh object, so nothing from the first parse can satisfy these checks. The line mixes
  // "--name value" with "--name=value", and -42.5 shows that a value may begin with a dash.
  DialogOptions p;
  ASSERT_TRUE(ParseDialogOptions({"--input=q.wav", "--mode", "tap2talk", "--url",
                                  "wss://svc.example/ws", "--downstream", "opus",
                                  "--downstream-rate=24000", "--gate-db", "-42.5", "--verbose",
                                  "--timeout", "9", "--api-key-env", "MY_KEY"},
                                 &p, &error))
      << error;
  EXPECT_EQ(p.mode, "tap2talk");
  EXPECT_EQ(p.url, "wss://svc.example/ws");
  EXPECT_EQ(p.downstream_format, "opus");
  EXPECT_EQ(p.downstream_rate_hz, 24000);
  EXPECT_DOUBLE_EQ(p.gate.threshold_db, -42.5);
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.timeout_s, 9);
  EXPECT_EQ(p.api_key_env, "MY_KEY");
}

TEST(ExampleDialogOptions, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* message_part;
  };
  // Apart from the first and last rows, every line carries a valid --input, so the refusal must
  // come from what follows it. The second column is a fragment the error has to contain, which
  // ties each refusal to its own reason: push2talk with --vad must mention the talk button, not
  // merely fail.
  const Case cases[] = {
      {{}, "--input"},
      {{"--input", "q.wav", "--api-key", "sk-secret"}, "environment"},
      {{"--input", "q.wav", "--api-key=sk-secret"}, "environment"},
      {{"--input", "q.wav", "--mode", "walkie-talkie"}, "--mode"},
      {{"--input", "q.wav", "--mode", "push2talk", "--vad", "internal"}, "talk button"},
      {{"--input", "q.wav", "--mode", "kws_duplex", "--vad", "service"}, "--vad internal"},
      {{"--input", "q.wav", "--mode", "kws_duplex", "--upstream", "opus"}, "--upstream pcm"},
      {{"--input", "q.wav", "--timeout", "0"}, "--timeout"},
      {{"--input", "q.wav", "--timeout", "5s"}, "--timeout"},
      {{"--input", "q.wav", "--downstream", "mp3"}, "--downstream"},
      {{"--input", "q.wav", "--gate-db", "3"}, "--gate-db"},
      {{"--input", "q.wav", "--frobnicate"}, "unknown"},
      {{"--input", "q.wav", "--vad", "energy"}, "--vad"},
      {{"--input", "q.wav", "--mode", "tap2talk", "--vad", "service"}, "--vad internal"},
      {{"--input", "q.wav", "--workspace="}, "--workspace"},
      {{"--input", "q.wav", "--log-level", "info"}, "unknown"},
      {{"--input"}, "needs a value"},
  };
  for (const auto& c : cases) {
    DialogOptions o;
    std::string error;
    EXPECT_FALSE(ParseDialogOptions(c.args, &o, &error)) << c.message_part;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    // A refused line leaves the options as they were.
    EXPECT_TRUE(o.input.empty());
  }
}

// A key given where the name of its variable belongs is refused without being echoed.
TEST(ExampleDialogOptions, AKeyGivenAsTheVariableNameIsMaskedInTheError) {
  // The hyphens alone make this an invalid variable name. It is 36 characters long, so the masked
  // form expected below ends in (36).
  const std::string key = "sk-live-0123456789abcdef0123456789ab";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--input", "q.wav", "--api-key-env", key},
        std::vector<std::string>{"--input", "q.wav", "--api-key-env=" + key}}) {
    DialogOptions o;
    std::string error;
    EXPECT_FALSE(ParseDialogOptions(args, &o, &error));
    // The mask may show the first four characters, so the search is for the remaining 32.
    EXPECT_EQ(error.find(key.substr(4)), std::string::npos) << error;
    // The three escaped bytes are the UTF-8 ellipsis between the visible start and the length.
    EXPECT_NE(error.find("sk-l\xE2\x80\xA6(" + std::to_string(key.size()) + ")"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("name of the environment variable"), std::string::npos) << error;
  }
  // Letters of either case, digits and underscores are accepted, and a leading underscore is fine.
  for (const char* good : {"MY_KEY", "_K", "key2"}) {
    DialogOptions o;
    std::string error;
    EXPECT_TRUE(ParseDialogOptions({"--input", "q.wav", "--api-key-env", good}, &o, &error))
        << good << ": " << error;
  }
  // Refused in turn for being empty, starting with a digit, holding a hyphen and holding a space.
  for (const char* bad : {"", "2KEY", "MY-KEY", "A B"}) {
    DialogOptions o;
    std::string error;
    EXPECT_FALSE(ParseDialogOptions({"--input", "q.wav", "--api-key-env", bad}, &o, &error))
        << bad;
  }
}

// Who starts the user's turn: the engine's detector (Veritalk's default) unless duplex is told
// to leave it to the service; tap-to-talk and keyword duplex always take the detector;
// push-to-talk keeps Veritalk's default and takes no --vad (the host's button starts and ends
// the turn). Echo cancelling is on unless turned off.
TEST(ExampleDialogOptions, VoiceDetectorAndWorkspace) {
  struct Case {
    std::vector<std::string> args;
    bool internal;
    const char* aec;
  };
  // Rows hold only what is added to a valid --input. Of these, just the explicit --vad service in
  // the default duplex mode turns the internal detector off; --aec varies independently of it.
  const Case cases[] = {
      {{}, true, "on"},
      {{"--mode", "duplex"}, true, "on"},
      {{"--vad", "service"}, false, "on"},
      {{"--vad", "internal", "--aec", "off"}, true, "off"},
      {{"--mode", "duplex", "--vad=internal"}, true, "on"},
      {{"--mode", "tap2talk", "--aec=off"}, true, "off"},
      {{"--mode", "tap2talk", "--vad", "internal"}, true, "on"},
      {{"--mode", "kws_duplex"}, true, "on"},
      {{"--mode", "kws_duplex", "--vad", "internal", "--aec", "off"}, true, "off"},
      {{"--mode", "push2talk"}, true, "on"},
      {{"--mode=push2talk", "--upstream", "opus", "--aec", "off"}, true, "off"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--input", "q.wav"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DialogOptions o;
    std::string error;
    // The detector choice is asked of the finished options, so a failed parse has to stop the test
    // first.
    ASSERT_TRUE(ParseDialogOptions(args, &o, &error)) << error;
    EXPECT_EQ(example::UsesInternalVad(o), c.internal) << testing::PrintToString(c.args);
    EXPECT_EQ(o.aec, c.aec) << testing::PrintToString(c.args);
    EXPECT_TRUE(o.workspace.empty());
  }
  DialogOptions o;
  std::string error;
  ASSERT_TRUE(ParseDialogOptions({"--input", "q.wav", "--workspace", "/opt/models"}, &o, &error));
  EXPECT_EQ(o.workspace, "/opt/models");
  // The usage text is searched for the exact option spellings, so renaming an option or its
  // choices means updating these strings too.
  EXPECT_NE(example::DialogUsage("x").find("--workspace DIR"), std::string::npos);
  EXPECT_NE(example::DialogUsage("x").find("--vad internal|service"), std::string::npos);
  EXPECT_NE(example::DialogUsage("x").find("--aec on|off"), std::string::npos);
  // Reuses the options and error filled above, so only the return value is meaningful here.
  EXPECT_FALSE(ParseDialogOptions({"--input", "q.wav", "--aec", "maybe"}, &o, &error));
}

TEST(ExampleDialogOptions, HelpNeedsNoInput) {
  DialogOptions o;
  std::string error;
  // An empty command line is refused for lacking --input, but --help lifts that requirement.
  ASSERT_TRUE(ParseDialogOptions({"--help"}, &o, &error));
  EXPECT_TRUE(o.help);
  EXPECT_NE(example::DialogUsage("x").find("--api-key-env"), std::string::npos);
}

}  // namespace
