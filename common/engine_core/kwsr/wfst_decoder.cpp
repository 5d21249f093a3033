/*
 * Runs the frame-by-frame beam search of a keyword decoder and reads word results from its tokens.
 * An utterance starts with one root token; for each frame the previous token set is detached from
 * the hash, expanded over arcs that consume a frame, closed over epsilon arcs, tested for silence,
 * rescaled and handed to the keyword decision. The hash holds at most one token per graph state,
 * and older tokens live on only through the reference counts of their successors. BeginUtterance
 * must come before the frames; the last token set stays readable after EndUtterance until the next
 * utterance begins.
 */
#include "common/engine_core/kwsr/wfst_decoder.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <sstream>

#include "common/engine_core/kwsr/kwsr_constants.h"
#include "common/engine_core/kwsr/pdf_threshold_table.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/wfst_decoder";
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The list must be sorted for the binary search. The range test comes before the cast because a
// wider value would wrap: 65537 would be looked up as 1.
bool Contains(const std::vector<uint16_t>& sorted, int value) {
  return value >= 0 && value <= 0xffff &&
         std::binary_search(sorted.begin(), sorted.end(), static_cast<uint16_t>(value));
}

}  // namespace

int64_t WfstDecoder::SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The graph is dereferenced in the initializer list, so it must not be null. The pool size and the
// hash size are raised to at least 1.
WfstDecoder::WfstDecoder(const WfstDecoderOptions& options, const KwsrGraph* graph,
                         const AcousticModel* am, AcousticModelScorer* scorer,
                         MillisecondClock clock)
    : options_(options),
      graph_(graph),
      wfst_(graph->GetWfst()),
      am_(am),
      scorer_(scorer),
      clock_(clock ? std::move(clock) : MillisecondClock(&WfstDecoder::SteadyClockMs)),
      token_pool_(static_cast<int>(sizeof(Token)), std::max(1, options.token_pool_realloc),
                  BlockMemPool::kCachList),
      cur_am_max_(kNegInf) {
  hash_.SetSize(static_cast<size_t>(std::max(1, options_.hash_table_size)));
  const int num_ids = am_->NumTransitionIds();
  // Transition ids start at 1, so the tables have one extra entry and can be indexed by id
  // directly; entry 0 is what epsilon would look up.
  trans2pdf_.assign(static_cast<size_t>(std::max(0, num_ids)) + 1, -1);
  trans2phone_.assign(trans2pdf_.size(), 0);
  for (int t = 1; t <= num_ids; ++t) {
    trans2pdf_[t] = am_->TransitionIdToPdf(t);
    trans2phone_[t] = am_->TransitionIdToPhone(t);
  }
  const size_t num_pdfs = static_cast<size_t>(std::max(0, am_->NumPdfs()));
  // A pdf that gets no value from the threshold file keeps -1.
  pdf_thresholds_.assign(num_pdfs, -1.0f);
  senone_flags_.assign(num_pdfs, KwsrSenoneFlag());
  score_cache_.assign(num_pdfs, 0.0f);
  // INT_MIN equals no frame number, so each cache entry starts out stale.
  score_cache_frame_.assign(num_pdfs, INT_MIN);
  ReadPdfidThreshold(options_.pdf_threshold_file);
  if (const WfstSymbolTable* symbols = wfst_->GetOutputSymbolTable()) {
    sb_label_ = symbols->Sym2Id(kWfstSegmentBoundaryString);
  }
  MarkSenoneType();
  score_file_.Open(options_.debug_mode, options_.am_score_file, "WfstDecoder");
  // The tail-silence window must hold the silence count.
  if (options_.fast_wuw_tail_sil_frm_num >= 1) {
    tail_window_ = std::max(options_.fast_wuw_tail_frm_num_do_sil_det,
                            options_.fast_wuw_tail_sil_frm_num);
  }
  const std::vector<Keyword>& keywords = graph_->Keywords();
  dynamic_thresh_ = !keywords.empty() && keywords[0].enable_dynamic_thresh;
  // The budget grows with the graph: 10 nodes and 20 arcs give 64 * 30 + 1024 = 2944 epsilon moves
  // for one ProcessNonEmitting call.
  epsilon_budget_ = 64 * static_cast<size_t>(wfst_->NumNodes() + wfst_->NumArcs()) + 1024;
}

