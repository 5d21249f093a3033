// The keyword service on the build's default resources (the trained phone model, the lexicon
// and the main wake phrase "hey veritalk"), with speech from evaluation voices the model never
// heard: the phrase is spotted once where it was said, ten minutes without it wake nothing,
// and a host phrase with a word outside the lexicon is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/kws/kws.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"
#include "tools/kws/kws_spot.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::ReadFile;

const std::string kRes = KWS_DEFAULT_RES_DIR;
const std::string kSpeech = KWS_SPEECH_DIR;
constexpr size_t kBlockBytes = 640;

struct Spotted {
  std::string keyword;
  std::string tag;
  float start;
  float end;
  int type;  // VksKeywordType
};

class SpotListener : public vkssdk::KwsListener {
 public:
  void OnKeywordSpotted(const vkssdk::SdkKwsResult& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    spotted_.push_back({r.keyword != nullptr ? r.keyword : "", r.tag != nullptr ? r.tag : "",
                        r.start_time, r.end_time, r.keyword_type});
  }
  void OnKeywordTrusted(const vkssdk::SdkKwsResult&) override {}
  void OnKeywordStart() override {}
  void OnKeywordData(const unsigned char*, int) override {}
  void OnKeywordEnd() override {}
  void OnDebugWavPath(vkssdk::VksKeywordType, const char*) override {}
  void OnProactiveEnd() override {}
  std::vector<Spotted> spotted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return spotted_;
  }

 private:
  std::mutex mutex_;
  std::vector<Spotted> spotted_;  // guarded by mutex_
};

// One listening round over `pcm`, as the engine runs it; Stop joins the callback thread, so
// every call has been made when it returns.
std::vector<Spotted> Round(vkssdk::Kws* kws, const std::string& pcm) {
  SpotListener listener;
  kws->SetListener(&listener);
  EXPECT_EQ(0, kws->Start(""));
  for (size_t at = 0; at + kBlockBytes <= pcm.size(); at += kBlockBytes) {
    std::string block = pcm.substr(at, kBlockBytes);
    EXPECT_EQ(0, kws->UpdateData(&block[0], block.size()));
  }
  EXPECT_EQ(0, kws->FinishDetection());
  EXPECT_EQ(0, kws->Stop());
  kws->SetListener(nullptr);
  return listener.spotted();
}

// Each phrase's start and end in seconds, from a file beside the speech.
std::vector<std::pair<float, float>> Spans(const std::string& name) {
  std::vector<std::pair<float, float>> spans;
  std::ifstream in(kSpeech + "/" + name);
  for (float a, b; in >> a >> b;) spans.emplace_back(a, b);
  return spans;
}

struct Service {
  Service() : kws(vkssdk::Kws::Create(nullptr, kRes.c_str(), nullptr, "default", nullptr)) {}
  ~Service() { (void)vkssdk::Kws::Destroy(&kws); }
  vkssdk::Kws* kws;
};

TEST(KwsDefaultResourcesTest, WakePhraseInAnEvaluationVoiceIsSpottedOnceWhereItWasSaid) {
  Service s;
  ASSERT_NE(s.kws, nullptr);
  const std::string pcm = ReadFile(kSpeech + "/hey_veritalk.pcm");
  ASSERT_FALSE(pcm.empty());
  float start = 0.0f, end = 0.0f;
  std::ifstream(kSpeech + "/hey_veritalk.txt") >> start >> end;
  ASSERT_GT(end, start);
  const std::vector<Spotted> spotted = Round(s.kws, pcm);
  ASSERT_EQ(spotted.size(), 1u);
  EXPECT_EQ(spotted[0].keyword, "heyveritalk");
  EXPECT_EQ(spotted[0].tag, "main_keyword");
  EXPECT_LE(std::fabs(spotted[0].start - start), 0.1f) << spotted[0].start << " vs " << start;
  EXPECT_LE(std::fabs(spotted[0].end - end), 0.1f) << spotted[0].end << " vs " << end;
}

