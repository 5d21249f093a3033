#include "speech_client/qsp.h"

#include <cstring>
#include <exception>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "speech_client/corvane_session_duplex.h"
#include "speech_client/param_text.h"
#include "speech_client/qsp_request_param.h"
#include "speech_client/qsp_session_base.h"
#include "speech_client/qsp_session_duplex.h"
#include "speech_client/qsp_session_duplex_v2.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "Qsp";
constexpr int kDirectHostFailure = 322;
constexpr size_t kMaxHostInText = 127;
}  // namespace

Qsp::Qsp(std::string url, IQspRequestParam* param, QspSpeechCallback* callback, void* user)
    : url_(std::move(url)), param_(param), callback_(callback), user_(user) {}

Qsp::~Qsp() {
  Log::d(kTag, __LINE__, "[%p] Qsp destructor", user_);
  DeleteSession();
  param_.reset();
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  callback_ = nullptr;
}

void Qsp::DeleteSession() {
  if (!session_) return;
  session_->setHandler(nullptr);
  // Waits for an audio send in flight. The session's destructor joins its keep-alive
  // thread, its receive loop and any asynchronous close before anything is freed.
  std::unique_lock<std::shared_mutex> lock(session_mutex_);
  session_.reset();
}

int Qsp::setParam(const char* key, const char* value) {
  if (key != nullptr && value != nullptr) {
    if (std::strcmp(key, "Url") == 0) url_ = value;
    if (std::strcmp(key, "retry_times") == 0) {
      retry_times_.store(qsp_text::ParseAtoi(value));
      return 0;
    }
  }
  return param_->setParam(key, value);
}

std::string Qsp::getParam(const char* key) { return param_->getParam(key); }

std::string Qsp::getFormat() { return param_->GetStoredParam("Format"); }

qspSessionBase* Qsp::CreateSession() {
  switch (param_->GetRequestMode()) {
    case util::RequestMode::DUPLEX: {
      Log::d(kTag, __LINE__, "[%p] new qspSessionDuplex enter", user_);
      qspSessionBase* s = new qspSessionDuplex(url_, param_.get());
      Log::d(kTag, __LINE__, "[%p] new qspSessionDuplex exit", user_);
      return s;
    }
    case util::RequestMode::DUPLEX_V2: {
      Log::d(kTag, __LINE__, "[%p] new qspSessionDuplexV2 enter", user_);
      qspSessionBase* s = new qspSessionDuplexV2(url_, param_.get());
      Log::d(kTag, __LINE__, "[%p] new qspSessionDuplexV2 exit", user_);
      return s;
    }
    case util::RequestMode::CORVANE: {
      Log::d(kTag, __LINE__, "[%p] new corvaneSessionDuplex enter", user_);
      qspSessionBase* s = new corvaneSessionDuplex(url_, param_.get(), user_);
      Log::d(kTag, __LINE__, "[%p] new corvaneSessionDuplex exit", user_);
      return s;
    }
    default:
      return new qspSessionBase(url_, param_.get(), user_);
  }
}

std::string Qsp::FailureText(const std::string& text, int code) const {
  const util::RequestMode mode = param_->GetRequestMode();
  if (mode != util::RequestMode::DUPLEX_V2 && mode != util::RequestMode::CORVANE) return text;
  convjson::Value parsed;
  if (!text.empty() && convsdk::json::Parse(text, &parsed)) return text;
  convjson::Value root(convjson::objectValue);
  root["header"]["name"] = "TaskFailed";
  root["header"]["status"] = code;
  root["header"]["status_text"] = text;
  return convsdk::json::WriteCompact(root);
}

bool Qsp::connectQsp() {
  Log::d(kTag, __LINE__, "[%p] connectQsp with mode %d(1:DUPLEX,2:DUPLEX_V2,3:CORVANE)", user_,
         static_cast<int>(param_->GetRequestMode()));
  std::string text;
  int code = 0;
  try {
    DeleteSession();  // a second connect starts afresh
    std::unique_ptr<qspSessionBase> created(CreateSession());
    {
      std::unique_lock<std::shared_mutex> lock(session_mutex_);
      session_ = std::move(created);
    }
    session_->setHandler(this);
    const bool ok = session_->initialize();
    Log::d(kTag, __LINE__, "[%p] qsp session initialize %s", user_, ok ? "success" : "failed");
    if (ok) {
      Log::i(kTag, __LINE__, "[%p] connectQsp done %s", user_, "true");
      return true;
    }
  } catch (const util::ExceptionWithString& e) {
    text = e.what();
    code = e.getErrorcode();
    Log::e(kTag, __LINE__, "[%p] qsp session set nil, err: %s errcd:%d", user_, text.c_str(), code);
    Log::e(kTag, __LINE__, "[%p] %s ...", user_, text.c_str());
  } catch (const std::exception& e) {
    text = e.what();
    Log::e(kTag, __LINE__, "[%p] qsp session set nil, err: %s errcd:%d", user_, text.c_str(), code);
  }
  Log::e(kTag, __LINE__, "[%p] err: %s, errcd: %d", user_, text.c_str(), code);
  HandlerFrame(QspEvent(FailureText(text, code), code, QspEvent::kConversationFailed, true));
  Log::i(kTag, __LINE__, "[%p] connectQsp done %s", user_, "false");
  return false;
}

