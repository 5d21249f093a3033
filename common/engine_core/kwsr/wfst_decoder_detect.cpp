// The keyword decision of the WFST decoder: the hit at the keyword end node, its features and
// tests, the tail-silence check and the dynamic thresholds.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <limits>
#include <memory>

#include "common/engine_core/kwsr/wfst_decoder.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/wfst_decoder_detect";
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The limit of segment i from a per-segment list: entry 0 of a one-entry list, else entry i;
// false (no limit) when the list has no entry for it.
bool SegmentLimit(const std::vector<float>& list, size_t i, float* limit) {
  if (list.size() == 1) {
    *limit = list[0];
    return true;
  }
  // A list of {0.2, 0.3} sets no limit for segment 2, while {0.2} alone applies to every segment.
  if (i >= list.size()) return false;
  *limit = list[i];
  return true;
}

// Only reports a mismatch. The tests still run with the list as it is: segments beyond its end
// have no limit and surplus entries are not read. Empty and one-entry lists are valid for any
// number of segments.
void CheckListLength(const std::vector<float>& list, size_t segments, const char* what,
                     const std::string& name) {
  if (list.size() > 1 && list.size() != segments) {
    LogMessage("Error", "DetectKeyword", kSource, __LINE__)
        << what << " for kw: " << name << "not properly set!";
  }
}

