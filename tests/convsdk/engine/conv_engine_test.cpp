/*
 * Drives a whole ConvEngine through initialising, connecting, interrupting, audio pushes and
 * teardown, with scripted doubles in place of the policy, protocol and audio engine. A test
 * usually opens an EngineDoublesScope, builds config and engine with Make, initialises, and
 * finishes with Teardown. Closed gates hold a double's call to force a timeout, and scripted
 * results and task states force errors or refusals. Calls are recorded with the thread they ran
 * on, while host events reach the sink on a separate callback thread. Tests therefore wait for an
 * event, or count events after teardown, when the queue has been dealt with.
 */
#include "convsdk/engine/conv_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "support/conv_log_collector.h"
#include "support/engine_doubles.h"

namespace {

using convsdk::ConvConfig;
using convsdk::ConvEngine;
using convsdk::ConvEvent;
using testing_support::EngineDoublesScope;
using testing_support::EventSink;

constexpr int kLong = 20000;  // ms; a generous deadline for things that must happen

// Waits for tests that run into a timeout on purpose: 150 ms for the commands listed, with the
// remaining limits left as FastWaits gives them. Tests about initialising or callback release set
// those limits themselves.
convsdk::test_hooks::EngineWaits ShortWaits() {
  convsdk::test_hooks::EngineWaits waits = EngineDoublesScope::FastWaits();
  waits.connect_ms = 150;
  waits.start_ms = 150;
  waits.stop_ms = 150;
  waits.interrupt_ms = 150;
  waits.command_ms = 150;
  waits.destroy_ms = 150;
  return waits;
}

// Members are destroyed in reverse order, so the engine goes before the config and the sink that
// it was given pointers to. Keep engine_ last.
class ConvEngineTest : public ::testing::Test {
 protected:
  // Counted before the test body starts an engine, so that Teardown can tell whether the engine's
  // threads have gone.
  void SetUp() override { baseline_threads_ = testing_support::BaselineThreadCount(); }

  // Stops short of Initialize, because several tests check a refused or failed Initialize, or
  // calls made before it. A failed ASSERT leaves only Make, not the test.
  void Make(int mode = 1, int chain = 0, const std::string& extra = "") {
    config_.reset(new ConvConfig(&owner_));
    ASSERT_EQ(0, config_->UpdateConvConfig(
                     nullptr, testing_support::MakeConnectJson(mode, chain, extra).c_str(), true));
    engine_.reset(new ConvEngine(&EventSink::OnEvent, nullptr, &sink_, &owner_));
  }

  // Goes through engine_, so it must not be used once the engine has been reset. It is still
  // usable between Uninitialize and that reset.
  std::shared_ptr<convsdk::ConvProcessPolicy> Policy() { return engine_->GetProcessPolicy(); }

  // Uninitialises and destroys the engine; every thread it started is gone afterwards.
  void Teardown() {
    // GoogleTest's own hook is spelt TearDown; this one runs only where a test calls it. It
    // expects 0, so it does not suit an engine that has no policy.
    EXPECT_EQ(0, engine_->Uninitialize());
    engine_.reset();
    // Polls up to the deadline instead of counting once, since a thread that is ending may still
    // show in the process for a moment.
    EXPECT_TRUE(testing_support::WaitForThreadCount(baseline_threads_, kLong))
        << testing_support::CountProcessThreads() << " threads, expected " << baseline_threads_;
  }

