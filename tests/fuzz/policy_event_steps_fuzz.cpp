// Service messages of any shape through the policies' shared event steps: the outbound
// announcement, the started-session ids and the operating-data rewrite must never crash,
// and a rewritten text must stay a JSON object.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "convsdk/interaction/policy_event_steps.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  namespace steps = convsdk::policy_steps;
  const std::string text(reinterpret_cast<const char*>(data), size);

  steps::OutboundAnnouncement outbound;
  if (steps::ParseOutboundAnnouncement(text, &outbound)) {
    std::string reason;
    (void)steps::IsAcceptableOutbound(outbound, &reason);
  }
  for (int flavour = 1; flavour <= 3; ++flavour) {
    steps::StartedIds ids;
    (void)steps::ParseStartedIds(text, flavour, &ids);
  }
  std::string rewritten = text;
  steps::OperatingData operating;
  operating.qsp_round_pcm_bytes = size;
  if (steps::AddOperatingData(&rewritten, operating)) {
    convjson::Value root;
    if (!convsdk::json::ParseObject(rewritten, &root)) abort();
  }
  const int type = size > 0 ? static_cast<int8_t>(data[0]) : 0;
  const int state = size > 1 ? data[1] % 16 : 0;
  (void)steps::MapEventToSessionState(type, state, state, size > 2 ? data[2] % 5 : 0);
  (void)steps::IsOutOfTurnEvent(type, state);
  return 0;
}
