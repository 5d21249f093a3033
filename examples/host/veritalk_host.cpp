/*
 * Runs one dialog for a host that streams audio and waits for results. Starting sets the engine's
 * switches, creates the dialog, hooks up the handlers and blocks until the completion or the
 * deadline. From then on the handlers turn what the dialog reports into flags, counters and
 * buffers under one mutex, and one condition variable wakes the waits. Microphone frames can go
 * out with a matching piece of the answer as reference, drawn from the buffer that the synthesis
 * handler fills. The first error key is kept, and an error ends the waits.
 */
#include "host/veritalk_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "Source/MultiModal/MultiModalRequestParam.h"
#include "Source/MultiModal/Veritalk.h"
#include "host/dialog_host.h"
#include "host/host_text.h"

namespace example {

namespace {

using Clock = std::chrono::steady_clock;

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Keyword duplex is duplex with keyword spotting on.
DialogMode ModeOf(const std::string& mode) {
  if (mode == "tap2talk") return DialogMode::tap2talk;
  if (mode == "push2talk") return DialogMode::push2talk;
  // Every other string lands here, "kws_duplex" and a misspelt mode included.
  return DialogMode::duplex;
}

}  // namespace

// The settings are copied, but the console is only pointed to and must outlive this object.
VeritalkHost::VeritalkHost(const VeritalkHostSettings& settings, Console* console)
    : settings_(settings), console_(console) {}

// The handlers hold a bare `this`, so the dialog is stopped before the members go. After an
// explicit Stop(), or without a started dialog, this does nothing more.
VeritalkHost::~VeritalkHost() { Stop(); }

bool VeritalkHost::Start(Clock::time_point deadline) {
  // Read at each start: Veritalk's defaults (echo cancelling, the engine's voice detector)
  // unless the options turn them off.
  Veritalk::wsUseInternalAEC = settings_.aec;
  // Both switches are static members: they hold for the whole process, not for this dialog alone.
  Veritalk::wsUseInternalVAD = settings_.internal_vad;
  dialog_ = Veritalk::Create(settings_.url, ChainMode::WebSocket, settings_.workspace_id,
                             settings_.app_id, ModeOf(settings_.mode));
  // No word list: the spotter's own wake phrase, from the resource folder.
  if (settings_.mode == "kws_duplex") dialog_->enableKWS(true, false);
  // Handlers go on before start(), so that no early event is missed.
  Attach();

  MultiModalRequestParam params;
  // Each section gets a value before its fields are set through `->`.
  params.upStream = MultiModalRequestParam::UpStream();
  params.upStream->audioFormat = settings_.upstream_format;
  params.downStream = MultiModalRequestParam::DownStream();
  params.downStream->audioFormat = settings_.downstream_format;
  params.downStream->sampleRate = settings_.downstream_rate_hz;
  params.clientInfo = MultiModalRequestParam::ClientInfo();
  params.clientInfo->userId = "veritalk-example-user";

  // The completion may come after a start that took too long was given up: it holds only
  // what it shares with this object.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    // Empty until the completion has run, which tells "no answer yet" from "failed".
    std::optional<bool> ok;
    std::optional<OLError> error;
  };
  auto outcome = std::make_shared<Outcome>();
  dialog_->start(settings_.api_key, params, std::nullopt, std::nullopt,
                 [outcome](bool ok, const std::optional<OLError>& error) {
                   {
                     std::lock_guard<std::mutex> lock(outcome->mutex);
                     outcome->ok = ok;
                     outcome->error = error;
                   }
                   // Notified after the lock is released, so the woken waiter does not block on it
                   // at once.
                   outcome->done.notify_all();
                 });
  // Copied out under the lock, as a late completion may still write to the shared outcome.
  std::optional<bool> ok;
  std::optional<OLError> error;
  {
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->done.wait_until(lock, deadline, [&] { return outcome->ok.has_value(); });
    ok = outcome->ok;
    error = outcome->error;
  }
  // Empty (deadline passed) gives true, then false: returns false without setting `broken_`. True
  // returns true. Only a reported failure goes on below.
  if (ok.value_or(true)) return ok.value_or(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
    // onErrorReceived may have stored its error already; the first one stays.
    if (error_key_.empty() && error) {
      error_key_ = error->key();
      error_message_ = error->message().value_or("");
    }
  }
  changed_.notify_all();
  return false;
}

