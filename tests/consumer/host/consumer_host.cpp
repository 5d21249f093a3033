// A host program of its own, built outside the SDK's tree against its public headers only:
// one duplex dialog through the engine API, then one through the dialog class Veritalk, with
// a dialog service.
//
//   VERITALK_API_KEY=... consumer_host wss://127.0.0.1:PORT/f3/dialog [question.wav]
//   VERITALK_API_KEY=... consumer_host --kws-duplex wss://... RESOURCE_FOLDER SPEECH.pcm
//
// The second form holds one keyword-duplex dialog through the engine API instead (see
// RunKwsDuplex).
// Engine API: the user's turn is a tone, opened with VoiceDetectedBegin; the service ends it
// after the tone.
// Veritalk: echo cancelling and voice detection off, so the service finds the turn in the
// tone and the silence after it. Standard output carries this program's own lines only
// ("host: ..."); the SDK's console goes to standard error. Exit status: 0 when both dialogs
// went Listening -> Thinking -> Responding -> Listening with answer audio, 3 when the SDK
// called this program's own fe_get_defaultParams, 2 for bad usage, 1 for any other failure.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Source/MultiModal/Veritalk.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "platform/ResourceFolder.h"
#include "platform/RtcKit.h"
#include "veritalk_version.h"

static_assert(VERITALK_VERSION_MAJOR >= 1, "the generated version header");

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

// Sends one microphone frame and sleeps until the next one is due (real time).
void SendFrame(convsdk::Conversation* conv, const std::vector<int16_t>& frame,
               Clock::time_point* due) {
  conv->SendAudioData(reinterpret_cast<const unsigned char*>(frame.data()),
                      frame.size() * sizeof(int16_t), convsdk::kEncoderTypePcm, 0);
  *due += std::chrono::milliseconds(20);
  std::this_thread::sleep_until(*due);
}

// "Listening -> Thinking -> ...".
std::string StatesText(const std::vector<int>& states) {
  std::string seen;
  for (int s : states) seen += std::string(seen.empty() ? "" : " -> ") + StateName(s);
  return seen;
}

bool RunEngineApi(const std::string& url, const std::string& key) {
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
    // The microphone: one second of tone, then silence, in real time, until the answer is
    // over; the service ends the turn when the speech has ended.
    auto due = Clock::now();
    int frames = 0;
    while (ok && Clock::now() < deadline) {
      bool done = false;
      bool speaking = true;
      {
        std::lock_guard<std::mutex> lock(dialog.mutex);
        if (dialog.failed) break;
        speaking = dialog.states.size() == 1 && ++frames <= 50;
        done = dialog.states.size() >= 4;
      }
      if (done) break;
      SendFrame(conv, Frame(speaking, &phase), &due);
    }
  }
  const int disconnected = conv->Disconnect();
  const int destroyed = conv->DestroyConversation();

  std::lock_guard<std::mutex> lock(dialog.mutex);
  std::printf("host: dialog states: %s\n", StatesText(dialog.states).c_str());
  std::printf("host: answer audio: %zu bytes\n", dialog.answer_bytes);
  std::printf("host: disconnect %d, destroy %d\n", disconnected, destroyed);
  if (dialog.failed) std::printf("host: error event %s\n", dialog.failure.c_str());
  ok = ok && !dialog.failed && states_are({1, 3, 2, 1}) && dialog.answer_bytes > 0 &&
       disconnected == 0 && destroyed == 0;
  std::printf("host: engine API dialog %s\n", ok ? "done" : "failed");
  return ok;
}


// What the dialog class reported, from its callbacks' threads.
struct VeritalkDialog {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> started;  // start's completion
  int conversations_started = 0;
  std::vector<DialogState> states;  // every change, in order
  std::vector<std::string> events;
  int recognised = 0, answered = 0;  // text messages: speaking, responding
  size_t answer_bytes = 0;
  std::vector<std::string> errors;

