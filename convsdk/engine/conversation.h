#ifndef CONVSDK_ENGINE_CONVERSATION_H_
#define CONVSDK_ENGINE_CONVERSATION_H_

// The engine API: one instance per host handle, created with an event callback, a log
// callback and user data, connected with a JSON configuration and destroyed with
// DestroyConversation. Every call returns a result code of conv_codes.h (0 success) but
// GetVersion and GetParameter, which return text.
//
// Callbacks: the event callback runs on "abs_callback_thread", one event at a time, with an
// event valid only during the call; the log callback (lines of level info and above) runs on
// whichever thread logs and is registered process-wide (the instance created last with one
// wins). A null user data is replaced by the instance's own address for both.
//
// Threads: calls may come from any thread and are serialised per instance; SetAction with
// actions 0..3 and GetState take no instance lock and are answered during a long Connect.
// Connect, Disconnect and DestroyConversation called on a thread the engine owns (its
// callbacks included) return 55 at once; so does any locking call made from inside the log
// callback.

#include <atomic>
#include <memory>
#include <mutex>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/conv_log_level.h"
#include "convsdk/utils/veritalk_export.h"

namespace convsdk {

class ConvEvent;
class ConversationImpl;

typedef void (*ConvEventCallback)(ConvEvent* event, void* user_data);

class VERITALK_EXPORT Conversation {
 public:
  // A new instance (never null).
  static Conversation* CreateConversation(ConvEventCallback on_event, ConvEventTrackCallback on_log,
                                          void* user_data);
  // Tears down and frees the instance: 0, after which the handle is invalid; 66 (the
  // instance stays usable) when a Connect of any instance is still running after 10 s.
  int DestroyConversation();

  // The connect configuration JSON; 53 for a null text.
  int Connect(const char* json);
  int Disconnect();
  int Interrupt();
  // Microphone audio, 16-bit PCM; `type` has no effect. 53 for null data, a length of 0 or
  // one above INT32_MAX, and (with a warning) for more than the engine holds at once: 16 s,
  // 512000 bytes at 16 kHz (SendRefData: 16 s at the playback rate). `timestamp_ms` 0 means
  // now. The last byte of an odd total waits
  // for the next push (here and in SendRefData), which completes its sample.
  int SendAudioData(const unsigned char* data, unsigned long len, EncoderType type,
                    unsigned long long timestamp_ms);
  int SendRefData(const unsigned char* data, unsigned long len, unsigned long long timestamp_ms);
  int SendResponseData(const char* json);
  int GetResponse(const char* json);
  int SetAction(ConvAction action, const unsigned char* data, unsigned long len);
  int GetState(StateType type);
  int UpdateMessage(const char* json);
  // The version text, built once; valid for the life of the process.
  static const char* GetVersion();
  // "version", "app_code" or an engine parameter ("keywords_list"). The text stays valid
  // until the next GetParameter call on this instance; null for an engine parameter when no
  // engine exists.
  const char* GetParameter(const char* name);

 private:
  Conversation();
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Takes the instance lock for an ordinary call. On an engine thread (a callback calling
  // back) it gives up, returning false, once a teardown of this instance is under way: the
  // teardown holds the lock while it waits for that very thread.
  bool LockForCall(std::unique_lock<std::timed_mutex>& lock);

  static std::mutex instances_lock_;
  static std::atomic<bool> connecting_flag_;

  std::timed_mutex mutex_;  // the instance lock
  std::atomic<int> teardowns_{0};  // teardown calls waiting for or holding the instance lock
  std::unique_ptr<ConversationImpl> impl_;
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONVERSATION_H_