  int owner_ = 0;
  int baseline_threads_ = 0;
  EventSink sink_;
  std::unique_ptr<ConvConfig> config_;
  std::unique_ptr<ConvEngine> engine_;
};

// Follows one engine from start to end and checks at each stage which thread did the work:
// protocol calls on the engine thread, host events on the callback thread and the policy's DESTROY
// on the policy thread.
TEST_F(ConvEngineTest, FullLifecycleRunsCommandsOnTheEngineThreadAndEndsEveryThread) {
  EngineDoublesScope doubles;
  auto& script = doubles.script();
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  EXPECT_TRUE(Policy()->audio_engine_initialized.load());
  ASSERT_EQ(0, engine_->Connect(*config_));
  EXPECT_EQ(convsdk::kStateConversationStarted, Policy()->conv_session_state.load());
  ASSERT_EQ(1, script.Count("protocol.Connect"));
  EXPECT_EQ("conv_engine_thr", script.CallsNamed("protocol.Connect")[0].thread);
  // One Connect call covers two protocol steps, connecting and starting, which is why the session
  // is already in the started state when it returns.
  EXPECT_EQ("conv_engine_thr", script.CallsNamed("protocol.Start")[0].thread);
  EXPECT_EQ(1, script.Count("audio.Start"));  // START_ENGINE on the caller's thread
  // Delivery happens on the callback thread, so the event may arrive after Connect has returned.
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  EXPECT_EQ("abs_callback_th", sink_.OfType(ConvEvent::kConversationStarted)[0].thread);

  EXPECT_EQ(0, engine_->Disconnect());
  EXPECT_EQ(1, script.Count("protocol.Stop"));
  EXPECT_TRUE(Policy()->stopping_flag.load());
  // Called directly instead of through Teardown, because the checks below need the policy after
  // shutdown but before the engine is destroyed.
  EXPECT_EQ(0, engine_->Uninitialize());
  EXPECT_EQ(1, script.Count("audio.Cancel"));
  EXPECT_EQ(1, script.Count("audio.Uninitialize"));
  EXPECT_EQ(1, script.Count("protocol.Release"));
  EXPECT_EQ(1, script.Count("policy.DESTROY"));
  EXPECT_EQ("conv_policy_thr", script.CallsNamed("policy.DESTROY")[0].thread);
  EXPECT_EQ(convsdk::kStateConversationIdle, Policy()->conv_session_state.load());
  EXPECT_EQ(0, Policy()->connected.load());
  engine_.reset();
  // The completion queued by the policy's DESTROY still reaches the host before its thread ends.
  EXPECT_EQ(1u, sink_.OfType(ConvEvent::kConversationCompleted).size());
  EXPECT_TRUE(testing_support::WaitForThreadCount(baseline_threads_, kLong));
  // The pointers returned by Policy() above were temporaries and are gone. A shared pointer kept
  // in this test would hold the policy alive and break the count below.
  EXPECT_EQ(1, script.protocols_destroyed.load());
  EXPECT_EQ(1, script.policies_destroyed.load());
}

// Teardown waits for the host's queued events only as long as the callback bound: a flood
// with a slow host callback is cut short, the rest freed unread with one log line, and the
// completion queued before the flood still arrives.
TEST_F(ConvEngineTest, TeardownDeliversWithinTheCallbackBoundAndFreesTheRest) {
  convsdk::test_hooks::EngineWaits waits = EngineDoublesScope::FastWaits();
  // At 2 ms a callback, 800 ms leaves room for about 400 deliveries, far fewer than the 5000
  // queued.
  waits.callback_release_ms = 800;
  EngineDoublesScope doubles(waits);
  testing_support::ConvLogCollector logs;
  constexpr int kFlood = 5000;  // at 2 ms each: 10 s of callbacks
  sink_.SetHook([](const EventSink::Seen& seen) {
    // Only the flood is slowed; the started and completed events pass through the hook without
    // delay.
    if (seen.type == ConvEvent::kSpeechContent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  ASSERT_EQ(0, engine_->Connect(*config_));
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  // Queued ahead of the flood, so it is delivered before the bound can cut the queue short.
  Policy()->AbsCallbackEventToUser(ConvEvent(ConvEvent::kConversationCompleted), nullptr, 0);
  for (int i = 0; i < kFlood; ++i) {
    Policy()->AbsCallbackEventToUser(ConvEvent(ConvEvent::kSpeechContent), nullptr, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  Teardown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(1u, sink_.OfType(ConvEvent::kConversationCompleted).size());
  const size_t delivered = sink_.OfType(ConvEvent::kSpeechContent).size();
  // Together with the upper limit below, this shows that the queue was worked on and then
  // abandoned, neither dropped whole nor run to its end.
  EXPECT_GT(delivered, 0u);
  // Cut short, not the 10 s the whole queue would take. How long it took is a figure: a
  // loaded machine stretches it.
  EXPECT_LT(delivered, static_cast<size_t>(kFlood));
  std::printf("[ figures ] teardown with %d queued 2 ms callbacks, bound %d ms: %lld ms, %zu delivered\n",
              kFlood, waits.callback_release_ms,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              delivered);
  EXPECT_EQ(1, logs.Count("queued events freed undelivered"));
}

// A host callback that blocks past the bound is waited for (the thread cannot be taken from
// it), with a warning that says so; nothing queued behind it is delivered.
TEST_F(ConvEngineTest, TeardownWarnsAboutABlockingCallbackAndEndsWhenItReturns) {
  convsdk::test_hooks::EngineWaits waits = EngineDoublesScope::FastWaits();
  // Short, because the callback below blocks until the gate opens and the teardown has to give up
  // waiting within the test.
  waits.callback_release_ms = 300;
  EngineDoublesScope doubles(waits);
  testing_support::ConvLogCollector logs;
  testing_support::Gate gate;
  gate.Close();
  std::atomic<int> blocked{0};
  sink_.SetHook([&](const EventSink::Seen& seen) {
    if (seen.type != ConvEvent::kSpeechContent) return;
    // Counted before the gate is reached, so a callback still held inside is included. A final
    // value of 1 means that the two events queued behind it did not reach the host.
    blocked.fetch_add(1);
    gate.Pass();
  });
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  ASSERT_EQ(0, engine_->Connect(*config_));
  for (int i = 0; i < 3; ++i) {
    Policy()->AbsCallbackEventToUser(ConvEvent(ConvEvent::kSpeechContent), nullptr, 0);
  }
  // The callback must already be inside the hook when teardown begins; otherwise the events could
  // be freed unread and nothing would block.
  ASSERT_TRUE(gate.WaitForWaiters(1, kLong));
  // Teardown occupies the test's own thread until the callback returns, so another thread has to
  // open the gate.
  std::thread opener([&] {
    // Opened only once the teardown has given up waiting and said why.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    // The deadline lets the gate open even if the warning does not appear, so the test then fails
    // on the log check instead of hanging.
    while (!logs.Contains("a host event callback is still running") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gate.Open();
  });
  Teardown();
  // Joined before the gate and the log collector that it refers to go out of scope.
  opener.join();
  EXPECT_TRUE(logs.Contains("a host event callback is still running"));
  EXPECT_EQ(1, blocked.load());
  // The abandoned callback thread is never joined: reading the sink under its lock orders the
  // sink's destruction after that thread's last event.
  EXPECT_FALSE(sink_.Events().empty());
}

// The policy's INIT is held past the 100 ms limit. The caller gets the timeout code, and the host
// hears of the same failure through one event carrying that code and a text.
TEST_F(ConvEngineTest, InitTimeoutGives63AndDeliversTheFailureEvent) {
  auto waits = ShortWaits();
  waits.init_ms = 100;
  EngineDoublesScope doubles(waits);
  doubles.script().GateFor("policy.INIT").Close();
  Make();
  EXPECT_EQ(convsdk::kInitTimeout, engine_->Initialize(*config_));
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationFailed, 1, kLong));
  const auto failed = sink_.OfType(ConvEvent::kConversationFailed);
  ASSERT_EQ(1u, failed.size());
  EXPECT_EQ(convsdk::kInitTimeout, failed[0].status);
  EXPECT_EQ("Init timeout.", failed[0].error);
  // Lets the held INIT finish, since the policy thread must be free before Teardown can see the
  // threads end.
  doubles.script().GateFor("policy.INIT").Open();
  Teardown();
}

TEST_F(ConvEngineTest, InitTimeoutOfZeroReportsAtOnceWhileInitStillRuns) {
  auto waits = EngineDoublesScope::FastWaits();
  // A negative value switches the test override off, so the init_timeout of 0 in the JSON below is
  // the limit that counts.
  waits.init_ms = -1;  // the configuration's own timeout
  EngineDoublesScope doubles(waits);
  Make(1, 0, "\"init_timeout\":0");
  EXPECT_EQ(convsdk::kInitTimeout, engine_->Initialize(*config_));
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationFailed, 1, kLong));
  // Giving up at once does not cancel the work: INIT still reaches the policy, and Teardown has to
  // cope with that.
  EXPECT_TRUE(doubles.script().WaitFor("policy.INIT", 1, kLong));
  Teardown();
}

struct ConnectFailureCase {
  const char* name;
  const char* gate;    // held operation, or null
  const char* result;  // operation answering 352, or null
  const char* event;   // expected failure event text
  // Session state after the failure: a failed connect step falls back to idle, while a failed
  // start step falls back to connected, because the connect step before it succeeded.
  int restored_state;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const ConnectFailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTest : public ConvEngineTest,
                           public ::testing::WithParamInterface<ConnectFailureCase> {};

// Connect has one return code for four causes, so the event text and the restored state are what
// tell them apart. In StartTimeout, protocol.Connect succeeds, protocol.Start is held past 150 ms,
// Connect gives kConnectionFailed, the state goes back to connected and the event says "Start
// timeout".
TEST_P(ConnectFailureTest, GivesConnectionFailedRestoresStateAndClearsConnected) {
  const ConnectFailureCase& c = GetParam();
  EngineDoublesScope doubles(ShortWaits());
  auto& script = doubles.script();
  if (c.gate != nullptr) script.GateFor(c.gate).Close();
  if (c.result != nullptr) script.SetResult(c.result, convsdk::kQspSessionFailed);
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  // Set by hand so that the later check for 0 proves that the failure path clears it.
  Policy()->connected.store(1);
  EXPECT_EQ(convsdk::kConnectionFailed, engine_->Connect(*config_));
  EXPECT_EQ(c.restored_state, Policy()->conv_session_state.load());
  EXPECT_EQ(0, Policy()->connected.load());
  // The audio engine is started only after both protocol steps have succeeded.
  EXPECT_EQ(0, script.Count("audio.Start"));
  // The engine thread may still be inside the held call, so the gate opens before teardown asks
  // that thread to stop.
  if (c.gate != nullptr) script.GateFor(c.gate).Open();
  Teardown();
  // Every queued event has been delivered by now (the callback thread ran them before it ended).
  const auto failed = sink_.OfType(ConvEvent::kConversationFailed);
  if (c.event == nullptr) {
    EXPECT_TRUE(failed.empty());
  } else {
    // Exactly one, so a timeout followed by a late answer must not be reported to the host a
    // second time.
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(c.event, failed[0].error);
    EXPECT_EQ(convsdk::kConnectionFailed, failed[0].status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureTest,
    ::testing::Values(
        ConnectFailureCase{"ConnectTimeout", "protocol.Connect", nullptr, "Connection timeout",
                           convsdk::kStateConversationIdle},
        ConnectFailureCase{"StartTimeout", "protocol.Start", nullptr, "Start timeout",
                           convsdk::kStateConversationConnected},
        // The protocol failed without any event: the host still hears of it, once.
        ConnectFailureCase{"ConnectError", nullptr, "protocol.Connect",
                           "Connection failed (352 QspSessionFailed)",
                           convsdk::kStateConversationIdle},
        ConnectFailureCase{"StartError", nullptr, "protocol.Start",
                           "Start failed (352 QspSessionFailed)",
                           convsdk::kStateConversationConnected}),
    [](const ::testing::TestParamInfo<ConnectFailureCase>& info) { return info.param.name; });

// When the policy answers that Connect was already invoked, the repeated call counts as a success
// for the caller. Only a log line tells of it, and the protocol is not asked to connect again.
TEST_F(ConvEngineTest, ConnectAnswered56ByThePolicyReturns0AndPostsNothing) {
  EngineDoublesScope doubles;
  doubles.script().SetTaskState("Connect", convsdk::kAlreadyInvoked);
  testing_support::ConvLogCollector logs;
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  EXPECT_EQ(0, engine_->Connect(*config_));
  EXPECT_EQ(0, doubles.script().Count("protocol.Connect"));
  EXPECT_TRUE(logs.Contains("Connect has been invoked."));
  Teardown();
}

// Mode and chain are checked before anything is created, so a refusal leaves no policy and no
// thread behind. That is why Uninitialize then answers kUninitialized, unlike after a failure
// later in Initialize.
TEST_F(ConvEngineTest, ModeAndChainRefusalsReturnTheirCodesWithoutThreads) {
  EngineDoublesScope doubles;
  testing_support::ConvLogCollector logs;
  Make(3, 1);
  EXPECT_EQ(convsdk::kUnsupportedMode, engine_->Initialize(*config_));
  EXPECT_TRUE(logs.Contains("unsupport this mode MixKwsDuplex with invalid chain_mode(1)!"));
  EXPECT_EQ(convsdk::kUninitialized, engine_->Uninitialize());
  // The old engine goes first because Make replaces the config before it replaces the engine.
  engine_.reset();
  Make(0, 5);
  EXPECT_EQ(convsdk::kUnsupportedMode, engine_->Initialize(*config_));
  EXPECT_TRUE(logs.Contains("unsupport this mode TapToTalk with invalid chain_mode(5)!"));
  engine_.reset();
  EXPECT_EQ(0, doubles.script().policies_made.load());
  // Read once without waiting: no thread should have been started, so there is none whose end
  // needs waiting for.
  EXPECT_EQ(baseline_threads_, testing_support::CountProcessThreads());
}

// Mode 1 with chain 1 selects the multi-modal duplex policy with voice interruption switched on.
TEST_F(ConvEngineTest, RtcDuplexPolicyGetsVoiceBargeIn) {
  EngineDoublesScope doubles;
  Make(1, 1);
  ASSERT_EQ(0, engine_->Initialize(*config_));
  EXPECT_EQ(static_cast<int>(convsdk::PolicyKind::kMultiModalDuplex),
            doubles.script().last_policy_kind.load());
  EXPECT_TRUE(doubles.script().last_voice_interrupt.load());
  Teardown();
}

// By the time the audio engine fails the policy exists already, and it stays reachable after the
// error. Uninitialize therefore still has work to do and returns 0, releasing the policy and the
// protocol once each.
TEST_F(ConvEngineTest, FailedAudioEngineInitEndsTheEngineThreadAndUninitializeReleasesTheRest) {
  EngineDoublesScope doubles;
  doubles.script().SetResult("audio.Initialize", 115);
  Make();
  EXPECT_EQ(115, engine_->Initialize(*config_));
  EXPECT_FALSE(Policy()->audio_engine_initialized.load());
  Teardown();
  EXPECT_EQ(1, doubles.script().Count("policy.DESTROY"));
  EXPECT_EQ(1, doubles.script().Count("protocol.Release"));
}

// Holding audio.Cancel keeps the engine thread busy beyond the 150 ms destroy limit. The engine
// then logs that it forces the thread to exit, but it must still wait for that thread to end and
// run the policy's DESTROY once.
TEST_F(ConvEngineTest, DestroyTimeoutForcesTheEngineThreadAndStillJoinsIt) {
  auto waits = ShortWaits();
  EngineDoublesScope doubles(waits);
  testing_support::ConvLogCollector logs;
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  doubles.script().GateFor("audio.Cancel").Close();
  // As Teardown blocks this thread, the gate is opened from a helper once the timeout has been
  // logged, or at the deadline if it is not.
  std::thread opener([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (!logs.Contains("wait MSG_CONV_CMD_DESTROY timeout, exit conv_engine_thread force.") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    doubles.script().GateFor("audio.Cancel").Open();
  });
  Teardown();
  opener.join();
  EXPECT_TRUE(logs.Contains("wait MSG_CONV_CMD_DESTROY timeout, exit conv_engine_thread force."));
  EXPECT_EQ(1, doubles.script().Count("policy.DESTROY"));
}

// One answer from the policy and one from the protocol, with what the caller, the protocol and the
// host should see as a result.
struct InterruptCase {
  const char* name;
  int task_state;      // CheckTaskState("Interrupt")
  int protocol_result;  // SendHumanRequestToSpeak
  int expected;
  int requests;         // requests that reach the protocol
  size_t denied_events;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptTest : public ConvEngineTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, MapsPolicyAndProtocolAnswers) {
  const InterruptCase& c = GetParam();
  EngineDoublesScope doubles;
  doubles.script().SetTaskState("Interrupt", c.task_state);
  doubles.script().SetResult("protocol.SendHumanRequestToSpeak", c.protocol_result);
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  EXPECT_EQ(c.expected, engine_->Interrupt("Tap"));
  EXPECT_EQ(c.requests, doubles.script().Count("protocol.SendHumanRequestToSpeak"));
  // Teardown comes before the count so that a denied event still in the queue is delivered first;
  // for rows that expect none, it rules out a late arrival.
  Teardown();
  EXPECT_EQ(c.denied_events, sink_.OfType(ConvEvent::kRequestDenied).size());
}

// The policy is asked first, and any answer but 0 settles the matter without a request. 65 means
// accepted and becomes 0 whoever says it; 64 means denied and is returned along with one denied
// event. Other codes, here 55 and 351, go back unchanged and without an event.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptTest,
    ::testing::Values(InterruptCase{"DeniedByPolicy", 64, 0, 64, 0, 1},
                      InterruptCase{"AcceptedByPolicy", 65, 0, 0, 0, 0},
                      InterruptCase{"RefusedByPolicy", 55, 0, 55, 0, 0},
                      InterruptCase{"Sent", 0, 0, 0, 1, 0},
                      InterruptCase{"AcceptedByService", 0, 65, 0, 1, 0},
                      InterruptCase{"DeniedByService", 0, 64, 64, 1, 1},
                      InterruptCase{"ProtocolError", 0, 351, 351, 1, 0}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// A caller that has given up must not leave its answer behind for the next one. The interrupt
// times out while held, then finishes late with 64, and the StopHumanSpeech that follows must
// return its own 0.
TEST_F(ConvEngineTest, TimedOutCommandsReturn351AndNeverLendTheirLateResultToTheNextCaller) {
  EngineDoublesScope doubles(ShortWaits());
  auto& script = doubles.script();
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  script.GateFor("protocol.SendHumanRequestToSpeak").Close();
  script.SetResult("protocol.SendHumanRequestToSpeak", convsdk::kInterruptDenied);
  EXPECT_EQ(convsdk::kInteractionProtocolTimeout, engine_->Interrupt("Tap"));
  // A timeout does not undo the state change, because the request may still be carried out.
  EXPECT_EQ(convsdk::kStateConversationInterrupting, Policy()->conv_session_state.load());
  script.GateFor("protocol.SendHumanRequestToSpeak").Open();
  // The late 64 of the request is not this command's result.
  EXPECT_EQ(0, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  EXPECT_EQ(1, script.Count("protocol.StopHumanSpeech"));

  // Disconnect waits in the same way, so a held stop gives the same timeout code as a held
  // interrupt.
  script.GateFor("protocol.Stop").Close();
  EXPECT_EQ(convsdk::kInteractionProtocolTimeout, engine_->Disconnect());
  script.GateFor("protocol.Stop").Open();
  Teardown();
}

// If the stop fails, the conversation is still running as far as the engine knows, so the state
// goes back to started and the protocol's code is returned. Teardown must still succeed from
// there.
TEST_F(ConvEngineTest, StopErrorRestoresTheSessionState) {
  EngineDoublesScope doubles;
  doubles.script().SetResult("protocol.Stop", convsdk::kQspStopFailed);
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  ASSERT_EQ(0, engine_->Connect(*config_));
  EXPECT_EQ(convsdk::kQspStopFailed, engine_->Disconnect());
  EXPECT_EQ(convsdk::kStateConversationStarted, Policy()->conv_session_state.load());
  Teardown();
}

// Without Initialize there is no policy, and these entry points must say so instead of using it.
// The test ends without Teardown, which expects Uninitialize to return 0.
TEST_F(ConvEngineTest, CallsWithoutAPolicyReturn57) {
  EngineDoublesScope doubles;
  Make();
  EXPECT_EQ(convsdk::kUninitialized, engine_->Connect(*config_));
  EXPECT_EQ(convsdk::kUninitialized, engine_->Disconnect());
  EXPECT_EQ(convsdk::kUninitialized, engine_->Interrupt("Tap"));
  EXPECT_EQ(convsdk::kUninitialized, engine_->Uninitialize());
  EXPECT_EQ(convsdk::kUninitialized, engine_->GetState(convsdk::kDialogState));
  EXPECT_EQ(convsdk::kUninitialized, engine_->SetAction(convsdk::kMicStarted, nullptr, 0));
  const char audio[4] = {1, 2, 3, 4};
  EXPECT_EQ(convsdk::kUninitialized, engine_->UpdateAudioData(audio, 4, 0));
  EXPECT_EQ(convsdk::kUninitialized, engine_->UpdateResponseData("{}"));
}

// Pushing returns to the caller at once and the engine thread hands the bytes on, so the records
// are waited for. Microphone and reference audio are counted apart: 640 bytes on one side and 320
// on the other.
TEST_F(ConvEngineTest, AudioPushesReachThePolicyOnTheEngineThread) {
  EngineDoublesScope doubles;
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  const char audio[640] = {0};
  EXPECT_EQ(0, engine_->UpdateAudioData(audio, 640, 0));
  EXPECT_EQ(0, engine_->UpdateRefData(audio, 320, 12345));
  ASSERT_TRUE(doubles.script().WaitFor("policy.PushData", 1, kLong));
  ASSERT_TRUE(doubles.script().WaitFor("policy.PushRef", 1, kLong));
  const auto push = doubles.script().CallsNamed("policy.PushData")[0];
  EXPECT_EQ(640, push.len);
  EXPECT_EQ("conv_engine_thr", push.thread);
  EXPECT_EQ(320, doubles.script().CallsNamed("policy.PushRef")[0].len);
  EXPECT_EQ(640u, Policy()->mic_round_bytes.load());
  EXPECT_EQ(320u, Policy()->ref_round_bytes.load());
  Teardown();
}

// Microphone audio the dialog takes none of (before its first Listening, or in a state where
// the mode sends none) is dropped with a warning, once for each stretch of such pushes: not a
// line per frame, and not silence either.
TEST_F(ConvEngineTest, DroppedMicrophoneAudioIsWarnedOnceAStretch) {
  testing_support::ConvLogCollector logs;
  EngineDoublesScope doubles;
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  const char audio[64] = {0};
  const std::string warning = "microphone audio dropped";
  // Makes the policy answer that it takes no audio at the moment; the push still returns 0, so the
  // log is the only sign of the loss.
  doubles.script().SetTaskState("UpdateAudioData", convsdk::kActionSkipped);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, engine_->UpdateAudioData(audio, 64, 0));
  EXPECT_EQ(1, logs.Count('W', warning)) << logs.All();
  doubles.script().SetTaskState("UpdateAudioData", 0);
  // One accepted push ends the first stretch, which lets the next dropped push warn again. Three
  // drops, one accepted push and three more drops give two warnings, not six.
  EXPECT_EQ(0, engine_->UpdateAudioData(audio, 64, 0));
  doubles.script().SetTaskState("UpdateAudioData", convsdk::kActionSkipped);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, engine_->UpdateAudioData(audio, 64, 0));
  EXPECT_EQ(2, logs.Count('W', warning));
  // The reference is dropped wherever there is no echo canceller to take it: no warning.
  doubles.script().SetTaskState("UpdateRefData", convsdk::kActionSkipped);
  EXPECT_EQ(0, engine_->UpdateRefData(audio, 64, 0));
  // The shorter text would also match a warning about reference audio, so an unchanged count of 2
  // shows that none was written.
  EXPECT_EQ(2, logs.Count('W', "audio dropped"));
  Teardown();
}

// A skip must take effect before the bytes are stored: the byte counter and the ring buffer both
// stay at zero although the caller is told 0.
TEST_F(ConvEngineTest, SkippedAudioReturns0AndWritesNothing) {
  EngineDoublesScope doubles;
  doubles.script().SetTaskState("UpdateAudioData", convsdk::kActionSkipped);
  Make();
  ASSERT_EQ(0, engine_->Initialize(*config_));
  const char audio[64] = {0};
  EXPECT_EQ(0, engine_->UpdateAudioData(audio, 64, 0));
  EXPECT_EQ(0u, Policy()->mic_round_bytes.load());
  EXPECT_EQ(0, engine_->GetAudioProcessHandler()->mic_transfer_ringbuffer_.BlockRingbufferGetFilledLocked());
  Teardown();
  // Checked after the engine thread has ended, so a push handed on late would still be counted.
  EXPECT_EQ(0, doubles.script().Count("policy.PushData"));
}

}  // namespace
