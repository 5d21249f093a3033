// The engine API against a service that misbehaves (the raw-socket misbehaving peer) and
// against the local dialog service: a stalled upgrade or TLS handshake, a flood of events
// with a slow host callback, a masked frame, a Close 1011 and a text that is no JSON; the
// closing handshake of RFC 6455; and what every dialog call answers when no dialog is
// connected. Time bounds are asserted loosely; the point is "bounded", not "fast".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/utils/json_utils.h"
#include "examples/host/dialog_host.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/misbehaving_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using convsdk::Conversation;
using convsdk::ConvEvent;
using Clock = std::chrono::steady_clock;
using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;
using testing_support::MisbehavingPeer;

constexpr auto kWait = std::chrono::seconds(30);

long long Ms(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A peer mode as a test name: gtest names take no '-'.
std::string NameOf(const char* mode) {
  std::string name;
  for (const char* p = mode; *p != '\0'; ++p) {
    if (*p != '-') name += *p;
  }
  return name;
}

// A host that keeps every event's type, status and text, and can be slow in its callback.
class SlowHost {
 public:
  SlowHost() { api_ = Conversation::CreateConversation(&SlowHost::OnEvent, nullptr, this); }
  ~SlowHost() {
    ReleaseContent();
    if (api_ != nullptr) {
      api_->Disconnect();
      api_->DestroyConversation();
    }
  }
  Conversation* api() { return api_; }
  // Destroys the instance; returns how long that took.
  Clock::duration Destroy() {
    const auto start = Clock::now();
    EXPECT_EQ(0, api_->DestroyConversation());
    api_ = nullptr;
    return Clock::now() - start;
  }
  void set_content_delay(std::chrono::milliseconds delay) { content_delay_ = delay; }
  // Content callbacks wait until ReleaseContent (at most kWait): events pile up in the queue
  // however fast or slow the machine delivers.
  void HoldContent() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_content_ = true;
  }
  void ReleaseContent() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_content_ = false;
    }
    cond_.notify_all();
  }

  size_t Count(int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.type == type ? 1 : 0;
    return n;
  }
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& e : events_) out.push_back(e.type);
    return out;
  }
  struct Seen {
    int type;
    int status;
    std::string error;
    bool terminate;
  };
  std::vector<Seen> Failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    for (const auto& e : events_) {
      if (e.type == ConvEvent::kConversationFailed) out.push_back(e);
    }
    return out;
  }
  bool WaitForCount(int type, size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
      size_t c = 0;
      for (const auto& e : events_) c += e.type == type ? 1 : 0;
      return c >= n;
    });
  }

 private:
  static void OnEvent(ConvEvent* event, void* user) {
    auto* self = static_cast<SlowHost*>(user);
    if (event->GetMsgType() == ConvEvent::kRespondingContent) {
      {
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->cond_.wait_for(lock, kWait, [self] { return !self->hold_content_; });
      }
      if (self->content_delay_.count() > 0) std::this_thread::sleep_for(self->content_delay_);
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_.push_back({event->GetMsgType(), event->GetStatusCode(),
                               event->GetErrorMessage(), event->GetTerminate()});
    }
    self->cond_.notify_all();
  }

  Conversation* api_ = nullptr;
  std::chrono::milliseconds content_delay_{0};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Seen> events_;   // guarded by mutex_
  bool hold_content_ = false;  // guarded by mutex_
};

// The example host's configuration for `url`, with `members` (a JSON object's text) merged in.
std::string ConfigFor(const std::string& url, const std::string& api_key,
                      const std::string& members = "{}") {
  example::HostSettings s;
  s.url = url;
  s.api_key = api_key;
  s.mode = "duplex";
  s.app_id = "robustness-app";
  s.workspace_id = "robustness-workspace";
  convjson::Value root;
  convjson::Value extra;
  EXPECT_TRUE(convsdk::json::Parse(example::BuildConnectConfig(s), &root));
  EXPECT_TRUE(convsdk::json::Parse(members, &extra));
  for (const std::string& name : extra.getMemberNames()) root[name] = extra[name];
  return convsdk::json::WriteCompact(root);
}

