// The dialog class end to end in the RTC chain: the credential request against the local HTTPS
// server, the join on the loopback RTC kit with the issued credentials, the real engine's
// connect, and one answered turn from the scripted agent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/Base/OLLogger.h"
#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/Veritalk.h"
#include "VeritalkTestSupport.h"
#include "support/https_test_server.h"
#include "support/platform_pump.h"
#include "support/rtc_loopback.h"
#include "support/stdout_capture.h"

namespace {

using testing_support::HttpsTestServer;
using testing_support::HttpsTestServerOptions;
using testing_support::WaitUntil;

constexpr const char* kRtcKey = "sk-rtc-dialog-key-0123456789";
constexpr const char* kRtcToken = "tok-rtc-dialog-secret-98765";
constexpr auto kTurnWait = std::chrono::seconds(60);

std::string CredentialReply() {
  const std::string body =
      std::string(R"({"output":{"app_id":"rtc-app","channel":"ch-e2e","user_id_client":"user-e2e",)") +
      R"("timestamp":1700000000,"token":")" + kRtcToken + R"("},"request_id":"r"})";
  convjson::Value reply(convjson::objectValue);
  reply["status"] = 200;
  reply["body"] = body;
  return R"({"default":)" + convsdk::json::WriteCompact(reply) + "}";
}

TEST(VeritalkRtcDialogTest, CredentialsJoinStartedAndOneAnsweredRequest) {
  VoiceChatSettingsGuard settings;
  VeritalkSwitchGuard switches;
  testing_support::TempDir resources;  // no model files
  ASSERT_TRUE(platform::SetResourceDirectory(resources.path()));
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;
  testing_support::ConsoleCapture console;

  auto kit = testing_support::LoopbackRtcKit::Create();
  auto installation = kit->Install();
  kit->Issue({"rtc-app", "ch-e2e", "user-e2e", "", 1700000000, kRtcToken});

  HttpsTestServerOptions options;
  options.script = CredentialReply();
  HttpsTestServer server(options);
  ASSERT_TRUE(server.Start());
  server.TrustCa();

  testing_support::StdoutCapture engine_output;
  RecordedHostCallbacks host;
  StartOutcome outcome;
  {
    auto v = Veritalk::Create(server.Url("/auth"), ChainMode::RTC, "e2e-ws", "e2e-app",
                              DialogMode::duplex);
    ASSERT_NE(v->rtcManager, nullptr);
    host.Attach(*v);
    MultiModalRequestParam params;
    params.upStream = MultiModalRequestParam::UpStream();
    v->start(kRtcKey, params, std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(outcome.Wait());
    ASSERT_TRUE(outcome.Ok()) << outcome.Key();
    ASSERT_TRUE(host.WaitFor("connected", 1, kTurnWait));
    ASSERT_TRUE(host.WaitFor("started", 1, kTurnWait));

    auto engine = kit->Engine();
    ASSERT_NE(engine, nullptr);
    const auto joined = engine->JoinedAuth();
    ASSERT_FALSE(joined.empty());
    EXPECT_EQ(joined[0]->channelId(), "ch-e2e");
    EXPECT_EQ(joined[0]->token(), kRtcToken);

    v->requestToRespond("prompt", "tell me a joke", {});
    ASSERT_TRUE(kit->Agent()->WaitForCommand("RequestToRespond"));
    bool found = false;
    for (const auto& command : kit->Agent()->Commands()) {
      if (command.name != "RequestToRespond") continue;
      found = true;
      EXPECT_EQ(command.json["payload"]["input"]["text"].asString(), "tell me a joke");
    }
    EXPECT_TRUE(found);
    ASSERT_TRUE(host.WaitFor("state Responding", 1, kTurnWait));
    ASSERT_TRUE(host.WaitFor("performance ", 1, kTurnWait));
    EXPECT_TRUE(host.WaitFor("event RespondingEnded", 1, kTurnWait));
    EXPECT_TRUE(host.WaitFor("state Listening", 2, kTurnWait));
    EXPECT_EQ(host.Count("started"), 2u) << "the join and the agent's Started";
    EXPECT_EQ(host.Count("state Thinking"), 1u);
    EXPECT_EQ(host.Count("event RespondingStarted"), 1u);

    // In this chain update-info and heartbeat reach nothing, and the started event is not
    // acknowledged to the agent.
    v->updateInfo({});
    v->sendHeartBeat();
    v->stop();
    ASSERT_TRUE(engine->WaitForCall("leaveChannel"));
    EXPECT_TRUE(engine->WaitIdle());
    for (const auto& command : kit->Agent()->Commands()) {
      EXPECT_TRUE(command.name == "Start" || command.name == "RequestToRespond" ||
                  command.name == "Stop")
          << command.text;
    }
    OLQueueManager::runOn(v->multimodalQueue, false, [] {});
    v->convInstance->runOnConversationQueue(false, [] {});
    engine->Shutdown();
  }
  // The engine's destroy finishes on its own threads; the test waits for it.
  EXPECT_TRUE(WaitUntil([] { return NativeConversation::pendingDestroys() == 0; }, kTurnWait));
  for (const std::string& line : console.Lines()) {
    EXPECT_EQ(line.find(kRtcKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kRtcToken), std::string::npos) << line;
  }
}

}  // namespace
