// Host-given JSON (custom messages, respond parameters, extend values and rules) through
// every command builder of the three flavours and both RTC generators: texts or empty
// texts, never a throw or a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "speech_client/corvane_request_generator.h"
#include "speech_client/duplex_request_generator_v2.h"
#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "speech_client/task_protocol_commands.h"

// The fuzzing engine calls this once before the first input, so logging is already off for every
// run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  return 0;
}

namespace {

// Splits the input at 0xff bytes into at most four texts.
std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  // Starting with one empty field means back() is valid from the first byte, even if that byte is
  // a separator.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    // Once four fields exist, a further 0xff is kept as data: a, 0xff, b, 0xff, c, 0xff, d, 0xff,
    // e ends with a fourth field of d, 0xff, e.
    if (data[i] == 0xff && fields.size() < 4) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  // Pads with empty texts, so callers can index 0 to 3 without a check, even for empty input.
  fields.resize(4);
  return fields;
}

convjson::Value JsonOf(const std::string& text) {
  convjson::Value value;
  // Text that does not parse is passed on as a JSON string, so it still reaches the setters.
  if (!convsdk::json::Parse(text, &value)) value = convjson::Value(text);
  return value;
}

// Sets every parameter before building any command, so the builders run on the input's values.
// Texts given through c_str() end at their first zero byte, while JsonOf sees the whole field.
void Drive(IQspRequestParam* p, const std::vector<std::string>& f) {
  p->setParam("CustomMessage", f[0].c_str());
  p->setParam("RequestToRespondParams", f[1].c_str());
  // The parity of the length decides whether the text is also used here: 3 bytes pass it on, 4
  // bytes pass an empty text.
  p->setParam("ExtraInfo", f[1].size() % 2 ? f[1].c_str() : "");
  p->SetExtendRuleParam(JsonOf(f[2]));
  const convjson::Value extend = JsonOf(f[3]);
  // Only an object has member names to walk; arrays, numbers and strings still go in whole through
  // the two calls below.
  if (extend.isObject()) {
    for (const std::string& name : extend.getMemberNames()) {
      p->SetExtendParam(name.c_str(), extend[name]);
    }
  }
  p->SetExtendParam("Start_model", extend);
  p->SetExtendParam("SendSpeech_x", extend);
  std::string unused;
  (void)p->getInitializeCommand();
  (void)p->getStartCommand();
  (void)p->getStartCommandForLog();
  (void)p->getStopCommand();
  (void)p->getSendHumanSpeechEvent();
  (void)p->getCancelHumanSpeechEvent();
  (void)p->getAvatarStateChanged();
  (void)p->getRequestToRespondEvent();
  (void)p->getSendCustomMessageEvent();
  (void)p->getHeartBeatEvent();
  (void)p->getUpdateAttributes(extend, unused);
}

// The overload for generators, picked by pointer type. Field 1 goes in twice: cut at a zero byte
// as SeqId, and in full to the respond event.
void Drive(QspRequestGenerator* g, const std::vector<std::string>& f) {
  g->SetExtendRuleParam(JsonOf(f[2]));
  const convjson::Value extend = JsonOf(f[3]);
  g->SetExtendParam("parameters", extend);
  g->SetExtendParam("Start_x", extend);
  g->SetParam("SeqId", f[1].c_str());
  (void)g->GetStartCommand();
  (void)g->GetStopCommand();
  (void)g->GetRequestToRespondEvent(f[1]);
  (void)g->GetUpdateInfo(JsonOf(f[0]), "attributes");
  (void)g->GetUpdateCustomMessage(JsonOf(f[0]));
  (void)g->GetAvatarStateChangedEvent();
}

}  // namespace

// Splits the input once and gives the same fields to all five objects, which are built anew for
// each input so that their own settings do not carry over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> fields = Fields(data, size);
  CorvaneRequestParam v3(nullptr);
  DuplexRequestParamV2 v2;
  DuplexRequestParam v1;
  Drive(&v3, fields);
  Drive(&v2, fields);
  Drive(&v1, fields);
  CorvaneRequestGenerator g3;
  DuplexRequestGeneratorV2 g2;
  Drive(&g3, fields);
  Drive(&g2, fields);
  return 0;
}
