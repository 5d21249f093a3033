// The keyword state machine and the hand-over to the listener, on a scripted recognizer.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/kws/kws_impl.h"
#include "kws_test_listener.h"
#include "support/conv_log_collector.h"
#include "support/fake_kws_recognizer.h"
#include "support/temp_dir.h"

namespace {

using kws_service_test::RecordingKwsListener;
using testing_support::ConvLogCollector;
using testing_support::ScopedFakeKwsRecognizer;
using testing_support::ScriptedKwsResult;
using testing_support::TempDir;
using testing_support::WriteFile;
using Rounds = std::vector<std::vector<ScriptedKwsResult>>;

ScriptedKwsResult R(float start, float end, int cred, float conf = 50.0f, int type = 0) {
  ScriptedKwsResult r;
  r.start_time = start;
  r.end_time = end;
  r.credibility = cred;
  r.confidence = conf;
  r.type = type;
  return r;
}

// Block i of the input holds the byte i & 0x7f in each of its 640 bytes.
std::string Block(int i) { return std::string(640, static_cast<char>(i & 0x7f)); }

class KwsKeywordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(res_.File("kws").c_str(), 0755);
    WriteFile(res_.File("kws/keywords.json"), R"({"word_list":[{"name":"A B","is_main":true}]})");
    WriteFile(res_.File("ol_kws.bin"), "PACK\n");
    kws_ = std::make_unique<vkssdk::KwsImpl>(nullptr, "t", nullptr);
    ASSERT_EQ(0, kws_->Init(res_.path().c_str(), nullptr));
    ASSERT_EQ(0, kws_->SetParameter("kws_param_encoder_type_str", "pcm", 8));
    ASSERT_EQ(0, kws_->SetParameter("kws_param_max_bytes_per_callback", "1000000", 16));
  }
  void TearDown() override {
    if (kws_) kws_->Release();
  }
  void Start(bool with_listener) {
    if (with_listener) kws_->SetListener(&listener_);
    ASSERT_EQ(0, kws_->Start(""));
  }
  // Feeds `n` blocks, numbered from `from`.
  void Feed(int from, int n) {
    for (int i = from; i < from + n; ++i) {
      std::string b = Block(i);
      ASSERT_EQ(0, kws_->UpdateData(&b[0], b.size()));
    }
  }
  Rounds Empty(int n) { return Rounds(static_cast<size_t>(n)); }

  ScopedFakeKwsRecognizer fake_;
  TempDir res_;
  std::unique_ptr<vkssdk::KwsImpl> kws_;
  RecordingKwsListener listener_;
};

TEST_F(KwsKeywordTest, StateMachineCases) {
  struct Case {
    const char* name;
    Rounds rounds;
    int state;
    int start_frame;
  };
  Rounds close_starts = {{R(0.5f, 0.7f, 1), R(0.53f, 0.72f, 1)}};
  Rounds suspected_then_plain = {{R(0.5f, 0.7f, 2)}, {R(0.52f, 0.74f, 1)}};
  Rounds suspected_and_silence = {{R(0.5f, 0.7f, 2)}, {}, {}, {}, {}, {}, {}, {}};
  Rounds spotted_and_silence = {{R(0.5f, 0.7f, 1)}, {}, {}, {}, {}, {}, {}};
  Rounds hold_16 = {{R(0.1f, 0.49f, 1, 80.0f)}, {R(0.12f, 0.81f, 1, 10.0f)}};
  Rounds hold_15 = {{R(0.1f, 0.51f, 1, 80.0f)}, {R(0.12f, 0.81f, 1, 10.0f)}};
  Rounds suspected_replaced = {{R(0.5f, 0.7f, 2)}, {}, {}, {}, {}, {}, {}, {R(0.9f, 1.0f, 2)}};
  Case cases[] = {
      {"two results 0.03 s apart are one keyword", close_starts, 2, 25},
      {"credibility 2 then 1", suspected_then_plain, 2, 25},
      {"suspected stays through empty rounds", suspected_and_silence, 1, 25},
      {"spotted ends after six empty rounds", spotted_and_silence, 3, 25},
      {"max confidence 16 frames back ends it", hold_16, 3, 5},
      {"max confidence 15 frames back does not", hold_15, 2, 5},
      {"an old suspected keyword gives way to a newer one", suspected_replaced, 0, 25},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fake_.probe->Script(c.rounds);
    Start(false);  // no listener: nothing but the processing path moves the state
    Feed(0, static_cast<int>(c.rounds.size()));
    EXPECT_EQ(c.state, kws_->KeywordState());
    if (c.state != 0) {
      EXPECT_EQ(c.start_frame, kws_->GetStartFrame());
    }
    if (std::string(c.name) == "credibility 2 then 1") {
      EXPECT_FLOAT_EQ(0.74f, kws_->SpottedRecord().end_time);
    }
    if (std::string(c.name) == "two results 0.03 s apart are one keyword") {
      EXPECT_FLOAT_EQ(0.7f, kws_->SpottedRecord().end_time);
    }
    // Stop returns any state to idle and clears the callback step.
    EXPECT_EQ(0, kws_->Stop());
    EXPECT_EQ(0, kws_->KeywordState());
    EXPECT_EQ(0, kws_->CallbackStep());
  }
}

