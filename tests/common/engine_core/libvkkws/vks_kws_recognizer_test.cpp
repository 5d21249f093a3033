// The engine interface on the kit's recognizers: creation from a directory or a pack, the
// pack check, grammars, results, keyword parameters, alignment and the feature dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/libvkkws/vks_kws_recognizer.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::TempDir;

// These path strings are built at program start in the order they are written, so kKit must stay
// above every path made from it, kTone further down included.
const std::string kKit = KWS_KIT_DIR;
const std::string kOnehot = kKit + "/rec/onehot";
const std::string kOnehotCfg = kOnehot + "/kwsr.cfg";
constexpr int kPdfs = 5;        // sil a b c g
constexpr float kShift = 0.03f;  // the pass-by front end's frame shift
// The values double as column numbers in the frames that OneHot writes: kA sets the second of the
// five floats. A new entry needs kPdfs raised with it, or its frames come out all zero.
enum Pdf { kSil = 0, kA = 1, kB = 2, kC = 3, kG = 4 };

using Runs = std::vector<std::pair<int, int>>;
// This gives 22 frames: silence in frame 0, a in 1 to 10, b in 11 to 20 and silence in 21.
// ExpectMainHits depends on exactly these positions.
const Runs kMain = {{kSil, 1}, {kA, 10}, {kB, 10}, {kSil, 1}};

// Binary mode keeps the bytes as given, and the stream's destructor flushes and closes, so the
// file is complete when the call returns.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream os(path, std::ios::binary);
  os << text;
}

// A file that cannot be opened reads as an empty string, which is why callers that need the
// content check for emptiness first.
std::string ReadText(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

// Frames are laid out one after another, kPdfs floats each, with 1 in the run's column and 0
// elsewhere. kMain becomes 22 * 5 = 110 floats, or 440 bytes.
std::vector<float> OneHot(const Runs& runs) {
  std::vector<float> out;
  for (const auto& run : runs) {
    for (int i = 0; i < run.second; ++i) {
      for (int p = 0; p < kPdfs; ++p) out.push_back(p == run.first ? 1.0f : 0.0f);
    }
  }
  return out;
}

// A copy of the fields the tests compare. It holds its own strings because Collect frees the
// engine's records before the tests look at them.
struct Hit {
  std::string keyword;
  float start;
  float end;
  float pam_maxam;
  int type;
  int credibility;
  std::string tag;
};

// Appends to `hits` instead of replacing them, so Feed can gather a whole utterance over many
// calls. Each fetched batch is given back before the next one.
void Collect(VksKwsRecognizer* rec, std::vector<Hit>* hits) {
  // GetResult leaves both outputs untouched when there is nothing to report, so they must start as
  // null and 0. Otherwise the loop would read through an unset pointer.
  VksKwsResult* results = nullptr;
  int count = 0;
  EXPECT_EQ(0, rec->GetResult(&results, &count));
  for (int i = 0; i < count && results != nullptr; ++i) {
    const VksKwsResult& r = results[i];
    hits->push_back({r.keyword, r.start_time, r.end_time, r.pam_maxam, r.keyword_type,
                     r.credibility, r.tag});
  }
  // Called even when nothing was fetched: a null list must be accepted with 0, and a real one must
  // come back as null.
  EXPECT_EQ(0, rec->FreeResult(&results, &count));
  EXPECT_EQ(nullptr, results);
}

// One utterance of `bytes` in blocks of `block` bytes; every result; `end_code` gets
// EndUtterance's result.
std::vector<Hit> Feed(VksKwsRecognizer* rec, const char* data, size_t bytes, size_t block,
                      int format, int* end_code = nullptr) {
  std::vector<Hit> hits;
  EXPECT_EQ(0, rec->StartUtterance());
  // The last block may be shorter. 440 bytes in blocks of 80 make five full blocks and one of 40,
  // which is two frames. `block` must be above zero, or `at` would not move.
  for (size_t at = 0; at < bytes; at += block) {
    const size_t n = std::min(block, bytes - at);
    // The segment takes a non-const pointer, hence the cast. It points into the caller's buffer,
    // which outlives the whole utterance.
    VksAudioSegment seg{const_cast<char*>(data + at), static_cast<int32_t>(n), format};
    EXPECT_EQ(0, rec->PutSpeech(&seg));
    EXPECT_EQ(0, rec->Advance());
    Collect(rec, &hits);
  }
  // The code is handed out instead of checked, because ending an utterance with no active grammar
  // gives -1 and one test expects just that.
  const int r = rec->EndUtterance();
  if (end_code != nullptr) *end_code = r;
  // Ending the utterance may release further detections, so they are collected once more.
  Collect(rec, &hits);
  return hits;
}

// Sends the frames as raw bytes with format 9999, the value used here for ready-made features,
// where FeedPcm passes 4 for audio. The block size is a whole number of frames: 4 frames of 5
// floats are 80 bytes.
std::vector<Hit> FeedOneHot(VksKwsRecognizer* rec, const Runs& runs, int block_frames = 4,
                            int* end_code = nullptr) {
  const std::vector<float> frames = OneHot(runs);
  return Feed(rec, reinterpret_cast<const char*>(frames.data()), frames.size() * sizeof(float),
              static_cast<size_t>(block_frames * kPdfs) * sizeof(float), 9999, end_code);
}

// The main sequence's hits: path from frame 0 (before a's onset at frame 1) to every frame
// of b (11 .. 20), where its pam_maxam is 0; earlier ends cost 1 per frame of the wrong pdf.
void ExpectMainHits(const std::vector<Hit>& hits) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(10u, hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("AB", hits[i].keyword);
    EXPECT_EQ(0, hits[i].type);
    EXPECT_EQ(0, hits[i].credibility);
    EXPECT_EQ("main_keyword", hits[i].tag);
    EXPECT_NEAR(1 * kShift, hits[i].start, 1e-5f);
    // The first hit ends at 11 * 0.03 = 0.33 s and the tenth at 20 * 0.03 = 0.60 s, while all of
    // them start at 0.03 s. The order of the hits is therefore checked too.
    EXPECT_NEAR(static_cast<float>(11 + i) * kShift, hits[i].end, 1e-5f);
    EXPECT_NEAR(0.0f, hits[i].pam_maxam, 1e-3f);
  }
}

