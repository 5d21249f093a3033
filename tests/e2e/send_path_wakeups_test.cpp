// Thread wake-ups of a default dialog's send path (the engine's own echo canceller, PCM
// upstream over wss to the local dialog service) while the host pushes one 20 ms frame every
// 20 ms into an open turn. Counted, not timed (support/thread_switches.h): a thread woken for
// every frame shows about one wake-up per frame.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/dialog_host.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/e2e_config.h"
#include "support/e2e_dialog_host.h"
#include "support/temp_dir.h"
#include "support/thread_switches.h"

namespace {

using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;
using testing_support::E2eDialogHost;
using testing_support::TempDir;

constexpr auto kWait = std::chrono::seconds(60);
constexpr size_t kFrameBytes = 640;  // 20 ms at 16 kHz
constexpr int kSettleFrames = 25;
constexpr int kCountedFrames = 100;
enum { kListening = 1 };

// The threads a pushed frame passes on its way to the socket (names as the system keeps them).
const char* const kSendPathThreads[] = {"conv_engine_thr", "audio_process_t", "aec_worker"};

TEST(SendPathWakeUpsTest, APushedFrameWakesAtMostTwoThreadsOnTheWayToTheSocket) {
  TempDir workspace;
  // The engine's echo canceller needs the residual-echo model the build trained.
  ASSERT_TRUE(testing_support::WriteFile(
      workspace.File("mindaes.bin"),
      testing_support::ReadFile(std::string(AES_TRAINED_RESOURCES) + "/mindaes.bin")));
  DialogServiceOptions options;
  options.turn_bytes = 0;  // the turn stays open while the frames are counted
  options.turn_frames = 0;
  options.extra_args = {"--speech-detection", "asked"};
  DialogService service(options);
  ASSERT_TRUE(service.Start());
  service.TrustCa();
  const std::string json =
      testing_support::E2eConfig(testing_support::E2eSettings(service.Url(), service.api_key()),
                                 workspace.path(), {/*echo_cancelling=*/true, false});

  E2eDialogHost host;
  ASSERT_EQ(host.Connect(json), 0) << host.LogText();
  ASSERT_TRUE(host.WaitUntil(
      [&] {
        const std::vector<int> states = host.DialogStates();
        return !states.empty() && states.back() == kListening;
      },
      kWait));
  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 29) & 0xff);
  ASSERT_EQ(host.Begin(std::vector<uint8_t>(2 * kFrameBytes, 0)), 0);
  // Real-time pacing only shapes the load; nothing below depends on how long anything took.
  auto due = std::chrono::steady_clock::now();
  std::map<int, testing_support::ThreadSwitches> before;
  testing_support::UpstreamWindow window(service, kFrameBytes, 16);
  for (int i = 0; i < kSettleFrames + kCountedFrames; ++i) {
    if (i == kSettleFrames) before = testing_support::ThreadSwitchesNow();
    std::this_thread::sleep_until(due += std::chrono::milliseconds(20));
    ASSERT_TRUE(window.BeforePush(static_cast<size_t>(i), kWait)) << "frame " << i;
    ASSERT_EQ(host.Push(frame), 0);
  }
  const auto after = testing_support::ThreadSwitchesNow();
  // The counted frames reached the service.
  ASSERT_TRUE(testing_support::WaitForDialogRecord(
      service,
      [](const DialogRecord& r) {
        return r.AudioBytes() >= (kSettleFrames + kCountedFrames) * kFrameBytes;
      },
      kWait));

  int woken_per_frame = 0;
  double path_wakes = 0, process_wakes = 0;
  const auto wakes = testing_support::WakeUpsPerFrame(before, after, kCountedFrames);
  for (const auto& [name, per_frame] : wakes) {
    process_wakes += per_frame;
    bool on_path = false;
    for (const char* path : kSendPathThreads) on_path |= name == path;
    if (!on_path) continue;
    std::printf("[ figures ] %-16s %.2f wake-ups per pushed frame\n", name.c_str(), per_frame);
    path_wakes += per_frame;
    // A thread that slept between most frames is woken by the frames.
    if (per_frame >= 0.5) ++woken_per_frame;
  }
  std::printf("[ figures ] send path: %d threads woken per frame, %.2f wake-ups per frame\n",
              woken_per_frame, path_wakes);
  std::printf("[ figures ] whole process: %.0f wake-ups per second of pushed audio\n",
              process_wakes / 0.02);
  EXPECT_LE(woken_per_frame, 2);
}

}  // namespace
