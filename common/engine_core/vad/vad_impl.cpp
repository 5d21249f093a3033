/*
 * Wraps a voice activity engine in a service that works in rounds: settings are gathered first,
 * pushed to the engine when a round starts, audio is then fed in, and the engine's start and end
 * events go on to one listener. Init must succeed before Start, and Start must come before
 * UpdateData and FinishDetection; Stop closes the round so that another can begin. state_ follows
 * this as 0 released, 1 ready and 2 in a round, while voice_state_ is 4 after a voice start and 3
 * after an end or a reset. Events arrive inside the audio calls with the lock held, so calls that
 * take a Guard are refused from a listener.
 */
#include "common/engine_core/vad/vad_impl.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/engine_core/vad/vadx_options.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"
#include "convsdk/utils/time_utils.h"

namespace vkssdk {
namespace {

constexpr const char* kCfgTag = "VadImplCfg";

// Tells Set which conversion to run and which type to cast the slot's untyped pointer to, so a tag
// must match the real type of its field.
enum KeyType { kInt, kBool, kFloat, kText, kFixed };

}  // namespace

// The order matters: Set pairs entry i with slot i of its own table, so a key added here needs its
// slot at the same position. The last two names have no slot, and Set refuses them as unsupported.
const char VadImplCfg::kKeys[VadImplCfg::kKeyCount][64] = {
    "vad_param_start",
    "vad_param_is_input_debug_enable",
    "vad_param_is_output_debug_enable",
    "vad_param_debug_path",
    "vad_param_work_stage",
    "vad_param_asleep_speech_noise_thres",
    "vad_param_awake_speech_noise_thres",
    "vad_param_asleep_start_point_speech_noise_thres",
    "vad_param_awake_start_point_speech_noise_thres",
    "vad_param_asleep_max_speech_segment_time",
    "vad_param_awake_max_speech_segment_time",
    "vad_param_asleep_front_lookback_time",
    "vad_param_asleep_tail_lookahead_time",
    "vad_param_awake_front_lookback_time",
    "vad_param_awake_tail_lookahead_time",
    "vad_param_asleep_block_size",
    "vad_param_awake_block_size",
    "vad_param_front_timeout_interval",
    "vad_param_tail_timeout_interval",
    "vad_param_is_detect_start",
    "vad_param_is_detect_end",
    "vad_param_is_dictation_mode",
    "vad_param_bp_info",
    "vad_param_end",
    "vad_param_count",
};

// Runs before LoadConfig, so a key that is absent from the file, or whose value is refused, keeps
// the value given here. The times are in milliseconds.
void VadImplCfg::LoadDefault() {
  start = 0;
  is_input_debug_enable = false;
  is_output_debug_enable = false;
  debug_path.clear();
  work_stage = "asleep";
  asleep_speech_noise_thres = 0.8f;
  awake_speech_noise_thres = 0.0f;
  asleep_start_point_speech_noise_thres = -0.6f;
  awake_start_point_speech_noise_thres = 0.0f;
  asleep_max_speech_segment_time = 300000;
  awake_max_speech_segment_time = 60000;
  asleep_front_lookback_time = 200;
  asleep_tail_lookahead_time = 500;
  awake_front_lookback_time = 200;
  awake_tail_lookahead_time = 500;
  asleep_block_size = 2;
  awake_block_size = 2;
  // 14400000 ms is four hours, so with the defaults neither silence limit ends an ordinary round.
  front_timeout_interval = 14400000;
  tail_timeout_interval = 14400000;
  is_detect_start = true;
  is_detect_end = false;
  is_dictation_mode = false;
  bp_info = "{}";
  end = 1;
  count = 2;
}

// Reads the "vad" object of a JSON file over the defaults. A missing file, broken JSON or an
// absent "vad" member leaves the defaults in force and Init can still succeed; only a file that
// ReadInputFile rejects sets refused_.
void VadImplCfg::LoadConfig(const char* path) {
  if (!convsdk::File::IsReadable(path)) return;
  std::string text_in;
  if (!convsdk::ReadInputFile(path, convsdk::limits::kMaxConfigFileBytes, "configuration file",
                              &text_in)) {
    // A device, FIFO or oversized file where the configuration belongs fails Init.
    refused_ = true;
    return;
  }
  convjson::Value root;
  std::string error;
  if (!convsdk::json::Parse(text_in, &root, &error)) {
    convsdk::logsdk::Log::e(kCfgTag, __LINE__, "wrong json format in %s", path);
    return;
  }
  const convjson::Value& vad = convsdk::json::Member(root, "vad");
  if (vad.isNull()) {
    convsdk::logsdk::Log::w(kCfgTag, __LINE__, "no %s config in %s", "vad", path);
    return;
  }
  // Walks the known keys and not the file's members, so an unknown member in the file is passed
  // over without a message.
  for (int i = 0; i < kKeyCount; ++i) {
    const convjson::Value& v = convsdk::json::Member(vad, kKeys[i]);
    if (v.isNull()) continue;
    // Each value is turned into text and goes through Set, so the file and SetParameter share one
    // set of conversions and refusals.
    std::string text;
    if (v.isString()) {
      text = v.asString();
    } else if (v.isBool()) {
      text = v.asBool() ? "true" : "false";
    } else if (v.isIntegral()) {
      // An unsigned value above the signed 64-bit maximum fails isInt64 and has to be read as
      // unsigned.
      text = v.isInt64() ? std::to_string(v.asInt64()) : std::to_string(v.asUInt64());
    } else if (v.isDouble()) {
      std::ostringstream os;
      // Nine significant digits are enough to bring any float back exactly; the stream's default
      // of six could change a threshold.
      os.precision(9);
      os << v.asDouble();
      text = os.str();
    } else {
      // An array or an object has no text form: skipped, the other keys still load.
      convsdk::logsdk::Log::w(kCfgTag, __LINE__, "skip %s in %s: not a single value", kKeys[i],
                              path);
      continue;
    }
    // The result is not needed: a refused value has been logged by Set and leaves the field alone,
    // and the loop goes on to the next key.
    Set(kKeys[i], text.c_str(), 1024);
  }
}

// Finds the key by exact, case-sensitive name and converts the text into its field. Returns 0 when
// stored and -1 for a null argument, an unknown key or a value that does not convert. The length
// is ignored, so value must end in a null character.
int VadImplCfg::Set(const char* name, const char* value, int /*length*/) {
  if (name == nullptr || value == nullptr) {
    convsdk::logsdk::Log::w(kCfgTag, __LINE__, "set input param or value illegal");
    return -1;
  }
  struct Slot {
    KeyType type;
    void* field;
  };
  // Built on each call because the pointers refer to this object's fields. It runs parallel to
  // kKeys: index 4, for example, is "vad_param_work_stage" there and work_stage here.
  const Slot slots[kKeyCount - 2] = {
      {kInt, &start},
      {kBool, &is_input_debug_enable},
      {kBool, &is_output_debug_enable},
      {kText, &debug_path},
      {kText, &work_stage},
      {kFloat, &asleep_speech_noise_thres},
      {kFloat, &awake_speech_noise_thres},
      {kFloat, &asleep_start_point_speech_noise_thres},
      {kFloat, &awake_start_point_speech_noise_thres},
      {kInt, &asleep_max_speech_segment_time},
      {kInt, &awake_max_speech_segment_time},
      {kInt, &asleep_front_lookback_time},
      {kInt, &asleep_tail_lookahead_time},
      {kInt, &awake_front_lookback_time},
      {kInt, &awake_tail_lookahead_time},
      {kInt, &asleep_block_size},
      {kInt, &awake_block_size},
      {kInt, &front_timeout_interval},
      {kInt, &tail_timeout_interval},
      {kBool, &is_detect_start},
      {kBool, &is_detect_end},
      {kBool, &is_dictation_mode},
      {kText, &bp_info},
  };
  for (int i = 0; i < kKeyCount - 2; ++i) {
    if (std::strcmp(name, kKeys[i]) != 0) continue;
    bool ok = true;
    switch (slots[i].type) {
      case kInt:
        ok = quor::VADXOptions::ToInt(value, static_cast<int*>(slots[i].field));
        break;
      case kBool:
        ok = quor::VADXOptions::ToBool(value, static_cast<bool*>(slots[i].field));
        break;
      case kFloat:
        ok = quor::VADXOptions::ToFloat(value, static_cast<float*>(slots[i].field));
        break;
      default:
        *static_cast<std::string*>(slots[i].field) = value;
        break;
    }
    if (!ok) {
      // A value that does not convert is refused; the key keeps its value.
      convsdk::logsdk::Log::w(kCfgTag, __LINE__, "refused value of %s: %s", name, value);
      return -1;
    }
    return 0;
  }
  convsdk::logsdk::Log::w(kCfgTag, __LINE__, "unsupported set param: %s, value %s", name, value);
  return -1;
}

}  // namespace vkssdk

