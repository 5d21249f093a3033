/*
 * Spots keywords by matching token sequences against the prefixes of a CTC beam search. The
 * constructor flattens the graph's pdf lists into keyword_info_ and a class filter; ProcessFrames
 * then pulls each frame's posteriors from the scorer into scores_, masks them if asked and
 * advances beam_. After the batch, DetectKeyword turns the first matching prefix into a detection
 * or refuses it on gaps, thresholds or duration. BeginUtterance must come before the frames of an
 * utterance, since frames_ and the beam's own counter have to start at 0 together: detection times
 * are computed from the beam's peak frames.
 */
#include "common/engine_core/kwsr/ctc_prefix_decoder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <sstream>

#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/ctc_prefix_decoder";
constexpr int kPrintedClasses = 5;

}  // namespace

CtcPrefixDecoder::CtcPrefixDecoder(const CtcPrefixDecoderOptions& options, const KwsrGraph* graph,
                                   const AcousticModel* /*am*/, AcousticModelScorer* scorer,
                                   const PhoneSet* /*phones*/)
    : options_(options),
      graph_(graph),
      scorer_(scorer),
      beam_(options.ctc_prefix_score_beam, options.ctc_prefix_path_beam) {
  score_file_.Open(options_.debug_mode, options_.am_score_file, "CtcPrefixDecoder");
  LogMessage("Information", "CtcPrefixDecoder", kSource, __LINE__) << "use prefix_decoder";
  num_pdfs_ = std::max(0, scorer_->NumPdfs());
  allowed_.assign(static_cast<size_t>(num_pdfs_), false);
  // The blank has to pass the filter: without it the search could neither separate two equal
  // tokens nor see that a prefix has left its last token.
  if (num_pdfs_ > 0) allowed_[0] = true;
  const std::vector<std::vector<int32_t>>& pdfs = graph_->KeywordPdfs();
  for (size_t i = 0; i < pdfs.size(); ++i) {
    const int32_t keyword = graph_->ListedKeywordOfPdfList(i);
    // Lists with a negative owner are left out, which lets DetectKeyword cast the stored index to
    // size_t.
    if (keyword < 0) continue;
    keyword_info_.emplace_back();
    CtcKeywordInfo& info = keyword_info_.back();
    info.keyword = keyword;
    info.tokens = pdfs[i];
    // Tokens {7, 9} become labels {0, 7, 0, 9, 0}.
    info.labels.push_back(0);
    for (int32_t t : info.tokens) {
      info.labels.push_back(t);
      info.labels.push_back(0);
      if (options_.ctc_prefix_use_filter && t >= 0 && t < num_pdfs_) allowed_[t] = true;
    }
  }
  const std::string skipped =
      graph_->KeywordsWithoutPdfs([](const std::vector<int32_t>& tokens) { return !tokens.empty(); });
  // A word missing from the lexicon leaves its keyword without tokens: it cannot be spotted.
  if (!skipped.empty()) {
    LogMessage("Warning", "CtcPrefixDecoder", kSource, __LINE__)
        << "keywords without tokens are not searched for: " << skipped;
  }
}

CtcPrefixDecoder::~CtcPrefixDecoder() = default;

void CtcPrefixDecoder::BeginUtterance() {
  beam_.Start();
  num_pdfs_ = std::max(0, scorer_->NumPdfs());
  if (allowed_.size() != static_cast<size_t>(num_pdfs_)) {
    // The scorer's class count changed since construction: rebuild the filter for it.
    allowed_.assign(static_cast<size_t>(num_pdfs_), false);
    if (num_pdfs_ > 0) allowed_[0] = true;
    for (const CtcKeywordInfo& info : keyword_info_) {
      for (int32_t t : info.tokens) {
        if (options_.ctc_prefix_use_filter && t >= 0 && t < num_pdfs_) allowed_[t] = true;
      }
    }
  }
  scores_.Resize(static_cast<unsigned long>(num_pdfs_), 1);
  scorer_->BeginUtterance();
  frames_ = 0;
  best_ = BestResult();
  best_.score = -FLT_MAX;
}

void CtcPrefixDecoder::ProcessFrames(const ynnFloatRuntimeMatrix& /*frames*/, int num_frames,
                                     std::vector<KwsrDetection*>* detections) {
  ProcessFrames(num_frames, detections);
}

