// The RTC chain's start against the local HTTPS server: the credential request on the wire,
// how replies are read, TLS failures, and starts that stop cancels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Source/Base/OLLogger.h"
#include "Source/MultiModal/Veritalk.h"
#include "VeritalkTestSupport.h"
#include "support/https_test_server.h"
#include "platform/Clock.h"
#include "platform/HttpsService.h"
#include "platform/RtcKit.h"
#include "support/recording_conversation_engine.h"

namespace {

using testing_support::HttpsServerCert;
using testing_support::HttpsTestServer;
using testing_support::HttpsTestServerOptions;
using testing_support::ScopedRecordingEngine;

constexpr const char* kKey = "sk-credential-test-key-0123456789";
constexpr const char* kToken = "tok-channel-secret-abcdef";

// One reply of the server's script (tests/support/https_test_server.py).
std::string Answer(const std::string& body, int status = 200, const std::string& extra = "") {
  convjson::Value reply(convjson::objectValue);
  reply["status"] = status;
  reply["body"] = body;
  std::string text = convsdk::json::WriteCompact(reply);
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  return text;
}

// A script whose every path gets the one reply.
std::string Reply(const std::string& body, int status = 200, const std::string& extra = "") {
  return R"({"default":)" + Answer(body, status, extra) + "}";
}

const std::string kGoodBody =
    std::string(R"({"output":{"app_id":"rtc-app","channel":"ch-1","user_id_client":"user-7",)") +
    R"("timestamp":1700000000,"token":")" + kToken + R"(","nonce":"ignored"},"request_id":"r"})";

class VeritalkCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SetResourceDirectory(resources_.path())); }

  bool StartServer(const std::string& script, HttpsServerCert cert = HttpsServerCert::kTrusted,
                   bool tls = true) {
    HttpsTestServerOptions options;
    options.script = script;
    options.cert = cert;
    options.tls = tls;
    server_ = std::make_unique<HttpsTestServer>(options);
    if (!server_->Start()) return false;
    server_->TrustCa();
    return true;
  }
  std::shared_ptr<Veritalk> Make(const std::string& url) {
    auto v = Veritalk::Create(url, ChainMode::RTC, "", "", DialogMode::duplex);
    host_.Attach(*v);
    return v;
  }
  MultiModalRequestParam Params() {
    MultiModalRequestParam params;
    params.upStream = MultiModalRequestParam::UpStream();
    return params;
  }
  // The key and the token never appear in the clear.
  void ExpectNoSecrets() {
    for (const std::string& line : console_.Lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
    for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
      EXPECT_EQ(entry.message.find(kKey), std::string::npos) << entry.message;
      EXPECT_EQ(entry.message.find(kToken), std::string::npos) << entry.message;
    }
  }

  VoiceChatSettingsGuard settings_;
  VeritalkSwitchGuard switches_;
  ScopedRecordingEngine engine_;
  ScopedRecordingRtc rtc_;
  testing_support::TempDir resources_;
  testing_support::ConsoleCapture console_;
  std::unique_ptr<HttpsTestServer> server_;
  RecordedHostCallbacks host_;
};

