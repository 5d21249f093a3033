#ifndef CONVSDK_INTERACTION_WS_INTERACTION_PROTOCOL_H_
#define CONVSDK_INTERACTION_WS_INTERACTION_PROTOCOL_H_

// The interaction protocol of the WebSocket chain: runs the engine's and the policy's
// session calls (connect, start, stop, release) and dialog commands on its own handler
// thread "ws_int_pro_thread" against one QspRequest of the speech service client, sends
// upstream audio on the caller's thread, applies parameter and information updates, and
// relays every service event to the policy (ws_int_pro_on_message.h).
//
// Threads and waits. Every posted call has its own result slot (ws_call_tickets.h) and
// waits at most its time (connect, start and human-listening-started 14 s, stop 3 s,
// release and every other command 4 s), then returns 351 (kInteractionProtocolTimeout); a
// late result never reaches another caller. No lock of this class is held while a caller
// waits, nor while a handler is blocked inside the request (connect, start, stop, cancel,
// delete), so a wait always ends on time and the receive thread, which delivers events
// under the client's callback lock and may call back into this class, never waits for a
// handler that waits for it:
// - a call made on "ws_int_pro_thread" itself (a failure event of connect or start that
//   the policy answers) returns 55 at once, as does a session call (connect, start, stop,
//   release) made from inside the relay, which would have to join its own thread;
// - a dialog command made from inside the relay while a handler is blocked in the request
//   returns 51 at once; while a handler tears the request down (stop, exit, replacing or
//   deleting it), dialog commands from any thread are refused with 51 and those still
//   queued are dropped with 51.
// The request is shared (std::shared_ptr) between the handlers, the audio path and the
// updates; only "ws_int_pro_thread", Release or the destructor delete it, after waiting for
// every other user to let go, so it is never deleted on its own receive or keep-alive
// thread. Release drops the queued calls, cancels a request stuck in start or stop, stops
// the relay from delivering, joins the thread and deletes the request in every state.
//
// Log tag: "WsInteractionProtocol"; every line starts with the owner handle "[%p]".

#include <atomic>
#include <initializer_list>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/interaction/ws_call_tickets.h"
#include "convsdk/utils/easy_handler.h"
#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/easy_message.h"
#include "convsdk/utils/handler_thread.h"
#include "speech_client/qsp_client.h"
#include "speech_client/qsp_event.h"
#include "speech_client/qsp_request.h"

namespace convsdk {

// Session state of the WebSocket protocol (the base's `protocol_state`).
enum ProtocolSessionState : int32_t {
  kAcSessionStateIdle = 0,
  kAcSessionStateInitialized = 1,
  kAcSessionStateConnect = 2,
  kAcSessionStateStart = 3,
  kAcSessionStateStop = 4,
  kAcSessionStateReleased = 6,
};

class WsInteractionProtocol : public BaseInteractionProtocol {
 public:
  // Messages of "ws_int_pro_thread".
  enum WsMessage : int32_t {
    MSG_WS_CMD_CONNECT = 0,
    MSG_WS_CMD_EXIT = 1,
    MSG_WS_CMD_START = 2,
    MSG_WS_CMD_STOP = 3,
    MSG_WS_CMD_PUSH_DATA = 4,  // never posted: SendData runs its handler directly
    MSG_WS_CMD_SEND_HUMAN_SPEECH = 5,
    MSG_WS_CMD_STOP_HUMAN_SPEECH = 6,
    MSG_WS_CMD_CANCEL_HUMAN_SPEECH = 7,
    MSG_WS_CMD_HUMAN_REQUEST_TO_SPEAK = 8,
    MSG_WS_CMD_HUMAN_LISTENING_STARTED = 9,
    MSG_WS_CMD_HUMAN_LISTENING_ENDED = 10,
    MSG_WS_CMD_AVATAR_STATE_CHANGED = 11,
    MSG_WS_CMD_REQUEST_TO_RESPOND = 12,
  };

  // The handler of "ws_int_pro_thread"; lent a pointer to its protocol, which outlives it
  // on that thread (the thread is joined before the protocol goes).
  class WsIntProHandler : public EasyHandler {
   public:
    explicit WsIntProHandler(WsInteractionProtocol* protocol) : protocol_(protocol) {}
    int HandleMessage(EasyMessage& msg) override;
    // A message dropped unrun: frees its payload and fails its caller's wait.
    void Discard(EasyMessage& msg) override;

   private:
    WsInteractionProtocol* const protocol_;
  };

  // `owner`: the engine's owner handle, printed as "[%p]"; never dereferenced. Creates the
  // thread object; nothing runs until Initialize.
  explicit WsInteractionProtocol(void* owner);
  // Stops the thread if Release was not called and deletes a request still held.
  ~WsInteractionProtocol() override;

