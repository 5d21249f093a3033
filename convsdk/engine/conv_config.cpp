/*
 * Copies the connect configuration, gives locked access to its ids and derives the reference frame
 * length and the mode text. The ids can change while other threads read them, so every access to
 * them here goes through ids_mutex_, and the getters return copies that stay valid after the lock
 * is released. The other fields are copied and read without a lock, which relies on their being
 * filled before the engine threads start.
 */
#include "convsdk/engine/conv_config.h"

#include <climits>
#include <utility>

#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {
const char* const kTag = "ConvConfig";
}  // namespace

ConvConfig::ConvConfig(void* owner) : owner_(owner) {}

ConvConfig::ConvConfig(const ConvConfig& other) { *this = other; }

// The ids travel through local strings, so the two mutexes are never held together: a = b on one
// thread and b = a on another cannot deadlock. The list is written by hand because a std::mutex
// member cannot be copied; a new field has to be added here, and the copy constructor then
// follows, since it assigns through this operator.
ConvConfig& ConvConfig::operator=(const ConvConfig& other) {
  if (this == &other) return *this;
  std::string dialog_id;
  std::string session_id;
  std::string local_task_id;
  {
    std::lock_guard<std::mutex> lock(other.ids_mutex_);
    dialog_id = other.dialog_id_;
    session_id = other.session_id_;
    local_task_id = other.local_task_id_;
  }
  qsp_config = other.qsp_config;
  workspace_ = other.workspace_;
  debug_path_ = other.debug_path_;
  save_log_ = other.save_log_;
  save_wav_ = other.save_wav_;
  log_file_size_mb_ = other.log_file_size_mb_;
  log_file_count_ = other.log_file_count_;
  audio_save_size_mb_ = other.audio_save_size_mb_;
  log_level_ = other.log_level_;
  init_timeout_s_ = other.init_timeout_s_;
  recv_timeout_ms_ = other.recv_timeout_ms_;
  mode_ = other.mode_;
  chain_mode_ = other.chain_mode_;
  mode_given_ = other.mode_given_;
  aec_enabled_ = other.aec_enabled_;
  external_aec_enabled_ = other.external_aec_enabled_;
  vad_enabled_ = other.vad_enabled_;
  external_vad_enabled_ = other.external_vad_enabled_;
  kws_enabled_ = other.kws_enabled_;
  external_kws_enabled_ = other.external_kws_enabled_;
  frame_len_ = other.frame_len_;
  mic_ringbuf_size_ = other.mic_ringbuf_size_;
  aec_apply_scale_ms_ = other.aec_apply_scale_ms_;
  aec_callback_frame_ms_ = other.aec_callback_frame_ms_;
  ping_interval_ms_ = other.ping_interval_ms_;
  heart_beat_interval_ms_ = other.heart_beat_interval_ms_;
  channel_select_ = other.channel_select_;
  kws_word_list_ = other.kws_word_list_;
  independent_kws_mode_ = other.independent_kws_mode_;
  vad_asleep_tail_timeout_ms_ = other.vad_asleep_tail_timeout_ms_;
  vad_awake_front_timeout_ms_ = other.vad_awake_front_timeout_ms_;
  sound_level_events_ = other.sound_level_events_;
  owner_ = other.owner_;
  std::lock_guard<std::mutex> lock(ids_mutex_);
  dialog_id_ = std::move(dialog_id);
  session_id_ = std::move(session_id);
  local_task_id_ = std::move(local_task_id);
  return *this;
}

std::string ConvConfig::GetDialogId() const {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  return dialog_id_;
}

void ConvConfig::SetDialogId(std::string dialog_id) {
  // Logged before the move below, which leaves the argument's content unspecified, and before the
  // lock, so that readers do not wait for the log.
  logsdk::Log::i(kTag, __LINE__, "[%p] Update current dialog_id: %s", owner_,
                 ShortText(dialog_id).c_str());
  std::lock_guard<std::mutex> lock(ids_mutex_);
  dialog_id_ = std::move(dialog_id);
}

std::string ConvConfig::GetSessionId() const {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  return session_id_;
}

void ConvConfig::SetSessionId(std::string session_id) {
  logsdk::Log::i(kTag, __LINE__, "[%p] Update current session_id: %s", owner_,
                 ShortText(session_id).c_str());
  std::lock_guard<std::mutex> lock(ids_mutex_);
  session_id_ = std::move(session_id);
}

std::string ConvConfig::GetLocalTaskId() const {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  return local_task_id_;
}

// With the default 320 samples, 16000 Hz in and 48000 Hz out this gives 320 * 48000 / 16000 = 960.
// A rate below 1 is replaced first, which also keeps the division from meeting a zero. Fractions
// are cut off, not rounded.
int ConvConfig::GetRefFrameLen() const {
  const int in_rate = qsp_config.GetSampleRate();
  const int out_rate = qsp_config.GetOutSampleRate();
  const int64_t in = in_rate >= 1 ? in_rate : kDefaultInSampleRate;
  const int64_t out = out_rate >= 1 ? out_rate : kDefaultOutSampleRate;
  // 64-bit so that large host-given rates cannot overflow.
  const int64_t len = static_cast<int64_t>(frame_len_) * out / in;
  if (len > INT_MAX) return INT_MAX;
  if (len < 0) return 0;
  return static_cast<int>(len);
}

std::string ConvConfig::GetConvModeString(int mode) const {
  return GetConvModeText(mode < 0 ? static_cast<int>(mode_) : mode);
}

}  // namespace convsdk