TEST_F(VeritalkCredentialTest, RequestOnTheWireThenJoinThenEngineConnect) {
  ASSERT_TRUE(StartServer(Reply(kGoodBody)));
  auto v = Make(server_->Url("/auth"));
  v->setModel("m1");
  v->setModel("m2");
  rtc_.Last()->AnswerJoins(true);
  StartOutcome outcome;
  v->start(kKey, Params(), std::string("dlg"), std::string("task"), outcome.Completion());
  ASSERT_TRUE(outcome.Wait());
  EXPECT_TRUE(outcome.Ok()) << outcome.Key();
  ASSERT_TRUE(host_.WaitFor("connected"));
  EXPECT_EQ(host_.Lines(), std::vector<std::string>{"connected"});

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/auth");
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  const auto type = std::find(names.begin(), names.end(), "Content-Type");
  const auto auth = std::find(names.begin(), names.end(), "Authorization");
  ASSERT_NE(type, names.end());
  ASSERT_NE(auth, names.end());
  EXPECT_LT(type - names.begin(), auth - names.begin());
  EXPECT_EQ(requests[0].headers[type - names.begin()].second, "application/json");
  EXPECT_EQ(requests[0].headers[auth - names.begin()].second, std::string("Bearer ") + kKey);
  EXPECT_EQ(ParseJson(requests[0].body),
            ParseJson(std::string(R"({"model":"m2-rtc","task_group":"aigc","task":"multimodal-generation",)") +
                      R"("function":"generation","input":{"app_id":"","workspace_id":""},"parameters":)" +
                      convsdk::json::WriteCompact(Params().parameters()) + "}"));
  EXPECT_EQ(requests[0].body.find('\n'), std::string::npos);  // compact

  const auto credentials = rtc_.Last()->Auth();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->appId, "rtc-app");
  EXPECT_EQ(credentials->channelId, "ch-1");
  EXPECT_EQ(credentials->userId, "user-7");
  EXPECT_EQ(credentials->nonce, "");
  EXPECT_EQ(credentials->timestamp, 1700000000);
  EXPECT_EQ(credentials->token, kToken);
  // The engine connects in the RTC chain without the host's dialog and task ids.
  ASSERT_TRUE(engine_->WaitForCalls("Connect", 1));
  const convjson::Value config = ParseJson(engine_->Calls("Connect")[0].text);
  EXPECT_EQ(config["dialog_id"].asString(), "");
  EXPECT_FALSE(config.isMember("task_id"));
  EXPECT_TRUE(v->hasKeepAliveTimer());
  v->stop();
  OLQueueManager::runOn(v->multimodalQueue, false, [] {});
  EXPECT_EQ(rtc_.Last()->Count("leave"), 1u);

  // The dumps show the header masked and the reply without the token.
  bool header = false, reply = false;
  for (const std::string& line : console_.Lines()) {
    header |= line.find("http request header:") != std::string::npos &&
              line.find("Authorization: Bearer sk-c") != std::string::npos;
    reply |= line.find("ch-1") != std::string::npos;
  }
  EXPECT_TRUE(header);
  EXPECT_TRUE(reply);
  bool logged = false;
  for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
    logged |= entry.message.rfind("[http response]:", 0) == 0;
  }
  EXPECT_TRUE(logged);
  ExpectNoSecrets();
}

TEST_F(VeritalkCredentialTest, OnlyASuccessStatusIsReadForCredentials) {
  const std::string valid = kGoodBody;
  struct Row {
    const char* name;
    std::string answer;
    bool joins;
  };
  const std::string bad_ts = std::string(R"({"output":{"app_id":"a","channel":"c","user_id_client":"u",)") +
                             R"("timestamp":"1700000000","token":"t"}})";
  const std::string top = R"({"app_id":"a","channel":"c","user_id_client":"u","timestamp":1,"token":"t"})";
  const std::vector<Row> rows = {
      {"200 with output", Answer(valid, 200), true},
      {"201 with output", Answer(valid, 201), true},
      // An error status never yields credentials, whatever its body holds.
      {"500 with output", Answer(valid, 500), false},
      {"302 with output", Answer(valid, 302), false},
      {"404 with output", Answer(valid, 404), false},
      {"string timestamp", Answer(bad_ts), false},
      {"array", Answer("[1,2]"), false},
      {"bare string", Answer("\"output\""), false},
      {"top-level credentials", Answer(top), false},
      {"error status without output", Answer(R"({"code":"Unauthorized"})", 401), false},
      {"close without body", R"({"action":"close"})", false},
      {"empty body", Answer(""), false},
  };
  // One server for the table, each row's reply on a path of its own.
  auto path = [](size_t i) { return "/auth/" + std::to_string(i); };
  std::string routes;
  for (size_t i = 0; i < rows.size(); ++i) {
    routes += (i == 0 ? "\"" : ",\"") + path(i) + "\":" + rows[i].answer;
  }
  ASSERT_TRUE(StartServer(R"({"routes":{)" + routes + "}}"));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auto v = Make(server_->Url(path(i)));
    rtc_.Last()->AnswerJoins(true);
    StartOutcome outcome;
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(outcome.Ok(), row.joins);
    EXPECT_EQ(outcome.Key(), row.joins ? "(none)" : "RTC.AuthFailed");
    EXPECT_EQ(rtc_.Last()->Count("join"), row.joins ? 1u : 0u);
    if (!row.joins) {
      EXPECT_EQ(outcome.Thread(), "platform.https");
    }
    EXPECT_TRUE(v->hasKeepAliveTimer());  // scheduled all the same
    v->stop();
    OLQueueManager::runOn(v->multimodalQueue, false, [] {});
    EXPECT_EQ(outcome.Calls(), 1);
  }
  // Each row asked on its own path only, in the rows' order (a connection closed without a reply
  // is asked again).
  std::vector<std::string> asked;
  for (const auto& request : server_->Requests()) asked.push_back(request.path);
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  std::vector<std::string> expected;
  for (size_t i = 0; i < rows.size(); ++i) expected.push_back(path(i));
  EXPECT_EQ(asked, expected);
  // Nothing is dumped for a reply that is not an object.
  for (const std::string& line : console_.Lines()) EXPECT_NE(line, "[\n\t1,\n\t2\n]");
}

