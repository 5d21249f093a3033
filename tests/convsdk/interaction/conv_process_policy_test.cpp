#include "convsdk/interaction/conv_process_policy.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"
#include "support/engine_doubles.h"
#include "support/policy_framework_harness.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;
using testing_support::EngineDoublesScope;
using testing_support::HostEvents;
using testing_support::MinimalPolicy;
using testing_support::PolicyFrameworkHarness;

constexpr int kLong = PolicyFrameworkHarness::kLong;

// An event of `type` whose text names its source and sequence number.
ConvEvent Tagged(ConvEvent::ConvEventType type, int source, int seq) {
  ConvEvent event(type);
  const std::string text =
      "{\"src\":" + std::to_string(source) + ",\"seq\":" + std::to_string(seq) + "}";
  event.UpdateAllResponse(text.c_str());
  return event;
}

TEST(ConvProcessPolicyTest, EventsReachTheHostOnOneThreadInQueueOrder) {
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize());
  constexpr int kSources = 3;
  constexpr int kPerSource = 200;
  std::vector<std::thread> producers;
  for (int src = 0; src < kSources; ++src) {
    producers.emplace_back([&h, src] {
      for (int seq = 0; seq < kPerSource; ++seq) {
        h.Inject(Tagged(ConvEvent::kSpeechContent, src, seq));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(h.host().WaitForCount(kSources * kPerSource, kLong));
  std::map<int, int> next;  // per source, the next sequence number expected
  for (const auto& e : h.host().Events()) {
    EXPECT_EQ("abs_callback_th", e.thread);
    EXPECT_EQ(ConvEvent::kSpeechContent, e.type);
    const int src = e.text[7] - '0';
    const int seq = std::stoi(e.text.substr(e.text.find("seq") + 5));
    EXPECT_EQ(next[src], seq) << "source " << src;
    next[src] = seq + 1;
  }
  for (int src = 0; src < kSources; ++src) EXPECT_EQ(kPerSource, next[src]);
}

TEST(ConvProcessPolicyTest, PipelineRunsItsStepsInOrderAndStampsTheIds) {
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize());
  h.engine().GetConvConfig().SetSessionId("session-7");
  h.engine().GetQspConfig().SetTaskId("task-7");
  h.policy().ClearSteps();
  h.Inject(Tagged(ConvEvent::kSpeechContent, 0, 0));
  const std::string t = std::to_string(ConvEvent::kSpeechContent);
  EXPECT_EQ((std::vector<std::string>{"InterruptionPreprocess:" + t, "TaskStateProcess:" + t,
                                      "CallbackEventToUser:" + t, "InterruptionProcess:" + t}),
            h.policy().Steps());
  ASSERT_TRUE(h.host().WaitForCount(1, kLong));
}

TEST(ConvProcessPolicyTest, OutOfTurnResponseEndNeverReachesTheHost) {
  ConvLogCollector logs;  // first: outlives every thread of the test
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize());
  h.policy().conv_session_state.store(kStateSentenceBegin);
  h.policy().ClearSteps();
  logs.Clear();
  h.Inject(ConvEvent(ConvEvent::kDataOutputCompleted));
  EXPECT_TRUE(h.policy().Steps().empty());
  EXPECT_EQ(kStateSentenceBegin, h.policy().conv_session_state.load());
  EXPECT_TRUE(
      logs.Contains("Current session state kStateSentenceBegin, ignore event "
                    "DataOutputCompleted. Old session state is kStateSentenceBegin."));
  // A later event still arrives, and alone.
  h.Inject(Tagged(ConvEvent::kSpeechContent, 0, 1));
  ASSERT_TRUE(h.host().WaitForCount(1, kLong));
  EXPECT_EQ((std::vector<int>{ConvEvent::kSpeechContent}), h.host().Types());
}

// Garbage from the data channel must not put a running dialog into Idle.
TEST(ConvProcessPolicyTest, InvalidEventsLeaveTheSessionWhereItIs) {
  ConvLogCollector logs;  // first: outlives every thread of the test
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize());
  ASSERT_EQ(0, h.Connect());
  ASSERT_EQ(kStateConversationStarted, h.policy().conv_session_state.load());
  logs.Clear();
  h.Inject(ConvEvent(std::string("this is no json")));
  h.Inject(ConvEvent(ConvEvent::kConnectionConnected));
  EXPECT_EQ(kStateConversationStarted, h.policy().conv_session_state.load());
  EXPECT_EQ(1, logs.Count("get invalid ConvEventType:-1"));
  EXPECT_EQ(1, logs.Count("get invalid ConvEventType:17"));
  // Disconnect still does its work.
  EXPECT_EQ(0, h.engine().Disconnect());
  EXPECT_EQ(1, h.script().Count("protocol.Stop"));
}