namespace convsdk {
namespace {

constexpr const char* kTag = "VadItfImpl";

}  // namespace

// Takes the lock unless this thread already holds it. The mutex is not recursive, so a listener
// calling back into the service would block on itself; here it gets a guard whose ok() is false.
// Callers must test ok() before touching any state.
VadImpl::Guard::Guard(VadImpl* self, const char* what) : self_(self) {
  // Reading the owner before locking is enough: it can equal this thread's id only if this thread
  // stored it, and another thread's id just leads to the normal wait.
  if (self->owner_.load() == std::this_thread::get_id()) {
    logsdk::Log::e(kTag, __LINE__, "%s %s refused: called from the service's own notification",
                   self->name_.c_str(), what);
    return;
  }
  self->mutex_.lock();
  self->owner_.store(std::this_thread::get_id());
  ok_ = true;
}

VadImpl::Guard::~Guard() {
  // A refused guard never took the lock, which still belongs to an outer call on this thread.
  if (!ok_) return;
  // Cleared while the lock is still held. After the unlock, this store could wipe out the id that
  // the next holder has just written.
  self_->owner_.store(std::thread::id());
  self_->mutex_.unlock();
}

// Loads the settings only; the engine is made in Init. A constructor has no status to return, so a
// refused configuration file shows up as Init's kVadInvalidParam.
VadImpl::VadImpl(const char* cfg_path, const char* name) : name_(name != nullptr ? name : "") {
  cfg_.LoadDefault();
  if (cfg_path != nullptr) cfg_.LoadConfig(cfg_path);
}

VadImpl::~VadImpl() = default;

// Builds a fresh engine from the files in work_dir and leaves the service ready for Start. It may
// be called again, which replaces the engine. If that fails after the old engine is gone, engine_
// stays null, and the other methods test for this.
int VadImpl::Init(const char* work_dir) {
  Guard g(this, "init");
  if (!g.ok()) return kVadInvalidState;
  char cfg_name[128];
  char bin_name[128];
  // The pieces join to "ol_vad/ol_vad.cfg", and the next line gives "ol_vad.bin", both looked up
  // below work_dir.
  std::snprintf(cfg_name, sizeof(cfg_name), "%svad/%svad.cfg", "ol_", "ol_");
  std::snprintf(bin_name, sizeof(bin_name), "%svad.bin", "ol_");
  const std::string dir = work_dir != nullptr ? work_dir : "";
  const std::string cfg_path = Path::Combine(dir, cfg_name);
  const std::string bin_path = Path::Combine(dir, bin_name);
  if (cfg_.Refused()) return kVadInvalidParam;
  // Gives up here only when neither file can be read. With just one of them missing, Create
  // decides.
  if (!File::IsReadable(cfg_path.c_str()) && !File::IsReadable(bin_path.c_str())) {
    logsdk::Log::e(kTag, __LINE__,
                   "cfg_file_path:%s or vad_bin_path:%s does not exist, please check it",
                   cfg_path.c_str(), bin_path.c_str());
    return 111;
  }
  logsdk::Log::d(kTag, __LINE__, "use cfg_file_path:%s and vad_bin_path:%s for VAD",
                 cfg_path.c_str(), bin_path.c_str());
  const std::clock_t begin = std::clock();
  if (engine_ != nullptr) {
    VksVad::Destroy(engine_);
    engine_ = nullptr;
  }
  // An exception from Create becomes a null engine, so callers of Init see a status code and not a
  // throw.
  try {
    engine_ = VksVad::Create(cfg_path.c_str(), bin_path.c_str());
  } catch (const std::exception& e) {
    logsdk::Log::e(kTag, __LINE__, "VksVad::Create failed, catched exception: %s", e.what());
    engine_ = nullptr;
  }
  if (engine_ == nullptr) return kVadInvalidParam;
  if (engine_->CheckParams() != 0) {
    VksVad::Destroy(engine_);
    engine_ = nullptr;
    return kVadInvalidParam;
  }
  // The engine keeps this object's address as user data and hands it back with each event, so the
  // object must outlive the engine's use.
  engine_->SetVoiceStartWithSignCallback(&VadImpl::OnStart, this);
  engine_->SetVoiceEndWithSignCallback(&VadImpl::OnEnd, this);
  profile_.Reset();
  state_ = 1;
  voice_state_ = 3;
  // std::clock counts processor time, not elapsed time, and the factor 1e-6 relies on the million
  // ticks per second that POSIX fixes.
  logsdk::Log::i("cost time", __LINE__, "%s spend time %fs.", "vad initialization",
                 static_cast<double>(std::clock() - begin) * 1e-6);
  return kVadSuccess;
}

// These setters take no Guard, so a listener can call them during a notification without being
// refused.
void VadImpl::SetListener(VadListener* listener) { listener_ = listener; }
void VadImpl::SetStoppingFlag(bool stopping) { stopping_ = stopping; }
void VadImpl::EnableVadTimeoutCallback(bool on) { timeout_callback_ = on; }

// Drops the engine in any state but 0, even in the middle of a round. A second call finds state 0,
// logs a warning and still returns success. Init is needed before the next Start.
int VadImpl::Release() {
  Guard g(this, "release");
  if (!g.ok()) return kVadInvalidState;
  logsdk::Log::i(kTag, __LINE__, "%s release [begin]", name_.c_str());
  if (state_ != 0) {
    VksVad::Destroy(engine_);
    engine_ = nullptr;
    state_ = 0;
    voice_state_ = 3;
    received_bytes_ = 0;
    logsdk::Log::i(kTag, __LINE__, "%s release [done]", name_.c_str());
  } else {
    logsdk::Log::w(kTag, __LINE__, "%s release [invalid state(%d)]", name_.c_str(), state_);
  }
  return kVadSuccess;
}

// Needs a non-null engine_, which SettingParams has checked before it calls here. CheckParams runs
// after each accepted value and not after a refused one.
void VadImpl::SetEngineParam(const char* name, const char* value) {
  if (engine_->SetParam(name, value)) {
    logsdk::Log::d(kTag, __LINE__, "%s set VAD param: %s = %s [done]", name_.c_str(), name, value);
    engine_->CheckParams();
  } else {
    logsdk::Log::d(kTag, __LINE__, "%s set VAD param: %s = %s [failed]", name_.c_str(), name,
                   value);
  }
}

// The settings of every round are debug lines: a turn's console shows its events, not them.
void VadImpl::SettingParams() {
  // Copies the settings from cfg_ to the engine. Start is its only caller, so a value changed
  // during a round waits for the next one.
  if (engine_ == nullptr) {
    logsdk::Log::w(kTag, __LINE__, "%s VAD engine is invalid", name_.c_str());
    return;
  }
  // Room for any int: the longest, -2147483648, takes 11 characters and the terminator.
  char text[16];
  const char* n = name_.c_str();
  // Only the exact text "asleep" selects this branch; any other stage, an empty one included, gets
  // the awake settings.
  if (cfg_.work_stage == "asleep") {
    logsdk::Log::d(kTag, __LINE__, "%s set VAD max speech time to %dms in asleep", n,
                   cfg_.asleep_max_speech_segment_time);
    engine_->SetMaxSpeechSegmentTime(cfg_.asleep_max_speech_segment_time);
    // Thresholds reach the engine with two decimals, so 0.756 is passed as "0.76" and finer tuning
    // has no effect.
    std::snprintf(text, sizeof(text), "%.2f", cfg_.asleep_speech_noise_thres);
    SetEngineParam("speech-noise-thres", text);
    std::snprintf(text, sizeof(text), "%d", cfg_.asleep_front_lookback_time);
    SetEngineParam("lookback-time-start-point", text);
  } else {
    logsdk::Log::d(kTag, __LINE__, "%s set VAD max speech time to %dms in awake", n,
                   cfg_.awake_max_speech_segment_time);
    engine_->SetMaxSpeechSegmentTime(cfg_.awake_max_speech_segment_time);
    std::snprintf(text, sizeof(text), "%.2f", cfg_.awake_speech_noise_thres);
    SetEngineParam("speech-noise-thres", text);
    std::snprintf(text, sizeof(text), "%.2f", cfg_.awake_start_point_speech_noise_thres);
    SetEngineParam("start-point-speech-noise-thres", text);
    std::snprintf(text, sizeof(text), "%d", cfg_.awake_block_size);
    SetEngineParam("detection-block-size", text);
    std::snprintf(text, sizeof(text), "%d", cfg_.awake_front_lookback_time);
    SetEngineParam("lookback-time-start-point", text);
    std::snprintf(text, sizeof(text), "%d", cfg_.awake_tail_lookahead_time);
    SetEngineParam("lookahead-time-end-point", text);
  }
  logsdk::Log::d(kTag, __LINE__, "%s set start silence to %dms", n, cfg_.front_timeout_interval);
  engine_->SetStartSilence(cfg_.front_timeout_interval);
  engine_->CheckParams();
  logsdk::Log::d(kTag, __LINE__, "%s set end silence to %dms", n, cfg_.tail_timeout_interval);
  engine_->SetEndSilence(cfg_.tail_timeout_interval);
  engine_->CheckParams();
  engine_->SetStartDetect(cfg_.is_detect_start);
  engine_->SetEndDetect(cfg_.is_detect_end);
  logsdk::Log::d(kTag, __LINE__, "%s set VAD detect mode: %s", n,
                 cfg_.is_dictation_mode ? "dictation" : "mono");
  engine_->SetDetectMode(cfg_.is_dictation_mode ? 1 : 0);
  engine_->CheckParams();
}

// Opens a round. While one is running it returns 0 and changes nothing, so the running round keeps
// its settings; in any state other than ready it fails.
int VadImpl::Start(const char* tag) {
  Guard g(this, "start");
  if (!g.ok()) return kVadInvalidState;
  if (state_ == 2) {
    logsdk::Log::w(kTag, __LINE__, "%s is processing, skip start", name_.c_str());
    return 0;
  }
  if (state_ != 1) {
    logsdk::Log::e(kTag, __LINE__, "%s start [invalid state(%d)]", name_.c_str(), state_);
    return kVadInvalidState;
  }
  // Must precede BeginUtterance, so that the utterance begins with this round's settings.
  SettingParams();
  // SettingParams only logs a missing engine, so the check is repeated here before the engine is
  // used.
  if (engine_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "%s vks_vad is null", name_.c_str());
    return kVadInvalidParam;
  }
  engine_->BeginUtterance();
  // UpdateBpInfo can add keys only to a valid JSON object, so each round starts from an empty one.
  // This also drops the previous round's entries and any text set through "vad_param_bp_info".
  cfg_.bp_info = "{}";
  UpdateBpInfo("start_time", TimeUtils::GetDateTime(static_cast<TimeUtils::DateTimeFormat>(0)));
  profile_.StartRoundTiming();
  const int rate = engine_->GetSampleRate();
  input_dump_.SetDebugMode(cfg_.is_input_debug_enable, cfg_.debug_path, name_ + "_vad_input");
  output_dump_.SetDebugMode(cfg_.is_output_debug_enable, cfg_.debug_path, name_ + "_vad_output");
  fe_output_dump_.SetDebugMode(cfg_.is_output_debug_enable, cfg_.debug_path,
                               name_ + "_vad_fe_output");
  input_dump_.Start(tag, rate, 16, 1);
  output_dump_.Start(tag, rate, 16, 1);
  fe_output_dump_.Start(tag, rate, 16, 1);
  state_ = 2;
  voice_state_ = 3;
  logsdk::Log::d(kTag, __LINE__, "vad start done.");
  return kVadSuccess;
}

