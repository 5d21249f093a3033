// The engine session's commands: each builds what it needs on the caller's thread and makes one
// bridge call on "lumora.voicechat".

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "Source/Base/OLLogger.h"
#include "Source/MultiModal/OLFailureText.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/text_utils.h"
#include "platform/Console.h"

namespace {

const char* TextOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

void OLVoiceChatManager::queueBridgeCall(std::function<void(NativeConversation&)> call) {
  std::weak_ptr<OLVoiceChatManager> weak = weak_from_this();
  runOnConversationQueue([weak, call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    call(*self->conversation_);
  });
}

void OLVoiceChatManager::queueAction(int32_t action) {
  queueBridgeCall([action](NativeConversation& bridge) { (void)bridge.set_action(action); });
}

void OLVoiceChatManager::queueAudio(const uint8_t* data, int32_t len, bool reference) {
  if (data == nullptr || len < 0) return;
  // The caller may reuse its buffer as soon as this returns. new[0] gives a real pointer, so an
  // empty push still reaches the engine, which refuses it.
  std::shared_ptr<uint8_t[]> copy(new uint8_t[static_cast<size_t>(len)]);
  if (len > 0) std::memcpy(copy.get(), data, static_cast<size_t>(len));
  // A push is short (the engine only rings it in): with the queue idle it runs on the caller's
  // thread, still in the queue's order, so a steady stream of frames wakes no queue thread.
  std::weak_ptr<OLVoiceChatManager> weak = weak_from_this();
  auto push = [weak, copy, len, reference] {
    auto self = weak.lock();
    if (!self) return;
    const char* bytes = reinterpret_cast<const char*>(copy.get());
    NativeConversation& bridge = *self->conversation_;
    if (reference) {
      // The reference is dropped wherever no echo canceller takes it: nothing to tell.
      (void)bridge.send_ref_data(bytes, len);
      return;
    }
    self->noteMicrophonePush(bridge.send_audio_data(bytes, len));
  };
  if (conversationQueue_->IsCurrent()) {
    push();
    return;
  }
  OLQueueManager::runOnOrInline(conversationQueue_, std::move(push));
}

void OLVoiceChatManager::noteMicrophonePush(int32_t code) {
  if (code == convsdk::kSuccess) {
    micRefusedWarned_.store(false, std::memory_order_relaxed);
    return;
  }
  // The push is queued, so its code never reaches the host: a host streaming before start or
  // after the dialog ended would lose its words without a trace. Once a stretch, not a frame.
  if (code != convsdk::kUninitialized && code != convsdk::kConnectionFailed) return;
  if (micRefusedWarned_.exchange(true, std::memory_order_relaxed)) return;
  OLLOG_WARNING("sendAudioData: no dialog is running (code " + std::to_string(code) +
                "); microphone audio is dropped, said once until a push is taken");
}

void OLVoiceChatManager::interrupt(std::function<void(bool)> completion) {
  queueBridgeCall([completion = std::move(completion)](NativeConversation& bridge) {
    const int32_t code = bridge.interrupt();
    if (completion) completion(code == convsdk::kSuccess);
  });
}

void OLVoiceChatManager::processRTCResponse(const std::optional<convjson::Value>& response) {
  std::optional<convjson::Value> message;
  if (response && response->isObject()) message = *response;
  queueBridgeCall([message = std::move(message)](NativeConversation& bridge) {
    const std::optional<std::string> text = message ? toUTF8String(*message) : std::nullopt;
    OLCONSOLE(debug, "send to convsdk--> " + (text ? *text : std::string("(none)")));
    (void)bridge.get_response(TextOrNull(text));
  });
}

void OLVoiceChatManager::sendRefData(const uint8_t* data, int32_t len) {
  queueAudio(data, len, true);
}

void OLVoiceChatManager::sendAudioData(const uint8_t* data, int32_t len) {
  queueAudio(data, len, false);
}

void OLVoiceChatManager::updateInfo(const convjson::Value& params) {
  convjson::Value message(convjson::objectValue);
  message["type"] = "update_info";
  message["parameters"] = params;
  std::optional<std::string> text = toUTF8String(message);
  // The engine refuses the missing text at debug level only; the host must hear of it.
  if (!text) {
    OLLOG_WARNING("updateInfo: the parameters cannot be written as JSON (a number that is not "
                  "finite, text that is not UTF-8 or nesting deeper than 64); nothing is sent");
  }
  queueBridgeCall([text = std::move(text)](NativeConversation& bridge) {
    (void)bridge.update_message(TextOrNull(text));
  });
}

namespace {

// Null when the request may go out; else its cause, for the host's error.
std::optional<std::string> RequestToRespondRefusal(const std::string& type, const std::string& text,
                                                   const std::optional<convjson::Value>& params) {
  namespace limits = convsdk::limits;
  if (type.size() > limits::kMaxIdentifierBytes) {
    return "its type is " + std::to_string(type.size()) + " bytes, more than the limit of " +
           std::to_string(limits::kMaxIdentifierBytes);
  }
  if (text.size() > limits::kMaxRequestTextBytes) {
    return "its text is " + std::to_string(text.size()) + " bytes, more than the limit of " +
           std::to_string(limits::kMaxRequestTextBytes);
  }
  if (!convsdk::TextUtils::IsValidUtf8(type)) return std::string("its type is not UTF-8 text");
  if (!convsdk::TextUtils::IsValidUtf8(text)) return std::string("its text is not UTF-8");
  if (params) {
    size_t budget = limits::kMaxPassThroughBytes;
    std::string why;
    if (!convsdk::json::WithinBounds(*params, limits::kMaxJsonDepth, &budget, &why) ||
        !convsdk::json::IsWritable(*params, &why)) {
      return "its parameters are refused: " + why + " (at most " +
             std::to_string(limits::kMaxPassThroughBytes) + " bytes, nesting at most " +
             std::to_string(limits::kMaxJsonDepth) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace

void OLVoiceChatManager::requestToRespond(const std::string& type, const std::string& text,
                                          const std::optional<convjson::Value>& params) {
  if (std::optional<std::string> refused = RequestToRespondRefusal(type, text, params)) {
    const std::string cause = "requestToRespond refused: " + *refused + "; nothing is sent";
    OLLOG_ERROR(cause);
    const int32_t code = convsdk::kInvalidParameters;
    const OLError error("VoiceChat." + std::to_string(code),
                        VoiceChatFailureMessage(code, cause.c_str(), nullptr));
    std::weak_ptr<OLVoiceChatManager> weak = weak_from_this();
    runOnConversationQueue([weak, error] {
      if (auto self = weak.lock()) self->conversationFailed(error);
    });
    return;
  }
  convjson::Value message(convjson::objectValue);
  message["type"] = type;
  message["text"] = text;
  message["parameters"] = params ? *params : convjson::Value("");
  std::weak_ptr<OLVoiceChatManager> weak = weak_from_this();
  runOnConversationQueue([weak, message = std::move(message)] {
    const std::optional<std::string> shown = convsdk::json::WriteCompactChecked(message);
    OLLOG_DEBUG("requestToRespond send : " + (shown ? *shown : std::string("(not serialisable)")));
    auto self = weak.lock();
    if (!self) return;
    (void)self->conversation_->send_response_data(TextOrNull(toUTF8String(message)));
  });
}

void OLVoiceChatManager::sendHeartBeat() {
  convjson::Value message(convjson::objectValue);
  message["type"] = "update_custom_message";
  message["header"]["action"] = "continue-task";
  message["payload"]["action"] = "continue-task";
  message["payload"]["input"]["directive"] = "HeartBeat";
  queueBridgeCall([message = std::move(message)](NativeConversation& bridge) {
    (void)bridge.update_message(TextOrNull(toUTF8String(message)));
  });
}

void OLVoiceChatManager::startSpeech() { queueAction(convsdk::kStartHumanSpeech); }
void OLVoiceChatManager::stopSpeech() { queueAction(convsdk::kStopHumanSpeech); }
void OLVoiceChatManager::cancelSpeech() { queueAction(convsdk::kCancelHumanSpeech); }
void OLVoiceChatManager::sendResponseStarted() { queueAction(convsdk::kPlayerStarted); }
void OLVoiceChatManager::sendResponseStopped() { queueAction(convsdk::kPlayerStopped); }
