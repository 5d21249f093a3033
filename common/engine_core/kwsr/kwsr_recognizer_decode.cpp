// The per-utterance half of the keyword recognizer: batched scoring, the confidence step and
// the feature ring.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

#include "common/engine_core/kwsr/kwsr_recognizer.h"
#include "common/engine_core/kwsr/wfst_decoder.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

constexpr char kSource[] = "common/engine_core/kwsr/kwsr_recognizer_decode";
// The feature ring keeps this much of the front end's output.
constexpr int kInnerBufMs = 3000;

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int KwsrRecognizer::BeginUtterance() {
  if (decoder_sets_.empty()) return -1;
  if (front_end_) front_end_->BeginUtterance();
  for (auto& set : decoder_sets_) {
    if (set->usable()) set->decoder()->BeginUtterance();
  }
  frames_scored_ = 0;
  if (options_.kws_mode) ClearDetectionBuf();
  accepted_flag_ = false;
  processing_time_ms_ = 0.0;
  ResetInnerBuf();
  return 0;
}

int KwsrRecognizer::PushAudio(const void* data, size_t bytes, QUOR_FE_AUDIOFORMAT format) {
  if (!front_end_ || data == nullptr || bytes == 0) return 0;
  // The front end counts bytes in an int.
  if (bytes > static_cast<size_t>(std::numeric_limits<int>::max())) {
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "kws: " << bytes << " bytes in one push are too many, dropped";
    return 0;
  }
  front_end_->PushAudio(data, static_cast<int>(bytes), format);
  return 0;
}

int KwsrRecognizer::AdvanceDecoding(bool final) {
  const double start = NowMs();
  if (options_.kws_mode) ClearDetectionBuf();
  if (front_end_ && scorer_) {
    const int g = options_.input_batch_size;
    if (front_end_->NumFrames() >= g || final) {
      while (front_end_->NumFrames() > 0) {
        if (!final && front_end_->NumFrames() < g) break;
        const int peeked = front_end_->PeekNFrames(g, feature_batch_);
        if (peeked <= 0) break;
        const int m = std::min(peeked, options_.output_batch_size);
        PushFeatToInnerBuf(feature_batch_, m);
        front_end_->PopNFrames(m);
        scorer_->PushFeatures(frames_scored_, feature_batch_);
        frames_scored_ += m;
        for (auto& set : decoder_sets_) {
          if (!set->usable()) continue;
          set->decoder()->ProcessFrames(feature_batch_, m,
                                        options_.kws_mode ? &set->detections() : nullptr);
        }
      }
    }
  }
  CalculateConfidence();
  processing_time_ms_ += NowMs() - start;
  return 0;
}

int KwsrRecognizer::EndUtterance() {
  if (front_end_) front_end_->EndUtterance();
  AdvanceDecoding(true);
  for (auto& set : decoder_sets_) {
    if (set->usable()) set->decoder()->LastProcessFrames();
  }
  EndDetections();
  KwsrWfstDecoderSet* first = nullptr;
  for (auto& set : decoder_sets_) {
    if (set->usable()) {
      first = set.get();
      break;
    }
  }
  if (first == nullptr) {
    LogMessage("Warning", __func__, kSource, __LINE__)
        << "kws: dcd_cnt not match decoder set: " << decoder_sets_.size() << " vs "
        << decoder_sets_.size();
    return -1;
  }
  const double utt_ms = static_cast<double>(first->decoder()->CurFrame() + 1) *
                        (front_end_ ? front_end_->FrameShiftInMs() : 0);
  total_utt_time_ms_ += utt_ms;
  for (auto& set : decoder_sets_) {
    if (!set->usable()) continue;
    set->decoder()->EndUtterance();
    if (accepted_flag_ && set->decoder()->GetThresholdStatus() == 2) {
      set->decoder()->ClearThresholdStatusLow();
    }
  }
  if (scorer_) scorer_->ClearBuff();
  LogMessage("Information", __func__, kSource, __LINE__)
      << "RTF: " << (utt_ms > 0.0 ? processing_time_ms_ / utt_ms : 0.0) << "  ";
  return 0;
}

