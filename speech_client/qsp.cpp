#include "speech_client/qsp.h"

#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "speech_client/corvane_session_duplex.h"
#include "speech_client/param_text.h"
#include "speech_client/qsp_request_param.h"
#include "speech_client/qsp_session_base.h"
#include "speech_client/qsp_session_duplex.h"
#include "speech_client/qsp_session_duplex_v2.h"
#include "speech_client/transport/WakeSignal.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "Qsp";
constexpr int kDirectHostFailure = 322;
constexpr size_t kMaxHostInText = 127;
constexpr int kConnectionClosed = 51;

// What the calling thread is inside of, innermost first: a controller's session lock
// (`holds_lock`) or its dispatcher. A handler calling back into its request runs inside
// both on the owner's thread, inside the dispatcher only on the receive thread.
struct InsideMark {
  const Qsp* qsp;
  bool holds_lock;
  const InsideMark* outer;
};
thread_local const InsideMark* tls_inside = nullptr;

const InsideMark* FindMark(const Qsp* qsp, bool lock_only) {
  for (const InsideMark* m = tls_inside; m != nullptr; m = m->outer) {
    if (m->qsp == qsp && (m->holds_lock || !lock_only)) return m;
  }
  return nullptr;
}

// Pushes a mark for its lifetime.
class InsideScope {
 public:
  InsideScope(const Qsp* qsp, bool holds_lock) : mark_{qsp, holds_lock, tls_inside} {
    tls_inside = &mark_;
  }
  ~InsideScope() { tls_inside = mark_.outer; }
  InsideScope(const InsideScope&) = delete;
  InsideScope& operator=(const InsideScope&) = delete;

 private:
  const InsideMark mark_;
};
}  // namespace

// The shared session lock for one call from a caller's thread, held as long as the call
// uses the session. Taken once per thread: a handler that calls back into the request on a
// thread that holds it already goes on under that hold (a second shared lock by one thread
// may wait behind a queued exclusive one, and is not allowed by the standard).
class Qsp::SessionUse {
 public:
  explicit SessionUse(Qsp* qsp) : qsp_(qsp) {
    if (FindMark(qsp, true) == nullptr) {
      lock_ = std::shared_lock<std::shared_mutex>(qsp->session_mutex_);
    }
    scope_.emplace(qsp, true);
  }
  qspSessionBase* get() const { return qsp_->session_.get(); }
  qspSessionBase* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  Qsp* const qsp_;
  std::shared_lock<std::shared_mutex> lock_;  // owns nothing when nested
  std::optional<InsideScope> scope_;          // popped before the lock is released
};

Qsp::Qsp(std::string url, IQspRequestParam* param, QspSpeechCallback* callback, void* user)
    : url_(std::move(url)), param_(param), callback_(callback), user_(user) {}

Qsp::~Qsp() {
  Log::d(kTag, __LINE__, "[%p] Qsp destructor", user_);
  DeleteSession();
  param_.reset();
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  callback_ = nullptr;
}

bool Qsp::CalledFromInside() const { return FindMark(this, false) != nullptr; }

