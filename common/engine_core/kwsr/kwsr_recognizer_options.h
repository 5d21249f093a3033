#ifndef COMMON_ENGINE_CORE_KWSR_KWSR_RECOGNIZER_OPTIONS_H_
#define COMMON_ENGINE_CORE_KWSR_KWSR_RECOGNIZER_OPTIONS_H_

#include <string>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/kwsr/decoder_options.h"

namespace quor {

// Everything a keyword recognizer reads from its option file ("kwsr.cfg"): its own options
// (prefix "KwsrRecognizer::"), the three decoder records, and the two paths of a grammar that
// came with its own configuration. File options are relative to the resource directory (or
// name model-pack members) until FixPath. A plain value: copies are deep.
struct KwsrRecognizerOptions {
  WfstDecoderOptions wfst_opts;
  CtcWinDecoderOptions ctc_win_opts;
  CtcPrefixDecoderOptions ctc_prefix_opts;
  std::string config_path;   // a grammar's own configuration file
  std::string resource_dir;  // and its resource directory

  int reset_frames = 6000;
  std::string log_file;
  bool debug_mode = false;
  bool dump_feat_mode = false;
  std::string lexicon_file;
  std::string phone_table_file;
  std::string fillers_file;
  float build_graph_acoustic_scale = 0.1f;
  float sil_am_boost = 0.0f;
  float sil_lm_boost = 0.0f;
  std::string am_file;  // base of "<am_file>.tree" and "<am_file>.mdl"
  std::string am_nn_file;
  std::string am_nn_format;
  std::string am_nn_quant = "32bit";
  bool am_use_logsoftmax = true;
  int input_batch_size = 8;   // >= 1
  int output_batch_size = 8;  // >= 1 (0 would never let the decoding loop advance)
  bool lazy_evaluation = false;
  std::string decoder_type = "wfst";
  std::string am_score_file;
  bool kws_mode = false;  // off: the decoders search but report nothing
  std::string am_phones_exc;
  bool use_cc = false;
  std::string cc_model;
  std::string cc_nn_quant;
  std::string fillers_cdphone_ext;
  std::string keyword_cdphone_ext_opt;
  float default_wuw_threshold1 = 0.0f;
  float default_wuw_threshold2 = 0.0f;
  float default_endtime_offset = 0.0f;  // s, CTC decoders: keywords without their own
  std::string pdfid_threshold1_file;
  bool state_two = false;
  int feat_left_margin = 20;  // >= 0
  bool ctc_win_decoder = false;
  std::string mdl_version;

  // Registers the recognizer options under `prefix`, then the WFST decoder options under
  // "KwsrRecognizer::", the CTC window ones under "CtcWinDecoder::" and the CTC prefix ones
  // under "CtcPrefixDecoder::". `model_dir` is not used. The registry keeps pointers into this
  // record.
  void Register(OptionsItf* registry, const std::string& model_dir, const std::string& prefix);
  // Makes the file options paths below `base` (convsdk::Path::Combine; an empty base leaves
  // them as they are, naming pack members): phone table, fillers, am score, am, am nn, log and
  // lexicon files always, the pdf threshold file when set; "scp:<list>" in cc_model becomes
  // base joined with <list>, any other cc_model "". Lowers the head and tail silence counts to
  // their detection windows (with a Warning) where they exceed them.
  void FixPath(const std::string& base);
  // Copies kws_mode, debug_mode, am_score_file and pdfid_threshold1_file into the decoder
  // records.
  void Transfer();
  // False, after one Warning naming the option, when a value is out of its range (see the
  // comments above and in decoder_options.h); the recognizer then refuses to start.
  bool Validate() const;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_KWSR_RECOGNIZER_OPTIONS_H_