TEST(ConvProcessPolicyTest, WithoutAHostCallbackThePipelineDeliversNothing) {
  ConvLogCollector logs;  // first: outlives every thread of the test
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize("", /*with_callback=*/false));
  logs.Clear();
  h.policy().ClearSteps();
  h.Inject(Tagged(ConvEvent::kSpeechContent, 0, 0));
  EXPECT_TRUE(h.policy().Steps().empty());
  EXPECT_TRUE(logs.Contains("conv_engine_callback is nullptr"));
  // Events queued directly are still freed by the callback thread (LeakSanitizer checks).
  for (int i = 0; i < 50; ++i) {
    h.policy().AbsCallbackEventToUser(Tagged(ConvEvent::kSoundLevel, 0, i), nullptr, 0);
  }
  const std::string done = "HandleMessage[CONVERSATION CALLBACK TRIGGER] done";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
  while (logs.Count(done) < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(50, logs.Count(done));
}

TEST(ConvProcessPolicyTest, NullEngineOnTheListenerIsRefused) {
  ConvLogCollector logs;
  ConvEvent event(ConvEvent::kSpeechContent);
  ConvProcessPolicy::PolicyOnMessage(&event, nullptr);
  EXPECT_TRUE(logs.Contains("conv_engine pointer in QSP is nullptr"));
}

TEST(ConvProcessPolicyTest, TraceLineNamesTheCallerUnlessNoneIsGiven) {
  ConvLogCollector logs;  // first: outlives every thread of the test
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize());
  logs.Clear();
  h.policy().AbsCallbackEventToUser(ConvEvent(ConvEvent::kSentenceBegin), "Caller", 42);
  h.policy().AbsCallbackEventToUser(ConvEvent(ConvEvent::kSentenceEnd), nullptr, 42);
  h.policy().AbsCallbackEventToUser(ConvEvent(ConvEvent::kSentenceEnd), "Caller", 0);
  ASSERT_TRUE(h.host().WaitForCount(3, kLong));
  EXPECT_EQ(1, logs.Count("] Trigger "));
  EXPECT_TRUE(logs.Contains("] Trigger SentenceBegin in Caller/42"));
}

// Before the callback thread runs and after it was released, an event is freed and logged.
TEST(ConvProcessPolicyTest, EventsWithoutARunningCallbackThreadAreFreedAndLogged) {
  ConvLogCollector logs;
  {
    MinimalPolicy policy(nullptr);
    policy.AbsCallbackEventToUser(ConvEvent(ConvEvent::kSentenceBegin), nullptr, 0);
    EXPECT_EQ(1, logs.Count("drop event SentenceBegin: abs_callback_thread is not running"));
    ASSERT_EQ(0, policy.StartCallbackThread());
    EXPECT_EQ(0, policy.StartCallbackThread());  // idempotent
    policy.ReleaseCallbackThread();
    EXPECT_FALSE(policy.CallbackThreadRunning());
    policy.AbsCallbackEventToUser(ConvEvent(ConvEvent::kSentenceEnd), nullptr, 0);
    EXPECT_EQ(1, logs.Count("drop event SentenceEnd: abs_callback_thread has been released"));
    EXPECT_EQ(1, policy.StartCallbackThread());  // no restart after the release
  }
}

