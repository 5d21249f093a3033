#ifndef SOURCE_MULTIMODAL_VERITALK_H_
#define SOURCE_MULTIMODAL_VERITALK_H_

// The dialog class a host holds: one dialog endpoint in the WebSocket or the RTC chain. It owns
// the engine session, in the RTC chain also the RTC session, and its serial queue
// "lumora.multiModal"; it forwards every event to the host's callbacks and offers the dialog
// operations.
//
// Threads: every operation may be called from any thread and returns without waiting.
// Callbacks run with no lock held on the thread that delivers the event: the engine's callback
// thread for the engine's events (the engine delivers its next event only when the callback
// returns), the RTC SDK's threads for the RTC session's. A callback may call back into the
// dialog object. Pointers passed to a callback are valid only during the call.

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/MultiModalRequestParam.h"
#include "Source/MultiModal/OLCallbackSlot.h"
#include "Source/MultiModal/OLError.h"
#include "Source/MultiModal/VeritalkEnums.h"
#include "Source/MultiModal/VeritalkRecords.h"
#include "convsdk/utils/veritalk_export.h"

// Installed with the library: the sessions it owns stay opaque to a host, which reaches them
// only through this class.
class OLVoiceChatManager;
class VeritalkRtcSession;
struct VeritalkRtcCredentials;

namespace platform {
class DispatchQueue;
class RunLoopTimer;
class SharePresenter;
}  // namespace platform

class VERITALK_EXPORT Veritalk : public std::enable_shared_from_this<Veritalk> {
 public:
  using Dictionary = std::map<std::string, convjson::Value>;
  using StartCompletion = std::function<void(bool, const std::optional<OLError>&)>;

  // --- process-wide switches ---
  // Read by construction in the RTC chain (the RTC session keeps what it was given);
  // useExternalAudioRecorder also by every sendAudioData.
  static std::atomic<bool> useExternalAudioPlayer;    // false
  static std::atomic<bool> useExternalAudioRecorder;  // false
  // The engine session's switches, read at each start: echo cancelling and voice detection
  // on the device (both true), the keyword wake-up's timeout in ms (10000).
  static std::atomic<bool>& wsUseInternalAEC;
  static std::atomic<bool>& wsUseInternalVAD;
  static std::atomic<int64_t>& kwsAwakeTimeout;
  // The engine saves its audio and log files from the next start on.
  static void enableDebug(bool enable);

  // A dialog object, its handlers installed. `url`: the dialog service address (WebSocket
  // chain: "wss://host[:port]/path"; a plain-text "ws://" URL is refused at start unless its
  // host is a loopback address, 127.0.0.0/8 or localhost, as the API key would travel in
  // clear) or the credential endpoint (RTC chain). Cannot fail.
  static std::shared_ptr<Veritalk> Create(std::optional<std::string> url, ChainMode chainMode,
                                          std::string workSpaceId, std::string appId,
                                          DialogMode mode);
  // Prints "MultimodalConversation deinit."; performs no stop of its own: the engine session
  // ends with its own last reference, which disconnects a running dialog (nothing of the SDK
  // keeps a dialog alive, not even its keep-alive).
  ~Veritalk();
  Veritalk(const Veritalk&) = delete;
  Veritalk& operator=(const Veritalk&) = delete;

  // --- members ---
  const std::shared_ptr<VeritalkRtcSession> rtcManager;  // RTC chain only (null without a kit)
  const std::shared_ptr<OLVoiceChatManager> convInstance;
  const std::shared_ptr<platform::DispatchQueue> multimodalQueue;

