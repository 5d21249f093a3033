/*
 * Checks the recognizer's option set from registration to validation. A recording registry
 * captures what Register announces and compares it with a table of expected names, types, defaults
 * and help texts; the same table generates a config text that changes the options through the real
 * parser. Other tests cover how FixPath resolves paths and lowers silence counts, how Transfer
 * hands shared settings to the decoder option groups, and which values Validate rejects. The last
 * test runs the full order on the kit's config files: register, read, FixPath, Transfer, Validate.
 */
#include "common/engine_core/kwsr/kwsr_recognizer_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "support/conv_log_collector.h"

namespace {

using quor::KwsrRecognizerOptions;
using testing_support::ConvLogCollector;

// Records every registration: its order, type, default (as text) and help.
class RecordingRegistry : public quor::OptionsItf {
 public:
  struct Entry {
    std::string name;
    std::string type;
    std::string value;
    std::string help;
  };
  // The overloads copy the value behind the pointer at the time of the call and do not keep the
  // pointer. Registering a fresh options object therefore records defaults, and registering it
  // again after parsing records the parsed values.
  void Register(const std::string& name, bool* p, const std::string& doc) override {
    Add(name, "bool", *p ? "true" : "false", doc);
  }
  void Register(const std::string& name, int* p, const std::string& doc) override {
    Add(name, "int", std::to_string(*p), doc);
  }
  void Register(const std::string& name, unsigned int* p, const std::string& doc) override {
    Add(name, "uint", std::to_string(*p), doc);
  }
  void Register(const std::string& name, float* p, const std::string& doc) override {
    // A stream prints a float in its short form, so 0.1f becomes "0.1" as written in the table,
    // where std::to_string would give "0.100000".
    std::ostringstream os;
    os << *p;
    Add(name, "float", os.str(), doc);
  }
  void Register(const std::string& name, double* p, const std::string& doc) override {
    Add(name, "double", std::to_string(*p), doc);
  }
  void Register(const std::string& name, std::string* p, const std::string& doc) override {
    Add(name, "string", *p, doc);
  }
  std::vector<Entry> entries;

