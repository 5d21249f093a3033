// A service URL whose authority could be read as naming another host than the one connected
// to is refused, by start and by the engine's Connect, before any socket exists: listeners
// on both hosts a reader could find in it (this machine's 127.0.0.2 before the '@',
// 127.0.0.1 after it) receive nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/Veritalk.h"
#include "VeritalkTestSupport.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "support/temp_dir.h"

namespace {

// A TCP listener on a loopback address that only counts the connections that reach it.
class CountingListener {
 public:
  // The port in the zeroed address stays 0, so the kernel picks a free one; getsockname below
  // reads it back, and port() then gives the real number to build URLs from.
  explicit CountingListener(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // A failed bind skips listen and leaves ok_ false. Once listening, the kernel completes
    // handshakes by itself, so a connection is queued and can be counted although no thread is
    // accepting.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Connections waiting to be accepted (each is taken, so the next call counts anew).
  int Arrived() {
    int n = 0;
    pollfd p{fd_, POLLIN, 0};
    // The zero timeout makes poll return at once, so this drains what is queued and never waits.
    // With two queued connections the call returns 2 and the next one returns 0.
    while (::poll(&p, 1, 0) == 1) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The forms a lax reader takes for "127.0.0.1" (or another loopback name) while the
// connection would go to the host before the '@'.
std::vector<std::string> HidingUrls(int before, int after) {
  const std::string b = "127.0.0.2:" + std::to_string(before);
  const std::string a = std::to_string(after);
  return {
      "ws://" + b + "\\@127.0.0.1:" + a + "/f3/dialog",
      "ws://" + b + "\\@localhost:" + a + "/f3/dialog",
      "ws://" + b + "\\@[::1]:" + a + "/f3/dialog",
      "ws://" + b + ";@127.0.0.1:" + a + "/f3/dialog",
      "ws://" + b + "@127.0.0.1:" + a + "/f3/dialog",
      "wss://" + b + "@127.0.0.1:" + a + "/f3/dialog",
      "ws://" + b + "%40127.0.0.1:" + a + "/f3/dialog",
      "ws://" + b + " @127.0.0.1:" + a + "/f3/dialog",
  };
}

class ServiceUrlRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. Without it, a listener that never
    // bound would count zero connections and the tests would pass for the wrong reason.
    ASSERT_TRUE(before_.ok());
    ASSERT_TRUE(after_.ok());
    ASSERT_TRUE(platform::SetResourceDirectory(resources_.path()));
  }

  VoiceChatSettingsGuard settings_;
  testing_support::TempDir resources_;
  CountingListener before_{"127.0.0.2"};
  CountingListener after_{"127.0.0.1"};
};

TEST_F(ServiceUrlRefusalTest, StartRefusesEveryHidingAuthority) {
  Veritalk::wsUseInternalAEC = false;
  Veritalk::wsUseInternalVAD = false;
  for (const std::string& url : HidingUrls(before_.port(), after_.port())) {
    SCOPED_TRACE(url);
    // Shared with the completion, which holds its own reference: if a fatal assertion leaves the
    // test early, a late completion still writes to live memory. ok starts as true, so the later
    // EXPECT_FALSE holds only when the completion really reported a failure.
    struct Result {
      std::mutex mutex;
      bool called = false;
      bool ok = true;
      std::string key, message;
    };
    auto result = std::make_shared<Result>();
    auto v = Veritalk::Create(url, ChainMode::WebSocket, "url-ws", "url-app", DialogMode::duplex);
    v->start("sk-url-refusal-key-0123456789", MultiModalRequestParam(), std::nullopt,
             std::nullopt, [result](bool ok, const std::optional<OLError>& error) {
               std::lock_guard<std::mutex> lock(result->mutex);
               result->called = true;
               result->ok = ok;
               if (error) {
                 result->key = error->key();
                 result->message = error->message().value_or("");
               }
             });
    // The completion may run on another thread, hence the lock around each look at the flag. The
    // wait is fatal because the checks below mean nothing without a result.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(result->mutex);
      return result->called;
    }));
    v->stop();
    v.reset();
    // The listeners are read only after pending destroys reach zero, so a connection opened during
    // teardown would be counted too.
    ASSERT_TRUE(
        testing_support::WaitUntil([] { return NativeConversation::pendingDestroys() == 0; }));
    {
      std::lock_guard<std::mutex> lock(result->mutex);
      EXPECT_FALSE(result->ok);
      EXPECT_EQ("VoiceChat.53", result->key);
      EXPECT_NE(result->message.find("53 InvalidParameters: the url is refused: "),
                std::string::npos)
          << result->message;
      // The refusal may quote its reason but not the API key passed to start; the key's leading
      // part is enough to detect a leak.
      EXPECT_EQ(result->message.find("sk-url-refusal"), std::string::npos) << result->message;
    }
    EXPECT_EQ(0, before_.Arrived());
    EXPECT_EQ(0, after_.Arrived());
  }
}