WfstDecoder::~WfstDecoder() {
  // Tokens go back while the pool and the hash still exist. Detections still held back belong to
  // the decoder, so they are deleted here; empty entries are null.
  ReleaseTokens();
  for (KwsrDetectionBuffStruct& entry : pending_) delete entry.detection;
}

int WfstDecoder::ReadPdfidThreshold(const std::string& path) {
  return ReadPdfThresholdFile(path, &pdf_thresholds_);
}

// Flags are only ever switched, never reset, and several transition ids may share a pdf. One id of
// an exclusive phone is therefore enough to take its pdf out of the max, whatever the other ids
// say.
void WfstDecoder::MarkSenoneType() {
  if (!options_.kws_mode) return;
  const int num_ids = static_cast<int>(trans2pdf_.size()) - 1;
  for (int t = 1; t <= num_ids; ++t) {
    const int pdf = trans2pdf_[t];
    if (pdf < 0 || static_cast<size_t>(pdf) >= senone_flags_.size()) continue;
    const int phone = trans2phone_[t];
    KwsrSenoneFlag& flag = senone_flags_[pdf];
    if (Contains(graph_->ExclusivePhones(), phone)) flag.counts_max_am = false;
    if (phone == graph_->SilencePhone()) flag.silence = true;
    if (Contains(graph_->FillerPhones(), phone)) flag.garbage = true;
  }
  if (graph_->FillerPhones().empty()) {
    LogMessage("Warning", "MarkSenoneType", kSource, __LINE__)
        << "garbage phone set size is zero, cannot cal cc confidence for kws, make sure you "
           "want alignment mode";
  }
}

// ---- tokens ----

WfstDecoder::Token* WfstDecoder::NewToken(const WfstArc& arc, Token* prev, float acoustic) {
  // The new token starts with one reference, which the caller passes on to InsertToken. The
  // predecessor gains a reference, so its whole history stays alive as long as this token does. A
  // null return means the pool gave no memory, and the caller drops that hypothesis.
  void* memory = token_pool_.GetElem();
  if (memory == nullptr) return nullptr;
  Token* token = new (memory) Token;
  token->frame = frame_;
  token->ref_count = 1;
  token->arc = arc;
  token->prev = prev;
  const bool keyword = graph_->KeywordOfOlabel(arc.olabel) != -1;
  if (prev == nullptr) {
    token->am = token->max_am = token->sil = token->gbg = 0.0f;
    token->kw_label = keyword ? arc.olabel : -1;
    token->kw_frame = keyword ? frame_ : -1;
    token->score = arc.weight + acoustic;
    token->prev_word = nullptr;
    return token;
  }
  token->am = prev->am + acoustic;
  // The frame maxima are added on emitting moves; ProcessNonEmitting zeroes them first, so the
  // same code adds nothing on an epsilon move.
  token->max_am = prev->max_am + frame_max_am_;
  token->sil = prev->sil + frame_sil_;
  token->gbg = prev->gbg + frame_gbg_;
  token->kw_label = keyword ? arc.olabel : prev->kw_label;
  token->kw_frame = keyword ? frame_ : prev->kw_frame;
  token->score = prev->score + arc.weight + acoustic;
  // The link skips unlabelled tokens, so a walk over words does not visit every frame. For root, a
  // (no label), b (label 5), c (no label), d, both c and d link to b, while a and b link to the
  // root. The link holds no reference of its own: the target is an ancestor and is kept alive
  // through the prev chain.
  token->prev_word =
      (prev->arc.olabel != 0 || prev->prev == nullptr) ? prev : prev->prev_word;
  ++prev->ref_count;
  return token;
}

void WfstDecoder::GC(Token* token) {
  // A loop, not recursion: a chain of released ancestors can be as long as the utterance.
  while (token != nullptr) {
    if (--token->ref_count > 0) return;
    // Read before the element is returned, because the pool may reuse its memory at once.
    Token* prev = token->prev;
    token_pool_.ReturnElem(token);
    token = prev;
  }
}