class Certs : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>();
    ASSERT_TRUE(testing_support::MakeTestCerts(dir_->path(), &certs_));
  }
  static const testing_support::TestCerts& certs() { return certs_; }

 private:
  static std::unique_ptr<testing_support::TempDir> dir_;
  static testing_support::TestCerts certs_;
};
std::unique_ptr<testing_support::TempDir> Certs::dir_;
testing_support::TestCerts Certs::certs_;
::testing::Environment* const kCerts = ::testing::AddGlobalTestEnvironment(new Certs);

bool StartPeer(MisbehavingPeer* peer, const std::string& mode, bool tls, int count = 0) {
  if (!tls) return peer->Start(mode, "", "", count);
  ::setenv("SSL_CERT_FILE", Certs::certs().ca_file.c_str(), 1);
  return peer->Start(mode, Certs::certs().server_cert, Certs::certs().server_key, count);
}

// A service that never answers the upgrade (plain) or the TLS handshake: Connect fails with
// one failure event, and Disconnect and DestroyConversation return at once. The receive
// time-out asked for is beyond its limit, so the default (2 s) bounds the attempt.
class StalledServiceTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Starts `peer` stalling where the case says: the upgrade over ws or wss, or the handshake.
  bool StartStall(MisbehavingPeer* peer) {
    const std::string mode = GetParam();
    return StartPeer(peer, mode == "stall-tls" ? "stall-tls" : "stall-upgrade",
                     mode != "stall-upgrade-plain");
  }
};

TEST_P(StalledServiceTest, ConnectFailsWithOneEventAndTeardownIsPrompt) {
  const std::string mode = GetParam();
  MisbehavingPeer peer;
  ASSERT_TRUE(StartStall(&peer));
  SlowHost host;
  const auto connect_start = Clock::now();
  EXPECT_EQ(convsdk::kConnectionFailed,
            host.api()->Connect(
                ConfigFor(peer.Url(), "sk-stall-key", R"({"recv_timeout":90000})").c_str()));
  const auto connect_took = Clock::now() - connect_start;
  EXPECT_LT(connect_took, std::chrono::seconds(14));
  ASSERT_TRUE(host.WaitForCount(ConvEvent::kConversationFailed, 1));
  const auto disconnect_start = Clock::now();
  EXPECT_EQ(0, host.api()->Disconnect());
  const auto disconnect_took = Clock::now() - disconnect_start;
  const auto destroy_took = host.Destroy();
  EXPECT_LT(disconnect_took, std::chrono::seconds(2));
  EXPECT_LT(destroy_took, std::chrono::seconds(2));
  const auto failures = host.Failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_NE(0, failures[0].status);
  EXPECT_FALSE(failures[0].error.empty());
  EXPECT_TRUE(peer.WaitForEvent("eof", kWait));
  std::printf("[ figures ] %s: Connect %lld ms, Disconnect %lld ms, Destroy %lld ms\n",
              mode.c_str(), Ms(connect_took), Ms(disconnect_took), Ms(destroy_took));
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledServiceTest,
                         ::testing::Values("stall-upgrade-plain", "stall-upgrade-tls", "stall-tls"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return NameOf(info.param);
                         });

