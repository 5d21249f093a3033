#ifndef COMMON_ENGINE_CORE_KWSR_KWSR_GRAPH_BUILDER_H_
#define COMMON_ENGINE_CORE_KWSR_KWSR_GRAPH_BUILDER_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/kwsr/keyword.h"
#include "common/engine_core/kwsr/kwsr_graph.h"
#include "common/engine_core/kwsr/kwsr_recognizer_options.h"
#include "common/engine_core/kwsr/xgraph.h"
#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

namespace quor {

// How a pronunciation is expanded into phone models ("fillers_cdphone_ext",
// "keyword_cdphone_ext_opt").
enum CDPHONE_EXT_TYPE {
  kMonophoneExt = 0,     // any other option text: one-phone windows
  kSilContextExt = 1,    // "SILCONTEXT_HYP_EXT": neighbours inside the word, sil outside
  kApproxContextExt = 2,  // "APPROX_CDPHONE_EXT": the words' neighbour phones outside
  kFullContextExt = 3,   // "FULLCONTEXT_EXT": not supported, builds nothing
};

// Exact, case-sensitive match of the option text.
CDPHONE_EXT_TYPE GetCdphoneExtType(const std::string& text);

// Compiles keyword lists (with a filler list) into decoding graphs over a pronunciation
// lexicon and the phone HMMs of an acoustic model.
//
// Graph layout: node 0 is the start and only final node; the silence word and every filler
// loop through it (node 1 is the first silence node); then the keyword end node; then the
// keyword paths from node 0 to the keyword end node; one epsilon arc leads back to node 0.
// Output symbols: "<eps>" 0, "!@!SIL!@!" 1, "<SB>" 2 (between the words of a keyword), then
// keyword names and filler names (equal names share one id). Every emitting HMM state is one
// node with a self-loop; arcs carry transition ids, weights s x log P(t) + am (+ lm share on
// entry arcs), with s the graph acoustic scale.
//
// A builder is made once per recognizer and used by one thread at a time.
class KwsrGraphBuilder {
 public:
  // Bounds the decoders' work for a phrase of words with several pronunciations each.
  static constexpr size_t kMaxPdfListsPerKeyword = 16;

  // One keyword or filler during a build.
  struct Keyword4GrpBuild {
    Keyword keyword;                 // copy, with id = its 1-based position in the list
    std::vector<std::string> words;  // the name split at spaces, tabs and line feeds
    int olabel = 0;                  // output symbol of the name
  };

  // Loads the phone set, the lexicon's text dictionary and "<am_base>.tree"/".mdl". A model
  // that cannot be read leaves the builder without one (Build then gives null). The dictionary
  // is kept as read; each Build parses the entries of its own lists' words only, so a large
  // lexicon costs one read here and a scan per grammar.
  KwsrGraphBuilder(const std::string& lexicon_path, const std::string& phone_set_path,
                   const std::string& am_base, float graph_acoustic_scale);
  // The same from streams (model-pack members).
  KwsrGraphBuilder(std::istream& lexicon, std::istream& phone_set, std::istream& tree,
                   std::istream& mdl, float graph_acoustic_scale);
  // The same with a model made elsewhere (may be null).
  KwsrGraphBuilder(std::istream& lexicon, std::istream& phone_set,
                   std::unique_ptr<AcousticModel> am, float graph_acoustic_scale);
  ~KwsrGraphBuilder();
  KwsrGraphBuilder(const KwsrGraphBuilder&) = delete;
  KwsrGraphBuilder& operator=(const KwsrGraphBuilder&) = delete;

  // Compiles the keyword list and the filler list (keyword-list JSON; an empty filler stream
  // means no fillers) with the context forms and silence boosts of `options`. `exclusive`
  // holds ":"-separated phone patterns (see FindMatchedPhones). Null, with a Warning, without
  // an acoustic model or when a list is unreadable. Words missing from the lexicon and
  // windows the model refuses leave the keyword's paths incomplete (logged); no exception
  // leaves Build. `unused` is not consulted.
  std::unique_ptr<KwsrGraph> Build(std::istream& keywords, std::istream& fillers,
                                   const std::string& exclusive, bool unused,
                                   const KwsrRecognizerOptions& options);
  // The same with the context forms and boosts as they are.
  std::unique_ptr<KwsrGraph> Build(std::istream& keywords, std::istream& fillers,
                                   const std::string& exclusive, bool unused);

  // ---- steps of a build, open for tests and tools ----

