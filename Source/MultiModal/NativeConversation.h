#ifndef SOURCE_MULTIMODAL_NATIVECONVERSATION_H_
#define SOURCE_MULTIMODAL_NATIVECONVERSATION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "Source/MultiModal/NativeConversationTypes.h"
#include "convsdk/utils/conv_log_level.h"

namespace convsdk {
class ConvEvent;
}  // namespace convsdk

class OLConversationEngine;
class OLConversationEngineFactory;

// Receiver of the engine's events. Every operation is optional: a delegate overrides the ones
// it handles and answers true from implements() for each of them; the bridge skips the others.
// Texts are NUL-terminated UTF-8 and never null; texts and bytes belong to the engine and are
// valid only until the operation returns.
//
// Threads: the event operations run on the engine's callback thread, one event at a time;
// onConvEventTrackCallback runs on whichever engine thread logs, possibly at the same time.
class NativeConversationSdkDelegate {
 public:
  enum class Operation {
    onConvEventCallback,
    onConvRequestCallback,
    onConvConnectionChangedCallback,
    onConvStateChangedCallback,
    onConvDataSendCallback,
    onConvDataReceivedCallback,
    onConvSoundLevelCallback,
    onConvNetworkEventCallback,
    onConvEventTrackCallback,
  };

  virtual ~NativeConversationSdkDelegate() = default;

  // Whether the delegate implements `operation`; none by default.
  virtual bool implements(Operation operation) const;

  virtual void onConvEventCallback(ConvEventType type, int32_t statusCode, const char* errMsg,
                                   const char* result, const char* taskId, const char* dialogId,
                                   bool terminate);
  // `requestType`: ConvRequestType (30..38, or -1).
  virtual void onConvRequestCallback(int32_t requestType, const char* request, const char* taskId,
                                     const char* dialogId);
  // 1 connected, 0 disconnected.
  virtual void onConvConnectionChangedCallback(int32_t connected);
  virtual void onConvStateChangedCallback(ConvDialogState state);
  // Processed outbound audio; `data` may be null when `length` is 0. The result is not used.
  virtual int32_t onConvDataSendCallback(const uint8_t* data, int32_t length, int32_t sampleRate,
                                         int32_t level, int32_t channelSelect);
  // Synthesised audio (PCM); `data` may be null when `length` is 0. The result is not used.
  virtual int32_t onConvDataReceivedCallback(const uint8_t* data, int32_t length);
  // `level` 0..100, `db` -160..0.
  virtual void onConvSoundLevelCallback(int32_t level, float db);
  virtual void onConvNetworkEventCallback(int32_t networkEvent, int32_t latency,
                                          const char* response);
  // `level` in convsdk::ConvLogLevel numbering.
  virtual void onConvEventTrackCallback(int32_t level, const char* log);
};

struct NativeConversationContext;

// The API layer's only contact with the conversation engine: owns one engine API instance
// (made by create_conversation, kept across connects until destroyed or until the bridge is
// released) and turns each engine event into one call on its weakly held delegate.
//
// Commands return the engine's code, or 57 when the bridge holds no instance (the engine is
// not called then). They may be called from any thread; the engine serialises them itself.
// Called from inside a delegate operation while a connect, disconnect or destroy runs, they
// return 55 instead of waiting (that call may be waiting for the delegate's thread).
// Held by std::shared_ptr (make it with create()): the engine reaches the bridge through a
// small context that holds it weakly, so no event or log line reaches a released bridge.
//
// Release: the delegate is cleared first, then the instance destroyed. Where the engine cannot
// be destroyed at once (a connect runs somewhere, 66; or the release happens on a thread the
// engine owns, 55, as when the last reference drops inside a delegate call) the destroy moves
// to the platform's global pool and is retried there until it succeeds; the engine's user data
// lives until then.
class NativeConversation : public std::enable_shared_from_this<NativeConversation> {
 public:
  static std::shared_ptr<NativeConversation> create();
  // The shared bridge, made on first call and never released; no delegate, no instance.
  static std::shared_ptr<NativeConversation> get_instance();

  ~NativeConversation();
  NativeConversation(const NativeConversation&) = delete;
  NativeConversation& operator=(const NativeConversation&) = delete;

