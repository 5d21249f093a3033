// The RTC session's data-channel receive path with arbitrary message bytes. Whatever reaches the
// callback is an object that the checked writer can write and the reader reads back equal.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Source/MultiModal/OLRTCManager.h"
#include "convsdk/utils/json_strict.h"
#include "platform/Console.h"

namespace {

std::shared_ptr<OLRTCManager> Session() {
  static std::shared_ptr<OLRTCManager> session = [] {
    platform::SetConsoleSink([](const std::string&) {});  // the log lines would drown the output
    auto s = OLRTCManager::create(false, false, false);   // no kit: no engine
    s->dataChannelMsgCallback = [](const std::string&, const OLRTCManager::Dictionary& d) {
      if (!d) return;
      if (!d->isObject()) __builtin_trap();
      auto written = convsdk::json::WriteCompactChecked(*d);
      if (!written) __builtin_trap();
      convjson::Value back;
      if (!convsdk::json::ParseStrict(*written, convsdk::json::StrictRoot::kFragmentsAllowed, &back)) __builtin_trap();
      if (!(back == *d)) __builtin_trap();
    };
    return s;
  }();
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::rtc::DataChannelMsg message;
  message.type = size > 0 ? data[0] : 0;
  message.data.assign(data, data + size);
  Session()->onDataChannelMessage("fuzz", message);
  return 0;
}
