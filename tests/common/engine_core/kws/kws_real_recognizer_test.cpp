// The keyword service on the kit's tone recognizer: tone audio through UpdateData, from the
// loose resource directory and from the packed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kws/kws_impl.h"
#include "kws_test_listener.h"
#include "support/temp_dir.h"

namespace {

using kws_service_test::RecordingKwsListener;
using testing_support::ReadFile;
using testing_support::TempDir;

const std::string kKit = KWS_KIT_DIR;
const std::string kLooseRes = kKit + "/service/dir";
const std::string kPackRes = kKit + "/service/pack";
constexpr int kBlockBytes = 640;   // 20 ms: one block of the service's audio list
constexpr int kToneAFrame = 25;    // tone a begins at 0.5 s
constexpr int kFrontExtend = 10;   // the service's default front extension, in blocks

std::string Utterance(const std::string& name) {
  return ReadFile(kKit + "/rec/tone/utt/" + name + ".pcm");
}

struct RoundResult {
  std::vector<std::string> calls;  // folded
  int spotted = 0;
  std::string data;
  int start_frame = 0;
};

// One round: Start, the utterance in blocks (20 ms unless asked otherwise), FinishDetection and Stop. Stop joins the
// callback thread, so every listener call of the round has been made when it returns.
RoundResult Round(vkssdk::KwsImpl* kws, const std::string& pcm, size_t block_bytes = kBlockBytes) {
  RecordingKwsListener listener;
  kws->SetListener(&listener);
  RoundResult out;
  EXPECT_EQ(0, kws->Start("tone"));
  for (size_t at = 0; at < pcm.size(); at += block_bytes) {
    std::string block = pcm.substr(at, block_bytes);
    EXPECT_EQ(0, kws->UpdateData(&block[0], block.size()));
  }
  EXPECT_EQ(0, kws->FinishDetection());
  EXPECT_EQ(0, kws->Stop());
  out.calls = listener.Folded();
  for (const std::string& c : out.calls) out.spotted += c.rfind("Spotted:", 0) == 0 ? 1 : 0;
  out.data = listener.data();
  out.start_frame = kws->GetStartFrame();
  std::string text;
  for (const std::string& c : out.calls) text += c + " ";
  std::printf("calls: %s(%zu data bytes, start frame %d)\n", text.c_str(), out.data.size(),
              out.start_frame);
  return out;
}

using ServiceSetup = std::function<void(vkssdk::KwsImpl*)>;

std::unique_ptr<vkssdk::KwsImpl> Service(const std::string& res, const char* pack = nullptr,
                                         const ServiceSetup& setup = nullptr) {
  auto kws = std::make_unique<vkssdk::KwsImpl>(nullptr, "tone", nullptr);
  EXPECT_EQ(0, kws->Init(res.c_str(), pack));
  EXPECT_EQ(0, kws->SetParameter("kws_param_encoder_type_str", "pcm", 4));
  if (setup) setup(kws.get());
  return kws;
}

// The keyword opens on tone a and the hand-over is the input's own blocks, from the front
// extension before the keyword's start on, whole and in order.
void ExpectAbRound(const RoundResult& r, const std::string& pcm) {
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ("Spotted:AB:main_keyword", r.calls[0]);
  EXPECT_EQ(1, r.spotted);
  ASSERT_GE(r.calls.size(), 4u);
  EXPECT_EQ("WavPath:0", r.calls[1]);
  EXPECT_EQ("Start", r.calls[2]);
  EXPECT_EQ("End", r.calls.back());
  // Between them: the data, and the trusted keyword and the proactive end as they come.
  int data_runs = 0;
  for (size_t i = 3; i + 1 < r.calls.size(); ++i) {
    const std::string& c = r.calls[i];
    EXPECT_TRUE(c == "Data" || c == "Trusted:AB" || c == "Proactive") << c;
    data_runs += c == "Data" ? 1 : 0;
  }
  EXPECT_GE(data_runs, 1);
  EXPECT_LE(std::abs(r.start_frame - kToneAFrame), 3);
  ASSERT_FALSE(r.data.empty());
  ASSERT_EQ(0u, r.data.size() % kBlockBytes);
  const size_t from = static_cast<size_t>(std::max(0, r.start_frame - kFrontExtend)) * kBlockBytes;
  ASSERT_LE(from + r.data.size(), pcm.size());
  EXPECT_TRUE(r.data == pcm.substr(from, r.data.size()));
  // The span reaches into tone b (0.8 s to 1.1 s).
  EXPECT_GT(from + r.data.size(), static_cast<size_t>(40 * kBlockBytes));
}

TEST(KwsRealRecognizerTest, ToneKeywordAndItsAudioOnEveryRoute) {
  const std::string ab = Utterance("ab");
  ASSERT_EQ(80u * kBlockBytes, ab.size());
  const std::string pack = kPackRes + "/ol_kws.bin";
  TempDir empty;
  struct Case {
    const char* name;
    std::string res;
    const char* pack;
    bool parallel;
    size_t block_bytes;  // of each UpdateData
  } cases[] = {
      {"loose directory", kLooseRes, nullptr, false, kBlockBytes},
      {"loose directory, process thread", kLooseRes, nullptr, true, kBlockBytes},
      // The process thread takes 640 bytes at a time: longer pieces are read on from where
      // the last take ended.
      {"loose directory, process thread, 1000-byte pieces", kLooseRes, nullptr, true, 1000},
      {"loose directory, 1000-byte pieces", kLooseRes, nullptr, false, 1000},
      {"default pack", kPackRes, nullptr, false, kBlockBytes},
      {"input pack", empty.path(), pack.c_str(), false, kBlockBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kws = Service(c.res, c.pack, [&c](vkssdk::KwsImpl* k) {
      EXPECT_EQ(0, k->SetParameter("kws_param_is_process_parallel", c.parallel ? "1" : "0", 2));
    });
    char version[32] = {};
    EXPECT_EQ(0, kws->GetParameter("kws_param_model_version", version, sizeof(version)));
    EXPECT_STREQ("kit-tone-1", version);
    ExpectAbRound(Round(kws.get(), ab, c.block_bytes), ab);
    // A second round on the same service finds it again.
    ExpectAbRound(Round(kws.get(), ab, c.block_bytes), ab);
    EXPECT_EQ(0, Round(kws.get(), Utterance("noise")).spotted);
    EXPECT_EQ(0, kws->Release());
  }
}

TEST(KwsRealRecognizerTest, CustomizedKeywordsReplaceTheMainKeyword) {
  const std::string ab = Utterance("ab");
  const std::string ba = Utterance("ba");
  // The isolated list also holds "B A": off here, so that only the main slot can answer.
  const ServiceSetup no_isolated = [](vkssdk::KwsImpl* k) {
    EXPECT_EQ(0, k->SetParameter("kws_param_use_isolated_grammar", "false", 6));
  };
  {
    auto kws = Service(kLooseRes, nullptr, no_isolated);
    ASSERT_EQ(0, kws->SetCustomizedKeywords(
                     R"({"word_list":[{"name":"B A","is_main":true,"threshold1":-0.01,)"
                     R"("threshold2":20}]})",
                     vkssdk::kKwsGrammarMain));
    const RoundResult r = Round(kws.get(), ba);
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ("Spotted:BA:main_keyword", r.calls[0]);
    EXPECT_EQ(1, r.spotted);
    EXPECT_EQ(0, Round(kws.get(), ab).spotted);
  }
  for (const char* bad : {"{\"word_list\":[{\"name\":", "not json", "{\"word_list\":7}"}) {
    SCOPED_TRACE(bad);
    auto kws = Service(kLooseRes, nullptr, no_isolated);
    EXPECT_EQ(vkssdk::kKwsGrammarCompileFailed,
              kws->SetCustomizedKeywords(bad, vkssdk::kKwsGrammarMain));
    ExpectAbRound(Round(kws.get(), ab), ab);
    EXPECT_EQ(0, Round(kws.get(), ba).spotted);
  }
}

TEST(KwsRealRecognizerTest, IsolatedKeywordFoundUnlessSwitchedOff) {
  const std::string ab = Utterance("ab");
  const std::string ba = Utterance("ba");
  {
    auto kws = Service(kLooseRes);
    const RoundResult r = Round(kws.get(), ba);
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ("Spotted:BA:other_keyword", r.calls[0]);
    EXPECT_EQ(1, r.spotted);
  }
  auto kws = Service(kLooseRes, nullptr, [](vkssdk::KwsImpl* k) {
    EXPECT_EQ(0, k->SetParameter("kws_param_use_isolated_grammar", "false", 6));
  });
  EXPECT_EQ(0, Round(kws.get(), ba).spotted);
  // The main keyword is still on.
  ExpectAbRound(Round(kws.get(), ab), ab);
  // Switched on again, the grammar that stayed loaded answers at the next Start.
  EXPECT_EQ(0, kws->SetParameter("kws_param_use_isolated_grammar", "true", 5));
  EXPECT_EQ(1, Round(kws.get(), ba).spotted);
}

}  // namespace
