/*
 * Binds a keyword recognizer's settings to a registry and prepares them for the decoders. Register
 * hands out pointers to the fields, so the record must stay in place while the registry fills it.
 * FixPath turns file names into paths and trims silence counts, and Transfer copies shared
 * settings into the three decoder records. Transfer has to follow FixPath, or the records get file
 * names without the base directory. Validate changes nothing and only reports.
 */
#include "common/engine_core/kwsr/kwsr_recognizer_options.h"

#include <cfloat>
#include <climits>

#include "common/engine_core/kwsr/kwsr_constants.h"
#include "common/engine_core/kwsr/option_check.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace quor {

namespace {

const char kSource[] = "common/engine_core/kwsr/kwsr_recognizer_options";

// A silence count longer than its detection window is lowered to the window.
void LowerToWindow(int window, int* count, const char* window_name, const char* count_name) {
  // A count equal to the window passes without a Warning. With a window of 20, a count of 30
  // becomes 20, while 15 stays.
  if (window >= *count) return;
  convsdk::logsdk::LogMessage("Warning", "FixPath", kSource, __LINE__)
      << window_name << " < " << count_name << "," << " set to be same";
  *count = window;
}

}  // namespace

void KwsrRecognizerOptions::Register(OptionsItf* registry, const std::string& model_dir,
                                     const std::string& prefix) {
  // The generic `field` keeps each pointer's own type, so one lambda serves the bool, int, float
  // and string options.
  auto reg = [&](const char* name, auto* field, const char* help) {
    registry->Register(prefix + name, field, help);
  };
  reg("reset_frames", &reset_frames, "Keyword spotter reset interval(frames)");
  reg("log_file", &log_file, "Decoder log file name.");
  reg("debug_mode", &debug_mode, "debug mode (default=false)");
  reg("dump_feat_mode", &dump_feat_mode, "dump kaldi feats (default=false)");
  reg("lexicon_file", &lexicon_file, "Decoder decoding lexicon file name.");
  reg("phone_table_file", &phone_table_file, "phone table file name.");
  reg("fillers_file", &fillers_file, "Decoding graph fillers description file.");
  reg("build_graph_acoustic_scale", &build_graph_acoustic_scale,
      "acoustic scale in graph building (default=0.1)");
  reg("sil_am_boost", &sil_am_boost, "sil am boost in graph building (default=0.0)");
  reg("sil_lm_boost", &sil_lm_boost, "sil lm boost in graph building (default=0.0)");
  reg("am_file", &am_file, "acoustic model file prefix - final(.mdl,.tree)");
  reg("am_nn_file", &am_nn_file, "Decoder observation model file name");
  reg("am_nn_format", &am_nn_format, "Decoder observation model file format");
  reg("am_nn_quant", &am_nn_quant, "Quantization mode: 16bit/32bit (default=32bit)");
  reg("am_use_logsoftmax", &am_use_logsoftmax,
      "acoustic model last layer use logsoftmax or not (default=true)");
  reg("input_batch_size", &input_batch_size, "am input batch size (default=8)");
  reg("output_batch_size", &output_batch_size, "am output batch size (default=8)");
  reg("lazy_evaluation", &lazy_evaluation, "turn on am lazy-evaluation (default=false)");
  reg("decoder_type", &decoder_type, "decoder_type: wfst/ctc-win/ctc-prefix (default=wfst)");
  reg("am_score_file", &am_score_file, "file used to print am score for debug purpose");
  reg("kws_mode", &kws_mode, "use kws (default=false)");
  reg("am_phones_exc", &am_phones_exc, "exclusive am phones (e.g. W_*)");
  reg("use_cc", &use_cc, "use confidence classifier. (default=false)");
  reg("cc_model", &cc_model, "classifier model.");
  reg("cc_nn_quant", &cc_nn_quant, "classifier quantization.");
  reg("fillers_cdphone_ext", &fillers_cdphone_ext,
      "fillers cdphone extend option, support SILCONTEXT_HYP_EXT, APPROX_CDPHONE_EXT and "
      "FULLCONTEXT_EXT.");
  reg("keyword_cdphone_ext_opt", &keyword_cdphone_ext_opt,
      "keyword cdphone extend option, support SILCONTEXT_HYP_EXT, APPROX_CDPHONE_EXT and "
      "FULLCONTEXT_EXT.");
  reg("default_wuw_threshold1", &default_wuw_threshold1,
      "set dynamic kws threshold p1 within kwsr.cfg");
  reg("default_wuw_threshold2", &default_wuw_threshold2,
      "set dynamic kws threshold p2 within kwsr.cfg");
  reg("default_endtime_offset", &default_endtime_offset,
      "end-time offset in seconds for keywords without one (CTC decoders)");
  reg("pdfid_threshold1_file", &pdfid_threshold1_file, "file for the every pdfid's threshold1");
  reg("state_two", &state_two, "whether rec is state two");
  reg("feat_left_margin", &feat_left_margin, "feature left margin");
  reg("ctc_win_decoder", &ctc_win_decoder, "ctc_win_decoder");
  reg("mdl_version", &mdl_version, "model version");
  // The decoder records use fixed prefixes, so a different `prefix` from the caller moves only the
  // options above. When the caller passes the recognizer prefix, the WFST options share its names,
  // so a new option must not reuse one from either set.
  wfst_opts.Register(registry, model_dir, kKwsrRecognizerPrefix);
  ctc_win_opts.Register(registry, model_dir, kCtcWinDecoderPrefix);
  ctc_prefix_opts.Register(registry, model_dir, kCtcPrefixDecoderPrefix);
}

