// Integration tests against python3-websockets over ws and over wss with a test CA.
#include "speech_client/transport/WebSocketTcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>

#include "convsdk/utils/exception_with_string.h"
#include "speech_client/transport/InetAddress.h"
#include "speech_client/transport/WebSocketAgent.h"
#include "support/python_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "transport_test_util.h"

namespace {

using testing_support::ChildProcess;
using transport::WebSocketTcp;
using transport::engine::webSocketAgent;
using transport_test::FrameCollector;
using transport_test::Str;

constexpr const char* kToken = "sk-integration-secret-0123456789";
// The last timeout given to ConnectTo, in milliseconds. The silent-server tests derive their
// waiting times from it, so they follow when it changes.
constexpr int kRecvMs = 1500;

std::string Script(const char* name) {
  return testing_support::SourcePath(std::string("tests/speech_client/transport/") + name);
}

// One CA and server certificates for the whole program; SSL_CERT_FILE trusts the CA.
class CertEnv : public ::testing::Environment {
 public:
  // Runs once before the first test. The variable has to be set before a TLS connection is made,
  // since the client finds the test CA through it.
  void SetUp() override {
    dir_.reset(new testing_support::TempDir());
    ASSERT_TRUE(testing_support::MakeTestCerts(dir_->path(), &certs_));
    ::setenv("SSL_CERT_FILE", certs_.ca_file.c_str(), 1);
  }
  static const testing_support::TestCerts& certs() { return certs_; }
  static std::string dir() { return dir_->path(); }

 private:
  // Static, so that tests reach the certificates without the instance, and held for the whole
  // program because the paths in certs_ point to files created for this directory.
  static std::unique_ptr<testing_support::TempDir> dir_;
  static testing_support::TestCerts certs_;
};
std::unique_ptr<testing_support::TempDir> CertEnv::dir_;
testing_support::TestCerts CertEnv::certs_;
::testing::Environment* const kCertEnv = ::testing::AddGlobalTestEnvironment(new CertEnv);

struct Conn {
  std::unique_ptr<webSocketAgent> agent;
  FrameCollector sink;
};

util::WebSocketAddress Address(const std::string& scheme, const std::string& host, int port,
                               const std::string& path) {
  util::WebSocketAddress a;
  a.scheme = scheme;
  a.host = host;
  a.port = port;
  a.path = path;
  return a;
}

// `host` is the direct host: when it is empty the host of the address is used, otherwise the
// connection goes to `host` without a lookup.
std::unique_ptr<WebSocketTcp> Open(const util::WebSocketAddress& a, const std::string& host = "") {
  return WebSocketTcp::ConnectTo(a, -1, kToken, util::CORVANE, 5000, 5000, 5000, kRecvMs, host, nullptr);
}

// Returns 0 when the connection succeeds and drops it at once; otherwise the code of the
// exception, with its message in `text`. On success `text` stays untouched. Exceptions of other
// types pass through and fail the test.
int ConnectErrorCode(const util::WebSocketAddress& a, std::string* text, const std::string& token = kToken,
                     const std::string& host = "") {
  try {
    auto tcp = WebSocketTcp::ConnectTo(a, -1, token, util::CORVANE, 5000, 5000, 5000, kRecvMs, host, nullptr);
    return 0;
  } catch (const util::ExceptionWithString& e) {
    if (text) *text = e.what();
    return e.getErrorcode();
  }
}

// The parameter selects the transport: false is plain ws, true is wss. Every TEST_P below
// therefore runs twice, each time with its own server process.
class WebSocketTcpTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> args;
    // The script gets a certificate only for the TLS run; without arguments it serves plain ws.
    if (GetParam()) args = {"--cert", CertEnv::certs().server_cert, "--key", CertEnv::certs().server_key};
    ASSERT_TRUE(server_.StartPython(Script("ws_test_server.py"), args));
    port_ = server_.Port();
    ASSERT_GT(port_, 0);
  }
  std::string Scheme() const { return GetParam() ? "wss" : "ws"; }
  // `path` selects what the server does on this connection. The data handler is installed before
  // Start() so that a frame sent straight after the handshake is not lost.
  std::unique_ptr<Conn> Connect(const std::string& path, const std::string& host = "127.0.0.1") {
    auto c = std::make_unique<Conn>();
    c->agent.reset(new webSocketAgent(Open(Address(Scheme(), host, port_, path))));
    c->agent->setDataHandler(&c->sink, nullptr);
    c->agent->Start();
    return c;
  }

  ChildProcess server_;
  int port_ = 0;
};