// Clear detaches the elements as a chain, and each one must then be given back with Delete. The
// tail is read first because the element is no longer ours afterwards.
void WfstDecoder::ReleaseTokens() {
  for (Elem* e = hash_.Clear(); e != nullptr;) {
    Elem* next = e->tail;
    GC(e->val);
    hash_.Delete(e);
    e = next;
  }
}

// Takes over the caller's reference in every case: the hash keeps it or it is released. After a
// false return the token may already be freed, so the caller must not touch it. On a tie the token
// already there stays, which also stops epsilon cycles of zero weight from running on.
bool WfstDecoder::InsertToken(Token* token) {
  const int32_t state = token->arc.next_node;
  Elem* e = hash_.Find(state);
  if (e == nullptr) {
    if (hash_.Insert(state, token) != nullptr) return true;
    GC(token);
    return false;
  }
  if (token->score > e->val->score) {
    // Releasing the loser does not break paths already built on it, since their prev references
    // keep it alive.
    GC(e->val);
    e->val = token;
    return true;
  }
  GC(token);
  return false;
}

// An output label that belongs to no keyword gives a negative index and counts as not deactivated,
// so fillers and segment marks pass.
bool WfstDecoder::IsDeactivated(int olabel) const {
  const int k = graph_->KeywordOfOlabel(olabel);
  const std::vector<Keyword>& keywords = graph_->Keywords();
  return k >= 0 && static_cast<size_t>(k) < keywords.size() && !keywords[k].activation;
}

int WfstDecoder::PdfOf(int32_t trans_id) const {
  if (trans_id <= 0 || static_cast<size_t>(trans_id) >= trans2pdf_.size()) return -1;
  return trans2pdf_[trans_id];
}

float WfstDecoder::FrameScore(int pdf) {
  // A pdf outside the cache is scored directly each time. Callers pass only pdfs that are not
  // negative.
  if (static_cast<size_t>(pdf) >= score_cache_.size()) return scorer_->GetFrameScore(frame_, pdf);
  if (score_cache_frame_[pdf] != frame_) {
    score_cache_[pdf] = scorer_->GetFrameScore(frame_, pdf);
    score_cache_frame_[pdf] = frame_;
  }
  return score_cache_[pdf];
}

// ---- utterance ----

void WfstDecoder::BeginUtterance() {
  ReleaseTokens();
  scorer_->BeginUtterance();
  frame_ = -1;
  // Frame numbers restart at 0, so a stamp left from the last utterance would match again: an old
  // score of frame 5 would be served for the new frame 5.
  std::fill(score_cache_frame_.begin(), score_cache_frame_.end(), INT_MIN);
  silence_frames_.clear();
  frame_max_am_ = frame_sil_ = frame_gbg_ = 0.0f;
  if (wfst_->NumNodes() > 0) {
    const WfstArc root_arc{0, 0, 0.0f, wfst_->GetInitNodeId()};
    Token* root = NewToken(root_arc, nullptr, 0.0f);
    if (root != nullptr) InsertToken(root);
    // There is nothing to prune against yet, so every epsilon successor of the root is kept. These
    // tokens carry frame -1, which makes a first word start at frame 0.
    ProcessNonEmitting(kNegInf, kNegInf);
  }
  if (dynamic_thresh_) {
    cur_am_max_ = kNegInf;
    LogMessage("Information", "BeginUtterance", kSource, __LINE__)
        << "BeginUtterance:threshold_status_=" << threshold_status_
        << " ,dynamic_thresh_recover_time=" << options_.kws_recover_time;
  }
}

void WfstDecoder::ProcessFrames(const ynnFloatRuntimeMatrix&, int num_frames,
                                std::vector<KwsrDetection*>* detections) {
  ProcessFrames(num_frames, detections);
}

