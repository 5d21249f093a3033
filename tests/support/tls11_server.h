// A TLS 1.1-only server on loopback, for tests that a client keeps its own TLS 1.2 minimum even
// when the process's OpenSSL defaults are lowered. The lowering must happen before OpenSSL reads
// any configuration, so such a test is its own program whose main is RunTestsWithLowOpensslDefaults.
#pragma once

#include <string>

#include "support/python_process.h"
#include "support/test_certs.h"

namespace testing_support {

// Points OPENSSL_CONF at a configuration that lets TLS 1.0 and 1.1 through, then runs the tests.
int RunTestsWithLowOpensslDefaults(int argc, char** argv);

class Tls11Server {
 public:
  // Makes a CA (trusted through SSL_CERT_FILE), starts the server and checks that an openssl
  // TLS 1.1 client gets through under the lowered defaults, so a refusal seen by the test comes
  // from the client's own minimum. False with why() on any failure.
  bool Start();
  int port() const { return port_; }
  const std::string& why() const { return why_; }

 private:
  TestCerts certs_;
  ChildProcess server_;
  int port_ = 0;
  std::string why_;
};

}  // namespace testing_support