  // --- callbacks (assign before start) ---
  OLCallbackSlot<void()> onConnected;  // RTC chain: after a successful join
  // The service started the dialog (after start's completion in the WebSocket chain).
  OLCallbackSlot<void()> onConversationStarted;
  OLCallbackSlot<void(DialogEvent)> onConversationEvent;
  OLCallbackSlot<void(DialogState)> onConversationStatechanged;
  // A recognised text (`speaking`: the user's words) or an answer text (`responding`): the
  // service's whole message as a JSON object. The text and its "finished" flag (true on the
  // last part of a turn) sit at payload.output.text / payload.output.finished in the third
  // protocol flavour (ws_version 3, the default for Veritalk) and at payload.text /
  // payload.finished in flavours 1 and 2.
  OLCallbackSlot<void(const std::optional<convjson::Value>&, ResponsetMessageType)>
      onMessageReceived;
  // Every failure of a start or a running dialog, once: key() tells them apart, message() says
  // why in words (OLError.h). A failure ends the dialog; stop, then start again.
  OLCallbackSlot<void(const OLError&)> onErrorReceived;
  // Microphone levels come while the dialog listens, when this is assigned at start.
  OLCallbackSlot<void(float, OLVolumeSourceType)> onVolumeChanged;
  OLCallbackSlot<void()> onFirstVideoPacketSent;
  OLCallbackSlot<void(const OLChatPerformace&)> onPerformaceDataReceived;
  OLCallbackSlot<void(RTCConnectionStatus)> onConnectionStatusChanged;
  OLCallbackSlot<void(const uint8_t*, int32_t)> onRecorderData;     // never fired
  // The answer's audio as it arrives: 16-bit little-endian mono PCM at the sample rate the
  // request asked for (params.downStream->sampleRate), decoded when the service sent Opus;
  // the length in bytes.
  OLCallbackSlot<void(const uint8_t*, int32_t)> onSynthesizedData;
  OLCallbackSlot<void(const std::string&, KeyWordsType)> onKeywordSpotted;

  int64_t rtcAvatarStatusId() const { return rtcAvatarStatusId_.load(); }
  int64_t rtcSequentialId() const { return rtcSequentialId_.load(); }
  ChainMode chainMode() const { return chainMode_; }
  DialogMode mode() const { return mode_; }
  bool useExternalAudio() const { return useExternalAudio_; }

  // --- configuration (takes effect at the next start) ---
  // The service's model name, sent with the start (and, in the RTC chain, the credential
  // request). Any text; "" leaves it out.
  void setModel(const std::string& model);
  // Keyword spotting on the device (the dialog then runs in the keyword mode): the dialog
  // wakes on a spoken keyword. `wakeupOnly`: the keyword only wakes the dialog (independent
  // keyword mode). No word list: the spotter's own keywords.
  void enableKWS(bool enableKws, bool wakeupOnly);
  // The same with the keywords to listen for: each element one keyword object of the keyword
  // list, at least its "name" (the spoken words, e.g. {"name": "hello veritalk"}), optionally
  // "type" ("wakeup", "action", "prefix", "dynamic" or "wakeup_oneshot"), "is_main" (true:
  // onKeywordSpotted reports it as KeyWordsType::MAIN, else OTHER) and "activation" (true);
  // passed unchanged as the connect configuration's key_words_spotting_attributes.word_list.
  // onKeywordSpotted names the keyword by its "name" with the blanks dropped. An absent or
  // empty list: the spotter's own keywords.
  void enableKWS(bool enableKws, bool wakeupOnly,
                 std::optional<std::vector<convjson::Value>> wakeUpWords);