void WfstDecoder::ProcessFrames(int num_frames, std::vector<KwsrDetection*>* detections) {
  // The clock is looked at once per call, not per frame, so a change of thresholds takes effect at
  // the start of a batch.
  if (dynamic_thresh_) TryChangeThreshold();
  for (int i = 0; i < num_frames; ++i) {
    BeginFrame();
    float cutoff = kNegInf;
    float gbg_cutoff = kNegInf;
    ProcessEmitting(&cutoff, &gbg_cutoff);
    ProcessNonEmitting(cutoff, gbg_cutoff);
    const bool silent = CurrentFrameIsSil();
    silence_frames_.push_back(silent ? 1 : 0);
    // Silence flags go to the held-back hits before the decision runs. A hit found in this frame
    // is queued afterwards, so its flags start with the next frame.
    if (options_.fast_wuw_tail_sil_frm_num != 0) PushSilenceFlag(silent);
    NormalizeTokensetScore();
    ProcessDetectionsDcdPath(detections, false);
  }
}

// The lowered values are worked out in local copies for the log line alone; the graph's keyword is
// not changed. Tokens are not released here, so the results can still be read.
void WfstDecoder::EndUtterance() {
  const std::vector<Keyword>& keywords = graph_->Keywords();
  if (dynamic_thresh_ && !keywords.empty()) {
    const Keyword& kw = keywords[0];
    float t1 = kw.threshold1;
    float t2 = kw.threshold2;
    float st = kw.subseg_threshold;
    float md = kw.min_dur;
    if (threshold_status_ == kLowThreshold) {
      LogMessage("Information", "EndUtterance", kSource, __LINE__)
          << "kw.subseg_threshold_beam=" << kw.subseg_threshold_beam
          << ",kw.min_dur_beam=" << kw.min_dur_beam;
      t1 -= kw.threshold1_beam;
      t2 -= kw.threshold2_beam;
      st -= kw.subseg_threshold_beam;
      md -= kw.min_dur_beam;
    }
    // The frame index starts at 0: a last index of 99 means 100 frames, or 1 second at a shift of
    // 0.01.
    const int frames = frame_ + 1;
    LogMessage("Information", "EndUtterance", kSource, __LINE__)
        << "EndUtterance:threshold_status_=" << threshold_status_ << ", cur_am_max_="
        << cur_am_max_ << ", num_frame=" << frames
        << ", voice_time=" << static_cast<float>(frames) * frame_shift_sec_
        << ", current_threshold1=" << t1 << ", current_threshold2=" << t2
        << ", current_subseg_threshold=" << st << ", current_min_dur=" << md;
  }
  scorer_->EndUtterance();
}

float WfstDecoder::GetKeywordEndTimeOffset(int keyword_id) const {
  return graph_->KeywordEndTimeOffset(keyword_id);
}

// ---- one frame ----

void WfstDecoder::BeginFrame() {
  ++frame_;
  // The old set leaves the hash before the new frame fills it, so states of the two frames never
  // compete in InsertToken.
  prev_chain_ = hash_.Clear();
  const int num_pdfs = static_cast<int>(senone_flags_.size());
  if (options_.kws_mode) {
    float max_am = kNegInf;
    float sil = kNegInf;
    float gbg = kNegInf;
    for (int q = 0; q < num_pdfs; ++q) {
      // Maxima are scaled like the tokens' acoustic sums; otherwise the decision could not
      // subtract one from the other. This pass also fills the score cache that the arc expansion
      // reads next.
      const float s = options_.acoustic_scale * FrameScore(q);
      const KwsrSenoneFlag& flag = senone_flags_[q];
      if (flag.counts_max_am) max_am = std::max(max_am, s);
      if (flag.silence) sil = std::max(sil, s);
      if (flag.garbage) gbg = std::max(gbg, s);
    }
    frame_max_am_ = max_am;
    frame_sil_ = sil;
    frame_gbg_ = gbg;
  }
  if (score_file_.IsOpen()) {
    for (int q = 0; q < num_pdfs; ++q) fprintf(score_file_.get(), "[%2.4f] ", FrameScore(q));
    fputc('\n', score_file_.get());
  }
}

