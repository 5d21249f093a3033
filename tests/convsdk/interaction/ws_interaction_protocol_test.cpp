// The WebSocket protocol on its own (no engine, so the connection gate stays closed) against
// the local dialog service over wss: lifecycle, refusals, failures and the waits that must
// end. Tests with an engine and a policy are in ws_interaction_protocol_dialog_test.cpp.

#include "convsdk/interaction/ws_interaction_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "support/conv_log_collector.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/ws_protocol_test_support.h"

namespace {

using convsdk::ConvEvent;
using convsdk::WsInteractionProtocol;
using testing_support::ConvEventLog;
using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;

constexpr int kLong = 60000;  // ms; a watchdog for things that must happen, not a timing bound

// What the listener does besides logging the event: a test may call back into the protocol.
struct ListenerContext {
  // Filled from the protocol's own thread and read from the test's, so tests that need an event to
  // have arrived use WaitForType rather than looking at the entries straight away.
  ConvEventLog log;
  // Not owned. SetUp points it at the fixture's protocol so that OnEvent can call back into the
  // object that is delivering the event.
  WsInteractionProtocol* protocol = nullptr;
  // Off by default, so OnEvent normally only logs. Atomic because the test thread switches it
  // while another thread delivers events.
  std::atomic<bool> call_back{false};
  // -1 means that the callback never made the call; the refused-upgrade test compares both results
  // with kInvalidState, so a callback that did not run fails there.
  std::atomic<int> command_result{-1};
  std::atomic<int> stop_result{-1};
};

// The callback gets only the event and the engine pointer, and the engine is null here, so the
// test's state reaches it through this global. SetUp points it at the fixture's context before a
// protocol exists.
ListenerContext* g_context = nullptr;

// Logs first and calls back second, so the event is on record even if one of the calls does not
// return. SendHumanSpeech and Stop run on the delivering thread, which is the case the
// refused-upgrade test is after.
void OnEvent(ConvEvent* event, void* engine) {
  EXPECT_EQ(nullptr, engine);
  g_context->log.Add(*event);
  if (g_context->call_back.load()) {
    g_context->command_result.store(g_context->protocol->SendHumanSpeech());
    g_context->stop_result.store(g_context->protocol->Stop());
  }
}

// Gives each test a fresh protocol and listener context. Tests start their own service, then call
// Initialize, Connect and Start in that order; TearDown releases whatever is left.
class WsInteractionProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_context = &context_;
    protocol_.reset(new WsInteractionProtocol(&owner_));
    context_.protocol = protocol_.get();
  }
  // Release comes before the pointer is cleared because OnEvent dereferences g_context without a
  // check: an event delivered during the release would otherwise hit null. Tests that have already
  // released the protocol get a second Release here, so that call has to stay harmless.
  void TearDown() override {
    if (protocol_) protocol_->Release(false);
    protocol_.reset();
    g_context = nullptr;
  }

  std::unique_ptr<DialogService> StartService(const std::string& script = "",
                                              const std::string& api_key = "") {
    DialogServiceOptions options;
    options.flavour = 0;  // by path
    options.script = script;
    options.api_key = api_key;
    auto service = std::make_unique<DialogService>(options);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function
    // has to return the service.
    EXPECT_TRUE(service->Start());
    service->TrustCa();
    return service;
  }

  // Registers OnEvent with a null engine, which is what OnEvent checks for. A failed ASSERT in
  // here leaves only this helper, not the test that called it.
  void Initialize(const convsdk::QspConfig& config) {
    convsdk::IntProListener listener;
    listener.callback = &OnEvent;
    ASSERT_EQ(0, protocol_->Initialize(listener, config, nullptr));
    ASSERT_EQ(convsdk::kAcSessionStateInitialized, protocol_->GetSessionState());
  }

  // Only its address is used, as the owner argument of the constructor.
  int owner_ = 0;
  // Declared before protocol_, so it is destroyed after it and the listener's state outlives the
  // protocol that reports to it.
  ListenerContext context_;
  std::unique_ptr<WsInteractionProtocol> protocol_;
};

