// WebSocket client costs on loopback: binary frame sends (640 B = 20 ms of 16 kHz PCM,
// 12800 B = 400 ms), the masking loop next to memcpy, and a ping round trip; and TLS sends
// to an in-process sink by the SDK next to a minimal OpenSSL client framing and masking the
// same payloads (CPU column: the sending thread's CPU per frame).
//
// Compare with interleaved repetitions, e.g.
//   taskset -c 2-7 bench_websocket_bench --benchmark_filter='Tls|Mask|Memcpy'
//     --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/utils/log.h"
#include "speech_client/transport/WebSocketAgent.h"
#include "speech_client/transport/WebSocketFraming.h"
#include "speech_client/transport/WebSocketTcp.h"
#include "bench_tls_ws.h"

namespace {

// A minimal WebSocket server on 127.0.0.1: answers the upgrade, drains frames, answers
// pings with pongs. One connection per server.
class LoopbackServer {
 public:
  // sin_port stays 0 from the value-initialised address, so bind takes a free port chosen by the
  // kernel and getsockname reads it back for port(). The socket is already listening when the
  // thread starts, so a client may connect before Serve reaches accept.
  LoopbackServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof(a);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutdown comes before the join because Serve may be blocked: shutting down the connection
  // makes its read return 0, ReadExact then fails and the frame loop ends.
  ~LoopbackServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    // Closed only after the join, so that Serve cannot read from a descriptor number the kernel
    // has already given to something else.
    if (conn_ >= 0) ::close(conn_);
  }
  int port() const { return port_; }

 private:
  // A TCP read may deliver fewer bytes than asked, so this loops until n bytes have arrived. End
  // of stream and errors both give false, and n == 0 succeeds without a read.
  bool ReadExact(uint8_t* dst, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(conn_, dst, n);
      if (r <= 0) return false;
      dst += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Runs on thread_ for the life of one connection: accept, answer the upgrade, then read frames
  // until a read or write fails. There is no other exit, so the destructor depends on making a
  // read fail.
  void Serve() {
    conn_ = ::accept(listen_fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string req;
    // The request is read one byte at a time so that nothing past the blank line is consumed; a
    // larger read could swallow the start of the client's first frame.
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && ::read(conn_, &c, 1) == 1) req.push_back(c);
    // The header name with its colon and space is 19 characters, and the key after it is 24
    // characters, the base64 length of a 16-byte nonce. The search is case-sensitive.
    const size_t at = req.find("Sec-WebSocket-Key: ");
    const std::string key = at == std::string::npos ? "" : req.substr(at + 19, 24);
    const std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + transport::WebSocketTcp::ComputeAcceptKey(key) + "\r\n\r\n";
    if (::write(conn_, resp.data(), resp.size()) != static_cast<ssize_t>(resp.size())) return;
    // Adapts ReadExact's bool to the 0 or -1 result used by the frame reader's callback.
    auto read_exact = [this](uint8_t* dst, size_t n) { return ReadExact(dst, n) ? 0 : -1; };
    for (;;) {
      util::wsheader_type h;
      std::vector<uint8_t> payload;
      if (transport::ReadOneWsFrame(read_exact, &h, &payload) != 0) return;
      if (h.opcode == util::wsheader_type::PING) {
        // 0x8a is the final-fragment bit 0x80 plus opcode 0xA, pong. 0x00 means unmasked with a
        // zero-length payload; servers do not mask their frames.
        const uint8_t pong[2] = {0x8a, 0x00};
        if (::write(conn_, pong, 2) != 2) return;
      }
    }
  }

  int listen_fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Opens the unencrypted connection to a LoopbackServer; the TLS benchmarks take their address from
// the sink instead.
std::unique_ptr<transport::WebSocketTcp> Connect(int port) {
  util::WebSocketAddress a;
  a.scheme = "ws";
  a.host = "127.0.0.1";
  a.port = port;
  a.path = "bench";
  return transport::WebSocketTcp::ConnectTo(a, -1, "bench-key", util::CORVANE, 5000, 5000, 5000, 5000, "",
                                            nullptr);
}

// Turns SDK logging off so that writing log lines does not end up in the timings.
void Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }

// The server is declared before the agent and is therefore destroyed after it, so the peer is
// still there when the agent closes. A result other than the payload size ends the run with an
// error rather than reporting a false rate.
void BM_SendBinary(benchmark::State& state) {
  Quiet();
  LoopbackServer server;
  transport::engine::webSocketAgent agent(Connect(server.port()));
  std::vector<unsigned char> frame(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    if (agent.SendBinary(frame) != static_cast<int>(frame.size())) {
      state.SkipWithError("send failed");
      break;
    }
  }
  // Counts payload bytes only; the frame header and masking key are sent but not included in the
  // throughput.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
  agent.close();
}
// Wall-clock time is used because a blocking socket send can wait for the peer, which the thread's
// CPU time would not show.
BENCHMARK(BM_SendBinary)->Arg(640)->Arg(12800)->UseRealTime();

// Masking is an XOR done in place, so a second pass with the same key restores the data. The
// buffer just alternates between two contents and needs no reset inside the loop.
void BM_Mask(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x33);
  const uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    transport::ApplyWsMask(data.data(), data.size(), key);
    // Exposing the pointer and then clobbering memory forces the writes to happen; without the
    // pair the compiler could drop a buffer that nobody reads.
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Mask)->Arg(640)->Arg(16384);

