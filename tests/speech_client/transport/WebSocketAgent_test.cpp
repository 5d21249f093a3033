// Frame-level and receive-loop behaviour against an in-process peer on a socket pair.
#include "speech_client/transport/WebSocketAgent.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>

#include "convsdk/utils/json_utils.h"
#include "transport_test_util.h"

namespace {

using transport::engine::webSocketAgent;
using transport_test::FrameCollector;
using transport_test::Str;
using transport_test::WsPeer;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A peer and an agent on a connection to it. Members go in reverse order, so the agent (and
// its receive loop) stops before the sink and the peer.
struct AgentOnPeer {
  WsPeer peer;
  FrameCollector sink;
  // Null until Connect succeeds, so a test has to assert the result of Connect before it touches
  // the agent.
  std::unique_ptr<webSocketAgent> agent;

  // Connects (arguments as WsPeer::Connect); false when the connection failed.
  bool Connect(util::RequestMode mode = util::CORVANE,
               const std::string& token = "sk-test-credential", int recv_ms = 2000) {
    std::unique_ptr<transport::WebSocketTcp> tcp = peer.Connect(mode, token, recv_ms);
    if (tcp == nullptr) return false;
    // The agent takes over the connection here; from now on a test reaches it through getTcp().
    agent = std::make_unique<webSocketAgent>(std::move(tcp));
    return true;
  }
  // Connect, then the receive loop reporting to `sink`.
  bool ConnectReceiving(util::RequestMode mode = util::CORVANE,
                        const std::string& token = "sk-test-credential", int recv_ms = 2000) {
    if (!Connect(mode, token, recv_ms)) return false;
    // The handler goes in before Start, because a message that arrives while none is set is
    // dropped and the test would wait for it in vain.
    agent->setDataHandler(&sink, nullptr);
    agent->Start();
    return true;
  }
};

// The mode picks the credential header, and the port decides the Host line: 80 is left out, while
// 443 and 8080 are written. 443 is not dropped as a default port, since these connections are
// plain ws.
TEST(WebSocketAgentTest, UpgradeRequestHostLineAndCredential) {
  struct Case {
    util::RequestMode mode;
    int port;
    const char* host_line;
    const char* auth_line;
  } cases[] = {
      {util::CORVANE, 443, "Host: peer.test:443\r\n", "Authorization: bearer sk-test-credential\r\n"},
      {util::DUPLEX, 80, "Host: peer.test\r\n", "X-QSP-Token: sk-test-credential\r\n"},
      {util::DUPLEX_V2, 8080, "Host: peer.test:8080\r\n", "X-QSP-Token: sk-test-credential\r\n"},
  };
  for (const auto& c : cases) {
    WsPeer peer;
    // The last argument is just the port the client is told. The bytes travel over the socket
    // pair, so nothing has to listen on 443 or 80.
    auto tcp = peer.Connect(c.mode, "sk-test-credential", 2000, 2000, c.port);
    ASSERT_NE(tcp, nullptr);
    const std::string& req = peer.request();
    // rfind with position 0 can match at the very start alone, which makes this a "begins with"
    // check.
    EXPECT_EQ(req.rfind("GET /v1/ws HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find(c.host_line), std::string::npos) << req;
    EXPECT_NE(req.find(c.auth_line), std::string::npos) << req;
    EXPECT_FALSE(tcp->isSslConnection());
  }
}

// The return value counts payload bytes and leaves out the header and key: 640 bytes travel as 648
// on the wire (2 + 2 length + 4 key) and still return 640. An empty payload sends a real frame and
// returns 0, so 0 is no failure here.
TEST(WebSocketAgentTest, SendBinaryReportsPayloadCountWithFreshKeys) {
  AgentOnPeer a;
  ASSERT_TRUE(a.Connect());
  std::set<std::string> keys;
  for (size_t n : {3u, 640u, 0u, 12800u}) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(a.agent->SendBinary(data), static_cast<int>(n));
    WsPeer::ClientFrame f;
    ASSERT_TRUE(a.peer.ReadClientFrame(&f));
    EXPECT_EQ(f.opcode, 2);
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, data);
    keys.insert(std::string(reinterpret_cast<char*>(f.key), 4));
  }
  // Four frames were sent; asking for three distinct keys tolerates one chance repeat.
  EXPECT_GE(keys.size(), 3u) << "masking keys repeat";
}

// Frames built in the connection's reused buffer: a long run across sizes (growing, shrinking,
// one above what the buffer keeps) reads back byte for byte with an independent unmasking,
// and the keys, drawn from the refilled pool, do not repeat.
TEST(WebSocketAgentTest, ReusedFrameBufferAndKeyPoolKeepEveryFrameIntact) {
  AgentOnPeer a;
  ASSERT_TRUE(a.Connect());
  // The sizes cross the length forms: 125 is the last to fit the 7-bit field, 126 the first to
  // need 16 bits, 65536 the first to need 64. Small sizes after large ones would show bytes left
  // over in the reused buffer.
  const size_t sizes[] = {640, 7, 70000, 0, 16384, 125, 126, 640, 3, 65536};
  constexpr int kFrames = 150;  // more than two pool refills
  std::set<std::string> keys;
  // Reading needs its own thread: 150 frames are 15 passes of 153461 bytes, about 2.3 MB, and the
  // sender would block once the socket buffers were full. The thread fills keys without a lock,
  // which works because the test looks at keys after reader.get().
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < kFrames; ++i) {
      // The longest client header is 2 fixed bytes, 8 of length and 4 of key.
      uint8_t h[14];
      // A failed read or an unexpected header leaves the loop early, so the trouble shows up below
      // as fewer frames than were sent.
      if (!a.peer.ReadExact(h, 2)) break;
      const uint64_t code = h[1] & 0x7f;
      size_t at = 2;
      uint64_t len = code;
      if (code == 126) {
        if (!a.peer.ReadExact(h + 2, 2)) break;
        // The length is big-endian: 640 arrives as 0x02 0x80, giving 2 * 256 + 128.
        len = (static_cast<uint64_t>(h[2]) << 8) | h[3];
        at = 4;
      } else if (code == 127) {
        if (!a.peer.ReadExact(h + 2, 8)) break;
        len = 0;
        for (int b = 0; b < 8; ++b) len = (len << 8) | h[2 + b];
        at = 10;
      }
      // 0x82 is a final binary frame, and the top bit of the second byte says it is masked. The
      // key is read last in the condition, once the header has passed, and lands at h + at, right
      // behind the length.
      if ((h[0] != 0x82) || (h[1] & 0x80) == 0 || !a.peer.ReadExact(h + at, 4)) break;
      keys.insert(std::string(reinterpret_cast<char*>(h + at), 4));
      std::vector<uint8_t> payload(len);
      if (len > 0 && !a.peer.ReadExact(payload.data(), len)) break;
      for (size_t b = 0; b < payload.size(); ++b) payload[b] ^= h[at + (b & 3)];
      got.push_back(std::move(payload));
    }
    return got;
  });
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<unsigned char> data(sizes[i % 10]);
    // Adding i shifts the pattern from frame to frame. Frames 0 and 7 are both 640 bytes, but they
    // start with 0 and 7, so a stale or swapped frame cannot pass for the right one.
    for (size_t b = 0; b < data.size(); ++b) data[b] = static_cast<unsigned char>(b * 13 + i);
    ASSERT_EQ(a.agent->SendBinary(data), static_cast<int>(data.size())) << i;
    sent.push_back(data);
  }
  const std::vector<std::vector<uint8_t>> got = reader.get();
  ASSERT_EQ(got.size(), sent.size());
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], sent[i]) << "frame " << i;
  // Two chance repeats are tolerated: 148 distinct keys out of 150 are enough.
  EXPECT_GE(keys.size(), static_cast<size_t>(kFrames - 2)) << "masking keys repeat";
}