// A recognizer with the default list loaded as "main".
struct Loaded {
  VksKwsRecognizer* rec = nullptr;
  VksKwsGrammar* main = nullptr;
  // A non-empty `pack` wins, and `cfg` and `res` are then ignored. The checks are EXPECT because
  // gtest's ASSERT cannot be used in a constructor, so each test has to check `rec` itself before
  // using it.
  explicit Loaded(const std::string& pack = "", const std::string& cfg = kOnehotCfg,
                  const std::string& res = kOnehot) {
    const int r = pack.empty()
                      ? VksKwsRecognizer::Create(&rec, cfg.c_str(), res.c_str(), true)
                      : VksKwsRecognizer::Create(&rec, pack.c_str(), true);
    EXPECT_EQ(0, r);
    if (rec == nullptr) return;
    EXPECT_EQ(0, VksKwsGrammar::Create(&main, rec));
    // With `true` the first argument is a file path, and a null path selects the default list.
    // With `false` it would be the list's JSON text.
    EXPECT_EQ(0, main->Compile(nullptr, true));
    EXPECT_EQ(0, rec->LoadGrammar(main, "main", nullptr, nullptr));
  }
  // The grammar goes first: once its recognizer is destroyed, VksKwsGrammar::Destroy refuses it
  // with 204.
  ~Loaded() {
    if (main != nullptr) {
      EXPECT_EQ(0, VksKwsGrammar::Destroy(&main));
    }
    EXPECT_EQ(0, VksKwsRecognizer::Destroy(&rec));
  }
};

// The empty string makes Loaded build from the directory, the other from the pack, and both must
// behave alike. One recognizer serves all the utterances, so state left over from one would show
// up in the next.
TEST(VksKwsRecognizerTest, OneHotFeaturesFromDirectoryAndPack) {
  for (const std::string& pack : {std::string(), kKit + "/rec/onehot.pack"}) {
    SCOPED_TRACE(pack);
    Loaded l(pack);
    ASSERT_NE(nullptr, l.rec);
    EXPECT_EQ(1, l.rec->NumRecs());
    EXPECT_STREQ("1.0.0", l.rec->GetEngineVersion());
    EXPECT_STREQ("kit-onehot-1", l.rec->GetModelVersion());
    ExpectMainHits(FeedOneHot(l.rec, kMain));
    // The keyword needs a followed by b: the reversed order, a alone and an unrelated sound must
    // each give nothing.
    EXPECT_TRUE(FeedOneHot(l.rec, {{kSil, 1}, {kB, 10}, {kA, 10}, {kSil, 1}}).empty());
    EXPECT_TRUE(FeedOneHot(l.rec, {{kSil, 1}, {kA, 10}, {kSil, 1}}).empty());
    EXPECT_TRUE(FeedOneHot(l.rec, {{kG, 30}}).empty());
    // Blocks of another size give the same hits.
    ExpectMainHits(FeedOneHot(l.rec, kMain, 7));
  }
}