// The decoder's window moves on a few frames at a time, so one spoken phrase lies in many
// windows and the recognizer reports it from several of them; the host hears of it where it
// was said. The service takes one keyword per listening round, so within a round the count
// per phrase stays at one by that alone; it is checked all the same, for rounds that would
// listen on after a wake. Spoken by training voices: this is about how detections reach the
// host, not about how well the model hears, so a phrase the model misses is no failure here.
TEST(KwsDefaultResourcesTest, ASpokenPhraseReachesTheHostWhereItWasSaid) {
  Service s;
  ASSERT_NE(s.kws, nullptr);
  const std::string pcm = ReadFile(kSpeech + "/hey_veritalk_train.pcm");
  ASSERT_FALSE(pcm.empty());
  const std::vector<std::pair<float, float>> spans = Spans("hey_veritalk_train.txt");
  ASSERT_EQ(spans.size(), 3u);
  const std::vector<Spotted> spotted = Round(s.kws, pcm);
  ASSERT_FALSE(spotted.empty()) << "no phrase spotted: nothing to check";
  std::vector<int> reports(spans.size(), 0);
  for (const Spotted& x : spotted) {
    EXPECT_EQ(x.keyword, "heyveritalk");
    bool placed = false;
    for (size_t i = 0; i < spans.size(); ++i) {
      if (std::fabs(x.start - spans[i].first) <= 0.1f && std::fabs(x.end - spans[i].second) <= 0.1f) {
        ++reports[i];
        placed = true;
      }
    }
    EXPECT_TRUE(placed) << "a report at " << x.start << " - " << x.end << " s matches no phrase";
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_LE(reports[i], 1) << "phrase " << i << " at " << spans[i].first << " s";
  }
}

// A host phrase too long for the decoder's shared 1.2 s window (21 phones, about 2 s) gets a
// window of its own and wakes the host where it was said, at the resource set's defaults.
// Training voices, as above: this is about the window, not about how well the model hears.
TEST(KwsDefaultResourcesTest, AHostPhraseLongerThanTheWindowIsSpottedWhereItWasSaid) {
  Service s;
  ASSERT_NE(s.kws, nullptr);
  ASSERT_EQ(0, s.kws->SetCustomizedKeywords(
                   R"({"word_list":[{"name":"HEY COMPUTER TURN THE LIGHTS ON","is_main":true}]})",
                   vkssdk::kKwsGrammarMain));
  const std::string pcm = ReadFile(kSpeech + "/long_phrase.pcm");
  ASSERT_FALSE(pcm.empty());
  const std::vector<std::pair<float, float>> spans = Spans("long_phrase.txt");
  ASSERT_EQ(spans.size(), 3u);
  ASSERT_GT(spans[0].second - spans[0].first, 1.2f);
  // One keyword per listening round; a phrase the model misses is no failure here.
  const std::vector<Spotted> spotted = Round(s.kws, pcm);
  ASSERT_EQ(spotted.size(), 1u);
  EXPECT_EQ(spotted[0].keyword, "HEYCOMPUTERTURNTHELIGHTSON");
  // Within 150 ms: the end comes from the resource set's shared end-time offset, chosen for
  // phrases that end otherwise than this one's "on".
  bool placed = false;
  for (const auto& span : spans) {
    placed = placed || (std::fabs(spotted[0].start - span.first) <= 0.15f &&
                        std::fabs(spotted[0].end - span.second) <= 0.15f);
  }
  EXPECT_TRUE(placed) << spotted[0].start << " - " << spotted[0].end << " s matches no phrase";
}

// Exact digital zeros (a muted microphone, a zero-padded stream) before a phrase or between
// two leave every phrase heard, by the recognizer over one utterance and by the service.
// Training voices: this is about silence, not about how well the model hears.
TEST(KwsDefaultResourcesTest, DigitalSilenceLeavesEveryPhraseHeard) {
  for (const char* name : {"zeros_lead", "zeros_between"}) {
    SCOPED_TRACE(name);
    const std::string pcm = ReadFile(kSpeech + "/" + name + ".pcm");
    ASSERT_FALSE(pcm.empty());
    const std::vector<std::pair<float, float>> spans = Spans(std::string(name) + ".txt");
    ASSERT_FALSE(spans.empty());
    kws_spot::Spotter spotter(kRes, "");
    ASSERT_TRUE(spotter.ok());
    std::vector<short> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    const kws_spot::Score score = kws_spot::ScoreDetections(spotter.Run(samples), spans, 0.1f);
    EXPECT_EQ(score.hits, static_cast<int>(spans.size()));
    EXPECT_EQ(score.false_alarms, 0);
    // The service hears the first phrase of a round where it was said.
    Service s;
    ASSERT_NE(s.kws, nullptr);
    const std::vector<Spotted> spotted = Round(s.kws, pcm);
    ASSERT_EQ(spotted.size(), 1u);
    EXPECT_LE(std::fabs(spotted[0].start - spans[0].first), 0.1f) << spotted[0].start;
    EXPECT_LE(std::fabs(spotted[0].end - spans[0].second), 0.1f) << spotted[0].end;
  }
}

