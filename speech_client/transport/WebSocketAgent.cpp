#include "speech_client/transport/WebSocketAgent.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"

namespace transport {
namespace engine {

namespace {
constexpr const char* kTag = "webSocketAgent";
constexpr const char* kRecvFailed = "recv websocket frame failed socket may closed";
}  // namespace

webSocketAgent::webSocketAgent(std::unique_ptr<WebSocketTcp> tcp)
    : AsyncBase("webSocketAgent"), tcp_(std::move(tcp)) {}

webSocketAgent::~webSocketAgent() {
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] \t\t\twebSocketAgent destructor, join ...", Tag());
  // A loop still waiting for data is told to stop, so the join below is bounded.
  if (isRunning()) StopAsyncBase();
  if (tcp_) tcp_->Interrupt();
  Join();
  tcp_.reset();
  dataHandler.store(nullptr);
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] \t\t\twebSocketAgent destructor done", Tag());
}

void webSocketAgent::setDataHandler(Handler* handler, void* owner_tag) {
  dataHandler.store(handler);
  if (owner_tag != nullptr) tag.store(owner_tag);
  if (tcp_) tcp_->setDataHandler(handler, owner_tag);
}

int webSocketAgent::Start() {
  if (StartAsyncBase()) return 1;
  if (TakeStartFailure()) {
    // Reported like a broken connection, so that nobody waits for a start that cannot come.
    static constexpr const char* kNoThread = "create websocket receive thread failed";
    convsdk::logsdk::Log::e(kTag, __LINE__, "[%p] %s", Tag(), kNoThread);
    OnErrorCatched(kNoThread);
    return 0;
  }
  return 1;
}

int webSocketAgent::SendText(const std::string& text) {
  std::lock_guard<std::mutex> lock(sendMutex);
  if (!tcp_ || tcp_->CloseSent()) return -1;
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  if (text.size() <= kMaxTextFrameBytes) {
    return tcp_->sendData(util::wsheader_type::TEXT_FRAME, data, text.size(), kWsMessageWhole);
  }
  size_t offset = 0;
  int total = 0;
  while (offset < text.size()) {
    const size_t left = text.size() - offset;
    const size_t piece = left > kMaxTextFrameBytes ? kMaxTextFrameBytes : left;
    WsMessageType role = offset == 0 ? kWsMessageFirst
                                     : (left > kMaxTextFrameBytes ? kWsMessageMiddle : kWsMessageLast);
    const int r = tcp_->sendData(util::wsheader_type::TEXT_FRAME, data + offset, piece, role);
    if (r < 0) return r;
    offset += piece;
    total += r;
  }
  return total;
}

int webSocketAgent::SendBinary(const std::vector<unsigned char>& data) {
  return SendBinary(data.data(), data.size());
}

int webSocketAgent::SendBinary(const unsigned char* data, size_t len) {
  std::lock_guard<std::mutex> lock(sendMutex);
  if (!tcp_ || tcp_->CloseSent()) return -1;
  const int r = tcp_->sendData(util::wsheader_type::BINARY_FRAME, data, len, kWsMessageWhole);
  convsdk::logsdk::Log::v(kTag, __LINE__, "[%p] sendBinaryData return %d", Tag(), r);
  return r;
}

int webSocketAgent::Ping() {
  std::lock_guard<std::mutex> lock(sendMutex);
  convsdk::logsdk::Log::v(kTag, __LINE__, "[%p] do PING ->", Tag());
  if (!tcp_ || !tcp_->CheckSockfdValid() || tcp_->CloseSent()) return -1;
  return tcp_->sendPing();
}

bool webSocketAgent::WaitLoopEnd(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(loopMutex_);
  // Sliced: a loop that ends through an exception (thread_func) does not notify.
  while (running.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    loopEnded_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                  deadline - now, std::chrono::milliseconds(20)));
  }
  return true;
}

