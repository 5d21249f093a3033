/*
 * Checks the JSON commands that CorvaneRequestGenerator builds from stored parameters, mostly by
 * comparing the whole text. Values set through SetParam(), SetExtendParam() and
 * SetExtendRuleParam() stay in the generator and shape the commands built afterwards, so the order
 * of setters and builders within a test matters. One test holds the output against
 * CorvaneRequestParam, which must produce the same bytes. The last runs setters and builders of
 * two generator types on separate threads.
 */
#include "speech_client/corvane_request_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "speech_client/duplex_request_generator_v2.h"
#include "speech_client/task_protocol_commands.h"
#include "support/qsp_command_text.h"

namespace {

using testing_support::ParseJson;

// The common start of the continue-task commands. It leaves the outer object open after a comma,
// so each expected text adds the payload and the final brace.
const char kHeader[] =
    "{\"header\":{\"action\":\"continue-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},";

class CorvaneGeneratorTest : public ::testing::Test {
 protected:
  // Sets the two ids that appear in the expected texts; the fixture gives each test its own
  // generator, so nothing carries over.
  void SetUp() override {
    ASSERT_EQ(0, gen_.SetParam("TaskId", "tid"));
    ASSERT_EQ(0, gen_.SetParam("DialogId", "dlg"));
  }
  CorvaneRequestGenerator gen_;
};

TEST_F(CorvaneGeneratorTest, RunTaskCarriesAppAndWorkspaceOnly) {
  EXPECT_EQ(0, gen_.SetParam("AppId", "app"));
  EXPECT_EQ(0, gen_.SetParam("WorkspaceId", "ws"));
  // Members come out in alphabetical order without spaces, which makes an exact comparison
  // possible. The model name appears although the test never set one.
  EXPECT_EQ(
      "{\"header\":{\"action\":\"run-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"function\":\"generation\",\"input\":{\"app_id\":\"app\",\"dialog_id\":"
      "\"dlg\",\"directive\":\"Start\",\"workspace_id\":\"ws\"},\"model\":\"veritalk\","
      "\"parameters\":{},\"task\":\"multimodal-generation\",\"task_group\":\"aigc\"}}",
      gen_.GetStartCommand());
  // The ids stay stored after the start command, so this shows that the other builders leave them
  // out on purpose.
  for (const std::string& text : {gen_.GetStopCommand(), gen_.GetSendHumanSpeechEvent(),
                                  gen_.GetStartedReceivedCommand()}) {
    EXPECT_EQ(std::string::npos, text.find("app_id")) << text;
    EXPECT_EQ(std::string::npos, text.find("workspace_id")) << text;
  }
}

TEST_F(CorvaneGeneratorTest, SameShapesAsTheWebSocketFlavour) {
  // Gets the same settings as gen_, so any difference in the texts comes from the builders
  // themselves.
  CorvaneRequestParam param(nullptr);
  param.setParam("TaskId", "tid");
  param.setParam("DialogId", "dlg");
  param.setParam("AppId", "app");
  gen_.SetParam("AppId", "app");
  // One plain string and one object, given to both sides under the same names.
  const convjson::Value extend = ParseJson("{\"Start_model\":\"m\",\"upstream\":{\"u\":1}}");
  for (const std::string& name : extend.getMemberNames()) {
    param.SetExtendParam(name.c_str(), extend[name]);
    gen_.SetExtendParam(name.c_str(), extend[name]);
  }
  EXPECT_EQ(param.getStartCommand(), gen_.GetStartCommand());
  EXPECT_EQ(param.getStopCommand(), gen_.GetStopCommand());
  EXPECT_EQ(param.getSendHumanSpeechEvent(), gen_.GetSendHumanSpeechEvent());
  EXPECT_EQ(param.getStopHumanSpeechEvent(), gen_.GetStopHumanSpeechEvent());
  EXPECT_EQ(param.getHumanRequestToSpeakEvent(), gen_.GetRequestToSpeakEvent());
  EXPECT_EQ(param.getHumanListeningStartedEvent(), gen_.GetRespondingStartedEvent());
  EXPECT_EQ(param.getHumanListeningEndedEvent(), gen_.GetRespondingEndedEvent());
  EXPECT_EQ(param.getHeartBeatEvent(), gen_.GetHeartBeatEvent());
}

TEST_F(CorvaneGeneratorTest, ContinueCommandsAreByteExact) {
  struct Case {
    // Takes a pointer to a member function; the generator is passed when the entry is called, so
    // one table covers all the builders.
    std::function<std::string(CorvaneRequestGenerator&)> build;
    const char* directive;
  };
  const Case cases[] = {
      {&CorvaneRequestGenerator::GetSendHumanSpeechEvent, "SendSpeech"},
      {&CorvaneRequestGenerator::GetStopHumanSpeechEvent, "StopSpeech"},
      {&CorvaneRequestGenerator::GetRequestToSpeakEvent, "RequestToSpeak"},
      {&CorvaneRequestGenerator::GetRespondingStartedEvent, "LocalRespondingStarted"},
      {&CorvaneRequestGenerator::GetRespondingEndedEvent, "LocalRespondingEnded"},
      {&CorvaneRequestGenerator::GetStartedReceivedCommand, "StartedReceived"},
      {&CorvaneRequestGenerator::GetHeartBeatEvent, "HeartBeat"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(kHeader) + "\"payload\":{\"input\":{\"dialog_id\":\"dlg\","
                                     "\"directive\":\"" + c.directive + "\"}}}",
              c.build(gen_))
        << c.directive;
  }
  // The stop command differs from those above: its action is finish-task and it carries a model
  // member, empty here because none was set.
  EXPECT_EQ(
      "{\"header\":{\"action\":\"finish-task\",\"streaming\":\"duplex\",\"task_id\":\"tid\"},"
      "\"payload\":{\"input\":{\"dialog_id\":\"dlg\",\"directive\":\"Stop\"},\"model\":\"\"}}",
      gen_.GetStopCommand());
}

TEST_F(CorvaneGeneratorTest, StoredButUnsentKeys) {
  // Taken before the keys are set, so the later comparison shows that accepting them changes
  // nothing in the start command.
  const std::string before = gen_.GetStartCommand();
  for (const char* key : {"UserAgent", "SdkVersion", "DeviceId", "Mode", "NameSpace", "Name",
                          "RequestId"}) {
    EXPECT_EQ(0, gen_.SetParam(key, "value")) << key;
  }
  EXPECT_EQ(before, gen_.GetStartCommand());
  // SetParam() gives -1 for a name it does not take, the API key among them, and for a null name
  // or value.
  EXPECT_EQ(-1, gen_.SetParam("ApiKey", "sk"));
  EXPECT_EQ(-1, gen_.SetParam("Unknown", "x"));
  EXPECT_EQ(-1, gen_.SetParam(nullptr, "x"));
  EXPECT_EQ(-1, gen_.SetParam("TaskId", nullptr));
}

TEST_F(CorvaneGeneratorTest, AvatarStateNumbers) {
  // The values are stored as text and written as numbers: "2" gives 2, the blanks around 17 are
  // ignored, and "none" gives 0. They land in the payload itself, not in its input.
  gen_.SetParam("FromState", "2");
  gen_.SetParam("SeqId", " 17 ");
  gen_.SetParam("ToState", "none");
  EXPECT_EQ(std::string(kHeader) +
                "\"payload\":{\"from_state\":2,\"input\":{\"dialog_id\":\"dlg\",\"directive\":"
                "\"AvatarStateChanged\"},\"seq_id\":17,\"to_state\":0}}",
            gen_.GetAvatarStateChangedEvent());
}

TEST_F(CorvaneGeneratorTest, RequestToRespond) {
  // The stored type and text are the ones sent. From the argument only the members of "input" and
  // the "parameters" object are taken over, so its outer "t" and "x" do not show up.
  gen_.SetParam("RespondType", "transcript");
  gen_.SetParam("RespondText", "hello");
  EXPECT_EQ(std::string(kHeader) +
                "\"payload\":{\"input\":{\"dialog_id\":\"dlg\",\"directive\":\"RequestToRespond\","
                "\"extra\":1,\"text\":\"hello\",\"type\":\"transcript\"},\"parameters\":{\"p\":1}}}",
            gen_.GetRequestToRespondEvent(
                "{\"type\":\"t\",\"text\":\"x\",\"input\":{\"extra\":1},\"parameters\":{\"p\":1}}"));
  // Text that is not a JSON object is ignored: the command is still built from the stored values,
  // just without parameters.
  EXPECT_EQ(std::string(kHeader) +
                "\"payload\":{\"input\":{\"dialog_id\":\"dlg\",\"directive\":\"RequestToRespond\","
                "\"text\":\"hello\",\"type\":\"transcript\"}}}",
            gen_.GetRequestToRespondEvent("[not an object]"));
}

TEST_F(CorvaneGeneratorTest, UpdateInfoBuildsParametersInRtcOrder) {
  const convjson::Value info = ParseJson("{\"attributes\":{\"a\":1}}");
  // Neither: no "parameters"; the keyed member goes to the header.
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"attributes\":{\"a\":1},\"streaming\":"
      "\"duplex\",\"task_id\":\"tid\"},\"payload\":{\"input\":{\"dialog_id\":\"dlg\","
      "\"directive\":\"UpdateInfo\"}}}",
      gen_.GetUpdateInfo(info, "attributes"));
  // Images alone are enough to create the parameters object.
  gen_.SetExtendParam("images", ParseJson("[\"i\"]"));
  EXPECT_NE(std::string::npos,
            gen_.GetUpdateInfo(convjson::Value(), "").find("\"parameters\":{\"images\":[\"i\"]}"));
  // With both set, the images are added to the given parameters instead of replacing them.
  gen_.SetExtendParam("parameters", ParseJson("{\"a\":1}"));
  EXPECT_EQ(std::string(kHeader) +
                "\"payload\":{\"input\":{\"dialog_id\":\"dlg\",\"directive\":\"UpdateInfo\"},"
                "\"parameters\":{\"a\":1,\"images\":[\"i\"]}}}",
            gen_.GetUpdateInfo(convjson::Value(), ""));
  // A missing keyed member is null.
  EXPECT_NE(std::string::npos,
            gen_.GetUpdateInfo(ParseJson("{}"), "attributes").find("\"attributes\":null"));
}

