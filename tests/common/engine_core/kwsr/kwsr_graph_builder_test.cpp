// Keyword graphs built from the kit: hand-derived goldens of the layout, the symbols, the
// lists of phones and pdfs, and the failures that give no graph.
#include "common/engine_core/kwsr/kwsr_graph_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/keyword_list.h"
#include "support/conv_log_collector.h"
#include "support/kws_graph_text.h"
#include "support/temp_dir.h"

namespace {

using quor::KwsrGraph;
using quor::KwsrGraphBuilder;
using quor::KwsrRecognizerOptions;
using testing_support::ConvLogCollector;
using testing_support::KwsGraphText;

const std::string kKit = KWS_KIT_DIR;

std::unique_ptr<KwsrGraphBuilder> KitBuilder(const std::string& model,
                                             const std::string& extra_lexicon = "") {
  std::istringstream lexicon(testing_support::ReadFile(kKit + "/lexicon.txt") + extra_lexicon);
  std::ifstream phones(kKit + "/phones.txt");
  std::ifstream tree(kKit + "/" + model + ".tree", std::ios::binary);
  std::ifstream mdl(kKit + "/" + model + ".mdl", std::ios::binary);
  return std::unique_ptr<KwsrGraphBuilder>(new KwsrGraphBuilder(lexicon, phones, tree, mdl, 0.1f));
}

std::unique_ptr<KwsrGraph> BuildFrom(KwsrGraphBuilder* builder, const std::string& keywords,
                                     const std::string& fillers = "",
                                     const KwsrRecognizerOptions& options = {},
                                     const std::string& exclusive = "") {
  std::istringstream k(keywords);
  std::istringstream f(fillers);
  return builder->Build(k, f, exclusive, false, options);
}

// Weights with s = 0.1 over the kit's one-state model: entry 0.1 ln 0.25, self-loop 0.1 ln 0.75.
TEST(KwsrGraphBuilderTest, EmptyWordListGivesStartSilenceLoopEndAndArcBack) {
  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono1");
  std::unique_ptr<KwsrGraph> graph = BuildFrom(builder.get(), R"({"word_list":[]})");
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(KwsGraphText(*graph),
            "nodes 3 arcs 4 init 0 last_filler 1 keyword_end 2 silence_phone 1 fillers [] "
            "exclusive []\n"
            "symbols: <eps>|!@!SIL!@!|<SB>\n"
            "0 -> 1 2 <eps> -0.1386\n"
            "1 -> 1 1 <eps> -0.0288\n"
            "1 -> 0 0 !@!SIL!@! 0.0000\n"
            "2 -> 0 0 <eps> 0.0000\n"
            "final 0\n");
  EXPECT_EQ(graph->SilenceNode(), 1);
  EXPECT_TRUE(graph->Keywords().empty());
}

TEST(KwsrGraphBuilderTest, KitKeywordAndFillerGolden) {
  std::unique_ptr<KwsrGraphBuilder> builder(new KwsrGraphBuilder(
      kKit + "/lexicon.txt", kKit + "/phones.txt", kKit + "/mono1", 0.1f));
  std::unique_ptr<KwsrGraph> graph =
      BuildFrom(builder.get(), testing_support::ReadFile(kKit + "/keywords.json"),
                testing_support::ReadFile(kKit + "/fillers.json"));
  ASSERT_NE(graph, nullptr);
  // Node 4 lies between "A" (node 5) and "B" (node 6): the inner arc carries <SB> (2), the
  // last one the keyword's own symbol; the filler GBG loops at node 0.
  EXPECT_EQ(KwsGraphText(*graph),
            "nodes 7 arcs 13 init 0 last_filler 2 keyword_end 3 silence_phone 1 fillers [5] "
            "exclusive []\n"
            "symbols: <eps>|!@!SIL!@!|<SB>|A B|GBG\n"
            "0 -> 1 2 <eps> -0.1386\n"
            "0 -> 2 10 <eps> -0.1386\n"
            "0 -> 5 4 <eps> -0.1386\n"
            "1 -> 1 1 <eps> -0.0288\n"
            "1 -> 0 0 !@!SIL!@! 0.0000\n"
            "2 -> 2 9 <eps> -0.0288\n"
            "2 -> 0 0 GBG 0.0000\n"
            "3 -> 0 0 <eps> 0.0000\n"
            "4 -> 6 6 <eps> -0.1386\n"
            "5 -> 5 3 <eps> -0.0288\n"
            "5 -> 4 0 <SB> 0.0000\n"
            "6 -> 6 5 <eps> -0.0288\n"
            "6 -> 3 0 A B 0.0000\n"
            "final 0\n");
  ASSERT_EQ(graph->Keywords().size(), 1u);
  EXPECT_EQ(graph->Keywords()[0].name, "A B");
  EXPECT_EQ(graph->Keywords()[0].id, 0);
  EXPECT_EQ(graph->KeywordOfOlabel(3), 0);
  EXPECT_EQ(graph->KeywordOfOlabel(4), -1);
  // One-state monophones: the pdf of each phone is phone - 1.
  EXPECT_EQ(graph->KeywordPdfs(), (std::vector<std::vector<int32_t>>{{1, 2}}));
  EXPECT_EQ(builder->KeywordPdfs(), graph->KeywordPdfs());
}

TEST(KwsrGraphBuilderTest, TwoPronunciationsAreParallelPaths) {
  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono1");
  std::unique_ptr<KwsrGraph> graph = BuildFrom(builder.get(), R"({"word_list":[{"name":"BC"}]})");
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(KwsGraphText(*graph),
            "nodes 7 arcs 14 init 0 last_filler 1 keyword_end 2 silence_phone 1 fillers [] "
            "exclusive []\n"
            "symbols: <eps>|!@!SIL!@!|<SB>|BC\n"
            "0 -> 1 2 <eps> -0.1386\n"
            "0 -> 3 6 <eps> -0.1386\n"
            "0 -> 5 8 <eps> -0.1386\n"
            "1 -> 1 1 <eps> -0.0288\n"
            "1 -> 0 0 !@!SIL!@! 0.0000\n"
            "2 -> 0 0 <eps> 0.0000\n"
            "3 -> 3 5 <eps> -0.0288\n"
            "3 -> 4 8 <eps> -0.1386\n"
            "4 -> 4 7 <eps> -0.0288\n"
            "4 -> 2 0 BC 0.0000\n"
            "5 -> 5 7 <eps> -0.0288\n"
            "5 -> 6 6 <eps> -0.1386\n"
            "6 -> 6 5 <eps> -0.0288\n"
            "6 -> 2 0 BC 0.0000\n"
            "final 0\n");
  // One list per pronunciation, both of keyword 0: b c, then c b (joined end to end they
  // would be a phone sequence no one says).
  EXPECT_EQ(graph->KeywordPdfs(), (std::vector<std::vector<int32_t>>{{2, 3}, {3, 2}}));
  EXPECT_EQ(builder->KeywordOfPdfLists(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(graph->KeywordOfPdfList(1), 0);
}

// A phrase gets a list for every choice of one pronunciation per word, in lexicon order,
// bounded per keyword; each list names its keyword.
TEST(KwsrGraphBuilderTest, PhrasePdfListsCombineTheWordsPronunciations) {
  ConvLogCollector log;
  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono1");
  std::unique_ptr<KwsrGraph> graph = BuildFrom(
      builder.get(), R"({"word_list":[{"name":"A"},{"name":"BC A BC"},{"name":"C"}]})");
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->KeywordPdfs(), (std::vector<std::vector<int32_t>>{{1},
                                                                      {2, 3, 1, 2, 3},
                                                                      {2, 3, 1, 3, 2},
                                                                      {3, 2, 1, 2, 3},
                                                                      {3, 2, 1, 3, 2},
                                                                      {3}}));
  EXPECT_EQ(builder->KeywordOfPdfLists(), (std::vector<int32_t>{0, 1, 1, 1, 1, 2}));
  EXPECT_EQ(log.Count("pronunciations are searched for"), 0);

  // Five two-way words: 32 choices, the first 16 kept.
  graph = BuildFrom(builder.get(), R"({"word_list":[{"name":"BC BC BC BC BC"}]})");
  ASSERT_NE(graph, nullptr);
  ASSERT_EQ(graph->KeywordPdfs().size(), KwsrGraphBuilder::kMaxPdfListsPerKeyword);
  EXPECT_EQ(graph->KeywordPdfs()[0], (std::vector<int32_t>{2, 3, 2, 3, 2, 3, 2, 3, 2, 3}));
  EXPECT_EQ(graph->KeywordPdfs()[15], (std::vector<int32_t>{2, 3, 3, 2, 3, 2, 3, 2, 3, 2}));
  EXPECT_EQ(log.Count("BC BC BC BC BC: only the first 16 pronunciations are searched for"), 1);
}

// A list may give its words pronunciations of its own and a pause bound: they hold for that
// list alone; a host's list without them keeps the lexicon's. Each pdf list knows where its
// words end.
TEST(KwsrGraphBuilderTest, AListsOwnPronunciationsAndPauseBound) {
  ConvLogCollector log;
  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono1");
  std::unique_ptr<KwsrGraph> graph = BuildFrom(
      builder.get(),
      R"({"word_list":[{"name":"A C"},{"name":"C"}],"word_pause_frames":5,)"
      R"("pronunciations":{"A":["b c","a","b zz",7]}})");
  ASSERT_NE(graph, nullptr);
  // a c and b c c (a again is the lexicon's), then c.
  EXPECT_EQ(graph->KeywordPdfs(), (std::vector<std::vector<int32_t>>{{1, 3}, {2, 3, 3}, {3}}));
  EXPECT_EQ(builder->KeywordOfPdfLists(), (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(graph->WordEndsOfPdfList(0), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(graph->WordEndsOfPdfList(1), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(graph->WordEndsOfPdfList(2), (std::vector<int32_t>{0}));
  EXPECT_TRUE(graph->WordEndsOfPdfList(3).empty());
  EXPECT_EQ(graph->WordPauseFrames(), 5);
  EXPECT_EQ(log.Count("a pronunciation of A in the keyword list is left out: b zz"), 1);
  EXPECT_EQ(log.Count("a pronunciation of A in the keyword list is left out: not a text"), 1);

  // The next list, without them: the lexicon's alone and no bound.
  graph = BuildFrom(builder.get(), R"({"word_list":[{"name":"A C"}]})");
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->KeywordPdfs(), (std::vector<std::vector<int32_t>>{{1, 3}}));
  EXPECT_EQ(graph->WordPauseFrames(), 0);

  // A bound that is no frame count is none.
  graph = BuildFrom(builder.get(), R"({"word_list":[{"name":"A C"}],"word_pause_frames":0.5})");
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->WordPauseFrames(), 0);
  EXPECT_EQ(log.Count("word_pause_frames is not a frame count of 1 to 100; no pause bound"), 1);
}

// A list of many keywords, each of a word not asked for before, parses the dictionary as often
// as a short one: once per keyword made a host's list of thousands take minutes.
TEST(KwsrGraphBuilderTest, TheDictionaryIsParsedOncePerListWhateverItsLength) {
  // Words of letters only: "WA" .. "WX", "XA" ...
  const auto word = [](int i) { return std::string{char('W' + i / 24), char('A' + i % 24)}; };
  std::string extra;
  for (int i = 0; i < 50; ++i) extra += word(i) + " a b\n";
  const auto loads = [&extra, &word](int count) {
    std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono1", extra);
    std::string list = R"({"word_list":[)";
    for (int i = 0; i < count; ++i) {
      list += (i > 0 ? "," : "") + std::string(R"({"name":")") + word(i) + R"("})";
    }
    EXPECT_NE(BuildFrom(builder.get(), list + "]}"), nullptr) << count;
    return builder->LexiconLoads();
  };
  const size_t few = loads(2);
  EXPECT_GE(few, 1u);
  EXPECT_EQ(loads(50), few);
}

TEST(KwsrGraphBuilderTest, IdeographNamesAreSpelledOutAndEqualNamesShareASymbol) {
  std::unique_ptr<KwsrGraphBuilder> builder =
      KitBuilder("mono1", "\xE4\xBD\xA0 a\n\xE5\xA5\xBD b\nhello a b\n");
  std::unique_ptr<KwsrGraph> graph = BuildFrom(
      builder.get(),
      "{\"word_list\":[{\"name\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"},{\"name\":\"hello\"},"
      "{\"name\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}]}",
      R"({"word_list":[{"name":"GBG"},{"name":"hello"}]})");
  ASSERT_NE(graph, nullptr);
  const quor::WfstSymbolTable& symbols = *graph->GetWfst()->GetOutputSymbolTable();
  ASSERT_EQ(symbols.NumSymbols(), 6u);
  EXPECT_EQ(symbols.Id2Sym(3), "\xE4\xBD\xA0 \xE5\xA5\xBD");
  EXPECT_EQ(symbols.Id2Sym(4), "hello");  // the filler "hello" shares it too
  EXPECT_EQ(symbols.Id2Sym(5), "GBG");
  ASSERT_EQ(graph->Keywords().size(), 3u);
  EXPECT_EQ(graph->Keywords()[0].name, "\xE4\xBD\xA0 \xE5\xA5\xBD");
  EXPECT_EQ(graph->Keywords()[1].name, "hello");
  EXPECT_EQ(graph->Keywords()[2].id, 2);
  EXPECT_EQ(graph->KeywordOfOlabel(3), 2);  // the later of two equal names
  // The spelled-out keyword has two words: an inner <SB> arc, then its own symbol.
  const std::string text = KwsGraphText(*graph);
  EXPECT_NE(text.find(" 0 <SB> 0.0000\n"), std::string::npos);
  EXPECT_NE(text.find(" 0 \xE4\xBD\xA0 \xE5\xA5\xBD 0.0000\n"), std::string::npos);
  EXPECT_NE(text.find(" 0 hello 0.0000\n"), std::string::npos);
  EXPECT_EQ(graph->FillerPhones(), (std::vector<uint16_t>{2, 3, 5}));
}

TEST(KwsrGraphBuilderTest, FillerPathsEndAtNodeZeroAndKeywordsAtTheEndNode) {
  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono3");
  std::unique_ptr<KwsrGraph> graph =
      BuildFrom(builder.get(), testing_support::ReadFile(kKit + "/keywords.json"),
                R"({"word_list":[{"name":"GBG"},{"name":"C"}]})");
  ASSERT_NE(graph, nullptr);
  const quor::Wfst& wfst = *graph->GetWfst();
  // Three states per phone: sil 1-3, GBG 4-6, C 7-9; last filler 9, end node 10.
  EXPECT_EQ(graph->LastFillerNode(), 9);
  EXPECT_EQ(graph->KeywordEndNode(), 10);
  EXPECT_EQ(graph->FillerPhones(), (std::vector<uint16_t>{4, 5}));
  int into_start = 0;
  int into_end = 0;
  for (uint64_t n = 0; n < wfst.NumNodes(); ++n) {
    const quor::WfstNode* node = wfst.GetNode(static_cast<int>(n));
    for (int a = 0; a < node->num_arcs; ++a) {
      const quor::WfstArc* arc = wfst.GetArc(node->first_arc + a);
      if (arc->olabel == 0) continue;
      if (arc->next_node == 0) {
        EXPECT_LE(static_cast<int>(n), graph->LastFillerNode());
        ++into_start;
      }
      if (arc->next_node == graph->KeywordEndNode()) {
        EXPECT_GT(static_cast<int>(n), graph->KeywordEndNode());
        ++into_end;
      }
    }
  }
  EXPECT_EQ(into_start, 3);  // silence, GBG, C
  EXPECT_EQ(into_end, 1);    // "A B"
}

TEST(KwsrGraphBuilderTest, FailuresGiveNoGraph) {
  ConvLogCollector log;
  std::istringstream empty;
  std::unique_ptr<KwsrGraphBuilder> no_model(new KwsrGraphBuilder(
      kKit + "/lexicon.txt", kKit + "/phones.txt", kKit + "/no_such_model", 0.1f));
  EXPECT_EQ(no_model->GetAcousticModel(), nullptr);
  EXPECT_EQ(BuildFrom(no_model.get(), R"({"word_list":[]})"), nullptr);
  EXPECT_EQ(log.Count("am pointer invalid, return directly"), 1);

  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono1");
  EXPECT_EQ(BuildFrom(builder.get(), "{not json"), nullptr);
  EXPECT_EQ(log.Count("Failed parsing keyword/filler Json"), 1);
  EXPECT_EQ(BuildFrom(builder.get(), R"({"word_list":[]})", " "), nullptr);
  EXPECT_EQ(log.Count("Failed parsing keyword/filler Json"), 2);
  EXPECT_EQ(BuildFrom(builder.get(), R"({"word_list":{}})"), nullptr);
  EXPECT_EQ(log.Count("Expecting a list in keyword/filler Json"), 1);
  std::istringstream keywords(R"({"word_list":[]})");
  std::ifstream missing(kKit + "/no_such_fillers.json");
  EXPECT_EQ(builder->Build(keywords, missing, "", false, KwsrRecognizerOptions()), nullptr);
  EXPECT_EQ(log.Count("input json stream failed"), 1);
  // A keyword word the lexicon lacks fails the build with one line naming it; a filler's
  // words are the resource's own and are not checked.
  EXPECT_EQ(BuildFrom(builder.get(), R"({"word_list":[{"name":"A NOWORD"}]})"), nullptr);
  EXPECT_EQ(log.Count("keyword words not in the lexicon: NOWORD"), 1);
  EXPECT_EQ(BuildFrom(builder.get(), R"({"word_list":[{"name":"A B"},{"name":"XX YY"}]})"),
            nullptr);
  EXPECT_EQ(log.Count("keyword words not in the lexicon: XX, YY"), 1);
  EXPECT_NE(BuildFrom(builder.get(), R"({"word_list":[{"name":"A B"}]})"), nullptr);
  // The lexicon's words are capitals; a phrase in small letters finds them.
  EXPECT_NE(BuildFrom(builder.get(), R"({"word_list":[{"name":"a b"}]})"), nullptr);
  EXPECT_EQ(BuildFrom(builder.get(), R"({"word_list":[{"name":"a noword"}]})"), nullptr);
  EXPECT_EQ(log.Count("keyword words not in the lexicon: noword"), 1);
}

TEST(KwsrGraphBuilderTest, OptionsChooseTheFormsAndSilenceBoosts) {
  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono1");
  KwsrRecognizerOptions options;
  options.sil_am_boost = 0.5f;
  options.sil_lm_boost = 2.0f;
  std::unique_ptr<KwsrGraph> graph = BuildFrom(builder.get(), R"({"word_list":[]})", "", options);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(testing_support::WfstArcsText(*graph->GetWfst()),
            "0 -> 1 2 <eps> 2.3614\n"  // 0.1 ln 0.25 + 2.0 / 1 + 0.5
            "1 -> 1 1 <eps> 0.4712\n"  // 0.1 ln 0.75 + 0.5
            "1 -> 0 0 !@!SIL!@! 0.0000\n"
            "2 -> 0 0 <eps> 0.0000\n"
            "final 0\n");
  struct Case {
    const char* text;
    quor::CDPHONE_EXT_TYPE form;
  } cases[] = {{"", quor::kMonophoneExt},
               {"SILCONTEXT_HYP_EXT", quor::kSilContextExt},
               {"APPROX_CDPHONE_EXT", quor::kApproxContextExt},
               {"FULLCONTEXT_EXT", quor::kFullContextExt},
               {"approx_cdphone_ext", quor::kMonophoneExt},
               {"SILCONTEXT_HYP_EXT ", quor::kMonophoneExt}};
  for (const Case& c : cases) EXPECT_EQ(quor::GetCdphoneExtType(c.text), c.form) << c.text;
}

TEST(KwsrGraphBuilderTest, WordPhoneListsAndUsedPhones) {
  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("mono1", "X a\nX b c a\nX g\n");
  std::vector<unsigned short> phones{9};
  builder->GetWordFirstPhone("BC", &phones);
  EXPECT_EQ(phones, (std::vector<unsigned short>{9, 3, 4}));
  phones.clear();
  builder->GetWordLastPhone("BC", &phones);
  EXPECT_EQ(phones, (std::vector<unsigned short>{4, 3}));
  phones.clear();
  builder->GetWordLastPhone("X", &phones);  // a, g, a: each phone once
  EXPECT_EQ(phones, (std::vector<unsigned short>{2, 5}));
  phones.clear();
  builder->GetWordFirstPhone("NOWORD", &phones);
  EXPECT_TRUE(phones.empty());

  std::istringstream list(R"({"word_list":[{"name":"X BC"},{"name":"GBG"}]})");
  std::vector<KwsrGraphBuilder::Keyword4GrpBuild> entries;
  std::vector<quor::Keyword> keywords;
  ASSERT_EQ(builder->LoadWordList(list, &entries, &keywords, true), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].keyword.id, 1);
  EXPECT_EQ(entries[1].keyword.id, 2);
  EXPECT_EQ(keywords[1].id, 1);
  EXPECT_EQ(entries[0].words, (std::vector<std::string>{"X", "BC"}));
  EXPECT_EQ(builder->FindOutAllUsedPhones(entries), (std::vector<unsigned short>{2, 3, 4, 5}));
  EXPECT_TRUE(builder->FindOutAllUsedPhones({}).empty());
}

TEST(KwsrGraphBuilderTest, ExclusivePhonePatterns) {
  std::istringstream lexicon("A a\n");
  std::istringstream phones("sil\na\nW_a\nW_b\nxW_\n");
  std::ifstream tree(kKit + "/mono1.tree", std::ios::binary);
  std::ifstream mdl(kKit + "/mono1.mdl", std::ios::binary);
  KwsrGraphBuilder builder(lexicon, phones, tree, mdl, 0.1f);
  struct Case {
    const char* patterns;
    std::vector<unsigned short> phones;
  } cases[] = {
      {"W_*", {3, 4, 5}},    // every symbol containing "W_"
      {"*", {1, 2, 3, 4, 5}},  // all but <eps>
      {"a:sil", {1, 2}},
      {"a:a::W_b", {2, 4}},
      {"W_", {}},
      {"", {}},
      {"eps*", {}},
      {"<eps>", {0}},  // an exact symbol is taken as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(builder.FindMatchedPhones(c.patterns), c.phones) << c.patterns;
  }
  std::unique_ptr<KwsrGraph> graph = BuildFrom(&builder, R"({"word_list":[]})", "", {}, "W_*:sil");
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->ExclusivePhones(), (std::vector<uint16_t>{1, 3, 4, 5}));
}

TEST(KwsrGraphBuilderTest, KeywordPdfsNeedAWidthOneTree) {
  ConvLogCollector log;
  std::unique_ptr<KwsrGraphBuilder> builder = KitBuilder("tri3");
  KwsrRecognizerOptions options;
  options.keyword_cdphone_ext_opt = "SILCONTEXT_HYP_EXT";
  options.fillers_cdphone_ext = "SILCONTEXT_HYP_EXT";
  std::unique_ptr<KwsrGraph> graph =
      BuildFrom(builder.get(), testing_support::ReadFile(kKit + "/keywords.json"), "", options);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->KeywordPdfs(), (std::vector<std::vector<int32_t>>{{}}));
  EXPECT_EQ(log.Count("context-width-1 tree"), 1);
  // With the approximate form the lists keep what the last build left.
  std::unique_ptr<KwsrGraphBuilder> mono = KitBuilder("mono1");
  ASSERT_NE(BuildFrom(mono.get(), testing_support::ReadFile(kKit + "/keywords.json")), nullptr);
  options.keyword_cdphone_ext_opt = "APPROX_CDPHONE_EXT";
  graph = BuildFrom(mono.get(), R"({"word_list":[{"name":"C"}]})", "", options);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->KeywordPdfs(), (std::vector<std::vector<int32_t>>{{1, 2}}));
}

}  // namespace
