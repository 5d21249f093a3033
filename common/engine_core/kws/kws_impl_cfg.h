#ifndef COMMON_ENGINE_CORE_KWS_KWS_IMPL_CFG_H_
#define COMMON_ENGINE_CORE_KWS_KWS_IMPL_CFG_H_

#include <atomic>
#include <mutex>
#include <string>

namespace vkssdk {

// Names of the settings, in table order; Set and Get accept the first kKwsParamSettable.
enum KwsParamKey : int {
  kws_param_start = 0,
  kws_param_is_input_debug_enable,
  kws_param_is_output_debug_enable,
  kws_param_debug_path,
  kws_param_is_process_parallel,
  kws_param_is_dynamic_thresh,
  kws_param_front_extend_frames,
  kws_param_tail_extend_frames,
  kws_param_max_cache_frames,
  kws_param_is_callback_enable,
  kws_param_audio_format,
  kws_param_audio_list_base_index,
  kws_param_bp_info,
  kws_param_is_cache_inside,
  kws_param_engine_version,
  kws_param_model_version,
  kws_param_use_main_grammar,
  kws_param_use_isolated_grammar,
  kws_param_use_custom_main_grammar,
  kws_param_use_custom_action_grammar,
  kws_param_encoder_type,
  kws_param_encoder_type_str,
  kws_param_encoder_bitrate,
  kws_param_encoder_complexity,
  kws_param_callback_period_ms,
  kws_param_callback_period_frames,
  kws_param_max_frames_per_callback,
  kws_param_max_bytes_per_callback,
  kws_param_end,
  kws_param_count,
};
constexpr int kKwsParamSettable = kws_param_end;
constexpr int kKwsParamNames = kws_param_count + 1;
constexpr int kKwsParamSlotBytes = 64;
extern const char KwsParamStr[kKwsParamNames][kKwsParamSlotBytes];

// The only audio format the service runs: 16 kHz 16-bit PCM.
constexpr int kKwsAudioFormat16k = 4;
constexpr int kKwsMaxCacheFramesLimit = 15000;

// Settings of the keyword service, from the "kws" member of a JSON file and from
// SetParameter. Numbers and flags are atomics (the worker threads read them while the
// caller sets them); texts are under their own mutex.
class KwsImplCfg {
 public:
  KwsImplCfg();
  void LoadDefault();
  // Reads the "kws" member of the JSON file `path`; an unreadable file changes nothing.
  // A value refused by Set marks the load as failed (see LoadFailed).
  void LoadConfig(const char* path);
  // 0, or -1 for a null name or value, a name outside the settable ones, or a refused
  // value (callback sizes, cache size, audio format). `length` is ignored.
  int Set(const char* name, const char* value, int length);
  // 0 (also when the text does not fit `length`: the buffer is then untouched), or -1.
  int Get(const char* name, char* value, int length) const;
  // The key index of `name` among the settable names, or -1.
  static int KeyIndex(const char* name);
  // True when the last LoadConfig met a value Set refused for the audio format.
  bool LoadFailed() const { return load_failed_; }

  std::string GetText(int key) const;
  void SetText(int key, const std::string& value);

  std::atomic<int> start{0};
  std::atomic<bool> is_input_debug_enable{false};
  std::atomic<bool> is_output_debug_enable{false};
  std::atomic<bool> is_process_parallel{false};
  std::atomic<bool> is_dynamic_thresh{false};
  std::atomic<int> front_extend_frames{10};
  std::atomic<int> tail_extend_frames{5};
  std::atomic<int> max_cache_frames{1000};
  std::atomic<bool> is_callback_enable{true};
  std::atomic<int> audio_format{kKwsAudioFormat16k};
  std::atomic<int> audio_list_base_index{0};
  std::atomic<bool> is_cache_inside{false};
  std::atomic<bool> use_main_grammar{true};
  std::atomic<bool> use_isolated_grammar{true};
  std::atomic<bool> use_custom_main_grammar{true};
  std::atomic<bool> use_custom_action_grammar{true};
  std::atomic<int> encoder_type{0};
  std::atomic<int> encoder_bitrate{16000};
  std::atomic<int> encoder_complexity{2};
  std::atomic<int> callback_period_ms{100};
  std::atomic<int> callback_period_frames{5};
  std::atomic<int> max_frames_per_callback{25};
  std::atomic<int> max_bytes_per_callback{16000};

 private:
  mutable std::mutex text_mutex_;
  std::string debug_path_;       // guarded by text_mutex_
  std::string bp_info_;          // guarded by text_mutex_
  std::string engine_version_;   // guarded by text_mutex_
  std::string model_version_;    // guarded by text_mutex_
  std::string encoder_type_str_; // guarded by text_mutex_
  bool load_failed_ = false;
};

}  // namespace vkssdk

#endif  // COMMON_ENGINE_CORE_KWS_KWS_IMPL_CFG_H_