void VeritalkHost::Stop() {
  if (!dialog_ || stopped_) return;
  // Set before the wait, so a second call, such as the destructor's, returns at once.
  stopped_ = true;
  // The stop's completion says when the engine has ended the session.
  struct Stopped {
    std::mutex mutex;
    std::condition_variable done;
    bool stopped = false;
  };
  // Shared with the completion, which may run after the wait below has given up.
  auto state = std::make_shared<Stopped>();
  dialog_->stop([state] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->stopped = true;
    }
    state->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate also covers a completion that ran before the wait began. A timeout is only
  // printed; Stop() returns all the same.
  if (!state->done.wait_for(lock, std::chrono::seconds(30), [&] { return state->stopped; })) {
    Print("stop: the engine did not end the session in time");
  }
}

// Needs `dialog_` to be set. The handlers run on another thread than the host's calls, so they
// touch the shared fields only under `mutex_`, and most print outside it to keep the lock short.
void VeritalkHost::Attach() {
  Veritalk& v = *dialog_;
  v.onConversationStarted = [this] {
    Print("event ConversationStarted");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
  };
  v.onKeywordSpotted = [this](const std::string& keyword, KeyWordsType type) {
    Print("keyword spotted: " + Quote(keyword) + (type == KeyWordsType::MAIN ? " (main)" : " (other)"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keyword_spotted_ = true;
    }
    changed_.notify_all();
  };
  v.onConversationStatechanged = [this](DialogState state) {
    const std::string name = RawValue(state);
    bool print = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A repeated state is neither recorded nor printed. Listening, Thinking, Responding,
      // Listening adds four entries to `states_seen_` and one answered turn.
      if (name != state_) {
        state_ = name;
        states_seen_.push_back(name);
        print = true;
        // Thinking opens the turn by itself, so a turn counts even when no speech event came
        // before it.
        if (state == DialogState::thinking) {
          turn_open_ = true;
          heard_speech_ = true;
          answer_pending_ = true;
        }
        // Responding outside an open turn, such as a greeting, does not count as an answer.
        if (state == DialogState::responding && turn_open_) responding_ = true;
        // Back to Listening, or in push-to-talk to Idle until the next press.
        if ((state == DialogState::listening || state == DialogState::idle) && responding_) {
          turn_open_ = false;
          responding_ = false;
          answer_pending_ = false;
          ++turns_answered_;
        }
      }
    }
    // Printed before waiters wake, so that the console keeps the order of what happened.
    if (print) Print("dialog state: " + name);
    changed_.notify_all();
  };
  v.onConversationEvent = [this](DialogEvent event) {
    // Either event opens the turn, so a missing SpeechStarted is made good by SpeechEnded. The
    // lock ends with this block, before the notify and the print.
    if (event == DialogEvent::SpeechStarted || event == DialogEvent::SpeechEnded) {
      std::lock_guard<std::mutex> lock(mutex_);
      turn_open_ = true;
      heard_speech_ = true;
    }
    changed_.notify_all();
    Print("event " + RawValue(event));
  };
  v.onMessageReceived = [this](const std::optional<convjson::Value>& message,
                               ResponsetMessageType type) {
    if (!message) return;
    const std::string json = WriteJsonCompact(*message);
    if (settings_.verbose) Print("message " + json);
    std::string text;
    bool finished = false;
    // Messages without readable content text show up only in verbose mode.
    if (!ReadContentText(json, &text, &finished)) return;
    const bool user = type == ResponsetMessageType::speaking;
    Print(std::string(user ? "user: " : "agent: ") + Quote(text) + (finished ? "" : " ...") +
          (user && settings_.scripted_recognition
               ? " (the local service's scripted text: it does not recognise speech)"
               : ""));
  };
  v.onSynthesizedData = [this](const uint8_t* data, int32_t length) {
    // A negative length would make the range below run backwards.
    if (data == nullptr || length <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The buffer only grows: `played_` stays a valid offset into it, and AnswerPcm() can return
    // the whole answer, played or not.
    answer_pcm_.insert(answer_pcm_.end(), data, data + length);
  };
  v.onPerformaceDataReceived = [this](const OLChatPerformace& p) {
    Print("timing: llm " + std::to_string(p.llmCost()) + " ms, tts " +
          std::to_string(p.ttsCost()) + " ms");
  };
  v.onErrorReceived = [this](const OLError& error) {
    // The first error is the one the example reports; the engine's console tells more.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      broken_ = true;
      if (error_key_.empty()) {
        error_key_ = error.key();
        error_message_ = error.message().value_or("");
      }
    }
    changed_.notify_all();
  };
}

