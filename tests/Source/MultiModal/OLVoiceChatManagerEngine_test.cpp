// The engine session and the bridge on the real engine API: the calls that need no service,
// and dialogs against the local dialog service over wss.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "VoiceChatManagerTestSupport.h"
#include "convsdk/engine/conversation.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/process_threads.h"
#include "support/stdout_capture.h"
#include "support/thread_switches.h"

namespace {

using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;

constexpr auto kDialogWait = std::chrono::seconds(60);

// Thread names the engine gives its threads (as the system keeps them, 15 characters).
const std::set<std::string>& EngineThreadNames() {
  static const std::set<std::string> names = {
      "conv_engine_thr", "audio_process_t", "conv_policy_thr", "abs_callback_th",
      "ws_int_pro_thre", "webSocketAgent",  "qsp_ping_thread", "qsp_async_close"};
  return names;
}

int EngineThreads() {
  int n = 0;
  for (const std::string& name : testing_support::ProcessThreadNames()) {
    n += EngineThreadNames().count(name) ? 1 : 0;
  }
  return n;
}

bool EngineThreadsGone() {
  return testing_support::WaitUntil([] { return EngineThreads() == 0; }, kDialogWait);
}

// --- without a service ---

TEST(OLVoiceChatManagerEngineTest, BridgeOnTheEngineApi) {
  auto bridge = NativeConversation::create();
  const char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(bridge->send_audio_data(bytes, 4), 57);
  EXPECT_EQ(bridge->get_version(), "");
  ASSERT_EQ(bridge->create_conversation(), 0);
  EXPECT_NE(bridge->conv_sdk(), nullptr);
  EXPECT_EQ(bridge->send_audio_data(bytes, 0), 53);
  EXPECT_EQ(bridge->send_ref_data(bytes, 0), 53);
  // No connected dialog yet: refused with the "no engine" code, not silently skipped.
  EXPECT_EQ(bridge->send_audio_data(bytes, 4), 57);
  EXPECT_EQ(bridge->interrupt(), 57);
  const std::string version = bridge->get_version();
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version, convsdk::Conversation::GetVersion());
  EXPECT_EQ(bridge->get_parameter("version"), version);
  EXPECT_EQ(bridge->get_parameter("keywords_list"), "");
  EXPECT_EQ(bridge->destroy_conversation(), 0);
  EXPECT_EQ(bridge->interrupt(), 57);
}

TEST(OLVoiceChatManagerEngineTest, EmptyApiKeyIsReportedAsVoiceChat54) {
  VoiceChatSettingsGuard settings;
  testing_support::TempDir resources;
  ASSERT_TRUE(platform::SetResourceDirectory(resources.path()));
  testing_support::ConsoleCapture console;
  auto manager = OLVoiceChatManager::create(std::string("wss://127.0.0.1:9/f3"),
                                            ChainMode::WebSocket, "app", "ws");
  RecordedCallbacks callbacks;
  callbacks.Attach(*manager);
  ASSERT_TRUE(manager->connect("", std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                               std::nullopt));
  DrainQueue(*manager);
  EXPECT_EQ(callbacks.Lines(),
            std::vector<std::string>{"failed VoiceChat.54 Connect failed (54 UnsupportedMode): "
                                     "the connect configuration has no \"apikey\" (the API key)"});
  EXPECT_EQ(console.Count("54"), 1);
}

// --- against the local dialog service ---

class OLVoiceChatManagerDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No on-device models: the folder is empty, echo cancelling and voice detection are off.
    ASSERT_TRUE(platform::SetResourceDirectory(resources_.path()));
    OLVoiceChatManager::wsUseInternalAEC = false;
    OLVoiceChatManager::wsUseInternalVAD = false;
    OLVoiceChatDebugger::shared().setIsCaching(true);
  }
  void TearDown() override {
    OLVoiceChatDebugger::shared().setIsCaching(false);
    EXPECT_TRUE(EngineThreadsGone()) << "engine threads left: " << EngineThreads();
    // Destroys finished on the pool are done, not only their threads gone.
    EXPECT_TRUE(testing_support::WaitUntil(
        [] { return NativeConversation::pendingDestroys() == 0; }, kDialogWait));
  }

  bool StartService(const std::string& script) {
    DialogServiceOptions options;
    options.script = script;
    service_ = std::make_unique<DialogService>(options);
    if (!service_->Start()) return false;
    service_->TrustCa();
    return true;
  }
  std::shared_ptr<OLVoiceChatManager> Make() {
    return OLVoiceChatManager::create(service_->Url(), ChainMode::WebSocket, "e2e-app",
                                      "e2e-workspace");
  }
  bool Connect(OLVoiceChatManager& manager, DialogMode mode) {
    MultiModalRequestParam params;
    params.upStream = MultiModalRequestParam::UpStream();
    params.downStream = MultiModalRequestParam::DownStream();
    params.downStream->sampleRate = 16000;
    return manager.connect(service_->api_key(), std::nullopt, mode, params, std::nullopt);
  }
  // No text the API layer or the engine wrote holds the key in the clear.
  void ExpectKeyNowhere(const std::string& engine_output) {
    const std::string key = service_->api_key();
    EXPECT_EQ(engine_output.find(key), std::string::npos);
    for (const std::string& line : console_.Lines())
      EXPECT_EQ(line.find(key), std::string::npos) << line;
    for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
      EXPECT_EQ(entry.message.find(key), std::string::npos) << entry.message;
    }
    OLVoiceChatDebugger::shared().flush();
    for (const std::string& line : OLVoiceChatDebugger::shared().logMessages()) {
      EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
  }

  VoiceChatSettingsGuard settings_;
  testing_support::TempDir resources_;
  testing_support::ConsoleCapture console_;
  std::unique_ptr<DialogService> service_;
};

TEST_F(OLVoiceChatManagerDialogTest, StartedThenAFatalTaskFailureDisconnectsAndIsReported) {
  ASSERT_TRUE(StartService(
      R"({"rules":[{"on":"start","do":[{"send":"Started"},{"send":"DialogStateChanged","state":"Listening"},)"
      R"({"delay_ms":300},{"fail":{"code":40000004,"message":"task failed here"}}]}]})"));
  testing_support::StdoutCapture engine_output;
  {
    auto manager = Make();
    RecordedCallbacks callbacks;
    callbacks.Attach(*manager);
    ASSERT_TRUE(Connect(*manager, DialogMode::duplex));
    ASSERT_TRUE(callbacks.WaitFor("failed VoiceChat.40000004"));
    ASSERT_TRUE(callbacks.WaitFor("started"));
    const auto lines = callbacks.Lines();
    const auto threads = callbacks.Threads();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "started" || lines[i].rfind("failed", 0) == 0) {
        EXPECT_EQ(threads[i], "abs_callback_th") << lines[i];
      }
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "state Listening"), lines.end());
    // The session disconnected by itself: the service saw the socket end.
    ASSERT_TRUE(testing_support::WaitForDialogRecord(
        *service_, [](const DialogRecord& r) { return r.Count("disconnect") >= 1; }, kDialogWait));
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      for (const LogEntry& entry : OLLogger::shared().getAllLogs()) {
        if (entry.message.rfind("disconnect finished: ", 0) == 0) return true;
      }
      return false;
    }));
    EXPECT_EQ(callbacks.Count("failed"), 1u);
    DrainQueue(*manager);  // released here, not by the queue's last task
  }
  ExpectKeyNowhere(engine_output.Stop());
}

bool LoggedSince(size_t from, const std::string& prefix) {
  const std::vector<LogEntry> logs = OLLogger::shared().getAllLogs();
  for (size_t i = std::min(from, logs.size()); i < logs.size(); ++i) {
    if (logs[i].message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(OLVoiceChatManagerDialogTest,
       TwoSessionsOneReleasedWhileTheOtherRunsTheOtherFromInsideACallback) {
  ASSERT_TRUE(StartService(""));
  testing_support::StdoutCapture engine_output;
  auto first = Make();
  RecordedCallbacks first_callbacks;
  first_callbacks.Attach(*first);
  ASSERT_TRUE(Connect(*first, DialogMode::duplex));
  ASSERT_TRUE(first_callbacks.WaitFor("started"));

  auto second = Make();
  RecordedCallbacks second_callbacks;
  second_callbacks.Attach(*second);
  ASSERT_TRUE(Connect(*second, DialogMode::duplex));
  ASSERT_TRUE(second_callbacks.WaitFor("started"));

  // The first goes while the second runs; the second still reaches the service.
  DrainQueue(*first);
  first.reset();
  second->sendHeartBeat();
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service_,
      [](const DialogRecord& r) {
        return r.CountHeartbeats(2) >= 1 && r.Count("disconnect", 1) >= 1;
      },
      kDialogWait));

  // The second's last reference drops inside one of its own callbacks.
  std::weak_ptr<OLVoiceChatManager> weak = second;
  auto holder = std::make_shared<std::shared_ptr<OLVoiceChatManager>>(std::move(second));
  (*holder)->onConvsationEvent = [holder](DialogEvent) { holder->reset(); };
  (*holder)->requestToRespond("prompt", "tell me something", std::nullopt);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return weak.expired(); }, kDialogWait));
  EXPECT_TRUE(EngineThreadsGone());
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service_, [](const DialogRecord& r) { return r.Count("disconnect", 2) >= 1; }, kDialogWait));
  ExpectKeyNowhere(engine_output.Stop());
}

