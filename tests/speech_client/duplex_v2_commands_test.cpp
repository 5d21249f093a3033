/*
 * Pins the JSON commands that DuplexRequestParamV2 builds in flavour 2. The fixture stores the
 * task id "tid"; later calls add parameters, and a builder turns them into text with a fresh
 * message id. Start is special because it also replaces the stored task id, and the commands after
 * it use the new one. The expected texts end without a line feed, and Normalised hides the
 * changing message id. The tests also fix the order in which payload sources are preferred and
 * which input yields an empty string.
 */
#include "speech_client/duplex_v2_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/qsp_command_text.h"

namespace {

using testing_support::IsFreshId;
using testing_support::ParseJson;
using testing_support::ReplaceFreshId;
using testing_support::ReplaceMember;

// The text with its fresh "message_id" replaced by "MID" (asserted to be one fresh id).
std::string Normalised(const std::string& text, std::string* id = nullptr) {
  return ReplaceFreshId(text, "message_id", "MID", id);
}

// GoogleTest makes a new fixture per test, so parameters and a task id renewed by Start don't
// reach the next test.
class DuplexV2CommandsTest : public ::testing::Test {
 protected:
  // Gives commands other than Start a known task id to send; Start replaces it.
  void SetUp() override { param_.setParam("TaskId", "tid"); }
  DuplexRequestParamV2 param_;
};

TEST_F(DuplexV2CommandsTest, DefaultStartRenewsTaskIdAndIsByteExact) {
  // The text is kept and reused below, since another call would open another task and change both
  // ids.
  const std::string first = param_.getStartCommand();
  std::vector<std::string> task_ids;
  // The original task id is collected in task_ids before being masked, so it can be compared with
  // later commands.
  const std::string text = ReplaceMember(Normalised(first), "task_id", "TID", &task_ids);
  EXPECT_EQ(
      "{\"header\":{\"message_id\":\"MID\",\"name\":\"Start\",\"namespace\":\"VoiceChat\","
      "\"task_id\":\"TID\"},\"payload\":{\"type\":\"AudioOnly\"}}",
      text);
  // ASSERT rather than EXPECT, because the next lines read task_ids[0] and must not run on an
  // empty vector.
  ASSERT_EQ(1u, task_ids.size());
  EXPECT_TRUE(IsFreshId(task_ids[0]));
  EXPECT_NE("tid", task_ids[0]);
  // The log twin shows the task just opened and does not open another.
  EXPECT_NE(std::string::npos, param_.getStartCommandForLog().find(task_ids[0]));
  // Stop carries the id that Start opened, not the "tid" from SetUp.
  EXPECT_NE(std::string::npos, param_.getStopCommand().find(task_ids[0]));
  // A second Start opens a new task and carries a new message id.
  std::string id1;
  std::string id2;
  Normalised(first, &id1);
  const std::string second = param_.getStartCommand();
  Normalised(second, &id2);
  EXPECT_NE(id1, id2);
  // The first task id must be gone, which shows that a new task was opened and not merely a new
  // message id drawn.
  EXPECT_EQ(std::string::npos, second.find(task_ids[0]));
}

TEST_F(DuplexV2CommandsTest, StartPayloadMembersAndExtendLookup) {
  param_.setParam("Appkey", "app-key-123456");
  // In this flavour the dialog id travels in the payload, while the app key goes into the header.
  param_.setParam("DialogId", "dlg");
  param_.setParam("UserAgent", "ua");
  param_.setParam("DeviceId", "dev");
  param_.setParam("SdkVersion", "1.0");
  param_.setParam("Mode", "duplex");
  // Both a prefixed and a plain client_info are set. The expected text has {"s":1}, so the value
  // bound to the command wins over the plain one.
  param_.SetExtendParam("Start_client_info", ParseJson("{\"s\":1}"));
  param_.SetExtendParam("client_info", ParseJson("{\"p\":1}"));
  param_.SetExtendParam("dialog_attributes", ParseJson("{\"d\":1}"));
  // A bare number is passed through unchanged; this lookup doesn't demand an object.
  param_.SetExtendParam("advanced_attributes", ParseJson("7"));
  const std::string text =
      ReplaceMember(Normalised(param_.getStartCommand()), "task_id", "TID", nullptr);
  EXPECT_EQ(
      "{\"header\":{\"appkey\":\"app-key-123456\",\"message_id\":\"MID\",\"name\":\"Start\","
      "\"namespace\":\"VoiceChat\",\"task_id\":\"TID\"},\"payload\":{\"advanced_attributes\":7,"
      "\"client_info\":{\"s\":1},\"device_id\":\"dev\",\"dialog_attributes\":{\"d\":1},"
      "\"dialog_id\":\"dlg\",\"mode\":\"duplex\",\"sdk_version\":\"1.0\",\"type\":\"AudioOnly\","
      "\"user_agent\":\"ua\"}}",
      text);
  // The log twin masks the app key.
  const std::string log_text = param_.getStartCommandForLog();
  // The full key must not appear in the log text, though its first four characters "app-" remain.
  EXPECT_EQ(std::string::npos, log_text.find("app-key-123456"));
  EXPECT_NE(std::string::npos, log_text.find("\"appkey\":\"app-"));
  // No other command looks up client_info.
  EXPECT_EQ(std::string::npos, param_.getSendHumanSpeechEvent().find("client_info"));
}

// Start is not built here, so the task id stays "tid" and can be written into the expected texts.
TEST_F(DuplexV2CommandsTest, CommandsAreByteExact) {
  param_.setParam("DialogId", "dlg");
  // Bound to SendSpeech, so StopSpeech goes without extra_info although both carry the plain
  // context.
  param_.SetExtendParam("SendSpeech_extra_info", ParseJson("{\"e\":1}"));
  param_.SetExtendParam("context", ParseJson("\"ctx\""));
  struct Case {
    const char* label;
    std::function<std::string(DuplexRequestParamV2&)> build;
    const char* expected;
  };
  // Stop has no payload and therefore no dialog id, while the other commands here send it.
  // Cancelling gives the same text as stopping speech, name included, so the two can't be told
  // apart from the message.
  const Case cases[] = {
      {"stop", &DuplexRequestParamV2::getStopCommand,
       "{\"header\":{\"message_id\":\"MID\",\"name\":\"Stop\",\"namespace\":\"VoiceChat\","
       "\"task_id\":\"tid\"}}"},
      {"send speech", &DuplexRequestParamV2::getSendHumanSpeechEvent,
       "{\"header\":{\"message_id\":\"MID\",\"name\":\"SendSpeech\",\"namespace\":\"VoiceChat\","
       "\"task_id\":\"tid\"},\"payload\":{\"context\":\"ctx\",\"dialog_id\":\"dlg\","
       "\"extra_info\":{\"e\":1}}}"},
      {"stop speech", &DuplexRequestParamV2::getStopHumanSpeechEvent,
       "{\"header\":{\"message_id\":\"MID\",\"name\":\"StopSpeech\",\"namespace\":\"VoiceChat\","
       "\"task_id\":\"tid\"},\"payload\":{\"context\":\"ctx\",\"dialog_id\":\"dlg\"}}"},
      {"cancel sends stop speech", &DuplexRequestParamV2::getCancelHumanSpeechEvent,
       "{\"header\":{\"message_id\":\"MID\",\"name\":\"StopSpeech\",\"namespace\":\"VoiceChat\","
       "\"task_id\":\"tid\"},\"payload\":{\"context\":\"ctx\",\"dialog_id\":\"dlg\"}}"},
      {"request to speak", &DuplexRequestParamV2::getHumanRequestToSpeakEvent,
       "{\"header\":{\"message_id\":\"MID\",\"name\":\"RequestToSpeak\",\"namespace\":"
       "\"VoiceChat\",\"task_id\":\"tid\"},\"payload\":{\"dialog_id\":\"dlg\"}}"},
      {"listening started", &DuplexRequestParamV2::getHumanListeningStartedEvent,
       "{\"header\":{\"message_id\":\"MID\",\"name\":\"LocalRespondingStarted\",\"namespace\":"
       "\"VoiceChat\",\"task_id\":\"tid\"},\"payload\":{\"dialog_id\":\"dlg\"}}"},
      {"listening ended", &DuplexRequestParamV2::getHumanListeningEndedEvent,
       "{\"header\":{\"message_id\":\"MID\",\"name\":\"LocalRespondingEnded\",\"namespace\":"
       "\"VoiceChat\",\"task_id\":\"tid\"},\"payload\":{\"dialog_id\":\"dlg\"}}"},
      {"request to respond", &DuplexRequestParamV2::getRequestToRespondEvent,
       "{\"header\":{\"message_id\":\"MID\",\"name\":\"RequestToRespond\",\"namespace\":"
       "\"VoiceChat\",\"task_id\":\"tid\"},\"payload\":{\"dialog_id\":\"dlg\",\"text\":\"\","
       "\"type\":\"\"}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Normalised(c.build(param_))) << c.label;
  }
  // Two builds differ in the fresh message id only.
  std::string a;
  std::string b;
  // Drawn from two separate calls, so equal texts also show that building Stop changes no other
  // sent value.
  EXPECT_EQ(Normalised(param_.getStopCommand(), &a), Normalised(param_.getStopCommand(), &b));
  EXPECT_NE(a, b);
}

TEST_F(DuplexV2CommandsTest, CommandsWithoutTextInThisFlavour) {
  std::string text;
  EXPECT_EQ("", param_.getInitializeCommand());
  EXPECT_EQ("", param_.getInitializeCommandForLog());
  EXPECT_EQ("", param_.getAvatarStateChanged());
  EXPECT_EQ("", param_.getAvatarStateChangedForLog());
  EXPECT_EQ("", param_.getHeartBeatEvent());
  // The twin is empty even though the cancel command itself does produce text in this flavour.
  EXPECT_EQ("", param_.getCancelHumanSpeechEventForLog());
}

TEST_F(DuplexV2CommandsTest, UpdateInfoCarriesAttributes) {
  param_.setParam("DialogId", "dlg");
  // Arrives in the payload as "context" without its prefix, whereas the attributes passed to the
  // call go into the header.
  param_.SetExtendParam("UpdateInfo_context", ParseJson("{\"c\":2}"));
  std::string unused;
  EXPECT_EQ(
      "{\"header\":{\"attributes\":{\"a\":[1,2]},\"message_id\":\"MID\",\"name\":\"UpdateInfo\","
      "\"namespace\":\"VoiceChat\",\"task_id\":\"tid\"},\"payload\":{\"context\":{\"c\":2},"
      "\"dialog_id\":\"dlg\"}}",
      Normalised(param_.getUpdateAttributes(ParseJson("{\"a\":[1,2]}"), unused)));
}

// Runs the three payload sources in order of preference on one object; what an earlier case sets
// stays in force until it is overwritten.
TEST_F(DuplexV2CommandsTest, RequestToRespondCases) {
  param_.setParam("DialogId", "dlg");
  param_.setParam("RespondType", "transcript");
  param_.setParam("RespondText", "hi");
  // Case 1: extra info set.
  param_.setParam("ExtraInfo", "{\"x\":1}");
  // Set together with ExtraInfo to show which one wins: nothing of {"p":1} appears in the first
  // expected text. The extra info is sent as an escaped string, not as a nested object.
  param_.setParam("RequestToRespondParams", "{\"p\":1}");
  EXPECT_EQ(
      "{\"header\":{\"message_id\":\"MID\",\"name\":\"RequestToRespond\",\"namespace\":"
      "\"VoiceChat\",\"task_id\":\"tid\"},\"payload\":{\"dialog_id\":\"dlg\",\"extra_info\":"
      "\"{\\\"x\\\":1}\",\"text\":\"hi\",\"type\":\"transcript\"}}",
      Normalised(param_.getRequestToRespondEvent()));
  // Case 2: the parameters' JSON is the payload, without dialog id.
  param_.setParam("ExtraInfo", "");
  EXPECT_EQ(
      "{\"header\":{\"message_id\":\"MID\",\"name\":\"RequestToRespond\",\"namespace\":"
      "\"VoiceChat\",\"task_id\":\"tid\"},\"payload\":{\"p\":1}}",
      Normalised(param_.getRequestToRespondEvent()));
  // Case 3: unparsable parameters fall back to type and text.
  param_.setParam("RequestToRespondParams", "{broken");
  EXPECT_EQ(
      "{\"header\":{\"message_id\":\"MID\",\"name\":\"RequestToRespond\",\"namespace\":"
      "\"VoiceChat\",\"task_id\":\"tid\"},\"payload\":{\"dialog_id\":\"dlg\",\"text\":\"hi\","
      "\"type\":\"transcript\"}}",
      Normalised(param_.getRequestToRespondEvent()));
}

TEST_F(DuplexV2CommandsTest, CustomMessage) {
  param_.setParam("DialogId", "dlg");
  // Covers each treatment at once: "old" is replaced, "more" is kept, the top-level "dropped" is
  // left out, the task id is added to the header and the dialog id joins the caller's payload.
  param_.setParam("CustomMessage",
                  "{\"header\":{\"name\":\"Custom\",\"namespace\":\"Own\",\"message_id\":\"old\","
                  "\"more\":1},\"payload\":{\"k\":\"v\"},\"dropped\":true}");
  EXPECT_EQ(
      "{\"header\":{\"message_id\":\"MID\",\"more\":1,\"name\":\"Custom\",\"namespace\":\"Own\","
      "\"task_id\":\"tid\"},\"payload\":{\"dialog_id\":\"dlg\",\"k\":\"v\"}}",
      Normalised(param_.getSendCustomMessageEvent()));
  // Without a header name there is no "name"; without a payload an empty object.
  param_.setParam("DialogId", "");
  param_.setParam("CustomMessage", "{\"header\":{}}");
  // With no namespace of its own, the message gets the default "VoiceChat".
  EXPECT_EQ(
      "{\"header\":{\"message_id\":\"MID\",\"namespace\":\"VoiceChat\",\"task_id\":\"tid\"},"
      "\"payload\":{}}",
      Normalised(param_.getSendCustomMessageEvent()));
  // In turn: empty text, text that isn't JSON, an array, a header that is no object and a payload
  // that is no object. Each gives an empty string, with nothing left over from the valid messages
  // built before.
  for (const char* bad : {"", "nope", "[]", "{\"header\":1}", "{\"payload\":\"p\"}"}) {
    param_.setParam("CustomMessage", bad);
    EXPECT_EQ("", param_.getSendCustomMessageEvent()) << bad;
  }
}

TEST_F(DuplexV2CommandsTest, ExtendRuleStripsPrefix) {
  // "Startup_x" begins with "Start" but not with "Start_", so it checks that the underscore is
  // part of the match.
  param_.SetExtendRuleParam(ParseJson("{\"payload\":[\"Start_biz_params\",\"Startup_x\"]}"));
  param_.SetExtendParam("Start_biz_params", ParseJson("{\"b\":1}"));
  param_.SetExtendParam("Startup_x", ParseJson("{\"x\":1}"));
  const std::string start = param_.getStartCommand();
  // The search text opens with a quote, so a member still named "Start_biz_params" would not
  // match; only the stripped name does.
  EXPECT_NE(std::string::npos, start.find("\"biz_params\":{\"b\":1}")) << start;
  EXPECT_EQ(std::string::npos, start.find("Startup_x")) << start;
  // Looks for the value's own key, so the entry would be caught even if it were sent under another
  // name.
  EXPECT_EQ(std::string::npos, start.find("\"x\"")) << start;
  // Stop has no payload and the rule adds none for it.
  EXPECT_EQ(std::string::npos, param_.getStopCommand().find("payload"));
}

// Uses a plain object outside the fixture, so no parameter has been set before the defaults are
// read.
TEST(DuplexRequestParamV2KeysTest, KeysAndDefaults) {
  DuplexRequestParamV2 param;
  EXPECT_EQ("", param.getParam("Format"));  // this flavour's getParam reveals nothing
  EXPECT_EQ("opus", param.GetStoredParam("Format"));
  EXPECT_EQ("16000", param.GetStoredParam("SampleRate"));
  EXPECT_EQ("VoiceChat", param.GetStoredParam("NameSpace"));
  EXPECT_EQ(-1, param.setParam("Token", nullptr));
  EXPECT_EQ(0, param.setParam("whatever", "1"));
  EXPECT_EQ(0, param.setParam("whatever", "2"));
  // A repeated unknown key keeps its first value even though both calls return 0.
  EXPECT_EQ("1", param.GetCustomParams().at("whatever"));
}

}  // namespace
