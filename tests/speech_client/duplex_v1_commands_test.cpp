/*
 * Pins the JSON commands that DuplexRequestParam builds in flavour 1, along with their log twins.
 * Values go in through setParam and the extend setters, and a get...Command or get...Event call
 * turns the stored state into text with a new request id. The ForLog twins tested here repeat the
 * last id instead of drawing one, so they have to be read after the command they describe and
 * before the next. Other tests fix which builders return nothing and how extend rules place their
 * values.
 */
#include "speech_client/duplex_v1_commands.h"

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
  return ReplaceFreshId(text, "request_id", "RID", id);
}

TEST(DuplexV1CommandsTest, DefaultInitializeIsByteExactWithLineFeed) {
  DuplexRequestParam param;
  // Unlike optional members, platform, session_id, token and user_agent are sent as empty strings
  // when unset. Participants, sample rate and voice detection are typed JSON values, not text.
  EXPECT_EQ(
      "{\"header\":{\"name\":\"Initialize\",\"namespace\":\"Conversation\",\"platform\":\"\","
      "\"request_id\":\"RID\",\"session_id\":\"\",\"token\":\"\",\"user_agent\":\"\"},"
      "\"payload\":{\"format\":\"opus\",\"participants\":2,\"sample_rate\":16000,"
      "\"type\":\"AudioOnly\",\"voice_detection_enabled\":true}}\n",
      Normalised(param.getInitializeCommand()));
}

TEST(DuplexV1CommandsTest, InitializeOptionalMembersAndExtendValues) {
  DuplexRequestParam param;
  param.setParam("LoginType", "anon");
  param.setParam("RoleCode", "r1");
  param.setParam("OutboundFormat", "pcm");
  param.setParam("OutboundSampleRate", "24000");
  // Zero removes sample_rate from the payload altogether, as the expected text shows.
  param.setParam("SampleRate", "0");
  param.setParam("VoiceDetectionEnabled", "false");
  // Text that is no number becomes 0, and unlike the sample rate this 0 is still sent.
  param.setParam("Participants", "x");
  // The prefixed value lands in the payload as "avatar", while the plain client_info goes into the
  // header.
  param.SetExtendParam("Initialize_avatar", ParseJson("{\"a\":1}"));
  param.SetExtendParam("client_info", ParseJson("{\"c\":1}"));
  EXPECT_EQ(
      "{\"header\":{\"client_info\":{\"c\":1},\"login_type\":\"anon\",\"name\":\"Initialize\","
      "\"namespace\":\"Conversation\",\"platform\":\"\",\"request_id\":\"RID\","
      "\"session_id\":\"\",\"token\":\"\",\"user_agent\":\"\"},\"payload\":{\"avatar\":{\"a\":1},"
      "\"format\":\"opus\",\"outbound_format\":\"pcm\",\"outbound_sample_rate\":24000,"
      "\"participants\":0,\"role_code\":\"r1\",\"type\":\"AudioOnly\","
      "\"voice_detection_enabled\":false}}\n",
      Normalised(param.getInitializeCommand()));
}

TEST(DuplexV1CommandsTest, EachSentCommandHasItsOwnRequestIdAndTwinShowsIt) {
  DuplexRequestParam param;
  std::string first;
  std::string second;
  std::string twin;
  Normalised(param.getStartCommand(), &first);
  // Has to come before the Stop below: the twin shows the id stored by the last sent command, and
  // Stop overwrites it.
  Normalised(param.getStartCommandForLog(), &twin);
  Normalised(param.getStopCommand(), &second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, twin);
  // Building a command leaves its id and name behind in the stored fields, which is what the twin
  // relies on to match.
  EXPECT_EQ(second, param.GetStoredParam("RequestId"));
  EXPECT_EQ("Stop", param.GetStoredParam("Name"));
}

TEST(DuplexV1CommandsTest, TokenIsSentWholeAndMaskedInTheLogTwin) {
  // Tries a short and a longer token, so masking doesn't depend on one length.
  for (const std::string& token :
       {std::string("0123456789"), std::string("tok-0123456789012345678901234567890123456")}) {
    DuplexRequestParam param;
    param.setParam("Token", token.c_str());
    const std::string sent = param.getInitializeCommand();
    const std::string logged = param.getInitializeCommandForLog();
    EXPECT_NE(std::string::npos, sent.find("\"token\":\"" + token + "\"")) << token;
    // The whole token must be absent from the log text, but its first four characters stay
    // readable: "0123" for the first token and "tok-" for the second.
    EXPECT_EQ(std::string::npos, logged.find(token)) << logged;
    EXPECT_NE(std::string::npos, logged.find("\"token\":\"" + token.substr(0, 4))) << logged;
  }
}