// A text above 262144 bytes is cut into pieces of that size. The first carries opcode 1, later
// ones opcode 0, and fin is set on the last. 524289 is 2 * 262144 + 1, hence two full frames and
// one of a single byte. A text of exactly the limit stays whole, and an empty one still sends a
// frame.
TEST(WebSocketAgentTest, SendTextFragmentsAboveLimit) {
  struct Case {
    size_t size;
    std::vector<std::pair<int, bool>> frames;  // opcode, fin
    std::vector<size_t> sizes;
  } cases[] = {
      {262144, {{1, true}}, {262144}},
      {262145, {{1, false}, {0, true}}, {262144, 1}},
      {524289, {{1, false}, {0, false}, {0, true}}, {262144, 262144, 1}},
      {0, {{1, true}}, {0}},
  };
  for (const auto& c : cases) {
    AgentOnPeer a;
    ASSERT_TRUE(a.Connect());
    std::string text(c.size, 'a');
    // 262144 is no multiple of 26 (the remainder is 12), so the second fragment begins with 'm'
    // and not 'a'. Fragments joined in the wrong order would therefore differ from the text.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // Sent from another thread, because a fragment may exceed what the socket buffers hold and the
    // send then waits for the reads below.
    auto sent = std::async(std::launch::async, [&] { return a.agent->SendText(text); });
    std::string joined;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      WsPeer::ClientFrame f;
      ASSERT_TRUE(a.peer.ReadClientFrame(&f)) << c.size;
      EXPECT_EQ(f.opcode, c.frames[i].first) << c.size << "/" << i;
      EXPECT_EQ(f.fin, c.frames[i].second) << c.size << "/" << i;
      EXPECT_EQ(f.payload.size(), c.sizes[i]);
      joined += Str(f.payload);
    }
    EXPECT_EQ(sent.get(), static_cast<int>(c.size));
    EXPECT_EQ(joined, text);
  }
}

