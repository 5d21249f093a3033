// Credentials in the connect configuration never reach a log line or standard output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;

const char kApiKey[] = "sk-LIVEapikey0123456789abcdef";
const char kToken[] = "tok-LIVEtoken9876543210fedcba";
const char kAppKey[] = "ak-LIVEappkey5555555555aaaaaa";
const char kQueryToken[] = "qt-LIVEquerytoken000111222";
const char kNestedSecret[] = "ns-LIVEnestedsecret333444";

// Sends the engine log's console (standard error) to a file while it lives.
class ConsoleToFile {
 public:
  explicit ConsoleToFile(const std::string& path) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    FILE* f = fopen(path.c_str(), "w");
    if (f != nullptr) {
      dup2(fileno(f), STDERR_FILENO);
      fclose(f);
    }
  }
  ~ConsoleToFile() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

std::string Configs(int i) {
  const std::string k = kApiKey;
  const std::string t = kToken;
  const std::string a = kAppKey;
  switch (i) {
    case 0:  // task protocol with credentials everywhere a host might put them
      return R"({"url":"wss://svc.example/ws?token=)" + std::string(kQueryToken) +
             R"(","apikey":")" + k +
             R"(","app_id":"app","workspace_id":"ws","mode":"duplex",)"
             R"("upstream":{"audio_format":"opus","api_key":")" +
             k +
             R"("},)"
             R"("qsp_params":{"Start_model":"m","token":")" +
             t + R"(","auth":{"secret":")" + kNestedSecret + R"("}},"client_info":{"appkey":")" +
             a + R"("}})";
    case 1:  // duplex flavour 1
      return R"({"url":"wss://user:)" + std::string(kNestedSecret) +
             R"(@svc.example/ws","ws_version":1,"token":")" + t + R"(","appkey":")" + a + R"("})";
    case 2:  // duplex flavour 2
      return R"({"url":"wss://svc.example/ws","ws_version":2,"appkey":")" + a + R"(","token":")" +
             t + R"(","dialog_attributes":{"voice":"v","token":")" + t + R"("}})";
    case 3:  // broken JSON holding all of them
      return R"({"url":"wss://x","apikey":")" + k + R"(","token":")" + t + R"(","appkey":")" + a +
             R"(",)";
    default:  // not an object
      return R"([")" + k + R"(",")" + t + R"(",")" + a + R"("])";
  }
}

TEST(ConfigSecretsTest, NoCredentialInAnyLogOutput) {
  testing_support::TempDir dir;
  const std::string out_path = dir.path() + "/console.txt";
  const int saved_console = logsdk::Log::silence_log_level.load();
  logsdk::Log::SetLogLevel(logsdk::LogLevelVerbose);
  std::string callback_text;
  {
    ConvLogCollector logs;
    ConsoleToFile redirect(out_path);
    for (int i = 0; i < 5; ++i) {
      ConvConfig config(this);
      (void)config.UpdateConvConfig(nullptr, Configs(i).c_str(), true);
      ConvConfig copy(config);
      (void)copy.qsp_config.GetExtendParams("qsp_params");
      for (const std::string& name : copy.qsp_config.GetAllExtendParamsName()) {
        for (const std::string& key : copy.qsp_config.GetExtendParamsName(name)) {
          (void)copy.qsp_config.GetExtendParams(key);
        }
      }
      (void)copy.qsp_config.GetExtendParams("token");
      (void)copy.qsp_config.GetExtendParams("auth");
    }
    redirect.Restore();
    callback_text = logs.All();
    // The masked forms are what the lines show.
    EXPECT_NE(callback_text.find("apikey is sk-L"), std::string::npos);
    EXPECT_NE(callback_text.find("part token is tok-"), std::string::npos);
    EXPECT_NE(callback_text.find("appkey is ak-L"), std::string::npos);
    EXPECT_NE(callback_text.find("wrong json format"), std::string::npos);
  }
  logsdk::Log::SetLogLevel(static_cast<logsdk::LogLevel>(saved_console));
  const std::string console = testing_support::ReadFile(out_path);
  ASSERT_FALSE(callback_text.empty());
  ASSERT_FALSE(console.empty());
  for (const char* secret : {kApiKey, kToken, kAppKey, kQueryToken, kNestedSecret}) {
    // Anything beyond the first four characters betrays the secret.
    const std::string tail = std::string(secret).substr(4);
    EXPECT_EQ(callback_text.find(tail), std::string::npos) << secret;
    EXPECT_EQ(console.find(tail), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace convsdk
