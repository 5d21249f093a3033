// Configuration and start failures on the real engine: each reaches the host as one error
// whose message names the cause in words, never as the protocol's JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Source/MultiModal/OLVoiceChatManager.h"
#include "VoiceChatManagerTestSupport.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "support/dialog_service.h"
#include "support/stdout_capture.h"

namespace {

using testing_support::DialogService;
using testing_support::DialogServiceOptions;

struct StartFailureCase {
  const char* label;
  // Builds the session (the URL, app id and workspace id are given at creation).
  std::function<std::shared_ptr<OLVoiceChatManager>(const std::string& serviceUrl)> make;
  std::string apiKey;  // empty: the service's key
  bool aec = false;
  bool vad = false;
  const char* script = "";  // the local service's script ("": no service is asked)
  const char* key;          // the error's key
  // Texts the message must hold: the code's name and the cause.
  std::vector<std::string> mentions;
  bool plainService = false;  // the local service without TLS
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.label; }

std::shared_ptr<OLVoiceChatManager> Session(const std::string& url, const std::string& app,
                                            const std::string& workspace) {
  return OLVoiceChatManager::create(url, ChainMode::WebSocket, app, workspace);
}

class StartFailureTest : public ::testing::TestWithParam<StartFailureCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SetResourceDirectory(resources_.path())); }

  VoiceChatSettingsGuard settings_;
  testing_support::TempDir resources_;
};

TEST_P(StartFailureTest, OneErrorWhoseMessageNamesTheCause) {
  const StartFailureCase& c = GetParam();
  DialogServiceOptions options;
  options.tls = !c.plainService;
  options.script = c.script;
  DialogService service(options);
  ASSERT_TRUE(service.Start());
  service.TrustCa();
  OLVoiceChatManager::wsUseInternalAEC = c.aec;
  OLVoiceChatManager::wsUseInternalVAD = c.vad;

  auto manager = c.make(service.Url() + "/dialog");
  RecordedCallbacks callbacks;
  callbacks.Attach(*manager);
  MultiModalRequestParam params;
  params.upStream = MultiModalRequestParam::UpStream();
  params.downStream = MultiModalRequestParam::DownStream();
  const std::string key = c.apiKey == "-"   ? std::string()
                          : c.apiKey.empty() ? service.api_key()
                                             : c.apiKey;
  ASSERT_TRUE(manager->connect(key, std::nullopt, DialogMode::duplex, params, std::nullopt));
  ASSERT_TRUE(callbacks.WaitFor("failed ")) << c.label;
  // The disconnect waits for the engine's queued events: a second report would be in by then.
  manager->disconnect();
  DrainQueue(*manager);
  const std::vector<std::string> lines = callbacks.Lines();
  std::vector<std::string> failures;
  for (const std::string& line : lines) {
    if (line.rfind("failed ", 0) == 0) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 1u) << c.label << ": " << ::testing::PrintToString(lines);
  const std::string& failure = failures[0];
  EXPECT_EQ(failure.rfind(std::string("failed ") + c.key + " ", 0), 0u) << failure;
  EXPECT_EQ(failure.find("(absent)"), std::string::npos) << failure;
  EXPECT_EQ(failure.find('{'), std::string::npos) << "raw JSON: " << failure;
  EXPECT_EQ(failure.find("\\r\\n"), std::string::npos) << failure;
  if (!key.empty()) {
    EXPECT_EQ(failure.find(key), std::string::npos) << "the key in clear: " << failure;
  }
  for (const std::string& mention : c.mentions) {
    EXPECT_NE(failure.find(mention), std::string::npos) << c.label << ": " << failure;
  }
}

// The service's URL with another scheme.
std::function<std::shared_ptr<OLVoiceChatManager>(const std::string&)> Scheme(const char* scheme) {
  return [=](const std::string& url) {
    return Session(scheme + url.substr(url.find("://")), "app", "ws");
  };
}

