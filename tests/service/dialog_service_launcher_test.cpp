// The C++ launcher of the local dialog service, driven by a minimal WebSocket client written
// here (plain socket or OpenSSL with full verification against the launcher's CA).

#include "support/dialog_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/dialog_record.h"

namespace testing_support {
namespace {

using std::chrono::seconds;
// Upper bound for a wait on the service's record; the waits return as soon as their condition
// holds.
constexpr auto kWait = seconds(30);

// One client connection: TCP, optional verified TLS, the upgrade and masked frames.
class MiniClient {
 public:
  // Connect() may have stopped at any step, so each handle is checked. SSL_set_fd() leaves the
  // socket to the caller, so it is closed here, after the TLS objects that use it are freed.
  ~MiniClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  // An empty `ca_file` means plain TCP; otherwise true means that the TLS handshake and the
  // certificate check both passed. Call it once per client, since a second call would overwrite
  // the handles.
  bool Connect(int port, const std::string& ca_file) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    timeval tv{30, 0};  // bounds every read and write
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    if (ca_file.empty()) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    // A new context has no trusted roots, so the launcher's CA is the only one accepted.
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    // Ties the certificate to the address. The chain check alone would accept one that this CA
    // issued for another host. It must be set before SSL_connect().
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
  }

  // Sends the upgrade with `auth_line` (may be empty) and returns the status line.
  std::string Upgrade(const std::string& path, int port, const std::string& auth_line) {
    // The WebSocket key can be constant because the client looks only at the status line and never
    // checks the accept header.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    if (!auth_line.empty()) req += auth_line + "\r\n";
    req += "\r\n";
    if (!Write(req.data(), req.size())) return std::string();
    std::string head;
    // Reads byte by byte and stops right after the blank line, so a frame sent directly behind the
    // response stays unread for ReadFrame().
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && Read(&c, 1)) head += c;
    // If the connection ends before any line break, find() gives npos and whatever arrived is
    // returned, possibly an empty string.
    return head.substr(0, head.find("\r\n"));
  }

  // Sends one final, masked frame, as the protocol demands of clients. Only the 7-bit and 16-bit
  // length forms are written, so the payload must stay below 65536 bytes.
  bool SendFrame(uint8_t opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const size_t n = payload.size();
    if (n < 126) {
      frame += static_cast<char>(0x80 | n);
    } else {
      // 126 announces a 16-bit length, high byte first: 300 bytes give 126, 0x01, 0x2c.
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(n >> 8);
      frame += static_cast<char>(n & 0xff);
    }
    // The mask may be constant here; the receiver undoes it with the key sent in the frame.
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(key, 4);
    for (size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return Write(frame.data(), frame.size());
  }

  // Reads one whole server frame; false on a read failure.
  bool ReadFrame(uint8_t* opcode, std::string* payload) {
    unsigned char h[2];
    if (!Read(h, 2)) return false;
    *opcode = h[0] & 0x0f;
    // The low seven bits are the length; 126 and 127 mean that 2 or 8 more bytes hold it. No mask
    // is expected, since servers send their frames unmasked.
    uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      const int count = len == 126 ? 2 : 8;
      if (!Read(ext, count)) return false;
      len = 0;
      // The length is big-endian: 0x01, 0x2c becomes (1 << 8) | 0x2c = 300.
      for (int i = 0; i < count; ++i) len = (len << 8) | ext[i];
    }
    // Lengths above 16 MiB count as a failure, so a garbled header cannot cause a huge allocation.
    if (len > (1u << 24)) return false;
    payload->assign(len, '\0');
    return len == 0 || Read(&(*payload)[0], len);
  }