int VadImpl::CheckRunning(const char* what) {
  if (state_ != 2) {
    logsdk::Log::w(kTag, __LINE__, "%s %s [invalid state(%d)]", name_.c_str(), what, state_);
    return kVadInvalidState;
  }
  return kVadSuccess;
}

// Feeds one block and judges it at once, with events going to the listener before the call
// returns. No speech audio comes back; the overload with a result does that. A nonzero status from
// the engine becomes 114.
int VadImpl::UpdateData(short* samples, size_t count) {
  Guard g(this, "update data");
  if (!g.ok()) return kVadInvalidState;
  if (CheckRunning("update data") != kVadSuccess) return kVadInvalidState;
  if (samples == nullptr || count == 0) {
    logsdk::Log::e(kTag, __LINE__, "%s invalid input data.", name_.c_str());
    return kVadInvalidParam;
  }
  input_dump_.Write(samples, static_cast<int>(count));
  if (engine_ == nullptr) return kVadSuccess;
  // Counted before detection, because Notify runs inside DoDetect and derives the total time from
  // this number. Each sample is two bytes.
  received_bytes_ += 2 * static_cast<int64_t>(count);
  engine_->SetData(samples, static_cast<int>(2 * count));
  return engine_->DoDetect(false) != 0 ? 114 : kVadSuccess;
}

