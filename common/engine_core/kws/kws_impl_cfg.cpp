/*
 * Keeps the keyword service's settings and gives access to them by name. KeyIndex turns a name
 * into its row in KwsParamStr, and that row number, which is also the KwsParamKey value, decides
 * whether a text, a flag or an integer member is meant. Set and Get share this lookup and differ
 * only in the direction of the conversion between text and member. LoadConfig feeds each value
 * found in a JSON file through Set, so file values and caller values meet the same checks. A
 * setting that the file leaves out keeps the value it had, normally the one from LoadDefault.
 */
#include "common/engine_core/kws/kws_impl_cfg.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/engine_core/base/quor_types.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace vkssdk {

// Row i must be the name of KwsParamKey value i, so a new setting goes at the same position in
// both lists. The table has 30 rows, of which the first 28 can be set; each name has to fit 64
// bytes with its NUL.
const char KwsParamStr[kKwsParamNames][kKwsParamSlotBytes] = {
    "kws_param_start",
    "kws_param_is_input_debug_enable",
    "kws_param_is_output_debug_enable",
    "kws_param_debug_path",
    "kws_param_is_process_parallel",
    "kws_param_is_dynamic_thresh",
    "kws_param_front_extend_frames",
    "kws_param_tail_extend_frames",
    "kws_param_max_cache_frames",
    "kws_param_is_callback_enable",
    "kws_param_audio_format",
    "kws_param_audio_list_base_index",
    "kws_param_bp_info",
    "kws_param_is_cache_inside",
    "kws_param_engine_version",
    "kws_param_model_version",
    "kws_param_use_main_grammar",
    "kws_param_use_isolated_grammar",
    "kws_param_use_custom_main_grammar",
    "kws_param_use_custom_action_grammar",
    "kws_param_encoder_type",
    "kws_param_encoder_type_str",
    "kws_param_encoder_bitrate",
    "kws_param_encoder_complexity",
    "kws_param_callback_period_ms",
    "kws_param_callback_period_frames",
    "kws_param_max_frames_per_callback",
    "kws_param_max_bytes_per_callback",
    "kws_param_end",
    "kws_param_count",
};

namespace {

constexpr const char* kTag = "KwsImplCfg";
using convsdk::logsdk::Log;

// Each settable key belongs to exactly one of IsTextKey, BoolField and IntField. A text key added
// here also needs a case in GetText and SetText, otherwise it reads as empty and writes are
// dropped.
bool IsTextKey(int key) {
  return key == kws_param_debug_path || key == kws_param_bp_info ||
         key == kws_param_engine_version || key == kws_param_model_version ||
         key == kws_param_encoder_type_str;
}

}  // namespace

KwsImplCfg::KwsImplCfg() { LoadDefault(); }

// Stores the defaults directly, past IntValueAllowed, so they must keep its limits themselves, as
// 1000 cached frames does within 1 to 15000. The numbers repeat the member initializers in the
// header and should change together with them. The stores are separate, so a thread reading
// meanwhile can see old and new values mixed.
void KwsImplCfg::LoadDefault() {
  start = 0;
  is_input_debug_enable = false;
  is_output_debug_enable = false;
  is_process_parallel = false;
  is_dynamic_thresh = false;
  front_extend_frames = 10;
  tail_extend_frames = 5;
  max_cache_frames = 1000;
  is_callback_enable = true;
  audio_format = kKwsAudioFormat16k;
  audio_list_base_index = 0;
  is_cache_inside = false;
  use_main_grammar = true;
  use_isolated_grammar = true;
  use_custom_main_grammar = true;
  use_custom_action_grammar = true;
  encoder_type = 0;
  encoder_bitrate = 16000;
  encoder_complexity = 2;
  callback_period_ms = 100;
  callback_period_frames = 5;
  max_frames_per_callback = 25;
  max_bytes_per_callback = 16000;
  std::lock_guard<std::mutex> lock(text_mutex_);
  debug_path_.clear();
  bp_info_ = "{}";
  engine_version_.clear();
  model_version_.clear();
  encoder_type_str_ = "opus";
}

// The match is exact and case-sensitive: "kws_param_audio_format" gives 10. The search stops
// before the last two rows, so "kws_param_end" and "kws_param_count" give -1 like an unknown name.
int KwsImplCfg::KeyIndex(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kKwsParamSettable; ++i) {
    if (std::strcmp(name, KwsParamStr[i]) == 0) return i;
  }
  return -1;
}