// Derives the cutoff from the beam and then tightens it for max_active or loosens it for
// min_active. The returned beam is the distance from the best score to that cutoff, and
// ProcessEmitting applies it to the new tokens as well.
WfstDecoder::Token* WfstDecoder::AdaptBeam(float* cutoff, float* adaptive_beam, int* count) {
  Token* best = nullptr;
  int n = 0;
  for (Elem* e = prev_chain_; e != nullptr; e = e->tail, ++n) {
    if (best == nullptr || e->val->score > best->score) best = e->val;
  }
  *count = n;
  if (best == nullptr) {
    *cutoff = kNegInf;
    *adaptive_beam = options_.global_beam;
    return nullptr;
  }
  const float beam_cutoff = best->score - options_.global_beam;
  // With no limit on the number of tokens, the scores need not be copied or partly sorted.
  if (options_.min_active == 0 && options_.max_active == INT_MAX) {
    *cutoff = beam_cutoff;
    *adaptive_beam = options_.global_beam;
    return best;
  }
  scratch_.clear();
  for (Elem* e = prev_chain_; e != nullptr; e = e->tail) scratch_.push_back(e->val->score);
  // Index i of the scores in descending order is the (i + 1)-th best: with a strict
  // comparison against it, i tokens lie above the cutoff.
  auto nth_best = [this](int index) {
    std::nth_element(scratch_.begin(), scratch_.begin() + index, scratch_.end(),
                     std::greater<float>());
    return scratch_[static_cast<size_t>(index)];
  };
  // Take scores 0, -1, -2, -5. With a beam of 10 and max_active 2 the cutoff is max(-2, -10) = -2,
  // which leaves 0 and -1. With a beam of 1 and min_active 3 it is min(-5, -1) = -5, which leaves
  // three tokens.
  if (options_.max_active < n) {
    *cutoff = std::max(nth_best(options_.max_active), beam_cutoff);
  } else if (options_.min_active < n) {
    *cutoff = std::min(nth_best(std::max(0, options_.min_active)), beam_cutoff);
  } else {
    *cutoff = beam_cutoff;
  }
  *adaptive_beam = best->score - *cutoff;
  return best;
}

void WfstDecoder::ProcessEmitting(float* next_cutoff, float* gbg_cutoff) {
  float cutoff = kNegInf;
  float beam = 0.0f;
  int count = 0;
  Token* best = AdaptBeam(&cutoff, &beam, &count);
  // The table is empty here, since BeginFrame detached its elements, so it can be resized without
  // moving any. The product is kept in double and capped before the conversion to an integer.
  const double wanted = static_cast<double>(options_.hash_ratio) * count;
  if (wanted > static_cast<double>(hash_.Size())) {
    hash_.SetSize(static_cast<size_t>(std::min(wanted, 1.0e9)));
  }
  const float scale = options_.acoustic_scale;
  const float gbg_beam = options_.gbg_beam;
  float c = kNegInf;
  float g = kNegInf;
  // The best token's arcs are scored first, without making tokens, to get a useful cutoff early.
  // If its best arc reaches -3 and the beam is 10, arcs at -13 or below are dropped from the first
  // token on.
  if (best != nullptr) {
    const WfstNode* node = wfst_->GetNode(best->arc.next_node);
    for (int a = 0; a < node->num_arcs; ++a) {
      const WfstArc& arc = *wfst_->GetArc(node->first_arc + a);
      const int pdf = arc.ilabel != 0 ? PdfOf(arc.ilabel) : -1;
      if (pdf < 0) continue;
      const float s = best->score + arc.weight + scale * FrameScore(pdf);
      c = std::max(c, s - beam);
      if (IsFillerNode(arc.next_node)) g = std::max(g, s - gbg_beam);
    }
  }
  for (Elem* e = prev_chain_; e != nullptr;) {
    Token* token = e->val;
    if (token->score > cutoff) {
      const WfstNode* node = wfst_->GetNode(token->arc.next_node);
      for (int a = 0; a < node->num_arcs; ++a) {
        const WfstArc& arc = *wfst_->GetArc(node->first_arc + a);
        const int pdf = arc.ilabel != 0 ? PdfOf(arc.ilabel) : -1;
        if (pdf < 0) continue;
        const float acoustic = scale * FrameScore(pdf);
        const float s = token->score + arc.weight + acoustic;
        // The negated comparison also drops a score that is not a number.
        if (!(s > c)) continue;
        // Both cutoffs only rise while the chain is walked, so tokens made early may lie below the
        // final values. The epsilon pass gets the final ones and does not expand tokens below
        // them.
        c = std::max(c, s - beam);
        if (IsFillerNode(arc.next_node)) {
          // Filler states have their own beam. With a gbg_beam of 0 the best filler arc equals the
          // cutoff, and >= still lets it through.
          if (!(s >= g)) continue;
          g = std::max(g, s - gbg_beam);
        }
        if (IsDeactivated(arc.olabel)) continue;
        Token* next = NewToken(arc, token, acoustic);
        if (next != nullptr) InsertToken(next);
      }
    }
    Elem* following = e->tail;
    // Drops the reference the old hash entry held. A token without successors is freed here,
    // together with the ancestors that nothing else holds.
    GC(token);
    hash_.Delete(e);
    e = following;
  }
  prev_chain_ = nullptr;
  *next_cutoff = c;
  *gbg_cutoff = g;
}

