#ifndef SPEECH_CLIENT_TRANSPORT_WEBSOCKETAGENT_H_
#define SPEECH_CLIENT_TRANSPORT_WEBSOCKETAGENT_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speech_client/transport/AsyncBase.h"
#include "speech_client/transport/HandleBase.h"
#include "speech_client/transport/WebSocketTcp.h"

namespace transport {
namespace engine {

// Owns one open connection, runs its receive loop on its own thread ("webSocketAgent"),
// hands every complete message to the data handler, and serialises all sends.
//
// Delivered to the handler, on the receive thread, with no agent lock held:
// - each complete text or binary message (fragments joined; control frames between
//   fragments never split it);
// - a server close frame (type 8, its code, or 1005 without one; reason bytes as data),
//   after which the loop ends: nothing follows it;
// - a synthetic close (type 8, closeCode -1, data = failure text) when the connection breaks
//   under a read, unless a stop was requested or the owner set Status_Stopped;
// - the network-status text made from a pong (see WebSocketTcp).
// Pings are answered with pongs; ping and pong frames themselves are not delivered.
//
// Sends (SendText, SendBinary, Ping) may come from any threads; after this side's Close they
// are refused. close() may come from any thread, several times, also concurrently: it sends
// this side's Close (once), waits a moment for the peer's Close or end of stream, then stops
// and joins the loop and shuts the socket down; called on the receive thread itself it sends
// the Close, stops the loop and shuts the socket down without waiting or joining.
class webSocketAgent : public AsyncBase {
 public:
  using Handler = HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>;

  // Text above this size goes out as a fragmented message of pieces of this size.
  static constexpr size_t kMaxTextFrameBytes = 262144;

  explicit webSocketAgent(std::unique_ptr<WebSocketTcp> tcp);
  ~webSocketAgent() override;

  // The handler may be null (messages are then dropped with a warning); the tag is kept
  // only when not null. Passed on to the connection for the pong path.
  void setDataHandler(Handler* handler, void* tag);
  // Starts the receive loop once; later calls do nothing. Returns 1; 0 when the thread
  // could not be created, in which case a synthetic close has been delivered already.
  int Start();
  // Payload bytes sent (0 for an empty text), or a negative result when the connection is
  // closed or broken; a failed piece of a fragmented text ends the send.
  int SendText(const std::string& text);
  // One binary frame; the payload count, or a negative result.
  int SendBinary(const std::vector<unsigned char>& data);
  int SendBinary(const unsigned char* data, size_t len);
  // One empty ping: 0 written, -1 when the socket is gone or the write failed.
  int Ping();
  // How long close() waits for the peer to answer this side's Close.
  static constexpr int kCloseWaitMs = 1000;

  // Closes with `code` (kCloseNormal for an orderly end; a Close already sent, by this side
  // or in answer to the server's, is not sent again), waits at most `wait_ms` (0: not at all)
  // for the peer, stops and joins the loop, shuts the socket down. Returns 0.
  int close(int code = kCloseNormal, int wait_ms = kCloseWaitMs);

  // The peer stopped answering (the keep-alive's finding): the receive loop ends at once and
  // delivers one synthetic close (closeCode -1) carrying `text`, as for a broken connection;
  // nothing when the loop has ended already or this side is closing. Any thread.
  void FailUnresponsivePeer(const std::string& text);

  // True while the connection's descriptor is open.
  bool IsSocketOpen() const { return tcp_ && tcp_->CheckSockfdValid(); }
  // The connection (valid until the agent is destroyed); null only after a failed move.
  WebSocketTcp* getTcp() const { return tcp_.get(); }

  void Workloop() override;
  int OnErrorCatched(std::string text) override;

 private:
  void* Tag() const { return tag.load(); }

  std::unique_ptr<WebSocketTcp> tcp_;
  std::atomic<Handler*> dataHandler{nullptr};
  std::atomic<void*> tag{nullptr};
  // Waits until the receive loop has ended (or `timeout_ms` passed); true when it has.
  bool WaitLoopEnd(int timeout_ms);

  std::mutex sendMutex;   // one outgoing message at a time
  std::mutex closeMutex_;  // serialises close() calls from different threads
  // This side closes: read failures end the loop quietly, and what still arrives (the
  // peer's answering Close included) is not delivered.
  std::atomic<bool> closing_{false};
  std::atomic<bool> peerEnded_{false};  // the loop read the peer's Close or end of stream
  std::mutex unresponsiveMutex_;
  std::string unresponsive_;  // guarded by unresponsiveMutex_: why FailUnresponsivePeer ended it
  std::mutex loopMutex_;              // with loopEnded_: the end of the receive loop
  std::condition_variable loopEnded_;
};

}  // namespace engine
}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_WEBSOCKETAGENT_H_
