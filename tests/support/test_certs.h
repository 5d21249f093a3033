#ifndef TESTS_SUPPORT_TEST_CERTS_H_
#define TESTS_SUPPORT_TEST_CERTS_H_

#include <string>

namespace testing_support {

// A throw-away certificate authority and server certificates made with the openssl command
// in `dir`: "ca.pem"/"ca.key", "server.pem"/"server.key" for subjectAltName
// IP:127.0.0.1,DNS:localhost, and "wronghost.pem"/"wronghost.key" for DNS:wrong.example.
// A test trusts the CA by setting SSL_CERT_FILE to ca_file (OpenSSL reads it when a context
// loads its default verify paths).
struct TestCerts {
  std::string dir;
  std::string ca_file;
  std::string ca_key;
  std::string server_cert;
  std::string server_key;
  std::string wrong_host_cert;
  std::string wrong_host_key;
};

// Makes the files; false (with the command's output on stderr) on failure.
bool MakeTestCerts(const std::string& dir, TestCerts* out);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TEST_CERTS_H_
