// Reading of the engine keys of the connect JSON into a ConvConfig.

#include <cstdint>
#include <exception>
#include <string>

#include "convsdk/engine/config_text.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/random_utils.h"

namespace convsdk {

namespace {

const char* const kTag = "ConvConfig";
const char* const kKwsAttributes = "key_words_spotting_attributes";

using logsdk::Log;

// One row of a word table. The value is a plain int so that one lookup serves the chain mode,
// conversation mode and log level tables; the callers cast it back to the enumeration where they
// need to.
struct WordValue {
  const char* word;
  int value;
};

const WordValue kChainWords[] = {
    {"ws", kChainModeWebsocket}, {"websocket", kChainModeWebsocket}, {"rtc", kChainModeRTC}};
// Several spellings may share a value: "tap2talk" and "tap_to_talk" both give kModeTapToTalk. A
// new alias is just another row, since LookUpWord takes the table's size from its type.
const WordValue kModeWords[] = {
    {"tap2talk", kModeTapToTalk},          {"tap_to_talk", kModeTapToTalk},
    {"mix_duplex", kModeMixDuplex},        {"duplex", kModeMixDuplex},
    {"push_to_talk", kModePushToTalk},     {"push2talk", kModePushToTalk},
    {"mix_kws_duplex", kModeMixKwsDuplex}, {"kws_duplex", kModeMixKwsDuplex}};
const WordValue kLogLevelWords[] = {{"verbose", kLogLevelVerbose}, {"debug", kLogLevelDebug},
                                    {"info", kLogLevelInfo},       {"warning", kLogLevelWarning},
                                    {"warn", kLogLevelWarning},    {"error", kLogLevelError},
                                    {"none", kLogLevelNone}};

// Scans the table in order and takes the first word equal without regard to case, so "DUPLEX"
// finds kModeMixDuplex. On a miss `*value` is left untouched, and callers must go by the returned
// bool.
template <size_t N>
bool LookUpWord(const WordValue (&table)[N], const std::string& text, int* value) {
  for (const WordValue& entry : table) {
    if (EqualsNoCase(text, entry.word)) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

// `key` as an int. A key given as anything else (a text "5000", 3.5, 1e12) would be passed
// over without a word, leaving the host to wonder why its setting did nothing: one warning.
// An absent key or a null is not given.
bool ReadInt(const convjson::Value& obj, const char* key, int32_t* out, const void* owner) {
  if (json::GetInt(obj, key, out)) return true;
  if (!json::Member(obj, key).isNull()) {
    Log::w(kTag, __LINE__, "[%p] %s is not a whole number within %d..%d, ignored.", owner, key,
           INT32_MIN, INT32_MAX);
  }
  return false;
}

}  // namespace

// The steps depend on each other: the modes come first, then the service keys, the module
// strategies, the host's channel choice, the keyword parameters and last the forced adjustments. A
// non-zero return leaves at once, without the final adjustments and without a new task id. A text
// that does not parse skips only the reading; the rest still runs and the result is kSuccess.
int ConvConfig::UpdateConvConfig(ConvConfig* src, const char* json_text, bool new_local_task_id) {
  if (src != nullptr && src != this) {
    // Taken before the JSON is read, so a "workspace" key in the text replaces the lent one. An
    // empty workspace in `src` leaves the present one alone.
    const std::string workspace = src->GetWorkspace();
    if (!workspace.empty()) {
      workspace_ = workspace;
      Log::i(kTag, __LINE__, "[%p] workspace is %s", owner_, ShortText(workspace_).c_str());
    }
  }
  // Cleared for each call so that Refusal() does not repeat the reason of an earlier update.
  refusal_.clear();
  if (json_text != nullptr) {
    const std::string text(json_text);
    convjson::Value root;
    std::string error;
    if (!json::ParseObject(text, &root, &error)) {
      // Never the text itself: it carries credentials.
      const std::string detail = error + " (" + std::to_string(text.size()) + " bytes)";
      Log::e(kTag, __LINE__, "[%p] wrong json format: %s", owner_, detail.c_str());
    } else {
      Log::d(kTag, __LINE__, "[%p] UpdateConvConfig -->>", owner_);
      int ret = kSuccess;
      try {
        // Must come first: it sets mode_ and chain_mode_, which the service half and the
        // strategies below work from, and the debug path and save flags that ReadIntegerKeys
        // checks against each other.
        ReadFixedKeys(root);
        ReadIntegerKeys(root);
        ret = qsp_config.UpdateQspConfig(root, mode_, chain_mode_);
        // refusal_ stays empty here, so Refusal() hands on the text of qsp_config instead.
        if (ret != kSuccess) {
          Log::e(kTag, __LINE__, "Update QspConfig failed:%d.", ret);
          return ret;
        }
        ret = ApplyAecStrategy(root);
        if (ret != kSuccess) return ret;
        // Has to follow UpdateQspConfig and precede ApplyFinalAdjustments: it writes detection
        // flags into qsp_config, and the final adjustments may replace them with values the host
        // forces.
        ApplyVadStrategy(root);
        ApplyKwsStrategy(root);
        // Read after ApplyAecStrategy so that the host has the last word. In push2talk that method
        // sets channel 1; a given 0 then replaces it, while an absent or invalid value leaves the
        // 1 in place.
        int channel = 0;
        const bool channel_given = ReadInt(root, "channel_select", &channel, owner_);
        if (channel_given && channel >= 0 && channel <= 2) {
          channel_select_ = channel;
          Log::i(kTag, __LINE__, "[%p] channel_select is %d", owner_, channel_select_);
        } else if (channel_given) {
          // Only 0, 1 and 2 name a channel; another number would select no audio at all.
          Log::w(kTag, __LINE__, "[%p] invalid channel_select %d, keep %d.", owner_, channel,
                 channel_select_);
        } else {
          Log::d(kTag, __LINE__,
                 "[%p] no channel_select setting, use default %d(0:First,1:Second,2:Stereo).",
                 owner_, channel_select_);
        }
        ret = ReadKeywordParams(root);
        if (ret != kSuccess) return ret;
      } catch (const std::exception& ex) {
        // Every read is type-checked; this only keeps a library fault inside the configuration.
        Log::e(kTag, __LINE__, "[%p] reading the configuration failed: %s", owner_, ex.what());
        return kInvalidParameters;
      }
    }
    // Also reached when the text did not parse; the adjustments then work on the settings already
    // held. A null text and the early returns above skip it.
    ApplyFinalAdjustments();
  }
  if (new_local_task_id) {
    (void)qsp_config.UpdateQspConfig(nullptr, nullptr, mode_, false, chain_mode_);
    // Made outside the lock, which then covers just the assignment. The log line below prints this
    // local copy and so needs no lock.
    const std::string id = RandomUtils::random_uuid();
    {
      std::lock_guard<std::mutex> lock(ids_mutex_);
      local_task_id_ = id;
    }
    Log::d(kTag, __LINE__,
           "[%p] create a new local_task_id: %s, this is for debugging the program.", owner_,
           id.c_str());
  }
  Log::d(kTag, __LINE__, "[%p] UpdateConvConfig done", owner_);
  return kSuccess;
}

// Reads the keys whose values are words, paths or switches. Nothing here ends the update: a value
// that cannot be used is logged and passed over. The order matters in one place, as the default
// debug path is built from the workspace read just before it.
void ConvConfig::ReadFixedKeys(const convjson::Value& root) {
  const convjson::Value& chain = json::Member(root, "chain_mode");
  int value = 0;
  // `value` counts only when the lookup has matched; an integer is taken from the JSON itself. The
  // variable is reused for the mode and the log level, each time behind the same test, so a
  // leftover from an earlier key is never stored.
  if (chain.isInt() || (chain.isString() && LookUpWord(kChainWords, chain.asString(), &value))) {
    chain_mode_ = static_cast<ConvChainMode>(chain.isInt() ? chain.asInt() : value);
    Log::i(kTag, __LINE__, "[%p] chain_mode is %d (0:kChainModeWebsocket, 1:kChainModeRTC)", owner_,
           static_cast<int>(chain_mode_));
  } else if (chain.isString()) {
    Log::w(kTag, __LINE__, "[%p] invalid chain_mode %s, use default kChainModeWebsocket.", owner_,
           ShortText(chain.asString()).c_str());
  } else {
    Log::w(kTag, __LINE__, "[%p] no chain_mode setting, use default %d.", owner_,
           static_cast<int>(chain_mode_));
  }

  const convjson::Value& mode = json::Member(root, "mode");
  if (mode.isInt() || (mode.isString() && LookUpWord(kModeWords, mode.asString(), &value))) {
    // Integers are stored as they come, with no range check here; ApplyAecStrategy refuses those
    // outside the four modes. A word can only yield one of the four.
    if (mode.isInt()) {
      mode_ = static_cast<ConvMode>(mode.asInt());
    } else {
      mode_ = static_cast<ConvMode>(value);
      mode_given_ = true;
    }
    Log::i(kTag, __LINE__,
           "[%p] conv_mode is %d (0:kModeTapToTalk,1:kModeMixDuplex,2:kModePushToTalk,"
           "3:kModeMixKwsDuplex)",
           owner_, static_cast<int>(mode_));
  } else if (mode.isString()) {
    mode_given_ = false;
    Log::w(kTag, __LINE__, "[%p] invalid conv_mode %s, use default kModeMixDuplex.", owner_,
           ShortText(mode.asString()).c_str());
  } else {
    mode_given_ = false;
    Log::w(kTag, __LINE__, "[%p] no conv_mode setting, use default %d.", owner_,
           static_cast<int>(mode_));
  }

  if (json::GetString(root, "workspace", &workspace_)) {
    Log::i(kTag, __LINE__, "[%p] workspace is %s", owner_, ShortText(workspace_).c_str());
  } else {
    Log::w(kTag, __LINE__, "[%p] no workspace setting !!!", owner_);
  }

  if (json::GetString(root, "debug_path", &debug_path_)) {
    Log::i(kTag, __LINE__, "[%p] debug_path is %s", owner_, ShortText(debug_path_).c_str());
  } else if (debug_path_.empty() && !workspace_.empty()) {
    Log::w(kTag, __LINE__, "[%p] no debug_path setting, use default workspace/debug", owner_);
    debug_path_ = workspace_ + "/debug";
  } else if (debug_path_.empty()) {
    // Without either the default would be "/debug" at the filesystem root: nothing is
    // saved instead (ReadIntegerKeys says so once).
    Log::d(kTag, __LINE__, "[%p] no debug_path and no workspace setting", owner_);
  }

  std::string text;
  // This only records the host's wish. ReadIntegerKeys turns save_log_ and save_wav_ off again
  // when there is no debug path to write to.
  switch (ReadSwitch(json::Member(root, "save_log"), &save_log_, &text)) {
    case SwitchKind::kValid:
      Log::i(kTag, __LINE__, "[%p] save_logs_flag is %s", owner_, BoolText(save_log_));
      break;
    case SwitchKind::kInvalid:
      Log::w(kTag, __LINE__, "[%p] invalid save_logs_flag %s !!!", owner_, ShortText(text).c_str());
      break;
    case SwitchKind::kAbsent:
      Log::w(kTag, __LINE__, "[%p] no save_logs_flag setting !!!", owner_);
      break;
  }
  switch (ReadSwitch(json::Member(root, "save_wav"), &save_wav_, &text)) {
    case SwitchKind::kValid:
      Log::i(kTag, __LINE__, "[%p] save_wavs_flag is %s", owner_, BoolText(save_wav_));
      break;
    case SwitchKind::kInvalid:
      Log::w(kTag, __LINE__, "[%p] invalid save_wavs_flag %s !!!", owner_, ShortText(text).c_str());
      break;
    case SwitchKind::kAbsent:
      Log::d(kTag, __LINE__, "[%p] no save_wavs_flag setting !!!", owner_);
      break;
  }

  switch (ReadSwitch(json::Member(root, "sound_level_events"), &sound_level_events_, &text)) {
    case SwitchKind::kValid:
      Log::i(kTag, __LINE__, "[%p] sound_level_events is %s", owner_,
             BoolText(sound_level_events_));
      break;
    case SwitchKind::kInvalid:
      Log::w(kTag, __LINE__, "[%p] invalid sound_level_events %s, keep %s.", owner_,
             ShortText(text).c_str(), BoolText(sound_level_events_));
      break;
    case SwitchKind::kAbsent:
      break;
  }

  const convjson::Value& level = json::Member(root, "log_level");
  // The type test comes before asInt(), and the range test before the store, so log_level_
  // receives only numbers from kLogLevelVerbose to kLogLevelNone.
  if (level.isInt() && level.asInt() >= kLogLevelVerbose && level.asInt() <= kLogLevelNone) {
    log_level_ = level.asInt();
    Log::i(kTag, __LINE__, "[%p] log_level is %d", owner_, log_level_);
  } else if (level.isIntegral() || level.isDouble()) {
    // Out of the enumeration's range: never stored, the default stays.
    Log::w(kTag, __LINE__, "[%p] invalid log_level %s (%d..%d), use default kConvLogLevelInfo.",
           owner_, ShortText(json::WriteCompact(level)).c_str(), kLogLevelVerbose, kLogLevelNone);
  } else if (level.isString() && LookUpWord(kLogLevelWords, level.asString(), &value)) {
    log_level_ = value;
    Log::i(kTag, __LINE__, "[%p] log_level is %d(0:VERBOSE 1:DEBUG 2:INFO 3:WARN 4:ERROR 5:NONE)",
           owner_, log_level_);
  } else if (level.isString()) {
    Log::w(kTag, __LINE__, "[%p] invalid log_level %s, use default kConvLogLevelInfo.", owner_,
           ShortText(level.asString()).c_str());
  } else {
    Log::w(kTag, __LINE__, "[%p] no log_level setting, use default kConvLogLevelInfo", owner_);
  }
}

// Two policies meet here. The keys of the first table go back to their class default whenever they
// are absent, malformed or out of range, even if an earlier update had set them. The frame length
// and the two intervals keep their current value in those cases.
void ConvConfig::ReadIntegerKeys(const convjson::Value& root) {
  // `field` points into this configuration. The two formats are used with the owner and one int,
  // so a new row needs "%p" and "%d" in that order. Rows that leave out `min` and `max` accept the
  // whole int32 range; only the two timeouts set limits.
  struct IntKey {
    const char* key;
    int32_t* field;
    int32_t fallback;
    bool given_at_info;  // the "given" line is info (else debug)
    const char* given_fmt;
    const char* fallback_fmt;
    int32_t min = INT32_MIN;  // a given value outside [min, max] keeps the default
    int32_t max = INT32_MAX;
  };
  const IntKey keys[] = {
      {"log_file_size", &log_file_size_mb_, kDefaultLogFileSizeMb, true,
       "[%p] log_file_size_mb is %d MB", "[%p] no log_file_size_mb setting, use default %d."},
      {"log_file_count", &log_file_count_, kDefaultLogFileCount, true, "[%p] log_file_count is %d",
       "[%p] no log_file_count setting, use default %d."},
      {"audio_save_size", &audio_save_size_mb_, kDefaultAudioSaveSizeMb, true,
       "[%p] audio_save_size_mb is %d MB", "[%p] no audio_save_size_mb setting, use default %d MB"},
      {"init_timeout", &init_timeout_s_, kDefaultInitTimeoutS, false,
       "[%p] conv_init_timeout is %d", "[%p] no conv_init_timeout setting, use default %ds.", 0,
       kMaxInitTimeoutS},
      {"recv_timeout", &recv_timeout_ms_, kDefaultRecvTimeoutMs, false,
       "[%p] conv_recv_timeout is %d", "[%p] no conv_recv_timeout setting, use default %dms.", 0,
       kMaxRecvTimeoutMs},
      {"aec_apply_scale", &aec_apply_scale_ms_, kDefaultAecApplyScaleMs, false,
       "[%p] aec_apply_scale is %dms", "[%p] no aec_apply_scale setting, use default %d."},
      {"aec_callback_frame_ms", &aec_callback_frame_ms_, kDefaultAecCallbackFrameMs, false,
       "[%p] aec_callback_frame is %dms", "[%p] no aec_callback_frame_ms setting, use default %d."},
  };
  for (const IntKey& k : keys) {
    int32_t given = 0;
    const bool is_given = ReadInt(root, k.key, &given, owner_);
    // Both limits are allowed values: an "init_timeout" of 0 or 60 is stored, while 61 is replaced
    // by the default of 4, not cut down to 60.
    if (is_given && (given < k.min || given > k.max)) {
      // A host can be stuck in these waits: beyond the limit the default holds.
      *k.field = k.fallback;
      Log::w(kTag, __LINE__, "[%p] %s %d is outside %d..%d, use default %d.", owner_, k.key, given,
             k.min, k.max, k.fallback);
      continue;
    }
    if (is_given) {
      *k.field = given;
      if (k.given_at_info) {
        Log::i(kTag, __LINE__, k.given_fmt, owner_, *k.field);
      } else {
        Log::d(kTag, __LINE__, k.given_fmt, owner_, *k.field);
      }
    } else {
      *k.field = k.fallback;
      Log::d(kTag, __LINE__, k.fallback_fmt, owner_, k.fallback);
    }
  }

  int frame_len = 0;
  // Sizes from 1 to 160000 are stored; 0 or 160001 leaves the present length. Because of this
  // check GetRefFrameLen can count on a positive frame length.
  if (ReadInt(root, "inbound_frame_len", &frame_len, owner_)) {
    // The audio path cuts frames of this many samples: zero, negative or absurd sizes are
    // refused rather than passed on.
    if (frame_len >= 1 && frame_len <= kMaxFrameLen) {
      frame_len_ = frame_len;
      Log::i(kTag, __LINE__, "[%p] frame_len is %d", owner_, frame_len_);
    } else {
      Log::w(kTag, __LINE__, "[%p] invalid frame_len %d, keep %d.", owner_, frame_len, frame_len_);
    }
  }

  // Relies on ReadFixedKeys having settled the path and both flags. With neither a debug path nor
  // a workspace, saving is turned off here even if the host asked for it.
  if (debug_path_.empty()) {
    if (save_wav_ || save_log_) {
      Log::w(kTag, __LINE__, "[%p] The debug path is empty, take save_wav and save_log to false.",
             owner_);
    }
    save_wav_ = false;
    save_log_ = false;
  }

  struct IntervalKey {
    const char* key;
    uint64_t* field;
    const char* fmt;
  };
  const IntervalKey intervals[] = {
      {"ping_interval_ms", &ping_interval_ms_, "[%p] ping_interval_ms is %dms"},
      {"heart_beat_interval_ms", &heart_beat_interval_ms_, "[%p] heart_beat_interval_ms is %dms"},
  };
  for (const IntervalKey& k : intervals) {
    int value = 0;
    // An absent or malformed interval leaves the field alone, so a fresh configuration keeps 0 for
    // the ping and 50000 for the heartbeat. A given 0 is stored like any other value.
    if (!ReadInt(root, k.key, &value, owner_)) continue;
    if (value < 0) {
      // An interval is unsigned; a negative one would wrap to a huge value.
      Log::w(kTag, __LINE__, "[%p] invalid %s %d, keep the current value.", owner_, k.key, value);
      continue;
    }
    *k.field = static_cast<uint64_t>(value);
    // Prints the int that was read, not the 64-bit field: the formats use "%d", and a uint64_t
    // passed there would not match.
    Log::d(kTag, __LINE__, k.fmt, owner_, value);
  }
}

// Called in every mode, so a malformed "word_list" refuses the configuration even when no keyword
// spotting runs. Without an attributes object nothing is read and the values already held stay.
// The two timeouts are stored before the list is checked and remain if it is refused.
int ConvConfig::ReadKeywordParams(const convjson::Value& root) {
  const convjson::Value& attrs = json::Member(root, kKwsAttributes);
  if (!attrs.isObject()) return kSuccess;
  if (ReadInt(attrs, "vad_asleep_tail_timeout", &vad_asleep_tail_timeout_ms_, owner_)) {
    Log::i(kTag, __LINE__, "[%p] vad asleep tail timeout is %d ms", owner_,
           vad_asleep_tail_timeout_ms_);
  }
  if (ReadInt(attrs, "vad_awake_front_timeout", &vad_awake_front_timeout_ms_, owner_)) {
    Log::i(kTag, __LINE__, "[%p] vad awake front timeout is %d ms", owner_,
           vad_awake_front_timeout_ms_);
  }
  const convjson::Value& words = json::Member(attrs, "word_list");
  if (!words.isNull()) {
    if (!words.isArray()) {
      Log::e(kTag, __LINE__, "[%p] word_list of KWS is invalid!", owner_);
      refusal_ = "the keyword spotting's \"word_list\" is not a list";
      return kUnsupportedMode;
    }
    // The array is wrapped again in an object of its own, so ["hello"] is kept as {"word_list":
    // ["hello"]}. Starting from a new object replaces an earlier list instead of adding to it; an
    // absent or null list keeps the earlier one.
    convjson::Value list(convjson::objectValue);
    list["word_list"] = words;
    kws_word_list_ = list;
  }
  if (json::GetBool(attrs, "independent_kws_mode", &independent_kws_mode_)) {
    Log::d(kTag, __LINE__, "[%p] %s independent KWS mode.", owner_,
           independent_kws_mode_ ? " Enable" : "Disable");
  }
  return kSuccess;
}

// Runs after the strategies so that settings forced by the host win over what the mode chose.
// Push2talk, for example, turns voice detection on in ApplyVadStrategy, and a forced false turns
// it off again here.
void ConvConfig::ApplyFinalAdjustments() {
  if (qsp_config.GetEnableForceVoiceDetectionSetting()) {
    const bool enable = qsp_config.GetVoiceDetectionSetting();
    qsp_config.SetEnableVoiceDetection(enable);
    Log::i(kTag, __LINE__, "[%p] Force to %s local VoiceDetection.", owner_, EnableText(enable));
  }
  if (qsp_config.GetEnableServerVadStartSetting()) {
    const bool enable = qsp_config.GetServerVadStartSetting();
    qsp_config.SetEnableServerVadStart(enable);
    Log::i(kTag, __LINE__, "[%p] Force to %s server VoiceDetectionStart.", owner_,
           EnableText(enable));
  }
  // Has to come after the forced server start above, since it tests the resulting flag. Duplex
  // with both local detectors off has server start on and so gets continuous sending, unless the
  // host forced the start off. Push2talk also turns server start on but is left out by the mode
  // test.
  if ((mode_ == kModeMixDuplex || mode_ == kModeMixKwsDuplex) &&
      qsp_config.GetEnableServerVadStart()) {
    qsp_config.SetEnableContinuousBidirectionalData(true);
    // Only the exact format "opus" is exchanged; any other format is left as configured.
    if (qsp_config.GetFormat() == "opus") {
      qsp_config.SetFormat("raw-opus");
      Log::w(kTag, __LINE__, "continuous bidrectional mode will use raw-opus instead of opus.");
    }
  }
}

}  // namespace convsdk
