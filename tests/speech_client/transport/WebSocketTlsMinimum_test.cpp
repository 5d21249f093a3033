// A TLS 1.1-only server is refused by the client's own minimum (TLS 1.2), even when the
// system's OpenSSL defaults are lowered. This program sets OPENSSL_CONF in its own main,
// before OpenSSL reads any configuration, so no other test sees the lowered defaults.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "speech_client/transport/WebSocketTcp.h"
#include "support/python_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

testing_support::TempDir* g_dir = nullptr;

const char kLowConf[] =
    "openssl_conf = default_conf\n"
    "[default_conf]\n"
    "ssl_conf = ssl_sect\n"
    "[ssl_sect]\n"
    "system_default = system_default_sect\n"
    "[system_default_sect]\n"
    "MinProtocol = TLSv1\n"
    "CipherString = DEFAULT:@SECLEVEL=0\n";

TEST(WebSocketTlsMinimumTest, Tls11OnlyServerIsRefused) {
  testing_support::TestCerts certs;
  ASSERT_TRUE(testing_support::MakeTestCerts(g_dir->path(), &certs));
  ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
  testing_support::ChildProcess server;
  ASSERT_TRUE(server.StartPython(testing_support::SourcePath("tests/speech_client/transport/tls11_server.py"),
                                 {certs.server_cert, certs.server_key}));
  const int port = server.Port();
  ASSERT_GT(port, 0);

  // Control: under the same configuration a TLS 1.1 client does get through, so the refusal
  // below comes from the SDK's own minimum.
  const std::string probe = "echo Q | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " -tls1_1 -cipher DEFAULT:@SECLEVEL=0 2>&1 | grep -q 'Protocol  : TLSv1.1'";
  ASSERT_EQ(std::system(probe.c_str()), 0) << "the lowered configuration did not allow TLS 1.1";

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

int main(int argc, char** argv) {
  testing_support::TempDir dir;
  g_dir = &dir;
  const std::string conf = dir.File("openssl-low.cnf");
  if (!testing_support::WriteFile(conf, kLowConf)) {
    std::fprintf(stderr, "cannot write %s\n", conf.c_str());
    return 1;
  }
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  g_dir = nullptr;
  return rc;
}