// Like the other overload, but the events also come back as a result holding the speech audio. The
// caller owns *result and frees it with VadResultRelease or by passing it in again.
int VadImpl::UpdateData(short* samples, size_t count, VksVadResult** result) {
  Guard g(this, "update data");
  if (!g.ok()) return kVadInvalidState;
  if (CheckRunning("update data") != kVadSuccess) return kVadInvalidState;
  profile_.StartElementTiming();
  if (samples == nullptr || count == 0) {
    logsdk::Log::e(kTag, __LINE__, "%s invalid input data.", name_.c_str());
    return kVadInvalidParam;
  }
  input_dump_.Write(samples, static_cast<int>(count));
  // Frees what the caller left from the last block. *result must therefore be null or an earlier
  // result on entry, never uninitialised.
  if (result != nullptr && *result != nullptr) VksVadResult_Release(result);
  if (engine_ != nullptr) {
    received_bytes_ += 2 * static_cast<int64_t>(count);
    if (engine_->SetData2(samples, static_cast<int>(2 * count), false)) {
      VksVadResult* r = engine_->DoDetect2();
      if (r != nullptr) DumpSegments(r->segments, r->segment_count);
      if (result != nullptr) {
        *result = r;
      } else {
        // Nobody takes the result, so it is freed here once its audio has been dumped.
        VksVadResult_Release(&r);
      }
    }
  }
  // The call's real audio, so the real-time factors mean what they say.
  profile_.AccumulateTime(sample_rate_ > 0 ? 1000.0 * static_cast<double>(count) / sample_rate_ : 0);
  profile_.StopElementTiming(kTag);
  return kVadSuccess;
}

