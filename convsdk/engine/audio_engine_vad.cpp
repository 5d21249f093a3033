// The audio engine's voice activity detector: creation, rounds, audio and teardown.

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/policy_dump.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/data_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/text_utils.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AudioEngine";
constexpr int kFlagMaxLen = 32;
constexpr int kPathMaxLen = 256;

// Settings may answer with either value, so both count as accepted. The handlers below turn
// kVadSuccess into 0, which lets their callers test for 0 alone.
bool VadOk(int ret) { return ret == kVadSuccess || ret == 0; }

// A detector result list goes back only when it holds results.
void ReleaseResults(Vad* vad, VksVadResult** results) {
  // A list without segments stays in vad_result_ and is passed to the next detector call;
  // HandleVadCmdDestroy gives back what is left at the end.
  if (*results != nullptr && (*results)->segment_count >= 1) vad->VadResultRelease(results);
}

}  // namespace

// Builds the path from workspace_, which must be set first. A missing file is only logged: the
// path is returned all the same and Vad::Create decides the outcome.
std::string AudioEngine::GetAudioEngineCfgFile() {
  const std::string name = std::string("ol_") + kCeiCfgRelativePath;
  const std::string path = Path::Combine(workspace_, name);
  if (!File::IsExistence(path.c_str())) {
    logsdk::Log::w(kTag, __LINE__, "[%p] check config file failed: %s", owner_id_, path.c_str());
  }
  return path;
}

// Uses vad_ without a check, so the caller must hold vad_mutex_ and have found the detector
// present.
int AudioEngine::SetVadParam(const char* name, const std::string& value, int max_len) {
  return vad_->SetParameter(name, value.c_str(), max_len);
}

// Makes the detector, then gives it its listener, debug settings and default timeouts; no round is
// started. Failures of the debug settings and of the front timeout are logged, while the result of
// the tail timeout is returned.
int AudioEngine::HandleVadCmdCreate(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ != nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] VAD has created.", owner_id_);
    return kAudioEngineVadState;
  }
  if (conv_engine_ == nullptr) return kUninitialized;
  const ConvConfig& config = conv_engine_->GetConvConfig();
  // Must come before the next line, which joins this path with the name of the configuration file.
  workspace_ = config.GetWorkspace();
  cfg_file_ = GetAudioEngineCfgFile();
  const std::string debug_path = config.GetDebugPath();
  const bool save = config.GetEnableSaveWaves();
  const bool kws_duplex = config.GetConvMode() == kModeMixKwsDuplex;

  vad_ = Vad::Create(cfg_file_.c_str(), workspace_.c_str(), kws_duplex, "default");
  if (vad_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] VAD create failed.", owner_id_);
    // The usual cause a host can act on: a model file the workspace lacks.
    std::string missing;
    // Both files are tested so that the host hears about them together. A workspace /w that lacks
    // both gives "/w/ol_vad/ol_vad.cfg and /w/ol_vad.bin"; if both can be read, the text stays
    // empty and the cause names the workspace instead.
    for (const char* name : {"ol_vad/ol_vad.cfg", "ol_vad.bin"}) {
      const std::string path = workspace_ + "/" + name;
      if (!File::IsReadable(path.c_str())) missing += (missing.empty() ? "" : " and ") + path;
    }
    conv_engine_->NoteFailureCause(
        missing.empty() ? "the voice detector could not be made from the workspace " + workspace_
                        : "the voice detector's model file " + missing + " cannot be read");
    return kAudioEngineVadCreateFailed;
  }
  // Set before the listener is handed over, so that a callback finds its engine.
  vad_listener_.SetAudioEngine(this);
  vad_->SetListener(&vad_listener_);

  if (save && !debug_path.empty()) {
    if (VadOk(SetVadParam("vad_param_is_input_debug_enable", "true", kFlagMaxLen))) {
      logsdk::Log::i(kTag, __LINE__, "[%p] set vad_param_is_input_debug_enable (true) success.",
                     owner_id_);
    } else {
      logsdk::Log::e(kTag, __LINE__, "[%p] set vad_param_is_input_debug_enable (true) failed.",
                     owner_id_);
    }
    // Made before the path is set below. VadStartLocked later adds a subdirectory per round under
    // the same path.
    Directory::Create2(debug_path.c_str());
    if (VadOk(SetVadParam("vad_param_debug_path", debug_path, kPathMaxLen))) {
      logsdk::Log::i(kTag, __LINE__, "[%p] set vad_param_debug_path (%s) success.", owner_id_,
                     debug_path.c_str());
    } else {
      logsdk::Log::e(kTag, __LINE__, "[%p] set vad_param_debug_path (%s) failed.", owner_id_,
                     debug_path.c_str());
    }
  } else if (VadOk(SetVadParam("vad_param_is_input_debug_enable", "false", kFlagMaxLen))) {
    logsdk::Log::i(kTag, __LINE__, "[%p] set vad_param_is_input_debug_enable (false) success.",
                   owner_id_);
  } else {
    logsdk::Log::e(kTag, __LINE__, "[%p] set vad_param_is_input_debug_enable (false) failed.",
                   owner_id_);
  }

  // The same long default serves both ends of speech. VadStartLocked can leave a timeout
  // untouched, and then the last value set stays in force, which before the first round is this
  // one.
  const std::string timeout = TextUtils::to_string<int>(kDefaultVadTimeout4H);
  if (VadOk(SetVadParam("vad_param_front_timeout_interval", timeout, kFlagMaxLen))) {
    logsdk::Log::i(kTag, __LINE__, "[%p] set vad_param_front_timeout_interval (%d) success.",
                   owner_id_, kDefaultVadTimeout4H);
  } else {
    logsdk::Log::e(kTag, __LINE__, "[%p] set vad_param_front_timeout_interval (%d) failed.",
                   owner_id_, kDefaultVadTimeout4H);
  }
  const int tail = SetVadParam("vad_param_tail_timeout_interval", timeout, kFlagMaxLen);
  if (VadOk(tail)) {
    logsdk::Log::i(kTag, __LINE__, "[%p] set vad_param_tail_timeout_interval (%d) success.",
                   owner_id_, kDefaultVadTimeout4H);
    return 0;
  }
  logsdk::Log::e(kTag, __LINE__, "[%p] set vad_param_tail_timeout_interval (%d) failed.", owner_id_,
                 kDefaultVadTimeout4H);
  return tail;
}

