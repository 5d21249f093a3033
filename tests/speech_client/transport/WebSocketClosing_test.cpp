// Giving up on a connection and ending one: a connection attempt that a peer stalls ends at
// once when its wake signal is raised, whatever stage it is in; the closing handshake of
// RFC 6455 (this side's Close, the answer to the server's Close with its code); a masked
// server frame is a protocol error. Against the misbehaving peer and an in-process peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "speech_client/transport/WakeSignal.h"
#include "speech_client/transport/WebSocketAgent.h"
#include "speech_client/transport/WebSocketTcp.h"
#include "support/misbehaving_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "transport_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::MisbehavingPeer;
using transport::WakeSignal;
using transport::WebSocketTcp;
using transport::engine::webSocketAgent;
using transport_test::FrameCollector;
using transport_test::Str;
using transport_test::WsPeer;

constexpr auto kWait = std::chrono::seconds(20);
constexpr int kLongRecvMs = 60000;  // far beyond every bound below: only the cancel can end it

class ClosingCerts : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>();
    ASSERT_TRUE(testing_support::MakeTestCerts(dir_->path(), &certs_));
  }
  static const testing_support::TestCerts& certs() { return certs_; }

 private:
  static std::unique_ptr<testing_support::TempDir> dir_;
  static testing_support::TestCerts certs_;
};
std::unique_ptr<testing_support::TempDir> ClosingCerts::dir_;
testing_support::TestCerts ClosingCerts::certs_;
::testing::Environment* const kClosingCerts =
    ::testing::AddGlobalTestEnvironment(new ClosingCerts);

util::WebSocketAddress AddressOf(bool tls, int port) {
  util::WebSocketAddress a;
  a.scheme = tls ? "wss" : "ws";
  a.host = "127.0.0.1";
  a.port = port;
  a.path = "f3";
  return a;
}

bool StartPeer(MisbehavingPeer* peer, const std::string& mode, bool tls) {
  if (!tls) return peer->Start(mode);
  ::setenv("SSL_CERT_FILE", ClosingCerts::certs().ca_file.c_str(), 1);
  return peer->Start(mode, ClosingCerts::certs().server_cert, ClosingCerts::certs().server_key);
}

struct StallCase {
  const char* mode;
  bool tls;
  const char* reached;  // the report that shows the client is inside the stalled stage
  const char* stage;    // named by the failure text
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.mode << (c.tls ? " (TLS)" : ""); }

class StalledConnectTest : public ::testing::TestWithParam<StallCase> {};

// The peer holds the attempt in one stage; raising the wake signal ends it at once with 51,
// and the peer sees the connection go.
TEST_P(StalledConnectTest, RaisingTheWakeSignalEndsTheAttempt) {
  const StallCase c = GetParam();
  MisbehavingPeer peer;
  ASSERT_TRUE(StartPeer(&peer, c.mode, c.tls));
  auto wake = std::make_shared<WakeSignal>();
  auto attempt = std::async(std::launch::async, [&] {
    try {
      auto tcp = WebSocketTcp::ConnectTo(AddressOf(c.tls, peer.port()), -1, "sk-stall-test-key",
                                         util::CORVANE, 5000, 5000, 5000, kLongRecvMs, "",
                                         nullptr, wake);
      return std::string("connected");
    } catch (const util::ExceptionWithString& e) {
      return std::to_string(e.getErrorcode()) + " " + e.what();
    }
  });
  ASSERT_TRUE(peer.WaitForEvent(c.reached, kWait));
  const auto raised = Clock::now();
  wake->Raise();
  ASSERT_EQ(std::future_status::ready, attempt.wait_for(kWait));
  const auto took = Clock::now() - raised;
  const std::string result = attempt.get();
  EXPECT_EQ(0u, result.find(std::string("51 connect cancelled during the ") + c.stage)) << result;
  EXPECT_EQ(std::string::npos, result.find("sk-stall-test-key")) << result;
  // Generous: the point is "at once", not after the 60 s receive time-out.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(peer.WaitForEvent("eof", kWait));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StalledConnectTest,
    ::testing::Values(StallCase{"stall-upgrade", false, "upgrade", "upgrade"},
                      StallCase{"stall-upgrade", true, "upgrade", "upgrade"},
                      // The ClientHello has arrived: the client is inside the handshake.
                      StallCase{"stall-tls", true, "data", "TLS handshake"}),
    [](const ::testing::TestParamInfo<StallCase>& info) {
      return std::string(info.param.tls ? "Tls" : "Plain") +
             (std::string(info.param.mode) == "stall-tls" ? "Handshake" : "Upgrade");
    });

// A signal raised before the attempt starts ends it before anything is sent.
TEST(ConnectCancelTest, AlreadyRaisedSignalFailsAtOnce) {
  MisbehavingPeer peer;
  ASSERT_TRUE(peer.Start("normal"));
  auto wake = std::make_shared<WakeSignal>();
  wake->Raise();
  try {
    (void)WebSocketTcp::ConnectTo(AddressOf(false, peer.port()), -1, "k", util::CORVANE, 5000,
                                  5000, 5000, kLongRecvMs, "", nullptr, wake);
    ADD_FAILURE() << "connected";
  } catch (const util::ExceptionWithString& e) {
    EXPECT_EQ(51, e.getErrorcode()) << e.what();
    EXPECT_EQ(0u, std::string(e.what()).find("connect cancelled")) << e.what();
  }
}