// Has the engine judge the frames it still holds, as the end of the audio. The round stays in
// state 2, so Stop must still follow.
int VadImpl::FinishDetection() {
  Guard g(this, "finish detection");
  if (!g.ok()) return kVadInvalidState;
  if (CheckRunning("finish detection") != kVadSuccess) return kVadInvalidState;
  if (engine_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "%s vks_vad is null", name_.c_str());
    return kVadInvalidParam;
  }
  return engine_->DoDetect(true) != 0 ? 114 : kVadSuccess;
}

int VadImpl::FinishDetection(VksVadResult** result) {
  Guard g(this, "finish detection");
  if (!g.ok()) return kVadInvalidState;
  if (CheckRunning("finish detection") != kVadSuccess) return kVadInvalidState;
  if (engine_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "%s vks_vad is null", name_.c_str());
    return kVadInvalidParam;
  }
  if (result != nullptr && *result != nullptr) VksVadResult_Release(result);
  // No samples, just the last-block flag, so that DoDetect2 also judges the remaining frames.
  engine_->SetData2(nullptr, 0, true);
  VksVadResult* r = engine_->DoDetect2();
  if (r != nullptr) DumpSegments(r->segments, r->segment_count);
  if (result != nullptr) {
    *result = r;
  } else {
    VksVadResult_Release(&r);
  }
  return kVadSuccess;
}