// The sentinel address and the 7 would reveal any write to the outputs. Callers such as Collect
// rely on this rule and must set both variables before the call.
TEST(VksKwsRecognizerTest, GetResultWithoutDetectionsLeavesThePointer) {
  Loaded l;
  ASSERT_NE(nullptr, l.rec);
  EXPECT_EQ(0, l.rec->StartUtterance());
  VksKwsResult sentinel{};
  VksKwsResult* results = &sentinel;
  int count = 7;
  EXPECT_EQ(0, l.rec->GetResult(&results, &count));
  EXPECT_EQ(&sentinel, results);
  EXPECT_EQ(7, count);
  EXPECT_EQ(0, l.rec->EndUtterance());
  // The rule also holds after the utterance has ended.
  EXPECT_EQ(0, l.rec->GetResult(&results, &count));
  EXPECT_EQ(&sentinel, results);
  EXPECT_EQ(7, count);
}

TEST(VksKwsRecognizerTest, CheckPackedFile) {
  EXPECT_EQ(0, VksKwsRecognizer::CheckPackedFile((kKit + "/rec/onehot.pack").c_str()));
  // A pack without its option file passes this check, since the check does not ask for one.
  // Creating a recognizer from the same pack fails with 8, as CreateFailures shows.
  EXPECT_EQ(0, VksKwsRecognizer::CheckPackedFile((kKit + "/rec/onehot_no_cfg.pack").c_str()));
  EXPECT_EQ(104, VksKwsRecognizer::CheckPackedFile((kKit + "/rec/onehot_bad_md5.pack").c_str()));
  EXPECT_EQ(104, VksKwsRecognizer::CheckPackedFile((kKit + "/rec/missing.pack").c_str()));
  // An existing file that is not a pack gets the same 104 as a wrong checksum, a missing file or a
  // null path, so the code does not tell these apart.
  EXPECT_EQ(104, VksKwsRecognizer::CheckPackedFile(kOnehotCfg.c_str()));
  EXPECT_EQ(104, VksKwsRecognizer::CheckPackedFile(nullptr));
}

TEST(VksKwsRecognizerTest, CreateFailures) {
  TempDir dir;
  // Each bad option file is the working one plus a single line, so that line alone accounts for
  // the failure.
  WriteText(dir.File("malformed.cfg"), ReadText(kOnehotCfg) + "this is not an option line\n");
  WriteText(dir.File("two_stage.cfg"),
            ReadText(kOnehotCfg) + "--KwsrRecognizer::state_two=true\n");
  WriteText(dir.File("no_net.cfg"),
            ReadText(kOnehotCfg) + "--KwsrRecognizer::am_nn_file=missing\n");
  // One collector listens across all the cases, which is why the messages are looked up after the
  // loop and not case by case.
  ConvLogCollector logs;
  struct Case {
    const char* name;
    std::string cfg;  // empty: `pack` is a pack
    std::string pack;
    int want;
  } cases[] = {
      {"malformed option line", dir.File("malformed.cfg"), "", 104},
      {"two stages without lp_kws: stage one has no model", dir.File("two_stage.cfg"), "", 21},
      {"missing option file: defaults, no feature dimension", dir.File("none.cfg"), "", 14},
      {"net missing", dir.File("no_net.cfg"), "", 14},
      {"pack without kwsr.cfg", "", kKit + "/rec/onehot_no_cfg.pack", 8},
      {"no pack", "", dir.File("none.pack"), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start value is a deliberately wrong non-null address, so a Create that returned early
    // without touching the output would be noticed. It is never dereferenced.
    VksKwsRecognizer* rec = reinterpret_cast<VksKwsRecognizer*>(&logs);  // must be cleared
    const int r = c.cfg.empty() ? VksKwsRecognizer::Create(&rec, c.pack.c_str(), true)
                                : VksKwsRecognizer::Create(&rec, c.cfg.c_str(), kOnehot.c_str(),
                                                           true);
    EXPECT_EQ(c.want, r);
    EXPECT_EQ(nullptr, rec);
  }
  EXPECT_TRUE(logs.Contains("VksKwsRecognizer init failed with"));
  EXPECT_TRUE(logs.Contains("get config stream from pack file failed"));
  EXPECT_TRUE(logs.Contains("read config file failed"));
}

// Codes for wrong arguments: creating without a place for the result is quietly accepted with 0, a
// missing recognizer gives 501, and destroying nothing gives 204, whether the outer or the inner
// pointer is null.
TEST(VksKwsRecognizerTest, GrammarStatics) {
  Loaded l;
  ASSERT_NE(nullptr, l.rec);
  EXPECT_EQ(0, VksKwsGrammar::Create(nullptr, l.rec));
  VksKwsGrammar* g = nullptr;
  EXPECT_EQ(501, VksKwsGrammar::Create(&g, nullptr));
  EXPECT_EQ(nullptr, g);
  EXPECT_EQ(204, VksKwsGrammar::Destroy(nullptr));
  EXPECT_EQ(204, VksKwsGrammar::Destroy(&g));
  EXPECT_EQ(201, l.rec->LoadGrammar(nullptr, "x", nullptr, nullptr));
  // A grammar that cannot be compiled.
  EXPECT_EQ(0, VksKwsGrammar::Create(&g, l.rec));
  EXPECT_EQ(208, g->Compile("{not json", false));
  // After the failed compile there is no graph to write, and the path cannot be opened either;
  // Save reports -1.
  EXPECT_EQ(-1, g->Save("/nonexistent/dir/g.bin"));
  // A grammar whose compile failed still belongs to the caller and is destroyed in the normal way.
  EXPECT_EQ(0, VksKwsGrammar::Destroy(&g));
}

// Reverses the usual order of destruction. The grammar object stays valid memory after its
// recognizer has gone, but it refuses to do any work.
TEST(VksKwsRecognizerTest, GrammarOutlivingItsRecognizerIsRefused) {
  VksKwsRecognizer* rec = nullptr;
  ASSERT_EQ(0, VksKwsRecognizer::Create(&rec, kOnehotCfg.c_str(), kOnehot.c_str(), true));
  VksKwsGrammar* g = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&g, rec));
  EXPECT_EQ(0, g->Compile(nullptr, true));
  EXPECT_EQ(0, VksKwsRecognizer::Destroy(&rec));
  EXPECT_EQ(nullptr, rec);
  EXPECT_EQ(204, VksKwsGrammar::Destroy(&g));  // its recognizer is gone
  EXPECT_EQ(208, g->Compile(nullptr, true));
  // The refused Destroy left `g` pointing at the live object, as the Compile call above depends
  // on, so the test has to free it directly.
  delete g;
}