TEST_F(KwsKeywordTest, KeywordTextThatDoesNotFitOpensNoKeyword) {
  ConvLogCollector logs;
  ScriptedKwsResult long_text = R(0.5f, 0.7f, 1);
  long_text.keyword = std::string(128, 'k');
  ScriptedKwsResult fits = R(0.8f, 0.9f, 1);
  fits.keyword = std::string(127, 'k');
  fake_.probe->Script({{long_text}, {fits}});
  Start(false);
  Feed(0, 1);
  EXPECT_EQ(0, kws_->KeywordState());
  EXPECT_EQ(1, logs.Count("not spotted"));
  Feed(1, 1);  // the round is not deaf: the next keyword opens
  EXPECT_EQ(2, kws_->KeywordState());
  EXPECT_EQ(std::string(127, 'k'), kws_->SpottedRecord().keyword);
}

// 40 empty rounds, a spotted result at 0.4-0.7 s, a trusted one, six empty rounds.
Rounds WakeScript(int type) {
  Rounds r(40);
  r.push_back({R(0.4f, 0.7f, 1, 50.0f, type)});
  r.push_back({R(0.41f, 0.72f, 0, 50.0f, type)});
  for (int i = 0; i < 6; ++i) r.push_back({});
  return r;
}

std::string SpanBlocks(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += Block(i);
  return s;
}

TEST_F(KwsKeywordTest, WakeupHandsOverItsSpanUntilStop) {
  fake_.probe->Script(WakeScript(0));
  Start(true);
  Feed(0, 48);
  ASSERT_TRUE(listener_.WaitFor("Proactive"));
  EXPECT_EQ(0, listener_.Count("End"));  // a wakeup keyword streams until Stop
  EXPECT_EQ(0, kws_->FinishDetection());
  EXPECT_EQ(0, kws_->Stop());
  const std::vector<std::string> expected = {"Spotted:AB:main_keyword", "WavPath:0", "Start",
                                             "Trusted:AB", "Proactive", "Data", "End"};
  EXPECT_EQ(expected, listener_.Folded());
  // Blocks [start frame 20 - 10, best end frame 36 + 5), limited by what had arrived.
  EXPECT_EQ(SpanBlocks(10, 41), listener_.data());
  EXPECT_EQ(20, kws_->GetStartFrame());
  EXPECT_EQ(35, kws_->GetSpottedFrame());
  EXPECT_EQ(36, kws_->GetBestEndFrame());
}