// The wake phrase's own second pronunciation: voices that say the name's second vowel as a
// schwa are heard, and the near miss with those phones ("hey Vera, talk to me") is not, as the
// pause inside the name tells them apart. Training voices: this is about the resources' list,
// not about how well the model hears.
TEST(KwsDefaultResourcesTest, TheWakePhraseSaidWithASchwaWakesAndTheNearMissDoesNot) {
  std::vector<short> samples;
  const auto load = [&samples](const std::string& name) {
    const std::string pcm = ReadFile(kSpeech + "/" + name);
    samples.assign(pcm.size() / 2, 0);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return !samples.empty();
  };
  kws_spot::Spotter spotter(kRes, "");
  ASSERT_TRUE(spotter.ok());
  ASSERT_TRUE(load("hey_veritalk_schwa.pcm"));
  const std::vector<std::pair<float, float>> spans = Spans("hey_veritalk_schwa.txt");
  ASSERT_EQ(spans.size(), 2u);
  const kws_spot::Score score = kws_spot::ScoreDetections(spotter.Run(samples), spans, 0.1f);
  EXPECT_EQ(score.hits, 2);
  EXPECT_EQ(score.false_alarms, 0);

  ASSERT_TRUE(load("vera_talk.pcm"));
  for (const kws_spot::Detection& d : spotter.Run(samples)) {
    ADD_FAILURE() << d.keyword << " at " << d.start << " - " << d.end << " s, score " << d.score;
  }
  Service s;
  ASSERT_NE(s.kws, nullptr);
  for (const Spotted& x : Round(s.kws, ReadFile(kSpeech + "/vera_talk.pcm"))) {
    ADD_FAILURE() << x.keyword << " at " << x.start << " s";
  }
}

// A crowd's far, mumbled "hey" and then a speaker's word 0.3 s later are two things said apart,
// not the phrase: the decoder takes no phrase whose phones peak that far apart. The phrase said
// with a comma's pause, its "hey" said clearly, is still the phrase: the wake phrase and a host's
// "hey computer" alike. Training voices: this is about the decoder's rule, not the model.
TEST(KwsDefaultResourcesTest, AFarHeyBeforeTheNameIsNotThePhraseButACommaIs) {
  const std::string host = R"({"word_list":[{"name":"HEY COMPUTER","is_main":true}]})";
  for (const auto& c : {std::make_pair(std::string("veritalk"), std::string()),
                        std::make_pair(std::string("computer"), host)}) {
    SCOPED_TRACE(c.first);
    kws_spot::Spotter spotter(kRes, c.second);
    ASSERT_TRUE(spotter.ok());
    const auto samples = [](const std::string& name) {
      const std::string pcm = ReadFile(kSpeech + "/" + name);
      std::vector<short> x(pcm.size() / 2);
      std::memcpy(x.data(), pcm.data(), x.size() * 2);
      return x;
    };
    const std::vector<short> comma = samples("comma_" + c.first + ".pcm");
    ASSERT_FALSE(comma.empty());
    const std::vector<std::pair<float, float>> spans = Spans("comma_" + c.first + ".txt");
    ASSERT_EQ(spans.size(), 3u);
    const kws_spot::Score score = kws_spot::ScoreDetections(spotter.Run(comma), spans, 0.2f);
    EXPECT_EQ(score.hits, 3);
    EXPECT_EQ(score.false_alarms, 0);

    const std::vector<short> far = samples("far_hey_" + c.first + ".pcm");
    ASSERT_GT(far.size(), 10u * 16000u);
    for (const kws_spot::Detection& d : spotter.Run(far)) {
      ADD_FAILURE() << d.keyword << " at " << d.start << " - " << d.end << " s, score " << d.score;
    }
  }
}