  // Makes the engine API instance when the bridge holds none; 0 always.
  int32_t create_conversation();
  // Ends the instance: 0 (commands give 57 afterwards), 66 (a connect runs somewhere; the
  // instance stays, try again later) or 57 without an instance. On a thread delivering an
  // engine callback, or when the engine answers 55, the instance is detached from this bridge
  // at once and destroyed on the global pool; the result is 0. On a delivering thread while a
  // connect or disconnect runs: 55, nothing changes.
  int32_t destroy_conversation();

  // `reachedEngine` (when given) tells whether the engine was asked at all: only then has
  // it reported a failure itself.
  int32_t connect(const char* config, bool* reachedEngine = nullptr);
  int32_t disconnect();
  int32_t interrupt();
  // `len` is the byte count at `data`; timestamp 0 (now), encoder type 0.
  int32_t send_audio_data(const char* data, int32_t len);
  int32_t send_ref_data(const char* data, int32_t len);
  int32_t send_response_data(const char* text);
  int32_t update_message(const char* text);
  int32_t get_response(const char* text);
  // `action`: convsdk::ConvAction numbering; no data.
  int32_t set_action(int32_t action);
  // `type`: convsdk::StateType numbering.
  int32_t get_state(int32_t type);
  // The engine's version text; "" without an instance.
  std::string get_version();
  // The engine's text for `name`; "" without an instance or when the engine has none.
  std::string get_parameter(const char* name);

  std::shared_ptr<NativeConversationSdkDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<NativeConversationSdkDelegate>& delegate);
  // The engine object held, or null.
  void* conv_sdk() const;

  // True while the calling thread delivers an engine event or log line to a delegate. Code
  // that would wait for the engine there (the engine may be joining this very thread) hands
  // its work to another thread instead.
  static bool isDeliveringEngineCallback();

  // How many engine instances, in the whole process, are being destroyed on the global pool
  // (after a release or destroy the engine could not finish at once). When it reads 0, every
  // such destroy has finished, with everything it did visible to the reader.
  static int pendingDestroys();

 private:
  NativeConversation();

  friend void conversationListenerOnMessage(convsdk::ConvEvent* event, void* user_data);
  friend void eventTrackListenerOnMessage(convsdk::ConvLogLevel level, const char* log,
                                          void* user_data);

  // Takes `lock` (shared or exclusive). On a thread delivering an engine callback it gives up,
  // returning false, when the lock is taken while another connect, disconnect or destroy
  // runs (`ownTeardowns`: how many of the running ones are the caller's own): those may be
  // waiting for that very thread.
  template <typename Lock>
  bool lockForCall(Lock& lock, int ownTeardowns) const;
  // fn(engine) under the shared lock; 57 without an instance, 55 when lockForCall gives up.
  template <typename Fn>
  int32_t withEngine(Fn&& fn, int ownTeardowns = 0) const;

  // Ends `engine` with `context` on the global pool, retrying until it is gone.
  static void destroyOnPool(OLConversationEngine* engine,
                            std::shared_ptr<NativeConversationContext> context);

  mutable std::mutex delegate_mutex_;
  std::weak_ptr<NativeConversationSdkDelegate> delegate_;  // guarded by delegate_mutex_

  // Commands hold it shared while they call the engine; create and destroy hold it exclusively.
  mutable std::shared_timed_mutex engine_mutex_;
  mutable std::atomic<int> teardowns_{0};   // connect, disconnect and destroy calls running
  std::mutex parameter_mutex_;              // one get_parameter at a time
  OLConversationEngine* engine_ = nullptr;  // guarded by engine_mutex_
  std::shared_ptr<NativeConversationContext>
      context_;  // guarded by engine_mutex_; user data of engine_
  std::shared_ptr<OLConversationEngineFactory> factory_;  // guarded by engine_mutex_; made engine_
};

// The engine's event callback: one delegate call per event, on the engine's callback thread.
// `user_data` is the bridge's context. Neither copies nor allocates.
void conversationListenerOnMessage(convsdk::ConvEvent* event, void* user_data);
// The engine's log callback: the line to onConvEventTrackCallback, on the logging thread.
void eventTrackListenerOnMessage(convsdk::ConvLogLevel level, const char* log, void* user_data);

#endif  // SOURCE_MULTIMODAL_NATIVECONVERSATION_H_