// Pins which check comes first in each call when there is neither a handler thread nor a request:
// some calls refuse bad arguments, some report the missing protocol or connection, and the
// parameter updates succeed with nothing connected.
TEST_F(WsInteractionProtocolTest, CallsBeforeInitializeFailWithoutPostingAnything) {
  const convsdk::QspConfig config;
  EXPECT_EQ(convsdk::kNoInteractionProtocol, protocol_->Connect(config, convsdk::kModeMixDuplex));
  EXPECT_EQ(convsdk::kNoInteractionProtocol, protocol_->Start(config, convsdk::kModeMixDuplex));
  EXPECT_EQ(convsdk::kNoInteractionProtocol, protocol_->Stop());
  EXPECT_EQ(convsdk::kNoInteractionProtocol, protocol_->SendHumanSpeech());
  EXPECT_EQ(convsdk::kNoInteractionProtocol,
            protocol_->SendAvatarStateChanged(R"({"seq_id":1,"from_state":1,"to_state":2})"));
  char audio[320] = {0};
  EXPECT_EQ(0, protocol_->SendData(audio, sizeof(audio)));  // no request: dropped
  // The arguments are checked before the request is looked for: a null buffer or a negative length
  // is an error even here, where good audio is dropped with 0.
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->SendData(nullptr, 10));
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->SendData(audio, -1));
  EXPECT_EQ(0, protocol_->ParseAndPushResponse("{}"));
  // An empty name or an empty value is refused before the connection is considered. Only the
  // complete pair gets as far as kConnectionFailed.
  EXPECT_EQ(convsdk::kInvalidQspParameter, protocol_->SetQspParameter("Name", ""));
  EXPECT_EQ(convsdk::kInvalidQspParameter, protocol_->SetQspParameter("", "value"));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SetQspParameter("Name", "value"));
  // These two parse their JSON whether or not there is a connection, so malformed text fails and
  // well-formed text is accepted with 0.
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateParameters("{not json"));
  EXPECT_EQ(0, protocol_->UpdateParameters(R"({"parameters":{"a":1}})"));
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateCustomParameters("{not json"));
  EXPECT_EQ(0, protocol_->UpdateCustomParameters(R"({"qsp_params":{"mine":{"a":1}}})"));
  // The connection is checked before the JSON.
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->UpdateInfo("{not json"));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->UpdateCustomMessage("{not json"));
  // Here the JSON is checked first, the reverse of UpdateInfo. The valid avatar message above got
  // kNoInteractionProtocol, while this malformed one gets kInvalidParameters.
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->SendRequestToRespond("not json"));
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->SendAvatarStateChanged("not json"));
  // Release must work on a protocol that was never initialized, and it still moves the state to
  // released. Commands afterwards answer as they did before it.
  EXPECT_EQ(0, protocol_->Release(false));
  EXPECT_EQ(convsdk::kAcSessionStateReleased, protocol_->GetSessionState());
  EXPECT_EQ(convsdk::kNoInteractionProtocol, protocol_->SendHumanSpeech());
}

// Connect and Start do not pass through the gate and succeed, while commands, Stop, audio and
// UpdateInfo are refused. The service's record then shows that the refused calls put nothing on
// the wire.
TEST_F(WsInteractionProtocolTest, WithoutAnEngineTheGateRefusesCommandsStopAndAudio) {
  auto service = StartService();
  const convsdk::QspConfig config = testing_support::ServiceQspConfig(*service, 3);
  Initialize(config);
  ASSERT_EQ(0, protocol_->Connect(config, convsdk::kModeMixDuplex));
  EXPECT_EQ(convsdk::kAcSessionStateConnect, protocol_->GetSessionState());
  ASSERT_EQ(0, protocol_->Start(config, convsdk::kModeMixDuplex));
  EXPECT_EQ(convsdk::kAcSessionStateStart, protocol_->GetSessionState());
  // Waits until the conversation has really begun, so the refusals below cannot be put down to a
  // start that is still under way.
  ASSERT_TRUE(context_.log.WaitForType(ConvEvent::kConversationStarted, 1, kLong));

  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendHumanSpeech());
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendHumanRequestToSpeak("Tap"));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendRequestToRespond(R"({"type":"x"})"));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->Stop());
  char audio[640] = {0};
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendData(audio, sizeof(audio)));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->UpdateInfo("{}"));
  // A refused Stop must not move the state: the session still counts as started.
  EXPECT_EQ(convsdk::kAcSessionStateStart, protocol_->GetSessionState());

  EXPECT_EQ(0, protocol_->Release(false));
  // Release deleted the request: the service sees the connection go.
  DialogRecord record;
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service, [](const DialogRecord& r) { return r.Count("disconnect") >= 1; },
      std::chrono::milliseconds(kLong), &record));
  // The one Start shows that the record does pick up commands, which gives the zero counts below
  // their meaning. They are read after the disconnect, when this connection can add nothing more.
  EXPECT_EQ(1u, record.CountCommands("Start"));
  EXPECT_EQ(0u, record.CountCommands("SendSpeech"));
  EXPECT_EQ(0u, record.CountCommands("Stop"));
  EXPECT_EQ(0u, record.Count("binary"));
}