// Hands the URL to the engine in its JSON config without a Veritalk object in between, so the
// engine's own check must refuse it. The outcome differs from start's: a return code of
// kUnsupportedMode plus one failure text, in place of the key "VoiceChat.53".
TEST_F(ServiceUrlRefusalTest, EngineConnectRefusesEveryHidingAuthority) {
  for (const std::string& url : HidingUrls(before_.port(), after_.port())) {
    SCOPED_TRACE(url);
    convjson::Value config(convjson::objectValue);
    config["mode"] = "duplex";
    config["url"] = url;
    config["apikey"] = "sk-url-refusal-key-0123456789";
    config["app_id"] = "a";
    config["workspace_id"] = "w";
    config["recv_timeout"] = 500;
    config["acoustic_echo_cancelling_attributes"]["enable_aec_module"] = false;
    config["voice_activity_detection_attributes"]["enable_vad_module"] = false;
    const EngineConnectOutcome outcome = EngineConnect(convsdk::json::WriteCompact(config));
    EXPECT_EQ(convsdk::kUnsupportedMode, outcome.code);
    // Fatal because the next check indexes the first entry; the exact count also rules out a
    // second report of the same refusal.
    ASSERT_EQ(1u, outcome.failures.size()) << ::testing::PrintToString(outcome.failures);
    EXPECT_NE(outcome.failures[0].find("the url is refused: "), std::string::npos)
        << outcome.failures[0];
    EXPECT_EQ(0, before_.Arrived());
    EXPECT_EQ(0, after_.Arrived());
  }
}

// Other schemes: only ws and wss reach a WebSocket, each refusal names it.
TEST_F(ServiceUrlRefusalTest, StartRefusesOtherSchemesByName) {
  const std::string port = std::to_string(after_.port());
  // The braces hold C strings; copying each into a std::string is what lets the + below
  // concatenate.
  for (const std::string scheme : {"https", "http", "ftp"}) {
    const std::string url = scheme + "://127.0.0.1:" + port + "/f3/dialog";
    SCOPED_TRACE(url);
    // An empty optional means the completion has not run. It stores text in every case, "no error"
    // or an empty message included, so the wait ends and a wrong outcome shows up in the text
    // check, not as a timeout.
    auto done = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
    auto v = Veritalk::Create(url, ChainMode::WebSocket, "url-ws", "url-app", DialogMode::duplex);
    v->start("sk-url-refusal-key-0123456789", MultiModalRequestParam(), std::nullopt,
             std::nullopt, [done](bool, const std::optional<OLError>& error) {
               std::lock_guard<std::mutex> lock(done->first);
               done->second = error ? error->message().value_or("") : std::string("no error");
             });
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(done->first);
      return done->second.has_value();
    }));
    v->stop();
    {
      std::lock_guard<std::mutex> lock(done->first);
      // For https the message must contain: the scheme "https" is not ws or wss.
      EXPECT_NE(done->second->find("the scheme \"" + scheme + "\" is not ws or wss"),
                std::string::npos)
          << *done->second;
    }
    EXPECT_EQ(0, after_.Arrived());
  }
}

}  // namespace