TEST_F(KwsKeywordTest, ActionEndsAtItsActiveEndAndReports) {
  fake_.probe->Script(WakeScript(1));
  Start(true);
  Feed(0, 48);
  ASSERT_TRUE(listener_.WaitFor("End"));
  const std::vector<std::string> expected = {"Spotted:AB:main_keyword", "WavPath:1", "Start",
                                             "Trusted:AB", "Proactive", "Data", "End"};
  EXPECT_EQ(expected, listener_.Folded());
  EXPECT_EQ(SpanBlocks(10, 41), listener_.data());
  // The report is written before the keyword returns to idle.
  for (int i = 0; i < 500 && kws_->KeywordState() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char bp[512] = {};
  ASSERT_EQ(0, kws_->GetParameter("kws_param_bp_info", bp, sizeof(bp)));
  const std::string info(bp);
  EXPECT_NE(std::string::npos, info.find("\"keyword\":\"AB\"")) << info;
  EXPECT_NE(std::string::npos, info.find("\"type\":\"Action\"")) << info;
  EXPECT_NE(std::string::npos, info.find("\"start_frame\":20")) << info;
  EXPECT_NE(std::string::npos, info.find("\"spot_frame\":35")) << info;
  EXPECT_NE(std::string::npos, info.find("\"end_frame\":36")) << info;
  EXPECT_NE(std::string::npos, info.find("\"encode_type\":\"pcm\"")) << info;
  EXPECT_NE(std::string::npos, info.find("\"start_time\"")) << info;
  EXPECT_EQ(0, kws_->Stop());
}

TEST_F(KwsKeywordTest, CallbacksOffWakeupGivesNoDataAndNoEnd) {
  ASSERT_EQ(0, kws_->SetParameter("kws_param_is_callback_enable", "false", 8));
  fake_.probe->Script(WakeScript(0));
  Start(true);
  Feed(0, 48);
  ASSERT_TRUE(listener_.WaitFor("Proactive"));
  EXPECT_EQ(0, kws_->Stop());
  const std::vector<std::string> expected = {"Spotted:AB:main_keyword", "Proactive"};
  EXPECT_EQ(expected, listener_.Folded());
  EXPECT_TRUE(listener_.data().empty());
}

TEST_F(KwsKeywordTest, CallbacksOffActionStillStreams) {
  ASSERT_EQ(0, kws_->SetParameter("kws_param_is_callback_enable", "false", 8));
  fake_.probe->Script(WakeScript(1));
  Start(true);
  Feed(0, 48);
  ASSERT_TRUE(listener_.WaitFor("End"));
  EXPECT_EQ(SpanBlocks(10, 41), listener_.data());
  EXPECT_EQ(0, kws_->Stop());
}

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Two Action keywords in one Start, in each hand-over encoding: every keyword's data, from
// its OnKeywordStart to its OnKeywordEnd, stands on its own. An Ogg Opus hand-over is a whole
// stream (headers, audio, end of stream) that opusinfo accepts; raw Opus is length-prefixed
// packets of 20 ms; features are whole frames.
TEST_F(KwsKeywordTest, EachKeywordOfAStartHandsOverWholeData) {
  constexpr auto kLimit = std::chrono::seconds(60);  // a hang, not a pace
  for (const char* type : {"opus", "opu", "feat"}) {
    SCOPED_TRACE(type);
    TearDown();
    SetUp();
    RecordingKwsListener listener;
    ASSERT_EQ(0, kws_->SetParameter("kws_param_encoder_type_str", type, 8));
    {
      std::lock_guard<std::mutex> lock(fake_.probe->mutex);
      fake_.probe->feature_frames = std::string(type) == "feat";
    }
    Rounds r = WakeScript(1);
    r.resize(100);
    r.push_back({R(1.6f, 1.9f, 1, 50.0f, 1)});
    r.push_back({R(1.61f, 1.92f, 0, 50.0f, 1)});
    for (int i = 0; i < 6; ++i) r.push_back({});
    fake_.probe->Script(r);
    kws_->SetListener(&listener);
    ASSERT_EQ(0, kws_->Start(""));
    Feed(0, 48);
    ASSERT_TRUE(listener.WaitForCount("End", 1, kLimit));
    // The next keyword opens only once the first is back to idle, right after its End.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (kws_->KeywordState() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(0, kws_->KeywordState());
    Feed(48, 60);
    ASSERT_TRUE(listener.WaitForCount("End", 2, kLimit));
    EXPECT_EQ(0, kws_->Stop());
    // Data runs may come between the keyword's calls; the calls themselves come in order.
    const std::vector<std::string> expected = {"Spotted:AB:main_keyword", "WavPath:1", "Start",
                                               "Trusted:AB", "Proactive", "End"};
    std::vector<std::string> twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    std::vector<std::string> calls;
    for (const std::string& c : listener.Folded()) {
      if (c != "Data") calls.push_back(c);
    }
    EXPECT_EQ(twice, calls);
    // Everything, the end of stream included, before each OnKeywordEnd.
    EXPECT_EQ(0u, listener.stray_bytes());
    const std::vector<std::string> keywords = listener.keyword_data();
    ASSERT_EQ(2u, keywords.size());
    for (size_t k = 0; k < keywords.size(); ++k) {
      SCOPED_TRACE(k);
      const std::string& data = keywords[k];
      ASSERT_FALSE(data.empty());
      if (std::string(type) == "opus") {
        ASSERT_EQ(0, data.compare(0, 4, "OggS"));
        EXPECT_NE(std::string::npos, data.find("OpusHead"));
        // The last page carries the end-of-stream flag.
        const size_t last = data.rfind("OggS");
        ASSERT_NE(std::string::npos, last);
        ASSERT_LT(last + 5, data.size());
        EXPECT_NE(0, data[last + 5] & 0x04);
        const std::string file = res_.File("k" + std::to_string(k) + ".opus");
        ASSERT_TRUE(WriteFile(file, data));
        int status = -1;
        const std::string info = Shell("opusinfo " + file + " 2>&1", &status);
        EXPECT_EQ(0, status) << info;
        EXPECT_EQ(std::string::npos, info.find("WARNING")) << info;
        EXPECT_EQ(std::string::npos, info.find("ERROR")) << info;
      } else if (std::string(type) == "opu") {
        int err = 0;
        OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
        ASSERT_NE(nullptr, dec);
        std::vector<opus_int16> pcm(960);
        size_t at = 0;
        int packets = 0;
        while (at < data.size()) {
          const size_t n = static_cast<unsigned char>(data[at]);
          ASSERT_LE(at + 1 + n, data.size());
          EXPECT_EQ(320, opus_decode(dec, reinterpret_cast<const unsigned char*>(data.data() + at + 1),
                                     static_cast<opus_int32>(n), pcm.data(), 960, 0));
          at += 1 + n;
          ++packets;
        }
        opus_decoder_destroy(dec);
        EXPECT_GE(packets, 20);  // the keyword's span, 20 ms a packet
      } else {
        EXPECT_EQ(0u, data.size() % (40 * sizeof(float)));
      }
    }
    EXPECT_EQ(0, kws_->Release());  // before `listener` goes
  }
}

TEST_F(KwsKeywordTest, PcmChunksFollowTheCallbackSize) {
  // 16000 bytes per call: 16000 pending bytes wait for the flush, 16002 give one chunk.
  ASSERT_EQ(0, kws_->SetParameter("kws_param_max_bytes_per_callback", "16000", 8));
  ASSERT_EQ(0, kws_->SetParameter("kws_param_front_extend_frames", "0", 8));
  ASSERT_EQ(0, kws_->SetParameter("kws_param_tail_extend_frames", "0", 8));
  Rounds r(40);
  r.push_back({R(0.0f, 0.5f, 1, 50.0f, 1)});  // blocks [0, 25): exactly 16000 bytes
  fake_.probe->Script(r);
  Start(true);
  Feed(0, 41);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, listener_.Count("Data"));
  EXPECT_EQ(0, kws_->FinishDetection());
  EXPECT_EQ(0, kws_->Stop());
  EXPECT_EQ(std::vector<int>({16000}), listener_.chunks());
}