bool Qsp::startQsp() {
  Log::d(kTag, __LINE__, "[%p] startQsp with mode %d(0:QSP 1:DUPLEX 2:DUPLEX_V2 3:CORVANE)",
         user_, static_cast<int>(param_->GetRequestMode()));
  std::string text;
  int code = 0;
  if (!session_) {
    Log::e(kTag, __LINE__, "[%p] session is nullptr!", user_);
  } else {
    try {
      const bool ok = session_->start();
      Log::d(kTag, __LINE__, "[%p] qsp session start %s", user_, ok ? "success" : "failed");
      if (ok) {
        Log::i(kTag, __LINE__, "[%p] startQsp %s", user_, "success");
        return true;
      }
    } catch (const util::ExceptionWithString& e) {
      text = e.what();
      code = e.getErrorcode();
      Log::e(kTag, __LINE__, "[%p] qsp session set nil, err:%s errcd:%d", user_, text.c_str(),
             code);
      DeleteSession();
      Log::e(kTag, __LINE__, "[%p] %s ...", user_, text.c_str());
    }
  }
  const std::string host = param_->GetStoredParam("Host");
  if (!host.empty()) {
    Log::i(kTag, __LINE__, "[%p] httpdns failed", user_);
    const std::string failure = "httpdns[" + host.substr(0, kMaxHostInText) + "] failed";
    HandlerFrame(QspEvent(failure, kDirectHostFailure, QspEvent::kConversationFailed, true));
    param_->setParam("Host", "");
    Log::i(kTag, __LINE__, "[%p] startQsp done %s", user_, "false");
    return false;
  }
  const int status = session_ ? session_->GetStatus() : -1;
  if (status != kQspStatusFailed) {
    // A Failed session has delivered its failure already.
    Log::e(kTag, __LINE__, "[%p] err: %s, errcd: %d, status: %d", user_, text.c_str(), code,
           status);
    HandlerFrame(QspEvent(FailureText(text, code), code, QspEvent::kConversationFailed, true));
  }
  Log::i(kTag, __LINE__, "[%p] startQsp %s", user_, "failed");
  return false;
}

bool Qsp::closeQsp(bool cancel_only) {
  if (!session_) return true;
  if (cancel_only) {
    Log::i(kTag, __LINE__, "[%p] close wsa without StopConversation", user_);
    return session_->cancel();
  }
  Log::i(kTag, __LINE__, "[%p] send Stop cmd and close wsa", user_);
  return session_->shutdown();
}

bool Qsp::cancelQsp() { return session_ ? session_->cancel() : true; }

int Qsp::sendAsr(const char* data, int len) {
  std::shared_lock<std::shared_mutex> lock(session_mutex_);
  if (!session_) return 0;
  if (len < 0) return -1;
  return session_->sendPcmVoice(reinterpret_cast<const unsigned char*>(data),
                                static_cast<size_t>(len));
}

bool Qsp::sendAction(ActionType action) { return session_ ? session_->sendAction(action) : false; }

bool Qsp::updateAttributes(convjson::Value value) {
  return session_ ? session_->updateAttributes(std::move(value)) : false;
}

void Qsp::SetTimeoutOnRecv(int ms) { param_->SetTimeoutOnRecv(ms); }

int Qsp::setExtendConfig(const char* name, convjson::Value value) {
  return param_->SetExtendParam(name, std::move(value));
}

int Qsp::setExtendRuleConfig(convjson::Value rule) {
  return param_->SetExtendRuleParam(std::move(rule));
}

void Qsp::HandlerFrame(QspEvent event) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  if (callback_ == nullptr) return;
  const int type = event.getMsgType();
  if (QspSpeechCallback::SlotOfType(type) < 0) {
    Log::e(kTag, __LINE__, "[%p] get invalid event:%d for qsp callback.", user_, type);
    return;
  }
  QspEventHandler fn = callback_->HandlerOf(type);
  if (fn == nullptr) return;
  if (type == QspEvent::kConversationFailed) {
    Log::e(kTag, __LINE__, "[%p] Qsp::qsp response: %s", user_, event.getResponse().c_str());
  }
  fn(&event, callback_->UserDataOf(type));
}
