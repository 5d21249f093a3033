/*
 * Runs a Conversation through creation, connect, use and teardown, and checks the return codes,
 * the events, the log lines and the number of threads left in the process. Where an
 * EngineDoublesScope is open, scripted policies and protocols replace the real ones and count how
 * often they are made, stopped and destroyed. The harder cases reach the instance from a second
 * thread or from inside its own callbacks, where a teardown could otherwise wait for itself. Sinks
 * are locals handed over as raw user data, so they have to outlive the conversation that reports
 * to them.
 */
#include "convsdk/engine/conversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"
#include "support/engine_doubles.h"

namespace {

using convsdk::Conversation;
using convsdk::ConvEvent;
using testing_support::EngineDoublesScope;
using testing_support::EventSink;
using testing_support::MakeConnectJson;

// Time limit passed to the waits on events, gates and thread counts, so that a stuck engine ends
// in a failed check instead of a hanging run.
constexpr int kLong = 20000;

// Log lines a host log callback received, with their user data.
struct LogSink {
  // Guards both vectors: lines can arrive on an engine thread while the test thread is searching
  // them.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Filled together with lines, so users[i] is the pointer that came with lines[i].
  std::vector<void*> users;
  // Target() takes precedence over the user data because a conversation created with null user
  // data passes its own address here, and casting that address to a LogSink would corrupt memory.
  static void OnLog(convsdk::ConvLogLevel, const char* line, void* user_data) {
    LogSink* sink = Target() != nullptr ? Target() : static_cast<LogSink*>(user_data);
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->lines.emplace_back(line);
    sink->users.push_back(user_data);
  }
  // Returns a reference to the static pointer, so callers set the target by assigning to the call.
  // It points at a local of the running test and has to be cleared before the next one.
  static LogSink*& Target() {
    static LogSink* target = nullptr;
    return target;
  }
  // Matches a substring anywhere in a line, so callers need not know what the logger puts around
  // the text.
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Supplies the thread count taken before the test body as the yardstick for leaks, and resets the
// static sink targets afterwards.
class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError);
    // Has to be taken before the test creates anything; a later reading would already include the
    // engine's own threads and hide a leak.
    baseline_threads_ = testing_support::BaselineThreadCount();
  }
  // GoogleTest also runs this after a failed ASSERT has left the body early, so a pointer to a
  // dead stack sink cannot leak into the next test.
  void TearDown() override {
    EventSink::Target() = nullptr;
    LogSink::Target() = nullptr;
  }
  int baseline_threads_ = 0;
};

// A hundred full life cycles in one process. A single thread left over by a round already fails
// that round, which points at the first bad cycle instead of a total at the end.
TEST_F(ConversationTest, CreateConnectDisconnectDestroyRepeatsWithoutLeavingAThread) {
  EngineDoublesScope doubles;
  for (int i = 0; i < 100; ++i) {
    // A new sink per round keeps the event count at one; a shared sink would hold i + 1 start
    // events.
    EventSink sink;
    Conversation* conv = Conversation::CreateConversation(&EventSink::OnEvent, nullptr, &sink);
    ASSERT_NE(nullptr, conv);
    ASSERT_EQ(0, conv->Connect(MakeConnectJson().c_str())) << "round " << i;
    EXPECT_EQ(1, conv->GetState(convsdk::kConnectionState));
    ASSERT_EQ(0, conv->Disconnect()) << "round " << i;
    ASSERT_EQ(0, conv->DestroyConversation()) << "round " << i;
    // Waits instead of comparing at once, because a finished thread may take a moment to drop out
    // of the process's count.
    ASSERT_TRUE(testing_support::WaitForThreadCount(baseline_threads_, kLong))
        << "round " << i << ": " << testing_support::CountProcessThreads() << " threads";
    // Checked after teardown, when a duplicate start event delivered late would have arrived too.
    EXPECT_EQ(1u, sink.OfType(ConvEvent::kConversationStarted).size());
  }
  // One policy and one protocol per round, so 100 of each must be gone; fewer would mean that
  // teardown kept an engine's part alive.
  EXPECT_EQ(100, doubles.script().policies_destroyed.load());
  EXPECT_EQ(100, doubles.script().protocols_destroyed.load());
}

