/*
 * Builds a small certificate tree by running the openssl command through the shell. A self-signed
 * CA comes first, then two server leaves signed with its key. The chain stops at the first command
 * that fails, and files made up to then stay in the directory.
 */
#include "support/test_certs.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

namespace {

bool Run(const std::string& cmd) {
  const std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) == 0) return true;
  std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  // The caller gets false even if this second run succeeds.
  std::system(cmd.c_str());  // again, with its output, for the test log
  return false;
}

bool MakeLeaf(const std::string& dir, const std::string& name, const std::string& cn,
              const std::string& san) {
  const std::string ext = dir + "/" + name + ".ext";
  FILE* f = std::fopen(ext.c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n",
               san.c_str());
  std::fclose(f);
  const std::string base = dir + "/" + name;
  // The request carries just the CN; the subjectAltName and usages come from the .ext file at
  // signing, which needs ca.pem and ca.key already in dir.
  return Run("openssl req -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
             ".csr -subj /CN=" + cn) &&
         Run("openssl x509 -req -in " + base + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
             "/ca.key -CAcreateserial -out " + base + ".pem -days 2 -sha256 -extfile " + ext);
}

}  // namespace

bool MakeTestCerts(const std::string& dir, TestCerts* out) {
  // The paths are filled in before anything runs, so they are set even when false is returned.
  out->dir = dir;
  out->ca_file = dir + "/ca.pem";
  out->ca_key = dir + "/ca.key";
  out->server_cert = dir + "/server.pem";
  out->server_key = dir + "/server.key";
  out->wrong_host_cert = dir + "/wronghost.pem";
  out->wrong_host_key = dir + "/wronghost.key";
  return Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + out->ca_key + " -out " +
             out->ca_file + " -days 2 -subj /CN=veritalk-test-ca -addext basicConstraints=critical,CA:TRUE" +
             " -addext keyUsage=critical,keyCertSign,cRLSign") &&
         MakeLeaf(dir, "server", "localhost", "IP:127.0.0.1,DNS:localhost") &&
         MakeLeaf(dir, "wronghost", "wrong.example", "DNS:wrong.example");
}

}  // namespace testing_support
