#ifndef SPEECH_CLIENT_QSP_SESSION_BASE_H_
#define SPEECH_CLIENT_QSP_SESSION_BASE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "speech_client/qsp_event.h"
#include "speech_client/qsp_request_param.h"
#include "speech_client/transport/HandleBase.h"
#include "speech_client/transport/WebSocketFraming.h"

class IWebSocketFrameResultConverter;

namespace transport {
class WakeSignal;
namespace engine {
class webSocketAgent;
}  // namespace engine
}  // namespace transport

// Session status values (_qspStatus).
enum QspSessionStatus : int {
  kQspStatusBegin = 0,
  kQspStatusInitialized = 1,
  kQspStatusStarted = 2,
  kQspStatusFailed = 3,
  kQspStatusCancelled = 4,
};

// One WebSocket session with the dialog service for one request. The constructor parses the
// URL and connects (throwing util::ExceptionWithString on failure); the session then turns
// every received message into a QspEvent, tracks the status the flavour steps wait on, closes
// the connection after a final event, and hands each event to its handler. It sends actions,
// attribute updates and audio, and runs the keep-alive thread (pings and heartbeats).
//
// Threads: the agent's receive thread runs HandlerFrame; the keep-alive thread runs
// pings and heartbeats; an asynchronous close runs on a short-lived thread owned (and
// joined) by the session; the owner calls initialize, start and shutdown from one thread.
// cancel, sendAction, updateAttributes and sendPcmVoice may come from any thread, also while
// the owner is in one of those steps: cancel then ends the step's wait for the service at
// once (the step fails). The destructor stops and joins all of them, so deleting a session
// is safe at any moment except from a handler running on its own receive thread, or while
// another thread is still inside one of its operations.
// The heartbeat rewrite of a flavour-3 service text (payload.output.event "HeartBeat"):
// "heart_beat_latency" is added to its payload with the value `latency` gives, asked only
// for such a message (false: no connection to measure, the text stays). `name` gets the
// message's event name when it has one. Returns true when `text` was rewritten. `user` tags
// the log line.
bool AddHeartBeatLatency(std::string* text, const std::function<bool(uint64_t*)>& latency,
                         std::string* name, void* user);

class qspSessionBase : public HandleBaseOneParamWithReturnVoid<util::WebsocketFrame> {
 public:
  using EventHandler = HandleBaseOneParamWithReturnVoid<QspEvent>;

  // `param` is not owned and must outlive the session. `user` is the "[%p]" tag of the
  // log lines (never dereferenced). `cancel`, when given, ends the connection attempt at once
  // when raised (51) and stays the connection's wake signal. Throws util::ExceptionWithString:
  // 10000018 bad URL, the transport's connect codes, 310 for a request mode above 3.
  qspSessionBase(std::string url, IQspRequestParam* param, void* user,
                 std::shared_ptr<transport::WakeSignal> cancel = nullptr);
  ~qspSessionBase() override;
  qspSessionBase(const qspSessionBase&) = delete;
  qspSessionBase& operator=(const qspSessionBase&) = delete;

  // Receive thread: one complete message (or a close) from the agent. Every failure ends
  // the session: it is delivered with terminate set, after the connection has been handed
  // to the closing thread (Close 1008 for a message that cannot be read, else 1000). A
  // server Close other than 1000, 1001 or one without a code is a failure carrying the code
  // and the reason (the credential masked in it); those three are a completion once the
  // dialog has started, and a failure (51) before.
  void HandlerFrame(util::WebsocketFrame frame) override;
  // One binary frame; the agent's result (negative on failure).
  virtual int sendPcmVoice(const unsigned char* data, size_t len);
  // Null detaches; events are then dropped silently.
  virtual void setHandler(EventHandler* handler);
  virtual bool initialize();
  virtual bool start();
  virtual bool shutdown();
  // One WebSocket ping; the agent's result (negative on failure).
  virtual int ping();
  // Stops the keep-alive thread, then closes the connection (this side's Close carries
  // `code`): here (async false) or on the session's close thread (async true: the form used
  // on the receive thread). True.
  virtual bool close(bool async);
  bool close(bool async, int code);
  // Closes the connection without the stop command and waits (bounded) for it to go; a
  // wait of initialize or start on another thread ends at once. Any thread. True.
  virtual bool cancel();
  // Waits until the receive loop has ended.
  virtual void waitExit();

  // False outside Started or when nothing was sent. Never throws.
  bool sendAction(ActionType action);
  bool updateAttributes(convjson::Value value);

  void startPingThread();
  // Stops and joins the keep-alive thread (never from that thread itself). 0.
  int waitExitPing();