// Walks one compiled grammar through off, on, unloaded and loaded again, feeding the same frames
// each time. Only the grammar's state can then explain a change in the hits.
TEST(VksKwsRecognizerTest, LoadUnloadAndActivationSwitchDetection) {
  Loaded l;
  ASSERT_NE(nullptr, l.rec);
  EXPECT_EQ(0, l.rec->SetGrammarActivation("main", false));
  int end_code = 0;
  EXPECT_TRUE(FeedOneHot(l.rec, kMain, 4, &end_code).empty());
  EXPECT_EQ(-1, end_code);  // no active decoder
  EXPECT_EQ(0, l.rec->SetGrammarActivation("main", true));
  ExpectMainHits(FeedOneHot(l.rec, kMain));
  EXPECT_EQ(0, l.rec->UnLoadGrammar("main"));
  EXPECT_TRUE(FeedOneHot(l.rec, kMain).empty());
  // The compiled grammar survives unloading, so it can be loaded again without another Compile.
  EXPECT_EQ(0, l.rec->LoadGrammar(l.main, "main", nullptr, nullptr));
  ExpectMainHits(FeedOneHot(l.rec, kMain));
  // A null name is accepted as well, and here it removes the loaded "main".
  EXPECT_EQ(0, l.rec->UnLoadGrammar(nullptr));
  EXPECT_TRUE(FeedOneHot(l.rec, kMain).empty());
  // The unloaded grammar's name is free again.
  EXPECT_EQ(0, l.rec->LoadGrammar(l.main, "main", nullptr, nullptr));
  ExpectMainHits(FeedOneHot(l.rec, kMain));
}