// The failure event is used to call back into the protocol from its own handler thread. A command
// posted from there and waited for would wait on the very thread that has to run it, so both calls
// must answer kInvalidState instead.
TEST_F(WsInteractionProtocolTest, RefusedUpgradeFailsConnectOnceAndCallsFromItsEventDoNotWait) {
  auto service = StartService("", "sk-the-right-key-0123");
  convsdk::QspConfig config = testing_support::ServiceQspConfig(*service, 3);
  // A wrong key: the service answers the upgrade 401.
  config = testing_support::ServiceQspConfig(*service, 3, 1, R"("apikey":"sk-wrong-key-0000")");
  Initialize(config);
  testing_support::ConvLogCollector logs;
  context_.call_back.store(true);
  // The results are read below without a further wait, so the test also relies on the callback
  // having finished by the time Connect returns.
  EXPECT_EQ(convsdk::kQspSessionFailed, protocol_->Connect(config, convsdk::kModeMixDuplex));
  context_.call_back.store(false);
  const auto failures = context_.log.OfType(ConvEvent::kConversationFailed);
  ASSERT_EQ(1u, failures.size());
  EXPECT_TRUE(failures[0].terminate);
  EXPECT_EQ("ws_int_pro_thre", failures[0].thread);  // delivered on the handler thread
  // Calls made from that event return at once instead of waiting for their own thread.
  EXPECT_EQ(convsdk::kInvalidState, context_.command_result.load());
  EXPECT_EQ(convsdk::kInvalidState, context_.stop_result.load());
  // A failed connect falls back to the state before it, so the session is neither connected nor
  // released.
  EXPECT_EQ(convsdk::kAcSessionStateInitialized, protocol_->GetSessionState());
  // The exit finds the request of the failed connect in an invalid state; Release deletes it.
  EXPECT_EQ(0, protocol_->Release(false));
  EXPECT_EQ(1, logs.Count("invalid QSP session state(1)"));
  EXPECT_EQ(1, logs.Count("QspRequest destructor done"));
}

TEST_F(WsInteractionProtocolTest, UnknownMessagesAreLoggedAndIgnored) {
  Initialize(convsdk::QspConfig());
  // Built on the live protocol and called directly, so the test can pass in message numbers that
  // no public call is asked to post.
  WsInteractionProtocol::WsIntProHandler handler(protocol_.get());
  // Handled as the protocol's thread would (a thread of its own, not the test's).
  std::thread([&] {
    for (int what : {-1, 4, 13, 99}) {
      convsdk::EasyMessage msg;
      msg.what = what;
      EXPECT_EQ(0, handler.HandleMessage(msg));
    }
  }).join();
  // Still answering.
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendHumanSpeech());
}

// Connections are told apart by their number in the record: the first must be closed and the
// second left open, and a later Start must travel on the second alone.
TEST_F(WsInteractionProtocolTest, ASecondConnectReplacesTheRequestWithAFreshOne) {
  auto service = StartService();
  const convsdk::QspConfig config = testing_support::ServiceQspConfig(*service, 3);
  Initialize(config);
  ASSERT_EQ(0, protocol_->Connect(config, convsdk::kModeMixDuplex));
  ASSERT_EQ(0, protocol_->Connect(config, convsdk::kModeMixDuplex));
  DialogRecord record;
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service,
      [](const DialogRecord& r) {
        return r.Count("upgrade") == 2 && r.Count("disconnect", 1) == 1;
      },
      std::chrono::milliseconds(kLong), &record));
  // Without this check a Connect that closed both connections would still satisfy the wait above.
  EXPECT_EQ(0u, record.Count("disconnect", 2));
  ASSERT_EQ(0, protocol_->Start(config, convsdk::kModeMixDuplex));
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service, [](const DialogRecord& r) { return r.CountCommands("Start", 2) == 1; },
      std::chrono::milliseconds(kLong), &record));
  EXPECT_EQ(0u, record.CountCommands("Start", 1));
}

// A service that accepts the upgrade and then says nothing.
constexpr const char* kSilent = R"({"base":"none"})";

