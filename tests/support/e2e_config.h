#ifndef TESTS_SUPPORT_E2E_CONFIG_H_
#define TESTS_SUPPORT_E2E_CONFIG_H_

// Connect configurations of end-to-end test dialogs: the example host's configuration with the
// engine's own modules turned on and its files read from a test's workspace. Header-only.

#include <string>

#include "examples/host/dialog_host.h"

namespace testing_support {

// `s` with the first `from` replaced by `to`.
inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A duplex dialog with PCM both ways at 16 kHz against `url`.
inline example::HostSettings E2eSettings(const std::string& url, const std::string& api_key) {
  example::HostSettings s;
  s.url = url;
  s.api_key = api_key;
  s.mode = "duplex";
  s.upstream_format = "pcm";
  s.downstream_format = "pcm";
  s.downstream_rate_hz = 16000;
  s.app_id = "e2e-app";
  s.workspace_id = "e2e-workspace";
  s.log_level = "info";
  return s;
}

struct EngineModules {
  bool echo_cancelling = false;
  bool internal_vad = false;  // the engine's own detector instead of the host's
};

// `s`'s configuration with `modules` on, the files in `workspace`, and `members` (JSON
// members, each followed by a comma) first.
inline std::string E2eConfig(const example::HostSettings& s, const std::string& workspace,
                             EngineModules modules, const std::string& members = "") {
  std::string json = example::BuildConnectConfig(s);
  if (modules.echo_cancelling) {
    json = Replace(json, "\"enable_aec_module\":false", "\"enable_aec_module\":true");
  }
  if (modules.internal_vad) {
    json = Replace(json, "\"enable_vad_module\":false", "\"enable_vad_module\":true");
    json = Replace(json, "\"enable_external_vad_module\":true",
                   "\"enable_external_vad_module\":false");
  }
  return Replace(json, "{", "{" + members + "\"workspace\":\"" + workspace + "\",");
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_E2E_CONFIG_H_