// The same closing step for results of the Doa type, which have their own release function.
int VadImpl::FinishDetection(VksVadResultWithDoa** result) {
  Guard g(this, "finish detection");
  if (!g.ok()) return kVadInvalidState;
  if (CheckRunning("finish detection") != kVadSuccess) return kVadInvalidState;
  if (engine_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "%s vks_vad is null", name_.c_str());
    return kVadInvalidParam;
  }
  if (result != nullptr && *result != nullptr) VksVadResultWithDoa_Release(result);
  // Carries no audio, like the SetData2(nullptr, 0, true) call in the overload above.
  VksVadInputData in{nullptr, 0, true, 0, 1.0f};
  engine_->SetDataFromFe(in);
  VksVadResultWithDoa* r = engine_->DoDetectWithDoa();
  if (r != nullptr) DumpSegments(r->segments, r->segment_count);
  if (result != nullptr) {
    *result = r;
  } else {
    VksVadResultWithDoa_Release(&r);
  }
  return kVadSuccess;
}

// Takes the Guard, so a listener cannot free a result from inside a notification: the call returns
// kVadInvalidState and the result remains the caller's to free later.
int VadImpl::VadResultRelease(VksVadResult** result) {
  Guard g(this, "result release");
  if (!g.ok()) return kVadInvalidState;
  VksVadResult_Release(result);
  return kVadSuccess;
}