  // Reads a list (appended to nothing: both outputs are replaced); with `split` the names are
  // spelled out (KeywordList::SplitKeywordNameStrings). 0, or 2 when unreadable.
  int LoadWordList(std::istream& is, std::vector<Keyword4GrpBuild>* entries,
                   std::vector<Keyword>* keywords, bool split);
  // False, with one Error, for a keyword list of more than limits::kMaxKeywords keywords or a
  // keyword of more than limits::kMaxKeywordWords words.
  static bool WithinKeywordLimits(const std::vector<Keyword4GrpBuild>& entries);
  // Fills `symbols` ("<eps>" 0, `silence_word` 1, "<SB>" 2, then new names) and each entry's
  // olabel.
  static void BuildWordOlabelSymbol(std::vector<Keyword4GrpBuild>* keywords,
                                    std::vector<Keyword4GrpBuild>* fillers,
                                    const std::string& silence_word,
                                    std::map<std::string, int>* symbols);
  // The distinct first (last) phones of the word's pronunciations, in lexicon order, appended.
  void GetWordFirstPhone(const std::string& word, std::vector<unsigned short>* phones) const;
  void GetWordLastPhone(const std::string& word, std::vector<unsigned short>* phones) const;
  // Ascending, distinct phones of every pronunciation of every word of the entries.
  std::vector<unsigned short> FindOutAllUsedPhones(
      const std::vector<Keyword4GrpBuild>& entries) const;
  // Per pronunciation of each entry (every choice of one pronunciation per word, at most
  // kMaxPdfListsPerKeyword of them), the pdf of the first state of every phone's one-phone HMM
  // (repeats kept); `owners` gets each list's entry index. Needs a context-width-1 tree: with
  // another one, one empty list per entry and one Warning.
  // `word_ends`, when given, gets per list the token index of each word's last phone. The
  // words also take the pronunciations the list itself gave them (ReadListSupplement).
  std::vector<std::vector<int32_t>> FindEachKeywordPdfs(
      const std::vector<Keyword4GrpBuild>& entries, std::vector<int32_t>* owners,
      std::vector<std::vector<int32_t>>* word_ends = nullptr) const;
  // Members of a keyword list's document beside "word_list", which the list reader ignores:
  // "pronunciations" {"WORD": ["ph ph ...", ...]} adds pronunciations for this list's
  // keywords alone (the word as the lexicon writes it; one naming a phone the phone set does
  // not have is left out with a Warning), and "word_pause_frames" (1 to 100) bounds the blank
  // frames between two phones of one word, except before its last (CTC window decoder).
  // Text that is no JSON object clears both.
  void ReadListSupplement(const std::string& text);
  static constexpr const char* kListPronunciationsTag = "pronunciations";
  static constexpr const char* kListPauseTag = "word_pause_frames";
  static constexpr int kMaxWordPauseFrames = 100;
  // Phones selected by ":"-separated patterns: "X*" every phone (1 .. count - 1) whose symbol
  // contains X ("*" alone: all), anything else the phone of exactly that symbol. Sorted,
  // distinct.
  std::vector<unsigned short> FindMatchedPhones(const std::string& patterns) const;

  // The graph that BuildPath/BuildWord/the unit forms add to: Build makes one per build;
  // BeginGraph makes an empty one (replacing any) for building pieces outside Build, EndGraph
  // deletes it. Owned by the builder.
  XGraph* BeginGraph();
  void EndGraph();
  // A new node of the graph whose id is its position.
  XNode* NewNode();

  // One keyword or filler path from `from` to `to`; the last word's arc carries the entry's
  // olabel, the arcs between words `inner_olabel`. Returns `to`.
  XNode* BuildPath(XNode* from, XNode* to, const Keyword4GrpBuild& entry, int inner_olabel,
                   CDPHONE_EXT_TYPE form);
  // Every pronunciation of `word` as a parallel path from `from` to `to` in the given form,
  // each ending with the arc (0, olabel, 0). `left`/`right`: the phones that can precede and
  // follow the word. Returns `to`.
  XNode* BuildWord(XNode* from, XNode* to, const std::string& word, int olabel, float lm,
                   float am, const std::vector<unsigned short>& left,
                   const std::vector<unsigned short>& right, CDPHONE_EXT_TYPE form);
  // One pronunciation in one form. A pronunciation whose windows the model refuses builds
  // nothing (one Error).
  void BuildMonophoneLexUnit(XNode* from, XNode* to, const LexUnit& unit, int olabel, float lm,
                             float am);
  void BuildSilContextLexUnit(XNode* from, XNode* to, const LexUnit& unit, int olabel, float lm,
                              float am);
  void BuildApproxContextLexUnit(XNode* from, XNode* to, const LexUnit& unit, int olabel,
                                 float lm, float am, const std::vector<unsigned short>& left,
                                 const std::vector<unsigned short>& right);
  void BuildFullContextLexUnit(XNode* from, XNode* to, const LexUnit& unit, int olabel,
                               float lm, float am);
  // The HMM of `window` from `entry`: one node per emitting state with its self-loop; entry
  // arcs carry s x log P(t) + lm_share / E + am, self-loops s x log P(t) + am. The last entry
  // arc made goes to `*captured` when given. Returns the last state's node (`entry` when the
  // HMM has no emitting state or the model refuses the window).
  XNode* BuildCdPhone(XNode* entry, const std::vector<unsigned short>& window, float lm_share,
                      float am, XArc** captured = nullptr);
  XNode* BuildPhone(XNode* node, unsigned short phone, float lm_share, float am);

