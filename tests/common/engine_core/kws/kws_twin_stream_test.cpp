// The warped second stream of the keyword recognizer on the build's default resources: the
// decoder reads the mean of the plain and the warped net's outputs. Reports are taken at a
// near-zero threshold so that many reach the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "tools/kws/kws_spot.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

const std::string kRes = KWS_DEFAULT_RES_DIR;
const std::string kSpeech = KWS_SPEECH_DIR;
const char kList[] =
    R"({"word_list":[{"name":"HEY VERITALK","is_main":true,"threshold1":0.001}]})";

std::vector<short> ReadPcm(const std::string& path, size_t max_samples) {
  const std::string bytes = ReadFile(path);
  std::vector<short> pcm(std::min(bytes.size() / 2, max_samples));
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// A copy of the default resources whose option file ends with `line`.
struct Resources {
  explicit Resources(const std::string& line) {
    std::filesystem::copy(kRes, dir.path() + "/res", std::filesystem::copy_options::recursive);
    std::ofstream(dir.path() + "/res/ol_kws/ol_kwsr.cfg", std::ios::app) << line << "\n";
  }
  std::string path() const { return dir.path() + "/res"; }
  TempDir dir;
};

std::vector<kws_spot::Detection> Spot(const std::string& res, const std::vector<short>& pcm) {
  kws_spot::Spotter spot(res, kList);
  EXPECT_TRUE(spot.ok()) << res;
  return spot.ok() ? spot.Run(pcm) : std::vector<kws_spot::Detection>();
}

bool Same(const kws_spot::Detection& a, const kws_spot::Detection& b) {
  return a.start == b.start && a.end == b.end && a.score == b.score && a.keyword == b.keyword;
}

class KwsTwinStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    // Three phrases in training voices, then two minutes of speech without the phrase.
    pcm_ = ReadPcm(kSpeech + "/hey_veritalk_train.pcm", SIZE_MAX);
    const std::vector<short> other = ReadPcm(kSpeech + "/no_wake.pcm", 120u * 16000u);
    ASSERT_FALSE(pcm_.empty());
    ASSERT_EQ(other.size(), 120u * 16000u);
    pcm_.insert(pcm_.end(), other.begin(), other.end());
    plain_ = Spot(kRes, pcm_);
    ASSERT_GT(plain_.size(), 10u);
  }
  std::vector<short> pcm_;
  std::vector<kws_spot::Detection> plain_;
};

// A twin that hears what the first stream hears leaves the mean as it was: the same reports.
TEST_F(KwsTwinStreamTest, AnUnwarpedTwinChangesNothing) {
  Resources res("--KwsrRecognizer::twin_vtln_warp=1");
  const std::vector<kws_spot::Detection> both = Spot(res.path(), pcm_);
  ASSERT_EQ(both.size(), plain_.size());
  for (size_t i = 0; i < both.size(); ++i) EXPECT_TRUE(Same(both[i], plain_[i])) << i;
}

// A warped twin moves the scores, and the phrases the plain net finds are found still, where
// they were said.
TEST_F(KwsTwinStreamTest, AWarpedTwinMovesTheScoresAndKeepsThePhrases) {
  Resources res("--KwsrRecognizer::twin_vtln_warp=0.75");
  const std::vector<kws_spot::Detection> both = Spot(res.path(), pcm_);
  std::vector<std::pair<float, float>> spans;
  std::ifstream in(kSpeech + "/hey_veritalk_train.txt");
  for (float a, b; in >> a >> b;) spans.emplace_back(a, b);
  ASSERT_EQ(spans.size(), 3u);
  auto found = [](const std::vector<kws_spot::Detection>& reports,
                  const std::pair<float, float>& span) {
    for (const kws_spot::Detection& d : reports) {
      if (std::fabs(d.start - span.first) <= 0.1f && std::fabs(d.end - span.second) <= 0.1f) {
        return true;
      }
    }
    return false;
  };
  for (const auto& span : spans) {
    if (found(plain_, span)) {
      EXPECT_TRUE(found(both, span)) << span.first << " s";
    }
  }
  bool moved = both.size() != plain_.size();
  for (size_t i = 0; !moved && i < both.size(); ++i) moved = !Same(both[i], plain_[i]);
  EXPECT_TRUE(moved);
}

}  // namespace
