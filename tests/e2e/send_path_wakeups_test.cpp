// Thread wake-ups of a default dialog (the engine's own echo canceller, PCM upstream over wss
// to the local dialog service) while the host pushes one 20 ms frame every 20 ms into an open
// turn. Counted, not timed (support/thread_switches.h): a thread woken for every frame shows
// about one wake-up per frame.

#include <gtest/gtest.h>

#include <algorithm>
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
constexpr size_t kRefFrameBytes = 640;  // 20 ms at 16 kHz, the playback rate of E2eSettings
enum { kListening = 1 };

// The threads a pushed frame passes on its way to the socket (names as the system keeps them).
const char* const kSendPathThreads[] = {"conv_engine_thr", "audio_process_t", "aec_worker"};

// Wake-ups per pushed frame of each thread (by the name the system keeps), over
// kCountedFrames frames pushed in real time into an open turn of a dialog with the engine's
// echo canceller. `members` go into the connect configuration; with `reference` each frame
// comes with its 20 ms of playback reference, pushed just before it.
class PacedDialog {
 public:
  bool Run(const std::string& members, bool reference) {
    TempDir workspace;
    // The engine's echo canceller needs the residual-echo model the build trained.
    EXPECT_TRUE(testing_support::WriteFile(
        workspace.File("mindaes.bin"),
        testing_support::ReadFile(std::string(AES_TRAINED_RESOURCES) + "/mindaes.bin")));
    DialogServiceOptions options;
    options.turn_bytes = 0;  // the turn stays open while the frames are counted
    options.turn_frames = 0;
    options.extra_args = {"--speech-detection", "asked"};
    DialogService service(options);
    if (!service.Start()) return false;
    service.TrustCa();
    const std::string json = testing_support::E2eConfig(
        testing_support::E2eSettings(service.Url(), service.api_key()), workspace.path(),
        {/*echo_cancelling=*/true, false}, members);

    E2eDialogHost host;
    if (host.Connect(json) != 0) {
      ADD_FAILURE() << host.LogText();
      return false;
    }
    if (!host.WaitUntil(
            [&] {
              const std::vector<int> states = host.DialogStates();
              return !states.empty() && states.back() == kListening;
            },
            kWait)) {
      ADD_FAILURE() << "never listening";
      return false;
    }
    std::vector<uint8_t> frame(kFrameBytes);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 29) & 0xff);
    std::vector<uint8_t> ref(kRefFrameBytes);
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<uint8_t>((i * 13) & 0xff);
    if (host.Begin(std::vector<uint8_t>(2 * kFrameBytes, 0)) != 0) return false;
    // Real-time pacing only shapes the load; nothing below depends on how long anything took.
    auto due = std::chrono::steady_clock::now();
    auto counted_from = due;
    std::map<int, testing_support::ThreadSwitches> before;
    testing_support::UpstreamWindow window(service, kFrameBytes, 16);
    for (int i = 0; i < kSettleFrames + kCountedFrames; ++i) {
      if (i == kSettleFrames) {
        before = testing_support::ThreadSwitchesNow();
        counted_from = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_until(due += std::chrono::milliseconds(20));
      if (!window.BeforePush(static_cast<size_t>(i), kWait)) {
        ADD_FAILURE() << "frame " << i;
        return false;
      }
      if (reference && host.api()->SendRefData(ref.data(), ref.size(), 0) != 0) return false;
      if (host.Push(frame) != 0) return false;
    }
    const auto after = testing_support::ThreadSwitchesNow();
    counted_time = std::chrono::steady_clock::now() - counted_from;
    // The counted frames reached the service.
    if (!testing_support::WaitForDialogRecord(
            service,
            [](const DialogRecord& r) {
              return r.AudioBytes() >= (kSettleFrames + kCountedFrames) * kFrameBytes;
            },
            kWait)) {
      ADD_FAILURE() << "frames missing at the service";
      return false;
    }
    wakes = testing_support::WakeUpsPerFrame(before, after, kCountedFrames);
    // The reference went whole into the echo canceller's buffer.
    EXPECT_EQ(std::string::npos, host.LogText().find("write size is too large"));
    return true;
  }

  std::map<std::string, double> wakes;
  // How long the counted frames took to push: the keep-alive's pings follow the clock, and a
  // slow run (a sanitizer) holds the pushes back while the pipeline catches up.
  std::chrono::steady_clock::duration counted_time{};
};

TEST(SendPathWakeUpsTest, APushedFrameWakesAtMostTwoThreadsOnTheWayToTheSocket) {
  PacedDialog dialog;
  ASSERT_TRUE(dialog.Run("", false));
  int woken_per_frame = 0;
  double path_wakes = 0, process_wakes = 0;
  for (const auto& [name, per_frame] : dialog.wakes) {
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

// The design's count per frame (a microphone push and its reference push, 20 ms apart from
// the next pair), for each thread of the dialog: the engine thread takes both pushes in one
// wake-up, the audio process thread and the echo canceller's worker one frame each, the rest
// only what the service sends or the keep-alive's own period asks (a ping every 2 s, one
// wake-up per 100 frames pushed in real time, or the pings that fell into a slower run). The host registered no sound-level callback, so no thread wakes to
// make or deliver levels. Each bound allows one wake-up per 20 frames more than the design's
// count: the snapshots fall mid-frame, so a frame's wake-up may land on either side of one.
TEST(SendPathWakeUpsTest, EachThreadOfADefaultDialogWakesNoMoreThanTheDesignCounts) {
  constexpr double kEdge = 0.05;
  struct Bound {
    const char* thread;  // as the system keeps the name
    double per_frame;    // the design's count
  };
  PacedDialog dialog;
  ASSERT_TRUE(dialog.Run("\"sound_level_events\":false,", true));
  constexpr auto kPingInterval = std::chrono::seconds(2);  // the dialog's configuration
  const double pings = std::max<double>(1, dialog.counted_time / kPingInterval);
  const Bound bounds[] = {
      {"conv_engine_thr", 1.0},
      {"audio_process_t", 1.0},
      {"aec_worker", 1.0},
      {"abs_callback_th", 0.0},
      {"conv_policy_thr", 0.0},
      {"ws_int_pro_thre", 0.0},
      {"webSocketAgent", pings / kCountedFrames},
      {"qsp_ping_thread", pings / kCountedFrames},
  };
  double sdk_wakes = 0;
  for (const Bound& b : bounds) {
    const auto it = dialog.wakes.find(b.thread);
    const double per_frame = it != dialog.wakes.end() ? it->second : 0.0;
    sdk_wakes += per_frame;
    std::printf("[ figures ] %-16s %.2f wake-ups per pushed frame (design %.2f)\n", b.thread,
                per_frame, b.per_frame);
    EXPECT_LE(per_frame, b.per_frame + kEdge) << b.thread;
  }
  std::printf("[ figures ] SDK threads: %.0f wake-ups per second of pushed audio\n",
              sdk_wakes / 0.02);
}

}  // namespace