TEST(KwsDefaultResourcesTest, TenMinutesOfSpeechWithoutThePhraseWakeNothing) {
  Service s;
  ASSERT_NE(s.kws, nullptr);
  const std::string pcm = ReadFile(kSpeech + "/no_wake.pcm");
  ASSERT_GE(pcm.size(), 600u * 32000u);
  const std::vector<Spotted> spotted = Round(s.kws, pcm);
  for (const Spotted& x : spotted) ADD_FAILURE() << x.keyword << " at " << x.start << " s";
}

TEST(KwsDefaultResourcesTest, HostPhrasesOfLexiconWordsCompileAndOthersAreRefused) {
  Service s;
  ASSERT_NE(s.kws, nullptr);
  ConvLogCollector log;
  EXPECT_EQ(vkssdk::kKwsGrammarCompileFailed,
            s.kws->SetCustomizedKeywords(R"({"word_list":[{"name":"HEY VERITALKS","is_main":true}]})",
                                         vkssdk::kKwsGrammarMain));
  EXPECT_EQ(log.Count("keyword words not in the lexicon: VERITALKS"), 1);
  EXPECT_EQ(0, s.kws->SetCustomizedKeywords(
                   R"({"word_list":[{"name":"HEY COMPUTER","is_main":true}]})",
                   vkssdk::kKwsGrammarMain));
  // The host's phrase replaced the default one.
  EXPECT_TRUE(Round(s.kws, ReadFile(kSpeech + "/hey_veritalk.pcm")).empty());
}

