#ifndef TESTS_SUPPORT_INTERACTION_TEST_CONFIG_H_
#define TESTS_SUPPORT_INTERACTION_TEST_CONFIG_H_

// Connect configurations for the dialog interaction layer's tests. Header-only, so that the
// support library needs none of the engine's archives.

#include <string>

#include "convsdk/engine/conv_config.h"

namespace testing_support {

// A connect JSON whose service keys satisfy every protocol flavour, plus `members` (a
// comma-separated list of JSON members, may be empty).
inline std::string InteractionConfigJson(const std::string& members) {
  std::string json = R"({"url":"wss://svc.example/ws","apikey":"sk-test-key","app_id":"app",)"
                     R"("workspace_id":"ws","token":"tok","appkey":"ak")";
  if (!members.empty()) json += "," + members;
  return json + "}";
}

// Reads InteractionConfigJson(members) into `config` and draws a new local task id.
// Returns UpdateConvConfig's result.
inline int FillInteractionConfig(convsdk::ConvConfig* config, const std::string& members) {
  return config->UpdateConvConfig(nullptr, InteractionConfigJson(members).c_str(), true);
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_INTERACTION_TEST_CONFIG_H_
