/*
 * Measures how long speech processing takes compared with the length of the audio it handles. A
 * round starts by clearing its own figures; elements timed within it add processing time, and the
 * caller adds audio time separately. Stopping the round folds those figures into the running
 * totals and logs them. Each start must come before its stop, since a stop subtracts whatever
 * start time was last stored.
 */
#include "convsdk/utils/profile.h"

#include <utility>

#include "convsdk/utils/log.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {

namespace {
constexpr int64_t kRtfEveryElements = 100;
}  // namespace

// Durations come from the monotonic clock: a wall-clock step would corrupt the figures.
Profile::Profile() : Profile(nullptr) {}

Profile::Profile(std::function<double()> now_ms) : now_ms_(std::move(now_ms)) {
  if (!now_ms_) now_ms_ = [] { return TimeUtils::GetSteadyMilliseconds(); };
}

// The clock stays in place, so an injected one goes on being used.
void Profile::Reset() {
  round_start_ = round_stop_ = 0;
  element_start_ = element_stop_ = 0;
  round_elapsed_ = total_elapsed_ = 0;
  element_elapsed_ = round_process_ = total_process_ = 0;
  round_audio_ = total_audio_ = 0;
  rounds_ = round_elements_ = 0;
}

void Profile::StartRoundTiming() {
  round_start_ = now_ms_();
  round_audio_ = 0;
  round_process_ = 0;
  round_elements_ = 0;
}

// The totals are updated before printing, so the averages logged here include the round just
// ended.
void Profile::StopRoundTiming(const char* tag) {
  round_stop_ = now_ms_();
  round_elapsed_ = round_stop_ - round_start_;
  total_elapsed_ += round_elapsed_;
  total_process_ += round_process_;
  total_audio_ += round_audio_;
  ++rounds_;
  PrintRtf(tag);
  PrintResp(tag);
  PrintElapsed(tag);
}

void Profile::StartElementTiming() {
  element_start_ = now_ms_();
  element_elapsed_ = 0;
}

void Profile::StopElementTiming(const char* tag) {
  element_stop_ = now_ms_();
  element_elapsed_ = element_stop_ - element_start_;
  round_process_ += element_elapsed_;
  ++round_elements_;
  // The count is raised first, so the line appears at elements 100, 200 and so on, not at the
  // first. Its average covers finished rounds only, as the current one is not yet in the totals.
  if (round_elements_ % kRtfEveryElements == 0) PrintRtf(tag);
}

void Profile::AccumulateTime(double ms) { round_audio_ += ms; }

// With 50 ms of processing for 200 ms of audio the factor is 0.25; below 1 means faster than real
// time.
double Profile::GetRoundRtf() const {
  return round_audio_ > 0 ? round_process_ / round_audio_ : 0.0;
}

double Profile::GetAvgRtf() const {
  return total_audio_ > 0 ? total_process_ / total_audio_ : 0.0;
}

void Profile::PrintRtf(const char* tag) const {
  logsdk::Log::d(tag, __LINE__, "utterance rtf: %f, average rtf: %f, round: %lld, frame: %lld",
                 GetRoundRtf(), GetAvgRtf(), static_cast<long long>(rounds_),
                 static_cast<long long>(round_elements_));
}

// Response time is what the round took beyond its audio: 1200 ms elapsed for 1000 ms of audio
// gives 200 ms. It is negative when the round ends sooner than the audio lasts.
void Profile::PrintResp(const char* tag) const {
  const double avg = rounds_ > 0 ? (total_elapsed_ - total_audio_) / static_cast<double>(rounds_) : 0.0;
  logsdk::Log::d(tag, __LINE__, "utterance response: %fms, average response: %fms",
                 round_elapsed_ - round_audio_, avg);
}

void Profile::PrintElapsed(const char* tag) const {
  const double avg = rounds_ > 0 ? total_elapsed_ / static_cast<double>(rounds_) : 0.0;
  logsdk::Log::d(tag, __LINE__, "utterance elapsed time: %fms, average elapsed time: %fms",
                 round_elapsed_, avg);
}

}  // namespace convsdk