int webSocketAgent::close(int code, int wait_ms) {
  if (OnOwnThread()) {
    // The loop cannot join itself: say goodbye, stop it and release the socket; the owner's
    // Join or the destructor reaps the thread.
    closing_.store(true);
    StopAsyncBase();
    if (tcp_) {
      if (tcp_->CheckSockfdValid() && !tcp_->IsBroken() && !tcp_->CloseSent()) {
        (void)tcp_->sendClose(code, std::string());
      }
      tcp_->Interrupt();
      if (tcp_->CheckSockfdValid()) tcp_->Shutdown();
    }
    convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] websocket close done.", Tag());
    return 0;
  }
  std::lock_guard<std::mutex> lock(closeMutex_);
  if (!tcp_ || !tcp_->CheckSockfdValid()) {
    // A second close (the service closed first, or a stop after an error) is normal.
    convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] websocket has closed.", Tag());
    return 0;
  }
  closing_.store(true);
  if (!tcp_->IsBroken() && !tcp_->Interrupted()) {
    if (!tcp_->CloseSent()) (void)tcp_->sendClose(code, std::string());
    // RFC 6455 7.1.1: the server ends the TCP connection after the Close exchange; a moment
    // for it (and for its own Close, which the loop reads) before this side shuts down.
    if (tcp_->CloseSent() && !tcp_->IsBroken() && wait_ms > 0) {
      const auto start = std::chrono::steady_clock::now();
      bool loop_ended = !running.load() || WaitLoopEnd(wait_ms);
      if (loop_ended && !peerEnded_.load()) {
        // The loop is gone (or never ran): read what is left here.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        const int left = wait_ms - static_cast<int>(spent);
        if (left > 0 && tcp_->AwaitPeerEnd(left)) peerEnded_.store(true);
      }
      convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] close handshake %s", Tag(),
                              peerEnded_.load() ? "done" : "not answered in time");
    }
  }
  StopAsyncBase();
  tcp_->Interrupt();
  Join();
  tcp_->Shutdown();
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] websocket close done.", Tag());
  return 0;
}

void webSocketAgent::Workloop() {
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] webSocketAgent::Workloop enter.", Tag());
  util::WebsocketFrame record;
  while (running.load() && CanLoopContinue()) {
    record = util::WebsocketFrame();
    int r;
    std::string failure = kRecvFailed;
    bool thrown = false;
    try {
      r = tcp_->ReadMessage(record);
    } catch (const util::ExceptionWithString& e) {
      // A plain socket whose peer closed or failed.
      failure = e.what();
      thrown = true;
      r = -1;
    }
    if (r != 0) {
      const std::string refusal = tcp_->TakeRefusal();
      if (!refusal.empty()) failure = refusal;
      const int status = getStatus();
      if (r != Socket::kInterrupted) peerEnded_.store(true);
      if (r == Socket::kInterrupted) {
        std::lock_guard<std::mutex> lock(unresponsiveMutex_);
        if (!unresponsive_.empty()) {
          failure = unresponsive_;
          r = -1;
        }
      }
      if (r == Socket::kInterrupted || !running.load() || status == Status_Stopped ||
          status == Status_Stopping || closing_.load()) {
        convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] webSocketAgent::Workloop has exit.", Tag());
        break;
      }
      convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] webSocketAgent::Workloop found error. ret:%d",
                              Tag(), r);
      running.store(false);
      if (thrown) {
        setStatus(Status_Stopped);
      } else {
        StopAsyncBase();
      }
      OnErrorCatched(failure);
      break;
    }
    Handler* handler = dataHandler.load();
    const bool is_close = record.type == util::wsheader_type::CLOSE;
    if (is_close) peerEnded_.store(true);
    if (closing_.load()) {
      // This side said goodbye: what follows (the peer's answer to it) is no news.
      convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] %s after this side's Close, not delivered",
                              Tag(), is_close ? "Close" : "message");
      if (is_close) break;
      continue;
    }
    const int32_t close_code = record.closeCode;
    if (handler != nullptr) {
      // Handed over, not copied: the next message starts from a fresh record.
      handler->HandlerFrame(std::move(record));
    } else {
      convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] The handler of ws frame is nullptr, may lose event!!!",
                              Tag());
    }
    if (is_close) {
      // The server ended the connection; nothing may follow its close.
      convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] close frame(%d) received, loop ends", Tag(),
                              close_code);
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    running.store(false);
  }
  loopEnded_.notify_all();
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] webSocketAgent::Workloop exit.", Tag());
}

void webSocketAgent::FailUnresponsivePeer(const std::string& text) {
  if (!tcp_ || closing_.load() || !running.load()) return;
  {
    std::lock_guard<std::mutex> lock(unresponsiveMutex_);
    if (!unresponsive_.empty()) return;
    unresponsive_ = text.empty() ? std::string("peer unresponsive") : text;
  }
  convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] %s", Tag(), text.c_str());
  // Ends the loop's wait; the loop reports the failure (the connection is of no further use:
  // nothing more is sent on it).
  tcp_->Interrupt();
}

int webSocketAgent::OnErrorCatched(std::string text) {
  Handler* handler = dataHandler.load();
  if (handler == nullptr) return 0;
  util::WebsocketFrame record;
  record.type = util::wsheader_type::CLOSE;
  record.data.assign(text.begin(), text.end());
  record.closeCode = -1;
  handler->HandlerFrame(record);
  return 0;
}

}  // namespace engine
}  // namespace transport