TEST_F(VeritalkCredentialTest, UnverifiedPeersAndPlainHttpFailAuthentication) {
  struct Row {
    const char* name;
    HttpsServerCert cert;
    bool tls;
  };
  const Row rows[] = {{"wrong host name", HttpsServerCert::kWrongHost, true},
                      {"untrusted CA", HttpsServerCert::kOtherCa, true},
                      {"http", HttpsServerCert::kTrusted, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(StartServer(Reply(kGoodBody), row.cert, row.tls));
    auto v = Make(server_->Url("/auth"));
    StartOutcome outcome;
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.Key(), "RTC.AuthFailed");
    EXPECT_EQ(rtc_.Last()->Count("join"), 0u);
    v->stop();
  }
  EXPECT_TRUE(engine_->Calls("Connect").empty());
  ExpectNoSecrets();
}

TEST_F(VeritalkCredentialTest, StopDuringASlowReplyJoinsAndConnectsNothing) {
  ASSERT_TRUE(StartServer(Reply(kGoodBody, 200, R"("delay_ms":800)")));
  auto v = Make(server_->Url("/auth"));
  rtc_.Last()->AnswerJoins(true);
  StartOutcome outcome;
  v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
  v->stop();
  ASSERT_TRUE(outcome.Wait());
  EXPECT_FALSE(outcome.Ok());
  EXPECT_EQ(outcome.Key(), "RTC.AuthFailed");
  OLQueueManager::runOn(v->multimodalQueue, false, [] {});
  EXPECT_EQ(rtc_.Last()->Count("join"), 0u);
  EXPECT_EQ(rtc_.Last()->Count("auth"), 0u);
  EXPECT_TRUE(engine_->Calls("Connect").empty());
  EXPECT_EQ(outcome.Calls(), 1);
  EXPECT_TRUE(host_.Lines().empty());
}

