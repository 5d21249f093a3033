/*
 * Checks the JSON text that CorvaneRequestParam builds for the run-task, continue-task and
 * finish-task commands. A test stores plain settings with setParam, JSON values with
 * SetExtendParam and placement rules with SetExtendRuleParam, then calls a getter, which puts the
 * text together from what is stored. Most expectations compare whole strings, so member names,
 * their sorted order and the lack of spaces are all part of what is checked. The last two tests
 * look at the storage itself: which keys can be read back, and what happens to unknown keys and
 * null arguments.
 */
#include "speech_client/task_protocol_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/qsp_command_text.h"

namespace {

using testing_support::ParseJson;

// Holds one parameter object with a fixed TaskId. By default the object makes up a fresh id, and
// whole-string comparisons would then fail on every run. The fatal assertion in SetUp keeps a test
// body from running when the id was not accepted.
class TaskProtocolCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, param_.setParam("TaskId", "tid")); }
  CorvaneRequestParam param_{nullptr};
};

// With nothing but the id set, run-task still carries an empty "parameters" object and the default
// model. Continue-task commands differ: they leave "parameters" out when there is nothing to put
// in it.
TEST_F(TaskProtocolCommandsTest, DefaultRunTaskIsByteExact) {
  EXPECT_EQ(
      "{\"header\":{\"action\":\"run-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"function\":\"generation\",\"input\":{\"directive\":\"Start\"},"
      "\"model\":\"veritalk\",\"parameters\":{},\"task\":\"multimodal-generation\","
      "\"task_group\":\"aigc\"}}",
      param_.getStartCommand());
  EXPECT_EQ(param_.getStartCommand(), param_.getStartCommandForLog());
}

TEST_F(TaskProtocolCommandsTest, RunTaskCarriesIdsAndParametersFromExtendValues) {
  param_.setParam("AppId", "app");
  param_.setParam("WorkspaceId", "ws");
  param_.setParam("DialogId", "dlg");
  param_.SetExtendParam("upstream", ParseJson("{\"type\":\"AudioOnly\"}"));
  // The prefix names the directive and is dropped in the output, so this value appears as
  // "biz_params":{"b":1}.
  param_.SetExtendParam("Start_biz_params", ParseJson("{\"b\":1}"));
  // Set later than Start_biz_params and still unused: the prefixed key wins whatever the order of
  // the calls.
  param_.SetExtendParam("biz_params", ParseJson("{\"ignored\":1}"));
  param_.SetExtendParam("client_info", ParseJson("[1,2]"));
  EXPECT_EQ(
      "{\"header\":{\"action\":\"run-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"function\":\"generation\",\"input\":{\"app_id\":\"app\","
      "\"dialog_id\":\"dlg\",\"directive\":\"Start\",\"workspace_id\":\"ws\"},"
      "\"model\":\"veritalk\",\"parameters\":{\"biz_params\":{\"b\":1},\"client_info\":[1,2],"
      "\"upstream\":{\"type\":\"AudioOnly\"}},\"task\":\"multimodal-generation\","
      "\"task_group\":\"aigc\"}}",
      param_.getStartCommand());
}

// The model is looked up as Start_model, then as model, and the default is used when neither key
// exists. A stored JSON null counts as a value: it ends the lookup and is written as "model":null.
TEST_F(TaskProtocolCommandsTest, ModelLookupOrderAndNullSuppressesDefault) {
  struct Case {
    const char* name;
    // A null pointer leaves the key unset, while the text "null" stores a JSON null under it; the
    // last two rows depend on that difference.
    const char* special;  // Start_model value or null
    const char* plain;    // model value or null
    const char* expected;
  };
  const Case cases[] = {
      {"plain", nullptr, "\"m1\"", "\"model\":\"m1\""},
      {"special wins", "\"m2\"", "\"m1\"", "\"model\":\"m2\""},
      {"null special", "null", "\"m1\"", "\"model\":null"},
      {"null plain", nullptr, "null", "\"model\":null"},
  };
  for (const Case& c : cases) {
    // Each row needs a new object, or a Start_model from an earlier row would win in the later
    // ones. These objects keep their generated task id, so the check searches for the model member
    // instead of comparing the whole text.
    CorvaneRequestParam param(nullptr);
    if (c.special) param.SetExtendParam("Start_model", ParseJson(c.special));
    if (c.plain) param.SetExtendParam("model", ParseJson(c.plain));
    EXPECT_NE(std::string::npos, param.getStartCommand().find(c.expected)) << c.name;
  }
}