// The handshake's own budget ends an unanswered upgrade even when the receive time-out is far
// longer.
TEST(ConnectCancelTest, HandshakeBudgetEndsAnUnansweredUpgrade) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));  // sv[1] stays open, silent
  const auto start = Clock::now();
  try {
    WebSocketTcp tcp(util::SocketHandle(sv[0]), kLongRecvMs, 2000, AddressOf(false, 80), "k",
                     util::CORVANE, nullptr, nullptr, 300);
    ADD_FAILURE() << "upgraded";
  } catch (const util::ExceptionWithString& e) {
    EXPECT_EQ(314, e.getErrorcode()) << e.what();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ::close(sv[1]);
}

// close() says goodbye with Close 1000 and waits for the peer's answer; the answer is not
// delivered as news.
TEST(ClosingHandshakeTest, OrderlyCloseSendsClose1000AndHearsThePeer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    MisbehavingPeer peer;
    ASSERT_TRUE(StartPeer(&peer, "normal", tls));
    FrameCollector sink;
    webSocketAgent agent(WebSocketTcp::ConnectTo(AddressOf(tls, peer.port()), -1, "k",
                                                 util::CORVANE, 5000, 5000, 5000, 2000, "",
                                                 nullptr));
    agent.setDataHandler(&sink, nullptr);
    agent.Start();
    ASSERT_TRUE(peer.WaitForEvent("upgrade", kWait));
    EXPECT_EQ(0, agent.close());
    std::string line;
    ASSERT_TRUE(peer.WaitForEvent("client_close", kWait, &line));
    EXPECT_EQ("1000", MisbehavingPeer::Field(line, "code")) << line;
    EXPECT_TRUE(peer.WaitForEvent("eof", kWait));
    EXPECT_FALSE(agent.IsSocketOpen());
    EXPECT_EQ(0u, sink.Count());
    EXPECT_EQ(-1, agent.SendText("late"));
    EXPECT_EQ(-1, agent.Ping());
  }
}

struct AgentPair {
  WsPeer peer;
  FrameCollector sink;
  std::unique_ptr<webSocketAgent> agent;
  bool Open() {
    auto tcp = peer.Connect(util::CORVANE, "k", 2000);
    if (!tcp) return false;
    agent = std::make_unique<webSocketAgent>(std::move(tcp));
    agent->setDataHandler(&sink, nullptr);
    agent->Start();
    return true;
  }
  // The code of the client's next frame, which must be a Close (-1 without a code, -2 when
  // no Close came).
  int ClientCloseCode() {
    WsPeer::ClientFrame f;
    if (!peer.ReadClientFrame(&f) || f.opcode != 8) return -2;
    if (!f.masked) return -3;
    return f.payload.size() >= 2 ? (f.payload[0] << 8) | f.payload[1] : -1;
  }
};

// The server's Close is answered with its own code (an empty one with an empty one) and
// delivered once, with code and reason.
TEST(ClosingHandshakeTest, ServerCloseIsAnsweredWithItsCode) {
  struct Case {
    std::vector<uint8_t> payload;
    int delivered_code;
    std::string reason;
    int answered;
  };
  const Case cases[] = {
      {{0x0f, 0xa1, 'b', 'y', 'e'}, 4001, "bye", 4001},
      {{0x03, 0xf3}, 1011, "", 1011},
      {{0x03, 0xe8}, 1000, "", 1000},
      {{}, 1005, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivered_code);
    AgentPair p;
    ASSERT_TRUE(p.Open());
    ASSERT_TRUE(p.peer.SendFrame(8, true, c.payload));
    ASSERT_TRUE(p.sink.WaitFor(1));
    const auto frames = p.sink.Frames();
    EXPECT_EQ(8, frames[0].type);
    EXPECT_EQ(c.delivered_code, frames[0].closeCode);
    EXPECT_EQ(c.reason, Str(frames[0].data));
    EXPECT_EQ(c.answered, p.ClientCloseCode());
    // The exchange is complete: closing sends nothing more.
    EXPECT_EQ(0, p.agent->close());
    EXPECT_EQ(1u, p.sink.Count());
  }
}

// RFC 6455 5.1: a masked frame from the server fails the connection with Close 1002.
TEST(ClosingHandshakeTest, MaskedServerFrameIsAProtocolError) {
  AgentPair p;
  ASSERT_TRUE(p.Open());
  const std::string text = R"({"header":{"event":"result-generated"}})";
  std::vector<uint8_t> masked = {0x81, static_cast<uint8_t>(0x80 | text.size()), 1, 2, 3, 4};
  for (size_t i = 0; i < text.size(); ++i) {
    masked.push_back(static_cast<uint8_t>(text[i] ^ masked[2 + i % 4]));
  }
  ASSERT_TRUE(p.peer.Write(masked.data(), masked.size()));
  ASSERT_TRUE(p.sink.WaitFor(1));
  const auto frames = p.sink.Frames();
  EXPECT_EQ(8, frames[0].type);
  EXPECT_EQ(-1, frames[0].closeCode);
  EXPECT_EQ("masked frame from the server (connection closed with 1002)", Str(frames[0].data));
  EXPECT_EQ(1002, p.ClientCloseCode());
  EXPECT_EQ(-1, p.agent->SendText("after the close"));
  EXPECT_EQ(0, p.agent->close());
  EXPECT_EQ(1u, p.sink.Count());
}

// A broken control frame (a fragmented ping) is a protocol error too.
TEST(ClosingHandshakeTest, BrokenControlFrameIsAProtocolError) {
  AgentPair p;
  ASSERT_TRUE(p.Open());
  ASSERT_TRUE(p.peer.SendFrame(9, false, {1, 2}));
  ASSERT_TRUE(p.sink.WaitFor(1));
  EXPECT_EQ("broken control frame from the server (connection closed with 1002)",
            Str(p.sink.Frames()[0].data));
  EXPECT_EQ(1002, p.ClientCloseCode());
}

}  // namespace