int KwsrRecognizer::EndDetections() {
  for (auto& set : decoder_sets_) {
    if (set->usable()) set->decoder()->ProcessDetectionsDcdPath(&set->detections(), true);
  }
  CalculateConfidence();
  return 0;
}

ConfidenceClassifier* KwsrRecognizer::FindOrInitCC(const std::string& name,
                                                   ConfidenceClassifierModel* model) {
  auto found = classifiers_.find(name);
  if (found != classifiers_.end()) return found->second.get();
  std::unique_ptr<ConfidenceClassifier> cc(new ConfidenceClassifier(*model));
  ConfidenceClassifier* raw = cc.get();
  classifiers_.emplace(name, std::move(cc));
  return raw;
}

void KwsrRecognizer::CalculateConfidence() {
  if (!options_.kws_mode) return;
  for (auto& set_ptr : decoder_sets_) {
    KwsrWfstDecoderSet& set = *set_ptr;
    if (!set.usable()) continue;
    std::vector<KwsrDetection*>& list = set.detections();
    std::vector<KwsrDetection*>& accepted = set.accepted();
    const size_t accepted_before = accepted.size();
    // Only the detections added since the last step: one that was judged already must not be
    // reported again or get its end-time offset twice.
    for (size_t i = set.judged(); i < list.size(); ++i) {
      KwsrDetection* d = list[i];
      d->grammar_name = set.name();
      // The decoders leave self_define false in their detections: the keyword says whether it
      // is user-defined, and such a keyword has no classifier to judge it.
      const KwsrGraph* graph = set.graph();
      if (!d->self_define && graph != nullptr && d->keyword_id >= 0 &&
          static_cast<size_t>(d->keyword_id) < graph->Keywords().size() &&
          graph->Keywords()[d->keyword_id].self_define) {
        d->self_define = true;
      }
      if (d->self_define) {
        LogMessage("Warning", __func__, kSource, __LINE__) << "selfdefine word without cc network";
        reported_.push_back(d);
        accepted.push_back(d);
        accepted_flag_ = true;
        continue;
      }
      ConfidenceClassifierModel* model = nullptr;
      if (cc_models_) {
        model = d->cc_name.empty() ? cc_models_->GetWIModel() : cc_models_->Find(d->cc_name);
      }
      bool accept = true;
      // Judged by the decoder that made the detection: the flag ctc_win_decoder and type
      // texts that fall back to the WFST decoder would otherwise put a detection under the
      // other decoder's rule.
      if (dynamic_cast<const WfstDecoder*>(set.decoder()) != nullptr) {
        if (!options_.use_cc) {
          d->cc_confidence = d->pam_maxam;
        } else if (model == nullptr) {
          d->cc_confidence = 100.0f;
        } else {
          // Classifiers are kept per model: a detection without a classifier name uses the
          // word-independent model.
          FindOrInitCC(model->name, model)->ComputeConfidence(*d);
          const float v = d->cc_confidence;
          if (v >= d->threshold2) {
            if (v < d->high_threshold && d->credibility == 0) d->credibility = 1;
          } else if (v >= d->threshold2_transmit) {
            d->credibility = 2;
          } else {
            accept = false;
          }
        }
      } else {
        d->credibility = d->cc_confidence < d->high_threshold ? 1 : 0;
      }
      if (!accept) continue;
      const float offset = set.decoder()->GetKeywordEndTimeOffset(d->keyword_id);
      d->end_time += offset;
      d->oneshot_boundary_time += offset;
      reported_.push_back(d);
      accepted.push_back(d);
      accepted_flag_ = true;
    }
    set.set_judged(list.size());
    for (size_t i = accepted_before; i < accepted.size(); ++i) {
      if (options_.dump_feat_mode) accepted[i]->DumpKaldi(std::cout);
      if (set.options().debug_mode || options_.debug_mode) {
        std::ostringstream text;
        accepted[i]->DumpLog(text);
        LogMessage("Information", __func__, kSource, __LINE__)
            << set.name() << " dump log :\n" << text.str();
      }
    }
  }
}

