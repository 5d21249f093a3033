#ifndef EXAMPLES_HOST_DIALOG_HOST_H_
#define EXAMPLES_HOST_DIALOG_HOST_H_

// The example host's side of one dialog on the engine API (convsdk::Conversation): builds
// the connect configuration, connects, pushes microphone audio, opens and closes the user's
// turns with the voice-detected actions, and follows the events the engine delivers
// (dialog states, texts, synthesised audio), printing them as they arrive.
//
// Threads: the engine calls OnEvent on its callback thread; every other member is called
// from the host's streaming thread. Shared state is guarded by `mutex_`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/utils/conv_log_level.h"
#include "host/console.h"

namespace convsdk {
class Conversation;
class ConvEvent;
}  // namespace convsdk

namespace example {

struct HostSettings {
  std::string url;
  std::string api_key;  // never printed; only its masked form
  std::string mode = "duplex";
  std::string upstream_format = "pcm";
  int upstream_rate_hz = 16000;
  std::string downstream_format = "pcm";
  int downstream_rate_hz = 16000;
  std::string app_id;
  std::string workspace_id;
  std::string log_level = "error";
  bool verbose = false;
};

// The connect configuration JSON: internal echo cancelling off and host-driven voice
// detection (the host decides speech and reports it with VoiceDetectedBegin/End).
std::string BuildConnectConfig(const HostSettings& settings);

// The text of a SpeechContent or RespondingContent message (`payload.text`, else
// `payload.output.text`) and its `finished` flag; false when the message carries none.
bool ReadContentText(const std::string& response, std::string* text, bool* finished);

// The name a service message gives itself (flavours 1 and 2: header.name; flavour 3:
// payload.output.event), or "OtherMessage".
std::string EventName(const std::string& response);

// Dialog state names as the engine numbers them (0 Idle, 1 Listening, 2 Responding,
// 3 Thinking).
const char* DialogStateName(int state);

class DialogHost {
 public:
  DialogHost(const HostSettings& settings, Console* console);
  // Disconnects and destroys the engine instance.
  ~DialogHost();
  DialogHost(const DialogHost&) = delete;
  DialogHost& operator=(const DialogHost&) = delete;

  // Creates the engine instance and connects; the engine's result code.
  int Connect();
  // Ends the dialog (the engine stops the service session); the engine's result code.
  int Disconnect();

  // One frame of microphone audio (16-bit mono at the upstream rate).
  int SendAudio(const int16_t* samples, size_t count);
  // The host's speech gate opened: the turn starts with `preroll` (16-bit bytes). Returns
  // the engine's result (58 when the policy refused the start).
  int VoiceBegin(const std::vector<uint8_t>& preroll);
  // The gate closed. Duplex only, and only while the turn is still open: the service may
  // already have ended it. Returns the engine's result, or 0 when nothing was sent.
  int VoiceEnd();

  // Waits until the dialog state is `state`, the dialog failed, or `deadline`.
  bool WaitForDialogState(int state, std::chrono::steady_clock::time_point deadline);
  // True when no accepted turn still waits for its answer to end (Responding, then
  // Listening again).
  bool TurnsSettled();
  // True after a failure or a lost connection.
  bool Broken();

  // Synthesised answer audio received so far (16-bit PCM at the downstream rate).
  std::vector<uint8_t> AnswerPcm();
  // The dialog states seen, in order, without repeats ("Listening", "Thinking", ...).
  std::vector<std::string> StatesSeen();

 private:
  static void OnEvent(convsdk::ConvEvent* event, void* user_data);
  static void OnLog(convsdk::ConvLogLevel level, const char* line, void* user_data);
  void HandleEvent(convsdk::ConvEvent* event);
  void Print(const std::string& text) { console_->Line(text); }

  HostSettings settings_;
  Console* console_;
  convsdk::Conversation* conversation_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  int dialog_state_ = 0;                 // guarded by mutex_
  bool broken_ = false;                  // guarded by mutex_
  bool turn_open_ = false;               // a host turn the service has not ended yet
  bool awaiting_answer_ = false;         // an accepted turn waits for its answer
  bool answer_responding_ = false;       // ... and the answer has begun
  std::vector<uint8_t> answer_pcm_;      // guarded by mutex_
  std::vector<std::string> states_seen_;  // guarded by mutex_
};

}  // namespace example

#endif  // EXAMPLES_HOST_DIALOG_HOST_H_