// Frames pushed at real-time pace while the dialog listens: the session's queue runs each push
// on the host's thread and the engine thread runs the audio cycle and, with echo cancelling
// off, the send itself, so a frame wakes the engine thread alone (counted, not timed).
TEST_F(OLVoiceChatManagerDialogTest, APushedFrameWakesOnlyTheEngineThread) {
  ASSERT_TRUE(StartService(R"({"defaults":{"turn_bytes":100000000,"turn_frames":100000000}})"));
  auto manager = Make();
  RecordedCallbacks callbacks;
  callbacks.Attach(*manager);
  ASSERT_TRUE(Connect(*manager, DialogMode::duplex));
  ASSERT_TRUE(callbacks.WaitFor("started"));
  // The engine takes microphone audio once the service has opened the first turn; "started"
  // alone may come before that, and audio pushed then is dropped by design.
  ASSERT_TRUE(callbacks.WaitFor("state Listening"));
  constexpr int kSettle = 25, kCounted = 100;
  std::vector<uint8_t> frame(640);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 37) & 0xff);
  std::map<int, testing_support::ThreadSwitches> before;
  testing_support::UpstreamWindow window(*service_, frame.size(), 16);
  auto due = std::chrono::steady_clock::now();
  for (int i = 0; i < kSettle + kCounted; ++i) {
    if (i == kSettle) before = testing_support::ThreadSwitchesNow();
    std::this_thread::sleep_until(due += std::chrono::milliseconds(20));
    ASSERT_TRUE(window.BeforePush(static_cast<size_t>(i), kDialogWait)) << "frame " << i;
    manager->sendAudioData(frame.data(), static_cast<int32_t>(frame.size()));
  }
  const auto after = testing_support::ThreadSwitchesNow();
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      *service_,
      [](const DialogRecord& r) { return r.AudioBytes() >= (kSettle + kCounted) * 640u; },
      kDialogWait));
  const auto wakes = testing_support::WakeUpsPerFrame(before, after, kCounted);
  const std::string queue = std::string(OLVoiceChatManager::kQueueLabel).substr(0, 15);
  for (const std::string& name : {std::string("conv_engine_thr"), std::string("audio_process_t"), queue}) {
    const auto it = wakes.find(name);
    // Every thread counted is there, so no bound below holds for a thread that is missing.
    ASSERT_NE(it, wakes.end()) << name;
    std::printf("[ figures ] %-16s %.2f wake-ups per pushed frame\n", name.c_str(), it->second);
  }
  // The frames woke the engine thread. How often is not bounded from below: a thread that
  // falls behind on a loaded machine takes several frames per wake-up.
  EXPECT_GT(wakes.at("conv_engine_thr"), 0.0);
  EXPECT_LT(wakes.at("audio_process_t"), 0.5);
  EXPECT_LT(wakes.at(queue), 0.5);
  manager->disconnect();
  DrainQueue(*manager);
}