  // The phone id of "sil" (kUnknownPhoneId when the set has none).
  unsigned short SilencePhone() const;
  const PhoneSet& GetPhoneSet() const { return *phone_set_; }
  // The entries of the words the builder was asked about so far.
  const SortedPronunciationLexicon& GetLexicon() const { return *lexicon_; }
  // How often the dictionary was parsed so far.
  size_t LexiconLoads() const { return lexicon_loads_; }
  const AcousticModel* GetAcousticModel() const { return am_.get(); }
  // The pdf lists of the last build and the keyword index of each.
  const std::vector<std::vector<int32_t>>& KeywordPdfs() const { return keyword_pdfs_; }
  const std::vector<int32_t>& KeywordOfPdfLists() const { return pdf_list_keywords_; }
  void SetContextForms(CDPHONE_EXT_TYPE fillers, CDPHONE_EXT_TYPE keywords) {
    filler_form_ = fillers;
    keyword_form_ = keywords;
  }
  void SetSilenceBoosts(float am_boost, float lm_boost) {
    sil_am_boost_ = am_boost;
    sil_lm_boost_ = lm_boost;
  }

 private:
  // A model to build: its window and HMM.
  struct PhoneModel {
    std::vector<unsigned short> window;
    PhysicalHmm hmm;
  };

  void LoadLexicon(std::istream& lexicon, std::istream& phone_set);
  // Makes sure the lexicon holds the dictionary's entries of `words` (as written and in
  // capitals) besides those asked for before: the dictionary is parsed again, for all words
  // asked for so far, only when a word is new. Pointers into the lexicon end then.
  void WantWords(const std::vector<std::string>& words) const;
  // The lexicon with the word's entries.
  const SortedPronunciationLexicon& LexiconWith(const std::string& word) const {
    WantWords({word});
    return *lexicon_;
  }
  // The HMM of a window, or false (one Error naming the word's phones) when the model refuses
  // it.
  bool FetchHmm(const std::vector<unsigned short>& window, PhysicalHmm* hmm) const;
  bool FetchAll(std::vector<PhoneModel>* models, const LexUnit& unit) const;
  XNode* BuildModel(XNode* entry, const PhysicalHmm& hmm, float lm_share, float am,
                    XArc** captured);
  // Chains the models from `from` and ends with the olabel arc into `to`.
  void BuildChain(XNode* from, XNode* to, const std::vector<PhoneModel>& models, int olabel,
                  float lm_share, float am);
  // A window of the model's width around `phone`: `left` first, `right` last, `phone` in
  // between (just {phone} for width 1).
  std::vector<unsigned short> Window(unsigned short left, unsigned short phone,
                                     unsigned short right) const;
  int WindowWidth() const;

  std::unique_ptr<PhoneSet> phone_set_;
  // The entries of the words asked for so far (lexicon_words_) of the dictionary as read.
  mutable std::unique_ptr<SortedPronunciationLexicon> lexicon_;
  mutable std::set<std::string, std::less<>> lexicon_words_;
  mutable size_t lexicon_loads_ = 0;
  std::string lexicon_text_;
  float graph_acoustic_scale_;
  float sil_am_boost_ = 0.0f;
  float sil_lm_boost_ = 0.0f;
  std::unique_ptr<AcousticModel> am_;
  std::unique_ptr<XGraph> graph_;
  CDPHONE_EXT_TYPE filler_form_ = kMonophoneExt;
  CDPHONE_EXT_TYPE keyword_form_ = kMonophoneExt;
  std::vector<std::vector<int32_t>> keyword_pdfs_;
  std::vector<int32_t> pdf_list_keywords_;
  std::vector<std::vector<int32_t>> word_ends_;
  // The list's own pronunciations: word (as the lexicon writes it) and phones, in its order.
  std::vector<std::pair<std::string, std::vector<unsigned short>>> list_pronunciations_;
  int word_pause_frames_ = 0;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_KWSR_GRAPH_BUILDER_H_