void CtcPrefixDecoder::ProcessFrames(int num_frames, std::vector<KwsrDetection*>* detections) {
  if (num_frames <= 0) return;
  // Covers frames that arrive before any BeginUtterance: the constructor sets num_pdfs_ but does
  // not size the matrix.
  if (scores_.NumRows() != static_cast<unsigned long>(num_pdfs_)) {
    scores_.Resize(static_cast<unsigned long>(num_pdfs_), 1);
  }
  for (int i = 0; i < num_frames; ++i) {
    const int frame = frames_ + i;
    float* column = scores_.Col(0);
    const float* scores = num_pdfs_ > 0 ? scorer_->GetFrameScores(frame) : nullptr;
    // A frame the scorer cannot give has no candidate: the search starts over.
    if (scores != nullptr) {
      std::copy(scores, scores + num_pdfs_, column);
    } else {
      // Zeros lie under kCtcMinClassProb, so GetTopK returns nothing and ProcessFrame resets the
      // beam.
      std::fill(column, column + num_pdfs_, 0.0f);
    }
    if (options_.ctc_prefix_use_filter) {
      for (int c = 0; c < num_pdfs_; ++c) {
        // This value is far below kCtcMinClassProb, so a masked class can never extend a prefix.
        // The mask is applied to the copy in scores_, not to the scorer's own values.
        if (!allowed_[c]) column[c] = kFilteredProb;
      }
    }
    if (options_.ctc_print_score) PrintTopScores(frame);
    beam_.ProcessFrame(column, num_pdfs_);
  }
  frames_ += num_frames;
  // One decision per batch, on the beam as it stands after the last frame, so a call adds at most
  // one detection. With kws_mode off the search still advances but reports nothing.
  if (detections != nullptr && options_.kws_mode) {
    if (KwsrDetection* d = DetectKeyword()) detections->push_back(d);
  }
}

void CtcPrefixDecoder::ProcessDetectionsDcdPath(std::vector<KwsrDetection*>* detections,
                                                bool /*flush*/) {
  // Repeats the decision on the current beam without consuming a frame; a detection pushed here
  // passes to the caller, as in ProcessFrames.
  if (detections == nullptr || !options_.kws_mode) return;
  if (KwsrDetection* d = DetectKeyword()) detections->push_back(d);
}

void CtcPrefixDecoder::EndUtterance() { scorer_->EndUtterance(); }

float CtcPrefixDecoder::GetKeywordEndTimeOffset(int keyword_id) const {
  return graph_->KeywordEndTimeOffset(keyword_id);
}

std::string CtcPrefixDecoder::GetAsrResult() {
  LogMessage("Information", "GetAsrResult", kSource, __LINE__)
      << "wrong function call:CtcPrefixDecoder::GetAsrResult";
  return std::string();
}

std::vector<KwsWordAlignment> CtcPrefixDecoder::GetAlignResult() {
  LogMessage("Information", "GetAlignResult", kSource, __LINE__)
      << "wrong function call:CtcPrefixDecoder::GetAlignResult";
  return {};
}

bool CtcPrefixDecoder::IsPathLevelDurAcceptable(KwsrDetection* detection, const Keyword& keyword,
                                                int num_tokens) {
  return IsCtcPathDurationAcceptable(*detection, keyword, num_tokens, score_file_);
}

