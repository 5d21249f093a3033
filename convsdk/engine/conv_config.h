#ifndef CONVSDK_ENGINE_CONV_CONFIG_H_
#define CONVSDK_ENGINE_CONV_CONFIG_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/qsp_config.h"
#include "convsdk/utils/json_utils.h"

namespace convsdk {

// The engine half of the connect configuration: chain and interaction mode, workspace and
// debug paths, logging and debug-saving settings, timeouts, audio framing, which on-device
// modules (echo cancellation, voice activity detection, keyword spotting) run in this mode,
// the keyword parameters, channel selection, keep-alive intervals and the ids of the current
// dialog. Holds the service half (`qsp_config`), which reads the service keys of the same JSON.
//
// Thread-safety: filled by UpdateConvConfig on one thread before the engine threads start,
// read afterwards. The dialog id, session id and local task id, which the policies change
// during a dialog, are guarded by an internal mutex and may be read from any thread.
class ConvConfig {
 public:
  // Class defaults.
  static constexpr int kDefaultOutSampleRate = 48000;  // Hz, fallback of GetRefFrameLen
  static constexpr int kDefaultInSampleRate = 16000;   // Hz, fallback of GetRefFrameLen
  static constexpr int kDefaultInitTimeoutS = 4;
  static constexpr int kMaxInitTimeoutS = 60;  // "init_timeout" accepted from 0 up to this
  static constexpr int kDefaultRecvTimeoutMs = 2000;
  static constexpr int kMaxRecvTimeoutMs = 60000;  // "recv_timeout" accepted from 0 up to this
  static constexpr int kDefaultFrameLen = 320;           // 16-bit samples
  static constexpr int kMaxFrameLen = 160000;            // 10 s at 16 kHz
  static constexpr int kDefaultMicRingbufSize = 512000;  // bytes
  static constexpr int kDefaultLogFileSizeMb = 50;
  static constexpr int kDefaultLogFileCount = 5;
  static constexpr int kDefaultAudioSaveSizeMb = 100;
  static constexpr int kDefaultAecApplyScaleMs = 1000;
  static constexpr int kDefaultAecCallbackFrameMs = 10;

  // `owner` is printed as "[%p]" at the head of this configuration's log lines.
  explicit ConvConfig(void* owner);
  ConvConfig(const ConvConfig& other);
  ConvConfig& operator=(const ConvConfig& other);
  void CopyFrom(const ConvConfig& other) { *this = other; }

  // Reads the connect JSON `json_text` and settles the module decisions. A non-null `src`
  // with a workspace lends it first. A null text skips the reading and the final
  // adjustments; `new_local_task_id` renews the local task id. A text that is no JSON object
  // is logged and leaves every key unread. Returns 0, kInvalidMode (13) for a mode outside
  // 0..3, kUnsupportedMode (54) for a `word_list` that is not an array, or the service
  // configuration's non-zero code (54 for a missing url or credential). Whatever was read
  // before a failure stays.
  int UpdateConvConfig(ConvConfig* src, const char* json_text, bool new_local_task_id);

  // Why the last UpdateConvConfig refused the configuration, in words a person can act on
  // (empty when it did not).
  std::string Refusal() const { return refusal_.empty() ? qsp_config.Refusal() : refusal_; }

  QspConfig& GetQspConfig() { return qsp_config; }
  const QspConfig& GetQspConfig() const { return qsp_config; }

