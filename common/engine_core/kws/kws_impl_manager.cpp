// The keyword state machine: recognizer results become one keyword at a time.
#include <cmath>
#include <cstring>

#include "common/engine_core/kws/kws_impl.h"
#include "convsdk/utils/log.h"

namespace vkssdk {
namespace {
constexpr const char* kTag = "VksSdk::KwsImpl, Manager";
// After a keyword that started at 1.00 s, a result starting at 1.04 s still counts as the same
// keyword, and one at 1.06 s as a new one.
constexpr float kNewKeywordGap = 0.05f;  // seconds between the starts of two keywords
constexpr int kMissingRoundsEnd = 6;
constexpr int kMaxConfHoldFrames = 16;
using convsdk::logsdk::Log;

// Keyword times carry the host's end-time offset, which may be any float: frame numbers stay
// within +-2^29 (124 days, beyond any listening round), so that neither the conversion nor
// the sums and differences taken of them overflow.
int Frame(float seconds) {
  constexpr float kBound = static_cast<float>(1 << 29);
  const float frames = seconds * 50;
  // Must come before the clamping: fmin and fmax ignore a NaN operand, so NaN would otherwise come
  // out as the upper bound. Ordinary values are cut to whole frames, 1.25 s giving 62.5 and so
  // frame 62.
  if (std::isnan(frames)) return 0;
  return static_cast<int>(std::fmax(-kBound, std::fmin(frames, kBound)));
}

// Copies `text` into `buf` when it fits with its NUL; the result points at the copy or is
// null (the buffer as it was).
const char* CopyText(const char* text, char* buf, size_t bytes) {
  if (text == nullptr) return nullptr;
  // strnlen looks at no more than the buffer size, so a text without a NUL in that range is not
  // read further. A 64-byte buffer takes at most 63 characters.
  const size_t n = strnlen(text, bytes);
  if (n >= bytes) return nullptr;
  std::memcpy(buf, text, n + 1);
  return buf;
}
}  // namespace

void KwsImpl::ConvertVksResult2Sdk(const VksKwsResult& r, SdkKwsResult* out) {
  out->pam_maxam = r.pam_maxam;
  out->cc_confidence = r.cc_confidence;
  out->threshold1 = r.threshold1;
  out->threshold2 = r.threshold2;
  out->threshold1_transmit = r.threshold1_transmit;
  out->threshold2_transmit = r.threshold2_transmit;
  out->transmit_level = r.transmit_level;
  out->start_time = r.start_time;
  out->end_time = r.end_time;
  out->oneshot_boundary_time = r.oneshot_boundary_time;
  out->keyword_type = r.keyword_type;
  out->credibility = r.credibility;
  out->reserved = r.reserved;
  out->dynamic_lowered = r.dynamic_lowered;
  // The texts go into buffers inside out, so the record does not depend on the recognizer's
  // strings. A null keyword afterwards means there was none or it did not fit.
  out->keyword = CopyText(r.keyword, out->keyword_buf, sizeof(out->keyword_buf));
  out->tag = CopyText(r.tag, out->tag_buf, sizeof(out->tag_buf));
}

// Sets only the state and the callback step; the records and frame counters are reset by
// StartManager. The two mutexes are taken one after the other, never nested.
void KwsImpl::InitManager() {
  {
    std::lock_guard<std::mutex> lock(keyword_mutex_);
    keyword_state_ = kKeywordIdle;
  }
  SetStep(0);
}

void KwsImpl::StartManager() {
  std::lock_guard<std::mutex> lock(keyword_mutex_);
  ResetKeywordInfoLocked();
  latest_.Reset();
}

void KwsImpl::StopManager() {
  MoveKeywordState(true);
  {
    std::lock_guard<std::mutex> lock(keyword_mutex_);
    // With stop set, every state ends in idle, so this catches a move made by another thread
    // between the two locks.
    if (keyword_state_ != kKeywordIdle) {
      Log::w(kTag, __LINE__, "%s keyword status invalid", name_.c_str());
      keyword_state_ = kKeywordIdle;
    }
  }
  std::lock_guard<std::mutex> lock(step_mutex_);
  if (callback_step_ != 0) {
    Log::w(kTag, __LINE__, "%s callback status invalid", name_.c_str());
    callback_step_ = 0;
  }
}

// Only reports leftovers; StopManager is what brings both values back to rest.
void KwsImpl::UninitManager() {
  if (KeywordState() != kKeywordIdle) {
    Log::w(kTag, __LINE__, "%s keyword status invalid", name_.c_str());
  }
  if (CallbackStep() != 0) Log::w(kTag, __LINE__, "%s callback status invalid", name_.c_str());
}

// The caller holds keyword_mutex_. latest_ is left alone because StartKeywordLocked reads it right
// after this reset.
void KwsImpl::ResetKeywordInfoLocked() {
  start_frame_ = 0;
  spotted_frame_ = 0;
  result_end_frame_ = 0;
  best_end_frame_ = 0;
  max_conf_frame_ = 0;
  max_conf_end_frame_ = 0;
  viterbi_end_frame_ = 0;
  missing_rounds_ = 0;
  // The -1 values lie below real ones, so the first result always counts: a keyword starting at 0
  // s passes the gap test, as 0 is greater than -0.95.
  max_confidence_ = -1.0f;
  last_keyword_start_time_ = -1.0f;
  best_end_time_ = -1.0f;
  suspected_.Reset();
  spotted_.Reset();
  trusted_.Reset();
}

int KwsImpl::KeywordState() {
  std::lock_guard<std::mutex> lock(keyword_mutex_);
  return keyword_state_;
}

int KwsImpl::CallbackStep() {
  std::lock_guard<std::mutex> lock(step_mutex_);
  return callback_step_;
}

void KwsImpl::SetStep(int step) {
  std::lock_guard<std::mutex> lock(step_mutex_);
  callback_step_ = step;
}

SdkKwsResult KwsImpl::SpottedRecord() {
  std::lock_guard<std::mutex> lock(keyword_mutex_);
  return spotted_;
}

SdkKwsResult KwsImpl::TrustedRecord() {
  std::lock_guard<std::mutex> lock(keyword_mutex_);
  return trusted_;
}

// Handles one round of recognizer output, which may be empty.
void KwsImpl::ParseResults(const VksKwsResult* results, int count) {
  for (int i = 0; results != nullptr && i < count; ++i) ParseOneResult(results[i]);
  if (count != 0) {
    missing_rounds_ = 0;
  } else {
    ++missing_rounds_;
  }
  // Runs once more after the results because ParseOneResult moves the state before it updates the
  // end frames. It also lets a run of empty rounds end a keyword, as no result would trigger the
  // move then.
  if (KeywordState() > kKeywordIdle) MoveKeywordState(false);
}

void KwsImpl::ParseOneResult(const VksKwsResult& result) {
  {
    // The callback thread reads the latest record inside MoveKeywordState.
    std::lock_guard<std::mutex> lock(keyword_mutex_);
    ConvertVksResult2Sdk(result, &latest_);
  }
  Log::d(kTag, __LINE__, "%s latest credibility = %d", name_.c_str(), latest_.credibility);
  // Has to precede the updates below: starting a keyword resets the frames and the best
  // confidence, which would wipe what this result had contributed.
  MoveKeywordState(false);
  if (KeywordState() > kKeywordIdle) {
    UpdateViterbiEnd();
    UpdateMaxConfEnd();
    UpdateBestEnd();
  }
}

// Called with keyword_mutex_ held. The reset comes first since it clears the very fields filled in
// below.
void KwsImpl::StartKeywordLocked() {
  ResetKeywordInfoLocked();
  ClearDataState();
  start_frame_ = Frame(latest_.start_time);
  spotted_frame_ = Frame(latest_.end_time);
  last_keyword_start_time_ = latest_.start_time;
  Log::i(kTag, __LINE__, "%s detected keywords, start time: %f, frame: %d, spotted time: %f, frame: %d",
         name_.c_str(), latest_.start_time, start_frame_.load(), latest_.end_time,
         spotted_frame_.load());
  // Credibility 2 marks a keyword that is only suspected; any other value counts as spotted at
  // once.
  if (latest_.credibility == 2) {
    suspected_ = latest_;
  } else {
    suspected_.Reset();
    spotted_ = latest_;
  }
}

// A keyword goes from idle, perhaps through suspected, to spotted and then to active end; stop
// leads back to idle from any state. The comparisons with kKeywordIdle and kKeywordSpotted rely on
// the states being numbered in that order.
void KwsImpl::MoveKeywordState(bool stop) {
  // Held from the read of the state to its write: the callback thread moves it too.
  std::lock_guard<std::mutex> lock(keyword_mutex_);
  auto new_keyword = [this] {
    return latest_.start_time > last_keyword_start_time_ + kNewKeywordGap;
  };
  switch (keyword_state_) {
    case kKeywordIdle:
      if (stop && spotted_.keyword != nullptr) break;
      if (!stop && new_keyword()) {
        if (latest_.keyword == nullptr) {
          // It could never be delivered, and state 2 would hold the round for good.
          Log::w(kTag, __LINE__, "%s keyword text longer than %d bytes, not spotted",
                 name_.c_str(), static_cast<int>(kKwsKeywordFieldBytes) - 1);
          break;
        }
        StartKeywordLocked();
        keyword_state_ = latest_.credibility == 2 ? kKeywordSuspected : kKeywordSpotted;
      }
      break;
    case kKeywordSuspected:
      if (stop) {
        // A suspected keyword is dropped only when its end is detected and the latest result
        // already belongs to another keyword. Until then, a result with credibility other than 2
        // promotes it.
        keyword_state_ = kKeywordIdle;
      } else if (DetectActiveEnd() == 1 && new_keyword()) {
        keyword_state_ = kKeywordIdle;
      } else if (latest_.credibility != 2) {
        suspected_.Reset();
        spotted_ = latest_;
        Log::i(kTag, __LINE__, "%s from suspected trunto spotted", name_.c_str());
        keyword_state_ = kKeywordSpotted;
      }
      break;
    case kKeywordSpotted:
      // Comes before the state changes, so a result with credibility 0 is kept as the trusted
      // record even on the call that ends the keyword.
      if (latest_.credibility == 0) trusted_ = latest_;
      if (stop) {
        keyword_state_ = kKeywordIdle;
      } else if (DetectActiveEnd() == 1) {
        keyword_state_ = kKeywordActiveEnd;
      }
      break;
    // Further results change nothing here; only stop leaves this state.
    case kKeywordActiveEnd:
      if (stop) keyword_state_ = kKeywordIdle;
      break;
    default:
      keyword_state_ = kKeywordIdle;
      break;
  }
  // Notifies on every call made in these states, not just on a change, so a waiter has to check
  // the state after waking.
  if (keyword_state_ >= kKeywordSpotted) keyword_cond_.notify_all();
}

void KwsImpl::UpdateViterbiEnd() {
  if (latest_.oneshot_boundary_time > latest_.start_time) {
    const int f = Frame(latest_.oneshot_boundary_time);
    // The frame only moves forward within a keyword, so an earlier boundary in a later result is
    // ignored.
    if (f > viterbi_end_frame_) {
      viterbi_end_frame_ = f;
      Log::i(kTag, __LINE__, "%s update viterbi end frame: %d", name_.c_str(), f);
    }
  }
}

void KwsImpl::UpdateMaxConfEnd() {
  // An equal confidence also moves the peak to the later frame, so a level stretch does not count
  // towards the limit in DetectActiveEnd.
  if (latest_.cc_confidence >= max_confidence_) {
    max_confidence_ = latest_.cc_confidence;
    const int f = Frame(latest_.end_time);
    max_conf_frame_ = f;
    max_conf_end_frame_ = f;
    Log::d(kTag, __LINE__,
           "%s update max confidence, conf: %f, frame: %d, time: %f, relative end frame: %d",
           name_.c_str(), latest_.cc_confidence, f, latest_.end_time, f);
  }
}

void KwsImpl::UpdateBestEnd() {
  if (latest_.end_time > best_end_time_) {
    best_end_time_ = latest_.end_time;
    result_end_frame_ = Frame(latest_.end_time);
    Log::i(kTag, __LINE__, "%s update result end frame: %d", name_.c_str(),
           result_end_frame_.load());
  }
  // A boundary frame from the recognizer wins over the end of the most confident result: with 70
  // and 62 the best end is 70, and without a boundary it is 62.
  best_end_frame_ = viterbi_end_frame_ > 0 ? viterbi_end_frame_.load() : max_conf_end_frame_.load();
}

// Called with the keyword mutex held.
int KwsImpl::DetectActiveEnd() {
  // Without a record there is no keyword to end, whatever the counters say.
  if (spotted_.keyword == nullptr && suspected_.keyword == nullptr) return 0;
  if (missing_rounds_ >= kMissingRoundsEnd) {
    Log::i(kTag, __LINE__, "%s continuous missing %d frames, need active stop", name_.c_str(),
           missing_rounds_);
    return 1;
  }
  // The keyword goes on growing without becoming more confident: a peak at frame 50 ends it once
  // the result end reaches frame 66.
  if (result_end_frame_ - max_conf_frame_ >= kMaxConfHoldFrames) {
    Log::i(kTag, __LINE__, "%s max confidence keeps %d frames, need active stop", name_.c_str(),
           kMaxConfHoldFrames - 1);
    return 1;
  }
  if (viterbi_end_frame_ >= 1) {
    Log::i(kTag, __LINE__, "%s get valid viterbi end frame %d, need active stop", name_.c_str(),
           viterbi_end_frame_.load());
    return 1;
  }
  return 0;
}

}  // namespace vkssdk