void VadImpl::DumpSegments(const VksVadSpeechBuf* segs, int count) {
  for (int i = 0; segs != nullptr && i < count; ++i) {
    // data_bytes counts bytes, while Write takes 16-bit samples: 640 bytes are 320 samples.
    output_dump_.Write(segs[i].data, static_cast<int>(segs[i].data_bytes / 2));
  }
}

void VadImpl::DumpSegments(const VksVadSpeechBufWithDoa* segs, int count) {
  for (int i = 0; segs != nullptr && i < count; ++i) {
    output_dump_.Write(segs[i].data, static_cast<int>(segs[i].data_bytes / 2));
  }
}

// Closes the round and returns to ready, keeping the engine for the next Start. Outside a round it
// changes nothing and returns kVadInvalidState.
int VadImpl::Stop() {
  Guard g(this, "stop");
  if (!g.ok()) return kVadInvalidState;
  if (state_ != 2) {
    logsdk::Log::w(kTag, __LINE__, "%s stop [invalid state] current status(%d)", name_.c_str(),
                   state_);
    return kVadInvalidState;
  }
  // Set before EndUtterance, so that Notify drops any event the engine raises while closing and
  // the listener hears nothing from a round being stopped.
  stopping_ = true;
  if (engine_ != nullptr) {
    engine_->EndUtterance();
  } else {
    logsdk::Log::e(kTag, __LINE__, "%s vks_vad is null", name_.c_str());
  }
  input_dump_.Stop();
  output_dump_.Stop();
  fe_output_dump_.Stop();
  // The factors are read before StopRoundTiming ends the round's timing. They stay in bp_info
  // until the next Start empties it, so BpInfo has to be read in between.
  UpdateBpInfo("round_rtf", profile_.GetRoundRtf());
  UpdateBpInfo("avg_rtf", profile_.GetAvgRtf());
  UpdateBpInfo("end_time", TimeUtils::GetDateTime(static_cast<TimeUtils::DateTimeFormat>(0)));
  profile_.StopRoundTiming(kTag);
  state_ = 1;
  voice_state_ = 3;
  received_bytes_ = 0;
  logsdk::Log::d(kTag, __LINE__, "VAD stop done.");
  // Also clears a flag set from outside through SetStoppingFlag, so the next round's events are
  // delivered again.
  stopping_ = false;
  return kVadSuccess;
}

// True when no round is running or when a voice start, real or fake, has not yet been followed by
// an end. From inside a notification the answer is false whatever the state.
bool VadImpl::NeedRestart() {
  Guard g(this, "need restart");
  if (!g.ok()) return false;
  return state_ != 2 || voice_state_ == 4;
}

// Before Init there is no engine: the call then succeeds without storing the rate, so it has to
// come after Init to count.
int VadImpl::SetSampleRate(int rate) {
  if (rate < 0) return kVadInvalidParam;
  if (engine_ != nullptr) {
    engine_->SetSampleRate(rate);
    engine_->CheckParams();
    sample_rate_ = rate;
  }
  return kVadSuccess;
}

int VadImpl::SetWindowSize(int ms) {
  if (ms < 0) return kVadInvalidParam;
  if (engine_ != nullptr) {
    // The engine's answer is kept while CheckParams runs, and a refusal is reported only
    // afterwards. Without an engine any size from 0 up is accepted and has no effect.
    const bool ok = engine_->SetWindowSize(ms);
    engine_->CheckParams();
    if (!ok) return kVadInvalidParam;
  }
  return kVadSuccess;
}