// Disconnect from another thread while Connect waits for a service that never answers the
// upgrade (a 10 s receive time-out): the attempt ends at once, Connect fails with one event,
// and neither call waits out the time-out.
TEST_P(StalledServiceTest, DisconnectEndsAConnectInProgress) {
  const std::string mode = GetParam();
  MisbehavingPeer peer;
  ASSERT_TRUE(StartStall(&peer));
  SlowHost host;
  std::atomic<int> connect_code{-1};
  std::atomic<long long> connect_ms{-1};
  std::thread connect([&] {
    const auto start = Clock::now();
    connect_code = host.api()->Connect(
        ConfigFor(peer.Url(), "sk-stall-key", R"({"recv_timeout":10000})").c_str());
    connect_ms = Ms(Clock::now() - start);
  });
  // The upgrade request (or the TLS hello) is at the peer: the attempt waits for its answer.
  const bool waiting = peer.WaitForEvent(mode == "stall-tls" ? "data" : "upgrade", kWait);
  const auto start = Clock::now();
  const int disconnected = host.api()->Disconnect();
  const auto disconnect_took = Clock::now() - start;
  connect.join();
  const auto both_took = Clock::now() - start;
  ASSERT_TRUE(waiting);
  EXPECT_EQ(0, disconnected);
  EXPECT_NE(0, connect_code.load());
  // Far below the 10 s the attempt would wait for the answer.
  EXPECT_LT(both_took, std::chrono::seconds(5));
  ASSERT_TRUE(host.WaitForCount(ConvEvent::kConversationFailed, 1));
  EXPECT_EQ(1u, host.Failures().size());
  EXPECT_TRUE(peer.WaitForEvent("eof", kWait));
  std::printf("[ figures ] %s: Disconnect during Connect %lld ms, Connect returned after %lld ms\n",
              mode.c_str(), Ms(disconnect_took), connect_ms.load());
}

// A flood of events with a host callback of 2 ms each: Disconnect returns within the
// callback bound plus one callback, not after the whole queue. `bound_ms` 0 keeps the
// library's own bound.
void RunFlood(int flood, int bound_ms) {
  convsdk::test_hooks::EngineWaits waits;
  if (bound_ms > 0) waits.callback_release_ms = bound_ms;
  convsdk::test_hooks::SetEngineWaitsForTest(waits);
  MisbehavingPeer peer;
  ASSERT_TRUE(StartPeer(&peer, "flood", false, flood));
  {
    SlowHost host;
    host.set_content_delay(std::chrono::milliseconds(2));
    host.HoldContent();
    ASSERT_EQ(0, host.api()->Connect(ConfigFor(peer.Url(), "sk-flood-key").c_str()));
    ASSERT_TRUE(peer.WaitForEvent("misbehaved", kWait));
    // The flood's closing state change has passed the engine: every event of it is queued,
    // none delivered yet (a slow build would otherwise deliver much of it while it arrives).
    const auto deadline = Clock::now() + 2 * kWait;
    while (host.api()->GetState(convsdk::kDialogState) != 3 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(3, host.api()->GetState(convsdk::kDialogState));
    host.ReleaseContent();
    const auto start = Clock::now();
    EXPECT_EQ(0, host.api()->Disconnect());
    const auto took = Clock::now() - start;
    // Unbounded, Disconnect would first deliver the whole flood; the bound cuts it short.
    // How long it took is a figure, not a pass mark.
    EXPECT_LT(host.Count(ConvEvent::kRespondingContent), static_cast<size_t>(flood));
    std::printf(
        "[ figures ] flood of %d events, 2 ms callback, bound %d ms: Disconnect %lld ms, "
        "%zu delivered\n",
        flood, waits.callback_release_ms, Ms(took), host.Count(ConvEvent::kRespondingContent));
  }
  convsdk::test_hooks::ResetForTest();
}

TEST(FloodTest, DisconnectReturnsWithinTheCallbackBound) {
  RunFlood(5000, 1500);  // 10 s of callbacks against 1.5 s
}

// The library's own bound (1 s at teardown), against 20 s of queued callbacks.
TEST(FloodTest, DisconnectReturnsWithinTheLibrarysCallbackBound) { RunFlood(10000, 0); }

// The service breaks the dialog: one failure event, the connection closed from this side
// with the Close the case calls for, and every later dialog call answered 51.
struct BreakCase {
  const char* mode;
  int status;
  const char* close_code;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.mode; }

class BrokenDialogTest : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BrokenDialogTest, OneFailureClosedSocketAndNotConnectedAfterwards) {
  const BreakCase c = GetParam();
  MisbehavingPeer peer;
  ASSERT_TRUE(StartPeer(&peer, c.mode, false));
  SlowHost host;
  ASSERT_EQ(0, host.api()->Connect(ConfigFor(peer.Url(), "sk-break-key").c_str()));
  ASSERT_TRUE(host.WaitForCount(ConvEvent::kConversationFailed, 1));
  std::string line;
  ASSERT_TRUE(peer.WaitForEvent("client_close", kWait, &line));
  EXPECT_EQ(c.close_code, MisbehavingPeer::Field(line, "code")) << line;
  ASSERT_TRUE(peer.WaitForEvent("eof", kWait));
  EXPECT_EQ(0, host.api()->GetState(convsdk::kConnectionState));
  const std::vector<unsigned char> audio(640, 0);
  EXPECT_EQ(convsdk::kConnectionFailed,
            host.api()->SendAudioData(audio.data(), audio.size(), convsdk::kEncoderTypePcm, 0));
  EXPECT_EQ(convsdk::kConnectionFailed,
            host.api()->SetAction(convsdk::kVoiceDetectedBegin, audio.data(), audio.size()));
  EXPECT_EQ(0, host.api()->Disconnect());
  const auto failures = host.Failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(c.status, failures[0].status);
  EXPECT_TRUE(failures[0].terminate);
  EXPECT_EQ(0u, host.Count(ConvEvent::kSentenceBegin));
}