  std::string GetWorkspace() const { return workspace_; }
  std::string GetDebugPath() const { return debug_path_; }
  bool GetEnableSaveLogs() const { return save_log_; }
  bool GetEnableSaveWaves() const { return save_wav_; }
  int GetLogFileSize() const { return log_file_size_mb_; }  // MB
  int GetLogFileCount() const { return log_file_count_; }
  int GetSaveWavSize() const { return audio_save_size_mb_; }   // MB
  int GetLogLevel() const { return log_level_; }               // ConvLogLevel numbering
  int GetConvInitTimeout() const { return init_timeout_s_; }   // s
  int GetConvRecvTimeout() const { return recv_timeout_ms_; }  // ms
  ConvMode GetConvMode() const { return mode_; }
  ConvChainMode GetConvChainMode() const { return chain_mode_; }
  // True when a mode word was read (an integer mode leaves it as it was).
  bool GetModeSettingFlag() const { return mode_given_; }
  bool GetEnableAecModule() const { return aec_enabled_; }
  bool GetEnableExternalAecModule() const { return external_aec_enabled_; }
  bool GetEnableVadModule() const { return vad_enabled_; }
  bool GetEnableExternalVadModule() const { return external_vad_enabled_; }
  bool GetEnableKwsModule() const { return kws_enabled_; }
  bool GetEnableExternalKwsModule() const { return external_kws_enabled_; }
  int GetFrameLen() const { return frame_len_; }               // 16-bit samples, 1..kMaxFrameLen
  int GetMicRingbufSize() const { return mic_ringbuf_size_; }  // bytes
  int GetAecApplyScaleMs() const { return aec_apply_scale_ms_; }
  int GetAecCallbackFrameMs() const { return aec_callback_frame_ms_; }
  uint64_t GetPingIntervalMs() const { return ping_interval_ms_; }  // 0 = none
  uint64_t GetHeartBeatIntervalMs() const { return heart_beat_interval_ms_; }
  int GetChannelSelect() const { return channel_select_; }  // 0 first, 1 second, 2 stereo
  // Null, or an object whose member "word_list" is the array given.
  convjson::Value GetKwsWordList() const { return kws_word_list_; }
  bool GetEnableIndependentKwsMode() const { return independent_kws_mode_; }
  int GetVadAsleepTailTimeout() const { return vad_asleep_tail_timeout_ms_; }  // ms
  int GetVadAwakeFrontTimeout() const { return vad_awake_front_timeout_ms_; }  // ms
  // Whether the host takes sound-level events ("sound_level_events", true unless given
  // false): a host without a volume callback spares the callback thread a wake-up per read.
  bool GetSoundLevelEvents() const { return sound_level_events_; }

  std::string GetDialogId() const;
  void SetDialogId(std::string dialog_id);
  std::string GetSessionId() const;
  void SetSessionId(std::string session_id);
  std::string GetLocalTaskId() const;

  // Reference frame length in samples: inbound frame length x outbound rate / inbound rate
  // (rates from the service configuration, 16000 and 48000 when unset).
  int GetRefFrameLen() const;
  // "tap2talk", "duplex", "push2talk", "kws_duplex" or "unknown"; a negative `mode` means
  // this configuration's own.
  std::string GetConvModeString(int mode = -1) const;

  // The service configuration; read and written directly by the engine.
  QspConfig qsp_config;

 private:
  std::string refusal_;  // not copied with the configuration
  void ReadFixedKeys(const convjson::Value& root);
  void ReadIntegerKeys(const convjson::Value& root);
  int ApplyAecStrategy(const convjson::Value& root);
  void ApplyVadStrategy(const convjson::Value& root);
  void ApplyKwsStrategy(const convjson::Value& root);
  int ReadKeywordParams(const convjson::Value& root);
  void ApplyFinalAdjustments();

  std::string workspace_;
  std::string debug_path_;
  bool save_log_ = false;
  bool save_wav_ = false;
  int32_t log_file_size_mb_ = kDefaultLogFileSizeMb;
  int32_t log_file_count_ = kDefaultLogFileCount;
  int32_t audio_save_size_mb_ = kDefaultAudioSaveSizeMb;
  int32_t log_level_ = kLogLevelInfo;
  int32_t init_timeout_s_ = kDefaultInitTimeoutS;
  int32_t recv_timeout_ms_ = kDefaultRecvTimeoutMs;
  ConvMode mode_ = kModeMixDuplex;
  ConvChainMode chain_mode_ = kChainModeWebsocket;
  bool mode_given_ = false;
  bool aec_enabled_ = true;
  bool external_aec_enabled_ = false;
  bool vad_enabled_ = true;
  bool external_vad_enabled_ = false;
  bool kws_enabled_ = false;
  bool external_kws_enabled_ = false;
  int32_t frame_len_ = kDefaultFrameLen;
  int32_t mic_ringbuf_size_ = kDefaultMicRingbufSize;
  int32_t aec_apply_scale_ms_ = kDefaultAecApplyScaleMs;
  int32_t aec_callback_frame_ms_ = kDefaultAecCallbackFrameMs;
  uint64_t ping_interval_ms_ = 0;
  uint64_t heart_beat_interval_ms_ = 50000;
  int32_t channel_select_ = 2;
  convjson::Value kws_word_list_;
  bool independent_kws_mode_ = false;
  int32_t vad_asleep_tail_timeout_ms_ = 2000;
  int32_t vad_awake_front_timeout_ms_ = 5000;
  bool sound_level_events_ = true;
  void* owner_ = nullptr;

  mutable std::mutex ids_mutex_;
  std::string dialog_id_;      // guarded by ids_mutex_
  std::string session_id_;     // guarded by ids_mutex_
  std::string local_task_id_;  // guarded by ids_mutex_
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONV_CONFIG_H_
