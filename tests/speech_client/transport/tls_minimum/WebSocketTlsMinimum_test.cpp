// A TLS 1.1-only server is refused by the client's own minimum (TLS 1.2), even when the
// system's OpenSSL defaults are lowered (its own program: main lowers them for the process).
#include <gtest/gtest.h>

#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "speech_client/transport/WebSocketTcp.h"
#include "support/tls11_server.h"

namespace {

TEST(WebSocketTlsMinimumTest, Tls11OnlyServerIsRefused) {
  testing_support::Tls11Server server;
  ASSERT_TRUE(server.Start()) << server.why();
  const int port = server.port();

  util::WebSocketAddress a;
  a.scheme = "wss";
  a.host = "127.0.0.1";
  a.port = port;
  a.path = "x";
  try {
    auto tcp = transport::WebSocketTcp::ConnectTo(a, -1, "sk-tls-min-test-key", util::CORVANE, 5000, 5000, 5000,
                                                  5000, "", nullptr);
    ADD_FAILURE() << "connected with " << tcp->TlsVersion();
  } catch (const util::ExceptionWithString& e) {
    EXPECT_EQ(e.getErrorcode(), 313) << e.what();
    EXPECT_EQ(std::string(e.what()).find("sk-tls-min-test-key"), std::string::npos);
  }
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunTestsWithLowOpensslDefaults(argc, argv); }