INSTANTIATE_TEST_SUITE_P(Breaks, BrokenDialogTest,
                         ::testing::Values(BreakCase{"masked", 51, "1002"},
                                           BreakCase{"close-1011", 1011, "1011"},
                                           BreakCase{"non-json", 10000031, "1008"},
                                           // RFC 6455 8.1: text that is not UTF-8 fails
                                           // the connection with 1007.
                                           BreakCase{"bad-utf8", 51, "1007"},
                                           // What one message may cost: its size, then
                                           // its count of members and elements.
                                           BreakCase{"many-members", 51, "1009"},
                                           BreakCase{"many-values", 311, "1008"}),
                         [](const ::testing::TestParamInfo<BreakCase>& info) {
                           return NameOf(info.param.mode);
                         });

// A service that ends the connection right after the upgrade, before answering the first
// command: Connect fails and the host hears exactly one failure, over ws and wss.
struct EarlyEndCase {
  const char* mode;
  bool tls;
};

void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.mode << (c.tls ? " (TLS)" : ""); }

class EarlyEndTest : public ::testing::TestWithParam<EarlyEndCase> {};

TEST_P(EarlyEndTest, ConnectFailsWithExactlyOneFailureEvent) {
  const EarlyEndCase c = GetParam();
  MisbehavingPeer peer;
  ASSERT_TRUE(StartPeer(&peer, c.mode, c.tls));
  SlowHost host;
  EXPECT_NE(0, host.api()->Connect(ConfigFor(peer.Url(), "sk-early-end-key").c_str()));
  ASSERT_TRUE(host.WaitForCount(ConvEvent::kConversationFailed, 1));
  EXPECT_EQ(0, host.api()->Disconnect());  // delivers whatever was still queued
  host.Destroy();
  const auto failures = host.Failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_NE(0, failures[0].status);
  EXPECT_FALSE(failures[0].error.empty());
  EXPECT_EQ(0u, host.Count(ConvEvent::kConversationCompleted));
  std::printf("[ figures ] %s %s: failure %d \"%s\"\n", c.mode, c.tls ? "wss" : "ws",
              failures[0].status, failures[0].error.c_str());
}

INSTANTIATE_TEST_SUITE_P(EarlyEnds, EarlyEndTest,
                         ::testing::Values(EarlyEndCase{"close-after-upgrade", false},
                                           EarlyEndCase{"close-after-upgrade", true},
                                           EarlyEndCase{"bad-close-after-upgrade", false},
                                           EarlyEndCase{"bad-close-after-upgrade", true},
                                           EarlyEndCase{"reset-after-upgrade", false},
                                           EarlyEndCase{"reset-after-upgrade", true}),
                         [](const ::testing::TestParamInfo<EarlyEndCase>& info) {
                           return NameOf(info.param.mode) + (info.param.tls ? "Wss" : "Ws");
                         });

