// A host that stops a dialog mid-turn, releases it and returns from main at once: process
// exit must not tear down what the library's threads still use for that teardown.
//
//   stop_at_exit_host <service url> <api key> <workspace folder> [wait]
//
// With "wait" it waits for the stop's completion before returning, and checks that it ran
// once. SSL_CERT_FILE trusts the service's CA. Exit status 0 when the dialog was listening
// and audio was pushed before the stop; 1 otherwise; 2 for bad usage.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/Veritalk.h"
#include "platform/ResourceFolder.h"

namespace {

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  bool listening = false;
  int stopped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stop_at_exit_host <url> <api key> <workspace> [wait]\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string key = argv[2];
  const bool wait = argc > 4 && std::string(argv[4]) == "wait";
  if (!platform::SetResourceDirectory(argv[3])) return 2;
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;
  auto seen = std::make_shared<Seen>();
  std::shared_ptr<Veritalk> dialog =
      Veritalk::Create(url, ChainMode::WebSocket, "exit-workspace", "exit-app", DialogMode::duplex);
  dialog->onConversationStatechanged = [seen](DialogState state) {
    if (state != DialogState::listening) return;
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->listening = true;
    seen->changed.notify_all();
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
  // A loud stretch: the service hears a turn begin, audio is in flight when the stop comes.
  std::vector<int16_t> tone(320);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 16) % 2 == 0 ? 12000 : -12000;
  for (int frame = 0; frame < 15 && listening; ++frame) {
    dialog->sendAudioData(reinterpret_cast<const uint8_t*>(tone.data()),
                          static_cast<int32_t>(tone.size() * sizeof(int16_t)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!wait) {
    dialog->stop();
    dialog.reset();
    return listening ? 0 : 1;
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
  return listening ? 0 : 1;
}
