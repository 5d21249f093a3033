// Test harness for whole dialogs through QspRequest against the local dialog service: the
// events a request delivers, and one service, client and request of a flavour wired together.
#ifndef TESTS_SPEECH_CLIENT_QSP_DIALOG_HARNESS_H_
#define TESTS_SPEECH_CLIENT_QSP_DIALOG_HARNESS_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speech_client/qsp_client.h"
#include "speech_client/qsp_request.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"

namespace qsp_dialog_harness {

using std::chrono::seconds;
using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;

// An upper bound, not a delay: a wait returns as soon as its condition holds, so the long value
// costs time only when a test is about to fail.
inline constexpr auto kWait = seconds(30);

// The values of one event, copied out inside the handler, because the handler gets only a pointer.
// Binary payloads are not recorded; a test sees just that such an event came.
struct Recorded {
  int type;
  int code;
  bool terminate;
  std::string response;
};

// Every event the request delivers, from any thread.
class Events {
 public:
  // Static so that it can be passed as a plain handler pointer. The `self` value must be the
  // Events object given at registration, as the cast is unchecked.
  static void On(QspEvent* e, void* self) { static_cast<Events*>(self)->Add(e); }

  // Stores the event first, then wakes waiters and runs the hook. The lock ends before both, so a
  // hook may call Count or All without deadlocking on mutex_, and it finds its own event already
  // in the list.
  void Add(QspEvent* e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      list_.push_back({e->getMsgType(), e->getErrorCode(), e->getTerminate(), e->getResponse()});
    }
    cv_.notify_all();
    if (on_event) on_event(e->getMsgType());
  }
  // Runs inside the handler, on the delivering thread (set before connecting).
  std::function<void(int type)> on_event;
  // The predicate runs with mutex_ held, so it must look only at the list passed to it; calling
  // Count or All from it would deadlock. Events recorded before the call count too. Returns false
  // if the predicate still fails at the timeout.
  bool WaitFor(const std::function<bool(const std::vector<Recorded>&)>& done,
               std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(list_); });
  }
  // Nothing is consumed, so this returns at once if the type was ever recorded. To wait for a
  // second event of a type, use WaitFor with a count above 1.
  bool WaitForType(int type, std::chrono::milliseconds timeout = kWait) {
    return WaitFor([type](const std::vector<Recorded>& l) { return CountOf(l, type) > 0; },
                   timeout);
  }
  size_t Count(int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountOf(list_, type);
  }
  // Returns a copy, so the caller can walk it while further events arrive.
  std::vector<Recorded> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  // Takes no lock, which is what lets predicates under WaitFor use it.
  static size_t CountOf(const std::vector<Recorded>& l, int type) {
    size_t n = 0;
    for (const auto& r : l) n += (r.type == type) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Recorded> list_;  // guarded by mutex_
};

// Points every listed setter at one handler and one Events object, which must outlive any delivery
// through `cb`.
inline void RegisterAll(QspSpeechCallback* cb, Events* events) {
  using Setter = void (QspSpeechCallback::*)(QspEventHandler, void*);
  const Setter setters[] = {
      &QspSpeechCallback::setOnConversationFailed,     &QspSpeechCallback::setOnConversationInitialized,
      &QspSpeechCallback::setOnConversationStarted,    &QspSpeechCallback::setOnConversationCompleted,
      &QspSpeechCallback::setOnInboundAudioStarted,    &QspSpeechCallback::setOnInboundAudioReceived,
      &QspSpeechCallback::setOnInboundAudioCompleted,  &QspSpeechCallback::setOnOutboundAudioStarted,
      &QspSpeechCallback::setOnOutboundAudioCompleted, &QspSpeechCallback::setOnClientStateUpdated,
      &QspSpeechCallback::setOnBinary,                 &QspSpeechCallback::setOnRequestAccepted,
      &QspSpeechCallback::setOnRequestDenied,          &QspSpeechCallback::setOnHumanSpeakingEnded,
      &QspSpeechCallback::setOnRespondingStarted,      &QspSpeechCallback::setOnRespondingEnded,
      &QspSpeechCallback::setOnHumanSpeakingDetail,    &QspSpeechCallback::setOnRespondingDetail,
      &QspSpeechCallback::setOnOtherMessage,           &QspSpeechCallback::setOnNetworkStatus};
  for (Setter s : setters) (cb->*s)(&Events::On, events);
}

// One service, one client, one request of a flavour, wired together.
class Dialog {
 public:
  // Only prepares the objects: the service is not running and there is no request until Start.
  explicit Dialog(int flavour, const std::string& script = std::string(), bool tls = true)
      : flavour_(flavour) {
    DialogServiceOptions options;
    options.flavour = flavour;
    options.script = script;
    options.tls = tls;
    service_.reset(new DialogService(options));
    RegisterAll(&callback_, &events_);
  }

  // The service must run first, because its URL and key go into the request's parameters. The
  // request is left unconnected, so a test can still change parameters or set on_event before it
  // calls Connect.
  bool Start() {
    if (!service_->Start()) return false;
    if (service_->ca_file().size() > 0) service_->TrustCa();
    request_.reset(flavour_ == 3   ? client_.createCorvaneConversationRequest(&callback_, nullptr, this)
                   : flavour_ == 2 ? client_.createDuplexConversationRequestV2(&callback_, nullptr)
                                   : client_.createDuplexConversationRequest(&callback_, nullptr));
    if (!request_) return false;
    request_->SetParam("Url", service_->Url().c_str());
    SetCredential(service_->api_key());
    request_->SetParam("Format", "pcm");
    return true;
  }
  // Flavour 3 takes its credential as ApiKey, the others as Token. Needs the request, so call it
  // after Start; a test can then replace the valid key.
  void SetCredential(const std::string& key) {
    request_->SetParam(flavour_ == 3 ? "ApiKey" : "Token", key.c_str());
  }

  QspRequest& request() { return *request_; }
  // Ends the request while the service and the recorded events stay readable. request() must not
  // be used afterwards.
  void DestroyRequest() { request_.reset(); }
  Events& events() { return events_; }
  DialogService& service() { return *service_; }
  DialogRecord Record() { return DialogRecord::Read(*service_); }
  int flavour() const { return flavour_; }
  // The name the service records for a command of this flavour.
  std::string Name(const char* f1, const char* other) const { return flavour_ == 1 ? f1 : other; }

 private:
  const int flavour_;
  QspClient client_{true};
  QspSpeechCallback callback_;
  Events events_;
  std::unique_ptr<DialogService> service_;
  // Declared last so that it is destroyed first: events delivered while the request shuts down
  // still find the callback table, the Events object and the service alive.
  std::unique_ptr<QspRequest> request_;
};

// The flavour's opening fails with the controller's code 352: in flavour 1 Connect (which
// sends Initialize), in the others Start after a successful Connect.
inline void ExpectOpeningFails(Dialog& d) {
  if (d.flavour() == 1) {
    EXPECT_EQ(352, d.request().Connect());
  } else {
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(0, d.request().Connect());
    EXPECT_EQ(352, d.request().Start());
  }
}

}  // namespace qsp_dialog_harness

#endif  // TESTS_SPEECH_CLIENT_QSP_DIALOG_HARNESS_H_