  // Reads frames until a text frame holding `needle`.
  bool ReadTextContaining(const std::string& needle, std::string* text) {
    // Other frames, such as pongs and binary data, are read and dropped. The limit ends the loop
    // when a service keeps sending without ever matching. `text` is overwritten by each frame and
    // on success holds the matching one.
    for (int i = 0; i < 1000; ++i) {
      uint8_t op = 0;
      if (!ReadFrame(&op, text)) return false;
      if (op == 1 && text->find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  bool Write(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into an error instead of a SIGPIPE that would end the test program.
      const int n = ssl_ ? SSL_write(ssl_, p, static_cast<int>(len))
                         : static_cast<int>(send(fd_, p, len, MSG_NOSIGNAL));
      if (n <= 0) return false;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  // Returns true only once all `len` bytes are there; an error, a timeout or a closed connection
  // gives false.
  bool Read(void* data, size_t len) {
    char* p = static_cast<char*>(data);
    while (len > 0) {
      const int n = ssl_ ? SSL_read(ssl_, p, static_cast<int>(len))
                         : static_cast<int>(recv(fd_, p, len, 0));
      if (n <= 0) return false;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST(DialogServiceLauncher, UpgradeWithoutOrWithWrongCredentialIsRefusedWith401) {
  DialogServiceOptions options;
  options.tls = false;
  options.flavour = 0;  // by path
  DialogService service(options);
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(service.Url(2, "/x"), "ws://127.0.0.1:" + std::to_string(service.port()) + "/f2/x");
  // No credential and a wrong one, over three flavours; the number becomes the /f<n> path that
  // selects the flavour.
  const struct {
    int flavour;
    std::string auth;
  } cases[] = {{3, ""}, {3, "Authorization: bearer sk-wrong"}, {2, ""}, {1, "X-QSP-Token: nope"}};
  for (const auto& c : cases) {
    // A fresh connection for each case, since one connection carries a single upgrade.
    MiniClient client;
    ASSERT_TRUE(client.Connect(service.port(), ""));
    EXPECT_EQ(client.Upgrade("/f" + std::to_string(c.flavour), service.port(), c.auth),
              "HTTP/1.1 401 Unauthorized")
        << c.auth;
  }
  DialogRecord record;
  // The record is read apart from the connections, so the test waits until all four upgrades are
  // in it before checking them.
  ASSERT_TRUE(WaitForDialogRecord(service, [](const DialogRecord& r) { return r.Count("upgrade") == 4; },
                                  kWait, &record));
  for (const auto& upgrade : record.Of("upgrade")) {
    // Both variables start at values that fail the checks, so a field missing from the record is
    // noticed.
    bool auth_ok = true;
    int status = 0;
    convsdk::json::GetBool(upgrade, "auth_ok", &auth_ok);
    convsdk::json::GetInt(upgrade, "status", &status);
    EXPECT_FALSE(auth_ok);
    EXPECT_EQ(status, 401);
  }
  EXPECT_EQ(service.Stop(), 0);
}

TEST(DialogServiceLauncher, WssDialogIsAnsweredAndRecorded) {
  DialogService service;  // flavour 3, TLS, default dialog, random key
  ASSERT_TRUE(service.Start());
  ASSERT_FALSE(service.ca_file().empty());
  // rfind() with position 0 tests for a prefix: it gives 0 only if the key begins with "sk-".
  ASSERT_EQ(service.api_key().rfind("sk-", 0), 0u);
  MiniClient client;
  ASSERT_TRUE(client.Connect(service.port(), service.ca_file()));
  ASSERT_EQ(client.Upgrade("/f3", service.port(), "Authorization: bearer " + service.api_key()),
            "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(client.SendFrame(1,
      R"({"header":{"action":"run-task","streaming":"duplex","task_id":"t1"},)"
      R"("payload":{"input":{"directive":"Start"},"parameters":{}}})"));
  std::string text;
  ASSERT_TRUE(client.ReadTextContaining("\"Started\"", &text));
  EXPECT_NE(text.find("\"task-started\""), std::string::npos);
  EXPECT_NE(text.find("\"task_id\":\"t1\""), std::string::npos);
  // Opcode 9 is a ping and opcode 2 a binary frame; the record must count them as one ping and 100
  // bytes of audio.
  ASSERT_TRUE(client.SendFrame(9, ""));
  ASSERT_TRUE(client.SendFrame(2, std::string(100, '\x01')));
  ASSERT_TRUE(client.SendFrame(1,
      R"({"header":{"action":"continue-task","streaming":"duplex","task_id":"t1"},)"
      R"("payload":{"input":{"directive":"HeartBeat"}}})"));
  ASSERT_TRUE(client.ReadTextContaining("\"HeartBeat\"", &text));

  DialogRecord record;
  ASSERT_TRUE(WaitForDialogRecord(
      service, [](const DialogRecord& r) { return r.CountCommands("HeartBeat") == 1; }, kWait,
      &record));
  EXPECT_EQ(record.CommandNames(), (std::vector<std::string>{"Start", "HeartBeat"}));
  EXPECT_EQ(record.Count("ping"), 1u);
  EXPECT_EQ(record.AudioBytes(), 100u);
  EXPECT_EQ(record.CountHeartbeats(), 1u);
  ASSERT_EQ(record.Count("upgrade"), 1u);
  bool auth_ok = false;
  convsdk::json::GetBool(record.Of("upgrade")[0], "auth_ok", &auth_ok);
  EXPECT_TRUE(auth_ok);
  // The credential never appears in the record.
  for (const auto& line : service.RecordLines()) {
    EXPECT_EQ(line.find(service.api_key()), std::string::npos) << line;
  }
  const auto sent = record.SentNames();
  // An assertion, because the lines below index the first two entries.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "Started");
  EXPECT_EQ(sent[1], "DialogStateChanged");
  EXPECT_EQ(service.Stop(), 0);
}

TEST(DialogServiceLauncher, ScriptDecidesTheAnswers) {
  DialogServiceOptions options;
  options.tls = false;
  options.flavour = 2;
  // One rule: the start command is answered with a failure of code 44, which must come back as
  // error_code.
  options.script = R"({"rules":[{"on":"start","do":[{"fail":{"code":44,"message":"no"}}]}]})";
  DialogService service(options);
  ASSERT_TRUE(service.Start());
  MiniClient client;
  ASSERT_TRUE(client.Connect(service.port(), ""));
  // The options fix the flavour, so the path need not name one.
  ASSERT_EQ(client.Upgrade("/any", service.port(), "X-QSP-Token: " + service.api_key()),
            "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(client.SendFrame(1, R"({"header":{"name":"Start","namespace":"VoiceChat"},"payload":{}})"));
  std::string text;
  ASSERT_TRUE(client.ReadTextContaining("TaskFailed", &text));
  EXPECT_NE(text.find("\"error_code\":44"), std::string::npos);
}

TEST(DialogServiceLauncher, BadScriptFailsToStart) {
  DialogServiceOptions options;
  options.tls = false;
  // "never" is not an event the service accepts, so Start() has to report failure and leave
  // nothing running.
  options.script = R"({"rules":[{"on":"never"}]})";
  DialogService service(options);
  EXPECT_FALSE(service.Start());
  EXPECT_FALSE(service.running());
}

}  // namespace
}  // namespace testing_support