// All cases share one object, so values set for one command also show that the others leave them
// out.
TEST(DuplexV1CommandsTest, CommandsAreByteExact) {
  DuplexRequestParam param;
  param.setParam("Token", "tk");
  param.setParam("SessionId", "sid");
  param.setParam("Mode", "duplex");
  param.setParam("SdkVersion", "2.1");
  // Becomes the boolean keep_context, in the header of Start alone among these cases.
  param.setParam("KeepContext", "true");
  // Appears only in HumanRequestToSpeak, under the shorter name "action".
  param.setParam("InterruptionAction", "stop");
  // Without a prefix this reaches the payloads of both Start and SendHumanSpeech.
  param.SetExtendParam("agent_chat", ParseJson("{\"g\":1}"));
  // The command-name prefix is dropped, leaving "seq_id" with the object as its value.
  param.SetExtendParam("AvatarStateChanged_seq_id", ParseJson("{\"n\":3}"));
  const std::string head = "{\"header\":{";
  // Closes the header but not the outer object, so a case can go on with a payload or end at once.
  const std::string common = "\"request_id\":\"RID\",\"session_id\":\"sid\",\"token\":\"tk\"}";
  struct Case {
    const char* label;
    std::function<std::string(DuplexRequestParam&)> build;
    std::string expected;
  };
  // Builds the expected text of a command that has a header and no payload member. It captures
  // head and common by reference, so it must be used while they are alive.
  auto bare = [&](const std::string& name) {
    return head + "\"name\":\"" + name + "\",\"namespace\":\"Conversation\"," + common + "}\n";
  };
  // The avatar case spells out its header because that command carries no token, although one is
  // set.
  const Case cases[] = {
      {"start", &DuplexRequestParam::getStartCommand,
       head + "\"keep_context\":true,\"name\":\"Start\",\"namespace\":\"Conversation\"," +
           common + ",\"payload\":{\"agent_chat\":{\"g\":1},\"mode\":\"duplex\","
           "\"sdk_version\":\"2.1\"}}\n"},
      {"stop", &DuplexRequestParam::getStopCommand, bare("Stop")},
      {"send speech", &DuplexRequestParam::getSendHumanSpeechEvent,
       head + "\"name\":\"SendHumanSpeech\",\"namespace\":\"Conversation\"," + common +
           ",\"payload\":{\"agent_chat\":{\"g\":1}}}\n"},
      {"stop speech", &DuplexRequestParam::getStopHumanSpeechEvent, bare("StopHumanSpeech")},
      {"cancel speech", &DuplexRequestParam::getCancelHumanSpeechEvent,
       bare("CancelHumanSpeech")},
      {"request to speak", &DuplexRequestParam::getHumanRequestToSpeakEvent,
       head + "\"name\":\"HumanRequestToSpeak\",\"namespace\":\"Conversation\"," + common +
           ",\"payload\":{\"action\":\"stop\"}}\n"},
      {"listening started", &DuplexRequestParam::getHumanListeningStartedEvent,
       bare("HumanListeningStarted")},
      {"listening ended", &DuplexRequestParam::getHumanListeningEndedEvent,
       bare("HumanListeningEnded")},
      {"avatar", &DuplexRequestParam::getAvatarStateChanged,
       head + "\"name\":\"AvatarStateChanged\",\"namespace\":\"Conversation\","
              "\"request_id\":\"RID\",\"session_id\":\"sid\"},\"payload\":{\"seq_id\":{\"n\":3}}}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Normalised(c.build(param))) << c.label;
  }
}

TEST(DuplexV1CommandsTest, CommandsWithoutTextInThisFlavour) {
  DuplexRequestParam param;
  std::string unused;
  EXPECT_EQ("", param.getRequestToRespondEvent());
  EXPECT_EQ("", param.getRequestToRespondEventForLog());
  EXPECT_EQ("", param.getSendCustomMessageEvent());
  EXPECT_EQ("", param.getHeartBeatEvent());
  // Even with attributes supplied there is no text, so a caller must be ready for an empty result.
  EXPECT_EQ("", param.getUpdateAttributes(ParseJson("{\"a\":1}"), unused));
}

TEST(DuplexV1CommandsTest, ExtendRuleKeepsObjectsUnderTheWholeName) {
  DuplexRequestParam param;
  // The rule lists both members, but only the object is sent; the plain string is left out.
  param.SetExtendRuleParam(ParseJson("{\"payload\":[\"Start_biz_params\",\"Start_text\"]}"));
  param.SetExtendParam("Start_biz_params", ParseJson("{\"b\":1}"));
  param.SetExtendParam("Start_text", ParseJson("\"just text\""));
  const std::string start = param.getStartCommand();
  // The prefix stays on the name here, in contrast to Initialize_avatar, which was sent as
  // "avatar".
  EXPECT_NE(std::string::npos, start.find("\"Start_biz_params\":{\"b\":1}")) << start;
  EXPECT_EQ(std::string::npos, start.find("just text")) << start;
  // A rule member naming a section the command lacks adds it at the top level.
  param.SetExtendRuleParam(ParseJson("{\"payload\":[\"Stop_biz_params\"]}"));
  param.SetExtendParam("Stop_biz_params", ParseJson("{\"s\":1}"));
  // Stop normally has no payload, so this one exists only because of the rule.
  EXPECT_NE(std::string::npos,
            param.getStopCommand().find("\"payload\":{\"Stop_biz_params\":{\"s\":1}}"));
}

TEST(DuplexV1CommandsTest, GetParamRevealsNothingButFieldsStayReadable) {
  DuplexRequestParam param;
  // The same key answers differently by route: getParam gives an empty string, GetStoredParam the
  // default "opus".
  EXPECT_EQ("", param.getParam("Format"));
  EXPECT_EQ("opus", param.GetStoredParam("Format"));
  EXPECT_EQ("Conversation", param.GetStoredParam("NameSpace"));
  EXPECT_EQ("16000", param.GetStoredParam("SampleRate"));
}

}  // namespace
