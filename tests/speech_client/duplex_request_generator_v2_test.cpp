/*
 * Pins the exact JSON text that DuplexRequestGeneratorV2 builds for its commands. A test makes its
 * own generator, fills it through SetParam, SetExtendParam or SetExtendRuleParam, then calls the
 * builders and checks the text they return. Whole-text checks first pass through Normalised,
 * because the request id changes with each build; the remaining ones search for a fragment. Since
 * the comparison is by bytes, member order, absent members and the closing line feed all count as
 * behaviour.
 */
#include "speech_client/duplex_request_generator_v2.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/qsp_command_text.h"

namespace {

using testing_support::ParseJson;
using testing_support::ReplaceFreshId;

// The text with its "request_id" replaced by "RID" (asserted to be one fresh id).
std::string Normalised(const std::string& text, std::string* id = nullptr) {
  // With a non-null id the replaced value is handed back, which lets a test compare the ids of two
  // builds.
  return ReplaceFreshId(text, "request_id", "RID", id);
}

TEST(DuplexGeneratorV2Test, DefaultStartIsByteExactWithLineFeed) {
  DuplexRequestGeneratorV2 gen;
  // Unset values are left out rather than sent empty: there is no dialog_id or task_id, while the
  // payload stays as an empty object.
  EXPECT_EQ(
      "{\"header\":{\"name\":\"Start\",\"namespace\":\"VoiceChat\",\"request_id\":\"RID\"},"
      "\"payload\":{}}\n",
      Normalised(gen.GetStartCommand()));
}

TEST(DuplexGeneratorV2Test, EveryCommandDrawsANewRequestId) {
  DuplexRequestGeneratorV2 gen;
  std::string a;
  std::string b;
  // Equal normalised texts show that the id is the sole difference between two builds. The order
  // in which the two arguments are evaluated doesn't matter, as only inequality of a and b is
  // checked next.
  EXPECT_EQ(Normalised(gen.GetSendHumanSpeechEvent(), &a),
            Normalised(gen.GetSendHumanSpeechEvent(), &b));
  EXPECT_NE(a, b);
  // The last id is kept (and replaces one the caller set).
  gen.SetParam("RequestId", "mine");
  // Called just for the id, so the returned text is dropped.
  Normalised(gen.GetStopCommand(), &a);
  EXPECT_NE("mine", a);
}

// Sets the parameters once and runs all cases on the same generator, so a case also proves what
// its command leaves out: Stop has an empty payload although mode, device and context values are
// present.
TEST(DuplexGeneratorV2Test, CommandsAreByteExact) {
  DuplexRequestGeneratorV2 gen;
  gen.SetParam("TaskId", "tid");
  gen.SetParam("DialogId", "dlg");
  gen.SetParam("UserAgent", "ua");
  gen.SetParam("DeviceId", "dev");
  gen.SetParam("SdkVersion", "3");
  gen.SetParam("Mode", "push2talk");
  // The three state values are given as text but come out as JSON numbers (1, 9, 2), whereas
  // SdkVersion "3" stays a quoted string.
  gen.SetParam("FromState", "1");
  gen.SetParam("SeqId", "9");
  gen.SetParam("ToState", "2");
  // A command-name prefix binds the value to that command and is dropped on output: this one
  // appears as "dialog_attributes" in Start.
  gen.SetExtendParam("Start_dialog_attributes", ParseJson("{\"d\":1}"));
  gen.SetExtendParam("advanced_attributes", ParseJson("{\"v\":2}"));
  // None of the expected texts below contains client_info, so a leak into any of them would fail
  // the byte comparison.
  gen.SetExtendParam("client_info", ParseJson("{\"never\":1}"));
  gen.SetExtendParam("StopSpeech_extra_info", ParseJson("{\"e\":1}"));
  // Without a prefix, context reaches both SendSpeech and StopSpeech, and an array is accepted as
  // its value.
  gen.SetExtendParam("context", ParseJson("[1]"));
  // h stops inside the name's quotes and t starts by closing them, so h + "Stop" + t is a full
  // header. The outer object is still open after t, which is why each expected text adds its own
  // ending.
  const std::string h = "{\"header\":{\"dialog_id\":\"dlg\",\"name\":\"";
  const std::string t = "\",\"namespace\":\"VoiceChat\",\"request_id\":\"RID\",\"task_id\":\"tid\"}";
  struct Case {
    const char* label;
    // Holds a pointer to a member function; std::function calls it on the generator passed as
    // argument.
    std::function<std::string(DuplexRequestGeneratorV2&)> build;
    std::string expected;
  };
  // StartedReceived is the one command here with no payload member; others with nothing to send
  // still carry an empty object.
  const Case cases[] = {
      {"start", &DuplexRequestGeneratorV2::GetStartCommand,
       h + "Start" + t +
           ",\"payload\":{\"advanced_attributes\":{\"v\":2},\"device_id\":\"dev\","
           "\"dialog_attributes\":{\"d\":1},\"mode\":\"push2talk\",\"sdk_version\":\"3\","
           "\"user_agent\":\"ua\"}}\n"},
      {"stop", &DuplexRequestGeneratorV2::GetStopCommand, h + "Stop" + t + ",\"payload\":{}}\n"},
      {"send speech", &DuplexRequestGeneratorV2::GetSendHumanSpeechEvent,
       h + "SendSpeech" + t + ",\"payload\":{\"context\":[1]}}\n"},
      {"stop speech", &DuplexRequestGeneratorV2::GetStopHumanSpeechEvent,
       h + "StopSpeech" + t + ",\"payload\":{\"context\":[1],\"extra_info\":{\"e\":1}}}\n"},
      {"request to speak", &DuplexRequestGeneratorV2::GetRequestToSpeakEvent,
       h + "RequestToSpeak" + t + ",\"payload\":{}}\n"},
      {"responding started", &DuplexRequestGeneratorV2::GetRespondingStartedEvent,
       h + "LocalRespondingStarted" + t + ",\"payload\":{}}\n"},
      {"responding ended", &DuplexRequestGeneratorV2::GetRespondingEndedEvent,
       h + "LocalRespondingEnded" + t + ",\"payload\":{}}\n"},
      {"avatar", &DuplexRequestGeneratorV2::GetAvatarStateChangedEvent,
       h + "AvatarStateChanged" + t +
           ",\"payload\":{\"from_state\":1,\"seq_id\":9,\"to_state\":2}}\n"},
      {"started received", &DuplexRequestGeneratorV2::GetStartedReceivedCommand,
       h + "StartedReceived" + t + "}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Normalised(c.build(gen))) << c.label;
  }
  // The heartbeat yields no text at all, not even a line feed.
  EXPECT_EQ("", gen.GetHeartBeatEvent());
}

TEST(DuplexGeneratorV2Test, RequestToRespond) {
  DuplexRequestGeneratorV2 gen;
  // An empty argument still gives both text and type, as empty strings.
  EXPECT_EQ(
      "{\"header\":{\"name\":\"RequestToRespond\",\"namespace\":\"VoiceChat\",\"request_id\":"
      "\"RID\"},\"payload\":{\"text\":\"\",\"type\":\"\"}}\n",
      Normalised(gen.GetRequestToRespondEvent("")));
  EXPECT_EQ(
      "{\"header\":{\"name\":\"RequestToRespond\",\"namespace\":\"VoiceChat\",\"request_id\":"
      "\"RID\"},\"payload\":{\"text\":\"hi\",\"type\":\"prompt\"}}\n",
      Normalised(gen.GetRequestToRespondEvent("{\"text\":\"hi\",\"type\":\"prompt\"}")));
}

TEST(DuplexGeneratorV2Test, UpdateInfoAndCustomMessage) {
  DuplexRequestGeneratorV2 gen;
  // The second argument names the member to lift out of the JSON: "attributes" moves into the
  // header and "x" is not sent.
  EXPECT_EQ(
      "{\"header\":{\"attributes\":{\"a\":1},\"name\":\"UpdateInfo\",\"namespace\":\"VoiceChat\","
      "\"request_id\":\"RID\"},\"payload\":{}}\n",
      Normalised(gen.GetUpdateInfo(ParseJson("{\"attributes\":{\"a\":1},\"x\":2}"), "attributes")));
  // The caller's name, namespace, extra header member and payload survive, but "old" gives way to
  // a fresh id.
  EXPECT_EQ(
      "{\"header\":{\"name\":\"Own\",\"namespace\":\"OwnNs\",\"request_id\":\"RID\",\"z\":1},"
      "\"payload\":{\"p\":1}}\n",
      Normalised(gen.GetUpdateCustomMessage(ParseJson(
          "{\"header\":{\"name\":\"Own\",\"namespace\":\"OwnNs\",\"request_id\":\"old\","
          "\"z\":1},\"payload\":{\"p\":1}}"))));
  // An empty object gains the default namespace and an id, yet neither a name nor a payload.
  EXPECT_EQ(
      "{\"header\":{\"namespace\":\"VoiceChat\",\"request_id\":\"RID\"}}\n",
      Normalised(gen.GetUpdateCustomMessage(ParseJson("{}"))));
  EXPECT_EQ("", gen.GetUpdateCustomMessage(ParseJson("[1]")));
}

TEST(DuplexGeneratorV2Test, RefusedKeys) {
  DuplexRequestGeneratorV2 gen;
  // These keys are refused even with a proper value, unlike NameSpace below, which returns 0.
  for (const char* key : {"AppId", "WorkspaceId", "ApiKey", "Token"}) {
    EXPECT_EQ(-1, gen.SetParam(key, "x")) << key;
  }
  EXPECT_EQ(0, gen.SetParam("NameSpace", "Other"));
  EXPECT_NE(std::string::npos, gen.GetStopCommand().find("\"namespace\":\"Other\""));
}

TEST(DuplexGeneratorV2Test, ExtendRuleOnlyForStartAndStopWithObjects) {
  DuplexRequestGeneratorV2 gen;
  // One member per outcome: an object for Start is sent, a string for Start is dropped, and an
  // object for SendSpeech is ignored because the rule doesn't act on that command.
  gen.SetExtendRuleParam(ParseJson("{\"payload\":[\"Start_o\",\"Start_s\",\"SendSpeech_o\"]}"));
  gen.SetExtendParam("Start_o", ParseJson("{\"k\":1}"));
  gen.SetExtendParam("Start_s", ParseJson("\"text\""));
  gen.SetExtendParam("SendSpeech_o", ParseJson("{\"k\":2}"));
  const std::string start = gen.GetStartCommand();
  // Values placed by the rule keep their whole name, prefix included.
  EXPECT_NE(std::string::npos, start.find("\"Start_o\":{\"k\":1}")) << start;
  EXPECT_EQ(std::string::npos, start.find("Start_s")) << start;
  EXPECT_EQ(std::string::npos, gen.GetSendHumanSpeechEvent().find("SendSpeech_o"));
}

}  // namespace
