// A host program of its own, built outside the SDK's tree against its public headers only:
// one duplex dialog with a dialog service.
//
//   VERITALK_API_KEY=... consumer_host wss://127.0.0.1:PORT/f3/dialog
//
// The user's turn is a tone, opened with VoiceDetectedBegin; the service ends it. Standard
// output carries this program's own lines only ("host: ..."); the SDK's console goes to
// standard error. Exit status: 0 when the dialog went Listening -> Thinking -> Responding
// -> Listening with answer audio, 3 when the SDK called this program's own
// fe_get_defaultParams, 2 for bad usage, 1 for any other failure.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"

// Functions of the same names as functions inside the SDK. The SDK binds its own calls
// inside the library, so these are never called by it.
std::atomic<int> g_own_function_called{0};
struct fe_config;
int fe_get_defaultParams(fe_config*) {
  g_own_function_called.fetch_add(1);
  return -1;
}
extern "C" int fe_get_defaultParams(void*) {
  g_own_function_called.fetch_add(1);
  return -1;
}

namespace {

using Clock = std::chrono::steady_clock;
using convsdk::ConvEvent;

constexpr int kRate = 16000;
constexpr int kFrameSamples = kRate / 50;  // 20 ms
constexpr double kPi = 3.14159265358979323846;

struct Dialog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> states;  // every dialog state change, in order
  size_t answer_bytes = 0;
  bool failed = false;
  std::string failure;
};

void OnEvent(ConvEvent* event, void* user) {
  auto* d = static_cast<Dialog*>(user);
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    switch (event->GetMsgType()) {
      case ConvEvent::kDialogStateChanged:
        if (d->states.empty() || d->states.back() != event->GetDialogStateChanged()) {
          d->states.push_back(event->GetDialogStateChanged());
        }
        break;
      case ConvEvent::kBinary:
        if (event->GetBinaryDataSize() > 0) d->answer_bytes += event->GetBinaryDataSize();
        break;
      case ConvEvent::kConversationFailed:
        d->failed = true;
        d->failure = std::to_string(event->GetStatusCode()) + " " + event->GetErrorMessage();
        break;
      default:
        break;
    }
  }
  d->changed.notify_all();
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

const char* StateName(int state) {
  static const char* const kNames[] = {"Idle", "Listening", "Responding", "Thinking"};
  return state >= 0 && state < 4 ? kNames[state] : "Unknown";
}

// 20 ms of a 300 Hz tone, or of silence.
std::vector<int16_t> Frame(bool tone, int64_t* phase) {
  std::vector<int16_t> frame(kFrameSamples, 0);
  for (int i = 0; i < kFrameSamples; ++i, ++*phase) {
    if (tone)
      frame[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * kPi * 300.0 * *phase / kRate));
  }
  return frame;
}

int Run(const std::string& url, const std::string& key) {
  Dialog dialog;
  convsdk::Conversation* conv =
      convsdk::Conversation::CreateConversation(&OnEvent, nullptr, &dialog);
  const std::string config =
      "{\"chain_mode\":\"ws\",\"mode\":\"duplex\",\"url\":" + JsonQuoted(url) +
      ",\"apikey\":" + JsonQuoted(key) +
      ",\"ws_version\":3,\"app_id\":\"consumer\",\"workspace_id\":\"consumer\","
      "\"log_level\":\"info\",\"recv_timeout\":2000,"
      "\"acoustic_echo_cancelling_attributes\":{\"enable_aec_module\":false},"
      "\"voice_activity_detection_attributes\":{\"enable_vad_module\":false,"
      "\"enable_external_vad_module\":true},"
      "\"upstream\":{\"type\":\"AudioOnly\",\"audio_format\":\"pcm\",\"sample_rate\":16000},"
      "\"downstream\":{\"audio_format\":\"pcm\",\"sample_rate\":16000}}";
  const int connected = conv->Connect(config.c_str());
  std::printf("host: connect %d (%s)\n", connected, convsdk::GetConvResultCodeText(connected));
  std::fflush(stdout);
  bool ok = connected == 0;

  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto states_are = [&](std::initializer_list<int> want) {
    return dialog.states == std::vector<int>(want);
  };
  if (ok) {
    std::unique_lock<std::mutex> lock(dialog.mutex);
    ok = dialog.changed.wait_until(lock, deadline, [&] {
      return !dialog.states.empty() || dialog.failed;
    }) && states_are({1});
  }
  if (ok) {
    int64_t phase = 0;
    std::vector<int16_t> preroll;
    for (int i = 0; i < 5; ++i) {
      const std::vector<int16_t> f = Frame(true, &phase);
      preroll.insert(preroll.end(), f.begin(), f.end());
    }
    ok = conv->SetAction(convsdk::kVoiceDetectedBegin,
                         reinterpret_cast<const unsigned char*>(preroll.data()),
                         preroll.size() * sizeof(int16_t)) == 0;
    // The microphone: a tone until the service has ended the turn, then silence, in real
    // time, until the answer is over.
    auto due = Clock::now();
    while (ok && Clock::now() < deadline) {
      bool done = false;
      bool speaking = true;
      {
        std::lock_guard<std::mutex> lock(dialog.mutex);
        if (dialog.failed) break;
        speaking = dialog.states.size() == 1;
        done = dialog.states.size() >= 4;
      }
      if (done) break;
      const std::vector<int16_t> frame = Frame(speaking, &phase);
      conv->SendAudioData(reinterpret_cast<const unsigned char*>(frame.data()),
                          frame.size() * sizeof(int16_t), convsdk::kEncoderTypePcm, 0);
      due += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(due);
    }
  }
  const int disconnected = conv->Disconnect();
  const int destroyed = conv->DestroyConversation();

  std::lock_guard<std::mutex> lock(dialog.mutex);
  std::string seen;
  for (int s : dialog.states) seen += std::string(seen.empty() ? "" : " -> ") + StateName(s);
  std::printf("host: dialog states: %s\n", seen.c_str());
  std::printf("host: answer audio: %zu bytes\n", dialog.answer_bytes);
  std::printf("host: disconnect %d, destroy %d\n", disconnected, destroyed);
  if (dialog.failed) std::printf("host: error event %s\n", dialog.failure.c_str());
  ok = ok && !dialog.failed && states_are({1, 3, 2, 1}) && dialog.answer_bytes > 0 &&
       disconnected == 0 && destroyed == 0;
  if (g_own_function_called.load() != 0) {
    std::printf("host: the SDK called this program's own fe_get_defaultParams\n");
    return 3;
  }
  std::printf("host: %s\n", ok ? "dialog done" : "dialog failed");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* key = std::getenv("VERITALK_API_KEY");
  if (argc != 2 || key == nullptr || *key == '\0') {
    std::fprintf(stderr, "usage: VERITALK_API_KEY=... %s wss://host:port/path\n", argv[0]);
    return 2;
  }
  return Run(argv[1], key);
}
