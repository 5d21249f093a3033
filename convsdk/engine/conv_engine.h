#ifndef CONVSDK_ENGINE_CONV_ENGINE_H_
#define CONVSDK_ENGINE_CONV_ENGINE_H_

// The engine behind one Connect of the engine API: owns the configuration of that
// connection, the protocol facade, the codec, the audio engine, the dialog policy and the
// three handler threads ("conv_engine_thread", "audio_process_thread",
// "conv_policy_thread"), and turns each public call into a command for its engine thread
// (conv_engine_handler.h), waiting with a fixed timeout where the call reports a result.
//
// Threads: the lifecycle operations (Initialize, Connect, Disconnect, Uninitialize,
// Interrupt), UpdateResponseData and GetResponse are serialised by the engine's API lock;
// the audio entry points, SetAction, GetState, UpdateMessage and GetParameter take no API
// lock and may run at any time from any thread, also while a lifecycle call runs. A
// synchronous command gets its own result slot and never reports another command's result.
// Lifecycle calls made on the engine thread itself return 55 (kInvalidState).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/utils/audio_decoder.h"
#include "convsdk/utils/audio_encoder.h"
#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/easy_message.h"
#include "convsdk/utils/handler_thread.h"

namespace convsdk {

class AudioEngine;
class AudioProcessHandler;
class ConvEngineHandler;
class ConvEvent;
class ConvProcessPolicy;

// The host side of one engine.
struct ConvEngineListener {
  void (*on_event)(ConvEvent* event, void* user_data) = nullptr;  // on "abs_callback_thread"
  void* user_data = nullptr;                                       // passed to both callbacks
  void (*on_log)(ConvLogLevel level, const char* line, void* user_data) = nullptr;
};

// Engine commands (the `what` of a message for the engine thread).
enum ConvCommand : int32_t {
  MSG_CONV_CMD_INIT = 0,
  MSG_CONV_CMD_DESTROY = 1,
  MSG_CONV_CMD_CONNECT = 2,
  MSG_CONV_CMD_START = 3,
  MSG_CONV_CMD_STOP = 4,
  MSG_CONV_CMD_SEND_HUMAN_SPEECH = 5,
  MSG_CONV_CMD_STOP_HUMAN_SPEECH = 6,
  MSG_CONV_CMD_CANCEL_HUMAN_SPEECH = 7,
  MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK = 8,
  MSG_CONV_CMD_HUMAN_LISTENING_STARTED = 9,
  MSG_CONV_CMD_HUMAN_LISTENING_ENDED = 10,
  MSG_CONV_CMD_PUSH_DATA = 11,
  MSG_CONV_CMD_PUSH_REF = 12,
  MSG_CONV_CMD_AVATAR_STATE_CHANGED = 13,
  MSG_CONV_CMD_UPDATE_QSP_PARAMETERS = 14,
  MSG_CONV_CMD_UPDATE_CUSTOM_QSP_PARAMETERS = 15,
  MSG_CONV_CMD_UPDATE_INFO = 16,
  MSG_CONV_CMD_UPDATE_CUSTOM_MESSAGE = 17,
  MSG_CONV_CMD_REQUEST_TO_RESPOND = 18,
  MSG_CONV_CMD_UPDATE_LOCAL_MODULES = 19,
  MSG_CONV_CMD_TRIGGER_AEC_APPLY_SCALE = 20,
  MSG_CONV_CMD_CONTINUE_ACTION = 21,
  MSG_CONV_CMD_VOICE_DETECTED_BEGIN = 22,
  MSG_CONV_CMD_VOICE_DETECTED_END = 23,
  MSG_CONV_CMD_KEYWORD_TRUSTED = 24,
  MSG_CONV_CMD_GET_RESPONSE_FROM_USER = 25,
  MSG_CONV_CMD_SET_MONOLOGUE_MODE = 26,
};

// Number of command groups, and the group notified after a command (-1 for unknown ids).
constexpr int kConvCommandGroups = 10;
int GetConvCommandGroup(int what);

class ConvEngine {
 public:
  ConvEngine(void (*on_event)(ConvEvent*, void*),
             void (*on_log)(ConvLogLevel, const char*, void*), void* user_data, void* owner);
  // Destroy only after Uninitialize, or when no policy was ever made.
  ~ConvEngine();
  ConvEngine(const ConvEngine&) = delete;
  ConvEngine& operator=(const ConvEngine&) = delete;

  // Lifecycle; result codes of conv_codes.h.
  int Initialize(ConvConfig& config);
  int Connect(ConvConfig& config);
  // 351 when the stop did not finish in time.
  int Disconnect();
  // Releases everything Initialize started (threads joined, components released), also
  // after a failed or timed-out Initialize or Connect. 57 without a policy.
  int Uninitialize();
  // `action` is "Tap" or "Push2Talk". 351 when the request did not finish in time.
  int Interrupt(std::string action);