// Tells the two lists apart by their keywords: the file's list detects b then a, and the default
// one a then b. An unreadable path is not an error; Compile still returns 0 and uses the default.
TEST(VksKwsRecognizerTest, CompileFromFileTakesAReadableListElseTheDefault) {
  Loaded l;
  ASSERT_NE(nullptr, l.rec);
  TempDir dir;
  WriteText(dir.File("ba.json"),
            R"({"word_list":[{"name":"B A","is_main":true,"threshold1":-0.04}]})");
  struct Case {
    std::string path;
    bool want_ba;
  } cases[] = {{dir.File("ba.json"), true}, {dir.File("missing.json"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VksKwsGrammar* g = nullptr;
    ASSERT_EQ(0, VksKwsGrammar::Create(&g, l.rec));
    EXPECT_EQ(0, g->Compile(c.path.c_str(), true));
    // In the first round "main" is still held by the fixture's grammar. Loading under the same
    // name replaces it, or AB would go on being detected.
    EXPECT_EQ(0, l.rec->LoadGrammar(g, "main", nullptr, nullptr));
    const std::vector<Hit> ab = FeedOneHot(l.rec, kMain);
    const std::vector<Hit> ba = FeedOneHot(l.rec, {{kSil, 1}, {kB, 10}, {kA, 10}, {kSil, 1}});
    // Exactly one of the two sequences may give hits. With ba.json `ab` is empty and `ba` is not;
    // with the missing file it is the other way round.
    EXPECT_EQ(c.want_ba, ab.empty());
    EXPECT_EQ(c.want_ba, !ba.empty());
    if (!ba.empty()) {
      EXPECT_EQ("BA", ba.front().keyword);
    }
    // Unloading before Destroy leaves the name free for the next round's grammar.
    EXPECT_EQ(0, l.rec->UnLoadGrammar("main"));
    EXPECT_EQ(0, VksKwsGrammar::Destroy(&g));
  }
}

// The recognizer's keyword parameters are those of whichever grammar serves as "main", so the test
// follows them through load, replacement, update and destruction.
TEST(VksKwsRecognizerTest, KeywordParamsFollowTheMainGrammar) {
  VksKwsRecognizer* rec = nullptr;
  ASSERT_EQ(0, VksKwsRecognizer::Create(&rec, kOnehotCfg.c_str(), kOnehot.c_str(), true));
  // With no "main" loaded there is nothing to read, and setting parameters fails with 106.
  EXPECT_EQ(nullptr, rec->GetKeywordsParams());
  EXPECT_EQ(106, rec->SetKeywordsParams(R"({"word_list":[{"name":"A B","threshold1":-0.3}]})"));
  VksKwsGrammar* main = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&main, rec));
  ASSERT_EQ(0, main->Compile(nullptr, true));
  ASSERT_EQ(0, rec->LoadGrammar(main, "main", nullptr, nullptr));
  const char* params = rec->GetKeywordsParams();
  ASSERT_NE(nullptr, params);
  EXPECT_NE(nullptr, std::strstr(params, "\"A B\"")) << params;

  // A replacement compiled from text without thresholds takes the base list's averages.
  VksKwsGrammar* other = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&other, rec));
  ASSERT_EQ(0, other->Compile(R"({"word_list":[{"name":"C A","is_main":true}]})", false));
  ASSERT_EQ(0, rec->LoadGrammar(other, "main", nullptr, nullptr));
  params = rec->GetKeywordsParams();
  ASSERT_NE(nullptr, params);
  const std::string text = params;
  EXPECT_EQ(std::string::npos, text.find("\"A B\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\"C A\"")) << text;
  // The base list is the default one with its threshold of -0.04. As a float that is about
  // -0.0399999991, so the printed text starts with -0.03999.
  EXPECT_NE(std::string::npos, text.find("\"threshold1\":-0.03999")) << text;
  std::printf("after replacement: %s\n", text.c_str());

  // Parameter updates reach the grammar now loaded as "main".
  EXPECT_EQ(0, rec->SetKeywordsParams(R"({"word_list":[{"name":"C A","threshold1":-0.25}]})"));
  EXPECT_NE(nullptr, std::strstr(rec->GetKeywordsParams(), "-0.25"));

  // With "main" destroyed the first grammar serves again.
  EXPECT_EQ(0, VksKwsGrammar::Destroy(&other));
  EXPECT_EQ(0, rec->UnLoadGrammar("main"));
  EXPECT_NE(nullptr, std::strstr(rec->GetKeywordsParams(), "\"A B\""));
  EXPECT_EQ(0, VksKwsGrammar::Destroy(&main));
  // With both grammars destroyed the answer is null again, as it was before the first load.
  EXPECT_EQ(nullptr, rec->GetKeywordsParams());
  EXPECT_EQ(0, VksKwsRecognizer::Destroy(&rec));
}