  int GetStatus();

 protected:
  // Sets the status under the status lock and wakes the waiters.
  void SetStatus(int status);
  // Waits, at most the request's start bound, while the status equals `while_status` and
  // the connection is open on this side; returns the status then. On the bound, or when this
  // side closed the connection (cancel, a forced close) before the answer came: logs, sets
  // Failed, hands a failure event (code 51, terminate) to the handler, closes the connection
  // and returns Failed. The failure texts: "no answer to <step> within <n>ms" and
  // "connection closed before the answer to <step>".
  int WaitWhileStatus(int while_status, const char* step);
  // This side closes the connection: no answer can come any more. Wakes every status wait
  // and keeps a later keep-alive from starting. Idempotent, any thread.
  void MarkClosedHere();
  bool ClosedHere();
  // Hands `event` to the handler, if any.
  void Deliver(QspEvent event);
  // A failure made by the session itself (type 0), delivered on the calling thread.
  void DeliverLocalFailure(const std::string& text, int code, bool terminate);
  // Starts the receive loop. False when its thread could not be made.
  bool StartReceiving();
  // Text frame through the agent; the agent's result.
  int SendTextFrame(const std::string& text);
  // Sends a flavour's opening command (initialise or start): logs "Start with header" style
  // lines under `log_tag`, and on a failed send sets Failed and hands the handler a failure
  // event (code 51, `fail_text`, terminate) on the calling thread. True when sent.
  bool SendOpeningCommand(const char* log_tag, const char* label, const std::string& text,
                          const std::string& log_text, const char* fail_text);
  // Copies the request's ping and heartbeat intervals into the session (flavours 2 and 3).
  void TakeKeepAliveIntervals();
  // How long the flavour sessions wait for the service to end the connection after their
  // stop command; a forced close follows (a whole teardown stays under 2 s).
  static constexpr int kSocketGoneWaitMs = 1000;
  // Shared waitExit of the flavour sessions: checks 5 ms apart, for at most
  // kSocketGoneWaitMs, for the socket to go, then a forced close that does not wait for the
  // peer's Close. Runs under the exit lock. `session_name` starts the
  // "start waiting exit ->" and "waiting exit done" lines.
  void WaitSocketGone(const char* log_tag, const char* session_name);
  // Closes the connection on the calling thread (MarkClosedHere first). Waits for a close
  // in progress on another thread, so the receive loop has ended when it returns (unless
  // called on the receive thread itself, which only stops it).
  void CloseAgentNow();
  // Stops and joins everything the session runs; idempotent. Called by the destructors.
  void StopAllThreads();

  // The request mode of the parameters.
  util::RequestMode mode() const { return mode_; }
  void* user() const { return user_; }
  IQspRequestParam* param() const { return param_; }

  std::atomic<bool> disconnect_flag{false};
  std::atomic<uint64_t> ping_interval_ms_{0};
  std::atomic<uint64_t> heartbeat_interval_ms_{0};
  std::mutex exit_mutex_;  // held while a flavour waits for the socket to go

 private:
  void ModifyQspEvent(QspEvent* event);
  void UpdateStatusFor(int type);
  // True while the dialog has not started (Begin or Initialized).
  bool ClosedBeforeStart();
  void PingThreadLoop();
  void StartAsyncClose(int code);
  // `text` with every copy of the request's credential masked.
  std::string MaskCredential(std::string text);
  std::string CommandForAction(ActionType action);

  IQspRequestParam* const param_;  // not owned
  const util::RequestMode mode_;
  void* const user_;
  const std::string url_;
  std::unique_ptr<transport::engine::webSocketAgent> agent_;
  std::unique_ptr<IWebSocketFrameResultConverter> converter_;  // receive thread only

  std::mutex status_mutex_;
  std::condition_variable status_cv_;
  int qsp_status_ = kQspStatusBegin;  // guarded by status_mutex_
  bool closed_here_ = false;          // guarded by status_mutex_; see MarkClosedHere

  std::atomic<EventHandler*> handler_{nullptr};

  std::mutex ping_mutex_;        // guards ping_thread_ (start and join)
  std::thread ping_thread_;      // guarded by ping_mutex_
  std::mutex ping_wait_mutex_;   // with ping_cv_: the keep-alive thread's interruptible wait
  std::condition_variable ping_cv_;
  std::atomic<bool> ping_stop_{false};

  std::mutex close_mutex_;      // guards close_thread_
  std::thread close_thread_;    // the asynchronous close; joined by StopAllThreads
  std::atomic<bool> stopped_{false};
};

#endif  // SPEECH_CLIENT_QSP_SESSION_BASE_H_