// Bursts of frames from the host's thread race the engine thread's audio cycles (a push runs
// on the host's thread while the engine thread runs the cycle of the one before), and a second
// host thread pushes reference audio meanwhile, so the session's queue is sometimes idle
// (the push runs at once) and sometimes busy (it is queued). Every byte reaches the service,
// in the order pushed. Each burst is waited for at the service: counted, not timed.
TEST_F(OLVoiceChatManagerDialogTest, PushesRacingTheEngineThreadReachTheServiceWholeAndInOrder) {
  testing_support::TempDir upstream;
  DialogServiceOptions options;
  options.turn_bytes = 0;  // one open turn for all the frames
  options.turn_frames = 0;
  options.extra_args = {"--speech-detection", "asked", "--upstream-dir", upstream.path()};
  service_ = std::make_unique<DialogService>(options);
  ASSERT_TRUE(service_->Start());
  service_->TrustCa();
  auto manager = Make();
  RecordedCallbacks callbacks;
  callbacks.Attach(*manager);
  ASSERT_TRUE(Connect(*manager, DialogMode::duplex));
  ASSERT_TRUE(callbacks.WaitFor("started"));
  ASSERT_TRUE(callbacks.WaitFor("state Listening"));

  constexpr int kBursts = 40, kBurstFrames = 10, kFrameBytes = 640;
  // Each frame's samples differ from every other frame's, so a lost, doubled or swapped
  // frame changes the bytes the service saved.
  auto frame_of = [](int n) {
    std::vector<uint8_t> f(kFrameBytes);
    for (int i = 0; i < kFrameBytes / 2; ++i) {
      const int16_t sample = static_cast<int16_t>(((n * 331 + i * 29) % 16000) - 8000);
      f[2 * i] = static_cast<uint8_t>(sample & 0xff);
      f[2 * i + 1] = static_cast<uint8_t>((sample >> 8) & 0xff);
    }
    return f;
  };
  // One reference frame per microphone frame, pushed as soon as that frame is.
  std::atomic<int> pushed{0};
  std::atomic<bool> done{false};
  std::thread reference([&] {
    const std::vector<uint8_t> ref(kFrameBytes, 0x11);
    int sent = 0;
    while (!done.load()) {
      if (sent < pushed.load()) {
        manager->sendRefData(ref.data(), kFrameBytes);
        ++sent;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::string expected;
  for (int b = 0; b < kBursts; ++b) {
    for (int k = 0; k < kBurstFrames; ++k) {
      const std::vector<uint8_t> f = frame_of(b * kBurstFrames + k);
      manager->sendAudioData(f.data(), kFrameBytes);
      pushed.fetch_add(1);
      expected.append(reinterpret_cast<const char*>(f.data()), f.size());
    }
    // The next burst starts once this one is at the service: the engine never holds more
    // than one burst, far below what its rings keep.
    const size_t want = expected.size();
    if (!testing_support::WaitForDialogRecord(
            *service_, [want](const DialogRecord& r) { return r.AudioBytes() >= want; },
            kDialogWait)) {
      ADD_FAILURE() << "burst " << b << " did not reach the service";
      break;
    }
  }
  done.store(true);
  reference.join();
  // The service notes a frame in its record just before it saves it.
  const std::string saved = upstream.path() + "/upstream_1.bin";
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return testing_support::ReadFile(saved).size() >= expected.size(); }, kDialogWait));
  const std::string got = testing_support::ReadFile(saved);
  ASSERT_EQ(got.size(), expected.size());
  size_t first_difference = 0;
  while (first_difference < got.size() && got[first_difference] == expected[first_difference]) {
    ++first_difference;
  }
  EXPECT_EQ(first_difference, expected.size())
      << "first wrong byte in frame " << first_difference / kFrameBytes;
  manager->disconnect();
  DrainQueue(*manager);
}

TEST_F(OLVoiceChatManagerDialogTest, AudioFromTheHostWhileEventsArriveAndADisconnectRuns) {
  ASSERT_TRUE(StartService(R"({"defaults":{"turn_bytes":6400}})"));
  testing_support::StdoutCapture engine_output;
  auto manager = Make();
  RecordedCallbacks callbacks;
  callbacks.Attach(*manager);
  ASSERT_TRUE(Connect(*manager, DialogMode::duplex));
  ASSERT_TRUE(callbacks.WaitFor("started"));

  std::vector<uint8_t> frame(640);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 37) & 0xff);
  const size_t logs_before = OLLogger::shared().getAllLogs().size();
  bool disconnect_queued = false;
  const auto deadline = std::chrono::steady_clock::now() + kDialogWait;
  // Push until the answer has arrived, then disconnect and go on pushing until it is done.
  while (std::chrono::steady_clock::now() < deadline) {
    manager->sendAudioData(frame.data(), static_cast<int32_t>(frame.size()));
    manager->sendRefData(frame.data(), static_cast<int32_t>(frame.size()));
    frame[0]++;
    if (!disconnect_queued && callbacks.Count("synthesized") >= 3) {
      manager->disconnect();
      disconnect_queued = true;
    }
    if (disconnect_queued && LoggedSince(logs_before, "disconnect finished: ")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(disconnect_queued);
  EXPECT_TRUE(LoggedSince(logs_before, "disconnect finished: "));
  EXPECT_GE(callbacks.Count("event SpeechStarted"), 1u);
  DrainQueue(*manager);
  manager.reset();
  ExpectKeyNowhere(engine_output.Stop());
}

}  // namespace
