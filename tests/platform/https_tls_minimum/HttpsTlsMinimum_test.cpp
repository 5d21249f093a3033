// A TLS 1.1-only server is refused by the HTTPS service's own minimum (TLS 1.2), even when the
// system's OpenSSL defaults are lowered (its own program: main lowers them for the process).
#include <gtest/gtest.h>

#include <string>

#include "platform/HttpsService.h"
#include "support/https_completions.h"
#include "support/tls11_server.h"

namespace {

TEST(HttpsTlsMinimumTest, Tls11OnlyServerIsRefused) {
  testing_support::Tls11Server server;
  ASSERT_TRUE(server.Start()) << server.why();
  const int port = server.port();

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

int main(int argc, char** argv) { return testing_support::RunTestsWithLowOpensslDefaults(argc, argv); }