// The first list compiled from file is the base: a list compiled from text without thresholds
// takes the average of the base's valid threshold1 values.
TEST(VksKwsRecognizerTest, TextGrammarTakesTheBaseAverages) {
  TempDir dir;
  // The positive 0.1 does not count as valid, so the average is (-0.2 - 0.4) / 2 = -0.3. Counting
  // it would give about -0.167.
  WriteText(dir.File("base.json"),
            R"({"word_list":[{"name":"A B","threshold1":-0.2},{"name":"B A","threshold1":-0.4},)"
            R"({"name":"C A","threshold1":0.1}]})");
  VksKwsRecognizer* rec = nullptr;
  ASSERT_EQ(0, VksKwsRecognizer::Create(&rec, kOnehotCfg.c_str(), kOnehot.c_str(), true));
  VksKwsGrammar* base = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&base, rec));
  // Compiling is enough to make this list the base; it is never loaded.
  ASSERT_EQ(0, base->Compile(dir.File("base.json").c_str(), true));
  VksKwsGrammar* text = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&text, rec));
  ASSERT_EQ(0, text->Compile(R"({"word_list":[{"name":"B C"}]})", false));
  ASSERT_EQ(0, rec->LoadGrammar(text, "main", nullptr, nullptr));
  const char* params = rec->GetKeywordsParams();
  ASSERT_NE(nullptr, params);
  EXPECT_NE(nullptr, std::strstr(params, "\"name\":\"B C\"")) << params;
  // The search text is only the start of the number, so digits that come from float rounding after
  // -0.3 do no harm.
  EXPECT_NE(nullptr, std::strstr(params, "\"threshold1\":-0.3")) << params;
  // A later file grammar does not replace the base.
  VksKwsGrammar* again = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&again, rec));
  ASSERT_EQ(0, again->Compile(nullptr, true));  // the default list: -0.04
  VksKwsGrammar* text2 = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&text2, rec));
  ASSERT_EQ(0, text2->Compile(R"({"word_list":[{"name":"C A"}]})", false));
  ASSERT_EQ(0, rec->LoadGrammar(text2, "main", nullptr, nullptr));
  params = rec->GetKeywordsParams();
  ASSERT_NE(nullptr, params);
  // Had the later file grammar become the base, the text would show about -0.04 here.
  EXPECT_NE(nullptr, std::strstr(params, "\"threshold1\":-0.3")) << params;
  // The loop variable is a copy, so Destroy acts on that copy and the four named pointers keep
  // their old values. They must not be used after this line.
  for (VksKwsGrammar* g : {base, text, again, text2}) EXPECT_EQ(0, VksKwsGrammar::Destroy(&g));
  EXPECT_EQ(0, VksKwsRecognizer::Destroy(&rec));
}

// Writes the compiled graph to a file and reads it into a second grammar, which must then detect
// exactly as the first does.
TEST(VksKwsRecognizerTest, SaveAndLoadTheGraphImage) {
  Loaded l;
  ASSERT_NE(nullptr, l.rec);
  TempDir dir;
  EXPECT_EQ(0, l.main->Save(dir.File("main.bin").c_str()));
  VksKwsGrammar* g = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&g, l.rec));
  EXPECT_EQ(-1, g->Load(dir.File("main.bin").c_str()));  // no graph to load into yet
  EXPECT_EQ(0, g->Compile(nullptr, true));
  EXPECT_EQ(0, g->Load(dir.File("main.bin").c_str()));
  // A failed Load returns -1 and leaves the graph already loaded in place, since the same grammar
  // still gives the main hits below.
  EXPECT_EQ(-1, g->Load(dir.File("missing.bin").c_str()));
  EXPECT_EQ(0, l.rec->LoadGrammar(g, "main", nullptr, nullptr));
  ExpectMainHits(FeedOneHot(l.rec, kMain));
  EXPECT_EQ(0, VksKwsGrammar::Destroy(&g));
}

// The alignment is asked for after the utterance has ended, so the best path must still be
// available then.
TEST(VksKwsRecognizerTest, AlignmentOfTheBestPath) {
  Loaded l;
  ASSERT_NE(nullptr, l.rec);
  ExpectMainHits(FeedOneHot(l.rec, kMain));
  VksKwsAlignResult* words = nullptr;
  // Starts at -1 so that a call that leaves the count unset fails the next check instead of
  // passing as an empty list.
  int count = -1;
  EXPECT_EQ(0, l.rec->GetAlignResult(&words, &count));
  ASSERT_GE(count, 1);
  bool keyword_seen = false;
  for (int i = 0; i < count; ++i) {
    // The path may hold other words besides the keyword, so it is enough that one entry is AB.
    keyword_seen = keyword_seen || std::string(words[i].word) == "AB";
    std::printf("word %d: %s %.3f %.3f %.3f\n", i, words[i].word, words[i].start, words[i].end,
                words[i].score);
    EXPECT_EQ(nullptr, std::strpbrk(words[i].word, " \t"));
    EXPECT_LE(words[i].start, words[i].end);
  }
  EXPECT_TRUE(keyword_seen);
  EXPECT_EQ(0, l.rec->FreeAlignResult(&words, &count));
  EXPECT_EQ(nullptr, words);
  // A null list pointer is accepted with 0 and is not treated as an error.
  EXPECT_EQ(0, l.rec->GetAlignResult(nullptr, &count));
}

