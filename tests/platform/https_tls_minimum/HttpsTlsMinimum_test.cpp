// A TLS 1.1-only server is refused by the HTTPS service's own minimum (TLS 1.2), even when the
// system's OpenSSL defaults are lowered. This program sets OPENSSL_CONF in its own main, before
// OpenSSL reads any configuration, so no other test sees the lowered defaults.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/HttpsService.h"
#include "support/https_completions.h"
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

TEST(HttpsTlsMinimumTest, Tls11OnlyServerIsRefused) {
  testing_support::TestCerts certs;
  ASSERT_TRUE(testing_support::MakeTestCerts(g_dir->path(), &certs));
  ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
  testing_support::ChildProcess server;
  ASSERT_TRUE(server.StartPython(testing_support::SourcePath("tests/speech_client/transport/tls11_server.py"),
                                 {certs.server_cert, certs.server_key}));
  const int port = server.Port();
  ASSERT_GT(port, 0);

  // Control: under the same configuration a TLS 1.1 client does get through, so the refusal
  // below comes from the service's own minimum.
  const std::string probe = "echo Q | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " -tls1_1 -cipher DEFAULT:@SECLEVEL=0 2>&1 | grep -q 'Protocol  : TLSv1.1'";
  ASSERT_EQ(std::system(probe.c_str()), 0) << "the lowered configuration did not allow TLS 1.1";

  platform::HttpsService service;
  testing_support::HttpsCompletions done;
  platform::HttpsRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  r.method = "POST";
  r.headers = {{"Authorization", "Bearer sk-tls-min-test-key"}};
  r.body = "{}";
  r.timeout = std::chrono::seconds(10);
  service.DataTask(r, done.For(1));
  ASSERT_TRUE(done.WaitFor(1));
  const auto e = done.Get(1);
  EXPECT_EQ(e.calls, 1);
  ASSERT_TRUE(e.reply.error.has_value()) << "a TLS 1.1 server answered: " << e.reply.body.value_or("");
  EXPECT_EQ(e.reply.error->find("sk-tls-min-test-key"), std::string::npos);
  // Refused in the handshake (libcurl's TLS connect error), not merely unanswered.
  EXPECT_NE(e.reply.error->find("(curl 35)"), std::string::npos) << *e.reply.error;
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