 private:
  void Add(const std::string& name, const char* type, const std::string& value,
           const std::string& help) {
    entries.push_back({name, type, value, help});
  }
};

// The expected registrations, in order, with defaults written as RecordingRegistry prints them.
// Order matters because the tests pair entries by index. The prefix is part of the name:
// ctc_print_score and ctc_max_seg_interval_frms each appear under both CTC decoders, and only the
// prefix tells them apart. A new option needs a row at its place in the registration order.
const RecordingRegistry::Entry kOptions[] = {
    {"KwsrRecognizer::reset_frames", "int", "6000", "Keyword spotter reset interval(frames)"},
    {"KwsrRecognizer::log_file", "string", "", "Decoder log file name."},
    {"KwsrRecognizer::debug_mode", "bool", "false", "debug mode (default=false)"},
    {"KwsrRecognizer::dump_feat_mode", "bool", "false", "dump kaldi feats (default=false)"},
    {"KwsrRecognizer::lexicon_file", "string", "", "Decoder decoding lexicon file name."},
    {"KwsrRecognizer::phone_table_file", "string", "", "phone table file name."},
    {"KwsrRecognizer::fillers_file", "string", "", "Decoding graph fillers description file."},
    {"KwsrRecognizer::build_graph_acoustic_scale", "float", "0.1", "acoustic scale in graph building (default=0.1)"},
    {"KwsrRecognizer::sil_am_boost", "float", "0", "sil am boost in graph building (default=0.0)"},
    {"KwsrRecognizer::sil_lm_boost", "float", "0", "sil lm boost in graph building (default=0.0)"},
    {"KwsrRecognizer::am_file", "string", "", "acoustic model file prefix - final(.mdl,.tree)"},
    {"KwsrRecognizer::am_nn_file", "string", "", "Decoder observation model file name"},
    {"KwsrRecognizer::am_nn_format", "string", "", "Decoder observation model file format"},
    {"KwsrRecognizer::am_nn_quant", "string", "32bit", "Quantization mode: 16bit/32bit (default=32bit)"},
    {"KwsrRecognizer::am_use_logsoftmax", "bool", "true", "acoustic model last layer use logsoftmax or not (default=true)"},
    {"KwsrRecognizer::input_batch_size", "int", "8", "am input batch size (default=8)"},
    {"KwsrRecognizer::output_batch_size", "int", "8", "am output batch size (default=8)"},
    {"KwsrRecognizer::lazy_evaluation", "bool", "false", "turn on am lazy-evaluation (default=false)"},
    {"KwsrRecognizer::decoder_type", "string", "wfst", "decoder_type: wfst/ctc-win/ctc-prefix (default=wfst)"},
    {"KwsrRecognizer::am_score_file", "string", "", "file used to print am score for debug purpose"},
    {"KwsrRecognizer::kws_mode", "bool", "false", "use kws (default=false)"},
    {"KwsrRecognizer::am_phones_exc", "string", "", "exclusive am phones (e.g. W_*)"},
    {"KwsrRecognizer::use_cc", "bool", "false", "use confidence classifier. (default=false)"},
    {"KwsrRecognizer::cc_model", "string", "", "classifier model."},
    {"KwsrRecognizer::cc_nn_quant", "string", "", "classifier quantization."},
    {"KwsrRecognizer::fillers_cdphone_ext", "string", "", "fillers cdphone extend option, support SILCONTEXT_HYP_EXT, APPROX_CDPHONE_EXT and FULLCONTEXT_EXT."},
    {"KwsrRecognizer::keyword_cdphone_ext_opt", "string", "", "keyword cdphone extend option, support SILCONTEXT_HYP_EXT, APPROX_CDPHONE_EXT and FULLCONTEXT_EXT."},
    {"KwsrRecognizer::default_wuw_threshold1", "float", "0", "set dynamic kws threshold p1 within kwsr.cfg"},
    {"KwsrRecognizer::default_wuw_threshold2", "float", "0", "set dynamic kws threshold p2 within kwsr.cfg"},
    {"KwsrRecognizer::default_endtime_offset", "float", "0", "end-time offset in seconds for keywords without one (CTC decoders)"},
    {"KwsrRecognizer::pdfid_threshold1_file", "string", "", "file for the every pdfid's threshold1"},
    {"KwsrRecognizer::state_two", "bool", "false", "whether rec is state two"},
    {"KwsrRecognizer::feat_left_margin", "int", "20", "feature left margin"},
    {"KwsrRecognizer::ctc_win_decoder", "bool", "false", "ctc_win_decoder"},
    {"KwsrRecognizer::mdl_version", "string", "", "model version"},
    {"KwsrRecognizer::acoustic_scale", "float", "0.1", "acoustic scaling factor (default=0.1)"},
    {"KwsrRecognizer::global_beam", "float", "100", "global pruning beam for token passing (default=100.0)"},
    {"KwsrRecognizer::gbg_beam", "float", "100", "global pruning beam for token passing (default=100.0)"},
    {"KwsrRecognizer::num_history_frames", "int", "300", "number of history frames (default=300)"},
    {"KwsrRecognizer::tany_speech_beg_offset", "int", "0", "manual tuning for estimation of begin time of tailing speech, for main keyword oneshot"},
    {"KwsrRecognizer::hash_table_size", "int", "1024", "token set hash table size(default=1024)"},
    {"KwsrRecognizer::hash_ratio", "float", "2", "hash ratio(default=2.0)"},
    {"KwsrRecognizer::token_pool_realloc", "int", "1024", "realloc amount of token memory pool(default=1024)"},
    {"KwsrRecognizer::min_active", "int", "0", "min active tokens (default=0)"},
    {"KwsrRecognizer::max_active", "int", "2147483647", "max active tokens (default=inf)"},
    {"KwsrRecognizer::max_gbg_active", "int", "-1", "max active tokens (default=inf)"},
    {"KwsrRecognizer::wuw_head_sil_frm_num", "int", "0", "num of sil frames before all wakeup word"},
    {"KwsrRecognizer::wuw_head_frm_num_do_sil_det", "int", "0", "num of frames to do sil detection before wakeup word"},
    {"KwsrRecognizer::fast_wuw_tail_sil_frm_num", "int", "0", "num of sil frames after fast wakeup word"},
    {"KwsrRecognizer::fast_wuw_tail_frm_num_do_sil_det", "int", "0", "num of frames to do sil detection after wakeup word"},
    {"KwsrRecognizer::tail_sil_beam", "float", "5", "sil beam for tailing sil"},
    {"KwsrRecognizer::def_wuw_thresh1_by_avg_ofs_", "float", "0", "if thresh1 not set for customized wuw, thresh1 = avg(base_keywords) + offset"},
    {"KwsrRecognizer::def_wuw_thresh2_by_avg_ofs_", "float", "0", "if thresh2 not set for customized wuw, thresh2 = avg(base_keywords) + offset"},
    {"KwsrRecognizer::kws_recover_time", "float", "6", "wfst kws_recover_time, default=6s"},
    {"CtcWinDecoder::ctc_print_score", "bool", "false", "ctc_print_score"},
    {"CtcWinDecoder::ctc_frame_len", "int", "50", "ctc_frame_len"},
    {"CtcWinDecoder::ctc_shift_frame", "int", "10", "ctc_shift_frame"},
    {"CtcWinDecoder::ctc_max_seg_interval_frms", "int", "100", "ctc_max_seg_interval_frms"},
    {"CtcWinDecoder::ctc_word_alone_peak", "float", "-1", "ctc_word_alone_peak"},
    {"CtcPrefixDecoder::ctc_print_score", "bool", "false", "ctc_print_score"},
    {"CtcPrefixDecoder::ctc_prefix_score_beam", "int", "5", "ctc_prefix_score_beam"},
    {"CtcPrefixDecoder::ctc_prefix_path_beam", "int", "10", "ctc_prefix_path_beam"},
    {"CtcPrefixDecoder::ctc_max_seg_interval_frms", "int", "100", "ctc_max_seg_interval_frms"},
    {"CtcPrefixDecoder::ctc_prefix_use_filter", "bool", "false", "ctc_prefix_use_filter"},
};

TEST(KwsrRecognizerOptionsTest, EveryOptionWithDefaultAndHelp) {
  KwsrRecognizerOptions options;
  RecordingRegistry registry;
  // The second argument has no effect on the recorded names: other tests pass an empty string and
  // get the same ones. The prefix given here applies to the recognizer's own options and the WFST
  // ones, while the CTC groups register under their own prefixes.
  options.Register(&registry, "unused", "KwsrRecognizer::");
  // The sizes must agree before the loop, which indexes kOptions by the position in the recorded
  // list.
  ASSERT_EQ(registry.entries.size(), std::size(kOptions));
  for (size_t i = 0; i < registry.entries.size(); ++i) {
    const RecordingRegistry::Entry& got = registry.entries[i];
    const RecordingRegistry::Entry& want = kOptions[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.help, want.help);
  }
}

// A file setting every option to a value that is not its default.
std::string NonDefaultFile() {
  std::string text = "# every option\n";
  for (const RecordingRegistry::Entry& e : kOptions) {
    std::string value;
    if (e.type == "bool") value = e.value == "true" ? "false" : "true";
    // Gives 7 unless the default is 7 already, in which case 8 keeps the value different. The
    // largest default, 2147483647, still fits std::stoi.
    if (e.type == "int") value = std::to_string(std::stoi(e.value) == 7 ? 8 : 7);
    // 0.375 is exact in binary, so it survives parsing and prints back as the same text.
    if (e.type == "float") value = "0.375";
    // Builds the value from the part after "::", so decoder_type becomes "v_decoder_type". Such a
    // value need not be usable, since this text is parsed but not validated.
    if (e.type == "string") value = "v_" + e.name.substr(e.name.find("::") + 2);
    text += "--" + e.name + "=" + value + "\n";
  }
  return text;
}

TEST(KwsrRecognizerOptionsTest, FileSettingEveryOptionReadsBack) {
  KwsrRecognizerOptions options;
  quor::ParseOptions po("KeywordSpotter");
  // The parser writes through the registered addresses when it reads the text later, so the
  // options object has to stay alive while the parser is in use.
  options.Register(&po, "", "KwsrRecognizer::");
  ConvLogCollector log;
  ASSERT_EQ(po.ReadConfigString(NonDefaultFile()), 0);
  EXPECT_EQ(log.Count('E', ""), 0) << log.All();
  RecordingRegistry after;
  // Registering again records the current values.
  options.Register(&after, "", "KwsrRecognizer::");
  // Row i of kOptions describes entry i here too, because a second registration follows the same
  // order.
  for (size_t i = 0; i < after.entries.size(); ++i) {
    const RecordingRegistry::Entry& got = after.entries[i];
    const RecordingRegistry::Entry& e = kOptions[i];
    SCOPED_TRACE(e.name);
    // For bool and int options this is the check in the loop that the line took effect; floats and
    // strings are also compared exactly below.
    EXPECT_NE(got.value, e.value);
    if (e.type == "float") {
      EXPECT_EQ(got.value, "0.375");
    } else if (e.type == "string") {
      EXPECT_EQ(got.value, "v_" + e.name.substr(e.name.find("::") + 2));
    }
  }
  // The loop sees values through the registry alone. These lines read the fields directly, to show
  // that a name is bound to the right member in the right option group.
  EXPECT_EQ(options.wfst_opts.max_active, 7);
  EXPECT_EQ(options.ctc_win_opts.ctc_frame_len, 7);
  EXPECT_EQ(options.ctc_prefix_opts.ctc_prefix_use_filter, true);
  EXPECT_EQ(options.ctc_win_opts.ctc_print_score, true);
  EXPECT_EQ(options.kws_mode, true);
  EXPECT_EQ(options.am_use_logsoftmax, false);
  EXPECT_EQ(options.decoder_type, "v_decoder_type");
}

TEST(KwsrRecognizerOptionsTest, NamesAreNormalisedByTheRegistry) {
  KwsrRecognizerOptions options;
  quor::ParseOptions po("KeywordSpotter");
  options.Register(&po, "", "KwsrRecognizer::");
  // Case is ignored in names and a dash counts as an underscore, so "kwsrrecognizer::kws-mode"
  // reaches kws_mode. The value "t" is read as true.
  ASSERT_EQ(po.ReadConfigString("--kwsrrecognizer::kws-mode=t\n"
                                "--KwsrRecognizer::Max_Active=5000\n"
                                "--ctcwindecoder::ctc_frame_len=30\n"),
            0);
  EXPECT_TRUE(options.kws_mode);
  EXPECT_EQ(options.wfst_opts.max_active, 5000);
  EXPECT_EQ(options.ctc_win_opts.ctc_frame_len, 30);
}

// A line naming no option of the recognizer (an older resource set's) is skipped without a
// word, and the lines around it apply.
TEST(KwsrRecognizerOptionsTest, LinesOfUnknownOptionsAreSkipped) {
  KwsrRecognizerOptions options;
  quor::ParseOptions po("KeywordSpotter");
  options.Register(&po, "", "KwsrRecognizer::");
  ConvLogCollector log;
  // The unknown name stands between two known ones, so the checks show that reading goes on after
  // it and that the return value is still 0.
  ASSERT_EQ(po.ReadConfigString("--KwsrRecognizer::max_active=5000\n"
                                "--KwsrRecognizer::twin_vtln_warp=0.75\n"
                                "--CtcWinDecoder::ctc_frame_len=30\n"),
            0);
  EXPECT_EQ(options.wfst_opts.max_active, 5000);
  EXPECT_EQ(options.ctc_win_opts.ctc_frame_len, 30);
  EXPECT_EQ(log.Count('E', ""), 0) << log.All();
  EXPECT_EQ(log.Count('W', ""), 0) << log.All();
  // The skipped line must leave the options fit for the usual next steps as well.
  options.Transfer();
  EXPECT_TRUE(options.Validate());
}

TEST(KwsrRecognizerOptionsTest, FixPath) {
  // The cases cover an absolute base, an empty base that leaves the path as it is, a relative
  // base, and a trailing slash with a leading "./" that must not end up doubled or kept in the
  // result. am_file is a file name prefix, and when it is empty the result is the base directory
  // with a slash, "/res/kws/".
  struct Case {
    const char* base;
    const char* am_file;
    const char* want;
  } cases[] = {
      {"/res/kws", "am/final", "/res/kws/am/final"},
      {"", "am/final", "am/final"},
      {"lp_kws", "am/final", "lp_kws/am/final"},
      {"/res/kws/", "./am/final", "/res/kws/am/final"},
      {"/res/kws", "", "/res/kws/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.am_file);
    // A fresh object is used per case, since FixPath rewrites the fields in place.
    KwsrRecognizerOptions o;
    o.am_file = c.am_file;
    o.FixPath(c.base);
    EXPECT_EQ(o.am_file, c.want);
  }
  KwsrRecognizerOptions o;
  o.phone_table_file = "phones.txt";
  o.fillers_file = "fillers.json";
  o.am_score_file = "score.txt";
  o.am_nn_file = "am.net";
  o.log_file = "log.txt";
  o.lexicon_file = "lexicon.txt";
  o.FixPath("/r");
  EXPECT_EQ(o.phone_table_file, "/r/phones.txt");
  EXPECT_EQ(o.fillers_file, "/r/fillers.json");
  EXPECT_EQ(o.am_score_file, "/r/score.txt");
  EXPECT_EQ(o.am_nn_file, "/r/am.net");
  EXPECT_EQ(o.log_file, "/r/log.txt");
  EXPECT_EQ(o.lexicon_file, "/r/lexicon.txt");
  // Unlike am_file, an unset threshold file must not turn into a directory path, so emptiness
  // still means that no file was given.
  EXPECT_EQ(o.pdfid_threshold1_file, "");  // empty stays empty
  o.pdfid_threshold1_file = "pdf.txt";
  // The other paths were already joined with "/r" by the first call, so just the threshold file,
  // set in between, is checked here.
  o.FixPath("/s");
  EXPECT_EQ(o.pdfid_threshold1_file, "/s/pdf.txt");
}

TEST(KwsrRecognizerOptionsTest, ClassifierListNeedsItsPrefix) {
  // The value is used when it starts with "scp:", which is removed before the base is joined:
  // "scp:cc/cc.scp" becomes "/res/kws/cc/cc.scp". Without the full prefix, colon included, the
  // field is cleared, so "scp" on its own gives an empty string.
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{"scp:cc/cc.scp", "/res/kws/cc/cc.scp"}, {"cc/cc.scp", ""}, {"scp", ""}, {"", ""}};
  for (const Case& c : cases) {
    KwsrRecognizerOptions o;
    o.cc_model = c.value;
    o.FixPath("/res/kws");
    EXPECT_EQ(o.cc_model, c.want) << c.value;
  }
  KwsrRecognizerOptions o;
  o.cc_model = "scp:cc.scp";
  // The prefix is removed even when there is no base to join.
  o.FixPath("");
  EXPECT_EQ(o.cc_model, "cc.scp");
}

TEST(KwsrRecognizerOptionsTest, SilenceCountsAreLoweredToTheirWindows) {
  KwsrRecognizerOptions o;
  // The head count of 30 is above its window of 20 and must come down to 20. The tail count of 5
  // lies within its window of 9 and must stay.
  o.wfst_opts.wuw_head_sil_frm_num = 30;
  o.wfst_opts.wuw_head_frm_num_do_sil_det = 20;
  o.wfst_opts.fast_wuw_tail_sil_frm_num = 5;
  o.wfst_opts.fast_wuw_tail_frm_num_do_sil_det = 9;
  ConvLogCollector log;
  // The counts are adjusted by FixPath, not by Validate, so code that skips FixPath keeps the
  // values it was given. The empty base leaves the paths out of the matter.
  o.FixPath("");
  EXPECT_EQ(o.wfst_opts.wuw_head_sil_frm_num, 20);
  EXPECT_EQ(o.wfst_opts.wuw_head_frm_num_do_sil_det, 20);
  EXPECT_EQ(o.wfst_opts.fast_wuw_tail_sil_frm_num, 5);
  // The message says "set to be same"; it is the count that moves, while the window keeps its
  // value.
  EXPECT_EQ(log.Count("wuw_head_frm_num_do_sil_det < wuw_head_sil_frm_num, set to be same"), 1);
  EXPECT_EQ(log.Count("fast_wuw_tail_frm_num_do_sil_det"), 0);
  // Raising the tail count to 12 puts it over its window, so the second call lowers it to 9 and
  // logs the tail message for the first time.
  o.wfst_opts.fast_wuw_tail_sil_frm_num = 12;
  o.FixPath("");
  EXPECT_EQ(o.wfst_opts.fast_wuw_tail_sil_frm_num, 9);
  EXPECT_EQ(log.Count("fast_wuw_tail_frm_num_do_sil_det < fast_wuw_tail_sil_frm_num, set to be same"), 1);
}

TEST(KwsrRecognizerOptionsTest, TransferAndCopy) {
  KwsrRecognizerOptions o;
  o.kws_mode = true;
  o.debug_mode = true;
  o.am_score_file = "score";
  o.pdfid_threshold1_file = "pdf";
  // The shared settings are set once on the recognizer options, and the decoder groups see them
  // after this call. A change made to the outer fields later needs another Transfer to reach the
  // groups.
  o.Transfer();
  EXPECT_TRUE(o.wfst_opts.kws_mode && o.ctc_win_opts.kws_mode && o.ctc_prefix_opts.kws_mode);
  EXPECT_TRUE(o.wfst_opts.debug_mode && o.ctc_win_opts.debug_mode && o.ctc_prefix_opts.debug_mode);
  EXPECT_EQ(o.ctc_prefix_opts.am_score_file, "score");
  // The name changes on the way: pdfid_threshold1_file outside is pdf_threshold_file inside the
  // groups.
  EXPECT_EQ(o.ctc_win_opts.pdf_threshold_file, "pdf");
  EXPECT_EQ(o.wfst_opts.pdf_threshold_file, "pdf");
  KwsrRecognizerOptions copy(o);
  // The change comes after the copy, so the old value in the copy shows that the nested groups are
  // copied and not shared.
  o.wfst_opts.am_score_file = "changed";
  EXPECT_EQ(copy.wfst_opts.am_score_file, "score");
  EXPECT_TRUE(copy.ctc_win_opts.kws_mode);
}

TEST(KwsrRecognizerOptionsTest, Validation) {
  // The defaults must pass, as the cases below alter one field each and blame the failure on it.
  EXPECT_TRUE(KwsrRecognizerOptions().Validate());
  // Pairs the full option name expected in the log with a captureless lambda, which converts to a
  // plain function pointer, that breaks that option. hash_ratio and ctc_word_alone_peak also get a
  // NaN: ordered comparisons with NaN are false, so a test such as "value <= 0" would let it
  // through, and the range has to be checked by what it accepts.
  struct Case {
    const char* option;
    void (*set)(KwsrRecognizerOptions&);
  } cases[] = {
      {"KwsrRecognizer::input_batch_size", [](KwsrRecognizerOptions& o) { o.input_batch_size = 0; }},
      {"KwsrRecognizer::output_batch_size", [](KwsrRecognizerOptions& o) { o.output_batch_size = 0; }},
      {"KwsrRecognizer::feat_left_margin", [](KwsrRecognizerOptions& o) { o.feat_left_margin = -1; }},
      {"KwsrRecognizer::hash_table_size", [](KwsrRecognizerOptions& o) { o.wfst_opts.hash_table_size = 0; }},
      {"KwsrRecognizer::hash_ratio", [](KwsrRecognizerOptions& o) { o.wfst_opts.hash_ratio = 0; }},
      {"KwsrRecognizer::hash_ratio", [](KwsrRecognizerOptions& o) { o.wfst_opts.hash_ratio = std::numeric_limits<float>::quiet_NaN(); }},
      {"KwsrRecognizer::token_pool_realloc", [](KwsrRecognizerOptions& o) { o.wfst_opts.token_pool_realloc = 0; }},
      {"KwsrRecognizer::min_active", [](KwsrRecognizerOptions& o) { o.wfst_opts.min_active = -1; }},
      {"KwsrRecognizer::max_active", [](KwsrRecognizerOptions& o) { o.wfst_opts.max_active = 0; }},
      {"KwsrRecognizer::kws_recover_time", [](KwsrRecognizerOptions& o) { o.wfst_opts.kws_recover_time = -0.5f; }},
      {"CtcWinDecoder::ctc_frame_len", [](KwsrRecognizerOptions& o) { o.ctc_win_opts.ctc_frame_len = 0; }},
      {"CtcWinDecoder::ctc_frame_len", [](KwsrRecognizerOptions& o) { o.ctc_win_opts.ctc_frame_len = 201; }},
      {"CtcWinDecoder::ctc_shift_frame", [](KwsrRecognizerOptions& o) { o.ctc_win_opts.ctc_shift_frame = 0; }},
      {"CtcWinDecoder::ctc_max_seg_interval_frms", [](KwsrRecognizerOptions& o) { o.ctc_win_opts.ctc_max_seg_interval_frms = 0; }},
      {"CtcWinDecoder::ctc_word_alone_peak", [](KwsrRecognizerOptions& o) { o.ctc_win_opts.ctc_word_alone_peak = 1.5f; }},
      {"CtcWinDecoder::ctc_word_alone_peak", [](KwsrRecognizerOptions& o) { o.ctc_win_opts.ctc_word_alone_peak = std::numeric_limits<float>::quiet_NaN(); }},
      {"CtcPrefixDecoder::ctc_prefix_score_beam", [](KwsrRecognizerOptions& o) { o.ctc_prefix_opts.ctc_prefix_score_beam = 0; }},
      {"CtcPrefixDecoder::ctc_prefix_path_beam", [](KwsrRecognizerOptions& o) { o.ctc_prefix_opts.ctc_prefix_path_beam = -3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    KwsrRecognizerOptions o;
    c.set(o);
    // Collecting starts after the value is set, so the counts below cover what Validate logs.
    ConvLogCollector log;
    EXPECT_FALSE(o.Validate());
    // The name must appear with its own prefix, CTC options included. One match here and one for
    // "is out of range" mean that the broken option is reported once and no other option is
    // reported.
    EXPECT_EQ(log.Count(std::string("option ") + c.option + " = "), 1) << log.All();
    EXPECT_EQ(log.Count("is out of range"), 1) << log.All();
  }
  // Values on the accepted side of the limits, set together because they must pass at once. With
  // the cases above they fix the borders: ctc_frame_len may be 200 but not 201,
  // ctc_word_alone_peak may be 1.0 but not 1.5, and kws_recover_time may be 0 but not negative.
  KwsrRecognizerOptions edge;
  edge.ctc_win_opts.ctc_frame_len = 200;
  edge.ctc_win_opts.ctc_max_seg_interval_frms = 1;
  edge.ctc_win_opts.ctc_word_alone_peak = 1.0f;
  edge.wfst_opts.min_active = 0;
  edge.wfst_opts.kws_recover_time = 0;
  // This is a subnormal float, so it is still above 0 unless the build or the thread flushes such
  // values to zero.
  edge.wfst_opts.hash_ratio = 1e-40f;  // tiny but above 0
  EXPECT_TRUE(edge.Validate());
}

TEST(KwsrRecognizerOptionsTest, KitOptionFilesTurnKwsModeOn) {
  for (const char* name : {"kwsr.cfg", "kwsr_mono3.cfg", "kwsr_tri3.cfg", "kwsr_ctc_win.cfg",
                           "kwsr_ctc_prefix.cfg"}) {
    SCOPED_TRACE(name);
    KwsrRecognizerOptions o;
    quor::ParseOptions po("KeywordSpotter");
    o.Register(&po, "", "KwsrRecognizer::");
    // Reading comes first because the later steps work on the parsed values: FixPath joins the
    // paths found in the file, and Transfer copies kws_mode to the decoder groups.
    ASSERT_EQ(po.ReadConfigFile(std::string(KWS_KIT_DIR "/") + name), 0);
    // KWS_KIT_DIR must be a string literal, as it is joined to other literals by plain adjacency.
    // It serves as the base, so the relative file names in the configs resolve inside the kit.
    o.FixPath(KWS_KIT_DIR);
    o.Transfer();
    EXPECT_TRUE(o.kws_mode);
    // kws_mode is registered on the recognizer options alone, so the WFST group gets it through
    // Transfer.
    EXPECT_TRUE(o.wfst_opts.kws_mode);
    EXPECT_TRUE(o.Validate());
    EXPECT_EQ(o.lexicon_file, KWS_KIT_DIR "/lexicon.txt");
    EXPECT_EQ(o.phone_table_file, KWS_KIT_DIR "/phones.txt");
    EXPECT_EQ(o.fillers_file, KWS_KIT_DIR "/fillers.json");
  }
}

}  // namespace