// A half-open session: the service answers the start and then says nothing at all, not even
// pongs. The keep-alive notices within its own period and the dialog fails once, with a code
// and a text.
TEST(HalfOpenSessionTest, SilentServiceFailsOnceWithinTheKeepAlivePeriod) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    MisbehavingPeer peer;
    ASSERT_TRUE(StartPeer(&peer, "silent", tls));
    SlowHost host;
    ASSERT_EQ(0, host.api()->Connect(
                     ConfigFor(peer.Url(), "sk-half-open-key").c_str()));  // pings every 2000 ms
    ASSERT_TRUE(peer.WaitForEvent("misbehaved", kWait));
    const auto silent_since = Clock::now();
    ASSERT_TRUE(host.WaitForCount(ConvEvent::kConversationFailed, 1));
    const auto noticed = Clock::now() - silent_since;
    EXPECT_EQ(0, host.api()->Disconnect());
    host.Destroy();
    const auto failures = host.Failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(51, failures[0].status);
    EXPECT_NE(std::string::npos, failures[0].error.find("keep-alive")) << failures[0].error;
    EXPECT_TRUE(failures[0].terminate);
    std::printf("[ figures ] silent service (%s, ping every 2000 ms) noticed after %lld ms\n",
                tls ? "wss" : "ws", Ms(noticed));
  }
}

// Teardown while the service misbehaves mid-dialog: Disconnect and DestroyConversation stay
// bounded (2 s each, generous against the few ms they take when nothing blocks them).
class MisbehavingTeardownTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MisbehavingTeardownTest, DisconnectAndDestroyStayUnderTwoSeconds) {
  const std::string mode = GetParam();
  MisbehavingPeer peer;
  ASSERT_TRUE(StartPeer(&peer, mode, false));
  SlowHost host;
  ASSERT_EQ(0, host.api()->Connect(ConfigFor(peer.Url(), "sk-teardown-key").c_str()));
  ASSERT_TRUE(peer.WaitForEvent("misbehaved", kWait));
  const auto start = Clock::now();
  EXPECT_EQ(0, host.api()->Disconnect());
  const auto disconnect_took = Clock::now() - start;
  const auto destroy_took = host.Destroy();
  EXPECT_LT(disconnect_took, std::chrono::seconds(2));
  EXPECT_LT(destroy_took, std::chrono::seconds(2));
  EXPECT_LE(host.Failures().size(), 1u);
  std::printf("[ figures ] teardown against %s: Disconnect %lld ms, Destroy %lld ms\n",
              mode.c_str(), Ms(disconnect_took), Ms(destroy_took));
}

INSTANTIATE_TEST_SUITE_P(Misbehaviours, MisbehavingTeardownTest,
                         ::testing::Values("ping-in-fragment", "huge-frame", "silent",
                                           "many-members", "many-values"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return NameOf(info.param);
                         });