// Dump texts agree when their lines hold the same words, numbers within 1e-5.
void ExpectSameDump(const std::string& want, const std::string& got) {
  std::istringstream w(want);
  std::istringstream g(got);
  std::string wl;
  std::string gl;
  int line = 0;
  // The expected text drives the loop, so missing lines or words stop the comparison here, while
  // surplus ones are caught by the two checks after the loops.
  while (std::getline(w, wl)) {
    ++line;
    ASSERT_TRUE(static_cast<bool>(std::getline(g, gl))) << "missing line " << line;
    std::istringstream ws(wl);
    std::istringstream gs(gl);
    std::string a;
    std::string b;
    while (ws >> a) {
      ASSERT_TRUE(static_cast<bool>(gs >> b)) << "line " << line << ": " << gl;
      char* end_a = nullptr;
      char* end_b = nullptr;
      const double x = std::strtod(a.c_str(), &end_a);
      const double y = std::strtod(b.c_str(), &end_b);
      // Two tokens count as numbers only if strtod consumes both to the end. So 0.5 and 0.50
      // agree, whereas a key such as utt1 must match letter for letter.
      if (*end_a == '\0' && *end_b == '\0' && end_a != a.c_str() && end_b != b.c_str()) {
        EXPECT_NEAR(x, y, 1e-5) << "line " << line;
      } else {
        EXPECT_EQ(a, b) << "line " << line;
      }
    }
    EXPECT_FALSE(static_cast<bool>(gs >> b)) << "line " << line << " is longer: " << gl;
  }
  EXPECT_FALSE(static_cast<bool>(std::getline(g, gl))) << "extra line: " << gl;
}

// The dump is switched on and given its file before any speech arrives, and the key is set ahead
// of the utterance it labels. The two utterances cover one with detections and one without.
TEST(VksKwsRecognizerTest, FeatureDumpEqualsTheGolden) {
  Loaded l;
  ASSERT_NE(nullptr, l.rec);
  TempDir dir;
  // None of these folders exist yet; opening the dump has to create them.
  const std::string path = dir.File("made/on/demand/dump.txt");
  EXPECT_EQ(0, l.rec->EnableFeatDump(true));
  EXPECT_EQ(0, l.rec->SetFeatDumpFile(path.c_str()));
  EXPECT_EQ(0, l.rec->SetUtteranceKey("utt1"));
  ExpectMainHits(FeedOneHot(l.rec, kMain));
  EXPECT_EQ(0, l.rec->SetUtteranceKey("utt2"));
  EXPECT_TRUE(FeedOneHot(l.rec, {{kG, 8}}).empty());
  // The dump may be read back only after this switch, because text still buffered in the open
  // stream could be missing from the file.
  EXPECT_EQ(0, l.rec->SetFeatDumpFile(dir.File("second.txt").c_str()));  // closes the first
  const std::string golden = ReadText(std::string(VKS_TEST_DATA) + "/onehot_dump.txt");
  // ReadText also returns an empty string for a missing file, so this stops the test before a
  // comparison with nothing.
  ASSERT_FALSE(golden.empty());
  ExpectSameDump(golden, ReadText(path));
  // Off: nothing more is written.
  EXPECT_EQ(0, l.rec->EnableFeatDump(false));
  FeedOneHot(l.rec, kMain);
  EXPECT_EQ("", ReadText(dir.File("second.txt")));
  // An unopenable file leaves the dump without a stream, and no error.
  EXPECT_EQ(0, l.rec->EnableFeatDump(true));
  // /proc does not let anyone create folders, so this path fails whatever rights the test runs
  // with. Detection must carry on regardless.
  EXPECT_EQ(0, l.rec->SetFeatDumpFile("/proc/no/such/dir/dump.txt"));
  ExpectMainHits(FeedOneHot(l.rec, kMain));
}

// ---- the tone recognizer: real audio through the front end ------------------------------------

const std::string kTone = kKit + "/rec/tone";
// Where the tones lie in ab.pcm: a starts at 0.5 s, and b sounds from 0.8 s to 1.1 s.
constexpr float kToneAOnset = 0.5f;   // seconds
constexpr float kToneBStart = 0.8f;
constexpr float kToneBEnd = 1.1f;

// 640 bytes for 20 ms is 32000 bytes a second. The check is EXPECT because ASSERT cannot be used
// in a function that returns a value; an empty file then goes through as an utterance without
// blocks.
std::vector<Hit> FeedPcm(VksKwsRecognizer* rec, const std::string& name) {
  const std::string pcm = ReadText(kTone + "/utt/" + name + ".pcm");
  EXPECT_FALSE(pcm.empty()) << name;
  return Feed(rec, pcm.data(), pcm.size(), 640, 4);  // 20 ms blocks
}