// A host keyword of each type is accepted and wakes the host, reported by its name as the
// list writes it with the blanks dropped, with the type's number and with the tag its
// "is_main" gives (the type does not). A type text outside the five is kept without a number;
// a type that is not text refuses the list, naming the key and the keyword.
TEST(KwsDefaultResourcesTest, HostKeywordsOfEveryTypeWakeAndAreReportedAsTheListNamesThem) {
  const std::string pcm = ReadFile(kSpeech + "/hey_veritalk.pcm");
  ASSERT_FALSE(pcm.empty());
  struct Case {
    const char* fields;  // what the keyword object holds besides its name and threshold
    const char* name;
    int result;
    const char* keyword;  // as reported; empty for a refused list
    int type;
    const char* tag;
  };
  const Case cases[] = {
      {"", "hey veritalk", 0, "heyveritalk", 0, "other_keyword"},
      {R"("type":"wakeup","is_main":true)", "hey veritalk", 0, "heyveritalk", 0, "main_keyword"},
      {R"("type":"action")", "Hey Veritalk", 0, "HeyVeritalk", 1, "other_keyword"},
      {R"("type":"prefix","is_main":true)", " hey  veritalk ", 0, "heyveritalk", 2, "main_keyword"},
      {R"("type":"dynamic")", "HEY VERITALK", 0, "HEYVERITALK", 3, "other_keyword"},
      {R"("type":"wakeup_oneshot","is_main":false)", "hey veritalk", 0, "heyveritalk", 4,
       "other_keyword"},
      {R"("type":"main","is_main":true)", "hey veritalk", 0, "heyveritalk", -1, "main_keyword"},
      {R"("type":["wakeup"])", "hey veritalk", vkssdk::kKwsGrammarCompileFailed, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Service s;
    ASSERT_NE(s.kws, nullptr);
    ConvLogCollector log;
    std::string keyword = std::string(R"({"name":")") + c.name + R"(","threshold1":0.04)";
    if (*c.fields != '\0') keyword += std::string(",") + c.fields;
    const std::string list = R"({"word_list":[)" + keyword + "}]}";
    ASSERT_EQ(c.result, s.kws->SetCustomizedKeywords(list.c_str(), vkssdk::kKwsGrammarMain));
    if (c.result != 0) {
      EXPECT_GE(log.Count(std::string("type of keyword \"") + c.name + "\""), 1);
      continue;
    }
    const std::vector<Spotted> spotted = Round(s.kws, pcm);
    ASSERT_EQ(spotted.size(), 1u);
    EXPECT_EQ(spotted[0].keyword, c.keyword);
    EXPECT_EQ(spotted[0].type, c.type);
    EXPECT_EQ(spotted[0].tag, c.tag);
  }
}

// A host's list is bounded in keywords and in the words of a phrase, so that its tables and
// the spotter's work per frame stay bounded; one over either bound is refused with one line
// saying which. Up to the bounds a list compiles.
TEST(KwsDefaultResourcesTest, HostListsBeyondTheBoundsAreRefusedWithOneLine) {
  // Distinct lexicon words of letters only.
  std::vector<std::string> words;
  std::ifstream lexicon(kRes + "/kws/lexicon.txt");
  for (std::string line; words.size() < 1001 && std::getline(lexicon, line);) {
    const std::string word = line.substr(0, line.find(' '));
    const bool letters = word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
    if (letters && (words.empty() || words.back() != word)) words.push_back(word);
  }
  ASSERT_EQ(words.size(), 1001u);
  const auto keywords = [&words](size_t count) {
    std::string list = R"({"word_list":[)";
    for (size_t i = 0; i < count; ++i) {
      list += (i > 0 ? "," : "") + std::string(R"({"name":")") + words[i] + R"("})";
    }
    return list + "]}";
  };
  const auto phrase = [&words](size_t count) {
    std::string name;
    for (size_t i = 0; i < count; ++i) name += (i > 0 ? " " : "") + words[i];
    return R"({"word_list":[{"name":")" + name + R"(","is_main":true}]})";
  };
  struct Case {
    const char* what;
    std::string list;
    int result;
    std::string line;  // the one Error line of a refusal
  };
  const std::vector<Case> cases = {
      {"1000 keywords", keywords(1000), 0, ""},
      {"1001 keywords", keywords(1001), vkssdk::kKwsGrammarCompileFailed,
       "keyword list too long: 1001 keywords, at most 1000"},
      {"32 words", phrase(32), 0, ""},
      {"33 words", phrase(33), vkssdk::kKwsGrammarCompileFailed,
       "keyword phrase too long: 33 words, at most 32: " + words[0] + " " + words[1] + " " +
           words[2] + " " + words[3] + " ..."},
  };
  Service s;
  ASSERT_NE(s.kws, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConvLogCollector log;
    EXPECT_EQ(c.result, s.kws->SetCustomizedKeywords(c.list.c_str(), vkssdk::kKwsGrammarMain));
    if (c.line.empty()) {
      EXPECT_EQ(log.Count('E', ""), 0);
    } else {
      EXPECT_EQ(log.Count('E', c.line), 1);
      EXPECT_EQ(log.Count('E', "Build"), 1);
    }
  }
}

// A keyword's end-time offset is the host's to give and moves the reported end by any amount;
// offsets far beyond the int range of frames (and the float range, times the frame rate) still
// give the one report where the phrase starts.
TEST(KwsDefaultResourcesTest, AnyEndTimeOffsetOfAHostKeywordIsReportedWhereThePhraseStarts) {
  const std::string pcm = ReadFile(kSpeech + "/hey_veritalk.pcm");
  ASSERT_FALSE(pcm.empty());
  float start = 0.0f, end = 0.0f;
  std::ifstream(kSpeech + "/hey_veritalk.txt") >> start >> end;
  for (const char* offset : {"1e30", "-1e30", "1e9", "-1e9", "3.4e38"}) {
    SCOPED_TRACE(offset);
    Service s;
    ASSERT_NE(s.kws, nullptr);
    const std::string list =
        std::string(R"({"word_list":[{"name":"HEY VERITALK","is_main":true,"threshold1":0.04,)") +
        R"("endtime_offset":)" + offset + "}]}";
    ASSERT_EQ(0, s.kws->SetCustomizedKeywords(list.c_str(), vkssdk::kKwsGrammarMain));
    const std::vector<Spotted> spotted = Round(s.kws, pcm);
    ASSERT_EQ(spotted.size(), 1u);
    EXPECT_EQ(spotted[0].keyword, "HEYVERITALK");
    EXPECT_LE(std::fabs(spotted[0].start - start), 0.1f) << spotted[0].start << " vs " << start;
  }
}

}  // namespace
