#ifndef SOURCE_MULTIMODAL_OLVOICECHATMANAGER_H_
#define SOURCE_MULTIMODAL_OLVOICECHATMANAGER_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/Base/OLQueueManager.h"
#include "Source/Base/OLVoiceChatUsageTimeManager.h"
#include "Source/MultiModal/MultiModalRequestParam.h"
#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/OLCallbackSlot.h"
#include "Source/MultiModal/OLError.h"
#include "Source/MultiModal/VeritalkEnums.h"

// The engine session: owns the engine bridge and the serial queue "lumora.voicechat" on which
// every engine call runs (connect, disconnect and the commands, one at a time in the order
// queued), builds the connect configuration, and turns the engine's events into the API
// layer's states, events, messages and errors through its callback members.
//
// Threads: the setters, connect, disconnect and the commands may be called from any thread;
// each command builds what it needs on the caller's thread and returns at once (inline when
// called on the queue itself). Queued work holds the session weakly and does nothing once it
// has gone.
//
// Callbacks: each callback member is optional and may be assigned at any time. They are
// called with no lock held, on the engine's callback thread (one event at a time; the engine
// delivers the next event only when the callback returns), except conversationFailed for a
// refused connect, which runs on "lumora.voicechat". They must not block: hand long work to
// another queue. Pointers passed to a callback are valid only during the call.
//
// Release: issues no disconnect of its own; releasing the bridge ends the engine instance,
// which stops a running dialog.
class OLVoiceChatManager : public NativeConversationSdkDelegate,
                           public std::enable_shared_from_this<OLVoiceChatManager> {
 public:
  static constexpr const char* kQueueLabel = "lumora.voicechat";
  static constexpr int64_t protocolVersion = 3;
  static constexpr const char* DEFAULT_HOST = "";

  // Process-wide switches, read when a connect's work runs. wsUseInternalAEC false writes
  // "enable_external_aec_module" true; wsUseInternalVAD false writes the voice-activity
  // attributes with both modules off; kwsAwakeTimeout (ms) is the keyword attributes'
  // "vad_awake_front_timeout"; debug writes "save_wav" and "save_log".
  static inline std::atomic<bool> wsUseInternalAEC{true};
  static inline std::atomic<bool> wsUseInternalVAD{true};
  static inline std::atomic<int64_t> kwsAwakeTimeout{10000};
  static inline std::atomic<bool> debug{false};

  // The session, set as its bridge's delegate. `url` absent: DEFAULT_HOST.
  static std::shared_ptr<OLVoiceChatManager> create(
      std::optional<std::string> url, ChainMode chainMode, std::string appId,
      std::string workspaceId, OLAudioDataChannelMode channelMode = OLAudioDataChannelMode::both);
  // The same with the usage counter given (a subclass that reports what it is asked to do).
  static std::shared_ptr<OLVoiceChatManager> create(
      std::optional<std::string> url, ChainMode chainMode, std::string appId,
      std::string workspaceId, OLAudioDataChannelMode channelMode,
      std::unique_ptr<OLVoiceChatUsageTimeManager> usageTimeManager);
  ~OLVoiceChatManager() override;
  OLVoiceChatManager(const OLVoiceChatManager&) = delete;
  OLVoiceChatManager& operator=(const OLVoiceChatManager&) = delete;

  // --- callback members ---
  // Processed outbound audio: bytes, length, sample rate (Hz), level, channel select.
  OLCallbackSlot<void(const uint8_t*, int32_t, int32_t, int32_t, int32_t)> onAudioDataProcessed;
  // Recognised speech (speaking) or response text (responding); the event's JSON object, absent
  // when its text is not one.
  OLCallbackSlot<void(const std::optional<convjson::Value>&, ResponsetMessageType)>
      didReceiveChatMessage;
  // A command for the RTC data channel: request type (31..38, or -1) and its JSON object.
  OLCallbackSlot<void(int64_t, const convjson::Value&)> requestDataReady;
  OLCallbackSlot<void(DialogState)> voiceChatStateDidChange;
  OLCallbackSlot<void()> conversationStarted;
  OLCallbackSlot<void(const OLError&)> conversationFailed;
  // The end of a response with its "payload"."customInfo" object, when there is one.
  OLCallbackSlot<void(const std::optional<convjson::Value>&)> respondingEnded;
  // Microphone level 0.0..1.0.
  OLCallbackSlot<void(float)> onRecordingVolumeChanged;
  // Whether the host takes microphone levels; read when a connect's work runs (false writes
  // "sound_level_events" false, and the engine makes no levels).
  std::atomic<bool> recordingVolumeWanted{true};
  OLCallbackSlot<void(DialogEvent)> onConvsationEvent;
  // Synthesised audio to play (PCM): bytes, length.
  OLCallbackSlot<void(const uint8_t*, int32_t)> onSynthesizedDataCallback;
  OLCallbackSlot<void(const std::string&, KeyWordsType)> onKeywordSpotted;

  // --- configuration (takes effect at the next connect) ---
  void enableKWS(bool enable, bool independentKwsMode,
                 std::optional<std::vector<convjson::Value>> words);
  // "" leaves the model out of the configuration.
  void setModel(const std::string& model);

  // Continue the interaction (action 14), on the caller's thread; from inside an engine
  // callback it is queued instead. The result is ignored.
  void beginInteraction();

  // Queues the connect. False when the resource folder is missing (nothing queued, nothing
  // changes); otherwise true (whatever the queued work later finds), or, when called on the
  // queue itself, whether the engine connected.
  // A refused connect (a code other than 0, 51 and 63) is reported through conversationFailed as
  // "VoiceChat.<code>" without a message; 51 and 63 come with the engine's own failure event.
  bool connect(const std::string& apiKey, const std::optional<std::string>& dialogId,
               DialogMode mode, const MultiModalRequestParam& multimodalParams,
               const std::optional<std::string>& taskId);
  // Queues the engine disconnect; the instance stays for the next connect. The queued task
  // holds the engine session, so the disconnect runs even when every owner lets go of it
  // meanwhile. `done`, when given, runs on the queue once the engine has disconnected (and,
  // when the task held the last reference, the engine session has been released).
  void disconnect(std::function<void()> done = nullptr);

  // Runs `block` on the queue: inline when already on it, else queued (or waited for when not
  // `isAsync`).
  void runOnConversationQueue(bool isAsync, OLBlock block);
  void runOnConversationQueue(OLBlock block) { runOnConversationQueue(true, std::move(block)); }

  // --- commands (results dropped but for interrupt's) ---
  // `completion` (on the queue) gets true for code 0; never called when the session has gone.
  void interrupt(std::function<void(bool)> completion);
  // Passes a data-channel message (a JSON object) into the engine; absent, or not an object:
  // the engine gets no text.
  void processRTCResponse(const std::optional<convjson::Value>& response);
  // Audio pushes copy `len` bytes at once; a null `data` or a negative `len` queues nothing.
  // With the queue idle a push runs on the caller's thread, in the queue's order.
  void sendRefData(const uint8_t* data, int32_t len);
  void sendAudioData(const uint8_t* data, int32_t len);
  void updateInfo(const convjson::Value& params);
  // `params` absent: "parameters" is the empty text.
  void requestToRespond(const std::string& type, const std::string& text,
                        const std::optional<convjson::Value>& params);
  void sendHeartBeat();
  void startSpeech();
  void stopSpeech();
  void cancelSpeech();
  void sendResponseStarted();
  void sendResponseStopped();

  // The pretty JSON text of `object`, or none when it cannot be written (a NaN, bad UTF-8).
  static std::optional<std::string> toUTF8String(const convjson::Value& object);

  const OLQueue& conversationQueue() const { return conversationQueue_; }
  const std::shared_ptr<NativeConversation>& conversation() const { return conversation_; }
  OLVoiceChatUsageTimeManager& usageTimeManager() { return *usageTimeManager_; }
  // The resource folder, looked up on first use and kept (present or absent).
  std::optional<std::string> workspace();
  // "<documents>/voices", made once with mode 0700; "" without a documents directory.
  std::string debugPath();

  // --- NativeConversationSdkDelegate: engine events ---
  bool implements(Operation operation) const override;
  void onConvEventCallback(ConvEventType type, int32_t statusCode, const char* errMsg,
                           const char* result, const char* taskId, const char* dialogId,
                           bool terminate) override;
  void onConvRequestCallback(int32_t requestType, const char* request, const char* taskId,
                             const char* dialogId) override;
  void onConvStateChangedCallback(ConvDialogState state) override;
  int32_t onConvDataSendCallback(const uint8_t* data, int32_t length, int32_t sampleRate,
                                 int32_t level, int32_t channelSelect) override;
  int32_t onConvDataReceivedCallback(const uint8_t* data, int32_t length) override;
  void onConvSoundLevelCallback(int32_t level, float db) override;
  void onConvEventTrackCallback(int32_t level, const char* log) override;

 private:
  struct PassKey {};

 public:
  OLVoiceChatManager(PassKey, std::optional<std::string> url, ChainMode chainMode,
                     std::string appId, std::string workspaceId, OLAudioDataChannelMode channelMode,
                     std::unique_ptr<OLVoiceChatUsageTimeManager> usageTimeManager);

 private:
  // The bridge makes its instance the first time; on the queue.
  void createConversation();
  // The connect work, on the queue.
  bool connectWork(const std::string& apiKey, const std::string& workspace,
                   const std::optional<std::string>& taskId, DialogMode mode,
                   const convjson::Value& parameters);
  // Queues `call(bridge)` holding the session weakly.
  void queueBridgeCall(std::function<void(NativeConversation&)> call);
  void queueAction(int32_t action);
  void queueAudio(const uint8_t* data, int32_t len, bool reference);
  // Warns once for each stretch of microphone pushes refused because no dialog runs.
  void noteMicrophonePush(int32_t code);
  // A trace line for the debug log collector.
  void log(const std::string& message);
  void handleFailure(int32_t statusCode, const char* errMsg, const char* result);

  const OLQueue conversationQueue_;
  const std::shared_ptr<NativeConversation> conversation_;
  const std::unique_ptr<OLVoiceChatUsageTimeManager> usageTimeManager_;
  const OLAudioDataChannelMode channelMode_;
  const std::string url_;
  const ChainMode chainMode_;
  const std::string appId_;
  const std::string workspaceId_;

  mutable std::mutex mutex_;
  bool workspaceLooked_ = false;                             // guarded by mutex_
  std::optional<std::string> workspace_;                     // guarded by mutex_
  bool debugPathMade_ = false;                               // guarded by mutex_
  std::string debugPath_;                                    // guarded by mutex_
  DialogMode dialogMode_ = DialogMode::push2talk;            // guarded by mutex_
  std::string dialogId_;                                     // guarded by mutex_
  std::string model_ = "veritalk";                           // guarded by mutex_
  bool kwsEnabled_ = false;                                  // guarded by mutex_
  std::optional<std::vector<convjson::Value>> kwsWordList_;  // guarded by mutex_
  bool independentKwsMode_ = false;                          // guarded by mutex_
  // Set once microphone audio was refused for want of a running dialog; a taken push clears it.
  std::atomic<bool> micRefusedWarned_{false};
};

#endif  // SOURCE_MULTIMODAL_OLVOICECHATMANAGER_H_
