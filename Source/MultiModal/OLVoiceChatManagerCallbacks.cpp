// The engine session as the bridge's delegate: engine events to the API layer's states,
// events, messages and errors. Runs on the engine's callback thread (log lines on any engine
// thread); callback members are called with no lock held.

#include <cstring>
#include <string>

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "Source/MultiModal/OLFailureText.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/safe_text.h"

namespace {

constexpr int32_t kQuotaExceeded = 40030000;
constexpr int32_t kTaskFailed = 40000004;

// `text` parsed, when it is a JSON object.
std::optional<convjson::Value> ParseObject(const char* text) {
  convjson::Value root;
  if (text == nullptr ||
      !convsdk::json::ParseStrict(text, std::strlen(text),
                                  convsdk::json::StrictRoot::kObjectOrArray, &root) ||
      !root.isObject()) {
    return std::nullopt;
  }
  return root;
}

// The member `key` of `object` when that is a JSON object.
const convjson::Value* ObjectMember(const convjson::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  const convjson::Value* member = object.find(key, key + std::strlen(key));
  return member != nullptr && member->isObject() ? member : nullptr;
}

const char* StateTrace(ConvDialogState state) {
  switch (state) {
    case ConvDialogState::idle:
      return "state to DIALOG_IDLE";
    case ConvDialogState::listening:
      return "state to DIALOG_LISTENING";
    case ConvDialogState::responding:
      return "state to DIALOG_RESPONDING";
    case ConvDialogState::thinking:
      return "state to DIALOG_THINKING";
  }
  return nullptr;
}

}  // namespace

bool OLVoiceChatManager::implements(Operation operation) const {
  // Network events and connection changes reach no one.
  return operation != Operation::onConvConnectionChangedCallback &&
         operation != Operation::onConvNetworkEventCallback;
}

void OLVoiceChatManager::log(const std::string& message) {
  OLVoiceChatDebugger::shared().log(message, __FILE__, "log(_:)", __LINE__);
}

void OLVoiceChatManager::onConvStateChangedCallback(ConvDialogState state) {
  const char* trace = StateTrace(state);
  if (trace == nullptr) {
    OLLOG_DEBUG("unknown state: " + std::to_string(static_cast<int32_t>(state)));
    return;
  }
  OLLOG_DEBUG(trace);
  static constexpr DialogState kStates[] = {DialogState::idle, DialogState::listening,
                                            DialogState::responding, DialogState::thinking};
  voiceChatStateDidChange(kStates[static_cast<int32_t>(state)]);
}