// The stop command takes over the dialog id but not the app id, although both are set, and its
// model is an empty string, not the default that run-task uses.
TEST_F(TaskProtocolCommandsTest, FinishTaskShape) {
  param_.setParam("DialogId", "dlg");
  param_.setParam("AppId", "app");
  EXPECT_EQ(
      "{\"header\":{\"action\":\"finish-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"input\":{\"dialog_id\":\"dlg\",\"directive\":\"Stop\"},\"model\":\"\"}}",
      param_.getStopCommand());
}

TEST_F(TaskProtocolCommandsTest, ContinueTaskCommandsAreByteExact) {
  param_.setParam("DialogId", "dlg");
  // The app and workspace ids are set to show that continue-task commands leave them out; of the
  // three ids only dialog_id reaches "input".
  param_.setParam("AppId", "app");
  param_.setParam("WorkspaceId", "ws");
  struct Case {
    // std::function wraps a pointer to a member function and takes the object as its first
    // argument, so one table can drive all the builders. The HeartBeat row names the same builder
    // in both columns.
    std::function<std::string(CorvaneRequestParam&)> build;
    std::function<std::string(CorvaneRequestParam&)> build_for_log;
    const char* directive;
  };
  const Case cases[] = {
      {&CorvaneRequestParam::getSendHumanSpeechEvent,
       &CorvaneRequestParam::getSendHumanSpeechEventForLog, "SendSpeech"},
      {&CorvaneRequestParam::getStopHumanSpeechEvent,
       &CorvaneRequestParam::getStopHumanSpeechEventForLog, "StopSpeech"},
      {&CorvaneRequestParam::getCancelHumanSpeechEvent,
       &CorvaneRequestParam::getCancelHumanSpeechEventForLog, "CancelSpeech"},
      {&CorvaneRequestParam::getHumanRequestToSpeakEvent,
       &CorvaneRequestParam::getHumanRequestToSpeakEventForLog, "RequestToSpeak"},
      {&CorvaneRequestParam::getHumanListeningStartedEvent,
       &CorvaneRequestParam::getHumanListeningStartedEventForLog, "LocalRespondingStarted"},
      {&CorvaneRequestParam::getHumanListeningEndedEvent,
       &CorvaneRequestParam::getHumanListeningEndedEventForLog, "LocalRespondingEnded"},
      {&CorvaneRequestParam::getHeartBeatEvent, &CorvaneRequestParam::getHeartBeatEvent,
       "HeartBeat"},
  };
  for (const Case& c : cases) {
    const std::string expected =
        "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
        "\"payload\":{\"input\":{\"dialog_id\":\"dlg\",\"directive\":\"" +
        std::string(c.directive) + "\"}}}";
    EXPECT_EQ(expected, c.build(param_)) << c.directive;
    EXPECT_EQ(expected, c.build_for_log(param_)) << c.directive;
  }
}

// Empty text is how a getter says that there is no such command in this protocol, so a caller has
// to check for it before sending.
TEST_F(TaskProtocolCommandsTest, CommandsWithoutTextInThisFlavour) {
  EXPECT_EQ("", param_.getInitializeCommand());
  EXPECT_EQ("", param_.getInitializeCommandForLog());
  EXPECT_EQ("", param_.getAvatarStateChanged());
  EXPECT_EQ("", param_.getAvatarStateChangedForLog());
}

// An empty id replaces the one from SetUp, and the header then omits the "task_id" member; it does
// not carry an empty string. The unset dialog id is left out of "input" in the same way.
TEST_F(TaskProtocolCommandsTest, EmptyTaskIdLeavesHeaderWithoutTaskId) {
  param_.setParam("TaskId", "");
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\"},"
      "\"payload\":{\"input\":{\"directive\":\"SendSpeech\"}}}",
      param_.getSendHumanSpeechEvent());
}

