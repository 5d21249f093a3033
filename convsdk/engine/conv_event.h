#ifndef CONVSDK_ENGINE_CONV_EVENT_H_
#define CONVSDK_ENGINE_CONV_EVENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "convsdk/utils/veritalk_export.h"

namespace Json {
class Value;
}  // namespace Json

namespace convsdk {

// The one record in which the engine reports anything to the policies and the host: a
// message of the dialog service (its JSON text parsed into a type and a few fields), a
// locally made event (failure, sound level, processed audio, RTC request, keyword or
// time-out event) or downstream audio.
//
// A plain value. Not thread-safe: one thread owns an event at a time, delivery to the host
// happens on a copy. Every pointer an accessor returns is owned by the event and stays valid
// while the event lives and is not modified; GetMsgTypeString's result until its next call.
// Bad input never throws: a text that is no JSON object gives an error log line (and, for
// the failure constructors, a kConversationFailed event).
class VERITALK_EXPORT ConvEvent {
 public:
  // 32-bit, so that any value a host or a peer hands over is representable.
  enum ConvEventType : int32_t {
    kConversationInvalid = -1,
    kConversationFailed = 0,
    kConversationConnected = 1,
    kConversationInitialized = 2,
    kConversationStarted = 3,
    kConversationCompleted = 4,
    kSentenceBegin = 5,
    kSentenceEnd = 6,
    kDataOutputStarted = 7,
    kDataOutputCompleted = 8,
    kBinary = 9,
    kSoundLevel = 10,
    kDialogStateChanged = 11,
    kRequestAccepted = 12,
    kRequestDenied = 13,
    kVoiceRequestAccepted = 14,
    kVoiceRequestDenied = 15,
    kConnectionDisconnected = 16,
    kConnectionConnected = 17,
    kSpeechContent = 18,
    kRespondingContent = 19,
    kNetworkStatus = 20,
    kKeywordSpotted = 21,
    kKeywordTrusted = 22,
    kVoiceTimeout = 23,
    // 24..28 unassigned
    kOtherMessage = 29,
    kUserBinary = 30,
    kRTCMessage = 31,
    // RTC sub types (ConvRtcSubType): an event carrying one has type kRTCMessage.
    kStart = 32,
    kStop = 33,
    kSendSpeech = 34,
    kStopSpeech = 35,
    kRequestToSpeak = 36,
    kRequestToRespond = 37,
    kLocalRespondingStarted = 38,
    kLocalRespondingEnded = 39,
    kAvatarStateChanged = 40,
  };

  // ParseMsgType's result for an empty name.
  static constexpr int kInvalidMsgName = -201;

  // All defaults: type and sub type kConversationInvalid, channel selection 2.
  ConvEvent();
  // Type and sub type = `type`.
  explicit ConvEvent(ConvEventType type);
  // A locally made event: type and sub type = `type`; a non-empty `session_id` is stored as
  // both session id and dialog id; no response text.
  ConvEvent(ConvEventType type, std::string task_id, std::string session_id,
            std::string local_task_id);
  // A service message: same as the next with empty task id and local task id.
  explicit ConvEvent(std::string response);
  // A message the SDK writes itself and delivers like a service message (push-to-talk's
  // Idle): read as the previous, but its Idle is the SDK's own, no sign of a cancelled speech.
  static ConvEvent FromOwnMessage(std::string response);
  // A service message: stores the text, parses it (ParseResponse) and writes the local task
  // id into its header (InsertLocalTaskId).
  ConvEvent(std::string response, std::string task_id, std::string local_task_id);
  // A service message that may be a failure: when the text is no JSON object the event
  // becomes kConversationFailed with `error_message` (or, when empty, the response text) and
  // `status_code` (when not 0).
  ConvEvent(std::string response, std::string error_message, int status_code, bool terminate,
            std::string local_task_id);
  // The engine's own failures: the previous with terminate false and no local task id.
  ConvEvent(std::string response, std::string error_message, int status_code);
  // Downstream audio: type kBinary with a copy of `data`; a JSON response may change the type.
  ConvEvent(std::vector<unsigned char> data, std::string response, std::string local_task_id);
  // Processed audio for the host. `sample_rate` in Hz (0 means 16000); `channel_select` 0
  // first, 1 second, 2 both. A kUserBinary event also gets its sound level computed from the
  // second channel of interleaved 16-bit stereo.
  ConvEvent(std::vector<unsigned char> data, ConvEventType type, int sample_rate,
            int channel_select);
  // Sound level: `db` in dB (-160..0), `level` 0..100; a non-empty `dialog_id` is stored as
  // both dialog id and session id.
  ConvEvent(float db, int level, std::string dialog_id);
  ConvEvent(const ConvEvent& other);
  // A working copy: a non-empty `task_id` replaces the copied one; a non-empty `session_id`
  // replaces both session id and dialog id.
  ConvEvent(const ConvEvent& other, std::string task_id, std::string session_id);
  ConvEvent(ConvEvent&& other) noexcept = default;
  ConvEvent& operator=(const ConvEvent& other);
  ConvEvent& operator=(ConvEvent&& other) noexcept = default;
  ~ConvEvent();