// Walks the prefixes best first and, within one prefix, the keywords in list order; the first
// match is the only one judged. If it is refused the result is null, and lower-ranked prefixes are
// not tried.
KwsrDetection* CtcPrefixDecoder::DetectKeyword() {
  best_ = BestResult();
  best_.score = -FLT_MAX;
  if (!options_.kws_mode) return nullptr;
  // These are copies, so `hit` stays valid when the beam is reset further down.
  const std::vector<CtcPrefix> prefixes = beam_.GetPrefix();
  const std::vector<Keyword>& keywords = graph_->Keywords();
  const CtcPrefix* hit = nullptr;
  int info = -1;
  int offset = -1;
  for (const CtcPrefix& p : prefixes) {
    for (size_t k = 0; k < keyword_info_.size(); ++k) {
      // A switched-off keyword must not hide the active ones found in the same prefix.
      const size_t owner = static_cast<size_t>(keyword_info_[k].keyword);
      if (owner >= keywords.size() || !keywords[owner].activation) continue;
      const std::vector<int32_t>& tokens = keyword_info_[k].tokens;
      // The empty check is needed because IsSubarray finds an empty pattern at position 0 of any
      // sequence.
      if (tokens.empty() || tokens.size() > p.labels.size()) continue;
      const int b = IsSubarray(p.labels, tokens);
      if (b >= 0) {
        hit = &p;
        info = static_cast<int>(k);
        offset = b;
        break;
      }
    }
    if (hit != nullptr) break;
  }
  if (hit == nullptr) return nullptr;

  const int keyword = keyword_info_[static_cast<size_t>(info)].keyword;
  const Keyword& kw = keywords[static_cast<size_t>(keyword)];
  const int num_tokens = static_cast<int>(keyword_info_[static_cast<size_t>(info)].tokens.size());
  float product = 1.0f;
  for (int i = offset; i < offset + num_tokens; ++i) {
    // The offset found in labels also indexes nodes, because the search appends to both together,
    // one node per label.
    const CtcNode& node = hit->nodes[i];
    if (node.token != 0) product *= node.prob;
    // The limit applies to the distance between the peaks of neighbouring tokens: with a limit of
    // 20, peaks at frames 10 and 35 are refused.
    if (i > offset && node.frame - hit->nodes[i - 1].frame > options_.ctc_max_seg_interval_frms) {
      score_file_.Printf("reject by the max seg interval frames\n");
      return nullptr;
    }
  }
  const int32_t start = hit->nodes[offset].frame;
  const int32_t end = hit->nodes[offset + num_tokens - 1].frame;
  // The root is a square root whatever the token count. Peaks 0.9 and 0.4 give sqrt(0.36) = 0.6,
  // while three peaks of 0.5 give about 0.35, so at equal posteriors a longer keyword scores lower
  // and needs a lower threshold1.
  const float score = std::sqrt(product);
  best_.start_frame = start;
  best_.end_frame = end;
  best_.score = score;
  best_.keyword = keyword;
  // A hit that has left its last token is finished: the search starts over, whatever the
  // decision, so that it is not reported again.
  if (hit->last_token == 0) beam_.Reset();
  score_file_.Printf("total duration_frame=%d\n", end - start);

  // Keywords with self_define set are tested here against a local threshold; they must still reach
  // their own threshold1 once the detection is filled in.
  if (kw.self_define) {
    float threshold = 0.0f;
    if (options_.pdf_threshold_file.empty()) {
      threshold = -0.5f;
      LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
          << "loss the pdfid2thres file, default threshold is -0.5";
    }
    if (!(score >= threshold)) {
      LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
          << "reject by expect threshold1,real am score=" << score
          << ",expect threshold1=" << threshold;
      return nullptr;
    }
    LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
        << "accept,real am score=" << score << ",expect threshold1=" << threshold;
  } else if (!(score >= kw.threshold1)) {
    score_file_.Printf("reject by the threshold1\n");
    return nullptr;
  }

  // Held by a unique_ptr so that the refusals below free it; only the final release hands it to
  // the caller.
  std::unique_ptr<KwsrDetection> d(new KwsrDetection);
  d->keyword_id = keyword;
  d->keyword = kw.name;
  d->grammar_name = "";
  d->spot_time = frame_shift_sec_ * static_cast<float>(end);
  d->start_time = frame_shift_sec_ * static_cast<float>(start);
  // Times run from the first token's peak to the last one's. At 0.01 s per frame, peaks at 100 and
  // 145 give start 1.00, end 1.45 and 45 frames. A single token has one peak and thus no span, so
  // min_dur stands in for its length.
  if (num_tokens >= 2) {
    d->duration_frames = end - start;
    d->end_time = frame_shift_sec_ * static_cast<float>(end);
    d->pduration = d->end_time - d->start_time;
  } else {
    d->duration_frames = 1;
    d->pduration = kw.min_dur;
    d->end_time = d->start_time + kw.min_dur;
  }
  // All three fields carry the same peak-based score; no separate confidence is computed here.
  d->pam = score;
  d->pam_maxam = score;
  d->cc_confidence = score;
  d->is_main = kw.is_main;
  d->cc_name = kw.cc_name;
  d->type = kw.type;
  d->threshold1 = kw.threshold1;
  d->threshold1_transmit = 0.0f;
  d->threshold2 = kw.threshold2;
  d->threshold2_transmit = kw.threshold2_transmit;
  d->transmit_level = kw.transmit_level;
  // Scaled from percent to a fraction, so 85 becomes 0.85; threshold1 and threshold2 are copied
  // unscaled.
  d->high_threshold = kw.high_threshold * 0.01f;
  d->amscore = -10.0f;
  d->amscore_avg = -10.0f;
  // For self_define keywords this is the first comparison with threshold1; the others have already
  // passed it above.
  if (!(score >= kw.threshold1)) {
    score_file_.Printf("reject by the threshold1\n");
    return nullptr;
  }
  d->credibility = 0;
  // Comes last because the check receives the detection itself and so needs its duration fields
  // filled in.
  if (!IsPathLevelDurAcceptable(d.get(), kw, num_tokens)) return nullptr;
  return d.release();
}

// Logs the highest classes of the column in scores_, after masking, so the line shows what the
// search is about to use. It returns before any sorting when debug logging is off.
void CtcPrefixDecoder::PrintTopScores(int frame) const {
  if (!convsdk::logsdk::Log::Enabled(convsdk::logsdk::LogLevelDebug)) return;
  const float* column = scores_.Col(0);
  std::vector<int> order(static_cast<size_t>(num_pdfs_));
  for (int c = 0; c < num_pdfs_; ++c) order[c] = c;
  const int shown = std::min(kPrintedClasses, num_pdfs_);
  // NaN ranks last, so that the order stays a strict weak one.
  auto value = [column](int c) { return std::isnan(column[c]) ? -INFINITY : column[c]; };
  // Only the first `shown` positions need to be in order. Equal values fall back to the lower
  // class, the same tie rule as GetTopK.
  std::partial_sort(order.begin(), order.begin() + shown, order.end(), [&value](int a, int b) {
    const float x = value(a);
    const float y = value(b);
    if (x > y) return true;
    if (y > x) return false;
    return a < b;
  });
  std::ostringstream line;
  char buf[96];
  snprintf(buf, sizeof(buf), "t=%d:\t", frame);
  line << buf;
  for (int i = 0; i < shown; ++i) {
    snprintf(buf, sizeof(buf), "top%d: index=%d,score=%.3f; ", i, order[i],
             static_cast<double>(column[order[i]]));
    line << buf;
  }
  convsdk::logsdk::Log::d(convsdk::logsdk::kFileTag, __LINE__, "%s", line.str().c_str());
}


}  // namespace quor