// 31 is odd, so i * 31 runs through all 256 byte values before it repeats; seed 3 begins 3, 34,
// 65. The server's binary messages are compared with this formula in ServerMessagesAtEverySize, so
// it can't be changed here alone.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

TEST_P(WebSocketTcpTest, EchoTextAndBinaryAtEverySize) {
  auto c = Connect("echo");
  EXPECT_EQ(c->agent->getTcp()->isSslConnection(), GetParam());
  if (GetParam()) {
    EXPECT_NE(c->agent->getTcp()->TlsVersion().find("TLSv1."), std::string::npos);
  }
  // Both sides of the two length limits of a frame: up to 125 the length fits the 7-bit field, up
  // to 65535 it takes 16 bits, and above that 64 bits.
  const size_t sizes[] = {0, 125, 126, 65535, 65536, 1 << 20};
  // The sink keeps every frame of the connection, so the count grows across sizes and the newest
  // pair sits at expected - 2 and expected - 1.
  size_t expected = 0;
  for (size_t n : sizes) {
    std::string text(n, 'x');
    // Plain letters keep the text valid UTF-8, which text messages require. 7 and 26 share no
    // factor, so all letters occur: a, h, o, v, c and so on.
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    // The result is the payload length, not the length of the frame on the wire, so an empty
    // message gives 0.
    EXPECT_EQ(c->agent->SendText(text), static_cast<int>(n));
    std::string bin = Pattern(n, 3);
    EXPECT_EQ(c->agent->SendBinary(reinterpret_cast<const unsigned char*>(bin.data()), n), static_cast<int>(n));
    expected += 2;
    ASSERT_TRUE(c->sink.WaitFor(expected)) << n;
    auto frames = c->sink.Frames();
    // Types are the WebSocket opcodes: 1 is text, 2 is binary, and 8 in later tests is close.
    EXPECT_EQ(frames[expected - 2].type, 1);
    EXPECT_EQ(Str(frames[expected - 2].data), text) << n;
    EXPECT_EQ(frames[expected - 1].type, 2);
    EXPECT_EQ(Str(frames[expected - 1].data), bin) << n;
  }
  c->agent->close();
  // Closing from this side must not hand a close or failure frame to the sink.
  EXPECT_EQ(c->sink.Count(), expected);
}

// Binary payloads around every width of the masking loops, read back by python3-websockets,
// which unmasks them with its own code and echoes them.
TEST_P(WebSocketTcpTest, BinaryAroundMaskingBlockSizesEchoesByteForByte) {
  auto c = Connect("echo");
  const size_t sizes[] = {1, 3, 4, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                          130, 640, 3200, 12800, 16384, 16387};
  size_t expected = 0;
  for (size_t n : sizes) {
    std::string bin(n, '\0');
    // Adding n shifts the pattern for each size, so an echo that belongs to another size doesn't
    // match by its leading bytes either.
    for (size_t i = 0; i < n; ++i) bin[i] = static_cast<char>((i * 131 + n) & 0xff);
    ASSERT_EQ(c->agent->SendBinary(reinterpret_cast<const unsigned char*>(bin.data()), n),
              static_cast<int>(n));
    ++expected;
    ASSERT_TRUE(c->sink.WaitFor(expected)) << n;
    auto frames = c->sink.Frames();
    EXPECT_EQ(frames[expected - 1].type, 2);
    EXPECT_EQ(Str(frames[expected - 1].data), bin) << n;
  }
  c->agent->close();
}

TEST_P(WebSocketTcpTest, ServerMessagesAtEverySize) {
  auto c = Connect("sizes");
  const size_t sizes[] = {0, 125, 126, 65535, 65536, 1 << 20};
  // Six sizes, each once as text and once as binary, which gives text at index 2 * i and binary at
  // 2 * i + 1.
  ASSERT_TRUE(c->sink.WaitFor(12));
  auto frames = c->sink.Frames();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(frames[2 * i].type, 1);
    EXPECT_EQ(frames[2 * i].data.size(), sizes[i]);
    EXPECT_EQ(frames[2 * i + 1].type, 2);
    EXPECT_EQ(Str(frames[2 * i + 1].data), Pattern(sizes[i], 3)) << sizes[i];
  }
}