// Uses the same sizes as BM_Mask, so the two throughput figures can be compared directly.
void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 0x33), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(640)->Arg(16384);

// Opcode 2 marks a binary frame. The key is fixed, so generating one is not timed, while building
// and destroying the returned frame is.
void BM_EncodeFrame(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x11);
  const uint8_t key[4] = {9, 8, 7, 6};
  for (auto _ : state) {
    auto f = transport::EncodeClientFrame(2, payload.data(), payload.size(), transport::kWsMessageWhole, key);
    benchmark::DoNotOptimize(f.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(640)->Arg(12800);

// Keeps one ping outstanding at a time: the next is sent only after the previous pong has been
// read, so an iteration is a full round trip including the server thread's wake-up.
void BM_PingRoundTrip(benchmark::State& state) {
  Quiet();
  LoopbackServer server;
  auto tcp = Connect(server.port());
  for (auto _ : state) {
    if (tcp->sendPing() != 0) {
      state.SkipWithError("ping failed");
      break;
    }
    util::wsheader_type h;
    std::vector<uint8_t> payload;
    if (tcp->RecvFullWebSocketFrame(h, payload) != 0 || h.opcode != util::wsheader_type::PONG) {
      state.SkipWithError("no pong");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

// The SDK's sender over TLS: agent, frame layer, TLS session, to the in-process sink.
void BM_TlsSendSdk(benchmark::State& state) {
  Quiet();
  bench_ws::TlsSink sink;
  if (!sink.ok()) {
    state.SkipWithError("no TLS sink");
    // After SkipWithError the state loop runs no iterations, so this only enters and leaves it
    // before returning.
    for (auto _ : state) {
    }
    return;
  }
  std::unique_ptr<transport::WebSocketTcp> tcp;
  // An exception leaves tcp null, so a throwing connect and a null result share the check below.
  try {
    tcp = transport::WebSocketTcp::ConnectTo(bench_ws::WssAddress(sink.port()), -1, "bench-key",
                                             util::CORVANE, 5000, 5000, 5000, 5000, "", nullptr);
  } catch (...) {
  }
  if (!tcp) {
    state.SkipWithError("no TLS connection");
    for (auto _ : state) {
    }
    return;
  }
  transport::engine::webSocketAgent agent(std::move(tcp));
  std::vector<unsigned char> frame(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    if (agent.SendBinary(frame.data(), frame.size()) != static_cast<int>(frame.size())) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
  agent.close();
}
// Without UseRealTime, rates are per CPU second of the sending thread and the sink's own work
// stays out. A 16384-byte payload fills a whole TLS record by itself, so with its frame header it
// needs more than one.
BENCHMARK(BM_TlsSendSdk)->Arg(640)->Arg(16384);

// The ceiling: a minimal OpenSSL client sending the same frames to the same sink.
void BM_TlsSendMinimal(benchmark::State& state) {
  Quiet();
  bench_ws::TlsSink sink;
  std::unique_ptr<bench_ws::MinimalWsClient> client;
  // The client is built only for a working sink, so a null client covers the first failure and
  // ok() the second. Declared after the sink, it is destroyed first.
  if (sink.ok()) client.reset(new bench_ws::MinimalWsClient(sink.port()));
  if (!client || !client->ok()) {
    state.SkipWithError("no TLS sink or client");
    for (auto _ : state) {
    }
    return;
  }
  std::vector<unsigned char> frame(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    if (client->SendBinary(frame.data(), frame.size()) != static_cast<int>(frame.size())) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsSendMinimal)->Arg(640)->Arg(16384);

}  // namespace