int VadImpl::WindowSizeMs() { return engine_ != nullptr ? engine_->window_size_ms() : 300; }

// Changes cfg_ only. The engine sees the value at the next Start, through SettingParams.
int VadImpl::SetParameter(const char* name, const char* value, int length) {
  return cfg_.Set(name, value, length) == 0 ? kVadSuccess : kVadInvalidParam;
}

// Returns a copy made under the lock, so a later Start or Stop does not alter the caller's text.
// Call it from outside notifications, where the thread already holds mutex_.
std::string VadImpl::BpInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cfg_.bp_info;
}

// Parses the stored text, sets one key and writes it back, replacing an earlier value of that key.
// Text that is not a JSON object is left as it is. Start and Stop call it with the lock held.
void VadImpl::UpdateBpInfo(const char* key, const std::string& text) {
  convjson::Value root;
  if (!json::Parse(cfg_.bp_info, &root) || !root.isObject()) {
    logsdk::Log::i(kTag, __LINE__, "failed parsing current bp info, %s", cfg_.bp_info.c_str());
    return;
  }
  root[key] = text;
  cfg_.bp_info = json::WriteCompactLine(root);
}

void VadImpl::UpdateBpInfo(const char* key, double number) {
  convjson::Value root;
  if (!json::Parse(cfg_.bp_info, &root) || !root.isObject()) {
    logsdk::Log::i(kTag, __LINE__, "failed parsing current bp info, %s", cfg_.bp_info.c_str());
    return;
  }
  root[key] = number;
  cfg_.bp_info = json::WriteCompactLine(root);
}

// A plain function for the engine's callback pointer; user is the object that Init registered.
void VadImpl::OnStart(void* user, int frame, bool is_fake) {
  static_cast<VadImpl*>(user)->Notify(true, frame, is_fake);
}

void VadImpl::OnEnd(void* user, int frame, bool is_fake) {
  static_cast<VadImpl*>(user)->Notify(false, frame, is_fake);
}

// Turns an engine event into a state change and a listener call. It runs inside a call that
// already holds the lock, so it takes no Guard itself.
void VadImpl::Notify(bool start, int frame, bool is_fake) {
  // Bytes, not samples, are divided by the rate, so this is twice the milliseconds. At 16000 Hz,
  // 32000 bytes are one second: elapsed is 2000, total_frames 100 frames of 10 ms, and the log
  // shows 1.0 s.
  const int64_t elapsed = sample_rate_ > 0 ? received_bytes_ * 1000 / sample_rate_ : 0;
  const int total_frames = static_cast<int>(elapsed / 20);
  logsdk::Log::d(kTag, __LINE__, "voice %s in VadImpl at %fs(total %fs), is_fake(%s)",
                 start ? "start" : "end", frame * 0.01, static_cast<double>(elapsed / 2) * 0.001,
                 is_fake ? "true" : "false");
  // Comes before the state change, so a skipped event leaves voice_state_ as it was.
  if (stopping_) {
    logsdk::Log::d(kTag, __LINE__, "VAD is stopping, skip this %s.",
                   start ? "OnVoiceStart" : "OnVoiceEnd");
    return;
  }
  if (start) {
    voice_state_ = 4;
    if (listener_ != nullptr) {
      // A fake start is reported as a timeout only if that callback is enabled; otherwise the
      // listener gets a normal start with is_fake set. Either way voice_state_ is already 4.
      if (is_fake && timeout_callback_) {
        listener_->OnVoiceTimeout(frame, total_frames);
      } else {
        listener_->OnVoiceStart(frame, total_frames, is_fake);
      }
    }
  } else {
    voice_state_ = 3;
    if (listener_ != nullptr) listener_->OnVoiceEnd(frame, is_fake);
  }
}

// Returns a ready service that the caller owns, or null when Init fails for whatever reason. The
// caller still has to set a listener and call Start.
Vad* CreateDefaultVad(const char* cfg_path, const char* work_dir, bool enable_timeout_callback,
                      const char* name) {
  auto* vad = new VadImpl(cfg_path, name);
  if (vad->Init(work_dir) != kVadSuccess) {
    delete vad;
    return nullptr;
  }
  vad->EnableVadTimeoutCallback(enable_timeout_callback);
  return vad;
}

}  // namespace convsdk
