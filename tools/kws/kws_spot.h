// Runs a keyword recognizer over a whole recording as the keyword service feeds it (20-ms
// blocks, one Advance each) and collects its detections. Shared by the threshold scan tool
// and the keyword benchmark.
#ifndef VERITALK_TOOLS_KWS_KWS_SPOT_H_
#define VERITALK_TOOLS_KWS_KWS_SPOT_H_

#include <string>
#include <vector>

#include "common/engine_core/libvkkws/vks_kws_recognizer.h"

namespace kws_spot {

struct Detection {
  float start;
  float end;
  float score;
  std::string keyword;
};

// A recognizer on a resource folder in the service's layout (ol_kws/ol_kwsr.cfg, kws/) with
// one main grammar: `list` is keyword-list JSON, or empty for the folder's kws/keywords.json.
class Spotter {
 public:
  Spotter(const std::string& res_dir, const std::string& list) {
    const std::string cfg = res_dir + "/ol_kws/ol_kwsr.cfg";
    const std::string kws = res_dir + "/kws";
    const std::string file = kws + "/keywords.json";
    // As the keyword service does, the folder's own list is compiled first: a host list
    // without thresholds then gets the folder's defaults.
    ok_ = VksKwsRecognizer::Create(&rec_, cfg.c_str(), kws.c_str(), false) == 0 &&
          VksKwsGrammar::Create(&base_, rec_) == 0 && base_->Compile(file.c_str(), true) == 0 &&
          VksKwsGrammar::Create(&grammar_, rec_) == 0 &&
          grammar_->Compile(list.empty() ? file.c_str() : list.c_str(), list.empty()) == 0 &&
          rec_->LoadGrammar(grammar_, "main", nullptr, nullptr) == 0;
  }
  ~Spotter() {
    if (grammar_ != nullptr) (void)VksKwsGrammar::Destroy(&grammar_);
    if (base_ != nullptr) (void)VksKwsGrammar::Destroy(&base_);
    if (rec_ != nullptr) (void)VksKwsRecognizer::Destroy(&rec_);
  }
  Spotter(const Spotter&) = delete;
  Spotter& operator=(const Spotter&) = delete;

  bool ok() const { return ok_; }

  std::vector<Detection> Run(const std::vector<short>& pcm) {
    std::vector<Detection> found;
    auto collect = [&] {
      VksKwsResult* results = nullptr;
      int count = 0;
      if (rec_->GetResult(&results, &count) != 0) return;
      for (int i = 0; i < count && results != nullptr; ++i) {
        found.push_back({results[i].start_time, results[i].end_time, results[i].pam_maxam,
                         results[i].keyword != nullptr ? results[i].keyword : ""});
      }
      (void)rec_->FreeResult(&results, &count);
    };
    (void)rec_->StartUtterance();
    constexpr size_t kBlock = 320;  // samples: 20 ms
    std::vector<short> block(kBlock);
    for (size_t at = 0; at + kBlock <= pcm.size(); at += kBlock) {
      block.assign(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                   pcm.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
      VksAudioSegment seg{reinterpret_cast<char*>(block.data()),
                          static_cast<int32_t>(kBlock * 2), 4};
      (void)rec_->PutSpeech(&seg);
      (void)rec_->Advance();
      collect();
    }
    (void)rec_->EndUtterance();
    collect();
    return found;
  }

 private:
  VksKwsRecognizer* rec_ = nullptr;
  VksKwsGrammar* grammar_ = nullptr;
  VksKwsGrammar* base_ = nullptr;
  bool ok_ = false;
};

// Detections scored against the true phrase spans: a phrase is hit by a detection that ends
// within it or up to `late` seconds after its end; every other detection is a false alarm,
// except repeats within 0.5 s of the previous one (one hypothesis reported twice).
struct Score {
  int hits = 0;
  int misses = 0;
  int false_alarms = 0;
};

inline Score ScoreDetections(const std::vector<Detection>& found,
                             const std::vector<std::pair<float, float>>& truth,
                             float late = 0.5f) {
  std::vector<bool> hit(truth.size(), false);
  Score score;
  float last_end = -1e9f;
  for (const Detection& d : found) {
    bool matched = false;
    for (size_t k = 0; k < truth.size(); ++k) {
      if (d.end >= truth[k].first && d.end <= truth[k].second + late) {
        matched = true;
        hit[k] = true;
      }
    }
    if (!matched && d.end - last_end > 0.5f) ++score.false_alarms;
    last_end = d.end;
  }
  for (bool h : hit) score.hits += h ? 1 : 0;
  score.misses = static_cast<int>(truth.size()) - score.hits;
  return score;
}

}  // namespace kws_spot

#endif  // VERITALK_TOOLS_KWS_KWS_SPOT_H_