// Releases the detector and what hangs on it, under vad_mutex_ so that no frame is being processed
// meanwhile.
int AudioEngine::HandleVadCmdDestroy(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] VAD has destroyed.", owner_id_);
    return kAudioEngineVadState;
  }
  // The list goes back while the detector still exists, as the release is one of its methods. Here
  // an empty list is given back too, since no later call will reuse it.
  if (vad_result_ != nullptr) vad_->VadResultRelease(&vad_result_);
  const int ret = Vad::Destroy(&vad_);
  vad_ = nullptr;
  // A round left marked as running would make VadStartLocked skip the first start of a newly
  // created detector.
  vad_running_ = false;
  return ret == kVadSuccess ? 0 : ret;
}

int AudioEngine::HandleVadCmdStart(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(vad_mutex_);
  return VadStartLocked();
}

// Sets up and starts a round. The caller must hold vad_mutex_, which std::mutex does not let one
// thread take twice, so the lock is left to HandleVadCmdStart.
int AudioEngine::VadStartLocked() {
  if (vad_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] VAD has destroyed.", owner_id_);
    return kAudioEngineVadState;
  }
  // A repeated start succeeds without touching the settings of the running round; to apply new
  // ones the round must be stopped first, as VadRestart does.
  if (vad_running_) {
    logsdk::Log::d(kTag, __LINE__, "[%p] VAD round already running, nothing to start.", owner_id_);
    return 0;
  }
  if (conv_engine_ == nullptr) return kUninitialized;
  const ConvConfig& config = conv_engine_->GetConvConfig();
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy();
  // Read once so that the front and tail choices below rest on the same state. Without a policy
  // the dialog counts as silent.
  const int speech = policy ? policy->conv_speech_state.load() : kSpeechSilent;
  const bool kws_duplex = config.GetConvMode() == kModeMixKwsDuplex;

  // Front and tail timeouts of the round (ms); 0 leaves the parameter as it was.
  int front = kDefaultVadTimeout4H;
  int tail = kDefaultVadTimeout4H;
  const char* detect_end = "false";
  // In keyword duplex the speech state picks the limits. Awake with a front timeout of 5000 gives
  // front 5000, tail untouched and no end detection; silent with an asleep tail of 800 gives the
  // default front, tail 800 and end detection on. Other states keep the default front and leave
  // the tail alone. Outside this mode both use the default and end detection is off.
  if (kws_duplex) {
    tail = 0;
    if (speech == kSpeechKwsAwake || speech == kSpeechKwsAwakeNew) {
      front = config.GetVadAwakeFrontTimeout() >= 1 ? config.GetVadAwakeFrontTimeout() : 0;
    } else if (speech == kSpeechSilent) {
      detect_end = "true";
      tail = config.GetVadAsleepTailTimeout() >= 1 ? config.GetVadAsleepTailTimeout() : 0;
    }
  }
  (void)SetVadParam("vad_param_is_detect_start", "true", kFlagMaxLen);
  (void)SetVadParam("vad_param_is_detect_end", detect_end, kFlagMaxLen);
  (void)SetVadParam("vad_param_work_stage", "asleep", kFlagMaxLen);

  const std::string speech_name = policy ? policy->GetSpeechState(-1) : std::string("Unknown");
  // The texts are used as format strings: the kws pair takes pointer, number and state name, the
  // plain pair just pointer and number. A text put in the wrong field would read an argument that
  // was not passed.
  struct Timeout {
    const char* name;
    int value;
    const char* kws_ok;  // the keyword-duplex lines name the speech state
    const char* kws_failed;
    const char* ok;
    const char* failed;
  };
  const Timeout timeouts[] = {
      {"vad_param_front_timeout_interval", front,
       "[%p] set vad_param_front_timeout_interval (%dms) success when %s",
       "[%p] set vad_param_front_timeout_interval (%dms) failed when %s.",
       "[%p] set vad_param_front_timeout_interval (%dms) success.",
       "[%p] set vad_param_front_timeout_interval (%dms) failed."},
      {"vad_param_tail_timeout_interval", tail,
       "[%p] set vad_param_tail_timeout_interval (%dms) success when %s.",
       "[%p] set vad_param_tail_timeout_interval (%dms) failed when %s.",
       "[%p] set vad_param_tail_timeout_interval (%dms) success.",
       "[%p] set vad_param_tail_timeout_interval (%dms) failed."},
  };
  for (const Timeout& t : timeouts) {
    // Skips a timeout set to 0 above, so the detector keeps its earlier value instead of receiving
    // a zero.
    if (t.value < 1) continue;
    const bool ok = VadOk(SetVadParam(t.name, TextUtils::to_string<int>(t.value), kFlagMaxLen));
    if (kws_duplex) {
      if (ok) {
        logsdk::Log::i(kTag, __LINE__, t.kws_ok, owner_id_, t.value, speech_name.c_str());
      } else {
        logsdk::Log::e(kTag, __LINE__, t.kws_failed, owner_id_, t.value, speech_name.c_str());
      }
    } else if (ok) {
      // Every turn restarts the detector: its settings are debug output.
      logsdk::Log::d(kTag, __LINE__, t.ok, owner_id_, t.value);
    } else {
      logsdk::Log::e(kTag, __LINE__, t.failed, owner_id_, t.value);
    }
  }

  // The local task id stands in a directory name: only safe characters.
  const std::string round_name = TimeUtils::GetDateTime(TimeUtils::kCompactDateTime) + "_" +
                                 SanitizeFileId(config.GetLocalTaskId());
  const std::string debug_path = config.GetDebugPath();
  if (config.GetEnableSaveWaves() && !debug_path.empty()) {
    // The detector is given the round name and not this path, so the directory must use the same
    // name and exist before Start.
    const std::string round_dir = debug_path + "/" + round_name;
    Directory::Create2(round_dir.c_str());
    logsdk::Log::d(kTag, __LINE__, "[%p] create debug dir in HandleVadCmdStart: %s", owner_id_,
                   round_dir.c_str());
  }
  // Set before Start, so that results arriving as soon as the round begins already carry its name.
  vad_listener_.SetRoundName(round_name);
  const int ret = vad_->Start(round_name.c_str());
  // The round counts as running only after success. A failed start can therefore be tried again,
  // and a stop after it has nothing to do.
  if (ret == kVadSuccess) {
    vad_running_ = true;
    logsdk::Log::d(kTag, __LINE__, "[%p] VAD start finish.", owner_id_);
    return 0;
  }
  return ret;
}