// Spreads tokens over epsilon arcs with a work list. A state is queued again whenever its token
// improves, so successors built from the weaker token get another chance. A state may be listed
// twice; the token is looked up when the state is taken off, so the current one is used.
void WfstDecoder::ProcessNonEmitting(float cutoff, float gbg_cutoff) {
  // Epsilon moves add nothing to the sums.
  frame_max_am_ = frame_sil_ = frame_gbg_ = 0.0f;
  queue_.clear();
  for (const Elem* e = hash_.GetList(); e != nullptr; e = e->tail) queue_.push_back(e->key);
  // Builder graphs have no epsilon cycle that gains score, so every state settles after a few
  // improvements; a graph read from an image might have one, and would never settle.
  size_t budget = epsilon_budget_;
  while (!queue_.empty()) {
    const int32_t state = queue_.back();
    queue_.pop_back();
    Elem* held = hash_.Find(state);
    if (held == nullptr) continue;
    Token* token = held->val;
    if (token->score < cutoff) continue;
    const WfstNode* node = wfst_->GetNode(state);
    for (int a = 0; a < node->num_arcs; ++a) {
      const WfstArc& arc = *wfst_->GetArc(node->first_arc + a);
      if (arc.ilabel != 0) continue;
      const float s = token->score + arc.weight;
      if (!(s >= cutoff) || (IsFillerNode(arc.next_node) && !(s >= gbg_cutoff))) continue;
      if (IsDeactivated(arc.olabel)) continue;
      if (budget == 0) {
        if (!epsilon_cycle_logged_) {
          epsilon_cycle_logged_ = true;
          LogMessage("Error", "ProcessNonEmitting", kSource, __LINE__)
              << "epsilon moves cut short: the graph has an epsilon cycle that gains score";
        }
        // Tokens found so far stay in the hash and decoding goes on with them. The error is logged
        // once per decoder, while the budget starts afresh on each call.
        queue_.clear();
        return;
      }
      --budget;
      Token* next = NewToken(arc, token, 0.0f);
      if (next != nullptr && InsertToken(next)) queue_.push_back(arc.next_node);
    }
  }
}

// Shifts the set so that its best score is 0, which keeps path scores small in long utterances:
// -120 and -123 become 0 and -3. The acoustic sums are left alone because the keyword decision
// needs their running totals. Scores of tokens from different frames cannot be compared after
// this.
void WfstDecoder::NormalizeTokensetScore() {
  const Elem* list = hash_.GetList();
  if (list == nullptr) return;
  float best = list->val->score;
  for (const Elem* e = list; e != nullptr; e = e->tail) best = std::max(best, e->val->score);
  for (const Elem* e = list; e != nullptr; e = e->tail) e->val->score -= best;
}

bool WfstDecoder::CurrentFrameIsSil() const {
  const Elem* sil = hash_.Find(graph_->SilenceNode());
  if (sil == nullptr) return false;
  float best = sil->val->score;
  for (const Elem* e = hash_.GetList(); e != nullptr; e = e->tail) {
    best = std::max(best, e->val->score);
  }
  // The comparison is strict: with a beam of 5 and a best score of 0, a silence score of -3 counts
  // as silence and -5 does not.
  return sil->val->score > best - options_.tail_sil_beam;
}

