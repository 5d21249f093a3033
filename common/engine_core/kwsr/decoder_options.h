#ifndef COMMON_ENGINE_CORE_KWSR_DECODER_OPTIONS_H_
#define COMMON_ENGINE_CORE_KWSR_DECODER_OPTIONS_H_

#include <climits>
#include <string>

#include "common/engine_core/base/options_itf.h"

namespace quor {

// Option prefixes of the keyword recognizer's option file.
constexpr char kKwsrRecognizerPrefix[] = "KwsrRecognizer::";
constexpr char kCtcWinDecoderPrefix[] = "CtcWinDecoder::";
constexpr char kCtcPrefixDecoderPrefix[] = "CtcPrefixDecoder::";

// Options of the WFST keyword decoder (registered under "KwsrRecognizer::"). Frame counts are
// feature frames; times in seconds.
struct WfstDecoderOptions {
  float acoustic_scale = 0.1f;
  float global_beam = 100.0f;
  float gbg_beam = 100.0f;
  int num_history_frames = 300;
  int tany_speech_beg_offset = 0;
  int hash_table_size = 1024;  // >= 1
  float hash_ratio = 2.0f;     // > 0
  int token_pool_realloc = 1024;  // >= 1
  int min_active = 0;             // >= 0
  int max_active = INT_MAX;       // >= 1
  int max_gbg_active = -1;
  int wuw_head_sil_frm_num = 0;
  int wuw_head_frm_num_do_sil_det = 0;
  int fast_wuw_tail_sil_frm_num = 0;
  int fast_wuw_tail_frm_num_do_sil_det = 0;
  float tail_sil_beam = 5.0f;
  float def_wuw_thresh1_by_avg_ofs = 0.0f;
  float def_wuw_thresh2_by_avg_ofs = 0.0f;
  float kws_recover_time = 6.0f;  // >= 0
  // Copied from the recognizer options by KwsrRecognizerOptions::Transfer; not registered.
  bool kws_mode = false;
  bool debug_mode = false;
  std::string am_score_file;
  std::string pdf_threshold_file;

  // Registers every option as `prefix` + its name; `model_dir` is not used. The registry
  // keeps pointers to these fields.
  void Register(OptionsItf* registry, const std::string& model_dir, const std::string& prefix);
  // False, after one Warning naming the option, when a value would break the decoder.
  bool Validate() const;
};

// Options of the CTC window decoder ("CtcWinDecoder::").
struct CtcWinDecoderOptions {
  bool ctc_print_score = false;
  int ctc_frame_len = 50;   // frames of score history, 1 .. 200
  int ctc_shift_frame = 10;  // >= 1
  // The most frames between the posterior peaks of two consecutive tokens of an alignment, as
  // the prefix decoder's option of the same name; an alignment further apart is not the
  // keyword. The default bounds nothing inside a window of up to 100 frames.
  int ctc_max_seg_interval_frms = 100;
  // Except after a word every phone of which peaks at least this high (a word said clearly, then
  // a pause: "hey, ..."); negative: no exception. At most 1.
  float ctc_word_alone_peak = -1.0f;
  bool kws_mode = false;
  bool debug_mode = false;
  std::string am_score_file;
  std::string pdf_threshold_file;

  void Register(OptionsItf* registry, const std::string& model_dir, const std::string& prefix);
  bool Validate() const;
};

// Options of the CTC prefix decoder ("CtcPrefixDecoder::").
struct CtcPrefixDecoderOptions {
  bool ctc_print_score = false;
  int ctc_prefix_score_beam = 5;  // >= 1
  int ctc_prefix_path_beam = 10;  // >= 1
  int ctc_max_seg_interval_frms = 100;
  bool ctc_prefix_use_filter = false;
  bool kws_mode = false;
  bool debug_mode = false;
  std::string am_score_file;
  std::string pdf_threshold_file;

  void Register(OptionsItf* registry, const std::string& model_dir, const std::string& prefix);
  bool Validate() const;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_DECODER_OPTIONS_H_