// Counts consecutive silent frames, not their total: 1, 1, 0, 1, 1, 1 gives 3.
int LongestRun(const std::vector<bool>& flags) {
  int best = 0;
  int run = 0;
  for (bool f : flags) {
    run = f ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

}  // namespace


// ---- detections of the current frame ----

void WfstDecoder::ProcessDetectionsDcdPath(std::vector<KwsrDetection*>* detections, bool flush) {
  // Leaving here skips DetectKeyword altogether, so without a list to fill the dynamic-threshold
  // state is not armed either.
  if (detections == nullptr || !options_.kws_mode) return;
  if (options_.fast_wuw_tail_sil_frm_num < 1) {
    // Without the tail check nothing is held back, so there is nothing to flush.
    if (flush) return;
    if (KwsrDetection* det = DetectKeyword()) detections->push_back(det);
    return;
  }
  DetectWithTailSilence(detections, flush);
}

void WfstDecoder::PushSilenceFlag(bool silent) {
  for (size_t i = 0; i < pending_count_; ++i) {
    // Entry i counts from the oldest one at the head and wraps around the ring. An unallocated
    // ring has no pending entries, so the modulo is never taken with a size of zero.
    pending_[(pending_head_ + i) % pending_.size()].silence_frames.push_back(silent);
  }
}

// The ring takes one entry per frame, with a null detection when there was no hit, so an entry's
// position tells its age. With a window of 5, the entry of frame 10 collects the flags of frames
// 11 to 15 and is judged in frame 15, before that frame's own hit is queued.
void WfstDecoder::DetectWithTailSilence(std::vector<KwsrDetection*>* detections, bool flush) {
  const size_t window = static_cast<size_t>(tail_window_);
  if (flush) {
    for (size_t i = 0; i < pending_count_; ++i) {
      KwsrDetectionBuffStruct& entry = pending_[(pending_head_ + i) % pending_.size()];
      if (entry.detection != nullptr) detections->push_back(entry.detection);
      // The list now owns the detection; a pointer left here would be deleted again by the
      // destructor.
      entry.detection = nullptr;
      entry.silence_frames.clear();
    }
    pending_head_ = 0;
    pending_count_ = 0;
    return;
  }
  // The ring is allocated on first use. The window is fixed at construction, so its slots never
  // have to be rearranged while entries are pending.
  if (pending_.size() < window) pending_.resize(window);
  if (pending_count_ == window) {
    KwsrDetectionBuffStruct& oldest = pending_[pending_head_];
    pending_head_ = (pending_head_ + 1) % window;
    --pending_count_;
    KwsrDetection* det = oldest.detection;
    oldest.detection = nullptr;
    if (det != nullptr && !det->is_main) {
      // The run of silence may lie anywhere in the window; it need not follow the keyword
      // directly.
      if (LongestRun(oldest.silence_frames) >= options_.fast_wuw_tail_sil_frm_num) {
        // The hit is released a whole window late, and its end moves along with it: 50 frames at
        // 0.01 add 0.5 seconds to the end, the spot time and the duration. The start stays where
        // it was.
        const float extra = static_cast<float>(window) * frame_shift_sec_;
        det->spot_time += extra;
        det->end_time += extra;
        det->pduration += extra;
        det->duration_frames += static_cast<int32_t>(window);
        detections->push_back(det);
      } else {
        if (options_.debug_mode) {
          LogMessage("Information", "ProcessDetectionsDcdPath", kSource, __LINE__)
              << "decoder detected but ignored, no enough sil frames after wakeup word!";
        }
        delete det;
      }
    } else if (det != nullptr) {
      detections->push_back(det);
    }
    oldest.silence_frames.clear();
  }
  KwsrDetection* det = DetectKeyword();
  // These hits skip the wait, but the null entry queued below still takes this frame's slot.
  // Without it the older entries would be judged too late.
  if (det != nullptr && (det->is_main || det->type == "prefix")) {
    detections->push_back(det);
    det = nullptr;
  }
  KwsrDetectionBuffStruct& entry = pending_[(pending_head_ + pending_count_) % window];
  entry.detection = det;
  entry.silence_frames.clear();
  // An entry receives one flag per frame of the window before it is judged, so this room is
  // enough.
  entry.silence_frames.reserve(window);
  ++pending_count_;
}

// Walks back from the token at the keyword end node to find the label, the start and the number of
// segments, then applies the tests in turn, from the acoustic score and the silence before the
// start to the durations and segment scores. Any failed test returns null. The same path may be
// judged again in later frames, since nothing here changes the tokens.
KwsrDetection* WfstDecoder::DetectKeyword() {
  if (!options_.kws_mode) return nullptr;
  const Token* end = TokenAtState(graph_->KeywordEndNode());
  if (end == nullptr) return nullptr;
  // The keyword's label, its start and its segment count.
  const WfstNodeId start_state = wfst_->GetInitNodeId();
  // Built graphs reach the end node only through a keyword's own label; a graph read from an
  // image may not, and its sub-segments would then have no last word.
  if (end->arc.olabel == 0 || end->arc.olabel == sb_label_) return nullptr;
  // The first label met from the end is the keyword, and each segment mark behind it adds one
  // segment. A path of root, mark, mark, keyword gives three segments with the root as start. The
  // walk stops at a token that entered the start state or at the label of an earlier word.
  int label = -1;
  int segments = 0;
  const Token* start = nullptr;
  const Token* t = end;
  for (; t != nullptr && t->arc.next_node != start_state; t = t->prev_word) {
    const int olabel = t->arc.olabel;
    if (olabel == 0) continue;
    if (olabel == sb_label_) {
      ++segments;
    } else if (label < 0) {
      label = olabel;
      ++segments;
    } else {
      start = t;
      break;
    }
  }
  // The walk met no earlier word, so the start is the token at which it stopped.
  if (start == nullptr) start = t;
  if (start == nullptr) return nullptr;
  const std::vector<Keyword>& keywords = graph_->Keywords();
  const int k = graph_->KeywordOfOlabel(label);
  if (keywords.empty() || k < 0 || static_cast<size_t>(k) >= keywords.size()) return nullptr;
  // The search blocks only new arcs of a keyword that is switched off. A path that took the label
  // before the switch can still reach this point.
  if (!keywords[k].activation) return nullptr;
  // The keyword as judged: a copy only when dynamic thresholds lower it.
  const Keyword* judged = &keywords[k];
  Keyword lowered_copy;

  const bool expected_by_pdf = judged->self_define && !options_.pdf_threshold_file.empty();
  float expected = 0.0f;
  if (expected_by_pdf) {
    // The keyword starts where the walk over its pdfs ended. Following word links instead
    // would pass a keyword that ended right before this one and measure both as one.
    if (!ExpectedThreshold(end, &expected, &start)) return nullptr;
  }

  // The start token's frame is the last one before the keyword: a start at 20 and an end at 80
  // cover the 60 frames 21 to 80.
  const int duration = end->frame - start->frame;
  if (duration <= 0) {
    if (options_.debug_mode) {
      LogMessage("Information", "DetectKeyword", kSource, __LINE__)
          << "keyword path of " << duration << " frames ignored";
    }
    return nullptr;
  }
  const float frames = static_cast<float>(duration);
  // The sums run from the root, so a difference of two tokens gives the span without visiting its
  // frames. If am falls from -100 to -300 and max_am from -100 to -270 over 60 frames, am_maxam is
  // (-200 + 170) / 60 = -0.5. Values near 0 mean the path stayed close to the best pdfs.
  const float am = end->am - start->am;
  const float mx = end->max_am - start->max_am;
  const float sil = end->sil - start->sil;
  const float gbg = end->gbg - start->gbg;
  const float am_maxam = (am - mx) / frames;
  score_file_.Printf("total duration_frame=%d\n", duration);
  score_file_.Printf("total sum_am=%f\n", am);
  score_file_.Printf("total sum_max=%f\n", mx);
  score_file_.Printf("total sum_sil=%f\n", sil);
  score_file_.Printf("total sum_gbg=%f\n", gbg);
  score_file_.Printf("total am_maxam=%f\n", am_maxam);
  score_file_.Printf("total avg_sum_am=%f\n", am / frames);

  bool lowered = false;
  // A self-defined keyword is measured against the average over its own pdfs, or against -0.5 when
  // no threshold file is configured. The dynamic thresholds are not applied to it.
  if (judged->self_define) {
    float threshold = expected;
    if (!expected_by_pdf) {
      threshold = -0.5f;
      LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
          << "loss the pdfid2thres file, default threshold is -0.5";
    }
    // The negated form also rejects a value that is not a number.
    if (!(am_maxam >= threshold)) {
      LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
          << "reject by expect threshold1,real am score=" << am_maxam
          << ",expect threshold1=" << threshold;
      return nullptr;
    }
    LogMessage("Verbose", "DetectKeyword", kSource, __LINE__)
        << "accept,real am score=" << am_maxam << ",expect threshold1=" << threshold;
  } else {
    if (dynamic_thresh_ && k == 0) {
      // Keeps the best value seen so far, so the arming test below looks at the maximum and not
      // only at the present frame. BeginUtterance and each change made by TryChangeThreshold reset
      // it.
      cur_am_max_ = std::max(cur_am_max_, am_maxam);
      // With threshold1 at -0.5 and a beam of 0.2, any value above -0.7 arms the pre-low state,
      // one that clears -0.5 included. Arming does not change this decision: the keyword is still
      // judged by its normal thresholds.
      if (threshold_status_ == kNormalThreshold && !pre_low_pending_ &&
          cur_am_max_ > judged->threshold1 - judged->threshold1_beam) {
        threshold_status_ = kPreLowThreshold;
        pre_low_start_ms_ = clock_();
        pre_low_pending_ = true;
        LogMessage("Information", "DetectKeyword", kSource, __LINE__)
            << "enter kPreLowThreshold,threshold_status_=" << threshold_status_
            << ", cur_am_max_=" << cur_am_max_;
      } else if (threshold_status_ == kLowThreshold) {
        // The reductions are made on a copy, because the graph is shared and its values must be
        // intact when the period ends. With the numbers above, threshold1 becomes -0.7. The
        // transmit thresholds are not lowered, and the detection reports the lowered values.
        lowered_copy = *judged;
        lowered_copy.threshold1 -= lowered_copy.threshold1_beam;
        lowered_copy.threshold2 -= lowered_copy.threshold2_beam;
        lowered_copy.subseg_threshold -= lowered_copy.subseg_threshold_beam;
        lowered_copy.min_dur -= lowered_copy.min_dur_beam;
        judged = &lowered_copy;
        lowered = true;
      }
    }
    // The lower of the two thresholds opens the gate, so a hit that reaches only the transmit
    // level goes on and is marked by its credibility below.
    if (!(am_maxam >= std::min(judged->threshold1_transmit, judged->threshold1))) {
      score_file_.Printf("reject by the threshold1\n");
      return nullptr;
    }
  }

  // Head silence: the h frames up to the start must hold s silent ones.
  const int h = options_.wuw_head_frm_num_do_sil_det;
  // A keyword that starts before frame h has too little audio ahead of it, so the test is skipped.
  // With h = 30 and a start at frame 100, frames 71 to 100 are counted.
  if (start->frame >= h) {
    int silent = 0;
    for (int f = start->frame; f > start->frame - h; --f) {
      if (f >= 0 && static_cast<size_t>(f) < silence_frames_.size() && silence_frames_[f] != 0) {
        ++silent;
      }
    }
    if (silent < options_.wuw_head_sil_frm_num) {
      if (options_.debug_mode) {
        LogMessage("Information", "DetectKeyword", kSource, __LINE__)
            << "decoder detected but ignored, no enough sil frames before wakeup word!";
      }
      return nullptr;
    }
  }

  const Keyword& kw = *judged;
  // Held by a smart pointer so that each rejection below frees it; only the release at the end
  // passes it to the caller.
  std::unique_ptr<KwsrDetection> det(new KwsrDetection);
  const WfstSymbolTable* symbols = wfst_->GetOutputSymbolTable();
  det->keyword_id = k;
  det->keyword = symbols != nullptr ? symbols->Id2Sym(label) : kw.name;
  det->grammar_name.clear();
  det->spot_time = det->end_time = frame_shift_sec_ * static_cast<float>(end->frame);
  det->start_time = frame_shift_sec_ * static_cast<float>(start->frame);
  det->duration_frames = duration;
  det->pduration = det->end_time - det->start_time;
  det->pam = am / frames;
  det->pam_maxam = am_maxam;
  det->pam_sil = (am - sil) / frames;
  det->pam_gbg = (am - gbg) / frames;
  det->psil_gbg = (sil - gbg) / frames;
  det->amscore = am;
  det->amscore_avg = am / frames;
  det->is_main = kw.is_main;
  det->cc_name = kw.cc_name;
  det->pinyin = kw.pinyin;
  det->type = kw.type;
  det->threshold1 = kw.threshold1;
  det->threshold1_transmit = kw.threshold1_transmit;
  det->threshold2 = kw.threshold2;
  det->threshold2_transmit = kw.threshold2_transmit;
  det->transmit_level = kw.transmit_level;
  det->high_threshold = kw.high_threshold;
  det->cc_confidence = 0.0f;
  det->dynamic_lowered = lowered;

  // Other keywords have already passed this same test above, so here it affects self-defined ones:
  // they must meet both their pdf average and the keyword's own thresholds.
  if (det->pam_maxam < std::min(kw.threshold1_transmit, kw.threshold1)) {
    score_file_.Printf("reject by the threshold1\n");
    return nullptr;
  }
  // The total changes with the length of the keyword and the average does not, so the two limits
  // are separate tests.
  if (det->amscore < kw.amscore_thres || det->amscore_avg < kw.amscore_avg_thres) {
    if (options_.debug_mode) {
      LogMessage("Information", "DetectKeyword", kSource, __LINE__)
          << "reject by the am_score, kws_name=" << kw.name << ", thres=(amscore="
          << kw.amscore_thres << ", amscore_avg=" << kw.amscore_avg_thres
          << "), real_val=(amscore=" << det->amscore << ", amscore_avg=" << det->amscore_avg
          << ")";
    }
    return nullptr;
  }
  // With a transmit threshold of -0.8 and threshold1 at -0.5, a value of -0.6 gets 2 and a value
  // of -0.4 gets 0.
  det->credibility =
      (kw.threshold1_transmit <= det->pam_maxam && det->pam_maxam < kw.threshold1) ? 2 : 0;
  // Must run before the segment tests, which read the durations and scores it fills in.
  CollectSubSegmentFeature(segments, end, det.get());
  if (!IsPathLevelDurAcceptable(*det, kw) || !IsSubSegLevelDurAcceptable(*det, kw) ||
      !IsSubSegScoreAcceptable(*det, kw)) {
    return nullptr;
  }
  DetermineOneshotWB(label, start, det.get());
  // Moves the start from the last frame before the keyword to its first frame. This comes last
  // because the duration was taken from the unshifted start: frames 20 and 80 give a duration of
  // 0.60 seconds, while the reported times are 0.21 and 0.80.
  det->start_time += frame_shift_sec_;
  return det.release();
}

bool WfstDecoder::ExpectedThreshold(const Token* end, float* expected,
                                    const Token** start) const {
  const WfstNodeId start_state = wfst_->GetInitNodeId();
  float sum = 0.0f;
  int total = 0;
  *start = end;
  // Follows every token and not the word links, since each frame's pdf is needed. If the end token
  // is itself the root, the loop does not run and the function returns false.
  for (const Token* t = end; t != nullptr && t->prev != nullptr; t = t->prev) {
    // The span from the start-state token to its successor does not count, and the walk
    // ends there: what lies before belongs to earlier words.
    if (t->prev->arc.next_node == start_state) {
      *start = t->prev;
      break;
    }
    // Epsilon moves take no frame and have no pdf, so they must not enter the average.
    if (t->arc.ilabel == 0) continue;
    const int f = t->frame - t->prev->frame;
    const int pdf = PdfOf(t->arc.ilabel);
    const float thr =
        pdf >= 0 && static_cast<size_t>(pdf) < pdf_thresholds_.size() ? pdf_thresholds_[pdf] : -1.0f;
    // The average is weighted by frames: three frames at -0.4 and one at -0.8 give -2.0 / 4 =
    // -0.5. A pdf without an entry in the table counts as -1.
    sum += thr * static_cast<float>(f);
    total += f;
    if (options_.debug_mode && f >= 1) {
      const int phone = static_cast<size_t>(t->arc.ilabel) < trans2phone_.size()
                            ? trans2phone_[t->arc.ilabel]
                            : 0;
      LogMessage("Information", "DetectKeyword", kSource, __LINE__)
          << "(pdf_id=" << pdf << ",time=[" << t->prev->frame << "," << t->frame
          << "],durfrmnum=" << f << ",phn=" << phone << ")";
    }
  }
  // Guards the division below. The start has already been written at this point, so the caller
  // must not use it after a false return.
  if (total <= 0) {
    if (options_.debug_mode) {
      LogMessage("Information", "DetectKeyword", kSource, __LINE__)
          << "expected threshold over a path of no frames; no detection";
    }
    return false;
  }
  *expected = sum / static_cast<float>(total);
  if (options_.debug_mode) {
    LogMessage("Information", "DetectKeyword", kSource, __LINE__)
        << "expect_thres1=" << sum << ", word_dura_frmnum=" << total
        << ", avg_threshold1=" << *expected;
  }
  return true;
}

void WfstDecoder::CollectSubSegmentFeature(int count, const Token* end,
                                           KwsrDetection* det) const {
  const WfstSymbolTable* symbols = wfst_->GetOutputSymbolTable();
  // The list gets its full length at once, because the per-segment limits are matched by index.
  // Entries the walk does not reach keep their default values.
  det->segments.assign(static_cast<size_t>(std::max(0, count)), KwsrDetectionSubSegment());
  const Token* t = end;
  // Fills from the last segment to the first. Each segment ends at a labelled token and begins at
  // the previous one: of three segments, number 2 ends at the keyword label and number 1 at the
  // nearest mark before it.
  for (int i = count - 1; i >= 0 && t != nullptr && t->prev_word != nullptr; --i) {
    const Token* p = t->prev_word;
    KwsrDetectionSubSegment& seg = det->segments[static_cast<size_t>(i)];
    seg.name = symbols != nullptr ? symbols->Id2Sym(t->arc.olabel) : std::string();
    seg.start = frame_shift_sec_ * static_cast<float>(p->frame);
    seg.end = frame_shift_sec_ * static_cast<float>(t->frame);
    seg.frames = t->frame - p->frame;
    seg.duration = seg.end - seg.start;
    seg.rel_duration = det->pduration > 0.0f ? seg.duration / det->pduration : 0.0f;
    // A segment of no frames keeps its default scores, which avoids a division by zero.
    if (seg.frames > 0) {
      const float n = static_cast<float>(seg.frames);
      // The same subtraction of running sums as for the whole keyword, taken between two
      // neighbouring word tokens.
      const float am = t->am - p->am;
      seg.am = am / n;
      seg.am_maxam = (am - (t->max_am - p->max_am)) / n;
      seg.am_sil = (am - (t->sil - p->sil)) / n;
      seg.am_gbg = (am - (t->gbg - p->gbg)) / n;
      seg.sil_gbg = ((t->sil - p->sil) - (t->gbg - p->gbg)) / n;
    }
    score_file_.Printf("segstr=%s duration_sec=%f\n", seg.name.c_str(), seg.duration);
    score_file_.Printf("segstr=%s relative_duration=%f\n", seg.name.c_str(), seg.rel_duration);
    score_file_.Printf("segstr=%s am=%f\n", seg.name.c_str(), seg.am);
    score_file_.Printf("segstr=%s am_maxam=%f\n", seg.name.c_str(), seg.am_maxam);
    score_file_.Printf("segstr=%s am_sil=%f\n", seg.name.c_str(), seg.am_sil);
    score_file_.Printf("segstr=%s am_gbg=%f\n", seg.name.c_str(), seg.am_gbg);
    score_file_.Printf("segstr=%s sil_gbg=%f\n", seg.name.c_str(), seg.sil_gbg);
    t = p;
  }
}

// The limits are in seconds and a duration equal to one of them passes. During the low-threshold
// period the minimum is the lowered one, because the caller passes the keyword as judged.
bool WfstDecoder::IsPathLevelDurAcceptable(const KwsrDetection& det, const Keyword& kw) const {
  if (det.pduration > kw.max_dur) {
    score_file_.Printf("detect duration too long, rejected\n");
    return false;
  }
  if (det.pduration < kw.min_dur) {
    score_file_.Printf("detect duration too short, rejected\n");
    return false;
  }
  return true;
}

bool WfstDecoder::IsSubSegLevelDurAcceptable(const KwsrDetection& det, const Keyword& kw) const {
  if (kw.each_subseg_min_dur.empty() || det.segments.empty()) return true;
  const size_t n = det.segments.size();
  CheckListLength(kw.each_subseg_min_dur, n, "each_subseg_min_dur", kw.name);
  CheckListLength(kw.each_subseg_max_dur, n, "each_subseg_max_dur", kw.name);
  for (size_t i = 0; i < n; ++i) {
    const float d = det.segments[i].duration;
    float limit = 0.0f;
    if (SegmentLimit(kw.each_subseg_min_dur, i, &limit) && d < limit) {
      if (options_.debug_mode) {
        LogMessage("Information", "DetectKeyword", kSource, __LINE__)
            << "rejected by each_subseg_min_dur, kw's " << i << "'th seg duration_sec is : " << d
            << ", while subseg_min_dur is : " << limit;
      }
      return false;
    }
    // The lookup has to come first in the condition: when it fails, the variable still holds the
    // minimum from above and must not be compared.
    if (SegmentLimit(kw.each_subseg_max_dur, i, &limit) && d > limit) {
      if (options_.debug_mode) {
        LogMessage("Information", "DetectKeyword", kSource, __LINE__)
            << "rejected by each_subseg_max_dur, kw's " << i << "'th seg duration_sec is : " << d
            << ", while subseg_max_dur is : " << limit;
      }
      return false;
    }
  }
  return true;
}

bool WfstDecoder::IsSubSegScoreAcceptable(const KwsrDetection& det, const Keyword& kw) const {
  const size_t n = det.segments.size();
  // Zero or a positive value switches this common limit off. It applies to every segment, and a
  // keyword must pass it as well as the list below.
  if (kw.subseg_threshold < 0.0f) {
    // Counts down with an unsigned index: the test is made before the decrement, so the loop ends
    // after index 0 without wrapping. The log therefore names the last segment that fails.
    for (size_t i = n; i-- > 0;) {
      if (!(det.segments[i].am_maxam >= kw.subseg_threshold)) {
        if (options_.debug_mode) {
          LogMessage("Information", "DetectKeyword", kSource, __LINE__)
              << "rejected by subseg_threshold, kw's " << i << "'th seg am_maxam is : "
              << det.segments[i].am_maxam << ", while subseg_thresh is : " << kw.subseg_threshold;
        }
        return false;
      }
    }
  }
  // The list limits stay as configured even in the low-threshold period, where only the common
  // limit is reduced. For {-0.6, -0.9} and segment values of -0.7 and -0.8, the first segment
  // causes the rejection.
  if (kw.each_subseg_threshold.empty() || n == 0) return true;
  CheckListLength(kw.each_subseg_threshold, n, "subseg_threshold", kw.name);
  for (size_t i = 0; i < n; ++i) {
    float limit = 0.0f;
    if (SegmentLimit(kw.each_subseg_threshold, i, &limit) && det.segments[i].am_maxam < limit) {
      if (options_.debug_mode) {
        LogMessage("Information", "DetectKeyword", kSource, __LINE__)
            << "rejected by each_subseg_threshold, kw's " << i << "'th seg am_maxam is : "
            << det.segments[i].am_maxam << ", while subseg_thresh is : " << limit;
      }
      return false;
    }
  }
  return true;
}

// Sets the time at which speech after the keyword may begin, or leaves -1 when the search does not
// favour a path through this keyword.
void WfstDecoder::DetermineOneshotWB(int label, const Token* start, KwsrDetection* det) const {
  det->oneshot_boundary_time = -1.0f;
  const Token* best = nullptr;
  const Token* best_with_keyword = nullptr;
  for (const Elem* e = hash_.GetList(); e != nullptr; e = e->tail) {
    const Token* t = e->val;
    if (best == nullptr || t->score > best->score) best = t;
    // The frame test excludes an earlier occurrence of the same keyword, whose label was passed at
    // or before the start of this one.
    if (t->kw_label == label && t->kw_frame > start->frame &&
        (best_with_keyword == nullptr || t->score > best_with_keyword->score)) {
      best_with_keyword = t;
    }
  }
  // The boundary is set only if the best token of the whole set has this keyword as its last one.
  // If another path leads, the end is still uncertain.
  if (best_with_keyword == nullptr || best_with_keyword != best) return;
  const Token* t = best;
  while (t != nullptr && t->arc.olabel != label) t = t->prev_word;
  if (t == nullptr) return;
  // The offset may not point past the audio decoded so far: a label at frame 80 with an offset of
  // 5 gives 82 when the current frame is 82, which is 0.82 seconds.
  const int boundary = std::min(frame_, t->frame + options_.tany_speech_beg_offset);
  det->oneshot_boundary_time = frame_shift_sec_ * static_cast<float>(boundary);
}

// ---- dynamic thresholds ----

void WfstDecoder::TryChangeThreshold() {
  // One reading serves both tests, and a call makes at most one step: pre-low to low, or low to
  // normal. The comparisons are strict, so a state armed at 5000 ms turns low at 6001 at the
  // earliest. A recovery time of 10 seconds then ends it no sooner than 16002.
  const int64_t now = clock_();
  if (threshold_status_ == kPreLowThreshold && pre_low_pending_ &&
      now - pre_low_start_ms_ > kPreLowDelayMs) {
    threshold_status_ = kLowThreshold;
    pre_low_pending_ = false;
    LogMessage("Information", "TryChangeThreshold", kSource, __LINE__)
        << "TryChangeThreshold:threshold_status_ enter kLowThreshold"
        << ", threshold_status_=" << threshold_status_ << ", cur_am_max_=" << cur_am_max_;
    cur_am_max_ = kNegInf;
    pre_low_start_ms_ = 0;
    low_start_ms_ = now;
  } else if (threshold_status_ == kLowThreshold &&
             static_cast<double>(now - low_start_ms_) >
                 static_cast<double>(options_.kws_recover_time) * 1000.0) {
    threshold_status_ = kNormalThreshold;
    pre_low_pending_ = false;
    LogMessage("Information", "TryChangeThreshold", kSource, __LINE__)
        << "TryChangeThreshold:overtime, threshold_status_ enter kNormalThreshold"
        << ", threshold_status_=" << threshold_status_ << ", cur_am_max_=" << cur_am_max_;
    // Scores also accumulate during the low period. If they were kept, an old maximum would arm
    // the pre-low state again at the next candidate, however poor that one is.
    cur_am_max_ = kNegInf;
    low_start_ms_ = 0;
  }
}

// A low state stays low and its period is counted from now. In the other states the new start time
// has no effect, because entering the low state sets it again.
void WfstDecoder::ClearThresholdStatusLow() {
  // Without its pending flag a pre-low state could never move on again.
  if (threshold_status_ == kPreLowThreshold) threshold_status_ = kNormalThreshold;
  pre_low_pending_ = false;
  cur_am_max_ = kNegInf;
  low_start_ms_ = clock_();
}

}  // namespace quor
