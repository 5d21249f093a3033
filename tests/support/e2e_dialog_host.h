#ifndef TESTS_SUPPORT_E2E_DIALOG_HOST_H_
#define TESTS_SUPPORT_E2E_DIALOG_HOST_H_

// A host for end-to-end dialogs on the engine API (convsdk::Conversation): connects with a
// JSON configuration, pushes microphone audio, opens turns with the voice-detected actions,
// and keeps every event it receives (type, whole response, audio, dialog state) in order,
// with waits that have deadlines. Header-only, so that the support library needs none of the
// engine's archives.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"

namespace testing_support {

struct E2eEvent {
  int type = 0;
  std::string response;
  std::vector<unsigned char> data;
  int dialog_state = 0;
  int status = 0;
  std::string error;
};

class E2eDialogHost {
 public:
  E2eDialogHost() {
    conversation_ = convsdk::Conversation::CreateConversation(&E2eDialogHost::OnEvent,
                                                              &E2eDialogHost::OnLog, this);
  }
  ~E2eDialogHost() {
    if (conversation_ != nullptr) {
      conversation_->Disconnect();
      conversation_->DestroyConversation();
    }
  }
  E2eDialogHost(const E2eDialogHost&) = delete;
  E2eDialogHost& operator=(const E2eDialogHost&) = delete;

  convsdk::Conversation* api() { return conversation_; }

  int Connect(const std::string& json) { return conversation_->Connect(json.c_str()); }
  int Disconnect() { return conversation_->Disconnect(); }

  int Push(const std::vector<uint8_t>& pcm) {
    return conversation_->SendAudioData(pcm.data(), pcm.size(), convsdk::kEncoderTypePcm, 0);
  }
  int Begin(const std::vector<uint8_t>& preroll) {
    return conversation_->SetAction(convsdk::kVoiceDetectedBegin, preroll.data(), preroll.size());
  }

  std::vector<E2eEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> Types() {
    std::vector<int> out;
    for (const auto& e : Events()) out.push_back(e.type);
    return out;
  }
  std::vector<E2eEvent> OfType(int type) {
    std::vector<E2eEvent> out;
    for (const auto& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Dialog states as the host saw them change, in order.
  std::vector<int> DialogStates() {
    std::vector<int> out;
    for (const auto& e : OfType(convsdk::ConvEvent::kDialogStateChanged)) {
      if (out.empty() || out.back() != e.dialog_state) out.push_back(e.dialog_state);
    }
    return out;
  }
  // Every audio byte delivered, in order.
  std::vector<uint8_t> Audio() {
    std::vector<uint8_t> out;
    for (const auto& e : OfType(convsdk::ConvEvent::kBinary)) {
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
  }
  // Every log line the engine gave the host's log callback.
  std::string LogText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  // Waits until `done()` holds (checked after every event) or `timeout` passes.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      if (ok) return true;
      if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return done();
      }
    }
  }
  bool WaitForCount(int type, size_t count, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return OfType(type).size() >= count; }, timeout);
  }

 private:
  static void OnEvent(convsdk::ConvEvent* event, void* user_data) {
    auto* self = static_cast<E2eDialogHost*>(user_data);
    E2eEvent e;
    e.type = event->GetMsgType();
    e.response = event->GetAllResponse();
    e.data = event->GetBinaryData();
    e.dialog_state = event->GetDialogStateChanged();
    e.status = event->GetStatusCode();
    e.error = event->GetErrorMessage();
    // Notified under the lock: a test may destroy the host once it saw the event, while an
    // abandoned callback thread is still ending.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(std::move(e));
    self->cond_.notify_all();
  }
  static void OnLog(convsdk::ConvLogLevel, const char* line, void* user_data) {
    auto* self = static_cast<E2eDialogHost*>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->log_ += line;
    self->log_ += '\n';
  }

  convsdk::Conversation* conversation_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<E2eEvent> events_;  // guarded by mutex_
  std::string log_;               // guarded by mutex_
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_E2E_DIALOG_HOST_H_