// One sample more pending than a chunk: one chunk goes before any flush, the sample at the
// flush. The span is whole 640-byte blocks (16000 bytes), so the chunk is made one sample
// shorter (15998) to meet the 16002-against-16000 case. A Wakeup keyword streams until Stop,
// so a chunk that arrives before Stop was handed over without a flush.
TEST_F(KwsKeywordTest, PcmChunkOneSampleShortOfThePendingGoesBeforeTheFlush) {
  ASSERT_EQ(0, kws_->SetParameter("kws_param_max_bytes_per_callback", "15998", 8));
  ASSERT_EQ(0, kws_->SetParameter("kws_param_front_extend_frames", "0", 8));
  ASSERT_EQ(0, kws_->SetParameter("kws_param_tail_extend_frames", "0", 8));
  Rounds r(40);
  r.push_back({R(0.0f, 0.5f, 1, 50.0f, 0)});  // blocks [0, 25): 16000 bytes
  fake_.probe->Script(r);
  Start(true);
  Feed(0, 41);
  ASSERT_TRUE(listener_.WaitForCount("Data", 1, std::chrono::seconds(60)));
  EXPECT_EQ(std::vector<int>({15998}), listener_.chunks());
  EXPECT_EQ(0, listener_.Count("End"));
  EXPECT_EQ(0, kws_->Stop());
  EXPECT_EQ(std::vector<int>({15998, 2}), listener_.chunks());
  EXPECT_EQ(SpanBlocks(0, 25), listener_.data());
}

TEST_F(KwsKeywordTest, ReleaseWhileStartedStopsFirst) {
  ASSERT_EQ(0, kws_->SetParameter("kws_param_is_process_parallel", "true", 8));
  fake_.probe->Script(WakeScript(0));
  Start(true);
  Feed(0, 48);
  EXPECT_EQ(0, kws_->Release());
  EXPECT_EQ(0, kws_->GetStatus());
  EXPECT_EQ(0, fake_.probe->live_recognizers);
  EXPECT_TRUE(fake_.probe->Has("EndUtterance"));
}

TEST_F(KwsKeywordTest, WithoutListenerNoKeywordIsDelivered) {
  ConvLogCollector logs;
  fake_.probe->Script(WakeScript(1));
  Start(false);
  for (int i = 0; i < 1000 && !logs.Contains("t listener is null"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(logs.Contains("t listener is null"));
  kws_->SetListener(&listener_);  // too late: the callback thread has ended
  Feed(0, 48);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(0, kws_->Stop());
  EXPECT_TRUE(listener_.Folded().empty());
}

}  // namespace