// A release that outlasts its wait still joins "abs_callback_thread" before the policy goes;
// every event queued is either delivered or freed undelivered, once.
TEST(ConvProcessPolicyTest, ReleaseTimeoutStillJoinsAndEveryEventIsFreedOnce) {
  auto waits = EngineDoublesScope::FastWaits();
  waits.callback_release_ms = 100;
  EngineDoublesScope doubles(waits);
  // The host's first callback makes the callback thread stall next, outside the layer's lock,
  // so that the release cannot finish within its wait.
  struct StallingHost {
    HostEvents events;
    std::shared_ptr<testing_support::StallHandler> stall =
        std::make_shared<testing_support::StallHandler>();
    std::atomic<bool> posted{false};
    static void OnEvent(ConvEvent* event, void* user) {
      auto* self = static_cast<StallingHost*>(user);
      HostEvents::OnEvent(event, &self->events);
      if (!self->posted.exchange(true)) {
        EasyLooper::GetLooper()->SendMessageAtTime(0, self->stall, EasyMessage(), true);
      }
    }
  } host;
  int owner = 0;
  ConvEngine engine(&StallingHost::OnEvent, nullptr, &host, &owner);
  const int baseline = testing_support::BaselineThreadCount();
  ConvLogCollector logs;
  constexpr int kEvents = 300;
  auto policy = std::make_shared<MinimalPolicy>(&engine);
  ASSERT_EQ(0, policy->StartCallbackThread());
  for (int i = 0; i < kEvents; ++i) {
    policy->AbsCallbackEventToUser(Tagged(ConvEvent::kSpeechContent, 0, i), nullptr, 0);
  }
  ASSERT_TRUE(host.stall->WaitEntered(kLong));
  std::thread opener([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (!logs.Contains("wait abs callback thread release timeout") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    host.stall->Release();
  });
  policy.reset();  // waits, times out, and joins once the thread is let go
  opener.join();
  EXPECT_TRUE(logs.Contains("wait abs callback thread release timeout"));
  EXPECT_TRUE(testing_support::WaitForThreadCount(baseline, kLong));
  const int delivered = static_cast<int>(host.events.Events().size());
  const int dropped = logs.Count("drop undelivered event");
  EXPECT_EQ(kEvents, delivered + dropped);
}

TEST(ConvProcessPolicyTest, ReleaseDeliversWhatWasQueuedWithinTheWait) {
  EngineDoublesScope doubles;
  int owner = 0;
  HostEvents host;
  ConvEngine engine(&HostEvents::OnEvent, nullptr, &host, &owner);
  {
    auto policy = std::make_shared<MinimalPolicy>(&engine);
    ASSERT_EQ(0, policy->StartCallbackThread());
    for (int i = 0; i < 20; ++i) {
      policy->AbsCallbackEventToUser(Tagged(ConvEvent::kSpeechContent, 0, i), nullptr, 0);
    }
  }
  EXPECT_EQ(20u, host.Events().size());
}

// The host tears the policy down from inside its own event callback: no self-join, no hang.
TEST(ConvProcessPolicyTest, ReleaseFromTheCallbackThreadDoesNotJoinItself) {
  EngineDoublesScope doubles;
  int owner = 0;
  struct Host {
    std::shared_ptr<MinimalPolicy> policy;
    testing_support::Gate posted;  // open once the poster no longer touches the policy
    std::atomic<bool> done{false};
    static void OnEvent(ConvEvent*, void* user) {
      auto* self = static_cast<Host*>(user);
      self->posted.Pass();
      self->policy.reset();  // the last reference: the destructor runs here
      self->done = true;
    }
  } host;
  host.posted.Close();
  ConvEngine engine(&Host::OnEvent, nullptr, &host, &owner);
  const int baseline = testing_support::BaselineThreadCount();
  ConvLogCollector logs;
  host.policy = std::make_shared<MinimalPolicy>(&engine);
  ASSERT_EQ(0, host.policy->StartCallbackThread());
  std::weak_ptr<MinimalPolicy> weak = host.policy;
  MinimalPolicy* poster = host.policy.get();
  poster->AbsCallbackEventToUser(ConvEvent(ConvEvent::kSentenceBegin), nullptr, 0);
  host.posted.Open();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
  while (!host.done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(host.done.load());
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(logs.Contains("release abs_callback_thread from itself"));
  EXPECT_TRUE(testing_support::WaitForThreadCount(baseline, kLong));
}

// The log callback's own view of the thread a line came from: "[<tag>] <L> <pid> <tid> ...".
uint32_t LineThread(const std::string& line) {
  std::istringstream in(line);
  std::string tag, level, pid, tid;
  in >> tag >> level >> pid >> tid;
  return static_cast<uint32_t>(std::strtoul(tid.c_str(), nullptr, 10));
}

// Once a release from the callback thread has returned to the host, nothing more reaches the
// host from that thread: no event (those still queued are dropped) and no log line. Run twice:
// once with the log sink kept, to find any late line of that thread, and once with the sink
// unregistered and destroyed the moment the release has returned (sanitizers see any line that
// would still reach it). The engine's teardown, the next owner operation, joins the thread.
TEST(ConvProcessPolicyTest, NothingReachesTheHostAfterAReleaseFromTheCallbackThread) {
  constexpr const char* kReturned = "host: release returned";
  for (const bool destroy_sink : {false, true}) {
    SCOPED_TRACE(destroy_sink ? "sink destroyed at once" : "sink kept");
    EngineDoublesScope doubles;
    int owner = 0;
    struct Host {
      std::shared_ptr<MinimalPolicy> policy;
      testing_support::Gate posted;
      std::promise<void> returned;
      std::atomic<int> events{0};
      std::atomic<uint32_t> thread{0};
      static void OnEvent(ConvEvent*, void* user) {
        auto* self = static_cast<Host*>(user);
        if (self->events.fetch_add(1) > 0) return;
        self->posted.Pass();
        self->thread = static_cast<uint32_t>(pthread_self());
        self->policy.reset();  // the last reference: released on this thread
        logsdk::Log::i("Host", __LINE__, "%s", kReturned);
        self->returned.set_value();
      }
    } host;
    host.posted.Close();
    auto sink = std::make_unique<ConvLogCollector>();
    auto engine = std::make_unique<ConvEngine>(&Host::OnEvent, nullptr, &host, &owner);
    host.policy = std::make_shared<MinimalPolicy>(engine.get());
    ASSERT_EQ(0, host.policy->StartCallbackThread());
    MinimalPolicy* poster = host.policy.get();
    // The first event releases the policy; the other two are still queued then.
    for (int i = 0; i < 3; ++i) {
      poster->AbsCallbackEventToUser(Tagged(ConvEvent::kSpeechContent, 0, i), nullptr, 0);
    }
    host.posted.Open();
    ASSERT_EQ(std::future_status::ready,
              host.returned.get_future().wait_for(std::chrono::milliseconds(kLong)));
    if (destroy_sink) sink.reset();  // unregistered and destroyed right after the release
    engine.reset();  // joins the released thread
    EXPECT_EQ(1, host.events.load());
    if (!destroy_sink) {
      const std::vector<std::string> lines = sink->Lines();
      size_t marker = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(kReturned) != std::string::npos) marker = i;
      }
      ASSERT_LT(marker, lines.size());
      EXPECT_EQ(2, sink->Count("drop undelivered event"));
      for (size_t i = marker + 1; i < lines.size(); ++i) {
        EXPECT_NE(host.thread.load(), LineThread(lines[i])) << lines[i];
      }
    }
  }
}