  // Host input (no API lock but UpdateResponseData and GetResponse).
  int UpdateAudioData(const char* data, int len, unsigned long long timestamp_ms);
  int UpdateRefData(const char* data, int len, unsigned long long timestamp_ms);
  int UpdateResponseData(const char* json);
  int GetResponse(const char* json);
  int SetAction(ConvAction action, const unsigned char* data, unsigned long len);
  int GetState(StateType type);
  int UpdateMessage(const char* json);
  // "keywords_list": the audio engine's keyword summary; any other name an empty text.
  std::string GetParameter(const char* name);
  // Host audio (`reference`: the player's, else the microphone's) that a full transfer ring
  // pushed out before the engine read it, in bytes since the engine was made. The ring holds
  // 32 pushes; a push that finds it full waits (up to 1 s) for the engine to read, and only an
  // engine that reads nothing meanwhile loses the oldest, with a warning (at most one a second
  // per ring, and one at Disconnect for what the pace held back). Any thread.
  uint64_t GetDroppedHostAudioBytes(bool reference);

  // Accessors for the policies, the audio path and the protocols. Shared pointers are
  // copies taken under the engine's member lock; the references live as long as the engine.
  ConvConfig& GetConvConfig() { return conv_config; }
  QspConfig& GetQspConfig() { return conv_config.qsp_config; }
  InteractionProtocol* GetInteractionProtocol() { return &interaction_protocol; }
  AudioDecoder* GetAudioDecoder() { return &audio_decoder; }
  AudioEncoder* GetAudioEncoder() { return &audio_encoder; }
  std::shared_ptr<AudioEngine> GetAudioEngine();
  std::shared_ptr<AudioProcessHandler> GetAudioProcessHandler() { return audio_process_handler; }
  std::shared_ptr<EasyLooper> GetAudioProcessLooper();
  std::shared_ptr<HandlerThread> GetAudioProcessThread() { return audio_process_thread; }
  std::shared_ptr<ConvProcessPolicy> GetProcessPolicy();
  std::shared_ptr<HandlerThread> GetPolicyThread() { return policy_thread; }
  std::shared_ptr<EasyLooper> GetPolicyLooper();
  const ConvEngineListener& GetEngineListener() const { return engine_listener; }
  void* GetOwnerId() const { return owner_id; }
  // True on "conv_engine_thread" of this engine.
  bool OnEngineThread() const;
  // Hands the host a failure event (`code`, `text`) unless a failure has ended the dialog
  // already (ConvProcessPolicy::ClaimDialogFailure): one failure per dialog, whichever side
  // reports it first. The text carries the noted cause (NoteFailureCause) after a colon.
  // Any thread. False when nothing could be handed over (no policy yet): the caller tells
  // the host itself.
  bool ReportDialogFailure(const std::string& text, int code, const char* caller);
  // The reason a start is failing, in words a person can act on (a missing model file's
  // path, a refused setting); the first noted wins until the next Connect. Any thread.
  void NoteFailureCause(const std::string& cause);
  std::string FailureCause() const;
  // True while the engine thread runs INIT (the audio engine's model loads). Any thread.
  bool InitRunning() const { return init_running_.load(); }
  // A Disconnect from another thread while Initialize waits for INIT: the wait ends now and
  // Initialize fails with 63, as at its timeout; INIT itself runs on and is released with the
  // engine. Later waits for INIT end at once. Any thread.
  void AbandonInit();
  // The same for the service connection: an attempt in progress ends at once and Connect
  // fails; the engine is released right after. Any thread.
  void AbandonConnect();

 private:
  friend class ConvEngineHandler;

  using Millis = std::chrono::milliseconds;

  // Posts `msg` and waits up to `timeout` for that command. Returns its result; sets
  // `*timed_out` when it did not finish in time (the result is then meaningless). 55 at
  // once, without posting, on the engine thread or when the engine thread cannot run it.
  int PostAndWait(EasyMessage msg, Millis timeout, bool* timed_out);
  // Posts without waiting, due `delay_ns` from now: 0, or 55 (payload freed) when the engine
  // thread cannot run it.
  int Post(EasyMessage msg, int64_t delay_ns = 0);
  // The policy, or null with the error line "Conversation has uninitialized." (the API
  // calls then return 57).
  std::shared_ptr<ConvProcessPolicy> RequirePolicy();
  // Gives the caller waiting for `msg` (if any) its result and wakes the command's group.
  void CompleteTicket(const EasyMessage& msg, int result);
  // One session step of Connect (MSG_CONV_CMD_CONNECT or MSG_CONV_CMD_START, `name` its log
  // name): posts it and waits up to `wait_ms`. On a failure or timeout the session state
  // goes back to `restore_state`, the connection is marked down and, on timeout, the host
  // gets `timeout_text`. 0, or 22 (connection failed).
  int RunConnectStep(ConvProcessPolicy& policy, int what, const char* name, int64_t wait_ms,
                     int restore_state, const char* timeout_text);
  // The accepted host audio (`reference`: the player's, else the microphone's): its debug
  // dump, the transfer ring stamped with `timestamp_ms` (0: now; whole samples only, an odd
  // last byte waits for the side's next push; a full ring holds the push up to the engine
  // waits' push_hold_ms), the round counter and the push command.
  // Post's result, or 53 (with a warning) for a push larger than the transfer ring holds.
  int QueueHostAudio(ConvProcessPolicy& policy, bool reference, const char* data, int len,
                     unsigned long long timestamp_ms);
  // Warns of audio a transfer ring has dropped since the last warning, at most once a second.
  // `final_report`: not held back by the once-a-second pace (the dialog ends).
  void ReportTransferDrops(bool reference, uint64_t dropped_total, bool final_report);
  // Reports what the pace held back, so that the log accounts for every byte lost.
  void ReportUnreportedTransferDrops();

