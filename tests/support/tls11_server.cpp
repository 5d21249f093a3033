/*
 * Runs a test program under lowered OpenSSL defaults and gives its tests a TLS 1.1 server. The
 * main function writes the configuration and shares its temporary directory through a file-level
 * pointer; Start puts certificates there, launches a Python server and probes it. Start therefore
 * works only while the tests are running.
 */
#include "support/tls11_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/temp_dir.h"

namespace testing_support {
namespace {

TempDir* g_dir = nullptr;

// Each section names the next: openssl_conf leads to default_conf, ssl_conf to ssl_sect,
// system_default to the two settings.
const char kLowConf[] =
    "openssl_conf = default_conf\n"
    "[default_conf]\n"
    "ssl_conf = ssl_sect\n"
    "[ssl_sect]\n"
    "system_default = system_default_sect\n"
    "[system_default_sect]\n"
    "MinProtocol = TLSv1\n"
    "CipherString = DEFAULT:@SECLEVEL=0\n";

}  // namespace

int RunTestsWithLowOpensslDefaults(int argc, char** argv) {
  TempDir dir;
  g_dir = &dir;
  const std::string conf = dir.File("openssl-low.cnf");
  if (!WriteFile(conf, kLowConf)) {
    std::fprintf(stderr, "cannot write %s\n", conf.c_str());
    return 1;
  }
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // dir is destroyed on return, so the pointer must be cleared first.
  g_dir = nullptr;
  return rc;
}

bool Tls11Server::Start() {
  if (g_dir == nullptr) {
    why_ = "the program's main is not RunTestsWithLowOpensslDefaults";
    return false;
  }
  if (!MakeTestCerts(g_dir->path(), &certs_)) {
    why_ = "cannot make test certificates";
    return false;
  }
  ::setenv("SSL_CERT_FILE", certs_.ca_file.c_str(), 1);
  if (!server_.StartPython(SourcePath("tests/speech_client/transport/tls11_server.py"),
                           {certs_.server_cert, certs_.server_key})) {
    why_ = "the TLS 1.1 server did not start";
    return false;
  }
  port_ = server_.Port();
  if (port_ <= 0) {
    why_ = "the TLS 1.1 server gave no port";
    return false;
  }
  // Q ends s_client once connected, and the pipeline's status is grep's, so zero means the output
  // named TLSv1.1 as the protocol.
  const std::string probe = "echo Q | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                            " -tls1_1 -cipher DEFAULT:@SECLEVEL=0 2>&1 | grep -q 'Protocol  : TLSv1.1'";
  if (std::system(probe.c_str()) != 0) {
    why_ = "the lowered configuration did not let a TLS 1.1 client through";
    return false;
  }
  return true;
}

}  // namespace testing_support