TEST(ConvProcessPolicyTest, DestroyDeliversCompletedOnlyWhenStopping) {
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize());
  EasyMessage msg;
  h.policy().conv_session_state.store(kStateConversationStarted);
  EXPECT_EQ(0, h.policy().HandlePolicyCmdDestroy(msg));
  EXPECT_EQ(kStateConversationStarted, h.policy().conv_session_state.load());
  h.policy().conv_session_state.store(kStateConversationStopping);
  EXPECT_EQ(0, h.policy().HandlePolicyCmdDestroy(msg));
  EXPECT_EQ(kStateConversationStopped, h.policy().conv_session_state.load());
  ASSERT_TRUE(h.host().WaitForType(ConvEvent::kConversationCompleted, kLong));
  EXPECT_EQ((std::vector<int>{ConvEvent::kConversationCompleted}), h.host().Types());
}

TEST(ConvProcessPolicyTest, EmptyPushesAreRefusedQuietlyOrWithAWarning) {
  ConvLogCollector logs;  // first: outlives every thread of the test
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize());
  logs.Clear();
  EasyMessage empty;
  EXPECT_EQ(0, h.policy().HandlePolicyCmdPushData(empty));
  EXPECT_EQ(1, logs.Count("push emtpy data!!!"));
  EXPECT_EQ(0, h.policy().HandlePolicyCmdPushRef(empty));
  EXPECT_EQ(1, logs.Count("push emtpy data!!!"));
}