  int GetStatusCode() const { return status_code_; }
  // The whole response text; never null.
  const char* GetAllResponse() const { return all_response_.c_str(); }
  // Replaces the whole response text; null clears it.
  void UpdateAllResponse(const char* response);
  // The error message for kConversationFailed, an empty text for every other type.
  const char* GetErrorMessage() const;
  int GetMsgType() const { return msg_type_; }
  // Changes the type only, not the sub type.
  void SetMsgType(ConvEventType type) { msg_type_ = type; }
  int GetSubMsgType() const { return sub_msg_type_; }
  // The text of `type` ("ConversationFailed", ...), of the event's own type when `type` is
  // negative; "Unknown" (with an error log line) for an unassigned value.
  const char* GetMsgTypeString(int type = -1);
  // Dialog state: 0 Idle, 1 Listening, 2 Responding, 3 Thinking.
  int GetDialogStateChanged() const { return dialog_state_changed_; }
  // For a kDialogStateChanged event whose response carries payload.output.state: rewrites
  // that state text and stores `state`. Anything else only logs a warning.
  void SetDialogStateChanged(int state);
  // True when the dialog state came from a known state word ("Idle", "Listening",
  // "Responding", "Thinking") or SetDialogStateChanged; a kDialogStateChanged event without
  // one carries no state the host can act on.
  bool HasDialogState() const { return dialog_state_known_; }
  // 0 none, 1 Accept, 2 Deny, 3 Ask.
  int GetInterruptionPolicy() const { return interruption_policy_; }
  bool GetTerminate() const { return terminate_; }
  const char* GetTaskId() const { return task_id_.c_str(); }
  const char* GetSessionId() const { return session_id_.c_str(); }
  const char* GetDialogId() const { return dialog_id_.c_str(); }
  const char* GetRoundId() const { return round_id_.c_str(); }
  std::vector<unsigned char> GetBinaryData() const { return binary_data_; }
  // First byte of the data (null when there is none) and its length in bytes.
  const unsigned char* GetBinaryDataInChar() const;
  int GetBinaryDataSize() const;
  float GetSoundDb() const { return sound_db_; }
  int GetSoundLevel() const { return sound_level_; }
  int GetSampleRate() const { return sample_rate_; }
  int GetChannelSelect() const { return channel_select_; }
  int GetNetworkEvent() const { return network_event_; }
  // Network latency in ms.
  int GetNetworkLatency() const { return network_latency_; }

  // Fills the event from a service message. False (with an error log line) when the text is
  // no JSON object, except for kBinary events, which stay as they are and report true.
  bool ParseResponse(const std::string& response);
  // Maps an event name to the type (and sub type); returns the type, or kInvalidMsgName for
  // an empty name.
  int ParseMsgType(const std::string& name);
  // Writes the local task id into header.local_task_id of `response` (when it is a JSON
  // object with a header and the local task id is not empty) and stores the result as the
  // whole response; otherwise the stored response is unchanged.
  void InsertLocalTaskId(const std::string& response);

 private:
  // Parses the stored response once: fills the event and stamps the local task id.
  bool ParseStoredResponse();
  bool ReportUnparsable(const std::string& response);
  bool FillFromResponse(const Json::Value& root);
  void InsertLocalTaskId(Json::Value* root);
  void CopyFields(const ConvEvent& other);
  void ComputeUserBinarySoundLevel();

  int32_t status_code_ = 0;
  std::string all_response_;
  std::string error_message_;
  int32_t msg_type_ = kConversationInvalid;
  int32_t sub_msg_type_ = kConversationInvalid;
  std::string msg_type_name_;  // the last result of GetMsgTypeString
  int32_t dialog_state_changed_ = 0;
  bool dialog_state_known_ = false;
  bool own_message_ = false;  // set only while FromOwnMessage reads the text
  int32_t interruption_policy_ = 0;
  std::string task_id_;
  std::string local_task_id_;
  std::string session_id_;
  std::string dialog_id_;
  std::string round_id_;
  bool terminate_ = false;
  std::vector<unsigned char> binary_data_;
  float sound_db_ = 0.0f;
  int32_t sound_level_ = 0;
  int32_t sample_rate_ = 0;
  int32_t channel_select_ = 2;
  int32_t network_event_ = 0;
  int32_t network_latency_ = 0;
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONV_EVENT_H_