// Returns a copy made under the lock, because a reference could be read while SetText is changing
// the string.
std::string KwsImplCfg::GetText(int key) const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  switch (key) {
    case kws_param_debug_path: return debug_path_;
    case kws_param_bp_info: return bp_info_;
    case kws_param_engine_version: return engine_version_;
    case kws_param_model_version: return model_version_;
    case kws_param_encoder_type_str: return encoder_type_str_;
    default: return std::string();
  }
}

void KwsImplCfg::SetText(int key, const std::string& value) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  switch (key) {
    case kws_param_debug_path: debug_path_ = value; break;
    case kws_param_bp_info: bp_info_ = value; break;
    case kws_param_engine_version: engine_version_ = value; break;
    case kws_param_model_version: model_version_ = value; break;
    case kws_param_encoder_type_str: encoder_type_str_ = value; break;
    default: break;
  }
}

namespace {

// Maps a key to the member that stores it, or null when the key is not an integer setting. The
// pointer leads into *c and is valid only as long as that object.
std::atomic<int>* IntField(KwsImplCfg* c, int key) {
  switch (key) {
    case kws_param_start: return &c->start;
    case kws_param_front_extend_frames: return &c->front_extend_frames;
    case kws_param_tail_extend_frames: return &c->tail_extend_frames;
    case kws_param_max_cache_frames: return &c->max_cache_frames;
    case kws_param_audio_format: return &c->audio_format;
    case kws_param_audio_list_base_index: return &c->audio_list_base_index;
    case kws_param_encoder_type: return &c->encoder_type;
    case kws_param_encoder_bitrate: return &c->encoder_bitrate;
    case kws_param_encoder_complexity: return &c->encoder_complexity;
    case kws_param_callback_period_ms: return &c->callback_period_ms;
    case kws_param_callback_period_frames: return &c->callback_period_frames;
    case kws_param_max_frames_per_callback: return &c->max_frames_per_callback;
    case kws_param_max_bytes_per_callback: return &c->max_bytes_per_callback;
    default: return nullptr;
  }
}

std::atomic<bool>* BoolField(KwsImplCfg* c, int key) {
  switch (key) {
    case kws_param_is_input_debug_enable: return &c->is_input_debug_enable;
    case kws_param_is_output_debug_enable: return &c->is_output_debug_enable;
    case kws_param_is_process_parallel: return &c->is_process_parallel;
    case kws_param_is_dynamic_thresh: return &c->is_dynamic_thresh;
    case kws_param_is_callback_enable: return &c->is_callback_enable;
    case kws_param_is_cache_inside: return &c->is_cache_inside;
    case kws_param_use_main_grammar: return &c->use_main_grammar;
    case kws_param_use_isolated_grammar: return &c->use_isolated_grammar;
    case kws_param_use_custom_main_grammar: return &c->use_custom_main_grammar;
    case kws_param_use_custom_action_grammar: return &c->use_custom_action_grammar;
    default: return nullptr;
  }
}

// Values the hand-over and the audio list cannot work with.
bool IntValueAllowed(int key, int v) {
  // Keys without a case accept any integer, negative ones included. For the cache size 1 and 15000
  // pass, while 0 and 15001 are refused.
  switch (key) {
    case kws_param_max_frames_per_callback: return v >= 1;
    case kws_param_max_bytes_per_callback: return v >= 2;
    case kws_param_max_cache_frames: return v >= 1 && v <= kKwsMaxCacheFramesLimit;
    case kws_param_audio_format: return v == kKwsAudioFormat16k;
    default: return true;
  }
}

}  // namespace