TEST_P(WebSocketTcpTest, FragmentedMessageWithPingBetweenFragments) {
  auto c = Connect("fragmented");
  ASSERT_TRUE(c->sink.WaitFor(2));
  auto frames = c->sink.Frames();
  // The first frame being the joined text shows two things: fragments are collected before
  // delivery, and the ping that arrives between them neither breaks the message nor reaches the
  // sink.
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(Str(frames[0].data), "frag-one|frag-two|frag-three");
  EXPECT_EQ(Str(frames[1].data), "pong:mid");
}

TEST_P(WebSocketTcpTest, ServerPingIsAnswered) {
  auto c = Connect("ping");
  ASSERT_TRUE(c->sink.WaitFor(1));
  // The first frame in the sink is the server's own message after the ping, so the ping was
  // handled below the data handler.
  EXPECT_EQ(Str(c->sink.Frames()[0].data), "pong:ok");
}

TEST_P(WebSocketTcpTest, ServerCloseIsACloseEventNotAFailure) {
  // 1005 is the code the standard reserves for "no status received". It is not sent on the wire,
  // so the client has to supply it for an empty close frame.
  struct Case {
    const char* path;
    int code;
    const char* reason;
  } cases[] = {{"close_reason", 1000, "bye"}, {"close_code", 4001, ""}, {"close_empty", 1005, ""}};
  for (const auto& k : cases) {
    auto c = Connect(k.path);
    ASSERT_TRUE(c->sink.WaitFor(1)) << k.path;
    c->agent->Join();  // the loop ends by itself after a close
    auto frames = c->sink.Frames();
    // After Join() no more frames can come from the loop, so this count is final.
    ASSERT_EQ(frames.size(), 1u) << k.path;
    EXPECT_EQ(frames[0].type, 8);
    EXPECT_EQ(frames[0].closeCode, k.code) << k.path;
    EXPECT_EQ(Str(frames[0].data), k.reason) << k.path;
    // close() after the server has already closed must add no second event.
    c->agent->close();
    EXPECT_EQ(c->sink.Count(), 1u);
  }
}

TEST_P(WebSocketTcpTest, AbruptCloseGivesExactlyOneFailure) {
  auto c = Connect("abort");
  ASSERT_TRUE(c->sink.WaitFor(1));
  // Join() waits for the loop to finish and close() follows, so a duplicate failure from either
  // would be in the sink before it is counted.
  c->agent->Join();
  c->agent->close();
  auto frames = c->sink.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 8);
  // -1 is not a code a peer can send; with it a handler tells a broken connection from a close by
  // the server. The data then holds a description instead of a reason.
  EXPECT_EQ(frames[0].closeCode, -1);
  EXPECT_FALSE(frames[0].data.empty());
}

TEST_P(WebSocketTcpTest, CloseReturnsAgainstSilentServer) {
  auto c = Connect("silent");
  // Runs on its own thread so that the wait can be timed: 3 * 1500 + 20000 gives 24.5 seconds.
  auto closed = std::async(std::launch::async, [&] { return c->agent->close(); });
  // A generous hang bound, not a speed requirement.
  ASSERT_EQ(closed.wait_for(std::chrono::milliseconds(3 * kRecvMs + 20000)), std::future_status::ready);
  EXPECT_EQ(closed.get(), 0);
  // A close requested locally is not an event, even when the peer gave no answer to it.
  EXPECT_EQ(c->sink.Count(), 0u);
}

TEST_P(WebSocketTcpTest, SilentServerKeepsConnectionAcrossReceiveTimeouts) {
  auto c = Connect("echo");
  // Several receive timeouts pass without data; the connection must stay usable.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kRecvMs + 500));
  // The sleep is 3500 ms and so outlasts two receive timeouts of 1500 ms. Neither may be reported
  // as a failure.
  EXPECT_EQ(c->sink.Count(), 0u);
  EXPECT_EQ(c->agent->SendText("still here"), 10);
  ASSERT_TRUE(c->sink.WaitFor(1));
  EXPECT_EQ(Str(c->sink.Frames()[0].data), "still here");
}

TEST_P(WebSocketTcpTest, DirectHostBypassesLookup) {
  util::WebSocketAddress a = Address(Scheme(), "127.0.0.1", port_, "echo");
  // The cache is shared by the whole process. It is emptied first so that a size of 0 afterwards
  // speaks for this connect alone.
  transport::InetAddress::ClearDnsCache();
  auto tcp = Open(a, "127.0.0.1");
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(transport::InetAddress::DnsCacheSize(), 0u);
}