  template <typename Predicate>
  bool WaitUntil(Clock::time_point deadline, Predicate done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, done);
  }
  template <typename Change>
  void Update(Change change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

const char* StateName(DialogState state) {
  switch (state) {
    case DialogState::idle: return "Idle";
    case DialogState::listening: return "Listening";
    case DialogState::thinking: return "Thinking";
    case DialogState::responding: return "Responding";
  }
  return "Unknown";
}

// An empty resource folder of this program's own: the dialog runs without model files.
struct ResourceFolder {
  std::string path;
  ResourceFolder() {
    char name[] = "/tmp/veritalk_consumer_XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~ResourceFolder() {
    if (!path.empty()) ::rmdir(path.c_str());
  }
};

bool RunVeritalk(const std::string& url, const std::string& key) {
  ResourceFolder resources;
  bool ok = !resources.path.empty() && platform::SetResourceDirectory(resources.path) &&
            platform::ResourceDirectory() == resources.path;
  std::printf("host: resource folder %s\n", ok ? "set" : "not set");
  // No RTC kit is installed: this host uses the WebSocket chain only.
  if (platform::rtc::HasKit()) ok = false;
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;

  VeritalkDialog d;
  std::shared_ptr<Veritalk> dialog =
      Veritalk::Create(url, ChainMode::WebSocket, "consumer", "consumer", DialogMode::duplex);
  dialog->onConversationStarted = [&d] { d.Update([&] { ++d.conversations_started; }); };
  dialog->onConversationStatechanged = [&d](DialogState state) {
    d.Update([&] {
      if (d.states.empty() || d.states.back() != state) d.states.push_back(state);
    });
  };
  dialog->onConversationEvent = [&d](DialogEvent event) {
    d.Update([&] { d.events.push_back(RawValue(event)); });
  };
  dialog->onMessageReceived = [&d](const std::optional<convjson::Value>& message,
                                   ResponsetMessageType type) {
    if (!message || !message->isObject()) return;
    d.Update([&] { ++(type == ResponsetMessageType::speaking ? d.recognised : d.answered); });
  };
  dialog->onSynthesizedData = [&d](const uint8_t* data, int32_t length) {
    if (data != nullptr && length > 0) d.Update([&] { d.answer_bytes += length; });
  };
  dialog->onErrorReceived = [&d](const OLError& error) {
    d.Update([&] { d.errors.push_back(error.key()); });
  };

  MultiModalRequestParam params;
  params.upStream = MultiModalRequestParam::UpStream();
  params.downStream = MultiModalRequestParam::DownStream();
  params.downStream->sampleRate = kRate;
  if (ok) {
    dialog->start(key, params, std::nullopt, std::nullopt,
                  [&d](bool started, const std::optional<OLError>& error) {
                    d.Update([&] {
                      d.started = started;
                      if (error) d.errors.push_back(error->key());
                    });
                  });
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  ok = ok && d.WaitUntil(deadline, [&] {
    return (d.started && !*d.started) || !d.errors.empty() ||
           (d.started && d.conversations_started > 0 && !d.states.empty());
  });
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    ok = ok && d.started.value_or(false) && d.errors.empty() &&
         d.states == std::vector<DialogState>{DialogState::listening};
  }
  std::printf("host: veritalk %s\n", ok ? "listening" : "did not reach Listening");
  std::fflush(stdout);

  // The microphone: a tone until the service hears speech, then silence until the answer is
  // over; 20 ms frames in real time.
  int64_t phase = 0;
  auto due = Clock::now();
  while (ok && Clock::now() < deadline) {
    bool speaking = true;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (!d.errors.empty() || d.states.size() >= 4) break;
      for (const std::string& event : d.events) speaking = speaking && event != "SpeechStarted";
    }
    const std::vector<int16_t> frame = Frame(speaking, &phase);
    dialog->sendAudioData(reinterpret_cast<const uint8_t*>(frame.data()),
                          static_cast<int32_t>(frame.size() * sizeof(int16_t)));
    due += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(due);
  }
  // The stop's completion says when the engine has ended the dialog; the dialog object may
  // go at once.
  auto stop_done = std::make_shared<std::promise<void>>();
  std::future<void> stop_future = stop_done->get_future();
  dialog->stop([stop_done] { stop_done->set_value(); });
  std::weak_ptr<Veritalk> released = dialog;
  dialog.reset();
  const bool stopped =
      stop_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto release_deadline = Clock::now() + std::chrono::seconds(10);
  while (!released.expired() && Clock::now() < release_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::lock_guard<std::mutex> lock(d.mutex);
  std::string seen;
  for (DialogState s : d.states) seen += std::string(seen.empty() ? "" : " -> ") + StateName(s);
  std::string events;
  for (const std::string& e : d.events) events += (events.empty() ? "" : " ") + e;
  std::printf("host: veritalk states: %s\n", seen.c_str());
  std::printf("host: veritalk events: %s\n", events.c_str());
  std::printf("host: veritalk text messages: %d recognised, %d answer\n", d.recognised,
              d.answered);
  std::printf("host: veritalk answer audio: %zu bytes\n", d.answer_bytes);
  for (const std::string& e : d.errors) std::printf("host: veritalk error %s\n", e.c_str());
  const std::vector<DialogState> turn = {DialogState::listening, DialogState::thinking,
                                         DialogState::responding, DialogState::listening};
  ok = ok && d.errors.empty() && d.states.size() >= 4 &&
       std::vector<DialogState>(d.states.begin(), d.states.begin() + 4) == turn &&
       d.answer_bytes > 0 && d.recognised > 0 && d.answered > 0;
  std::printf("host: veritalk %s after stop\n",
              stopped && released.expired() ? "released" : "still held");
  std::printf("host: veritalk dialog %s\n", ok ? "done" : "failed");
  return ok && stopped && released.expired();
}

// A 16 kHz mono 16-bit WAV file's samples (the canonical 44-byte header or chunks before
// "data"); empty when it is not one.
std::vector<int16_t> ReadQuestion(const char* path) {
  std::vector<int16_t> samples;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return samples;
  std::vector<unsigned char> bytes;
  unsigned char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  };
  if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF") return samples;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + at, bytes.begin() + at + 4);
    const size_t size = u32(at + 4);
    if (id == "data") {
      const size_t end = std::min(bytes.size(), at + 8 + size);
      for (size_t i = at + 8; i + 1 < end; i += 2) {
        samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// A dialog as a host written from the README holds it: Veritalk's default configuration (echo
// cancelling and the engine's voice detector, their model files found beside the installed
// library), the spoken question as the microphone in real time, the answer "played" as the
// echo canceller's reference in step. The detector starts the turn, the service ends it.
bool RunDefaultDialog(const std::string& url, const std::string& key, DialogMode mode,
                      const std::vector<int16_t>& question) {
  const char* name = mode == DialogMode::tap2talk ? "tap2talk" : "duplex";
  bool ok = platform::SetResourceDirectory("");  // the library's own folder
  const std::optional<std::string> folder = platform::ResourceDirectory();
  std::printf("host: %s default dialog, resource folder %s\n", name,
              folder ? folder->c_str() : "(none)");
  Veritalk::wsUseInternalAEC = true;
  Veritalk::wsUseInternalVAD = true;
  VeritalkDialog d;
  std::vector<uint8_t> answer;  // guarded by d.mutex
  const size_t question_frames = question.size() / kFrameSamples;
  // The question's last 20 ms frame above -40 dBFS: the turn must not end before it.
  size_t last_spoken_frame = 0;
  for (size_t f = 0; f < question_frames; ++f) {
    double energy = 0;
    for (int i = 0; i < kFrameSamples; ++i) {
      const double s = question[f * kFrameSamples + i];
      energy += s * s;
    }
    if (std::sqrt(energy / kFrameSamples) >= 327.68) last_spoken_frame = f;
  }
  std::atomic<size_t> sent_frames{0};  // microphone frames sent
  std::atomic<size_t> frames_at_thinking{0};  // ... when the turn ended (Thinking)
  std::shared_ptr<Veritalk> dialog =
      Veritalk::Create(url, ChainMode::WebSocket, "consumer", "consumer", mode);
  dialog->onConversationStarted = [&d] { d.Update([&] { ++d.conversations_started; }); };
  dialog->onConversationStatechanged = [&](DialogState state) {
    if (state == DialogState::thinking && frames_at_thinking.load() == 0) {
      frames_at_thinking = sent_frames.load();
    }
    d.Update([&] {
      if (d.states.empty() || d.states.back() != state) d.states.push_back(state);
    });
  };
  dialog->onConversationEvent = [&d](DialogEvent event) {
    d.Update([&] { d.events.push_back(RawValue(event)); });
  };
  dialog->onMessageReceived = [&d](const std::optional<convjson::Value>& message,
                                   ResponsetMessageType type) {
    if (!message || !message->isObject()) return;
    // The third protocol flavour carries the text at payload.output.text.
    const convjson::Value& text = (*message)["payload"]["output"]["text"];
    if (!text.isString() || text.asString().empty()) return;
    d.Update([&] { ++(type == ResponsetMessageType::speaking ? d.recognised : d.answered); });
  };
  dialog->onSynthesizedData = [&](const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return;
    d.Update([&] {
      d.answer_bytes += length;
      answer.insert(answer.end(), data, data + length);
    });
  };
  dialog->onErrorReceived = [&d](const OLError& error) {
    d.Update([&] { d.errors.push_back(error.key() + " " + error.message().value_or("")); });
  };
  MultiModalRequestParam params;
  params.upStream = MultiModalRequestParam::UpStream();
  params.downStream = MultiModalRequestParam::DownStream();
  params.downStream->sampleRate = kRate;
  dialog->start(key, params, std::nullopt, std::nullopt,
                [&d](bool started, const std::optional<OLError>& error) {
                  d.Update([&] {
                    d.started = started;
                    if (error) d.errors.push_back(error->key());
                  });
                });
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ok = ok && d.WaitUntil(deadline, [&] {
    return (d.started && !*d.started) || !d.errors.empty() ||
           (d.conversations_started > 0 && !d.states.empty());
  });
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    ok = ok && d.started.value_or(false) && d.errors.empty() &&
         d.states == std::vector<DialogState>{DialogState::listening};
  }
  // Every 20 ms: the player's share of the answer as the reference, then the microphone.
  size_t played = 0;
  auto due = Clock::now();
  while (ok && Clock::now() < deadline) {
    std::vector<uint8_t> reference(kFrameSamples * 2, 0);
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (!d.errors.empty() || d.states.size() >= 4) break;
      const size_t n = std::min(reference.size(), answer.size() - played);
      std::copy(answer.begin() + played, answer.begin() + played + n, reference.begin());
      played += n;
    }
    dialog->sendRefData(reference.data(), static_cast<int32_t>(reference.size()));
    std::vector<int16_t> mic(kFrameSamples, 0);
    const size_t at = sent_frames.load();
    if (at < question_frames) {
      std::copy(question.begin() + at * kFrameSamples, question.begin() + (at + 1) * kFrameSamples,
                mic.begin());
    }
    dialog->sendAudioData(reinterpret_cast<const uint8_t*>(mic.data()),
                          static_cast<int32_t>(mic.size() * sizeof(int16_t)));
    ++sent_frames;
    due += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(due);
  }
  dialog->stop();
  std::weak_ptr<Veritalk> released = dialog;
  dialog.reset();
  const auto release_deadline = Clock::now() + std::chrono::seconds(10);
  while (!released.expired() && Clock::now() < release_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> lock(d.mutex);
  std::string seen;
  for (DialogState s : d.states) seen += std::string(seen.empty() ? "" : " -> ") + StateName(s);
  std::printf("host: %s states: %s\n", name, seen.c_str());
  std::printf("host: %s turn ended after %zu frames; the question's speech ends in frame %zu\n",
              name, frames_at_thinking.load(), last_spoken_frame);
  std::printf("host: %s text messages: %d recognised, %d answer; answer audio %zu bytes\n",
              name, d.recognised, d.answered, d.answer_bytes);
  for (const std::string& e : d.errors) std::printf("host: %s error %s\n", name, e.c_str());
  const std::vector<DialogState> turn = {DialogState::listening, DialogState::thinking,
                                         DialogState::responding, DialogState::listening};
  ok = ok && d.errors.empty() && d.states.size() >= 4 &&
       std::vector<DialogState>(d.states.begin(), d.states.begin() + 4) == turn &&
       frames_at_thinking.load() > last_spoken_frame && d.answer_bytes > 0 && d.recognised > 0 &&
       d.answered > 0 && released.expired();
  std::printf("host: %s default dialog %s\n", name, ok ? "done" : "failed");
  return ok;
}

// A keyword-duplex dialog on a resource folder given by the caller (the installed one, no
// keyword list of this program's own): the speech file, 16 kHz 16-bit PCM without header, as
// the microphone in real time, then silence until the turn has ended or the dialog failed.
// The engine's own voice detector opens the question once the wake phrase was spotted. Each
// KeywordSpotted event's response is printed on one line for the caller to read.
bool RunKwsDuplex(const std::string& url, const std::string& key, const std::string& workspace,
                  const char* speech_path) {
  std::vector<int16_t> speech;
  if (FILE* f = std::fopen(speech_path, "rb")) {
    int16_t buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, sizeof(int16_t), 4096, f)) > 0) {
      speech.insert(speech.end(), buf, buf + n);
    }
    std::fclose(f);
  }
  if (speech.empty()) {
    std::printf("host: kws speech %s not read\n", speech_path);
    return false;
  }
  struct Kws : Dialog {
    std::vector<std::string> spotted;  // KeywordSpotted responses, guarded by mutex
  } dialog;
  convsdk::Conversation* conv = convsdk::Conversation::CreateConversation(
      [](ConvEvent* event, void* user) {
        auto* d = static_cast<Kws*>(static_cast<Dialog*>(user));
        if (event->GetMsgType() == ConvEvent::kKeywordSpotted) {
          std::lock_guard<std::mutex> lock(d->mutex);
          d->spotted.push_back(event->GetAllResponse());
        }
        OnEvent(event, user);
      },
      nullptr, static_cast<Dialog*>(&dialog));
  const std::string config =
      "{\"chain_mode\":\"ws\",\"mode\":\"kws_duplex\",\"url\":" + JsonQuoted(url) +
      ",\"apikey\":" + JsonQuoted(key) + ",\"workspace\":" + JsonQuoted(workspace) +
      ",\"ws_version\":3,\"app_id\":\"consumer\",\"workspace_id\":\"consumer\","
      "\"log_level\":\"info\",\"recv_timeout\":2000,\"init_timeout\":30,"
      "\"acoustic_echo_cancelling_attributes\":{\"enable_aec_module\":false},"
      "\"voice_activity_detection_attributes\":{\"enable_vad_module\":true},"
      "\"key_words_spotting_attributes\":{},"
      "\"upstream\":{\"type\":\"AudioOnly\",\"audio_format\":\"pcm\",\"sample_rate\":16000},"
      "\"downstream\":{\"audio_format\":\"pcm\",\"sample_rate\":16000}}";
  const int connected = conv->Connect(config.c_str());
  std::printf("host: kws connect %d (%s)\n", connected, convsdk::GetConvResultCodeText(connected));
  std::fflush(stdout);
  bool ok = connected == 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  if (ok) {
    std::unique_lock<std::mutex> lock(dialog.mutex);
    ok = dialog.changed.wait_until(lock, deadline, [&] {
      return !dialog.states.empty() || dialog.failed;
    }) && dialog.states == std::vector<int>{1};
  }
  // The microphone: the speech, then silence, 20 ms frames in real time, until the service
  // has answered (Responding) or the dialog failed.
  size_t sent = 0;
  auto due = Clock::now();
  while (ok && Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(dialog.mutex);
      if (dialog.failed ||
          std::find(dialog.states.begin(), dialog.states.end(), 2) != dialog.states.end()) {
        break;
      }
    }
    std::vector<int16_t> frame(kFrameSamples, 0);
    if (sent < speech.size()) {
      const size_t n = std::min<size_t>(kFrameSamples, speech.size() - sent);
      std::copy(speech.begin() + sent, speech.begin() + sent + n, frame.begin());
    }
    sent += kFrameSamples;
    SendFrame(conv, frame, &due);
  }
  const int disconnected = conv->Disconnect();
  const int destroyed = conv->DestroyConversation();

  std::lock_guard<std::mutex> lock(dialog.mutex);
  std::printf("host: kws dialog states: %s\n", StatesText(dialog.states).c_str());
  for (const std::string& r : dialog.spotted) std::printf("host: kws spotted %s\n", r.c_str());
  if (dialog.failed) std::printf("host: kws error event %s\n", dialog.failure.c_str());
  const bool answered =
      std::find(dialog.states.begin(), dialog.states.end(), 2) != dialog.states.end();
  ok = ok && !dialog.failed && dialog.spotted.size() == 1 && answered && disconnected == 0 &&
       destroyed == 0;
  std::printf("host: kws duplex dialog %s\n", ok ? "done" : "failed");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* key = std::getenv("VERITALK_API_KEY");
  const bool kws = argc == 5 && std::string(argv[1]) == "--kws-duplex";
  if ((!kws && (argc < 2 || argc > 3)) || key == nullptr || *key == '\0') {
    std::fprintf(stderr,
                 "usage: VERITALK_API_KEY=... %s wss://host:port/path [question.wav]\n"
                 "       VERITALK_API_KEY=... %s --kws-duplex wss://host:port/path "
                 "RESOURCE_FOLDER SPEECH.pcm\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::printf("host: Veritalk SDK %s\n", VERITALK_VERSION_STRING);
  if (kws) {
    const bool ok = RunKwsDuplex(argv[2], key, argv[3], argv[4]);
    std::printf("host: %s\n", ok ? "dialog done" : "dialog failed");
    return ok ? 0 : 1;
  }
  const bool engine_api = RunEngineApi(argv[1], key);
  bool veritalk = RunVeritalk(argv[1], key);
  if (argc == 3) {
    // With a spoken question: the default configuration in duplex and in tap-to-talk.
    const std::vector<int16_t> question = ReadQuestion(argv[2]);
    if (question.empty()) {
      std::printf("host: %s is no 16-bit WAV file\n", argv[2]);
      veritalk = false;
    }
    for (DialogMode mode : {DialogMode::duplex, DialogMode::tap2talk}) {
      veritalk = veritalk && RunDefaultDialog(argv[1], key, mode, question);
    }
  }
  if (g_own_function_called.load() != 0) {
    std::printf("host: the SDK called this program's own fe_get_defaultParams\n");
    return 3;
  }
  const bool ok = engine_api && veritalk;
  std::printf("host: %s\n", ok ? "dialog done" : "dialog failed");
  return ok ? 0 : 1;
}