// Two header bytes and the four-byte key, with no payload. Ping returns 0 for success, unlike the
// send methods, which return a byte count.
TEST(WebSocketAgentTest, PingIsSixBytesAndReturnsZero) {
  AgentOnPeer a;
  ASSERT_TRUE(a.Connect());
  EXPECT_EQ(a.agent->Ping(), 0);
  WsPeer::ClientFrame f;
  ASSERT_TRUE(a.peer.ReadClientFrame(&f));
  EXPECT_EQ(f.opcode, 9);
  EXPECT_EQ(f.header_size, 6u);
  EXPECT_TRUE(f.payload.empty());
}

TEST(WebSocketAgentTest, DeliversMessagesAndAnswersPingsBetweenFragments) {
  WsPeer peer;
  auto tcp = peer.Connect();
  ASSERT_NE(tcp, nullptr);
  FrameCollector sink;
  webSocketAgent agent(std::move(tcp));
  agent.setDataHandler(&sink, &sink);
  EXPECT_EQ(agent.Start(), 1);
  // A second Start is harmless: it reports success again, and the frame count below shows that
  // nothing is delivered twice.
  EXPECT_EQ(agent.Start(), 1);
  ASSERT_TRUE(peer.SendFrame(1, false, Bytes("one|")));
  ASSERT_TRUE(peer.SendFrame(9, true, Bytes("are-you-there")));
  ASSERT_TRUE(peer.SendFrame(0, false, Bytes("two|")));
  // This pong matches no recorded ping, so it yields no status message even though a handler is
  // set. It must not disturb the half-received text either.
  ASSERT_TRUE(peer.SendFrame(10, true, {}));
  ASSERT_TRUE(peer.SendFrame(0, true, Bytes("three")));
  ASSERT_TRUE(peer.SendFrame(2, true, {1, 2, 3, 4}));
  WsPeer::ClientFrame pong;
  ASSERT_TRUE(peer.ReadClientFrame(&pong));
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(Str(pong.payload), "are-you-there");
  ASSERT_TRUE(sink.WaitFor(2));
  auto frames = sink.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // The type comes from the first fragment; the later ones carry opcode 0.
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(Str(frames[0].data), "one|two|three");
  EXPECT_EQ(frames[1].type, 2);
  EXPECT_EQ(frames[1].data, (std::vector<unsigned char>{1, 2, 3, 4}));
  agent.close();
  EXPECT_EQ(sink.Count(), 2u) << "close must not report a failure";
}

