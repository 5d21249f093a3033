#ifndef EXAMPLES_HOST_VERITALK_HOST_H_
#define EXAMPLES_HOST_VERITALK_HOST_H_

// The example host's side of one dialog on the public dialog class `Veritalk` (WebSocket
// chain): sets the switches, starts the dialog, pushes microphone audio and follows what the
// dialog reports (states, events, texts, synthesised audio, errors), printing it as it arrives.
//
// Who starts the user's turn: the engine's own voice detector (Veritalk's default; its model
// files lie in the resource folder), or in duplex the service's speech detection; the service
// ends the turn. In keyword duplex the dialog sleeps until the engine's keyword spotter hears
// the wake phrase. In push-to-talk the host starts and ends each turn (its "talk" button). With echo cancelling on (Veritalk's default) the answer is "played": each
// microphone frame goes with the same length of the answer as the echo canceller's reference
// (silence when nothing plays).
//
// Threads: the dialog calls its callbacks on the engine's callback thread (the start's
// completion on the main queue); every member is called from the host's streaming thread.
// Shared state is guarded by `mutex_`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/console.h"

class Veritalk;

namespace example {

struct VeritalkHostSettings {
  std::string url;
  std::string api_key;  // never printed; only its masked form
  // "duplex", "tap2talk", "push2talk" or "kws_duplex" (duplex with keyword spotting on: the
  // spotter's own wake phrase).
  std::string mode = "duplex";
  bool internal_vad = true;     // the engine's own voice detector (wsUseInternalVAD)
  bool aec = true;              // the engine's echo canceller (wsUseInternalAEC)
  std::string upstream_format = "pcm";
  std::string downstream_format = "pcm";
  int downstream_rate_hz = 16000;
  std::string app_id;
  std::string workspace_id;
  bool verbose = false;  // also print the content messages as they came
  // The service's recognised text is its script's, not what was said (the local service
  // recognises no speech): said so beside each user text.
  bool scripted_recognition = false;
};

class VeritalkHost {
 public:
  VeritalkHost(const VeritalkHostSettings& settings, Console* console);
  // Stops the dialog when still running.
  ~VeritalkHost();
  VeritalkHost(const VeritalkHost&) = delete;
  VeritalkHost& operator=(const VeritalkHost&) = delete;

  // Creates the dialog object and starts it; waits for the start's completion until
  // `deadline`. False when the start failed (Error() tells why) or did not complete.
  bool Start(std::chrono::steady_clock::time_point deadline);
  // Stops the dialog, releases it and waits until the SDK has let it go (the engine session
  // ends with the last reference).
  void Stop();

  // One frame of microphone audio (16-bit mono PCM at 16 kHz); with echo cancelling, first the
  // same length of the answer being played as the reference.
  void SendAudio(const int16_t* samples, size_t count);

  // Waits until the dialog is in `state` ("Listening", "Idle", ...), fails, or `deadline`.
  bool WaitForState(const std::string& state, std::chrono::steady_clock::time_point deadline);
  // Waits until the service has started the dialog, the dialog fails, or `deadline`. In
  // push-to-talk and keyword duplex the dialog listens only once the user acts.
  bool WaitForStarted(std::chrono::steady_clock::time_point deadline);
  // Push-to-talk: the "talk" button pressed (the turn opens) and released (the turn ends).
  void PressTalk();
  void ReleaseTalk();
  // Whether the keyword spotter has woken the dialog.
  bool KeywordSpotted();
  // Whether the user has spoken in a turn whose answer has not yet ended (back to Listening).
  bool TurnInProgress();
  // Whether the dialog has heard the user speak at all (a turn started).
  bool HeardSpeech();
  // Whether an answer is under way (Thinking or Responding, not yet back to Listening).
  bool AnswerPending();
  // Turns answered so far (Responding, then Listening again).
  int TurnsAnswered();
  // True after an error.
  bool Broken();
  // The first error's key ("VoiceChat.115", ...), empty when none came.
  std::string ErrorKey();
  // Its message (may be empty).
  std::string ErrorMessage();

  // Synthesised answer audio received so far (16-bit PCM at the downstream rate).
  std::vector<uint8_t> AnswerPcm();
  // The dialog states seen, in order, without repeats ("Listening", "Thinking", ...).
  std::vector<std::string> StatesSeen();

 private:
  void Attach();
  void Print(const std::string& text) { console_->Line(text); }

  VeritalkHostSettings settings_;
  Console* console_;
  std::shared_ptr<Veritalk> dialog_;
  bool stopped_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string state_;                     // guarded by mutex_
  bool broken_ = false;                   // guarded by mutex_
  std::string error_key_;                 // guarded by mutex_
  std::string error_message_;             // guarded by mutex_
  bool turn_open_ = false;                // the user spoke; the answer has not ended yet
  bool heard_speech_ = false;             // a turn started at some time; guarded by mutex_
  bool started_ = false;                  // the service started the dialog; guarded by mutex_
  bool keyword_spotted_ = false;          // guarded by mutex_
  bool responding_ = false;               // ... and the answer has begun
  bool answer_pending_ = false;           // the dialog thinks or responds
  int turns_answered_ = 0;                // guarded by mutex_
  std::vector<uint8_t> answer_pcm_;       // guarded by mutex_
  size_t played_ = 0;                     // bytes of answer_pcm_ played; guarded by mutex_
  std::vector<std::string> states_seen_;  // guarded by mutex_
};

}  // namespace example

#endif  // EXAMPLES_HOST_VERITALK_HOST_H_