// Both option files must meet the same expectations on the same audio, so times are checked as
// ranges and not as exact frames.
TEST(VksKwsRecognizerTest, TonesThroughTheFrontEnd) {
  for (const char* cfg : {"kwsr.cfg", "kwsr_q16.cfg"}) {
    SCOPED_TRACE(cfg);
    VksKwsRecognizer* rec = nullptr;
    ASSERT_EQ(0, VksKwsRecognizer::Create(&rec, (kTone + "/" + cfg).c_str(), kTone.c_str(),
                                          false));
    EXPECT_STREQ("kit-tone-1", rec->GetModelVersion());
    VksKwsGrammar* main = nullptr;
    ASSERT_EQ(0, VksKwsGrammar::Create(&main, rec));
    ASSERT_EQ(0, main->Compile(nullptr, true));
    ASSERT_EQ(0, rec->LoadGrammar(main, "main", nullptr, nullptr));
    const std::vector<Hit> hits = FeedPcm(rec, "ab");
    ASSERT_FALSE(hits.empty());
    bool end_inside_b = false;
    // Larger than any real distance, so the first hit always replaces it. The smallest distance is
    // only printed, not checked.
    float start_distance = 1e9f;
    for (const Hit& h : hits) {
      EXPECT_EQ("AB", h.keyword);
      // One hit ending within tone b is enough; earlier or later ends among the others are
      // allowed.
      end_inside_b = end_inside_b || (h.end > kToneBStart && h.end <= kToneBEnd);
      start_distance = std::min(start_distance, std::fabs(h.start - kToneAOnset));
    }
    EXPECT_TRUE(end_inside_b);
    std::printf("%s: %zu hits, first %.3f-%.3f s; start %.0f ms from tone a's onset "
                "(target <= 50 ms)\n",
                cfg, hits.size(), hits.front().start, hits.front().end, 1000.0f * start_distance);
    EXPECT_TRUE(FeedPcm(rec, "ba").empty());
    EXPECT_TRUE(FeedPcm(rec, "a").empty());
    EXPECT_TRUE(FeedPcm(rec, "noise").empty());
    EXPECT_EQ(0, VksKwsGrammar::Destroy(&main));
    EXPECT_EQ(0, VksKwsRecognizer::Destroy(&rec));
  }
}

// The feature span of a detection: from feat_left_margin (20) frames before its start to its
// end.
TEST(VksKwsRecognizerTest, FeatureSpanOfTheToneKeyword) {
  VksKwsRecognizer* rec = nullptr;
  ASSERT_EQ(0, VksKwsRecognizer::Create(&rec, (kTone + "/kwsr.cfg").c_str(), kTone.c_str(),
                                        false));
  VksKwsGrammar* main = nullptr;
  ASSERT_EQ(0, VksKwsGrammar::Create(&main, rec));
  ASSERT_EQ(0, main->Compile(nullptr, true));
  ASSERT_EQ(0, rec->LoadGrammar(main, "main", nullptr, nullptr));
  const std::string pcm = ReadText(kTone + "/utt/ab.pcm");
  ASSERT_FALSE(pcm.empty());
  EXPECT_EQ(0, rec->StartUtterance());
  VksKwsFeatResult* span = nullptr;
  // Before any detection the call succeeds and leaves the pointer null, so callers must test the
  // pointer and not only the code.
  EXPECT_EQ(0, rec->GetFeature(&span));
  EXPECT_EQ(nullptr, span);  // no detection yet
  std::vector<std::pair<int, int>> spans;  // frames, dim
  for (size_t at = 0; at < pcm.size(); at += 640) {
    VksAudioSegment seg{const_cast<char*>(pcm.data() + at),
                        static_cast<int32_t>(std::min<size_t>(640, pcm.size() - at)), 4};
    EXPECT_EQ(0, rec->PutSpeech(&seg));
    EXPECT_EQ(0, rec->Advance());
    // Asking twice in each step shows that a span is handed out once: a repeated span would add an
    // extra entry to `spans`.
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(0, rec->GetFeature(&span));
      if (span == nullptr) continue;
      spans.emplace_back(span->frames, span->dim);
      // An empty span has no values to look at, but it is still an allocated record and must be
      // freed below.
      if (span->frames > 0) {
        ASSERT_NE(nullptr, span->data);
        for (int i = 0; i < span->frames * span->dim; ++i) ASSERT_TRUE(std::isfinite(span->data[i]));
      }
      EXPECT_EQ(0, rec->FreeFeature(&span));
      EXPECT_EQ(nullptr, span);
    }
  }
  EXPECT_EQ(0, rec->EndUtterance());
  // Hits come with each scored batch of 8 frames, from 0.48 s (frame 48) to the batch's end:
  // frames 28 .. 79, 28 .. 87 and so on; a second call in the same step has nothing new, and
  // the first step without a hit gives one empty span.
  const std::vector<std::pair<int, int>> want = {{52, 23}, {0, 23}, {60, 23}, {0, 23},
                                                 {68, 23}, {0, 23}, {76, 23}, {0, 23},
                                                 {82, 23}, {0, 23}};
  EXPECT_EQ(want, spans);
  EXPECT_EQ(0, VksKwsGrammar::Destroy(&main));
  EXPECT_EQ(0, VksKwsRecognizer::Destroy(&rec));
}

}  // namespace
