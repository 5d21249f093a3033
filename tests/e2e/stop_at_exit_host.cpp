// A host that ends a dialog mid-turn and returns from main: process exit must not tear down
// what the library's threads still use, nor wait without bound.
//
//   stop_at_exit_host <service url> <api key> <workspace folder> [mode]
//
// Modes:
//   (none)               stop, release the dialog and return at once
//   wait                 stop, wait for the stop's completion (it must run once), release, return
//   block-callback       a state callback never returns; stop, release and return
//   release              release without stop; the dialog's threads must end (polled), return
//   release-in-callback  the host's last reference is dropped inside a state callback; the
//                        dialog's threads must end (polled), return
//   release-at-exit      release without stop and return at once
//
// Before returning from main it prints "main returns at <ms>" (CLOCK_MONOTONIC), so the caller
// can time the exit. SSL_CERT_FILE trusts the service's CA. Exit status 0 when the dialog was
// listening and audio was pushed (and, where polled, its threads ended); 1 otherwise; 2 for bad
// usage.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/Veritalk.h"
#include "platform/ResourceFolder.h"
#include "support/process_threads.h"

namespace {

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  bool listening = false;
  int stopped = 0;
  // release-in-callback: the host's only reference, handed to the blocked callback to drop.
  std::shared_ptr<Veritalk> handed;
  bool handed_over = false;
};

std::multiset<std::string> ThreadNames() {
  const std::vector<std::string> names = testing_support::ProcessThreadNames();
  return std::multiset<std::string>(names.begin(), names.end());
}

// Threads a running dialog has: the engine's, its protocol's, its connection's and the
// sessions' queues (names
// cut to 15 characters as the kernel keeps them; "lumora.voicecha" is also the process-wide
// debug log's queue, so each name counts as gone once fewer threads bear it than while the
// dialog ran).
const char* const kDialogThreads[] = {
    "conv_engine_thr", "audio_process_t", "conv_policy_thr", "abs_callback_th", "ws_int_pro_thre",
    "webSocketAgent",  "qsp_ping_thread", "lumora.voicecha", "lumora.multiMod"};

std::vector<std::string> DialogThreadsLeft(const std::multiset<std::string>& running) {
  std::vector<std::string> left;
  const std::multiset<std::string> names = ThreadNames();
  for (const char* name : kDialogThreads) {
    if (names.count(name) >= running.count(name)) left.push_back(name);
  }
  return left;
}

// Polls until the dialog's threads (`running`: the names while it ran) have ended; false,
// naming those left, 20 s after `start` (when the host let go of the dialog).
bool DialogThreadsEnd(const std::multiset<std::string>& running,
                      std::chrono::steady_clock::time_point start) {
  for (;;) {
    const std::vector<std::string> left = DialogThreadsLeft(running);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (left.empty()) {
      std::printf("dialog threads ended %lld ms after the release\n",
                  static_cast<long long>(waited));
      return true;
    }
    if (waited > 20000) {
      std::fprintf(stderr, "dialog threads still running %lld ms after the release:",
                   static_cast<long long>(waited));
      for (const std::string& name : left) std::fprintf(stderr, " %s", name.c_str());
      std::fprintf(stderr, "\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ReturnFromMain(int status) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("main returns at %lld ms\n",
              static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stop_at_exit_host <url> <api key> <workspace> [mode]\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string key = argv[2];
  const std::string mode = argc > 4 ? argv[4] : "";
  if (!platform::SetResourceDirectory(argv[3])) return 2;
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;
  auto seen = std::make_shared<Seen>();
  std::shared_ptr<Veritalk> dialog =
      Veritalk::Create(url, ChainMode::WebSocket, "exit-workspace", "exit-app", DialogMode::duplex);
  dialog->onConversationStatechanged = [seen, mode](DialogState state) {
    if (state != DialogState::listening) return;
    std::unique_lock<std::mutex> lock(seen->mutex);
    const bool first = !seen->listening;
    seen->listening = true;
    seen->changed.notify_all();
    if (!first) return;
    if (mode == "block-callback") {
      // A host callback that never returns.
      for (;;) seen->changed.wait(lock);
    }
    if (mode == "release-in-callback") {
      // Held here until main hands over its only reference, which is dropped right here.
      seen->changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen->handed_over; });
      std::shared_ptr<Veritalk> last = std::move(seen->handed);
      lock.unlock();
      last.reset();
    }
  };
  MultiModalRequestParam params;
  params.upStream = MultiModalRequestParam::UpStream();
  params.upStream->audioFormat = "pcm";
  dialog->start(key, params, std::nullopt, std::nullopt, nullptr);
  bool listening = false;
  {
    std::unique_lock<std::mutex> lock(seen->mutex);
    listening = seen->changed.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return seen->listening; });
  }
  // A loud stretch: the service hears a turn begin, audio is in flight when the end comes.
  std::vector<int16_t> tone(320);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 16) % 2 == 0 ? 12000 : -12000;
  for (int frame = 0; frame < 15 && listening; ++frame) {
    dialog->sendAudioData(reinterpret_cast<const uint8_t*>(tone.data()),
                          static_cast<int32_t>(tone.size() * sizeof(int16_t)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int status = listening ? 0 : 1;
  if (mode.empty() || mode == "block-callback") {
    dialog->stop();
    dialog.reset();
    return ReturnFromMain(status);
  }
  if (mode == "release-at-exit") {
    dialog.reset();
    return ReturnFromMain(status);
  }
  if (mode == "release" || mode == "release-in-callback") {
    const std::multiset<std::string> running = ThreadNames();
    for (const char* name : kDialogThreads) {
      if (running.count(name) == 0) {
        std::fprintf(stderr, "the running dialog has no thread %s\n", name);
        return 1;
      }
    }
    const auto released = std::chrono::steady_clock::now();
    if (mode == "release") {
      dialog.reset();
    } else {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->handed = std::move(dialog);
      seen->handed_over = true;
      seen->changed.notify_all();
    }
    return ReturnFromMain(DialogThreadsEnd(running, released) ? status : 1);
  }
  if (mode != "wait") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  dialog->stop([seen] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    ++seen->stopped;
    seen->changed.notify_all();
  });
  dialog.reset();
  std::unique_lock<std::mutex> lock(seen->mutex);
  const bool stopped =
      seen->changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen->stopped > 0; });
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second call would show now
  lock.lock();
  if (!stopped || seen->stopped != 1) {
    std::fprintf(stderr, "stop completion ran %d times\n", seen->stopped);
    return 1;
  }
  return ReturnFromMain(status);
}