// ---- results ----

const WfstDecoder::Token* WfstDecoder::BestFinalToken() const {
  const Token* best = nullptr;
  const WfstNodeId* finals = wfst_->GetFinals();
  for (uint64_t i = 0; i < wfst_->NumFinals(); ++i) {
    const Elem* e = hash_.Find(finals[i]);
    if (e != nullptr && (best == nullptr || e->val->score > best->score)) best = e->val;
  }
  return best;
}

std::string WfstDecoder::GetAsrResult() {
  const WfstSymbolTable* symbols = wfst_->GetOutputSymbolTable();
  auto word_of = [symbols](int label) -> std::string {
    return symbols != nullptr ? symbols->Id2Sym(label) : std::to_string(label);
  };
  if (score_file_.IsOpen()) {
    const WfstNodeId* finals = wfst_->GetFinals();
    for (uint64_t i = 0; i < wfst_->NumFinals(); ++i) {
      const Elem* e = hash_.Find(finals[i]);
      if (e == nullptr) continue;
      fprintf(score_file_.get(), "decode %d-th path\n", static_cast<int>(i));
      std::vector<const Token*> words;
      // The walk runs from the last word to the first, so the words are collected and then printed
      // in reverse.
      for (const Token* t = e->val; t != nullptr; t = t->prev_word) {
        if (t->arc.olabel != 0) words.push_back(t);
      }
      for (auto w = words.rbegin(); w != words.rend(); ++w) {
        fprintf(score_file_.get(), "(word=%s, score=%f),", word_of((*w)->arc.olabel).c_str(),
                (*w)->score);
      }
      fputc('\n', score_file_.get());
    }
  }
  std::vector<std::string> pieces;
  for (const Token* t = BestFinalToken(); t != nullptr; t = t->prev_word) {
    // Skips an unlabelled final token and the root, which has no previous word to start from.
    if (t->arc.olabel == 0 || t->prev_word == nullptr) continue;
    // A word begins one frame after the previous word's token. With that token at frame 29, this
    // one at 59 and a shift of 0.01, the piece reads [0.3,0.59].
    std::ostringstream piece;
    piece << word_of(t->arc.olabel) << "["
          << static_cast<float>(t->prev_word->frame + 1) * frame_shift_sec_ << ","
          << static_cast<float>(t->frame) * frame_shift_sec_ << "] ";
    pieces.push_back(piece.str());
  }
  std::string text;
  for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) text += *p;
  return text;
}

std::vector<KwsWordAlignment> WfstDecoder::GetAlignResult() {
  const WfstSymbolTable* symbols = wfst_->GetOutputSymbolTable();
  std::vector<KwsWordAlignment> words;
  for (const Token* t = BestFinalToken(); t != nullptr; t = t->prev_word) {
    if (t->arc.olabel == 0 || t->prev_word == nullptr) continue;
    KwsWordAlignment word;
    word.start = static_cast<float>(t->prev_word->frame + 1) * frame_shift_sec_;
    word.end = static_cast<float>(t->frame) * frame_shift_sec_;
    word.word = symbols != nullptr ? symbols->Id2Sym(t->arc.olabel)
                                   : std::to_string(t->arc.olabel);
    words.push_back(word);
  }
  // The words were gathered from the end of the path; callers get them in spoken order.
  std::reverse(words.begin(), words.end());
  return words;
}

// ---- inspection ----

int WfstDecoder::NumActiveTokens() const {
  int n = 0;
  for (const Elem* e = hash_.GetList(); e != nullptr; e = e->tail) ++n;
  return n;
}

const WfstDecoder::Token* WfstDecoder::TokenAtState(int state) const {
  const Elem* e = hash_.Find(state);
  return e != nullptr ? e->val : nullptr;
}

std::vector<const WfstDecoder::Token*> WfstDecoder::ActiveTokens() const {
  // The pointers are borrowed: the next processed frame or BeginUtterance may free the tokens.
  std::vector<const Token*> tokens;
  for (const Elem* e = hash_.GetList(); e != nullptr; e = e->tail) tokens.push_back(e->val);
  return tokens;
}

}  // namespace quor
