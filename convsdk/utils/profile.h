#ifndef CONVSDK_UTILS_PROFILE_H_
#define CONVSDK_UTILS_PROFILE_H_

#include <cstdint>
#include <functional>

namespace convsdk {

// Processing time against audio time (the real-time factor) of an on-device speech
// component. An utterance is one StartRoundTiming/StopRoundTiming pair; an element is one
// processing call inside it. Times in ms. Owned and used by one component's thread only.
// Every line is logged with Log::d under the caller's tag.
class Profile {
 public:
  // Times with the monotonic clock.
  Profile();
  // Times with `now_ms` (ms, never decreasing), for tests; null means the monotonic clock.
  explicit Profile(std::function<double()> now_ms);

  void Reset();  // every figure back to 0
  void StartRoundTiming();
  // Ends the utterance, adds it to the totals and logs the RTF, response and elapsed lines.
  void StopRoundTiming(const char* tag);
  void StartElementTiming();
  // Ends the element; every 100th element of an utterance logs the RTF line.
  void StopElementTiming(const char* tag);
  // Adds `ms` of audio to the current utterance.
  void AccumulateTime(double ms);

  // Processing time / audio time of the current utterance; 0 without positive audio time.
  double GetRoundRtf() const;
  // The same over all utterances timed.
  double GetAvgRtf() const;

  void PrintRtf(const char* tag) const;
  void PrintResp(const char* tag) const;
  void PrintElapsed(const char* tag) const;

 private:
  std::function<double()> now_ms_;
  double round_start_ = 0;
  double round_stop_ = 0;
  double element_start_ = 0;
  double element_stop_ = 0;
  double round_elapsed_ = 0;
  double total_elapsed_ = 0;
  double element_elapsed_ = 0;
  double round_process_ = 0;
  double total_process_ = 0;
  double round_audio_ = 0;
  double total_audio_ = 0;
  int64_t rounds_ = 0;
  int64_t round_elements_ = 0;
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_PROFILE_H_
