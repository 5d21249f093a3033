#ifndef COMMON_ENGINE_CORE_KWSR_KEYWORD_H_
#define COMMON_ENGINE_CORE_KWSR_KEYWORD_H_

#include <string>
#include <vector>

namespace quor {

// Keys of the keyword-list JSON.
namespace kwsjson {
constexpr char kWordListTag[] = "word_list";
constexpr char kNameTag[] = "name";
constexpr char kTypeTag[] = "type";
constexpr char kActivationTag[] = "activation";
constexpr char kIsMainTag[] = "is_main";
constexpr char kSelfDefineTag[] = "self_define";
constexpr char kLmBoostTag[] = "lm_boost";
constexpr char kAmBoostTag[] = "am_boost";
constexpr char kThreshold1Tag[] = "threshold1";
constexpr char kThreshold1BeamTag[] = "threshold1_beam";
constexpr char kVecThreshold1TransmitTag[] = "vec_threshold1_transmit";
constexpr char kThreshold2Tag[] = "threshold2";
constexpr char kThreshold2BeamTag[] = "threshold2_beam";
constexpr char kVecThreshold2TransmitTag[] = "vec_threshold2_transmit";
constexpr char kTransmitLevelTag[] = "transmit_level";
constexpr char kEndtimeOffsetTag[] = "endtime_offset";
constexpr char kAmscoreThresTag[] = "amscore_thres";
constexpr char kAmscoreAvgThresTag[] = "amscore_avg_thres";
constexpr char kCcNameTag[] = "cc_name";
constexpr char kPinyinTag[] = "pinyin";
constexpr char kEnableDynamicThreshTag[] = "enable_dynamic_thresh";
constexpr char kSubsegThresholdTag[] = "subseg_threshold";
constexpr char kSubsegThresholdBeamTag[] = "subseg_threshold_beam";
constexpr char kMinDurTag[] = "min_dur";
constexpr char kMinDurBeamTag[] = "min_dur_beam";
constexpr char kMaxDurTag[] = "max_dur";
constexpr char kEachSubsegMinDurTag[] = "each_subseg_min_dur";
constexpr char kEachSubsegMaxDurTag[] = "each_subseg_max_dur";
constexpr char kEachSubsegThresholdTag[] = "each_subseg_threshold";
constexpr char kHighThresholdTag[] = "high_threshold";
}  // namespace kwsjson

// Delimiters of the number lists of the keyword JSON.
constexpr char kKeywordListDelimiters[] = "|&,\t";

// One keyword to spot, with its tuning. Durations in seconds; the meaning of the thresholds
// depends on the decoder (log score and percent for the WFST decoder, probabilities for the
// CTC decoders). A plain value: copies are deep.
struct Keyword {
  int id = -1;  // index in its list, set by the list reader
  float lm_boost = 0.0f;
  float am_boost = 0.0f;
  float threshold1 = 0.0f;
  float threshold1_beam = 0.0f;
  bool enable_dynamic_thresh = false;
  float threshold1_transmit = 1.0f;  // vec_threshold1_transmit[transmit_level]
  float subseg_threshold = 0.0f;
  float subseg_threshold_beam = 0.0f;
  float amscore_thres = -10.0f;
  float amscore_avg_thres = -10.0f;
  float min_dur = 0.0f;
  float min_dur_beam = 0.0f;
  float max_dur = 10.0f;
  float high_threshold = 0.0f;
  float threshold2 = 0.0f;
  float threshold2_beam = 0.0f;
  float threshold2_transmit = 101.0f;  // vec_threshold2_transmit[transmit_level]
  float endtime_offset = 0.0f;
  std::vector<float> vec_threshold1_transmit;
  std::vector<float> vec_threshold2_transmit;
  int transmit_level = 0;
  bool is_main = false;
  bool activation = true;
  std::vector<float> each_subseg_threshold;
  std::vector<float> each_subseg_min_dur;
  std::vector<float> each_subseg_max_dur;
  std::string name;
  std::string type = "wakeup";
  std::string cc_name;
  std::string pinyin;
  bool self_define = false;
};

// A copy of `text` without spaces, tabs, line feeds, carriage returns, form feeds and vertical
// tabs: keyword names are compared in this form.
std::string NoWhiteSpaceStr(const std::string& text);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_KEYWORD_H_