TEST_F(CorvaneGeneratorTest, CustomMessage) {
  // The message's header and payload are merged with the generator's own: "name" joins the action
  // and ids, and "q" sits beside the input with the dialog id.
  EXPECT_EQ(
      "{\"header\":{\"action\":\"continue-task\",\"name\":\"N\",\"streaming\":\"duplex\","
      "\"task_id\":\"tid\"},\"payload\":{\"input\":{\"dialog_id\":\"dlg\"},\"q\":1}}",
      gen_.GetUpdateCustomMessage(ParseJson("{\"header\":{\"name\":\"N\"},\"payload\":{\"q\":1}}")));
  // A message that is not an object, or whose header is not one, yields an empty string rather
  // than a partial command.
  EXPECT_EQ("", gen_.GetUpdateCustomMessage(ParseJson("\"text\"")));
  EXPECT_EQ("", gen_.GetUpdateCustomMessage(ParseJson("{\"header\":[1]}")));
}

TEST_F(CorvaneGeneratorTest, ExtendRuleTakesObjectsUnderTheWholeName) {
  // The rule lists names to be placed in the payload; the values come from SetExtendParam(). The
  // object is sent under its full name, while the string value is left out.
  gen_.SetExtendRuleParam(ParseJson("{\"payload\":[\"SendSpeech_x\",\"SendSpeech_t\"]}"));
  gen_.SetExtendParam("SendSpeech_x", ParseJson("{\"v\":1}"));
  gen_.SetExtendParam("SendSpeech_t", ParseJson("\"text\""));
  const std::string text = gen_.GetSendHumanSpeechEvent();
  EXPECT_NE(std::string::npos, text.find("\"SendSpeech_x\":{\"v\":1}")) << text;
  EXPECT_EQ(std::string::npos, text.find("SendSpeech_t")) << text;
  // The part before the underscore ties the entry to one command, so the stop-speech event must
  // not carry it.
  EXPECT_EQ(std::string::npos, gen_.GetStopHumanSpeechEvent().find("SendSpeech_x"));
}