// The hand-over to the audio process thread: answered in time it gives the handler's
// result; a stalled thread gives 63 with the error line.
TEST(ConvProcessPolicyTest, AudioHandOverTimesOutWith63WhenTheAudioThreadStalls) {
  ConvLogCollector logs;  // first: outlives every thread of the test
  auto waits = EngineDoublesScope::FastWaits();
  waits.audio_handover_ms = 200;
  PolicyFrameworkHarness h(waits);
  ASSERT_EQ(0, h.Initialize());
  EasyMessage push;
  push.len = 640;
  EXPECT_EQ(0, h.policy().HandlePolicyCmdPushDataToEngine(push));
  EXPECT_EQ(0, h.policy().HandlePolicyCmdPushRefToEngine(push));

  logs.Clear();
  std::shared_ptr<testing_support::StallHandler> stall = h.StallAudioThread();
  EXPECT_EQ(kInitTimeout, h.policy().HandlePolicyCmdPushData(push));
  EXPECT_TRUE(logs.Contains("wait MSG_AUDIO_CMD_UPDATE_AUDIO timeout with"));
  EXPECT_EQ(kInitTimeout, h.policy().HandlePolicyCmdPushRef(push));
  EXPECT_TRUE(logs.Contains("wait MSG_AUDIO_CMD_UPDATE_REF timeout with"));
  stall->Release();
  // Once the thread runs again the next hand-over gets its own answer, not a stale one
  // (generous wait for a loaded sanitizer build).
  waits.audio_handover_ms = kLong;
  test_hooks::SetEngineWaitsForTest(waits);
  EXPECT_EQ(0, h.policy().HandlePolicyCmdPushDataToEngine(push));
}

