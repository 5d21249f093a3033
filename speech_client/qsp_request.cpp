/*
 * Wraps the controller for callers, turning its true or false into 0 or a numeric error code and
 * logging failures. Audio is checked for format and size before it is passed on, while parameter
 * calls go straight through. The request owns the controller, which in turn owns the parameters.
 */
#include "speech_client/qsp_request.h"

#include <climits>

#include "convsdk/utils/log.h"
#include "speech_client/qsp.h"
#include "speech_client/qsp_request_param.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "QspRequest";
constexpr int kConnectOrStartFailed = 352;
constexpr int kStopFailed = 353;
constexpr int kCancelFailed = 354;
constexpr int kNotSent = 361;

// The match is exact and case-sensitive: "opus" and "opu" pass, "PCM" does not.
bool IsSupportedFormat(const std::string& format) {
  return format == "pcm" || format == "opu" || format == "opus" || format == "speex" ||
         format == "raw-opus";
}
}  // namespace

// The URL is copied out of the parameters while the controller is being built; a null `param`
// gives an empty URL.
QspRequest::QspRequest(QspSpeechCallback* callback, IQspRequestParam* param, void* user)
    : qsp_(new Qsp(param != nullptr ? param->GetStoredParam("Url") : std::string(), param,
                   callback, user)),
      user_(user) {}

QspRequest::~QspRequest() {
  Log::i(kTag, __LINE__, "[%p] QspRequest destructor", user_);
  // This blocks until the controller's threads are joined, so no handler runs once the closing log
  // line is written.
  delete qsp_;
  qsp_ = nullptr;
  Log::i(kTag, __LINE__, "[%p] QspRequest destructor done", user_);
}

int QspRequest::Connect() {
  if (qsp_->connectQsp()) return 0;
  Log::e(kTag, __LINE__, "[%p] connect qsp session false", user_);
  return kConnectOrStartFailed;
}

int QspRequest::Start() {
  if (qsp_->startQsp()) return 0;
  Log::e(kTag, __LINE__, "[%p] start qsp session false", user_);
  return kConnectOrStartFailed;
}

// With `force` the session is closed without sending the stop command.
int QspRequest::Stop(bool force) {
  if (!qsp_->closeQsp(force)) return kStopFailed;
  Log::d(kTag, __LINE__, "[%p] QspRequest Stop done.", user_);
  return 0;
}

int QspRequest::Cancel() {
  if (qsp_->cancelQsp()) return 0;
  Log::e(kTag, __LINE__, "[%p] cancel qsp session false", user_);
  return kCancelFailed;
}

// Unlike the calls that return 0 for success, 0 here can mean that there was no session and
// nothing was sent; -1 marks a buffer or format refused before reaching the controller.
int QspRequest::SendAudio(const char* data, size_t len) {
  const std::string format = qsp_->getFormat();
  if (!IsSupportedFormat(format)) {
    // Every frame of such a dialog is dropped: say so once, loudly, not per frame.
    if (!format_refusal_logged_.exchange(true)) {
      // The exchange returns the earlier value, so even with several sending threads just one of
      // them logs.
      Log::e(kTag, __LINE__, "[%p] Format is not supported (%s); audio of this dialog is dropped",
             user_, format.c_str());
    }
    return -1;
  }
  // The length travels on as an int, so a larger one would not survive the cast. A null buffer is
  // accepted only with length 0.
  if (len > static_cast<size_t>(INT_MAX) || (data == nullptr && len > 0)) {
    Log::e(kTag, __LINE__, "[%p] audio buffer refused (%zu bytes)", user_, len);
    return -1;
  }
  return qsp_->sendAsr(data, static_cast<int>(len));
}

int QspRequest::SendAction(ActionType action) {
  if (qsp_->sendAction(action)) return 0;
  Log::e(kTag, __LINE__, "[%p] send action in qsp session false", user_);
  return kNotSent;
}

int QspRequest::UpdateAttributes(convjson::Value value) {
  if (qsp_->updateAttributes(std::move(value))) return 0;
  Log::e(kTag, __LINE__, "[%p] update attributes in qsp session false", user_);
  return kNotSent;
}

// This and the remaining calls hand back the controller's own result, without mapping it to the
// error codes above.
int QspRequest::SetParam(const char* key, const char* value) { return qsp_->setParam(key, value); }

std::string QspRequest::GetParam(const char* key) { return qsp_->getParam(key); }

int QspRequest::SetExtendConfig(const char* name, convjson::Value value) {
  return qsp_->setExtendConfig(name, std::move(value));
}

int QspRequest::SetExtendRuleConfig(convjson::Value rule) {
  return qsp_->setExtendRuleConfig(std::move(rule));
}

void QspRequest::SetTimeoutOnRecv(int ms) { qsp_->SetTimeoutOnRecv(ms); }