// The RTC protocol takes in service messages (setting ids, asking for the started-received
// command) without its own lock while other commands are built: clean under
// ThreadSanitizer.
TEST(RequestGeneratorConcurrencyTest, SettersAndBuildersFromSeveralThreads) {
  // Held through the base class, so the same loop exercises both generator types.
  std::vector<std::unique_ptr<QspRequestGenerator>> generators;
  generators.emplace_back(new CorvaneRequestGenerator());
  generators.emplace_back(new DuplexRequestGeneratorV2());
  for (auto& gen : generators) {
    std::atomic<bool> stop{false};
    QspRequestGenerator* g = gen.get();
    // Captures a raw pointer, which stays valid because the thread is joined before the generators
    // go away.
    std::thread setter([g, &stop] {
      int i = 0;
      // Changes the ids without pause and builds a command too, so reads and writes overlap on
      // both threads.
      while (!stop.load()) {
        const std::string n = std::to_string(i++);
        g->SetParam("TaskId", n.c_str());
        g->SetParam("DialogId", n.c_str());
        g->SetExtendParam("dialog_attributes", convjson::Value(n));
        g->SetExtendRuleParam(convjson::Value(convjson::objectValue));
        (void)g->GetStartedReceivedCommand();
      }
    });
    // The results are dropped, since the ids change underneath and no fixed text can be expected.
    // The test is about data races and crashes.
    for (int i = 0; i < 300; ++i) {
      (void)g->GetStartCommand();
      (void)g->GetSendHumanSpeechEvent();
      (void)g->GetUpdateInfo(convjson::Value(), "attributes");
      (void)g->GetRequestToRespondEvent("{}");
    }
    // Must come before the join, because the setter loops until it sees the flag.
    stop = true;
    setter.join();
  }
}

}  // namespace