  // --- start and stop ---
  // WebSocket chain: `completion` on the main queue, true once the engine connect is under
  // way (it runs on a thread of the SDK's own): true does not mean the dialog started. The
  // outcome arrives later: onConversationStarted (and Listening through
  // onConversationStatechanged) when the service started the dialog, otherwise one
  // onErrorReceived naming the cause (a missing setting or model file, a refused connection,
  // the service's refusal). False with an error only when the engine session refused at once.
  // RTC chain: the credential request, the join (its result through `completion` on the
  // SDK's thread, then onConnected), then the engine connect on the main queue. Either chain
  // schedules the 10 s keep-alive (an empty update-info) on the main queue.
  // The credential request (RTC chain) takes at most 15 s, connect to last byte; only a 2xx
  // reply is read for credentials; a stop ends it at once. In the RTC chain `completion` runs
  // exactly once on every path: false with RTC.AuthFailed when the request fails, times out,
  // is refused, is stopped or the dialog is released; false with RTC.JoinChannelFailed when
  // the join fails or cannot be made (also when the 5 s join watchdog expires first). In the
  // WebSocket chain it runs at most once (not when the dialog is released first).
  // `apiKey`: the service's key (never logged in the clear).
  void start(const std::string& apiKey, const MultiModalRequestParam& params,
             std::optional<std::string> dialogId, std::optional<std::string> taskId,
             StartCompletion completion);
  // Ends the keep-alive, cancels a start in flight (the credential request at once), and
  // queues the engine disconnect and, in the RTC chain, the unpublish and leave. Returns at
  // once. The queued teardown runs even when the host releases the dialog right after, and
  // process exit waits for it (at most 2 s), so a host may stop, release the dialog and
  // return from main.
  void stop();
  // As stop(); `stopped` runs once the teardown this stop queued is over: the engine has
  // ended the dialog (its connection closed, its threads joined) and, in the RTC chain, the
  // channel has been left. It runs exactly once, on the engine session's queue
  // ("lumora.voicechat"), also when the dialog has been released meanwhile; it must not wait
  // for a later stop. A host that wants to wait blocks on it (for example through a promise).
  void stop(std::function<void()> stopped);
  // `completion` (on "lumora.voicechat") gets whether the engine accepted the interrupt.
  void interrupt(std::function<void(bool)> completion);

  // --- dialog operations ---
  // Tells the engine to go on with the dialog (its "continue" action), e.g. after the host
  // paused it; at once, on the calling thread.
  void beginInteraction();
  // Microphone audio: 16000 Hz mono 16-bit little-endian PCM, `length` in bytes (any
  // length; 20 ms = 640 bytes is a good pace), pushed in real time. Copied before return. A
  // burst (a file streamed faster than real time) is not lost: a push that finds the engine's
  // transfer ring full (32 pushes) waits, at most 1 s, until the engine has taken audio in.
  // WebSocket chain: 0 (null data or a negative length: 0, nothing sent, a warning line). RTC
  // chain: the RTC session's push with the external recorder (empty without a session), else 0.
  std::optional<int32_t> sendAudioData(const uint8_t* data, int32_t length);
  // The echo canceller's reference: the audio the host plays (the answer from
  // onSynthesizedData), 16-bit mono PCM at the answer's rate, `length` in bytes, pushed as it
  // is played, in step with the microphone. WebSocket chain: 0 (bad arguments as in
  // sendAudioData); RTC chain: -1, nothing sent.
  std::optional<int32_t> sendRefData(const uint8_t* data, int32_t length);
  void startSpeech();   // push-to-talk only
  void stopSpeech();    // push-to-talk only
  void cancelSpeech();  // push-to-talk only
  // The host's player started / ended playing the answer (its "player started" and "player
  // stopped" actions): the engine then knows when the agent is audible, for barge-in.
  void sendLocalRespondingStarted();
  void sendLocalRespondingEnded();
  // Asks the service to answer (or say) `text`. Refused, with onErrorReceived ("VoiceChat.53",
  // the cause named) and nothing sent: a type above 4 KiB, a text above 64 KiB, either not
  // UTF-8, or parameters above 1 MiB, nested deeper than 64 or not writable as JSON.
  void requestToRespond(const std::string& type, const std::string& text, const Dictionary& params);
  void updateInfo(const Dictionary& params);
  // One keep-alive message to the service now (a custom "HeartBeat" directive); start sends
  // an empty update every 10 s on its own.
  void sendHeartBeat();
  // RTC session operations; nothing without one.
  void setupRTCView(VeritalkViewHandle view);
  void setupLocalView(VeritalkViewHandle view, const OLVideoConfig& config);
  void publishLocalVideo();
  void unPublishLocalVideo();
  void swithCamera();
  std::optional<RtcCameraDirection> getCurrentCameraDirection();
  void muteLocalMic(bool mute);  // nothing in the WebSocket chain
  void muteRemoteAudio(bool mute);
  // Debug log: keep lines from now on; export them through `viewController` (the installed
  // share presenter when not given). Nothing while not keeping lines or without a presenter.
  void debugStartLogs();
  void debugExportLogs(std::shared_ptr<platform::SharePresenter> viewController,
                       std::function<void()> completion);
  void debugExportLogs(std::function<void()> completion);
  // 32 lower-case hexadecimal digits, new on each call.
  std::string getUUID();