// Meant to be called once per frame at real-time pace, since each call moves the played position
// on by that frame's length.
void VeritalkHost::SendAudio(const int16_t* samples, size_t count) {
  if (!dialog_ || samples == nullptr || count == 0) return;
  if (settings_.aec) {
    // The player: as long of the answer as this microphone frame lasts, at the answer's rate.
    const size_t bytes = count * 2 * static_cast<size_t>(settings_.downstream_rate_hz) / 16000;
    // Zero-filled, so whatever the answer does not cover stays silence.
    std::vector<uint8_t> played(bytes, 0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // `played_` never passes the buffer's size, as it moves only by `n`, so the subtraction
      // cannot wrap. With 1000 bytes stored and 640 played, a 640-byte frame takes 360.
      const size_t n = std::min(bytes, answer_pcm_.size() - played_);
      std::copy(answer_pcm_.begin() + static_cast<std::ptrdiff_t>(played_),
                answer_pcm_.begin() + static_cast<std::ptrdiff_t>(played_ + n), played.begin());
      played_ += n;
    }
    (void)dialog_->sendRefData(played.data(), static_cast<int32_t>(played.size()));
  }
  // 16-bit little-endian PCM, as the samples lie in memory on this host.
  (void)dialog_->sendAudioData(reinterpret_cast<const uint8_t*>(samples),
                               static_cast<int32_t>(count * sizeof(int16_t)));
}

// Looks at the current state only: a state entered and left again before this thread wakes is
// missed. The wait also ends on an error, hence the second check of both conditions.
bool VeritalkHost::WaitForState(const std::string& state, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return state_ == state || broken_; }) &&
         state_ == state && !broken_;
}

// `started_` is not reset, so a call after the event returns at once.
bool VeritalkHost::WaitForStarted(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return started_ || broken_; }) && started_ &&
         !broken_;
}

void VeritalkHost::PressTalk() {
  if (dialog_) dialog_->startSpeech();
}

void VeritalkHost::ReleaseTalk() {
  if (dialog_) dialog_->stopSpeech();
}

bool VeritalkHost::KeywordSpotted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return keyword_spotted_;
}

// Opened by a speech event or Thinking, closed when Listening or Idle follows Responding.
bool VeritalkHost::TurnInProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  return turn_open_;
}

// Unlike TurnInProgress(), stays true once set.
bool VeritalkHost::HeardSpeech() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heard_speech_;
}

bool VeritalkHost::AnswerPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_pending_;
}

int VeritalkHost::TurnsAnswered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return turns_answered_;
}

bool VeritalkHost::Broken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_;
}

std::string VeritalkHost::ErrorKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_key_;
}

std::string VeritalkHost::ErrorMessage() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_message_;
}

// Returns a copy, because the handler may grow and move the buffer as soon as the lock is gone.
std::vector<uint8_t> VeritalkHost::AnswerPcm() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_pcm_;
}

std::vector<std::string> VeritalkHost::StatesSeen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_seen_;
}

}  // namespace example