void KwsrRecognizer::ClearDetectionBuf() {
  for (auto& set : decoder_sets_) set->ClearDetectionBuf();
  reported_.clear();
}

// ---- feature ring -----------------------------------------------------------------------------

void KwsrRecognizer::InitInnerBuf() {
  const int shift = front_end_ ? front_end_->FrameShiftInMs() : 0;
  const int dim = FeatureDim();
  ring_capacity_ = (shift > 0 && dim > 0) ? kInnerBufMs / shift : 0;
  ring_data_.assign(static_cast<size_t>(ring_capacity_) * static_cast<size_t>(std::max(dim, 0)),
                    0.0f);
  ResetInnerBuf();
}

void KwsrRecognizer::ResetInnerBuf() {
  ring_start_ = 0;
  ring_count_ = 0;
  ring_first_frame_ = 0;
}

void KwsrRecognizer::PushFeatToInnerBuf(const ynnFloatRuntimeMatrix& batch, int n) {
  if (ring_capacity_ <= 0) return;
  const int dim = FeatureDim();
  if (dim <= 0 || batch.NumRows() != static_cast<unsigned long>(dim)) return;
  n = std::min<int>(n, static_cast<int>(batch.NumCols()));
  for (int i = 0; i < n; ++i) {
    if (ring_count_ == ring_capacity_) {
      ring_start_ = (ring_start_ + 1) % ring_capacity_;
      --ring_count_;
      ++ring_first_frame_;
    }
    // Frames are numbered as the scorer numbers them: the ring is filled just before the
    // batch is scored, so frame i of it is frames_scored_ + i.
    if (ring_count_ == 0) ring_first_frame_ = frames_scored_ + i;
    const int slot = (ring_start_ + ring_count_) % ring_capacity_;
    std::memcpy(&ring_data_[static_cast<size_t>(slot) * dim], batch.Col(i),
                sizeof(float) * static_cast<size_t>(dim));
    ++ring_count_;
  }
}

int KwsrRecognizer::CopyFromInnerBuf(float* dst, int first_frame, int last_frame) {
  if (dst == nullptr || ring_count_ == 0 || first_frame > last_frame) return 0;
  const int last_held = ring_first_frame_ + ring_count_ - 1;
  if (first_frame < ring_first_frame_ || last_frame > last_held) return 0;
  const size_t dim = static_cast<size_t>(FeatureDim());
  for (int f = first_frame; f <= last_frame; ++f) {
    const int slot = (ring_start_ + (f - ring_first_frame_)) % ring_capacity_;
    std::memcpy(dst + static_cast<size_t>(f - first_frame) * dim,
                &ring_data_[static_cast<size_t>(slot) * dim], sizeof(float) * dim);
  }
  return last_frame - first_frame + 1;
}

void KwsrRecognizer::GetRawFeat(float* buf, int* dim, int* frames, bool continuation) {
  if (buf == nullptr || dim == nullptr || frames == nullptr) return;
  const int b = front_end_ ? front_end_->GetMelBins() : 0;
  const int s = static_cast<int>(std::lround(FrameShiftSec() * 100.0f));
  // A frame holds k whole blocks of b values, and each frame moves s base frames on.
  const int k = b > 0 ? *dim / b : 0;
  if (b < 1 || *dim % b != 0 || s < 1 || s > k || *frames < 1) {
    *frames = 0;
    return;
  }
  const size_t in_dim = static_cast<size_t>(*dim);
  const size_t tail = static_cast<size_t>(s) * b;  // the last s blocks of a frame
  size_t out = 0;
  if (continuation) {
    std::memmove(buf, buf + in_dim - tail, tail * sizeof(float));
    out = tail;
  } else {
    out = in_dim;
  }
  // The write position never passes the read position (s <= k), so moving forward is safe.
  for (int j = 1; j < *frames; ++j) {
    std::memmove(buf + out, buf + static_cast<size_t>(j) * in_dim + in_dim - tail,
                 tail * sizeof(float));
    out += tail;
  }
  *dim = b * s;
  if (!continuation) *frames = (k + s * (*frames - 1)) / s;
}

}  // namespace quor