// A rule maps a top-level member of the command to a list of extend keys. The part of a key before
// the underscore selects the directive and the rest becomes the name: "payload":["SendSpeech_x"]
// with the value 5 gives "x":5 inside "payload" of SendSpeech alone. A member the command lacks,
// such as "extra", is created.
TEST_F(TaskProtocolCommandsTest, ExtendRuleAddsOnlyToCommandsOfItsDirective) {
  // "bad" maps to a string where a list is needed, so it is skipped and leaves no member in the
  // text.
  param_.SetExtendRuleParam(ParseJson("{\"payload\":[\"SendSpeech_x\",\"Startup_y\"],"
                                      "\"extra\":[\"SendSpeech_z\"],\"bad\":\"SendSpeech_x\"}"));
  param_.SetExtendParam("SendSpeech_x", ParseJson("5"));
  param_.SetExtendParam("SendSpeech_z", ParseJson("{\"q\":true}"));
  param_.SetExtendParam("Startup_y", ParseJson("1"));
  const convjson::Value before = param_.GetExtendParams();
  EXPECT_EQ(
      "{\"extra\":{\"z\":{\"q\":true}},\"header\":{\"action\":\"continue-task\","
      "\"streaming\":\"duplex\",\"task_id\":\"tid\"},\"payload\":{\"input\":{\"directive\":"
      "\"SendSpeech\"},\"x\":5}}",
      param_.getSendHumanSpeechEvent());
  // Startup_y does not begin with "Start_"; other commands take nothing.
  for (const std::string& text :
       {param_.getStartCommand(), param_.getStopHumanSpeechEvent(), param_.getHeartBeatEvent(),
        param_.getHumanListeningStartedEvent(), param_.getRequestToRespondEvent()}) {
    EXPECT_EQ(std::string::npos, text.find("\"x\":")) << text;
    EXPECT_EQ(std::string::npos, text.find("\"y\":")) << text;
    EXPECT_EQ(std::string::npos, text.find("extra")) << text;
  }
  // Building twice gives the same text and never changes the extend parameters.
  EXPECT_EQ(param_.getSendHumanSpeechEvent(), param_.getSendHumanSpeechEvent());
  EXPECT_EQ(before, param_.GetExtendParams());
}

// The extra parameters are merged in, but the command's own values win. RespondType and
// RespondText beat the "type" and "text" given here, and the directive stays RequestToRespond in
// spite of the one inside "input". What does not clash is kept: "extra" joins "input" and
// "parameters" goes into "payload".
TEST_F(TaskProtocolCommandsTest, RequestToRespondKeepsDirectiveWhenParamsCarryInput) {
  param_.setParam("DialogId", "dlg");
  param_.setParam("RespondType", "transcript");
  param_.setParam("RespondText", "hello");
  param_.setParam("RequestToRespondParams",
                  "{\"type\":\"x\",\"text\":\"y\",\"parameters\":{\"a\":1},"
                  "\"input\":{\"extra\":true,\"directive\":\"Forged\"}}");
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"input\":{\"dialog_id\":\"dlg\",\"directive\":\"RequestToRespond\","
      "\"extra\":true,\"text\":\"hello\",\"type\":\"transcript\"},\"parameters\":{\"a\":1}}}",
      param_.getRequestToRespondEvent());
}

// Broken JSON, an array, a string and empty text all leave the plain command, not an empty one.
// This is milder than the custom message, where a wrong shape yields no command at all.
TEST_F(TaskProtocolCommandsTest, RequestToRespondIgnoresParamsThatAreNotAnObject) {
  for (const char* params : {"not json", "[1,2]", "\"text\"", ""}) {
    param_.setParam("RequestToRespondParams", params);
    EXPECT_EQ(
        "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
        "\"payload\":{\"input\":{\"directive\":\"RequestToRespond\"}}}",
        param_.getRequestToRespondEvent())
        << params;
  }
}

// The caller's header and payload are kept except where the protocol sets a member: "bogus"
// becomes continue-task, while "name" and "x" survive. The dialog id is added to "input", no
// directive is added, and top-level members other than the two, here "extra", are dropped.
TEST_F(TaskProtocolCommandsTest, CustomMessageEnvelope) {
  param_.setParam("DialogId", "dlg");
  param_.setParam("CustomMessage",
                  "{\"header\":{\"action\":\"bogus\",\"name\":\"N\",\"x\":1},"
                  "\"payload\":{\"input\":{\"k\":\"v\"},\"output\":2},\"extra\":3}");
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"name\":\"N\",\"streaming\":\"duplex\","
      "\"task_id\":\"tid\",\"x\":1},\"payload\":{\"input\":{\"dialog_id\":\"dlg\",\"k\":\"v\"},"
      "\"output\":2}}",
      param_.getSendCustomMessageEvent());
}