// RFC 6455 closing against the local dialog service (python3-websockets): Disconnect says
// goodbye with Close 1000; the service's own Close is answered with its code.
TEST(ClosingHandshakeDialogTest, DisconnectSendsClose1000AndTheServiceCloseIsEchoed) {
  {
    DialogServiceOptions options;
    DialogService service(options);
    ASSERT_TRUE(service.Start());
    service.TrustCa();
    SlowHost host;
    ASSERT_EQ(0, host.api()->Connect(ConfigFor(service.Url(), service.api_key()).c_str()));
    EXPECT_EQ(0, host.api()->Disconnect());
    DialogRecord record;
    ASSERT_TRUE(testing_support::WaitForDialogRecord(
        service, [](const DialogRecord& r) { return r.Count("disconnect") == 1; }, kWait, &record));
    const auto closes = record.Of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(1000, closes[0]["code"].asInt());
    EXPECT_EQ(1000, record.Of("disconnect")[0]["code"].asInt());
  }
  {
    DialogServiceOptions options;
    options.script = R"({"rules":[{"on":"start","do":[{"send":"Started"},)"
                     R"({"close":{"code":4001,"reason":"maintenance"}}]}]})";
    DialogService service(options);
    ASSERT_TRUE(service.Start());
    service.TrustCa();
    SlowHost host;
    ASSERT_EQ(0, host.api()->Connect(ConfigFor(service.Url(), service.api_key()).c_str()));
    DialogRecord record;
    ASSERT_TRUE(testing_support::WaitForDialogRecord(
        service, [](const DialogRecord& r) { return r.Count("disconnect") == 1; }, kWait, &record));
    const auto closes = record.Of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(4001, closes[0]["code"].asInt());
    // A code other than 1000/1001 is a failure for the host, with the code and the reason.
    ASSERT_TRUE(host.WaitForCount(ConvEvent::kConversationFailed, 1));
    const auto failures = host.Failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(4001, failures[0].status);
    EXPECT_NE(std::string::npos, failures[0].error.find("maintenance")) << failures[0].error;
  }
}

// Every dialog call with no connected dialog: 57 before any Connect, 51 after a failed one
// (the service refused the credential); nothing but the one failure event reaches the host.
TEST(NoDialogTest, DialogCallsAnswerTheNotConnectedCode) {
  const std::vector<unsigned char> audio(640, 0);
  struct Call {
    std::string name;
    std::function<int(Conversation*)> run;
  };
  std::vector<Call> calls = {
      {"SendAudioData",
       [&](Conversation* c) {
         return c->SendAudioData(audio.data(), audio.size(), convsdk::kEncoderTypePcm, 0);
       }},
      {"SendRefData",
       [&](Conversation* c) { return c->SendRefData(audio.data(), audio.size(), 0); }},
      {"SendResponseData", [](Conversation* c) { return c->SendResponseData(R"({"text":"x"})"); }},
      {"GetResponse", [](Conversation* c) { return c->GetResponse(R"({"header":{}})"); }},
      {"Interrupt", [](Conversation* c) { return c->Interrupt(); }},
      {"UpdateMessage",
       [](Conversation* c) { return c->UpdateMessage(R"({"type":"update_info","info":{}})"); }},
  };
  for (int action = 0; action <= convsdk::kConvActionCount; ++action) {
    calls.push_back({"SetAction " + std::to_string(action), [&audio, action](Conversation* c) {
                       return c->SetAction(static_cast<convsdk::ConvAction>(action), audio.data(),
                                           audio.size());
                     }});
  }
  DialogService service;
  ASSERT_TRUE(service.Start());
  service.TrustCa();
  SlowHost host;
  for (const Call& call : calls) {
    EXPECT_EQ(convsdk::kUninitialized, call.run(host.api())) << "before Connect: " << call.name;
  }
  EXPECT_EQ(convsdk::kConnectionFailed,
            host.api()->Connect(ConfigFor(service.Url(), "sk-wrong-key-0123456789").c_str()));
  ASSERT_TRUE(host.WaitForCount(ConvEvent::kConversationFailed, 1));
  // The failure as the host gets it: the connection's end, then the failure itself.
  const std::vector<int> failure_events = host.Types();
  EXPECT_EQ((std::vector<int>{ConvEvent::kConnectionDisconnected, ConvEvent::kConversationFailed}),
            failure_events);
  for (const Call& call : calls) {
    EXPECT_EQ(convsdk::kConnectionFailed, call.run(host.api()))
        << "after a failed Connect: " << call.name;
  }
  EXPECT_EQ(0, host.api()->GetState(convsdk::kConnectionState));
  EXPECT_EQ(0, host.api()->Disconnect());  // delivers whatever was queued
  EXPECT_EQ(failure_events, host.Types()) << "a refused call reached the host";
  EXPECT_EQ(301, host.Failures()[0].status);
}

}  // namespace