// An endpoint that accepts the request and never answers: stop ends the request at once
// (well before its own bound could), and without a stop the request fails by its bound.
TEST_F(VeritalkCredentialTest, StopCancelsAStalledRequestAndTheBoundEndsIt) {
  ASSERT_TRUE(StartServer(R"({"default":{"action":"silence"}})"));
  {
    auto v = Make(server_->Url("/auth"));
    StartOutcome outcome;
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(server_->WaitFor([](const auto& events) {
      for (const auto& e : events) {
        if (e.event == "request") return true;
      }
      return false;
    }, std::chrono::seconds(30)));
    const auto stopped = std::chrono::steady_clock::now();
    v->stop();
    ASSERT_TRUE(outcome.Wait());
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_LT(took, std::chrono::seconds(10)) << "the stop did not cancel the request";
    std::printf("[ figures ] stop to the cancelled request's completion: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.Key(), "RTC.AuthFailed");
    EXPECT_EQ(outcome.Thread(), "platform.https");
    OLQueueManager::runOn(v->multimodalQueue, false, [] {});
    EXPECT_EQ(rtc_.Last()->Count("join"), 0u);
    EXPECT_EQ(outcome.Calls(), 1);
  }
  {
    auto v = Make(server_->Url("/auth"));
    StartOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(testing_support::WaitUntil([&] { return outcome.Calls() >= 1; },
                                           std::chrono::seconds(60)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.Key(), "RTC.AuthFailed");
    EXPECT_LT(took, std::chrono::seconds(30)) << "the request outlived its bound";
    std::printf("[ figures ] stalled credential endpoint failed after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    v->stop();
    OLQueueManager::runOn(v->multimodalQueue, false, [] {});
    EXPECT_EQ(outcome.Calls(), 1);
  }
  EXPECT_TRUE(engine_->Calls("Connect").empty());
}

TEST_F(VeritalkCredentialTest, JoinResultsAndAJoinThatStopOvertook) {
  ASSERT_TRUE(StartServer(Reply(kGoodBody)));
  {
    // A failed join: no onConnected, the engine connects all the same.
    auto v = Make(server_->Url("/auth"));
    rtc_.Last()->AnswerJoins(false);
    StartOutcome outcome;
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.Key(), "RTC.JoinChannelFailed");
    ASSERT_TRUE(engine_->WaitForCalls("Connect", 1));
    EXPECT_EQ(host_.Count("connected"), 0u);
    v->stop();
  }
  {
    // Stop while the join is pending: the late success connects nothing and leaves again.
    auto v = Make(server_->Url("/auth"));
    auto rtc = rtc_.Last();
    StartOutcome outcome;
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(testing_support::WaitUntil([&] { return rtc->HasPendingJoin(); }));
    v->stop();
    OLQueueManager::runOn(v->multimodalQueue, false, [] {});
    const size_t leavesBefore = rtc->Count("leave");
    rtc->Complete(true);
    EXPECT_EQ(outcome.Calls(), 1);
    EXPECT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.Key(), "RTC.JoinChannelFailed");
    EXPECT_EQ(rtc->Count("leave"), leavesBefore + 1);
    DrainQueue(*v->convInstance);
    EXPECT_EQ(engine_->Calls("Connect").size(), 1u);  // only the earlier object's
    EXPECT_EQ(host_.Count("connected"), 0u);
  }
}

// The rows of start's outcomes not covered above, each with the thread that reports it.
TEST_F(VeritalkCredentialTest, OutcomesOnTheThreadsThatReportThem) {
  ASSERT_TRUE(StartServer(Reply(kGoodBody)));
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined);
    // The join's result comes on the RTC SDK's thread: the completion and onConnected run there.
    auto v = Make(server_->Url("/auth"));
    auto rtc = rtc_.Last();
    StartOutcome outcome;
    const size_t connectedBefore = host_.Count("connected");
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(testing_support::WaitUntil([&] { return rtc->HasPendingJoin(); }));
    std::thread sdk([&] {
      pthread_setname_np(pthread_self(), "rtc.sdk.report");
      rtc->Complete(joined);
    });
    sdk.join();
    ASSERT_EQ(outcome.Calls(), 1);
    EXPECT_EQ(outcome.Ok(), joined);
    EXPECT_EQ(outcome.Key(), joined ? "(none)" : "RTC.JoinChannelFailed");
    EXPECT_EQ(outcome.Thread(), "rtc.sdk.report");
    EXPECT_EQ(host_.Count("connected"), connectedBefore + (joined ? 1 : 0));
    if (joined) {
      std::string thread;
      for (size_t i = 0; i < host_.Lines().size(); ++i) {
        if (host_.Lines()[i] == "connected") thread = host_.Threads()[i];
      }
      EXPECT_EQ(thread, "rtc.sdk.report");
    }
    // Either result queues the engine connect.
    EXPECT_TRUE(engine_->WaitForCalls("Connect", joined ? 2 : 1));
    v->stop();
  }

  {
    // Released before the reply: one failure on the HTTPS client's thread.
    ASSERT_TRUE(StartServer(Reply(kGoodBody, 200, R"("delay_ms":500)")));
    auto v = Make(server_->Url("/auth"));
    std::weak_ptr<Veritalk> weak = v;
    StartOutcome outcome;
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    v->stop();  // ends the keep-alive, which holds the dialog
    v.reset();
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.Key(), "RTC.AuthFailed");
    EXPECT_EQ(outcome.Thread(), "platform.https");
    EXPECT_EQ(outcome.Calls(), 1);
  }
  {
    // No RTC session: the credentials arrive, nothing can join, the completion says so once.
    ASSERT_TRUE(StartServer(Reply(kGoodBody)));
    VeritalkRtcSession::setFactory(nullptr);
    auto v = Make(server_->Url("/auth"));
    ASSERT_EQ(v->rtcManager, nullptr);
    StartOutcome outcome;
    const size_t connects = engine_->Calls("Connect").size();
    v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
    ASSERT_TRUE(testing_support::WaitUntil([&] { return server_->Requests().size() == 1; }));
    // The HTTPS client runs its completions one at a time: once a later task has completed,
    // the credential reply has been handled and its task posted.
    auto later = std::make_shared<std::promise<void>>();
    std::future<void> probed = later->get_future();
    platform::HttpsRequest probe;
    probe.url = server_->Url("/probe");
    platform::HttpsService::Shared().DataTask(std::move(probe), [later](platform::HttpsReply) { later->set_value(); });
    ASSERT_EQ(probed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    OLQueueManager::runOn(v->multimodalQueue, false, [] {});
    DrainQueue(*v->convInstance);
    EXPECT_EQ(outcome.Calls(), 1);
    EXPECT_FALSE(outcome.Ok());
    EXPECT_EQ(outcome.Key(), "RTC.JoinChannelFailed");
    EXPECT_EQ(engine_->Calls("Connect").size(), connects);
    v->stop();
  }
}

