// Connect configurations of any shape into ConvConfig (and its QspConfig): reading,
// the module decisions and copies must never crash, hang or leak.

#include <cstddef>
#include <cstdint>
#include <string>

#include "convsdk/engine/conv_config.h"
#include "convsdk/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  convsdk::ConvConfig config(nullptr);
  (void)config.UpdateConvConfig(nullptr, text.c_str(), size % 2 == 0);
  (void)config.GetRefFrameLen();
  (void)config.GetConvModeString();
  // A second parse over the first, as the engine API does with its long-lived copy.
  convsdk::ConvConfig second(config);
  (void)second.UpdateConvConfig(&config, text.c_str(), false);
  for (const std::string& name : second.qsp_config.GetAllExtendParamsName()) {
    for (const std::string& key : second.qsp_config.GetExtendParamsName(name)) {
      (void)second.qsp_config.GetExtendParams(key);
    }
  }
  second.qsp_config.SetEnableServerVadStart(size % 3 == 0);
  second.qsp_config.SetEnableVoiceDetection(size % 5 == 0);

  convsdk::QspConfig rtc;
  (void)rtc.UpdateQspConfig(nullptr, text.c_str(), convsdk::kModeMixDuplex, false,
                            convsdk::kChainModeRTC);
  return 0;
}