// Pushes from the host: the engine thread hands a push's audio over and goes on; the wait for
// it comes before the engine thread's next command (here the next push), still bounded by the
// hand-over wait, so one hand-over is in flight at most and a stalled audio thread is still
// reported. Once the thread runs again, pushes flow without further timeouts.
TEST(ConvProcessPolicyTest, EngineThreadFinishesAPushHandOverBeforeItsNextCommand) {
  ConvLogCollector logs;  // first: outlives every thread of the test
  auto waits = EngineDoublesScope::FastWaits();
  waits.audio_handover_ms = 200;
  PolicyFrameworkHarness h(waits);
  ASSERT_EQ(0, h.Initialize());
  auto handler = h.engine().GetAudioProcessHandler();
  ASSERT_NE(handler, nullptr);
  const std::string frame(640, '\x11');
  logs.Clear();
  std::shared_ptr<testing_support::StallHandler> stall = h.StallAudioThread();
  ASSERT_EQ(0, h.engine().UpdateAudioData(frame.data(), static_cast<int>(frame.size()), 0));
  // The engine thread has taken the first push's command once its hand-over waits behind the
  // stall; a push before that would go with that command instead of posting its own.
  std::shared_ptr<EasyLooper> audio_looper = h.engine().GetAudioProcessLooper();
  ASSERT_NE(audio_looper, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
  while (audio_looper->GetMessageCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(1u, audio_looper->GetMessageCount());
  ASSERT_EQ(0, h.engine().UpdateAudioData(frame.data(), static_cast<int>(frame.size()), 0));
  // The second push's command first waits out the first hand-over.
  while (!logs.Contains("wait MSG_AUDIO_CMD_UPDATE_AUDIO timeout with") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(1, logs.Count("wait MSG_AUDIO_CMD_UPDATE_AUDIO timeout with"));
  stall->Release();
  waits.audio_handover_ms = kLong;
  test_hooks::SetEngineWaitsForTest(waits);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(0, h.engine().UpdateAudioData(frame.data(), static_cast<int>(frame.size()), 0));
  }
  // Every push's audio leaves the transfer ring.
  const auto drained = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
  while (handler->mic_transfer_ringbuffer_.BlockRingbufferGetFilledLocked() > 0 &&
         std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(0, handler->mic_transfer_ringbuffer_.BlockRingbufferGetFilledLocked());
  h.Teardown();
  EXPECT_GE(2, logs.Count("wait MSG_AUDIO_CMD_UPDATE_AUDIO timeout with"));
}

TEST(ConvProcessPolicyTest, RecordingCountsEveryPushedByte) {
  testing_support::TempDir dir;
  PolicyFrameworkHarness h;
  ASSERT_EQ(0, h.Initialize(R"("save_wav":true,"debug_path":")" + dir.path() + "\""));
  ASSERT_EQ(0, h.Connect());
  h.engine().GetConvConfig().SetSessionId("sess");
  h.policy().DebugDiskGovernance();
  ASSERT_TRUE(h.policy().ori_mic_dump.IsOpen());
  ASSERT_TRUE(h.policy().ori_ref_dump.IsOpen());
  size_t mic = 0;
  size_t ref = 0;
  for (int i = 1; i <= 20; ++i) {
    const std::string frame(static_cast<size_t>(64 * i), static_cast<char>(i));
    ASSERT_EQ(0, h.engine().UpdateAudioData(frame.data(), static_cast<int>(frame.size()), 0));
    mic += frame.size();
    const std::string echo(static_cast<size_t>(96 * i), static_cast<char>(i));
    ASSERT_EQ(0, h.engine().UpdateRefData(echo.data(), static_cast<int>(echo.size()), 0));
    ref += echo.size();
  }
  EXPECT_EQ(mic, h.policy().ori_mic_dump.BytesWritten());
  EXPECT_EQ(ref, h.policy().ori_ref_dump.BytesWritten());
  h.Teardown();  // closes the dumps with the policy
  EXPECT_EQ(mic, testing_support::ReadFile(dir.File("ori_mic_si_sess.pcm")).size());
  EXPECT_EQ(ref, testing_support::ReadFile(dir.File("ori_ref_si_sess.pcm")).size());
}

TEST(ConvProcessPolicyTest, StateNames) {
  MinimalPolicy policy(nullptr);
  ConvLogCollector logs;
  policy.conv_session_state.store(kStateSentenceEnd);
  EXPECT_EQ("kStateSentenceEnd", policy.GetSessionState(-5));
  EXPECT_EQ("kStateConversationIdle", policy.GetSessionState(0));
  EXPECT_EQ("kStateDataOutputCompleted", policy.GetSessionState(13));
  EXPECT_EQ("Unknown", policy.GetSessionState(14));
  EXPECT_TRUE(logs.Contains("get invalid session state:14"));
  EXPECT_EQ("Thinking", policy.GetDialogState(3));
  EXPECT_EQ("Idle", policy.GetDialogState(-1));
  EXPECT_EQ("Unknown", policy.GetDialogState(4));
  EXPECT_TRUE(logs.Contains("get invalid dialog state:4"));
  EXPECT_EQ("SpeechRecognition", policy.GetSpeechState(4));
  EXPECT_EQ("Unknown", policy.GetSpeechState(5));
  EXPECT_TRUE(logs.Contains("get invalid speech state:5"));
}

}  // namespace
}  // namespace convsdk