// Start runs on a second thread because it blocks until the request gives up. Meanwhile the test
// thread sends a command, which must time out by itself without disturbing the start or adding a
// second failure event.
TEST_F(WsInteractionProtocolTest, SilentServiceFailsStartOnceWhileACommandTimesOutBesideIt) {
  auto service = StartService(kSilent);
  const convsdk::QspConfig config = testing_support::ServiceQspConfig(*service, 3);
  Initialize(config);
  ASSERT_EQ(0, protocol_->Connect(config, convsdk::kModeMixDuplex));
  auto start = std::async(std::launch::async,
                          [&] { return protocol_->Start(config, convsdk::kModeMixDuplex); });
  // The command may only be sent once the service has seen Start. Sent earlier, it could be
  // handled before the start handler blocks and would not time out.
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service, [](const DialogRecord& r) { return r.CountCommands("Start") == 1; },
      std::chrono::milliseconds(kLong)));
  // The start handler is blocked in the request: this command waits its own 4 s, no more.
  EXPECT_EQ(convsdk::kInteractionProtocolTimeout, protocol_->SendHumanSpeech());
  ASSERT_EQ(std::future_status::ready, start.wait_for(std::chrono::milliseconds(kLong)));
  EXPECT_EQ(convsdk::kQspSessionFailed, start.get());
  const auto failures = context_.log.OfType(ConvEvent::kConversationFailed);
  ASSERT_EQ(1u, failures.size());
  EXPECT_TRUE(failures[0].terminate);
  // A failed start goes back one step, to connected, just as a failed connect goes back to
  // initialized.
  EXPECT_EQ(convsdk::kAcSessionStateConnect, protocol_->GetSessionState());
  // The failed start deleted the request: audio is dropped, commands find none.
  char audio[320] = {0};
  EXPECT_EQ(0, protocol_->SendData(audio, sizeof(audio)));
  auto release = std::async(std::launch::async, [&] { return protocol_->Release(false); });
  ASSERT_EQ(std::future_status::ready, release.wait_for(std::chrono::milliseconds(kLong)));
  EXPECT_EQ(0, release.get());
}

TEST_F(WsInteractionProtocolTest, ReleaseEndsAStartBlockedOnASilentServiceAndDeliversNothing) {
  auto service = StartService(kSilent);
  const convsdk::QspConfig config = testing_support::ServiceQspConfig(*service, 3);
  Initialize(config);
  ASSERT_EQ(0, protocol_->Connect(config, convsdk::kModeMixDuplex));
  auto start = std::async(std::launch::async,
                          [&] { return protocol_->Start(config, convsdk::kModeMixDuplex); });
  // Makes sure that Release meets a start already waiting for its answer, and not one that has yet
  // to send anything.
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service, [](const DialogRecord& r) { return r.CountCommands("Start") == 1; },
      std::chrono::milliseconds(kLong)));
  // Drops what Connect logged, so the check for an empty log at the end covers only the start and
  // the release.
  context_.log.Clear();
  auto release = std::async(std::launch::async, [&] { return protocol_->Release(false); });
  ASSERT_EQ(std::future_status::ready, release.wait_for(std::chrono::milliseconds(kLong)));
  EXPECT_EQ(0, release.get());
  ASSERT_EQ(std::future_status::ready, start.wait_for(std::chrono::milliseconds(kLong)));
  const int start_result = start.get();
  // Two outcomes are allowed: the request fails under the start, or the caller's wait ends as a
  // time-out. Which comes first is left open, but success is not accepted.
  EXPECT_TRUE(start_result == convsdk::kQspSessionFailed ||
              start_result == convsdk::kInteractionProtocolTimeout)
      << start_result;
  // Release shut the socket and deleted the request; the policy heard nothing of it.
  EXPECT_TRUE(testing_support::WaitForDialogRecord(
      *service, [](const DialogRecord& r) { return r.Count("disconnect") >= 1; },
      std::chrono::milliseconds(kLong)));
  EXPECT_TRUE(context_.log.Entries().empty());
  EXPECT_EQ(convsdk::kAcSessionStateReleased, protocol_->GetSessionState());
}

// A connect whose upgrade the service never answers is ended by Release at once, not after
// the receive time-out: the connection attempt is cancelled in the middle of the upgrade.
TEST_F(WsInteractionProtocolTest, ReleaseEndsAConnectStalledInTheUpgrade) {
  // The 60 s delay is far beyond both the 6 s bound below and the request's receive time-out, so
  // only a cancelled attempt can end this connect in time.
  auto service = StartService(R"({"upgrade":[{"delay_ms":60000}]})");
  const convsdk::QspConfig config = testing_support::ServiceQspConfig(*service, 3);
  Initialize(config);
  auto connect = std::async(std::launch::async,
                            [&] { return protocol_->Connect(config, convsdk::kModeMixDuplex); });
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service, [](const DialogRecord& r) { return r.Count("upgrade") == 1; },
      std::chrono::milliseconds(kLong)));
  // Taken after the upgrade was seen and just before Release, so slow start-up of the service does
  // not count against the bound.
  const auto start = std::chrono::steady_clock::now();
  auto release = std::async(std::launch::async, [&] { return protocol_->Release(false); });
  ASSERT_EQ(std::future_status::ready, release.wait_for(std::chrono::milliseconds(kLong)));
  EXPECT_EQ(0, release.get());
  ASSERT_EQ(std::future_status::ready, connect.wait_for(std::chrono::milliseconds(kLong)));
  // Any error will do; the test fixes only that the connect does not report success.
  EXPECT_NE(0, connect.get());
  // Well below the request's 12 s receive time-out the upgrade would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(convsdk::kAcSessionStateReleased, protocol_->GetSessionState());
}

}  // namespace