TEST_F(TaskProtocolCommandsTest, CustomMessageOfWrongShapeGivesEmptyText) {
  for (const char* message : {"", "not json", "[1]", "{\"header\":\"h\"}",
                              "{\"payload\":[1]}"}) {
    param_.setParam("CustomMessage", message);
    EXPECT_EQ("", param_.getSendCustomMessageEvent()) << message;
  }
  // Both members are optional: an empty object is a valid message and gets a full header and an
  // empty "input". Only a member that is present with the wrong type spoils the message.
  param_.setParam("CustomMessage", "{}");
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"input\":{}}}",
      param_.getSendCustomMessageEvent());
}

TEST_F(TaskProtocolCommandsTest, UpdateInfoParameters) {
  // These attributes show up in none of the texts below; the "parameters" of UpdateInfo come from
  // the extend values.
  convjson::Value ignored = ParseJson("{\"attributes\":{\"a\":1}}");
  std::string text;
  // Nothing set: "input" only.
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"input\":{\"directive\":\"UpdateInfo\"}}}",
      param_.getUpdateAttributes(ignored, text));
  param_.SetExtendParam("images", ParseJson("[\"i\"]"));
  // The directive prefix is stripped here too, so the value is sent as "client_info" beside the
  // unprefixed "images" and "biz_params".
  param_.SetExtendParam("UpdateInfo_client_info", ParseJson("{\"c\":1}"));
  param_.SetExtendParam("biz_params", ParseJson("{\"b\":2}"));
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"input\":{\"directive\":\"UpdateInfo\"},\"parameters\":{\"biz_params\":"
      "{\"b\":2},\"client_info\":{\"c\":1},\"images\":[\"i\"]}}}",
      param_.getUpdateAttributes(ignored, text));
  // A "parameters" extend value replaces the whole member.
  param_.SetExtendParam("parameters", ParseJson("{\"z\":0}"));
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"input\":{\"directive\":\"UpdateInfo\"},\"parameters\":{\"z\":0}}}",
      param_.getUpdateAttributes(ignored, text));
}

// getParam answers a hidden key with empty text even when a value is stored, so an empty answer
// does not prove that a key is unset; GetStoredParam shows the real value. Hiding goes by key:
// ApiKey can be read back.
TEST(CorvaneRequestParamKeysTest, GetParamHidesSomeKeys) {
  CorvaneRequestParam param(nullptr);
  EXPECT_EQ(0, param.setParam("UserAgent", "agent"));
  EXPECT_EQ("", param.getParam("UserAgent"));
  EXPECT_EQ("agent", param.GetStoredParam("UserAgent"));
  param.setParam("NameSpace", "ns");
  EXPECT_EQ("", param.getParam("NameSpace"));
  param.setParam("ApiKey", "sk-secret");
  EXPECT_EQ("sk-secret", param.getParam("ApiKey"));
  EXPECT_EQ("", param.getParam("Format"));
  EXPECT_EQ("16000", param.getParam("SampleRate"));
  EXPECT_TRUE(testing_support::IsFreshId(param.getParam("TaskId")));
}

// A second value for an unknown key is ignored but still answers 0, so the caller cannot tell from
// the result. Known keys such as TaskId take the newer value. A null key or a null value is
// refused with -1.
TEST(CorvaneRequestParamKeysTest, UnknownKeysGoToCustomFirstValueWins) {
  CorvaneRequestParam param(nullptr);
  EXPECT_EQ(0, param.setParam("custom_key", "one"));
  EXPECT_EQ(0, param.setParam("custom_key", "two"));
  EXPECT_EQ("one", param.GetCustomParams().at("custom_key"));
  EXPECT_EQ(-1, param.setParam("Token", nullptr));
  EXPECT_EQ(-1, param.setParam(nullptr, "x"));
}

}  // namespace