int KwsImplCfg::Set(const char* name, const char* value, int length) {
  (void)length;
  if (name == nullptr || value == nullptr) {
    Log::w(kTag, __LINE__, "set input param or value illegal");
    return -1;
  }
  const int key = KeyIndex(name);
  if (key < 0) {
    Log::w(kTag, __LINE__, "unsupported set param: %s, value %s", name, value);
    return -1;
  }
  // The kind of the key decides the conversion: text is stored as it is, a flag is converted
  // without a range check, and what remains must be an integer.
  const std::string text(value);
  if (IsTextKey(key)) {
    SetText(key, text);
    return 0;
  }
  if (std::atomic<bool>* b = BoolField(this, key)) {
    *b = quor::LexicalConvert<bool, std::string>::Convert(text);
    return 0;
  }
  std::atomic<int>* i = IntField(this, key);
  if (i == nullptr) return -1;
  const int v = quor::LexicalConvert<int, std::string>::Convert(text);
  // Checked before the store, so a refused value leaves the previous one in force.
  if (!IntValueAllowed(key, v)) {
    Log::w(kTag, __LINE__, "refused value %s for %s", value, name);
    return -1;
  }
  *i = v;
  return 0;
}

int KwsImplCfg::Get(const char* name, char* value, int length) const {
  if (name == nullptr || value == nullptr) {
    Log::w(kTag, __LINE__, "get input param or value illegal");
    return -1;
  }
  const int key = KeyIndex(name);
  if (key < 0) {
    Log::w(kTag, __LINE__, "unsupported get param: %s", name);
    return -1;
  }
  // BoolField and IntField return writable pointers because Set shares them; here they are only
  // used to load.
  auto* self = const_cast<KwsImplCfg*>(this);
  std::string text;
  if (IsTextKey(key)) {
    text = GetText(key);
  } else if (std::atomic<bool>* b = BoolField(self, key)) {
    text = quor::LexicalConvert<std::string, bool>::Convert(b->load());
  } else {
    // The result of IntField is used without a null check, which relies on every settable key that
    // is neither text nor flag having a case there.
    text = quor::LexicalConvert<std::string, int>::Convert(IntField(self, key)->load());
  }
  // The extra byte is for the NUL: "25" needs a length of at least 3. The test for length < 1
  // comes first because a negative length would become a huge size_t in the cast.
  if (length < 1 || text.size() + 1 > static_cast<size_t>(length)) {
    Log::w(kTag, __LINE__, "return value %s exceed max len %d", text.c_str(), length);
    return 0;
  }
  std::memcpy(value, text.c_str(), text.size() + 1);
  return 0;
}

void KwsImplCfg::LoadConfig(const char* path) {
  // Cleared on each call, so LoadFailed speaks of the latest load only. A missing file, malformed
  // JSON or an absent "kws" member returns early with the settings unchanged and the flag still
  // false.
  load_failed_ = false;
  if (!convsdk::File::IsReadable(path)) return;
  std::string text;
  if (!convsdk::ReadInputFile(path, convsdk::limits::kMaxConfigFileBytes, "configuration file",
                              &text)) {
    // A device, FIFO or oversized file where the configuration belongs fails the start.
    load_failed_ = true;
    return;
  }
  convjson::Value root;
  if (!convsdk::json::Parse(text, &root) || !root.isObject()) {
    Log::e(kTag, __LINE__, "wrong json format in %s", path);
    return;
  }
  const convjson::Value& kws = root["kws"];
  if (kws.isNull()) {
    Log::w(kTag, __LINE__, "no %s config in %s", "kws", path);
    return;
  }
  if (!kws.isObject()) {
    Log::w(kTag, __LINE__, "no %s config in %s", "kws", path);
    return;
  }
  // Values are applied one at a time in table order, not file order, and those already applied
  // stay when a later one is refused.
  for (int i = 0; i < kKwsParamNames; ++i) {
    const convjson::Value& v = kws[KwsParamStr[i]];
    if (v.isNull()) continue;
    if (v.isArray() || v.isObject()) {
      Log::w(kTag, __LINE__, "unsupported set param: %s, value %s", KwsParamStr[i], "<json>");
      continue;
    }
    // Numbers, flags and strings all become text here, so they take the same path through Set as a
    // caller's value.
    const std::string text = v.asString();
    // Only a refused audio format fails the load, for instance 3 where 4 is required. Any other
    // refused value is logged by Set, the old value stays and the loop goes on.
    if (Set(KwsParamStr[i], text.c_str(), 1024) != 0 && i == kws_param_audio_format) {
      Log::e(kTag, __LINE__, "only 16 kHz audio (%s %d) is supported, not %s", KwsParamStr[i],
             kKwsAudioFormat16k, text.c_str());
      load_failed_ = true;
    }
  }
}

}  // namespace vkssdk
