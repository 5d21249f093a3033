/*
 * Binds the tuning fields of the three keyword decoders to named options and checks the values
 * that came in. Each Register hands the registry a name made of prefix and option, the address of
 * a field and a help text; the field's initialiser stays in force until something writes through
 * that address. Validate therefore belongs after the options are read and before a decoder uses
 * them. The struct has to stay at its address for as long as the registry may write to it.
 * kws_mode, debug_mode and the two file paths are not registered here, so setting them is left to
 * other code.
 */
#include "common/engine_core/kwsr/decoder_options.h"

#include <cfloat>
#include <limits>

#include "common/engine_core/kwsr/option_check.h"

namespace quor {

using option_check::InRange;

// The defaults quoted in the help texts are plain strings; the values in force are the
// initialisers in the struct, so a changed default has to be edited in both places.
void WfstDecoderOptions::Register(OptionsItf* registry, const std::string& /*model_dir*/,
                                  const std::string& prefix) {
  registry->Register(prefix + "acoustic_scale", &acoustic_scale,
                     "acoustic scaling factor (default=0.1)");
  registry->Register(prefix + "global_beam", &global_beam,
                     "global pruning beam for token passing (default=100.0)");
  registry->Register(prefix + "gbg_beam", &gbg_beam,
                     "global pruning beam for token passing (default=100.0)");
  registry->Register(prefix + "num_history_frames", &num_history_frames,
                     "number of history frames (default=300)");
  registry->Register(prefix + "tany_speech_beg_offset", &tany_speech_beg_offset,
                     "manual tuning for estimation of begin time of tailing speech, for main "
                     "keyword oneshot");
  registry->Register(prefix + "hash_table_size", &hash_table_size,
                     "token set hash table size(default=1024)");
  registry->Register(prefix + "hash_ratio", &hash_ratio, "hash ratio(default=2.0)");
  registry->Register(prefix + "token_pool_realloc", &token_pool_realloc,
                     "realloc amount of token memory pool(default=1024)");
  registry->Register(prefix + "min_active", &min_active, "min active tokens (default=0)");
  registry->Register(prefix + "max_active", &max_active, "max active tokens (default=inf)");
  registry->Register(prefix + "max_gbg_active", &max_gbg_active, "max active tokens (default=inf)");
  registry->Register(prefix + "wuw_head_sil_frm_num", &wuw_head_sil_frm_num,
                     "num of sil frames before all wakeup word");
  registry->Register(prefix + "wuw_head_frm_num_do_sil_det", &wuw_head_frm_num_do_sil_det,
                     "num of frames to do sil detection before wakeup word");
  registry->Register(prefix + "fast_wuw_tail_sil_frm_num", &fast_wuw_tail_sil_frm_num,
                     "num of sil frames after fast wakeup word");
  registry->Register(prefix + "fast_wuw_tail_frm_num_do_sil_det", &fast_wuw_tail_frm_num_do_sil_det,
                     "num of frames to do sil detection after wakeup word");
  registry->Register(prefix + "tail_sil_beam", &tail_sil_beam, "sil beam for tailing sil");
  // The registered name ends in an underscore that the field lacks, and an option file has to
  // spell it that way; the same goes for the thresh2 offset below.
  registry->Register(prefix + "def_wuw_thresh1_by_avg_ofs_", &def_wuw_thresh1_by_avg_ofs,
                     "if thresh1 not set for customized wuw, thresh1 = avg(base_keywords) + offset");
  registry->Register(prefix + "def_wuw_thresh2_by_avg_ofs_", &def_wuw_thresh2_by_avg_ofs,
                     "if thresh2 not set for customized wuw, thresh2 = avg(base_keywords) + offset");
  registry->Register(prefix + "kws_recover_time", &kws_recover_time,
                     "wfst kws_recover_time, default=6s");
}

bool WfstDecoderOptions::Validate() const {
  const char* p = kKwsrRecognizerPrefix;
  // The checks are chained with &&, so the first value out of range ends the run and the later
  // ones are not looked at, which keeps it to one Warning per call. The bounds include both ends,
  // which is why "above 0" for hash_ratio is written as the smallest positive float: 0 fails,
  // 0.001 passes.
  return InRange(p, "hash_table_size", hash_table_size, 1, INT_MAX, "at least 1") &&
         InRange(p, "hash_ratio", hash_ratio, std::numeric_limits<float>::denorm_min(), FLT_MAX,
                 "above 0") &&
         InRange(p, "token_pool_realloc", token_pool_realloc, 1, INT_MAX, "at least 1") &&
         InRange(p, "min_active", min_active, 0, INT_MAX, "at least 0") &&
         InRange(p, "max_active", max_active, 1, INT_MAX, "at least 1") &&
         InRange(p, "kws_recover_time", kws_recover_time, 0.0f, FLT_MAX, "at least 0");
}

void CtcWinDecoderOptions::Register(OptionsItf* registry, const std::string& /*model_dir*/,
                                    const std::string& prefix) {
  registry->Register(prefix + "ctc_print_score", &ctc_print_score, "ctc_print_score");
  registry->Register(prefix + "ctc_frame_len", &ctc_frame_len, "ctc_frame_len");
  registry->Register(prefix + "ctc_shift_frame", &ctc_shift_frame, "ctc_shift_frame");
  registry->Register(prefix + "ctc_max_seg_interval_frms", &ctc_max_seg_interval_frms,
                     "ctc_max_seg_interval_frms");
  registry->Register(prefix + "ctc_word_alone_peak", &ctc_word_alone_peak, "ctc_word_alone_peak");
}

bool CtcWinDecoderOptions::Validate() const {
  const char* p = kCtcWinDecoderPrefix;
  // The defaults 50, 10, 100 and -1.0 pass. ctc_word_alone_peak has no practical lower limit
  // because a negative value is how its exception is switched off; the upper limit is the highest
  // value a probability can take, so 1.2 is refused.
  return InRange(p, "ctc_frame_len", ctc_frame_len, 1, 200, "1 to 200") &&
         InRange(p, "ctc_shift_frame", ctc_shift_frame, 1, INT_MAX, "at least 1") &&
         InRange(p, "ctc_max_seg_interval_frms", ctc_max_seg_interval_frms, 1, INT_MAX,
                 "at least 1") &&
         InRange(p, "ctc_word_alone_peak", ctc_word_alone_peak, -FLT_MAX, 1.0f, "at most 1");
}

// ctc_print_score and ctc_max_seg_interval_frms are also options of the window decoder; only the
// prefix keeps the two sets apart, so both structs can sit in one registry when their prefixes
// differ.
void CtcPrefixDecoderOptions::Register(OptionsItf* registry, const std::string& /*model_dir*/,
                                       const std::string& prefix) {
  registry->Register(prefix + "ctc_print_score", &ctc_print_score, "ctc_print_score");
  registry->Register(prefix + "ctc_prefix_score_beam", &ctc_prefix_score_beam,
                     "ctc_prefix_score_beam");
  registry->Register(prefix + "ctc_prefix_path_beam", &ctc_prefix_path_beam, "ctc_prefix_path_beam");
  registry->Register(prefix + "ctc_max_seg_interval_frms", &ctc_max_seg_interval_frms,
                     "ctc_max_seg_interval_frms");
  registry->Register(prefix + "ctc_prefix_use_filter", &ctc_prefix_use_filter,
                     "ctc_prefix_use_filter");
}

bool CtcPrefixDecoderOptions::Validate() const {
  const char* p = kCtcPrefixDecoderPrefix;
  return InRange(p, "ctc_prefix_score_beam", ctc_prefix_score_beam, 1, INT_MAX, "at least 1") &&
         InRange(p, "ctc_prefix_path_beam", ctc_prefix_path_beam, 1, INT_MAX, "at least 1");
}

}  // namespace quor
