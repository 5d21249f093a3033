// The upgrade request byte for byte, and every failure answer, against a raw socket server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/safe_text.h"
#include "speech_client/transport/WebSocketAgent.h"
#include "speech_client/transport/WebSocketTcp.h"
#include "support/python_process.h"
#include "transport_test_util.h"

namespace {

using testing_support::ChildProcess;
using transport::WebSocketTcp;

constexpr const char* kToken = "tok-9f8e7d6c5b4a39281706";
constexpr const char* kApiKey = "sk-live-abcdefghijklmnopqrstuvwxyz";

// EVP_DecodeBlock yields three bytes for every four characters and counts padding as zero bytes,
// so the '=' signs have to be taken off its result. A 24-character key ending in "==" decodes to
// 18, and 18 - 2 leaves the 16 real bytes. Text it rejects comes back as an empty string, which no
// comparison below accepts.
std::string DecodeBase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "";
  size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') pad = b64.size() > 1 && b64[b64.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

class HandshakeTest : public ::testing::Test {
 protected:
  void Start(const std::string& mode) {
    ASSERT_TRUE(server_.StartPython(
        testing_support::SourcePath("tests/speech_client/transport/raw_capture_server.py"), {"--mode", mode}));
  }
  util::WebSocketAddress Address() const {
    util::WebSocketAddress a;
    a.scheme = "ws";
    a.host = "127.0.0.1";
    a.port = server_.Port();
    a.path = "api/v1/chat?x=1";
    return a;
  }
  std::unique_ptr<WebSocketTcp> Connect(util::RequestMode mode, const std::string& cred) {
    return WebSocketTcp::ConnectTo(Address(), -1, cred, mode, 5000, 5000, 5000, 3000, "", nullptr);
  }
  // The next captured request.
  std::string Captured() {
    std::string line;
    while (server_.ReadLine(&line, std::chrono::seconds(20))) {
      // Other output of the script is skipped. "REQUEST " is 8 characters long, so substr(8) is
      // the base64 text; the encoding keeps the CR and LF of the request inside one line.
      if (line.rfind("REQUEST ", 0) == 0) return DecodeBase64(line.substr(8));
    }
    return "";
  }
  ChildProcess server_;
};

// One request mode with the credential it is given and the complete header line, without its line
// end, that must carry it.
struct FlavourCase {
  util::RequestMode mode;
  const char* credential;
  std::string auth_line;
};

// One server takes the three connections in turn, so each Captured() call has to follow its own
// Connect() to pair a request with the right key.
TEST_F(HandshakeTest, RequestBytesPerFlavour) {
  Start("ok");
  const FlavourCase cases[] = {
      {util::DUPLEX, kToken, std::string("X-QSP-Token: ") + kToken},
      {util::DUPLEX_V2, kToken, std::string("X-QSP-Token: ") + kToken},
      {util::CORVANE, kApiKey, std::string("Authorization: bearer ") + kApiKey},
  };
  std::string previous_key;
  for (const auto& c : cases) {
    // Created before the connect, so that what the handshake logs is captured too.
    transport_test::LogCapture log;
    auto tcp = Connect(c.mode, c.credential);
    ASSERT_NE(tcp, nullptr);
    const std::string req = Captured();
    // getSecWsKey() gives the whole header line, not the bare key. "Sec-WebSocket-Key: " is 19
    // characters, hence the substr(19) below.
    const std::string key_line = tcp->getSecWsKey();
    ASSERT_EQ(key_line.rfind("Sec-WebSocket-Key: ", 0), 0u);
    const std::string key = key_line.substr(19);
    // The key is random, so it is taken from the client; everything else is fixed text. Header
    // order counts, and the credential line comes last, before the empty line that ends the
    // request.
    const std::string expected = "GET /api/v1/chat?x=1 HTTP/1.1\r\n"
                                 "Host: 127.0.0.1:" + std::to_string(server_.Port()) + "\r\n"
                                 "Upgrade: websocket\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: " + key + "\r\n"
                                 "Sec-WebSocket-Version: 13\r\n" +
                                 c.auth_line + "\r\n\r\n";
    EXPECT_EQ(req, expected);
    // The key: base64 of 16 bytes, new for every connection.
    EXPECT_EQ(key.size(), 24u);
    // 16 bytes are five groups of three and one byte over: 20 characters, then two more and "==",
    // which makes the 24 checked above.
    EXPECT_EQ(DecodeBase64(key).size(), 16u);
    EXPECT_NE(key, previous_key);
    previous_key = key;
    // The frame the server sent right after its answer is read by the frame layer.
    util::WebsocketFrame out;
    ASSERT_EQ(tcp->ReadMessage(out), 0);
    EXPECT_EQ(transport_test::Str(out.data), "hello");
    // The log shows only the masked credential.
    const std::string text = log.Text();
    EXPECT_EQ(text.find(c.credential), std::string::npos);
    // Without this check a log that says nothing about the credential would pass as well.
    EXPECT_NE(text.find(convsdk::MaskSecret(c.credential)), std::string::npos) << text;
  }
}

// A server mode, the error code it must lead to, and a piece of text the exception must contain.
struct FailureCase {
  const char* mode;
  int code;
  const char* needle;
};

TEST_F(HandshakeTest, FailureAnswersHaveTheirCodeAndNoCredential) {
  // Only the wrong status line has its own code, 301; the other four share 314 and are told apart
  // by their text. The first needle runs through the CR LF of the status line up to " token=", so
  // it also fixes where the masked credential follows.
  const FailureCase cases[] = {
      {"badstatus", 301, " Got bad status host=127.0.0.1 line=HTTP/1.1 200 OK\r\n token="},
      {"badaccept", 314, "Sec-WebSocket-Accept mismatch"},
      {"noaccept", 314, "Sec-WebSocket-Accept mismatch"},
      {"earlyclose", 314, " ws_read for http resp error"},
      {"longline", 314, " SSL_read first line error"},
  };
  for (const auto& c : cases) {
    // The mode is a command line argument, so each case needs its own process; both request modes
    // then connect to that same one.
    ChildProcess server;
    ASSERT_TRUE(server.StartPython(
        testing_support::SourcePath("tests/speech_client/transport/raw_capture_server.py"), {"--mode", c.mode}));
    for (util::RequestMode mode : {util::DUPLEX, util::CORVANE}) {
      const std::string cred = mode == util::CORVANE ? kApiKey : kToken;
      transport_test::LogCapture log;
      util::WebSocketAddress a;
      a.scheme = "ws";
      a.host = "127.0.0.1";
      a.port = server.Port();
      a.path = "p";
      try {
        auto tcp = WebSocketTcp::ConnectTo(a, -1, cred, mode, 5000, 5000, 5000, 3000, "", nullptr);
        // Reached only if ConnectTo returns. Without it, a handshake accepted by mistake would
        // skip the checks in the catch block and the test would pass.
        ADD_FAILURE() << c.mode << " connected";
      } catch (const util::ExceptionWithString& e) {
        const std::string text = e.what();
        EXPECT_EQ(e.getErrorcode(), c.code) << c.mode << ": " << text;
        EXPECT_NE(text.find(c.needle), std::string::npos) << c.mode << ": " << text;
        EXPECT_EQ(text.find(cred), std::string::npos) << c.mode;
        EXPECT_NE(text.find(convsdk::MaskSecret(cred)), std::string::npos) << c.mode << ": " << text;
      }
      // Placed after the try block so that the log is checked whether or not the connect threw.
      EXPECT_EQ(log.Text().find(cred), std::string::npos) << c.mode;
    }
  }
}

}  // namespace