// Ends the round and hands back its last results. It is harmless to call without a round, which
// VadRestart relies on.
int AudioEngine::HandleVadCmdStop(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] VAD has destroyed.", owner_id_);
    return kAudioEngineVadState;
  }
  // A restart before the first round, or a stop after a failed start: no round to end.
  if (!vad_running_) {
    logsdk::Log::d(kTag, __LINE__, "[%p] VAD not running, nothing to stop.", owner_id_);
    return 0;
  }
  // The flag covers the final results and Stop itself. It is cleared below even when Stop fails,
  // so the next round does not begin marked as stopping.
  vad_->SetStoppingFlag(true);
  vad_->FinishDetection(&vad_result_);
  ReleaseResults(vad_, &vad_result_);
  const int ret = vad_->Stop();
  // Cleared before the result is looked at: after a failed Stop a new start is still let through.
  vad_running_ = false;
  vad_->SetStoppingFlag(false);
  if (ret == kVadSuccess) {
    logsdk::Log::d(kTag, __LINE__, "[%p] VAD stop finish.", owner_id_);
    return 0;
  }
  return ret;
}

// Converts a frame of bytes to 16-bit samples and runs the detector on it. The lock keeps a stop
// or destroy from pulling the detector away in the middle of a frame.
int AudioEngine::HandleVadCmdUpdateData(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] VAD has destroyed.", owner_id_);
    return kAudioEngineVadState;
  }
  // An empty frame is a success, so callers need not filter them out.
  if (msg.len < 1 || msg.data == nullptr) return 0;
  if (conv_engine_ != nullptr) {
    if (std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy()) {
      AppendPolicyDump(*policy, policy->to_vad_dump, msg.data, msg.len);
    }
  }
  // Whole samples only: 641 bytes give 320 samples and the odd byte is left out, and a single byte
  // gives none and ends here.
  const int count = msg.len / 2;
  if (count < 1) return 0;
  // Scratch kept between frames: the audio path allocates only when a frame grows.
  if (vad_samples_.size() < static_cast<size_t>(count)) vad_samples_.resize(count);
  DataUtils::ByteArrayToShortArray(static_cast<const char*>(msg.data), count * 2,
                                   vad_samples_.data());
  const int ret = vad_->UpdateData(vad_samples_.data(), static_cast<size_t>(count), &vad_result_);
  ReleaseResults(vad_, &vad_result_);
  return ret == kVadSuccess ? 0 : ret;
}

// Without a detector the answer is false, so an unforced VadRestart is skipped and returns 0.
bool AudioEngine::HandleVadCmdNeedRestart(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(vad_mutex_);
  if (vad_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] VAD has destroyed.", owner_id_);
    return false;
  }
  return vad_->NeedRestart();
}

// Holds api_mutex_ across stop and start, so StopVad cannot slip in between. vad_mutex_ is free
// for a moment there, and a frame may still arrive. The stop has to come first, because a start
// during a running round does nothing.
int AudioEngine::VadRestart(bool force) {
  std::lock_guard<std::mutex> lock(api_mutex_);
  EasyMessage msg;
  // With force set the detector is not asked at all.
  if (!force && !HandleVadCmdNeedRestart(msg)) {
    logsdk::Log::d(kTag, __LINE__, "[%p] skip VAD restart.", owner_id_);
    return 0;
  }
  (void)HandleVadCmdStop(msg);
  return HandleVadCmdStart(msg);
}

// Goes through api_mutex_ and then vad_mutex_, the order VadRestart uses as well.
int AudioEngine::StopVad() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  EasyMessage msg;
  return HandleVadCmdStop(msg);
}

}  // namespace convsdk