TEST(WebSocketAgentTest, CloseFrameIsDeliveredOnceAndEndsTheLoop) {
  AgentOnPeer a;
  ASSERT_TRUE(a.ConnectReceiving());
  ASSERT_TRUE(a.peer.SendFrame(8, true, {0x03, 0xe8, 'b', 'y', 'e'}));
  // The connection drops straight after the Close frame. The loop must not report that loss as a
  // second close.
  a.peer.Close();
  ASSERT_TRUE(a.sink.WaitFor(1));
  // Joining first means the loop has finished, so an extra record would already be in the sink
  // when it is counted.
  a.agent->Join();
  auto frames = a.sink.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 8);
  // 0x03 0xe8 is 3 * 256 + 232 = 1000; the bytes after the code are the reason.
  EXPECT_EQ(frames[0].closeCode, 1000);
  EXPECT_EQ(Str(frames[0].data), "bye");
}

// When the peer goes without a Close frame, the agent makes one up: type 8, code -1, and the cause
// as its text. Calling close() afterwards adds no second one.
TEST(WebSocketAgentTest, PeerLossGivesExactlyOneSyntheticClose) {
  AgentOnPeer a;
  ASSERT_TRUE(a.ConnectReceiving());
  a.peer.Close();
  ASSERT_TRUE(a.sink.WaitFor(1));
  a.agent->Join();
  EXPECT_EQ(a.agent->getStatus(), transport::engine::Status_Stopped);
  a.agent->close();
  auto frames = a.sink.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 8);
  EXPECT_EQ(frames[0].closeCode, -1);
  EXPECT_EQ(Str(frames[0].data), "Socket has been closed gracefully!");
}

TEST(WebSocketAgentTest, OrderlyEndDeclaredByOwnerReportsNothing) {
  AgentOnPeer a;
  ASSERT_TRUE(a.ConnectReceiving());
  // Must come before the peer closes: a loop that finds the status already stopped takes the end
  // of the stream as expected. Without it, the made-up close of the previous test would be
  // delivered.
  a.agent->setStatus(transport::engine::Status_Stopped);
  a.peer.Close();
  a.agent->Join();
  a.agent->close();
  EXPECT_EQ(a.sink.Count(), 0u);
}