  // Stores the engine, the listener and a copy of `config`, starts "ws_int_pro_thread".
  // Returns the thread start's result (0 started).
  int Initialize(const IntProListener& listener, const QspConfig& config,
                 ConvEngine* engine) override;
  // Always 0, except 55 when called on "ws_int_pro_thread" or from inside the relay.
  int Release(bool force) override;
  // 0; 350 (no request could be made, or not initialised); 352; 351; 55 (see above).
  int Connect(const QspConfig& config, ConvMode mode) override;
  int Start(const QspConfig& config, ConvMode mode) override;
  int Stop() override;
  // Sends `length` bytes as one binary frame on the calling thread. 0 (also when the send
  // failed or there is no request: the audio is dropped with a log line); 51 when the
  // dialog is not connected; 53 for null data or a negative length.
  int SendData(char* data, int length) override;
  int SendHumanSpeech() override;
  int StopHumanSpeech() override;
  int CancelHumanSpeech() override;
  int SendHumanRequestToSpeak(std::string action) override;
  int SendHumanListeningStarted() override;
  int SendHumanListeningEnded() override;
  // 53 for text that is not JSON.
  int SendRequestToRespond(std::string json) override;
  // 53 for text that is not JSON or holds no avatar state.
  int SendAvatarStateChanged(std::string json) override;
  int ParseAndPushResponse(std::string json) override;
  int UpdateParameters(std::string json) override;
  int UpdateCustomParameters(std::string json) override;
  int SetQspParameter(std::string name, std::string value) override;
  int UpdateInfo(std::string json) override;
  int UpdateCustomMessage(std::string json) override;
  void AbortConnect() override;

  // For the relay; any thread.
  int32_t GetSessionState() const { return protocol_state.load(std::memory_order_acquire); }
  bool ReleaseBegun() const { return release_begun_.load(std::memory_order_acquire); }
  void* GetOwnerHandle() const { return owner_; }

 private:
  // What a handler is blocked in inside the request (Release cancels start and stop).
  enum ClientCall : int32_t { kNoCall = 0, kInConnect, kInStart, kInStop, kInTeardown };

  // Shuts the socket under a handler blocked in `calls` waiting for the service, without
  // any lock a handler might hold. `why` names the caller in the log line.
  void CancelBlockedRequest(std::initializer_list<ClientCall> calls, const char* why);

  // A use of the current request: holds a reference for one call and tells a waiting
  // deleter when it lets go. Empty when there is no request.
  class RequestUse {
   public:
    explicit RequestUse(WsInteractionProtocol* protocol);
    ~RequestUse();
    RequestUse(const RequestUse&) = delete;
    RequestUse& operator=(const RequestUse&) = delete;
    QspRequest* get() const { return request_.get(); }
    QspRequest* operator->() const { return request_.get(); }
    explicit operator bool() const { return request_ != nullptr; }

   private:
    WsInteractionProtocol* const protocol_;
    std::shared_ptr<QspRequest> request_;
  };

  // Marks the handler blocked in the request for its scope.
  class ClientCallScope {
   public:
    ClientCallScope(WsInteractionProtocol* protocol, ClientCall call);
    ~ClientCallScope();
    ClientCallScope(const ClientCallScope&) = delete;
    ClientCallScope& operator=(const ClientCallScope&) = delete;

   private:
    WsInteractionProtocol* const protocol_;
    const int32_t previous_call_;
    const WsCallTickets::Gate previous_gate_;
  };

  int PostAndWait(EasyMessage msg);
  // The refusal code for a call that must not wait here, or 0.
  int RefuseFromThisThread(int what);
  int HandleMessageImpl(EasyMessage& msg);
  // Parameter updates from the caller's thread: parses `json_text` (53 when it is not
  // JSON), then applies it under `protocol_mutex` as extend objects or, with `custom`, as
  // custom parameters, sending what a running session needs. Otherwise 0.
  int ApplyParameterUpdate(const std::string& json_text, bool custom);
  void DiscardImpl(EasyMessage& msg);
  int HandleIntProCmdConnect(EasyMessage& msg);
  int HandleIntProCmdStart(EasyMessage& msg);
  int HandleIntProCmdStop(EasyMessage& msg);
  int HandleIntProCmdExit(EasyMessage& msg);
  int HandleIntProCmdPushData(const char* data, int len);
  int HandleIntProCmdAction(EasyMessage& msg);

  // The dialog is connected: an engine whose policy's connection flag is 1.
  bool DialogConnected() const;
  std::shared_ptr<EasyLooper> Looper();
  // Takes the request out (no new use can start), waits for its users to let go and
  // deletes it on the calling thread. Never called on the request's own threads.
  void DeleteRequest();
  void StoreResult(int result);

  void* const owner_;
  QspClient qsp_client_{true};         // the request factory; takes the TLS set-up
  QspSpeechCallback speech_callback_;  // written by the connect handler before a request exists
  // Declared before the thread members so that a looper dropped with them still finds it.
  WsCallTickets calls_;
  std::mutex request_mutex_;
  std::condition_variable request_released_;  // a RequestUse let go; with request_mutex_
  std::shared_ptr<QspRequest> qsp_request_;   // guarded by request_mutex_
  std::mutex custom_message_mutex_;  // one custom message at a time (it travels in a parameter)
  std::atomic<int32_t> client_call_{kNoCall};
  std::atomic<bool> connect_aborted_{false};  // AbortConnect was called: no attempt from now on
  std::atomic<bool> release_begun_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::thread::id> thread_id_{};  // of "ws_int_pro_thread", set by its first message
  std::mutex looper_mutex_;
  std::shared_ptr<EasyLooper> int_pro_looper_;  // guarded by looper_mutex_
  std::shared_ptr<HandlerThread> int_pro_thread_;
  std::shared_ptr<WsIntProHandler> int_pro_handler_;
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_WS_INTERACTION_PROTOCOL_H_