// Leaves out Disconnect on purpose: destroying has to stop the protocol by itself, and exactly
// once.
TEST_F(ConversationTest, DestroyWhileConnectedTearsTheEngineDown) {
  EngineDoublesScope doubles;
  EventSink sink;
  Conversation* conv = Conversation::CreateConversation(&EventSink::OnEvent, nullptr, &sink);
  ASSERT_EQ(0, conv->Connect(MakeConnectJson().c_str()));
  EXPECT_EQ(0, conv->DestroyConversation());
  EXPECT_TRUE(testing_support::WaitForThreadCount(baseline_threads_, kLong));
  EXPECT_EQ(1, doubles.script().Count("protocol.Stop"));
}

// With null user data the instance passes its own address to both callbacks, which lets a host
// tell instances apart. The sinks therefore have to be found through their static targets.
TEST_F(ConversationTest, NullUserDataReachesBothCallbacksAsTheInstanceAddress) {
  EngineDoublesScope doubles;
  EventSink events;
  LogSink logs;
  // Both targets are set before creation, since a callback without a target would treat the
  // conversation's address as a sink.
  EventSink::Target() = &events;
  LogSink::Target() = &logs;
  Conversation* conv = Conversation::CreateConversation(&EventSink::OnEvent, &LogSink::OnLog, nullptr);
  ASSERT_EQ(0, conv->Connect(MakeConnectJson().c_str()));
  ASSERT_TRUE(events.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  EXPECT_EQ(static_cast<void*>(conv), events.OfType(ConvEvent::kConversationStarted)[0].user_data);
  {
    // The inner block ends before DestroyConversation: a log line written during the teardown
    // would lock this non-recursive mutex again through OnLog.
    std::lock_guard<std::mutex> lock(logs.mutex);
    ASSERT_FALSE(logs.users.empty());
    for (void* user : logs.users) EXPECT_EQ(static_cast<void*>(conv), user);
  }
  EXPECT_EQ(0, conv->DestroyConversation());
}

// Holds one instance inside Connect and tries to destroy another. The refusal has to be a plain
// return code that leaves the second instance intact, shown by connecting and destroying it
// afterwards.
TEST_F(ConversationTest, DestroyDuringAnotherInstancesSlowConnectReturns66AndStaysUsable) {
  EngineDoublesScope doubles;
  EventSink sink_a;
  EventSink sink_b;
  Conversation* slow = Conversation::CreateConversation(&EventSink::OnEvent, nullptr, &sink_a);
  Conversation* other = Conversation::CreateConversation(&EventSink::OnEvent, nullptr, &sink_b);
  testing_support::Gate& gate = doubles.script().GateFor("protocol.Connect");
  // Closed before the thread starts, otherwise the connect could run past the gate and there would
  // be nothing in progress to collide with.
  gate.Close();
  // Starts at -1 so that the later 0 can come only from a Connect that returned success.
  std::atomic<int> slow_result{-1};
  std::thread connecting([&] { slow_result.store(slow->Connect(MakeConnectJson().c_str())); });
  // Once a waiter stands at the gate, the other thread is known to be inside Connect; without this
  // wait the destroy could run first and succeed.
  ASSERT_TRUE(gate.WaitForWaiters(1, kLong));
  EXPECT_EQ(convsdk::kConnectInProgress, other->DestroyConversation());
  // Still usable.
  EXPECT_EQ(0, other->GetState(convsdk::kDialogState));
  // Has to come before join, because the connecting thread cannot finish while the gate is closed.
  gate.Open();
  connecting.join();
  EXPECT_EQ(0, slow_result.load());
  EXPECT_EQ(0, other->Connect(MakeConnectJson().c_str()));
  EXPECT_EQ(0, other->DestroyConversation());
  EXPECT_EQ(0, slow->DestroyConversation());
  EXPECT_TRUE(testing_support::WaitForThreadCount(baseline_threads_, kLong));
}

// Pins the order of the checks on an instance that has never connected: bad arguments are reported
// first, then the missing engine. Disconnect and GetState answer 0 even so.
TEST_F(ConversationTest, ArgumentChecksAndCallsWithoutAnEngine) {
  testing_support::ConvLogCollector logs;
  Conversation* conv = Conversation::CreateConversation(nullptr, nullptr, nullptr);
  const unsigned char audio[4] = {0};
  EXPECT_EQ(convsdk::kInvalidParameters, conv->SendAudioData(nullptr, 4, convsdk::kEncoderTypePcm, 0));
  EXPECT_EQ(convsdk::kInvalidParameters, conv->SendAudioData(audio, 0, convsdk::kEncoderTypePcm, 0));
  EXPECT_EQ(convsdk::kInvalidParameters, conv->SendRefData(nullptr, 4, 0));
  // 1 + 2147483647 = 2147483648, one more than a signed 32-bit length can hold. The array has four
  // bytes, so the call has to be refused before any audio is read.
  EXPECT_EQ(convsdk::kInvalidParameters,
            conv->SendAudioData(audio, 1UL + static_cast<unsigned long>(INT32_MAX),
                                convsdk::kEncoderTypePcm, 0));
  // Shows that the bad SendAudioData calls above stopped at the argument check and did not get as
  // far as the engine check.
  EXPECT_FALSE(logs.Contains("ConvEngine is not created, skip SendAudioData."));
  // No engine, no dialog: the dialog calls say so (57) instead of reporting success.
  EXPECT_EQ(convsdk::kUninitialized, conv->SendAudioData(audio, 4, convsdk::kEncoderTypePcm, 0));
  EXPECT_TRUE(logs.Contains("ConvEngine is not created, skip SendAudioData."));
  // No engine: checked before the text.
  EXPECT_EQ(convsdk::kUninitialized, conv->SendResponseData(nullptr));
  EXPECT_EQ(0, conv->Disconnect());
  EXPECT_EQ(convsdk::kUninitialized, conv->Interrupt());
  EXPECT_EQ(0, conv->GetState(convsdk::kDialogState));
  EXPECT_EQ(convsdk::kUninitialized, conv->SetAction(convsdk::kPlayerStopped, audio, 100));
  EXPECT_EQ(convsdk::kUninitialized, conv->UpdateMessage("{}"));
  // The keyword list comes from the engine, so null here means that there is none. Later tests use
  // this call as a probe for whether an engine exists.
  EXPECT_EQ(nullptr, conv->GetParameter("keywords_list"));
  EXPECT_STREQ(Conversation::GetVersion(), conv->GetParameter("version"));
  EXPECT_STREQ("02E", conv->GetParameter("app_code"));
  // Names have to match as a whole; a prefix comparison would accept this one as "version".
  EXPECT_EQ(nullptr, conv->GetParameter("versionX"));
  // Compares the pointers, not the characters: repeated calls must hand out the same string.
  EXPECT_EQ(Conversation::GetVersion(), Conversation::GetVersion());
  EXPECT_EQ(convsdk::kInvalidParameters, conv->Connect(nullptr));
  // 21 is no named action, so it is logged by number and as Unknown, and the call still ends in
  // the missing-engine code 57.
  EXPECT_EQ(convsdk::kUninitialized, conv->SetAction(static_cast<convsdk::ConvAction>(21), nullptr, 0));
  EXPECT_TRUE(logs.Contains("get invalid conversation action:21"));
  EXPECT_TRUE(logs.Contains("SetAction Unknown done with ret 57."));
  EXPECT_EQ(convsdk::kUninitialized, conv->SetAction(convsdk::kVoiceTimeout, nullptr, 0));
  EXPECT_TRUE(logs.Contains("SetAction VoiceTimeout done"));
  EXPECT_EQ(0, conv->DestroyConversation());
}

// An unknown mode is refused before anything is built: no policy is made and the engine probe
// stays null.
TEST_F(ConversationTest, RefusedConfigurationCreatesNoEngine) {
  EngineDoublesScope doubles;
  Conversation* conv = Conversation::CreateConversation(nullptr, nullptr, nullptr);
  std::string json = MakeConnectJson(7, 0);
  EXPECT_EQ(convsdk::kInvalidMode, conv->Connect(json.c_str()));
  EXPECT_EQ(0, doubles.script().policies_made.load());
  EXPECT_EQ(nullptr, conv->GetParameter("keywords_list"));  // still no engine
  EXPECT_EQ(0, conv->DestroyConversation());
}

// The policy counter tells a refusal from a rebuild: it stays at 1 after the second Connect and
// reaches 2 only after a Disconnect and a new Connect.
TEST_F(ConversationTest, SecondConnectIsRefusedUntilDisconnect) {
  EngineDoublesScope doubles;
  Conversation* conv = Conversation::CreateConversation(nullptr, nullptr, nullptr);
  ASSERT_EQ(0, conv->Connect(MakeConnectJson().c_str()));
  EXPECT_EQ(convsdk::kAlreadyInvoked, conv->Connect(MakeConnectJson().c_str()));
  EXPECT_EQ(1, doubles.script().policies_made.load());
  EXPECT_EQ(0, conv->Disconnect());
  EXPECT_EQ(0, conv->Connect(MakeConnectJson().c_str()));
  EXPECT_EQ(2, doubles.script().policies_made.load());
  EXPECT_STREQ(R"({"word_list":[{"activation":true,"name":"hello","type":"wakeup"}]})",
               conv->GetParameter("keywords_list"));
  EXPECT_EQ(0, conv->DestroyConversation());
}

// Unlike an unknown mode, a known mode with an unsupported chain fails after the engine has been
// created. The engine stays behind, yet it does not count as connected, so the next Connect is
// accepted without a Disconnect.
TEST_F(ConversationTest, ConnectWithAnUnsupportedChainKeepsTheEngineUntilDisconnect) {
  EngineDoublesScope doubles;
  Conversation* conv = Conversation::CreateConversation(nullptr, nullptr, nullptr);
  EXPECT_EQ(convsdk::kUnsupportedMode, conv->Connect(MakeConnectJson(3, 1).c_str()));
  EXPECT_NE(nullptr, conv->GetParameter("keywords_list"));  // an engine exists
  EXPECT_EQ(0, conv->Connect(MakeConnectJson().c_str()));  // replaces it
  EXPECT_EQ(0, conv->DestroyConversation());
  EXPECT_TRUE(testing_support::WaitForThreadCount(baseline_threads_, kLong));
}

// A teardown that waits for the thread delivering the event can never finish when that same thread
// asks for it. Disconnect, DestroyConversation and Connect therefore have to refuse inside the
// callback, while SetAction goes through.
TEST_F(ConversationTest, EventCallbackCallingTeardownGets55WithoutHanging) {
  EngineDoublesScope doubles;
  EventSink sink;
  Conversation* conv = Conversation::CreateConversation(&EventSink::OnEvent, nullptr, &sink);
  std::atomic<int> disconnect{-1};
  std::atomic<int> destroy{-1};
  std::atomic<int> connect{-1};
  std::atomic<int> action{-1};
  sink.SetHook([&](const EventSink::Seen& seen) {
    // Other event types reach the hook as well; reacting to the start event alone keeps the stored
    // codes tied to a connected engine.
    if (seen.type != ConvEvent::kConversationStarted) return;
    disconnect.store(conv->Disconnect());
    destroy.store(conv->DestroyConversation());
    connect.store(conv->Connect(MakeConnectJson().c_str()));
    action.store(conv->SetAction(convsdk::kPlayerStopped, nullptr, 0));
  });
  ASSERT_EQ(0, conv->Connect(MakeConnectJson().c_str()));
  ASSERT_TRUE(sink.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  EXPECT_EQ(convsdk::kInvalidState, disconnect.load());
  EXPECT_EQ(convsdk::kInvalidState, destroy.load());
  EXPECT_EQ(convsdk::kInvalidState, connect.load());
  EXPECT_EQ(0, action.load());  // ordinary calls still work from the callback
  // The hook refers to locals of this test and would call into the instance again, so it is
  // removed before the real teardown.
  sink.SetHook(nullptr);
  EXPECT_EQ(0, conv->DestroyConversation());
}

// Sets up a lock cycle: Disconnect holds the instance while it waits for the callback to end, and
// the callback calls a method that needs the same instance. The test passes if both calls return.
TEST_F(ConversationTest, CallbackWaitingForTheInstanceLockDuringDisconnectDoesNotDeadlock) {
  EngineDoublesScope doubles;
  EventSink sink;
  Conversation* conv = Conversation::CreateConversation(&EventSink::OnEvent, nullptr, &sink);
  std::atomic<bool> disconnecting{false};
  std::atomic<int> action{-1};
  sink.SetHook([&](const EventSink::Seen& seen) {
    if (seen.type != ConvEvent::kConversationStarted) return;
    while (!disconnecting.load()) std::this_thread::yield();
    // Give Disconnect the instance lock first, as a host tapping "stop" would.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    action.store(conv->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));
  });
  // Connect has to return while the hook may still be spinning, because the flag that releases the
  // hook is set only on the next line.
  ASSERT_EQ(0, conv->Connect(MakeConnectJson().c_str()));
  disconnecting.store(true);
  EXPECT_EQ(0, conv->Disconnect());
  // Either the call ran before the teardown took the lock, or it was refused (55 by the
  // engine, 57 once the engine is gone).
  EXPECT_TRUE(action.load() == 0 || action.load() == convsdk::kInvalidState ||
              action.load() == convsdk::kUninitialized)
      << action.load();
  EXPECT_EQ(0, conv->DestroyConversation());
  EXPECT_TRUE(testing_support::WaitForThreadCount(baseline_threads_, kLong));
}

// A log callback can run on the engine's own thread, so it falls under the same teardown rule as
// an event callback. Once the refusal is stored, the callback tries UpdateMessage too, and that is
// expected to be refused with the same code.
TEST_F(ConversationTest, LogCallbackOnTheEngineThreadCallingDisconnectGets55) {
  EngineDoublesScope doubles;
  struct Probe {
    std::atomic<Conversation*> conv{nullptr};
    std::atomic<int> result{-1};
    std::atomic<int> locked_call{-1};
  };
  // Static because the callback is a plain function pointer: a lambda that captured a local could
  // not be converted to one.
  static Probe probe;
  // The static keeps its value when the test is repeated in one process, and an old result would
  // switch the probe off.
  probe.result.store(-1);
  auto on_log = [](convsdk::ConvLogLevel, const char*, void*) {
    Conversation* conv = probe.conv.load();
    // Does nothing until the instance has been published, nor once a result is stored, so later
    // lines do not overwrite the answer.
    if (conv == nullptr || probe.result.load() != -1) return;
    // Lines are also logged from the test's own thread, where Disconnect would be legitimate. The
    // name has 15 characters, the most that Linux keeps for a thread.
    if (testing_support::CurrentThreadName() != "conv_engine_thr") return;
    probe.result.store(conv->Disconnect());
    probe.locked_call.store(conv->UpdateMessage("{}"));
  };
  Conversation* conv = Conversation::CreateConversation(nullptr, on_log, nullptr);
  // Published before Connect, so that the engine thread's first lines already find it.
  probe.conv.store(conv);
  ASSERT_EQ(0, conv->Connect(MakeConnectJson().c_str()));
  EXPECT_EQ(convsdk::kInvalidState, probe.result.load());
  EXPECT_EQ(convsdk::kInvalidState, probe.locked_call.load());
  // Withdrawn first, so that lines logged during destruction no longer lead to calls on the
  // instance.
  probe.conv.store(nullptr);
  EXPECT_EQ(0, conv->DestroyConversation());
}

// The log hook is shared by the whole process. An instance may clear it on destruction only if the
// hook is still its own, otherwise destroying the older instance would silence the newer one.
TEST_F(ConversationTest, DestroyUnregistersItsLogCallback) {
  LogSink first;
  Conversation* a = Conversation::CreateConversation(nullptr, &LogSink::OnLog, &first);
  LogSink second;
  Conversation* b = Conversation::CreateConversation(nullptr, &LogSink::OnLog, &second);
  // Only the instance registered last receives lines; destroying the other changes nothing.
  EXPECT_EQ(0, a->DestroyConversation());
  convsdk::logsdk::Log::i("Test", __LINE__, "line for the second");
  EXPECT_TRUE(second.Contains("line for the second"));
  EXPECT_FALSE(first.Contains("line for the second"));
  EXPECT_EQ(0, b->DestroyConversation());
  convsdk::logsdk::Log::i("Test", __LINE__, "line after destroy");
  EXPECT_FALSE(second.Contains("line after destroy"));
  // With the last owner gone the hook itself is null, so no later line can reach a dead sink.
  EXPECT_EQ(nullptr, convsdk::logsdk::Log::log_method.load());
}

// GetState and SetAction have to be callable from another thread at any point of 20 connect and
// disconnect rounds. Their results are ignored, as they depend on how far the other thread has
// got.
TEST_F(ConversationTest, LockFreeCallsRunDuringConnectAndDisconnect) {
  EngineDoublesScope doubles;
  Conversation* conv = Conversation::CreateConversation(nullptr, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::thread reader([&] {
    int i = 0;
    // Cycles through states 0 to 5 and actions 0 to 3; for example, i = 7 asks for state 1 and
    // sends action 3.
    while (!stop.load()) {
      (void)conv->GetState(static_cast<convsdk::StateType>(i % 6));
      (void)conv->SetAction(static_cast<convsdk::ConvAction>(i % 4), nullptr, 0);
      ++i;
      calls.fetch_add(1);
    }
  });
  // A failed round must not leave the reader joinable: that would abort the whole program.
  auto stop_reader = [&] {
    stop.store(true);
    // The check makes a second call harmless, since joining a thread twice throws.
    if (reader.joinable()) reader.join();
  };
  for (int round = 0; round < 20; ++round) {
    const int connected = conv->Connect(MakeConnectJson().c_str());
    const int disconnected = conv->Disconnect();
    if (connected != 0 || disconnected != 0) {
      // The reader has to stop before the instance is destroyed, because it keeps calling into it.
      stop_reader();
      (void)conv->DestroyConversation();
      FAIL() << "round " << round << ": connect " << connected << ", disconnect " << disconnected;
    }
  }
  stop_reader();
  // Proves that the reader did run; without a call the rounds would have tested nothing.
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(0, conv->DestroyConversation());
  EXPECT_TRUE(testing_support::WaitForThreadCount(baseline_threads_, kLong));
}

}  // namespace

namespace {

// Whatever an unusable set-up makes Connect return, the host can name it: the audio
// components that cannot be made and a service that cannot be reached answer codes of the
// code-text table, never "Unknown".
TEST_F(ConversationTest, FailedConnectReturnsACodeWithAText) {
  // Adjacent raw strings join into one JSON text per entry. The sets switch off more on-device
  // modules step by step, so that Connect fails at a different stage, and the loopback URL keeps
  // the outcome free of any outside service.
  const char* const configs[] = {
      // default audio modules (on-device detector and echo canceller)
      R"({"mode":"duplex","url":"wss://127.0.0.1:9/f3","apikey":"sk-x","app_id":"a",)"
      R"("workspace_id":"w","recv_timeout":500})",
      // echo canceller only
      R"({"mode":"duplex","url":"wss://127.0.0.1:9/f3","apikey":"sk-x","app_id":"a",)"
      R"("workspace_id":"w","recv_timeout":500,)"
      R"("voice_activity_detection_attributes":{"enable_vad_module":false}})",
      // nothing on the device: the unreachable service
      R"({"mode":"duplex","url":"wss://127.0.0.1:9/f3","apikey":"sk-x","app_id":"a",)"
      R"("workspace_id":"w","recv_timeout":500,)"
      R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
      R"("voice_activity_detection_attributes":{"enable_vad_module":false}})",
  };
  for (const char* config : configs) {
    Conversation* conv = Conversation::CreateConversation(nullptr, nullptr, nullptr);
    const int ret = conv->Connect(config);
    EXPECT_NE(ret, 0) << config;
    // "Unknown" is the text for a code missing from the table, so this catches an internal code
    // that leaks out of Connect.
    EXPECT_STRNE(convsdk::GetConvResultCodeText(ret), "Unknown") << ret << " for " << config;
    // Disconnect has to answer 0 after a failed Connect, whether or not that attempt left an
    // engine behind.
    EXPECT_EQ(0, conv->Disconnect());
    EXPECT_EQ(0, conv->DestroyConversation());
  }
}

}  // namespace
