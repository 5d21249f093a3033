#ifndef CONVSDK_ENGINE_CONVERSATION_IMPL_H_
#define CONVSDK_ENGINE_CONVERSATION_IMPL_H_

// The implementation behind one engine API instance: keeps the parsed configuration,
// prepares the log file and creates a fresh ConvEngine for every Connect, releasing it at
// Disconnect. Every call but GetState and SetAction with actions 0..3 runs under the
// implementation lock; those two pin the engine for their duration, and releasing an engine
// waits (bounded) for such calls in flight.
//
// No connected dialog: the dialog calls (audio, reference audio, the response texts, host
// actions, message updates, Interrupt) run only while a Connect is in progress or after one
// succeeded, until a failure or completion ends its dialog. Otherwise they do nothing and
// return 57 (kUninitialized) when there is no engine (before any Connect, after Disconnect)
// and 51 (kConnectionFailed) when the engine's dialog did not connect or has ended; nothing
// reaches the host then. GetState, GetParameter and Disconnect answer as always.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conversation.h"

namespace convsdk {

class ConvEngine;

class ConversationImpl {
 public:
  ConversationImpl(Conversation* owner, ConvEventCallback on_event, ConvEventTrackCallback on_log,
                   void* user_data);
  // Releases an engine still held.
  ~ConversationImpl();
  ConversationImpl(const ConversationImpl&) = delete;
  ConversationImpl& operator=(const ConversationImpl&) = delete;

  int DestroyConversation();
  // Every failed start reaches the host as one failure event whose text names the cause;
  // a refusal found before any engine thread runs is delivered on the calling thread, after
  // the implementation lock is released.
  int Connect(const char* json);
  int Disconnect();
  int Interrupt();
  int SendAudioData(const unsigned char* data, unsigned long len, unsigned long long timestamp_ms);
  int SendRefData(const unsigned char* data, unsigned long len, unsigned long long timestamp_ms);
  int SendResponseData(const char* json);
  int GetResponse(const char* json);
  // Lock-free for actions 0..3 (`locked` false), else under the implementation lock.
  int SetAction(ConvAction action, const unsigned char* data, unsigned long len, bool locked);
  int GetState(StateType type);
  int UpdateMessage(const char* json);
  const char* GetParameter(const char* name);

  // The action's text, "Unknown" (with a warning) outside 0..20.
  std::string GetConvActionStr(ConvAction action);
  void* GetUserData() const { return user_data_; }
  // True while an engine is being released (which waits for its callback thread). Any thread.
  bool ReleasingEngine() const { return releasing_.load() > 0; }
  // A Disconnect while Connect runs on another thread: the engine's wait for its
  // initialisation ends (Connect then fails with 63) and a service connection in progress
  // ends at once, so that Disconnect is held neither by a load that blocks nor by a service
  // that does not answer. Takes no lock that Connect holds. Any thread.
  void AbandonConnecting();

 private:
  // Connect under the lock; `unreported` gets the text of a failure no engine could report.
  int ConnectOnce(const char* json, std::string* unreported);

  // An engine held for one lock-free call.
  class Pin {
   public:
    explicit Pin(ConversationImpl* impl);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ConvEngine* get() const { return engine_.get(); }

   private:
    ConversationImpl* impl_;
    std::shared_ptr<ConvEngine> engine_;
  };

  // Under impl_mutex_: disconnects (when asked), uninitialises and destroys the engine.
  int ReleaseEngineLocked(bool disconnect_first);
  // Releases `engine`, whose INIT still runs, on a thread that owns it; returns at once.
  void DetachEngine(std::shared_ptr<ConvEngine> engine);
  std::shared_ptr<ConvEngine> EngineLocked();
  void WarnNoEngine(const char* operation);
  // 0 while `engine`'s dialog is being connected or runs; else the code the dialog call
  // `operation` returns (see the class comment), with a log line (verbose for `quiet` calls,
  // the audio, which come many times a second).
  int NoDialogCode(ConvEngine* engine, const char* operation, bool quiet = false);

  // Where the current engine's Connect stands.
  enum DialogPhase : int { kPhaseConnecting = 0, kPhaseConnected = 1, kPhaseFailed = 2 };

  Conversation* owner_;
  ConvEventCallback event_callback_;
  ConvEventTrackCallback log_callback_;
  void* user_data_;

  std::mutex impl_mutex_;
  ConvConfig conv_config_;        // guarded by impl_mutex_
  std::string parameter_answer_;  // guarded by impl_mutex_

  std::mutex engine_mutex_;                // guards conv_engine_ and pins_
  std::condition_variable pins_released_;  // notified when a pin ends
  std::shared_ptr<ConvEngine> conv_engine_;
  int pins_ = 0;
  std::atomic<int> releasing_{0};
  std::atomic<int> dialog_phase_{kPhaseConnecting};  // of conv_engine_; set with it
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONVERSATION_IMPL_H_