// Meant to run once per loaded record: a second call would pass joined paths to Combine again and
// clear cc_model, whose prefix the first call removed.
void KwsrRecognizerOptions::FixPath(const std::string& base) {
  for (std::string* path : {&phone_table_file, &fillers_file, &am_score_file, &am_file,
                            &am_nn_file, &log_file, &lexicon_file}) {
    *path = convsdk::Path::Combine(base, *path);
  }
  // An unset name has to stay empty, because ReadPdfThresholdFile takes an empty path as "no
  // table" and tries to open anything else.
  if (!pdfid_threshold1_file.empty()) {
    pdfid_threshold1_file = convsdk::Path::Combine(base, pdfid_threshold1_file);
  }
  LowerToWindow(wfst_opts.wuw_head_frm_num_do_sil_det, &wfst_opts.wuw_head_sil_frm_num,
                "wuw_head_frm_num_do_sil_det", "wuw_head_sil_frm_num");
  LowerToWindow(wfst_opts.fast_wuw_tail_frm_num_do_sil_det, &wfst_opts.fast_wuw_tail_sil_frm_num,
                "fast_wuw_tail_frm_num_do_sil_det", "fast_wuw_tail_sil_frm_num");
  const std::string scp = kCCScpPrefix;
  // An empty or shorter cc_model simply compares unequal and is cleared below. "scp:cc.list"
  // leaves "cc.list" to be joined to the base.
  if (cc_model.compare(0, scp.size(), scp) == 0) {
    cc_model = convsdk::Path::Combine(base, cc_model.substr(scp.size()));
  } else {
    cc_model.clear();
  }
}

void KwsrRecognizerOptions::Transfer() {
  // Each record type must have these four members, the last under a different name than here.
  // Whatever a record held in them is overwritten, and later changes to this struct reach the
  // records only through another Transfer.
  auto copy = [this](auto& record) {
    record.kws_mode = kws_mode;
    record.debug_mode = debug_mode;
    record.am_score_file = am_score_file;
    record.pdf_threshold_file = pdfid_threshold1_file;
  };
  copy(wfst_opts);
  copy(ctc_win_opts);
  copy(ctc_prefix_opts);
}

bool KwsrRecognizerOptions::Validate() const {
  using option_check::InRange;
  const char* p = kKwsrRecognizerPrefix;
  // The chain stops at the first failure, so later options go unchecked. INT_MAX leaves only the
  // lower limit in force: a batch size of 0 fails, while a left margin of 0 passes.
  return InRange(p, "input_batch_size", input_batch_size, 1, INT_MAX, "at least 1") &&
         InRange(p, "output_batch_size", output_batch_size, 1, INT_MAX, "at least 1") &&
         InRange(p, "feat_left_margin", feat_left_margin, 0, INT_MAX, "at least 0") &&
         wfst_opts.Validate() && ctc_win_opts.Validate() && ctc_prefix_opts.Validate();
}

}  // namespace quor