// Without an RTC kit the session has no engine: the join fails at once (start's completion
// runs once with the join failure, the engine connect follows as after any failed join), and
// after 5 s without a channel message the host hears "RTCException.1003".
TEST_F(VeritalkCredentialTest, WithoutAnRtcKitTheHostHearsTheJoinTimeout) {
  ASSERT_FALSE(platform::rtc::HasKit());
  ASSERT_TRUE(StartServer(Reply(kGoodBody)));
  VeritalkRtcSession::setFactory(VeritalkRtcSession::defaultFactory());
  platform::TestClock clock;
  auto v = Make(server_->Url("/auth"));
  ASSERT_NE(v->rtcManager, nullptr);
  StartOutcome outcome;
  v->start(kKey, Params(), std::nullopt, std::nullopt, outcome.Completion());
  // The watchdog's first tick comes at once; so does the failed join, on its own thread: wait
  // for it before the test clock runs the watchdog out.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return console_.Count("remainingTime: 5.0") == 1; }));
  ASSERT_TRUE(outcome.Wait());
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(host_.Count("error "), 0u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(host_.WaitFor("error RTCException.1003"));
  EXPECT_EQ(outcome.Calls(), 1);
  EXPECT_FALSE(outcome.Ok());
  EXPECT_EQ(outcome.Key(), "RTC.JoinChannelFailed");
  EXPECT_EQ(host_.Count("connected"), 0u);
  EXPECT_TRUE(engine_->WaitForCalls("Connect", 1));
  v->stop();
  OLQueueManager::runOn(v->multimodalQueue, false, [] {});
  ExpectNoSecrets();
}

// Start, stop and start again at once: the first join's late result must not leave the
// channel that the second start is joining.
TEST_F(VeritalkCredentialTest, AStaleJoinResultLeavesNothingOnceANewerStartIsUnderWay) {
  ASSERT_TRUE(StartServer(Reply(kGoodBody)));
  auto v = Make(server_->Url("/auth"));
  auto rtc = rtc_.Last();
  StartOutcome first;
  v->start(kKey, Params(), std::nullopt, std::nullopt, first.Completion());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return rtc->PendingJoins() == 1; }));
  v->stop();
  StartOutcome second;
  v->start(kKey, Params(), std::nullopt, std::nullopt, second.Completion());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return rtc->PendingJoins() == 2; }));
  OLQueueManager::runOn(v->multimodalQueue, false, [] {});
  const size_t leaves = rtc->Count("leave");

  rtc->Complete(true);  // the first start's join
  EXPECT_EQ(first.Calls(), 1);
  EXPECT_FALSE(first.Ok());
  EXPECT_EQ(first.Key(), "RTC.JoinChannelFailed");
  EXPECT_EQ(rtc->Count("leave"), leaves) << "the newer start's channel stays";
  EXPECT_EQ(second.Calls(), 0);

  rtc->Complete(true);  // the second start's join
  EXPECT_EQ(second.Calls(), 1);
  EXPECT_TRUE(second.Ok()) << second.Key();
  EXPECT_EQ(host_.Count("connected"), 1u);
  EXPECT_TRUE(engine_->WaitForCalls("Connect", 1));
  DrainQueue(*v->convInstance);
  EXPECT_EQ(engine_->Calls("Connect").size(), 1u);
  EXPECT_EQ(rtc->Count("leave"), leaves);
  v->stop();
}

}  // namespace
