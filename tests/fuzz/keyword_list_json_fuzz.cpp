// The host's keyword-list JSON and the spotter's keyword parameters, any bytes:
//  - the keyword-duplex host actions' reads: the list update ("work" "update_keywords_list",
//    "wuw") and the external keyword ("keyword_str", "keyword_tag"), whose keyword event must
//    stay a JSON object of its type;
//  - a taken list handed to the audio engine's SetKeywords, and AudioEngine::GetKeywords on
//    whatever the spotter then reports (the list, or the input itself as its parameters): the
//    summary is a JSON object with a "word_list" array and no white space.
// A spotter stand-in keeps the parameters it is given; no threads are involved.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/kws.h"
#include "convsdk/interaction/mix_kws_duplex_policy_steps.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

namespace {

// Keeps its keyword parameters; every operation succeeds.
class ParamsSpotter : public vkssdk::Kws {
 public:
  int Release() override { return 0; }
  void SetListener(void*) override {}
  int Start(const char*) override { return 0; }
  int Stop() override { return 0; }
  int UpdateData(char*, size_t) override { return 0; }
  int FinishDetection() override { return 0; }
  int SetParameter(const char*, const char*, int) override { return 0; }
  int SetKeywordsParams(const char* json) override {
    params_ = json != nullptr ? json : "";
    return 0;
  }
  const char* GetKeywordsParams() override { return params_.c_str(); }
  int SetCustomizedKeywords(const char* json, vkssdk::KwsGrammarType) override {
    return json == nullptr ? vkssdk::kKwsInvalidParam : 0;
  }
  int UnLoadGrammar(vkssdk::KwsGrammarType) override { return 0; }
  int GetParameter(const char*, char*, int) override { return 0; }
  int LoadGrammar(vkssdk::KwsGrammarType, const char*, bool) override { return 0; }
  int CheckPackedFile(const char*) override { return 0; }
  int GetStartFrame() const override { return 0; }
  int GetSpottedFrame() const override { return 0; }
  int GetBestEndFrame() const override { return 0; }
  int GetMaxConfEndFrame() const override { return 0; }
  float GetMaxConfidence() const override { return 0.0f; }
  float GetRealtimeEnergy() const override { return 0.0f; }
  int GetStatus() override { return 0; }
  int Init(const char*, const char*) override { return 0; }

 private:
  std::string params_;
};

ParamsSpotter* g_spotter = nullptr;

struct Setup {
  int owner = 0;
  convsdk::ConvEngine engine{nullptr, nullptr, nullptr, &owner};
  std::unique_ptr<convsdk::AudioEngine> audio;
  Setup() {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    vkssdk::SetKwsFactory([](const char*, const char*, const char*, const char*,
                             vkssdk::AudioList*) -> vkssdk::Kws* {
      g_spotter = new ParamsSpotter();
      return g_spotter;
    });
    audio.reset(new convsdk::AudioEngine(&engine));
    convsdk::EasyMessage create;
    if (audio->HandleKwsCmdCreate(create) != 0 || g_spotter == nullptr) __builtin_trap();
  }
};

void CheckSummary(const std::string& params, const std::string& summary) {
  convjson::Value parsed;
  if (!convsdk::json::Parse(params, &parsed)) return;  // the previous summary stays
  convjson::Value root;
  if (!convsdk::json::ParseObject(summary, &root) || !root["word_list"].isArray()) {
    __builtin_trap();
  }
  for (char c : summary) {
    if (std::isspace(static_cast<unsigned char>(c))) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();  // kept for the whole run
  namespace steps = convsdk::kws_steps;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string list;
  if (steps::ReadKeywordListUpdate(text, &list) == steps::KeywordListUpdate::kList) {
    convjson::Value root;
    if (!convsdk::json::ParseObject(list, &root)) __builtin_trap();
    if (setup->audio->SetKeywords(list) != 0) __builtin_trap();
    CheckSummary(list, setup->audio->GetKeywords());
  }

  std::string keyword;
  std::string tag;
  steps::ReadExternalKeyword(text, &keyword, &tag);
  steps::LocalEventIds ids;
  ids.request_id = "r";
  ids.task_id = "t";
  ids.local_task_id = "l";
  ids.dialog_id = "d";
  for (int version = 1; version <= 3; ++version) {
    convsdk::ConvEvent event(steps::BuildKeywordEventJson(version, "KeywordTrusted", ids, keyword, tag));
    if (event.GetMsgType() != convsdk::ConvEvent::kKeywordTrusted) __builtin_trap();
  }

  // The input as the spotter's own parameters.
  (void)g_spotter->SetKeywordsParams(text.c_str());
  CheckSummary(text.c_str(), setup->audio->GetKeywords());
  return 0;
}
