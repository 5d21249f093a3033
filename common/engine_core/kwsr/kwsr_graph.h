#ifndef COMMON_ENGINE_CORE_KWSR_KWSR_GRAPH_H_
#define COMMON_ENGINE_CORE_KWSR_KWSR_GRAPH_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/keyword.h"
#include "common/engine_core/kwsr/wfst.h"

namespace quor {

// A compiled keyword graph: the WFST the decoders walk and what they need besides its arcs.
// Nodes 0 .. last filler node are the silence and filler loops, higher ids the keyword paths,
// which all end in the keyword end node; node 1 is the first node of the silence loop. Keyword
// i of the list has id i; each keyword's name is an output symbol of the WFST.
//
// Read-only while decoding; the threshold operations change the keyword list between
// utterances on the recognizer's thread.
//
// Image ("kwsgraph_bin_v001", little-endian, packed): the 17-byte tag, a version byte (1), a
// flags byte (bit 0: filler phones follow, bit 1: exclusive phones follow), the signed 32-bit
// keyword end node, the unsigned 16-bit silence phone, [u16 count + u16 filler phones],
// [u16 count + u16 exclusive phones], then the WFST image.
class KwsrGraph {
 public:
  // Takes ownership of `wfst` (null stands for an empty one).
  KwsrGraph(Wfst* wfst, int32_t last_filler_node, int32_t keyword_end_node,
            uint16_t silence_phone, const std::vector<uint16_t>& filler_phones,
            const std::vector<uint16_t>& exclusive_phones, const std::vector<Keyword>& keywords);
  virtual ~KwsrGraph();
  KwsrGraph(const KwsrGraph&) = delete;
  KwsrGraph& operator=(const KwsrGraph&) = delete;

  Wfst* GetWfst() { return wfst_.get(); }
  const Wfst* GetWfst() const { return wfst_.get(); }

  // Writes the image with both phone lists: 0, or -1 when the file cannot be opened or
  // writing fails.
  int WriteBinary(const char* path) const;
  int WriteBinary(std::ostream& os) const;
  // Replaces the keyword end node, the silence phone, the flagged phone lists and the WFST
  // with an image, and rebuilds the label-to-keyword table from the keyword list (which, with
  // the last filler node and the pdf lists, stays). Only a whole, consistent image is taken:
  // -1 (graph unchanged) when the file cannot be opened, for a wrong tag, an image cut short, a
  // bad WFST, or a keyword end node or silence node outside the WFST's nodes.
  int ReadBinary(const char* path);
  int ReadBinary(std::istream& is);

  // Keyword parameter updates and default thresholds (see keyword_list.h for the JSON).
  // Threshold1 is unset when |threshold1| < 2^-23, likewise threshold2.
  // JSON update of the keywords named in `json`: 0, or 2.
  int ResetKeywordListParams(const std::string& json);
  // WFST decoder: defaults clamped to [-1, 0] and [0, 100]; an unset threshold takes its
  // default, then a threshold still unset or outside its range becomes -0.15 or 20. Always 0.
  int SetDefaultCeThreshold(float default_threshold1, float default_threshold2);
  // CTC decoders: defaults clamped to [0, 1]; replacements 0.01 and 1.0. Always 0.
  int SetDefaultCtcThreshold(float default_threshold1, float default_threshold2);
  // Keywords without an end-time offset of their own take `seconds` (a CTC phone model
  // peaks before a phrase ends); a default outside [0, 1] s or NaN changes nothing.
  int SetDefaultEndtimeOffset(float seconds);
  // Unset thresholds take the base list's averages plus the offsets, clamped to [-1, 0] and
  // [0, 100] (an average that does not exist gives 0 and 100). Always 0.
  int SetCeAndCCThreshByAvg(const std::vector<Keyword>& base, float offset1, float offset2);

  int32_t KeywordEndNode() const { return keyword_end_node_; }
  int32_t LastFillerNode() const { return last_filler_node_; }
  int32_t SilenceNode() const { return silence_node_; }
  uint16_t SilencePhone() const { return silence_phone_; }
  const std::vector<uint16_t>& FillerPhones() const { return filler_phones_; }
  const std::vector<uint16_t>& ExclusivePhones() const { return exclusive_phones_; }
  const std::vector<Keyword>& Keywords() const { return keywords_; }
  // The keyword's end-time offset in seconds; 0 for an id outside the list.
  float KeywordEndTimeOffset(int keyword_id) const {
    if (keyword_id < 0 || static_cast<size_t>(keyword_id) >= keywords_.size()) return 0.0f;
    return keywords_[static_cast<size_t>(keyword_id)].endtime_offset;
  }
  std::vector<Keyword>& MutableKeywords() { return keywords_; }
  // The pdfs of the keywords' phones, one list per pronunciation (set by the graph builder):
  // list i belongs to keyword KeywordOfPdfList(i), which is i where SetKeywordPdfs named none.
  const std::vector<std::vector<int32_t>>& KeywordPdfs() const { return keyword_pdfs_; }
  std::vector<std::vector<int32_t>>& MutableKeywordPdfs() { return keyword_pdfs_; }
  void SetKeywordPdfs(const std::vector<std::vector<int32_t>>& lists,
                      const std::vector<int32_t>& keywords,
                      const std::vector<std::vector<int32_t>>& word_ends = {}) {
    keyword_pdfs_ = lists;
    pdf_list_keywords_ = keywords;
    word_ends_ = word_ends;
  }
  // The most blank frames between two phones of one word, except before its last (0: any).
  int WordPauseFrames() const { return word_pause_frames_; }
  void SetWordPauseFrames(int frames) { word_pause_frames_ = frames; }
  // The token index of each word's last phone in pdf list i; empty when not known.
  const std::vector<int32_t>& WordEndsOfPdfList(size_t list) const {
    static const std::vector<int32_t> kNone;
    return list < word_ends_.size() ? word_ends_[list] : kNone;
  }
  int32_t KeywordOfPdfList(size_t list) const {
    return list < pdf_list_keywords_.size() ? pdf_list_keywords_[list] : static_cast<int32_t>(list);
  }
  // KeywordOfPdfList, or -1 when that is no keyword of the list.
  int32_t ListedKeywordOfPdfList(size_t list) const;
  // The names, joined by ", ", of the keywords that no pdf list accepted by `usable` belongs to.
  std::string KeywordsWithoutPdfs(
      const std::function<bool(const std::vector<int32_t>&)>& usable) const;
  // One entry per output symbol: the keyword whose name it is, else -1.
  const std::vector<int32_t>& OlabelToKeyword() const { return olabel_to_keyword_; }
  // The keyword of an output label, or -1 (any label).
  int32_t KeywordOfOlabel(int olabel) const;

 private:
  void BuildOlabelTable();

  std::unique_ptr<Wfst> wfst_;
  int32_t last_filler_node_;
  int32_t keyword_end_node_;
  int32_t silence_node_ = 1;
  uint16_t silence_phone_;
  std::vector<uint16_t> filler_phones_;
  std::vector<uint16_t> exclusive_phones_;
  std::vector<std::vector<int32_t>> keyword_pdfs_;
  std::vector<int32_t> pdf_list_keywords_;
  std::vector<std::vector<int32_t>> word_ends_;
  int word_pause_frames_ = 0;
  std::vector<Keyword> keywords_;
  std::vector<int32_t> olabel_to_keyword_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_KWSR_GRAPH_H_
