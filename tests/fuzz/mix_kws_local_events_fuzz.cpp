// The keyword-duplex policy's pure steps with any input: keyword texts of any bytes make
// events that stay JSON objects of the right type, the pre-roll is never negative, and at most
// one keyword route is open in any state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/mix_kws_duplex_policy_steps.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

// Runs two separate checks on one input. The bytes first serve as text for the event builders, for
// every version from 1 to 3, and then, when there are at least 12 of them, as numbers and flags
// for the pre-roll and routing steps. Both parts call free functions on local values, and a broken
// rule ends in abort().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  namespace steps = convsdk::kws_steps;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The remainder lies between 0 and size, so substr(cut) cannot throw. With 10 bytes and a first
  // byte of 65, 65 % 11 gives 10: the keyword is the whole text and the tag is empty.
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  steps::LocalEventIds ids;
  ids.request_id = "r";
  ids.task_id = text.substr(0, cut / 2);
  ids.local_task_id = "l";
  ids.dialog_id = text.substr(cut);
  const std::string keyword = text.substr(0, cut);
  const std::string tag = text.substr(cut);
  for (int version = 1; version <= 3; ++version) {
    for (const std::string& json :
         {steps::BuildKeywordEventJson(version, "KeywordSpotted", ids, keyword, tag),
          steps::BuildVoiceTimeoutJson(version, ids, tag),
          steps::BuildSpeechEndedJson(version, ids)}) {
      convjson::Value root;
      if (!convsdk::json::ParseObject(json, &root)) abort();
      convsdk::ConvEvent event(json);
      if (event.GetMsgType() == convsdk::ConvEvent::kConversationInvalid) abort();
    }
  }

  // The steps below read up to data[10], and substr(11) then still has at least one byte.
  if (size >= 12) {
    // The signed cast lets times go negative: a byte of 255 becomes -1, so -1000 here and -100 for
    // start or end.
    const int64_t written = static_cast<int8_t>(data[1]) * 1000;
    const int64_t start = static_cast<int8_t>(data[2]) * 100;
    const int64_t end = static_cast<int8_t>(data[3]) * 100;
    const int64_t pre_roll = steps::PreRollMs(written, start, end);
    // When written is zero or negative, the only accepted pre-roll is 0.
    if (pre_roll < 0 || pre_roll > (written > 0 ? written : 0)) abort();

    // The fields are filled independently of each other, so contradictory combinations, such as
    // stopping while not initialized, are tried too.
    steps::GateSnapshot s;
    s.session_state = data[4] % 16;
    s.dialog_state = data[5] % 5;
    s.speech_state = data[6] % 6;
    s.connected = data[7] % 3;
    s.connection_failed = (data[8] & 1) != 0;
    s.stopping = (data[8] & 2) != 0;
    s.initialized = (data[8] & 4) != 0;
    s.started = (data[8] & 8) != 0;
    s.voice_mute = (data[8] & 16) != 0;
    s.vad_started = (data[8] & 32) != 0;
    s.monologue = (data[8] & 64) != 0;
    s.enable_voice_interrupt = (data[8] & 128) != 0;
    s.interruption_policy = data[9] % 4;
    s.aec_ready = (data[10] & 1) != 0;
    s.kws_ready = (data[10] & 2) != 0;
    s.vad_ready = (data[10] & 4) != 0;
    s.kws_hold_on = (data[10] & 8) != 0;
    s.external_aec = (data[10] & 16) != 0;
    s.independent_kws = (data[10] & 32) != 0;
    int open = 0;
    for (const char* route : {"SendDataToVadAsleep", "SendDataToVadAwake", "SendDataToKwsAwake",
                              "SendDataToKwsAwakeResponding"}) {
      open += steps::CheckAction(route, s) ? 1 : 0;
    }
    // No open route is acceptable; two at once are not.
    if (open > 1) abort();
    (void)steps::CheckAction(text.substr(11), s);
    (void)steps::CheckTaskState(text.substr(11), s);
  }
  return 0;
}