void OLVoiceChatManager::onConvEventCallback(ConvEventType type, int32_t statusCode,
                                             const char* errMsg, const char* result, const char*,
                                             const char*, bool terminate) {
  // One line per event; the texts as a log line may quote them.
  log("event received: " + std::to_string(static_cast<int32_t>(type)) +
      ", code: " + std::to_string(statusCode) + ", error: " + convsdk::ShortText(VoiceChatOneLine(errMsg)) +
      ", terminate: " + (terminate ? "true" : "false") +
      ", result: " + convsdk::ShortText(VoiceChatOneLine(result)));
  // This event's own data only: a result that is no JSON object reports nothing stale.
  const std::optional<convjson::Value> eventData = ParseObject(result);

  switch (type) {
    case ConvEventType::started:
      conversationStarted();
      usageTimeManager_->start(1);
      break;
    case ConvEventType::failed:
      handleFailure(statusCode, errMsg, result);
      break;
    case ConvEventType::dataOutputStarted:
      onConvsationEvent(DialogEvent::RespondingStarted);
      break;
    case ConvEventType::dataOutputCompleted: {
      std::optional<convjson::Value> info;
      if (eventData) {
        const convjson::Value* payload = ObjectMember(*eventData, "payload");
        const convjson::Value* custom = payload ? ObjectMember(*payload, "customInfo") : nullptr;
        if (custom) info = *custom;
      }
      respondingEnded(info);
      onConvsationEvent(DialogEvent::RespondingEnded);
      break;
    }
    case ConvEventType::sentenceBegin:
      onConvsationEvent(DialogEvent::SpeechStarted);
      break;
    case ConvEventType::sentenceEnd:
      onConvsationEvent(DialogEvent::SpeechEnded);
      break;
    case ConvEventType::requestAccepted:
    case ConvEventType::voiceRequestAccepted:
      onConvsationEvent(DialogEvent::InterruptAccepted);
      OLLOG_DEBUG("EVENT_INTERRUPT_ACCEPTED-----");
      break;
    case ConvEventType::speechContent:
      didReceiveChatMessage(eventData, ResponsetMessageType::speaking);
      break;
    case ConvEventType::respondingContent:
      didReceiveChatMessage(eventData, ResponsetMessageType::responding);
      break;
    case ConvEventType::keywordSpotted: {
      if (!onKeywordSpotted || !eventData) break;
      const convjson::Value* payload = ObjectMember(*eventData, "payload");
      const convjson::Value* output = payload ? ObjectMember(*payload, "output") : nullptr;
      if (!output) break;
      const convjson::Value& keyword = (*output)["keyword_str"];
      const convjson::Value& tag = (*output)["keyword_tag"];
      // Both texts or nothing: a keyword without its kind is not reported.
      if (!keyword.isString() || !tag.isString()) break;
      const KeyWordsType kind = FromRaw<KeyWordsType>(tag.asString()).value_or(KeyWordsType::MAIN);
      onKeywordSpotted(keyword.asString(), kind);
      break;
    }
    case ConvEventType::voiceTimeout:
      onConvsationEvent(DialogEvent::VoiceTimeout);
      break;
    default:
      break;
  }
}

void OLVoiceChatManager::handleFailure(int32_t statusCode, const char* errMsg,
                                       const char* result) {
  if (statusCode == kQuotaExceeded || statusCode == kTaskFailed) {
    // The service ended the task: end the dialog here too and stop counting (keeping the count).
    disconnect();
    usageTimeManager_->cancel(false);
  }
  conversationFailed(OLError("VoiceChat." + std::to_string(statusCode),
                             VoiceChatFailureMessage(statusCode, errMsg, result)));
}

void OLVoiceChatManager::onConvRequestCallback(int32_t requestType, const char* request,
                                               const char*, const char*) {
  OLLOG_DEBUG("    request data received:\n    event_type: " + std::to_string(requestType) +
              "\n    data: " + (request ? request : ""));
  const std::optional<convjson::Value> object = ParseObject(request);
  // The engine's Start request goes nowhere.
  if (!object || requestType == ConvRequestType::start) return;
  requestDataReady(static_cast<int64_t>(requestType), *object);
}

int32_t OLVoiceChatManager::onConvDataReceivedCallback(const uint8_t* data, int32_t length) {
  if (data != nullptr) onSynthesizedDataCallback(data, length);
  return 0;
}

int32_t OLVoiceChatManager::onConvDataSendCallback(const uint8_t* data, int32_t length,
                                                   int32_t sampleRate, int32_t level,
                                                   int32_t channelSelect) {
  log("audio data to send, len:" + std::to_string(length) +
      ", sample:" + std::to_string(sampleRate) + ", level:" + std::to_string(level) +
      ", channel:" + std::to_string(channelSelect));
  if (data != nullptr) onAudioDataProcessed(data, length, sampleRate, level, channelSelect);
  return 0;
}

void OLVoiceChatManager::onConvSoundLevelCallback(int32_t level, float) {
  onRecordingVolumeChanged(static_cast<float>(level) / 100.0f);
}

void OLVoiceChatManager::onConvEventTrackCallback(int32_t, const char* line) {
  // The engine log has printed the line on its console already: kept for the log export only.
  OLVoiceChatDebugger::shared().keep(line ? line : "", __FILE__, "log(_:)", __LINE__);
}