TEST_P(WebSocketTcpTest, NamedHostIsResolvedAndCached) {
  // Emptied so that the hit below can only come from this connection, not from an earlier test.
  transport::InetAddress::ClearDnsCache();
  auto c = Connect("echo", "localhost");
  std::string ip;
  EXPECT_TRUE(transport::InetAddress::DnsCacheLookup("localhost", ip));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(c->agent->SendText("x"), 1);
  ASSERT_TRUE(c->sink.WaitFor(1));
}

// Audio frames and commands go out without Nagle's wait for the peer's delayed ACK, and a
// vanished peer is probed by TCP keep-alive.
TEST_P(WebSocketTcpTest, SocketSendsAtOnceAndProbesAnIdlePeer) {
  // No agent is needed, as the options belong to the socket and are in place once ConnectTo
  // returns.
  auto tcp = Open(Address(Scheme(), "127.0.0.1", port_, "echo"));
  ASSERT_NE(tcp, nullptr);
  auto option = [&](int level, int name) {
    // Starts at -1 so that a failed getsockopt can't pass for an enabled option.
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(0, ::getsockopt(tcp->getSockfd(), level, name, &value, &len));
    return value;
  };
  EXPECT_EQ(1, option(IPPROTO_TCP, TCP_NODELAY));
  EXPECT_EQ(1, option(SOL_SOCKET, SO_KEEPALIVE));
  // Any positive idle time will do; the test leaves the value itself open.
  EXPECT_GT(option(IPPROTO_TCP, TCP_KEEPIDLE), 0);
}

// Names the two runs by scheme, so a test ends in /ws or /wss and can be filtered by it.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTcpTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "wss" : "ws"; });

// Starts the server with a chosen certificate in each test, unlike WebSocketTcpTest, which uses
// the good one throughout.
class TlsServer : public ::testing::Test {
 protected:
  void Start(const std::string& cert, const std::string& key) {
    ASSERT_TRUE(server_.StartPython(Script("ws_test_server.py"), {"--cert", cert, "--key", key}));
  }
  ChildProcess server_;
};

TEST_F(TlsServer, SniOnlyForNames) {
  Start(CertEnv::certs().server_cert, CertEnv::certs().server_key);
  // Each pair is the host to dial and the name the server must report from the TLS handshake.
  // Server name indication is defined for host names only, so an IP address must send none, and
  // the server answers "none".
  for (auto host : {std::make_pair("localhost", "localhost"), std::make_pair("127.0.0.1", "none")}) {
    webSocketAgent agent(Open(Address("wss", host.first, server_.Port(), "sni")));
    FrameCollector sink;
    agent.setDataHandler(&sink, nullptr);
    agent.Start();
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(Str(sink.Frames()[0].data), host.second) << host.first;
    agent.close();
  }
}

TEST_F(TlsServer, HttpsSchemeGetsTls) {
  Start(CertEnv::certs().server_cert, CertEnv::certs().server_key);
  auto tcp = Open(Address("https", "127.0.0.1", server_.Port(), "echo"));
  EXPECT_TRUE(tcp->isSslConnection());
  std::string text;
  // Plain text sent to a TLS port must fail. The code is left open, as it depends on how the
  // server reacts to bytes that are no TLS handshake.
  EXPECT_NE(ConnectErrorCode(Address("ws", "127.0.0.1", server_.Port(), "echo"), &text), 0);
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_F(TlsServer, WrongHostCertificateFailsHandshake) {
  Start(CertEnv::certs().wrong_host_cert, CertEnv::certs().wrong_host_key);
  // An address and a name are compared with different entries of a certificate, so both kinds of
  // check have to refuse.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string text;
    EXPECT_EQ(ConnectErrorCode(Address("wss", host, server_.Port(), "echo"), &text), 313) << host;
    EXPECT_NE(text.find("ssl connect failed"), std::string::npos) << text;
    // The verification result must be part of the message, so that a certificate problem can be
    // told from other handshake failures.
    EXPECT_NE(text.find("verify="), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos);
  }
}

// The server's certificate stays the same and only the trusted CA is exchanged, so the refusal can
// come from the missing trust alone.
TEST_F(TlsServer, UntrustedCaFailsHandshake) {
  Start(CertEnv::certs().server_cert, CertEnv::certs().server_key);
  testing_support::TempDir other;
  testing_support::TestCerts other_certs;
  ASSERT_TRUE(testing_support::MakeTestCerts(other.path(), &other_certs));
  ::setenv("SSL_CERT_FILE", other_certs.ca_file.c_str(), 1);
  std::string text;
  // SSL_CERT_FILE applies to the whole process. The code is kept in a variable so that the
  // variable can be set back before anything is checked, and later tests again trust the right CA.
  const int code = ConnectErrorCode(Address("wss", "127.0.0.1", server_.Port(), "echo"), &text);
  ::setenv("SSL_CERT_FILE", CertEnv::certs().ca_file.c_str(), 1);
  EXPECT_EQ(code, 313) << text;
  EXPECT_NE(text.find("verify="), std::string::npos) << text;
}

