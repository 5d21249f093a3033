#ifndef COMMON_ENGINE_CORE_VAD_VADX_OPTIONS_H_
#define COMMON_ENGINE_CORE_VAD_VADX_OPTIONS_H_

#include <string>

#include "common/engine_core/base/options_itf.h"

namespace quor {

// The voice activity engine's options, registered as "<prefix>::<name>" (prefix "NNVAD").
struct VADXOptions {
  int sample_frequency = 8000;
  int detect_mode = 0;
  int snr_mode = 0;
  int max_end_silence_time = 800;
  int max_start_silence_time = 3000;
  bool voice_start_detec_flag = true;
  bool voice_end_detec_flag = true;
  int window_size = 300;
  int sil_2_speech_time_thres = 200;
  int speech_2_sil_time_thres = 150;
  float speech_2_noise_ratio = 1.0f;
  int do_time_extend = 1;
  int lookback_time_start_point = 120;
  int lookahead_time_end_point = 120;
  int max_single_segment_time = 60000;
  int detection_block_size = 1;
  bool new_api_mode = true;
  int nn_eval_block_size = 1;
  // Frames per network call. The option file names it "detection-block-size" or
  // "detection-block_size" (one option once '_' is read as '-'); see NNVad's constructor.
  int detection_block_size_decode = 1;
  float snr_threshold = -1000.0f;
  int noise_frame_number_for_snr = 200;
  float decibel_threshold = -100.0f;
  float speech_noise_thres = 0.0f;
  float start_point_speech_noise_thres = -100000.0f;
  bool vad_model_has_prior = true;
  std::string vad_model_path;
  std::string vad_model_format;
  float fe_prior_prob = 0.0001f;
  bool vad_debug = false;
  int sil_pdf_num = 1;
  int max_end_silence_time_thresh = 14400000;
  int max_end_silence_stage4 = 14400000;
  float total_frame_time_stage1 = 0.6f;
  float total_frame_time_stage2 = 0.7f;
  float max_single_segment_lookahead = 4000.0f;
  bool multi_thresh_mode = false;
  bool on_screen = false;
  float speech_noise_thres_low = -1.0f;
  float speech_noise_thres_high = 1.0f;
  bool output_frame_probs = false;
  std::string sil_pdf_ids;
  float max_penalty_factor = 0.0f;
  // Least RMS deviation (dB) of the frame levels from their 150 ms trailing mean over the
  // smoothing window for silence to turn to speech; 0 leaves the start to the votes alone.
  float start_level_modulation = 0.0f;

  void Register(OptionsItf* opts, const std::string& prefix);
  // Four names only: "speech-noise-thres", "max-end-silence-time", "max-start-silence-time",
  // "vad-model-has-prior". False (nothing stored) for any other name or an unconvertible value.
  bool SetParam(const char* name, const char* value);
  bool GetParam(const char* name, char** value) const;

  static bool ToFloat(const char* text, float* out);
  static bool ToInt(const char* text, int* out);
  static bool ToBool(const char* text, bool* out);
  static bool FloatToStr(float v, char** out);
  static bool IntToStr(int v, char** out);
  static bool BoolToStr(bool v, char** out);
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_VAD_VADX_OPTIONS_H_