  // Whether a keep-alive timer is scheduled (for tests and hosts that want to know).
  bool hasKeepAliveTimer() const;

 private:
  struct PassKey {};

 public:
  VERITALK_LOCAL Veritalk(PassKey, std::optional<std::string> url, ChainMode chainMode,
                          std::string workSpaceId, std::string appId, DialogMode mode);

 private:
  VERITALK_LOCAL void setupRTCCallbacks();
  VERITALK_LOCAL void setupVoiceChatCallbacks();
  VERITALK_LOCAL void runOnConversationQueue(std::function<void()> block);
  VERITALK_LOCAL void scheduleKeepAlive();
  VERITALK_LOCAL void startWebSocket(const std::string& apiKey,
                                     const MultiModalRequestParam& params,
                                     const StartCompletion& completion);
  VERITALK_LOCAL bool startRtc(const std::string& apiKey, const MultiModalRequestParam& params,
                               const StartCompletion& completion, uint64_t generation);
  VERITALK_LOCAL void onCredentials(const VeritalkRtcCredentials& credentials,
                                    const std::string& apiKey, const MultiModalRequestParam& params,
                                    const StartCompletion& completion, uint64_t generation);
  VERITALK_LOCAL void credentialDone(uint64_t generation);
  VERITALK_LOCAL void cancelCredentialRequest();
  VERITALK_LOCAL void handleDataChannelMessage(const std::optional<convjson::Value>& message);
  VERITALK_LOCAL void handleSei(const std::vector<uint8_t>& bytes);
  VERITALK_LOCAL void handleRemoteAudio(const AudioFrame& frame);
  bool isCurrent(uint64_t generation) const { return generation_.load() == generation; }

  const std::optional<std::string> url_;
  const ChainMode chainMode_;
  const std::string workSpaceId_;
  const std::string appId_;
  const DialogMode mode_;
  const bool useExternalAudio_;
  const bool rtcExternalPlayer_;

  std::atomic<int64_t> rtcAvatarStatusId_{2};
  std::atomic<int64_t> rtcSequentialId_{-1};
  std::atomic<bool> isVoiceChatStarted_{false};
  std::atomic<bool> isRtcTTSPlaying_{false};
  // Each start takes the next value; stop advances it, so work of an earlier start is stale.
  std::atomic<uint64_t> generation_{0};
  // The generation the latest start took.
  std::atomic<uint64_t> lastStart_{0};

  mutable std::mutex mutex_;
  std::string model_;                              // guarded by mutex_
  std::optional<std::string> dialogId_;            // guarded by mutex_
  std::optional<std::string> taskId_;              // guarded by mutex_
  std::shared_ptr<platform::RunLoopTimer> timer_;  // guarded by mutex_
  // Why Create dropped its texts (beyond their limits); start then refuses.
  std::optional<std::string> createRefusal_;       // guarded by mutex_
  uint64_t credentialTask_ = 0;        // guarded by mutex_: the HTTPS task in flight, or 0
  uint64_t credentialGeneration_ = 0;  // guarded by mutex_: the start it belongs to
  // Serialises the side-channel handler's read-compare-store.
  std::mutex seiMutex_;
};

#endif  // SOURCE_MULTIMODAL_VERITALK_H_