// A port nobody listens on: bound, then closed.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0, which asks the system to choose a free port; getsockname()
  // then reads back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The port is stored in network byte order and has to be converted before it goes into an
  // address.
  return ntohs(a.sin_port);
}

TEST(WebSocketTcpConnectTest, RefusedConnectionIsCode51AndEmptiesCache) {
  // An entry for an unrelated host. Its disappearance shows that a failed connect empties the
  // cache as a whole and not just the entry of the host it tried.
  transport::InetAddress::DnsCachePut("some.host", "10.9.8.7");
  std::string text;
  EXPECT_EQ(ConnectErrorCode(Address("wss", "127.0.0.1", FreePort(), "x"), &text), 51);
  EXPECT_NE(text.find("connect error"), std::string::npos) << text;
  EXPECT_EQ(transport::InetAddress::DnsCacheSize(), 0u);
}

// `token` and `host` are std::string because a case may hold control characters, among them a NUL
// that would cut a C string short.
struct BadAddressCase {
  const char* name;
  util::WebSocketAddress address;
  std::string token;
  std::string host;
  int code;
};

TEST(WebSocketTcpConnectTest, BadInputIsRefusedBeforeAnyRequest) {
  const BadAddressCase cases[] = {
      {"ftp scheme", Address("ftp", "127.0.0.1", 1, "x"), kToken, "", 10000018},
      {"CR in path", Address("ws", "127.0.0.1", 1, "x\r\nEvil: 1"), kToken, "", 10000018},
      {"LF in host", Address("ws", "127.0.0.1\n", 1, "x"), kToken, "", 10000018},
      {"NUL in host param", Address("", "", 1, ""), kToken, std::string("1.2.3.4\0x", 9), 10000018},
      {"port 0", Address("ws", "127.0.0.1", 0, "x"), kToken, "", 10000018},
      {"port too big", Address("ws", "127.0.0.1", 70000, "x"), kToken, "", 10000018},
      {"CR in credential", Address("ws", "127.0.0.1", 1, "x"), std::string(kToken) + "\r\nX: y", "", 314},
      {"name with direct host", Address("ws", "localhost", 1, "x"), kToken, "127.0.0.1", 315},
      {"unresolvable", Address("ws", "no-such-host.invalid", 1, "x"), kToken, "", 315},
      // Plain text leaves this machine for no address, however it was reached: each is
      // refused before the connect (the addresses are never dialled).
      {"ws beyond loopback", Address("ws", "192.0.2.2", 9, "x"), kToken, "", 10000018},
      {"direct host beyond loopback", Address("", "192.0.2.2", 9, ""), kToken, "192.0.2.2:9",
       10000018},
      {"name resolving beyond loopback", Address("ws", "plain-text.test", 9, "x"), kToken, "",
       10000018},
  };
  for (const auto& c : cases) {
    // The name above resolves, through the cache (emptied by every failed connect), to a
    // documentation address.
    transport::InetAddress::DnsCachePut("plain-text.test", "192.0.2.7");
    transport_test::LogCapture log;
    std::string text;
    EXPECT_EQ(ConnectErrorCode(c.address, &text, c.token, c.host), c.code) << c.name << ": " << text;
    // Searches for kToken, not c.token: the credential with the line break begins with kToken, so
    // this also catches a message that prints only its first part.
    EXPECT_EQ(text.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(log.Text().find(kToken), std::string::npos) << c.name;
  }
}

TEST(WebSocketTcpConnectTest, HostOnlyAddressIsPlain) {
  ChildProcess server;
  ASSERT_TRUE(server.StartPython(Script("ws_test_server.py"), {}));
  // Host-only address: empty scheme and path, the host text as host.
  util::WebSocketAddress a = Address("", "127.0.0.1", server.Port(), "");
  auto tcp = Open(a, "127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_NE(tcp, nullptr);
  // An empty scheme means a plain connection, which is accepted here because the address is
  // loopback.
  EXPECT_FALSE(tcp->isSslConnection());
}

}  // namespace