  int InitializeLocked(ConvConfig& config);
  int ConnectLocked();
  void HandBackFailure(const char* error_message, int status_code, const char* caller);
  int SetActionWaiting(EasyMessage msg, const char* name, bool with_arg);
  bool EngineThreadRunning();
  void ReleaseEngineThread();

  ConvEngineListener engine_listener;
  std::mutex command_mutex;  // held by the engine thread for one command
  // Waiting callers wait on their group's condition under ticket_mutex_ (never under
  // command_mutex, so that a wait ends on time even while a command runs).
  std::mutex ticket_mutex_;
  std::condition_variable command_conds[kConvCommandGroups];
  void* owner_id = nullptr;
  ConvConfig conv_config;
  InteractionProtocol interaction_protocol;
  AudioDecoder audio_decoder;
  AudioEncoder audio_encoder;
  std::mutex api_mutex;

  // Guarded by members_mutex_ (read by the lock-free entry points while the lifecycle
  // calls set and drop them).
  mutable std::mutex members_mutex_;
  std::string failure_cause_;
  std::shared_ptr<AudioEngine> audio_engine;
  std::shared_ptr<EasyLooper> engine_looper;
  std::shared_ptr<EasyLooper> audio_process_looper;
  std::shared_ptr<ConvProcessPolicy> process_policy;
  std::shared_ptr<EasyLooper> policy_looper;
  std::atomic<bool> init_running_{false};

  // Fixed from construction.
  std::shared_ptr<ConvEngineHandler> engine_handler;
  std::shared_ptr<HandlerThread> engine_thread;
  std::shared_ptr<AudioProcessHandler> audio_process_handler;
  std::shared_ptr<HandlerThread> audio_process_thread;
  std::shared_ptr<HandlerThread> policy_thread;

  int32_t command_result = 0;  // last command's result; guarded by command_mutex
  // Result slots of the callers waiting for a command, by ticket (the message's param5).
  struct Ticket {
    bool done = false;
    int result = 0;
  };
  std::map<int64_t, Ticket> tickets_;  // guarded by ticket_mutex_
  bool init_abandoned_ = false;        // guarded by ticket_mutex_
  int64_t next_ticket_ = 1;            // guarded by ticket_mutex_
  std::atomic<bool> engine_thread_started_{false};
  std::atomic<std::thread::id> engine_thread_id_{};

  // Transfer ring overflow, by ring (0 microphone, 1 reference): the drops the last warning
  // covered, and when it was written (steady ms).
  std::mutex drop_report_mutex_;
  uint64_t drops_reported_[2] = {0, 0};  // guarded by drop_report_mutex_
  int64_t drop_report_ms_[2] = {0, 0};   // guarded by drop_report_mutex_
  std::atomic<uint64_t> drops_seen_[2] = {{0}, {0}};
  // A warning went out for the microphone audio dropped since the engine last took some.
  std::atomic<bool> mic_drop_warned_{false};

  // Host pushes the engine thread has not taken yet: which audio waits (kPushMic, kPushRef),
  // whether a push command due now is queued (kPushQueued) and whether a reference command
  // due later is (kRefQueued). A push that finds a command queued posts none: every push
  // command takes both transfer rings. Reference audio serves only the microphone frames to
  // come, so a reference push posts its command for 1.5 frames later (the looper's timer,
  // which wakes nobody until then); the microphone push that mostly follows posts one due
  // now, which takes the reference too and removes the later one. So a microphone and a
  // reference push wake the engine thread once however far apart the pairs come, and
  // reference alone still reaches the engine within 1.5 frames.
  static constexpr uint32_t kPushMic = 1;
  static constexpr uint32_t kPushRef = 2;
  static constexpr uint32_t kPushQueued = 4;
  static constexpr uint32_t kRefQueued = 8;
  std::atomic<uint32_t> pushes_pending_{0};
  std::atomic<int64_t> pushed_bytes_[2] = {{0}, {0}};  // since the last command, by side
  // How long a reference command waits for a microphone push: 1.5 frames, set by the engine
  // thread from its configuration.
  std::atomic<int64_t> ref_hold_ns_{30000000};

  // The last byte of an odd push, by side, until the next push completes its sample: the
  // rings hold whole 16-bit samples only, so what they drop or empty never splits one.
  std::mutex host_bytes_mutex_;
  bool odd_byte_held_[2] = {false, false};  // guarded by host_bytes_mutex_
  uint8_t odd_byte_[2] = {0, 0};            // guarded by host_bytes_mutex_
  std::vector<uint8_t> joined_bytes_;       // guarded by host_bytes_mutex_: held byte + push
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONV_ENGINE_H_