TEST(WebSocketAgentTest, OversizedFrameEndsTheConnectionWithoutAllocating) {
  AgentOnPeer a;
  ASSERT_TRUE(a.ConnectReceiving());
  // A binary frame that announces 0x7fffffffffffffff bytes and sends none of them, so the refusal
  // has to come from the header alone.
  const uint8_t huge[] = {0x82, 127, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ASSERT_TRUE(a.peer.Write(huge, sizeof(huge)));
  ASSERT_TRUE(a.sink.WaitFor(1));
  auto frames = a.sink.Frames();
  EXPECT_EQ(frames[0].closeCode, -1);
  EXPECT_EQ(Str(frames[0].data), "recv websocket frame failed socket may closed");
}

TEST(WebSocketAgentTest, CloseReturnsAgainstSilentPeerAndIsIdempotent) {
  AgentOnPeer a;
  // A receive timeout far beyond the wait below: only the stop request can end the read.
  ASSERT_TRUE(a.ConnectReceiving(util::CORVANE, "k", 600000));
  // Two threads close at the same time while the loop sits in a read; both calls must return 0.
  auto first = std::async(std::launch::async, [&] { return a.agent->close(); });
  auto second = std::async(std::launch::async, [&] { return a.agent->close(); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  EXPECT_FALSE(a.agent->IsSocketOpen());
  EXPECT_EQ(a.agent->close(), 0);
  EXPECT_EQ(a.agent->SendBinary(std::vector<unsigned char>{1, 2}), -1);
  EXPECT_EQ(a.agent->Ping(), -1);
  // An end that this side asked for is not news, so the handler hears nothing.
  EXPECT_EQ(a.sink.Count(), 0u);
}

// The receive loop is blocked in a read that may last ten minutes. Twenty sends must get through
// meanwhile, which would fail if the reader held something the senders need.
TEST(WebSocketAgentTest, WaitingReaderDoesNotStallSenders) {
  AgentOnPeer a;
  ASSERT_TRUE(a.ConnectReceiving(util::CORVANE, "k", 600000));
  std::vector<unsigned char> audio(640, 5);
  auto sent = std::async(std::launch::async, [&] {
    int total = 0;
    for (int i = 0; i < 20; ++i) total += a.agent->SendBinary(audio);
    return total;
  });
  for (int i = 0; i < 20; ++i) {
    WsPeer::ClientFrame f;
    ASSERT_TRUE(a.peer.ReadClientFrame(&f));
  }
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A failed send adds -1 instead of 640, so the sum is right just when the twenty sends
  // succeeded.
  EXPECT_EQ(sent.get(), 20 * 640);
  a.agent->close();
}

TEST(WebSocketAgentTest, ShortWritesAreCompleted) {
  WsPeer peer;
  auto tcp = peer.Connect(util::CORVANE, "k", 2000, 20000);
  ASSERT_NE(tcp, nullptr);
  // With so small a send buffer, a 1 MiB frame cannot be taken in one go. The agent has to carry
  // on from where each partial write stopped, and the payload pattern reveals skipped or repeated
  // bytes.
  int small = 4096;
  ::setsockopt(tcp->getSockfd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  webSocketAgent agent(std::move(tcp));
  std::vector<unsigned char> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 13);
  auto sent = std::async(std::launch::async, [&] { return agent.SendBinary(big); });
  WsPeer::ClientFrame f;
  ASSERT_TRUE(peer.ReadClientFrame(&f));
  EXPECT_EQ(f.payload, big);
  EXPECT_EQ(sent.get(), static_cast<int>(big.size()));
}

TEST(WebSocketAgentTest, UnfinishableWriteMarksConnectionBroken) {
  WsPeer peer;
  auto tcp = peer.Connect(util::CORVANE, "k", 2000, 200);
  ASSERT_NE(tcp, nullptr);
  webSocketAgent agent(std::move(tcp));
  std::vector<unsigned char> big(32 << 20, 1);  // far beyond the socket buffers; nobody reads
  EXPECT_EQ(agent.SendBinary(big), -1);
  EXPECT_TRUE(agent.getTcp()->IsBroken());
  // Part of a frame is already on the wire, and the peer would take a new header for the rest of
  // that payload. The connection is therefore finished, and even a four-byte send is refused.
  EXPECT_EQ(agent.SendBinary(std::vector<unsigned char>{1, 2, 3, 4}), -1);
}

class LatencySink : public FrameCollector {};

// A pong that answers a recorded ping reaches the handler as a text message of JSON, built in the
// layout of the connection's mode.
TEST(WebSocketAgentTest, PongBecomesNetworkStatusPerFlavour) {
  for (util::RequestMode mode : {util::CORVANE, util::DUPLEX_V2}) {
    AgentOnPeer a;
    ASSERT_TRUE(a.Connect(mode));
    a.agent->setDataHandler(&a.sink, nullptr);
    // Records a ping 40 ms in the past instead of sending one, so the latency has a known lower
    // bound. It is done before Start, so the entry is there when the pong is read.
    a.agent->getTcp()->latencyStat.insertPingEvent(transport::NetworkLatencyStat::NowMs() - 40);
    a.agent->Start();
    ASSERT_TRUE(a.peer.SendFrame(10, true, {}));
    ASSERT_TRUE(a.sink.WaitFor(1));
    auto frames = a.sink.Frames();
    EXPECT_EQ(frames[0].type, 1);
    convjson::Value root;
    ASSERT_TRUE(convsdk::json::ParseObject(Str(frames[0].data), &root));
    EXPECT_GE(root["payload"]["latency"].asUInt64(), 40u);
    if (mode == util::CORVANE) {
      EXPECT_EQ(root["header"]["status_code"].asInt(), 200);
      EXPECT_EQ(root["header"]["status_name"].asString(), "Success");
      EXPECT_EQ(root["header"]["request_id"].asString().size(), 32u);
      EXPECT_EQ(root["payload"]["output"]["event"].asString(), "NetworkStatus");
    } else {
      EXPECT_EQ(root["header"]["name"].asString(), "NetworkStatus");
      EXPECT_EQ(root["header"]["namespace"].asString(), "VoiceChat");
      EXPECT_EQ(root["header"]["status"].asInt(), 20000000);
      EXPECT_EQ(root["header"]["status_text"].asString(), "Gateway:SUCCESS:Success.");
    }
    // The pong used up the recorded ping.
    EXPECT_EQ(a.agent->getTcp()->latencyStat.ItemCount(), 0u);
    a.agent->close();
  }
}

// Reads from the connection directly, with no agent or handler. ReadMessage passes over the pong
// and returns the next message, and the ping stays recorded because there was nobody to report to.
TEST(WebSocketAgentTest, PongWithoutHandlerChangesNothing) {
  WsPeer peer;
  auto tcp = peer.Connect();
  ASSERT_NE(tcp, nullptr);
  tcp->latencyStat.insertPingEvent(transport::NetworkLatencyStat::NowMs() - 40);
  ASSERT_TRUE(peer.SendFrame(10, true, {}));
  ASSERT_TRUE(peer.SendFrame(1, true, Bytes("after")));
  util::WebsocketFrame out;
  ASSERT_EQ(tcp->ReadMessage(out), 0);
  EXPECT_EQ(Str(out.data), "after");
  EXPECT_EQ(tcp->latencyStat.ItemCount(), 1u);
}

TEST(WebSocketAgentTest, MessageWithoutHandlerIsDroppedAndLoopGoesOn) {
  AgentOnPeer a;
  ASSERT_TRUE(a.Connect());
  a.agent->Start();
  ASSERT_TRUE(a.peer.SendFrame(1, true, Bytes("nobody")));
  // Frames are handled in order, so an answer to this ping proves the loop got past the dropped
  // message.
  ASSERT_TRUE(a.peer.SendFrame(9, true, Bytes("p")));
  WsPeer::ClientFrame pong;
  ASSERT_TRUE(a.peer.ReadClientFrame(&pong));  // the loop is still reading
  EXPECT_EQ(pong.opcode, 10);
  a.agent->close();
}

// A handler that closes the agent from inside its callback, on the receive thread.
class ClosingHandler : public FrameCollector {
 public:
  webSocketAgent* agent = nullptr;
  void HandlerFrame(util::WebsocketFrame frame) override {
    // The frame is recorded before the close, so a test woken by WaitFor may run while close() is
    // still busy. It has to join before checking the outcome.
    FrameCollector::HandlerFrame(std::move(frame));
    // Runs on the receive thread, where waiting for that same thread to end would never return.
    if (agent != nullptr) agent->close();
  }
};

TEST(WebSocketAgentTest, CloseFromInsideTheHandlerDoesNotDeadlock) {
  WsPeer peer;
  auto tcp = peer.Connect(util::CORVANE, "k", 600000);
  ASSERT_NE(tcp, nullptr);
  ClosingHandler sink;
  webSocketAgent agent(std::move(tcp));
  // Set before Start, because the receive thread reads this pointer without a lock.
  sink.agent = &agent;
  agent.setDataHandler(&sink, nullptr);
  agent.Start();
  ASSERT_TRUE(peer.SendFrame(1, true, Bytes("last")));
  ASSERT_TRUE(sink.WaitFor(1));
  // The join gets its own thread so that the wait for it can be bounded.
  auto joined = std::async(std::launch::async, [&] { agent.Join(); });
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(agent.IsSocketOpen());
  EXPECT_EQ(agent.close(), 0);
  EXPECT_EQ(sink.Count(), 1u);
}

}  // namespace
