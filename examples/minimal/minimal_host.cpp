// A whole host on the dialog class Veritalk, with its default configuration (echo cancelling
// and the engine's voice detector on; their model files come with the installed SDK):
//
//   VERITALK_API_KEY=... minimal_host wss://host/path question.wav
//
// It streams the WAV file (16 kHz mono 16-bit) as the microphone in real time, then silence,
// and prints what the dialog reports until the first answer has been played. Exit status 0
// when an answer came, 1 otherwise.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/Veritalk.h"

namespace {

// The samples of a 16 kHz mono 16-bit PCM WAV file, as bytes; empty when it is none.
std::vector<uint8_t> ReadWav(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](size_t at) { return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24; };
  bool format_ok = false;
  for (size_t at = 12; file.size() >= 20 && at + 8 <= file.size();) {
    const uint32_t size = u32(at + 4);
    if (size > file.size() - at - 8) break;
    if (std::memcmp(&file[at], "fmt ", 4) == 0 && size >= 16) {
      format_ok = u32(at + 8) == 0x10001 && u32(at + 12) == 16000 && (u32(at + 20) >> 16) == 16;
    } else if (std::memcmp(&file[at], "data", 4) == 0 && format_ok) {
      return std::vector<uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + size);
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const char* key = std::getenv("VERITALK_API_KEY");
  if (argc != 3 || key == nullptr) {
    std::fprintf(stderr, "usage: VERITALK_API_KEY=... %s wss://host/path speech.wav\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> speech = ReadWav(argv[2]);
  if (speech.empty()) {
    std::fprintf(stderr, "%s: not a 16 kHz mono 16-bit WAV file\n", argv[2]);
    return 2;
  }

  // What the callbacks report (on the SDK's threads) for the streaming loop below.
  std::mutex mutex;
  std::condition_variable changed;
  DialogState state = DialogState::idle;
  bool responded = false, answered = false, failed = false;
  std::vector<uint8_t> answer;  // synthesised audio: 16-bit mono PCM at 16 kHz
  size_t played = 0;

  auto dialog = Veritalk::Create(argv[1], ChainMode::WebSocket, "my-workspace", "my-app",
                                 DialogMode::duplex);
  dialog->onConversationStatechanged = [&](DialogState s) {
    std::printf("state %s\n", RawValue(s).c_str());
    std::lock_guard<std::mutex> lock(mutex);
    responded = responded || s == DialogState::responding;
    answered = answered || (responded && s == DialogState::listening);
    state = s;
    changed.notify_all();
  };
  dialog->onConversationEvent = [](DialogEvent e) { std::printf("event %s\n", RawValue(e).c_str()); };
  dialog->onMessageReceived = [](const std::optional<convjson::Value>& message,
                                 ResponsetMessageType type) {
    // Each of the service's messages as it came (the SDK joins none); "finished" marks the
    // recognition's last. The turn is over when the dialog listens again after Responding.
    if (!message || !message->isObject()) return;
    const convjson::Value& output = (*message)["payload"]["output"];
    if (!output.isObject() || !output["text"].isString()) return;
    std::printf("%s: \"%s\"%s\n", type == ResponsetMessageType::speaking ? "user" : "agent",
                output["text"].asCString(), output["finished"].asBool() ? "" : " ...");
  };
  dialog->onSynthesizedData = [&](const uint8_t* pcm, int32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    answer.insert(answer.end(), pcm, pcm + bytes);
  };
  dialog->onErrorReceived = [&](const OLError& error) {
    std::printf("error %s: %s\n", error.key().c_str(), error.message().value_or("").c_str());
    std::lock_guard<std::mutex> lock(mutex);
    failed = true;
    changed.notify_all();
  };

  MultiModalRequestParam params;
  params.upStream = MultiModalRequestParam::UpStream();
  params.downStream = MultiModalRequestParam::DownStream();
  params.downStream->sampleRate = 16000;
  dialog->start(key, params, std::nullopt, std::nullopt,
                [](bool, const std::optional<OLError>&) {});  // failures: onErrorReceived
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20),
                     [&] { return failed || state == DialogState::listening; });
  }

  // Every 20 ms: what the "player" plays now as the echo canceller's reference, then the
  // microphone: the file, then silence until the answer is over (at most 20 s).
  constexpr size_t kFrame = 640;  // 20 ms
  auto due = std::chrono::steady_clock::now();
  const auto end = due + std::chrono::milliseconds(speech.size() / 32) + std::chrono::seconds(20);
  for (size_t at = 0; due < end; at += kFrame) {
    std::vector<uint8_t> mic(kFrame, 0), played_now(kFrame, 0);
    if (at + kFrame <= speech.size()) std::memcpy(mic.data(), &speech[at], kFrame);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (failed || state == DialogState::idle) break;
      if (answered && played >= answer.size()) break;
      const size_t n = std::min(kFrame, answer.size() - played);
      std::memcpy(played_now.data(), answer.data() + played, n);
      played += n;
    }
    dialog->sendRefData(played_now.data(), kFrame);
    dialog->sendAudioData(mic.data(), kFrame);
    due += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(due);
  }

  dialog->stop();  // returns at once; the engine ends the session with the last reference
  dialog.reset();
  std::lock_guard<std::mutex> lock(mutex);
  std::printf("%s: %.3f s of answer audio\n", answered && !failed ? "done" : "no answer",
              answer.size() / 32000.0);
  return answered && !failed ? 0 : 1;
}