bool Qsp::DeleteSession() {
  if (CalledFromInside()) {
    Log::e(kTag, __LINE__, "[%p] session not replaced from inside its own call or handler",
           user_);
    return false;
  }
  std::unique_ptr<qspSessionBase> old;
  {
    // Waits for the calls in flight (audio, actions, a cancel from another thread); later
    // ones find no session.
    std::unique_lock<std::shared_mutex> lock(session_mutex_);
    old = std::move(session_);
  }
  if (!old) return true;
  old->setHandler(nullptr);
  // Outside the lock: the destructor joins the session's threads, whose handlers may call
  // into this controller and take the shared lock. It joins the keep-alive thread, the
  // receive loop and any asynchronous close before anything is freed.
  old.reset();
  return true;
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

qspSessionBase* Qsp::CreateSession(std::shared_ptr<transport::WakeSignal> cancel) {
  switch (param_->GetRequestMode()) {
    case util::RequestMode::DUPLEX: {
      Log::d(kTag, __LINE__, "[%p] new qspSessionDuplex enter", user_);
      qspSessionBase* s = new qspSessionDuplex(url_, param_.get(), std::move(cancel));
      Log::d(kTag, __LINE__, "[%p] new qspSessionDuplex exit", user_);
      return s;
    }
    case util::RequestMode::DUPLEX_V2: {
      Log::d(kTag, __LINE__, "[%p] new qspSessionDuplexV2 enter", user_);
      qspSessionBase* s = new qspSessionDuplexV2(url_, param_.get(), std::move(cancel));
      Log::d(kTag, __LINE__, "[%p] new qspSessionDuplexV2 exit", user_);
      return s;
    }
    case util::RequestMode::CORVANE: {
      Log::d(kTag, __LINE__, "[%p] new corvaneSessionDuplex enter", user_);
      qspSessionBase* s = new corvaneSessionDuplex(url_, param_.get(), user_, std::move(cancel));
      Log::d(kTag, __LINE__, "[%p] new corvaneSessionDuplex exit", user_);
      return s;
    }
    default:
      return new qspSessionBase(url_, param_.get(), user_, std::move(cancel));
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
  if (CalledFromInside()) {
    // Replacing the session from its own call or handler would wait for itself.
    Log::e(kTag, __LINE__, "[%p] connectQsp refused inside the request's own call or handler",
           user_);
    return false;
  }
  std::string text;
  int code = 0;
  cancel_pending_.store(false);
  auto wake = std::make_shared<transport::WakeSignal>();
  {
    std::lock_guard<std::mutex> lock(connect_wake_mutex_);
    connect_wake_ = wake;
  }
  connecting_.store(true);
  struct WakeRelease {
    Qsp* qsp;
    ~WakeRelease() {
      std::lock_guard<std::mutex> lock(qsp->connect_wake_mutex_);
      qsp->connect_wake_.reset();
    }
  } wake_release{this};
  try {
    DeleteSession();  // a second connect starts afresh
    std::unique_ptr<qspSessionBase> created(CreateSession(wake));
    {
      std::unique_lock<std::shared_mutex> lock(session_mutex_);
      session_ = std::move(created);
      // From here on a cancel finds the session itself.
      connecting_.store(false);
    }
    SessionUse session(this);
    bool ok = false;
    if (session) {
      session->setHandler(this);
      if (cancel_pending_.exchange(false)) {
        Log::w(kTag, __LINE__, "[%p] cancelled while connecting, connection closed", user_);
        session->cancel();
        text = "connect cancelled";
        code = kConnectionClosed;
      } else {
        ok = session->initialize();
        Log::d(kTag, __LINE__, "[%p] qsp session initialize %s", user_, ok ? "success" : "failed");
      }
    }
    if (ok) {
      Log::i(kTag, __LINE__, "[%p] connectQsp done %s", user_, "true");
      return true;
    }
  } catch (const util::ExceptionWithString& e) {
    connecting_.store(false);
    text = e.what();
    code = e.getErrorcode();
    Log::e(kTag, __LINE__, "[%p] qsp session set nil, err: %s errcd:%d", user_, text.c_str(), code);
    Log::e(kTag, __LINE__, "[%p] %s ...", user_, text.c_str());
  } catch (const std::exception& e) {
    connecting_.store(false);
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
  int status = -1;  // none: no session
  bool threw = false;
  {
    SessionUse session(this);
    if (!session) {
      Log::e(kTag, __LINE__, "[%p] session is nullptr!", user_);
    } else {
      try {
        const bool ok = session->start();
        Log::d(kTag, __LINE__, "[%p] qsp session start %s", user_, ok ? "success" : "failed");
        if (ok) {
          Log::i(kTag, __LINE__, "[%p] startQsp %s", user_, "success");
          return true;
        }
        status = session->GetStatus();
      } catch (const util::ExceptionWithString& e) {
        text = e.what();
        code = e.getErrorcode();
        threw = true;
        Log::e(kTag, __LINE__, "[%p] qsp session set nil, err:%s errcd:%d", user_, text.c_str(),
               code);
      }
    }
  }
  if (threw) {
    // Deleted after the lock is left; a start from a handler keeps it (it would wait for
    // itself), and reports like one without a session all the same.
    DeleteSession();
    Log::e(kTag, __LINE__, "[%p] %s ...", user_, text.c_str());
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
  SessionUse session(this);
  if (!session) return true;
  if (cancel_only) {
    Log::i(kTag, __LINE__, "[%p] close wsa without StopConversation", user_);
    return session->cancel();
  }
  Log::i(kTag, __LINE__, "[%p] send Stop cmd and close wsa", user_);
  return session->shutdown();
}

bool Qsp::cancelQsp() {
  SessionUse session(this);
  // A connect still making its session closes it as soon as it has it, and the attempt
  // itself (TCP, TLS, upgrade) ends at once.
  if (connecting_.load()) {
    cancel_pending_.store(true);
    std::lock_guard<std::mutex> lock(connect_wake_mutex_);
    if (connect_wake_) connect_wake_->Raise();
  }
  return session ? session->cancel() : true;
}

int Qsp::sendAsr(const char* data, int len) {
  SessionUse session(this);
  if (!session) return 0;
  if (len < 0) return -1;
  return session->sendPcmVoice(reinterpret_cast<const unsigned char*>(data),
                               static_cast<size_t>(len));
}

bool Qsp::sendAction(ActionType action) {
  SessionUse session(this);
  return session ? session->sendAction(action) : false;
}

bool Qsp::updateAttributes(convjson::Value value) {
  SessionUse session(this);
  return session ? session->updateAttributes(std::move(value)) : false;
}

void Qsp::SetTimeoutOnRecv(int ms) { param_->SetTimeoutOnRecv(ms); }

int Qsp::setExtendConfig(const char* name, convjson::Value value) {
  return param_->SetExtendParam(name, std::move(value));
}

int Qsp::setExtendRuleConfig(convjson::Value rule) {
  return param_->SetExtendRuleParam(std::move(rule));
}

void Qsp::HandlerFrame(QspEvent event) {
  const InsideScope inside(this, false);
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
    Log::e(kTag, __LINE__, "[%p] Qsp::qsp response: %s", user_,
           convsdk::ShortText(event.response).c_str());
  }
  fn(&event, callback_->UserDataOf(type));
}