std::function<std::shared_ptr<OLVoiceChatManager>(const std::string&)> With(
    const char* app, const char* workspace, bool emptyUrl = false) {
  return [=](const std::string& url) {
    return Session(emptyUrl ? std::string() : url, app, workspace);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"no API key", With("app", "ws"), "-", false, false, "", "VoiceChat.54",
                         {"UnsupportedMode", "\"apikey\""}},
        StartFailureCase{"no app id", With("", "ws"), "", false, false, "", "VoiceChat.54",
                         {"UnsupportedMode", "\"app_id\""}},
        StartFailureCase{"no workspace id", With("app", ""), "", false, false, "", "VoiceChat.54",
                         {"UnsupportedMode", "\"workspace_id\""}},
        StartFailureCase{"no URL", With("app", "ws", true), "", false, false, "", "VoiceChat.54",
                         {"UnsupportedMode", "\"url\""}},
        StartFailureCase{"plain text beyond loopback",
                         [](const std::string&) {
                           return Session("ws://veritalk.invalid:9/f3", "app", "ws");
                         },
                         "", false, false, "", "VoiceChat.54",
                         {"UnsupportedMode", "ws://", "in clear"}},
        // Ids that are not UTF-8 cannot be written into the configuration: the cause is
        // named, not "no connect configuration".
        StartFailureCase{"app id not UTF-8", With("app\xff", "ws"), "", false, false, "",
                         "VoiceChat.53",
                         {"InvalidParameters", "text that is not UTF-8 at $.app_id"}},
        StartFailureCase{"connection refused",
                         [](const std::string&) {
                           return Session("wss://127.0.0.1:1/f3", "app", "ws");
                         },
                         "", false, false, "", "VoiceChat.51",
                         {"ConnectionFailed", "connection refused by 127.0.0.1:1"}},
        StartFailureCase{"no detector files", With("app", "ws"), "", false, true, "",
                         "VoiceChat.115", {"AudioEngineVadCreateFailed", "ol_vad/ol_vad.cfg"}},
        StartFailureCase{"no echo canceller model", With("app", "ws"), "", true, false, "",
                         "VoiceChat.-1", {"AecAlignerUnavailable", "mindaes.bin"}},
        StartFailureCase{"the service refuses the start", With("app", "ws"), "", false, false,
                         R"({"rules":[{"on":"start","do":[{"fail":{"code":44,"message":"no quota"}}]}]})",
                         "VoiceChat.44", {"service error 44", "no quota"}},
        // What a host meets when the address or the key is wrong: the code's name, what
        // happened and what to do.
        StartFailureCase{"the service refuses the key", With("app", "ws"),
                         "sk-not-the-services-key-0123456789abcdef", false, false, "",
                         "VoiceChat.301", {"UpgradeRefused (301)", "API key was not accepted", "401"}},
        StartFailureCase{"plain text to a TLS service", Scheme("ws"), "", false, false, "",
                         "VoiceChat.314", {"UpgradeIncomplete (314)", "reached with ws://", "127.0.0.1:"}},
        StartFailureCase{"TLS to a plain service", Scheme("wss"), "", false, false, "",
                         "VoiceChat.313", {"TlsHandshakeFailed (313)", "does not speak TLS"}, true},
        // A label longer than 63 letters: the resolver refuses it without asking anyone.
        StartFailureCase{"a host name that cannot be resolved",
                         [](const std::string&) {
                           return Session("wss://" + std::string(64, 'a') + ".invalid/f3", "app", "ws");
                         },
                         "", false, false, "", "VoiceChat.315",
                         {"HostNotFound (315)", "could not be resolved", std::string(64, 'a') + ".invalid"}},
        StartFailureCase{"the service fails inside", With("app", "ws"), "", false, false,
                         R"({"rules":[{"on":"start","do":[{"close":{"code":1011,"reason":"internal error"}}]}]})",
                         "VoiceChat.1011", {"ServiceInternalError (1011)", "internal error"}}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) {
      std::string name;
      for (const char* p = info.param.label; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// The engine API on its own: a configuration that is no JSON object is refused as such, once,
// and never reaches the voice detector.
TEST(EngineStartFailureTest, ConfigurationThatIsNoJsonIsRefusedAsSuch) {
  const EngineConnectOutcome outcome = EngineConnect("not json");
  EXPECT_EQ(outcome.code, convsdk::kInvalidParameters);
  const std::vector<std::string>& failures = outcome.failures;
  ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
  EXPECT_NE(failures[0].find("53 "), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("not a JSON object"), std::string::npos) << failures[0];
  EXPECT_EQ(failures[0].find("Vad"), std::string::npos) << failures[0];
}

// A configuration nested deeper than the reader takes is refused with that cause, in words.
TEST(EngineStartFailureTest, ConfigurationTooDeepIsRefusedWithTheCause) {
  std::string deep = R"({"url":"wss://127.0.0.1:9/f3","x":)";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  deep += "}";
  const EngineConnectOutcome outcome = EngineConnect(deep);
  EXPECT_EQ(outcome.code, convsdk::kInvalidParameters);
  const std::vector<std::string>& failures = outcome.failures;
  ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
  EXPECT_NE(failures[0].find("nested deeper than 64"), std::string::npos) << failures[0];
  EXPECT_EQ(failures[0].find("stackLimit"), std::string::npos) << failures[0];
}

}  // namespace
