/*
 * Turns a JSON keyword list and an optional filler list into the WFST the decoders walk.
 * Construction reads the phone set, the dictionary text and the acoustic model; the dictionary's
 * entries are parsed later, on demand, for the words asked about. Build then works in a fixed
 * order: read the lists, refuse oversized or unpronounceable keywords, number the output names,
 * lay silence, fillers and keyword paths into a scratch graph, collect pdf lists and hand the
 * result to a KwsrGraph. Node ids are positions in that scratch graph, so the order in which nodes
 * are made is itself the layout. The scratch graph, the context forms and the list's supplement
 * live in members, so builds on one builder must not overlap.
 */
#include "common/engine_core/base/failure_note.h"
#include "common/engine_core/kwsr/kwsr_graph_builder.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/engine_core/base/text_helpers.h"
#include "common/engine_core/kwsr/keyword_list.h"
#include "common/engine_core/kwsr/kwsr_constants.h"
#include "common/engine_core/kwsr/wfst.h"
#include "common/engine_core/util/file_input.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/kwsr_graph_builder";
// Name looked up in the phone set. The silence word, kLexSilenceWord, is a separate thing: it is
// looked up in the lexicon and has an output symbol.
const char kSilencePhoneName[] = "sil";

// The pronunciations of a word, in lexicon order; empty when the word is absent.
std::vector<const LexUnit*> Pronunciations(const SortedPronunciationLexicon& lexicon,
                                           const std::string& word) {
  std::vector<const LexUnit*> units;
  std::unique_ptr<LexUnitIterator> it(lexicon.Str2LexUnits(word.c_str()));
  // The units belong to the lexicon, so the returned pointers end when WantWords replaces it. A
  // null iterator gives an empty result.
  for (; it && it->HasNext(); it->Next()) units.push_back(it->CurrentItem());
  return units;
}

// Works byte by byte; the cast keeps bytes above 127 from reaching toupper as negative values,
// which is undefined. In the "C" locale only a to z change, so multi-byte UTF-8 text comes back as
// it was.
std::string Capitals(std::string word) {
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// Looks for duplicates only from first_new on, so what the caller already had in the vector is
// neither compared nor touched. first_new must not exceed the vector's size. With {5} already
// there and first_new 1, adding 5, 7, 5 gives {5, 5, 7}.
void AppendDistinct(unsigned short phone, size_t first_new, std::vector<unsigned short>* phones) {
  if (std::find(phones->begin() + static_cast<std::ptrdiff_t>(first_new), phones->end(), phone) ==
      phones->end()) {
    phones->push_back(phone);
  }
}

}  // namespace

// Text that matches none of the three names, be it empty, misspelled or in another case, silently
// gives the monophone form.
CDPHONE_EXT_TYPE GetCdphoneExtType(const std::string& text) {
  if (text == "SILCONTEXT_HYP_EXT") return kSilContextExt;
  if (text == "APPROX_CDPHONE_EXT") return kApproxContextExt;
  if (text == "FULLCONTEXT_EXT") return kFullContextExt;
  return kMonophoneExt;
}

// The phone set comes first because the lexicon is built on a raw pointer to it. If the lexicon
// file cannot be opened, lexicon_text_ stays empty and construction still succeeds; the gap shows
// in Build, which refuses keyword words without a pronunciation.
KwsrGraphBuilder::KwsrGraphBuilder(const std::string& lexicon_path,
                                   const std::string& phone_set_path, const std::string& am_base,
                                   float graph_acoustic_scale)
    : phone_set_(new PhoneSet), graph_acoustic_scale_(graph_acoustic_scale) {
  phone_set_->Load(phone_set_path.c_str());
  lexicon_.reset(new SortedPronunciationLexicon(phone_set_.get()));
  FileInput input(lexicon_path.c_str(), false, convsdk::limits::kMaxLexiconBytes, "lexicon");
  if (input.Open() == 0) lexicon_text_ = SortedPronunciationLexicon::ReadText(input.Stream());
  am_ = AcousticModelMaker::MakeFromBinaryFile(am_base);
}

KwsrGraphBuilder::KwsrGraphBuilder(std::istream& lexicon, std::istream& phone_set,
                                   std::istream& tree, std::istream& mdl,
                                   float graph_acoustic_scale)
    : graph_acoustic_scale_(graph_acoustic_scale) {
  LoadLexicon(lexicon, phone_set);
  am_ = AcousticModelMaker::MakeFromBinaryFile(tree, mdl);
}

KwsrGraphBuilder::KwsrGraphBuilder(std::istream& lexicon, std::istream& phone_set,
                                   std::unique_ptr<AcousticModel> am, float graph_acoustic_scale)
    : graph_acoustic_scale_(graph_acoustic_scale), am_(std::move(am)) {
  LoadLexicon(lexicon, phone_set);
}

KwsrGraphBuilder::~KwsrGraphBuilder() = default;

// Keeps the dictionary as plain text and leaves the lexicon without entries; WantWords parses them
// when a word is first asked for. The phone set must live as long as the lexicon made from its
// pointer.
void KwsrGraphBuilder::LoadLexicon(std::istream& lexicon, std::istream& phone_set) {
  phone_set_.reset(new PhoneSet);
  phone_set_->Load(phone_set);
  lexicon_.reset(new SortedPronunciationLexicon(phone_set_.get()));
  lexicon_text_ = SortedPronunciationLexicon::ReadText(lexicon);
}

// Callable from const lookups because the lexicon, the word set and the load counter are mutable.
// Asking for "Hello" on a new builder adds "Hello" and "HELLO" and parses once; asking for "HELLO"
// later adds nothing and parses nothing. Words the dictionary lacks are remembered too, so they
// cause no further parse.
void KwsrGraphBuilder::WantWords(const std::vector<std::string>& words) const {
  bool added = false;
  for (const std::string& word : words) {
    // The insert stands left of the || so that it runs even when added is already true; the other
    // way round, later words would be skipped.
    added = lexicon_words_.insert(word).second || added;
    added = lexicon_words_.insert(Capitals(word)).second || added;
  }
  if (!added) return;
  ++lexicon_loads_;
  // A new lexicon is filled from the whole accumulated word set, so earlier words keep their
  // entries, but LexUnit pointers taken before this are dead.
  lexicon_.reset(new SortedPronunciationLexicon(phone_set_.get()));
  lexicon_->LoadTxtText(lexicon_text_, &lexicon_words_);
}

// An id of 0 or more is taken as found; a set without the phone yields kUnknownPhoneId, which
// callers then use like any other phone id.
unsigned short KwsrGraphBuilder::SilencePhone() const {
  const int id = phone_set_->PhoneId(kSilencePhoneName);
  return id < 0 ? kUnknownPhoneId : static_cast<unsigned short>(id);
}

// Drops a graph still open, along with its nodes, so node pointers must not be carried from one
// graph to the next.
XGraph* KwsrGraphBuilder::BeginGraph() {
  graph_.reset(new XGraph);
  return graph_.get();
}

// Build calls this on each return after BeginGraph, so no half-made graph outlives a refused list.
void KwsrGraphBuilder::EndGraph() { graph_.reset(); }

// Needs an open graph: graph_ is used without a null check. The id is taken after the node is
// added, so the first node gets 0. Callers hold several of these pointers while adding more nodes,
// so the graph must keep nodes at fixed addresses.
XNode* KwsrGraphBuilder::NewNode() {
  XNode* node = graph_->AddNode();
  node->id = static_cast<int32_t>(graph_->NumNodes() - 1);
  return node;
}

// The forms and boosts taken from the options stay in the builder, so a later call of the overload
// without options reuses them. They are set even when the model is missing and nothing is built.
std::unique_ptr<KwsrGraph> KwsrGraphBuilder::Build(std::istream& keywords, std::istream& fillers,
                                                   const std::string& exclusive, bool unused,
                                                   const KwsrRecognizerOptions& options) {
  filler_form_ = GetCdphoneExtType(options.fillers_cdphone_ext);
  keyword_form_ = GetCdphoneExtType(options.keyword_cdphone_ext_opt);
  sil_am_boost_ = options.sil_am_boost;
  sil_lm_boost_ = options.sil_lm_boost;
  if (!am_) {
    LogMessage("Warning", "Build", kSource, __LINE__) << "am pointer invalid, return directly";
    return nullptr;
  }
  return Build(keywords, fillers, exclusive, unused);
}

std::unique_ptr<KwsrGraph> KwsrGraphBuilder::Build(std::istream& keywords, std::istream& fillers,
                                                   const std::string& exclusive, bool) {
  if (!am_) {
    LogMessage("Warning", "Build", kSource, __LINE__) << "am pointer invalid, return directly";
    return nullptr;
  }
  BeginGraph();
  // The resource folder's own list may carry pronunciations of its own and a pause bound
  // beside its words; a host's list keeps the lexicon's.
  std::istream* list = &keywords;
  // The keyword stream can be read only once but is needed twice, for the supplement and for the
  // list itself, so its text is copied here. The supplement of the previous build is cleared
  // first, even if this stream turns out to be unreadable.
  std::istringstream list_text;
  ReadListSupplement("");
  if (keywords.good()) {
    list_text.str(std::string(std::istreambuf_iterator<char>(keywords), {}));
    ReadListSupplement(list_text.str());
    list = &list_text;
  }
  // Two views of one list: the entries carry the split words and output labels used for building,
  // the plain list goes into the finished graph. Both keep the same order, which lets a position
  // in one serve as an index into the other.
  std::vector<Keyword4GrpBuild> keyword_entries;
  std::vector<Keyword> keyword_list;
  if (LoadWordList(*list, &keyword_entries, &keyword_list, true) != 0) {
    EndGraph();
    return nullptr;
  }
  // Checked before the pronunciation lookups and the path building, whose work grows with the size
  // of the list.
  if (!WithinKeywordLimits(keyword_entries)) {
    EndGraph();
    return nullptr;
  }
  // A keyword word without a pronunciation would leave its keyword unspottable while the
  // grammar still compiled: the host must hear of it.
  std::string missing;
  for (const Keyword4GrpBuild& entry : keyword_entries) {
    for (const std::string& word : entry.words) {
      // Runs after LoadWordList has tried capitals, so a word reported here was found in neither
      // spelling. It is named once for each place it occurs, so a word shared by two keywords
      // appears twice.
      if (Pronunciations(LexiconWith(word), word).empty()) {
        missing += (missing.empty() ? "" : ", ") + word;
      }
    }
  }
  if (!missing.empty()) {
    LogMessage("Error", "Build", kSource, __LINE__)
        << "keyword words not in the lexicon: " << missing;
    NoteFailure("keyword words not in the lexicon: " + missing);
    EndGraph();
    return nullptr;
  }
  std::vector<Keyword4GrpBuild> filler_entries;
  std::vector<Keyword> filler_list;
  // An empty filler stream means no fillers.
  fillers.peek();
  // The peek sets eof on an empty stream, which skips the read and leaves both filler lists empty.
  // A stream with content must hold a readable list, or the whole build fails. Filler names are
  // not spelled out the way keyword names are.
  if (!fillers.eof() && LoadWordList(fillers, &filler_entries, &filler_list, false) != 0) {
    EndGraph();
    return nullptr;
  }
  std::map<std::string, int> symbols;
  // Must come before any path is built, since BuildPath takes each entry's olabel from here.
  BuildWordOlabelSymbol(&keyword_entries, &filler_entries, kLexSilenceWord, &symbols);
  const int inner_olabel = symbols[kWfstSegmentBoundaryString];

  // Made first so that it gets id 0. It is both start and final, so silence and fillers can loop
  // through it any number of times.
  XNode* start = NewNode();
  start->start = true;
  start->final = true;
  const unsigned short sil = SilencePhone();
  // Built right after the start node so that the silence states begin at node 1, the id KwsrGraph
  // holds as its silence node.
  BuildWord(start, start, kLexSilenceWord, symbols[kLexSilenceWord], sil_lm_boost_, sil_am_boost_,
            {sil}, {sil}, filler_form_);
  for (const Keyword4GrpBuild& entry : filler_entries) {
    BuildPath(start, start, entry, inner_olabel, filler_form_);
  }
  // Read after the last filler and before the keyword end node exists; this splits the ids into
  // loop nodes and keyword nodes. If silence takes three states and there are no fillers, silence
  // has nodes 1 to 3, this is 3, the keyword end node is 4 and keyword states start at 5.
  const int32_t last_filler_node = static_cast<int32_t>(graph_->NumNodes() - 1);
  XNode* keyword_end = NewNode();
  for (const Keyword4GrpBuild& entry : keyword_entries) {
    BuildPath(start, keyword_end, entry, inner_olabel, keyword_form_);
  }
  // Input 0, output 0 and weight 0: the return to the start costs nothing and emits nothing, so
  // another keyword can follow in the same utterance.
  graph_->AddArc(keyword_end, start, 0, 0, 0.0f);
  LogMessage("Verbose", "Build", kSource, __LINE__) << "# Num of Nodes: " << graph_->NumNodes();
  LogMessage("Verbose", "Build", kSource, __LINE__) << "# Num of Arcs : " << graph_->NumArcs();

  // Collected from the filler entries alone; the silence phone is in it only if a filler word uses
  // that phone.
  const std::vector<unsigned short> filler_phones = FindOutAllUsedPhones(filler_entries);
  if (keyword_form_ != kApproxContextExt) {
    keyword_pdfs_ = FindEachKeywordPdfs(keyword_entries, &pdf_list_keywords_, &word_ends_);
  }
  const std::vector<unsigned short> exclusive_phones = FindMatchedPhones(exclusive);

  std::unique_ptr<Wfst> wfst(new Wfst);
  const int init = wfst->Init(graph_.get(), nullptr, new WfstSymbolTable(symbols));
  // The id is copied out here because the node goes away with the graph in EndGraph.
  const int32_t keyword_end_node = keyword_end->id;
  EndGraph();
  if (init != 0) return nullptr;  // logged by Init; the node numbering above prevents it
  std::unique_ptr<KwsrGraph> graph(new KwsrGraph(wfst.release(), last_filler_node,
                                                 keyword_end_node, sil, filler_phones,
                                                 exclusive_phones, keyword_list));
  graph->SetKeywordPdfs(keyword_pdfs_, pdf_list_keywords_, word_ends_);
  graph->SetWordPauseFrames(word_pause_frames_);
  return graph;
}

bool KwsrGraphBuilder::WithinKeywordLimits(const std::vector<Keyword4GrpBuild>& entries) {
  using convsdk::limits::kMaxKeywordWords;
  using convsdk::limits::kMaxKeywords;
  if (entries.size() > kMaxKeywords) {
    LogMessage("Error", "Build", kSource, __LINE__)
        << "keyword list too long: " << entries.size() << " keywords, at most " << kMaxKeywords;
    return false;
  }
  // A phrase of exactly kMaxKeywordWords words still passes. The message below reads four words
  // without a size check, so the limit must stay at 3 or more.
  for (const Keyword4GrpBuild& entry : entries) {
    if (entry.words.size() <= kMaxKeywordWords) continue;
    // The phrase itself may be megabytes: its first words name it.
    std::string head;
    for (size_t i = 0; i < 4; ++i) head += entry.words[i] + " ";
    LogMessage("Error", "Build", kSource, __LINE__)
        << "keyword phrase too long: " << entry.words.size() << " words, at most "
        << kMaxKeywordWords << ": " << head << "...";
    return false;
  }
  return true;
}

// On a read failure entries is left empty while keywords may hold whatever the reader had
// produced, so callers must go by the return value.
int KwsrGraphBuilder::LoadWordList(std::istream& is, std::vector<Keyword4GrpBuild>* entries,
                                   std::vector<Keyword>* keywords, bool split) {
  entries->clear();
  keywords->clear();
  const int result = KeywordList::ReadJson(is, keywords);
  if (split) KeywordList::SplitKeywordNameStrings(keywords);
  if (result != 0) return result;
  std::vector<std::string> all_words;
  for (size_t i = 0; i < keywords->size(); ++i) {
    Keyword4GrpBuild entry;
    entry.keyword = (*keywords)[i];
    // Only the copy in the entry is numbered from 1; the list in keywords keeps the ids the reader
    // gave it. The entry's olabel stays 0 until BuildWordOlabelSymbol runs.
    entry.keyword.id = static_cast<int>(i) + 1;
    SplitStringToVector(entry.keyword.name, " \t\n", true, entry.words);
    all_words.insert(all_words.end(), entry.words.begin(), entry.words.end());
    entries->push_back(std::move(entry));
  }
  // One parse of the dictionary for the whole list: one per keyword made a long list's
  // compile time grow with the square of its length.
  WantWords(all_words);
  // Lexicons of alphabetic scripts hold their words in capitals; a host writes phrases in
  // any case.
  for (Keyword4GrpBuild& entry : *entries) {
    for (std::string& word : entry.words) {
      // The spelling as written wins if the lexicon has it. Otherwise "hello" becomes "HELLO" when
      // that is present, and a word found in neither form stays as it is for Build to report. Only
      // the split words change: entry.keyword.name keeps the host's spelling and becomes the
      // output symbol.
      if (lexicon_->Str2LexUnitXId(word.c_str()) >= 0) continue;
      const std::string capitals = Capitals(word);
      if (capitals != word && lexicon_->Str2LexUnitXId(capitals.c_str()) >= 0) word = capitals;
    }
  }
  return 0;
}

void KwsrGraphBuilder::BuildWordOlabelSymbol(std::vector<Keyword4GrpBuild>* keywords,
                                             std::vector<Keyword4GrpBuild>* fillers,
                                             const std::string& silence_word,
                                             std::map<std::string, int>* symbols) {
  symbols->clear();
  (*symbols)[kWfstEpsilonString] = 0;
  (*symbols)[silence_word] = 1;
  (*symbols)[kWfstSegmentBoundaryString] = 2;
  // Ids stay dense because next moves on only when a name is new. Keywords "a", "b" and a filler
  // "b" get 3, 4 and 4. A name equal to one of the reserved symbols takes that symbol's id.
  int next = 3;
  for (std::vector<Keyword4GrpBuild>* list : {keywords, fillers}) {
    for (Keyword4GrpBuild& entry : *list) {
      auto found = symbols->emplace(entry.keyword.name, next);
      if (found.second) ++next;
      entry.olabel = found.first->second;
    }
  }
}

// Chains the words through one new node per word gap. Words before the last emit inner_olabel, and
// the last one emits the entry's own label, so the keyword is output only once its whole phrase
// has been passed. An entry without words adds nothing.
XNode* KwsrGraphBuilder::BuildPath(XNode* from, XNode* to, const Keyword4GrpBuild& entry,
                                   int inner_olabel, CDPHONE_EXT_TYPE form) {
  const std::vector<std::string>& words = entry.words;
  if (words.empty()) return to;
  // The language boost is shared out over the words, while the acoustic boost applies in full to
  // each one: lm_boost 3 over three words gives 1 per word.
  const float lm = entry.keyword.lm_boost / static_cast<float>(words.size());
  const float am = entry.keyword.am_boost;
  const unsigned short sil = SilencePhone();
  std::vector<unsigned short> left{sil};
  XNode* current = from;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    // The first word keeps silence as its left context; later ones take the last phones of the
    // word before, one for each distinct pronunciation ending.
    if (i > 0) {
      left.clear();
      GetWordLastPhone(words[i - 1], &left);
    }
    std::vector<unsigned short> right;
    GetWordFirstPhone(words[i + 1], &right);
    XNode* next = NewNode();
    BuildWord(current, next, words[i], inner_olabel, lm, am, left, right, form);
    current = next;
  }
  // The loop above stops short of the last word, so its left context is set here. A one-word
  // phrase keeps silence.
  if (words.size() > 1) {
    left.clear();
    GetWordLastPhone(words[words.size() - 2], &left);
  }
  std::vector<unsigned short> right;
  // What may follow the phrase: a main keyword can run straight into other speech, so nearly the
  // whole phone set is allowed, while other keywords expect silence. Writing id + 1 < count also
  // keeps an empty phone set from wrapping around.
  if (entry.keyword.is_main) {
    // Every symbol id but the last: 0 .. count - 2.
    const size_t count = phone_set_->NumSymbols();
    for (size_t id = 0; id + 1 < count; ++id) right.push_back(static_cast<unsigned short>(id));
  } else {
    right.push_back(sil);
  }
  BuildWord(current, to, words.back(), entry.olabel, lm, am, left, right, form);
  return to;
}

void KwsrGraphBuilder::GetWordFirstPhone(const std::string& word,
                                         std::vector<unsigned short>* phones) const {
  // Marks where this call's phones begin, so duplicates are removed among them only.
  const size_t first_new = phones->size();
  for (const LexUnit* unit : Pronunciations(LexiconWith(word), word)) {
    if (unit->num_phones > 0) AppendDistinct(unit->phones[0], first_new, phones);
  }
}

void KwsrGraphBuilder::GetWordLastPhone(const std::string& word,
                                        std::vector<unsigned short>* phones) const {
  const size_t first_new = phones->size();
  for (const LexUnit* unit : Pronunciations(LexiconWith(word), word)) {
    if (unit->num_phones > 0) AppendDistinct(unit->phones[unit->num_phones - 1], first_new, phones);
  }
}

std::vector<unsigned short> KwsrGraphBuilder::FindOutAllUsedPhones(
    const std::vector<Keyword4GrpBuild>& entries) const {
  // The set gives the ascending, duplicate-free order that callers are promised.
  std::set<unsigned short> used;
  for (const Keyword4GrpBuild& entry : entries) {
    for (const std::string& word : entry.words) {
      for (const LexUnit* unit : Pronunciations(LexiconWith(word), word)) {
        used.insert(unit->phones, unit->phones + unit->num_phones);
      }
    }
  }
  return std::vector<unsigned short>(used.begin(), used.end());
}

// Clears both members before looking at the text, so nothing of an earlier list survives in a
// later build. A bad pause value is reported and ignored without affecting the pronunciations,
// which are read next.
void KwsrGraphBuilder::ReadListSupplement(const std::string& text) {
  list_pronunciations_.clear();
  word_pause_frames_ = 0;
  convjson::Value root;
  if (text.empty() || !convsdk::json::Parse(text, &root) || !root.isObject()) return;
  const convjson::Value& pause = convsdk::json::Member(root, kListPauseTag);
  if (pause.isInt() && pause.asInt() >= 1 && pause.asInt() <= kMaxWordPauseFrames) {
    word_pause_frames_ = pause.asInt();
  } else if (!pause.isNull()) {
    LogMessage("Warning", "ReadListSupplement", kSource, __LINE__)
        << kListPauseTag << " is not a frame count of 1 to " << kMaxWordPauseFrames
        << "; no pause bound";
  }
  const convjson::Value& prons = convsdk::json::Member(root, kListPronunciationsTag);
  if (!prons.isObject()) return;
  for (const std::string& word : prons.getMemberNames()) {
    const convjson::Value& each = prons[word];
    for (convjson::ArrayIndex i = 0; each.isArray() && i < each.size(); ++i) {
      std::vector<std::string> names;
      if (each[i].isString()) SplitStringToVector(each[i].asString(), " \t", true, names);
      std::vector<unsigned short> phones;
      for (const std::string& name : names) {
        const int id = phone_set_ ? phone_set_->PhoneId(name) : -1;
        if (id < 0) {
          // One unknown phone voids the whole pronunciation; a shortened one would stand for a
          // different sound sequence. The empty vector is the mark for this, and it also catches
          // empty text and entries that are not strings.
          phones.clear();
          break;
        }
        phones.push_back(static_cast<unsigned short>(id));
      }
      if (phones.empty()) {
        LogMessage("Warning", "ReadListSupplement", kSource, __LINE__)
            << "a pronunciation of " << word << " in the keyword list is left out: "
            << (each[i].isString() ? each[i].asString() : std::string("not a text"));
        continue;
      }
      list_pronunciations_.emplace_back(word, std::move(phones));
    }
  }
}

// Grows the lists word by word as a cross product: two words with two pronunciations each go from
// one empty list to 2 and then 4. The lists, owners and word_ends run in parallel, one element per
// list.
std::vector<std::vector<int32_t>> KwsrGraphBuilder::FindEachKeywordPdfs(
    const std::vector<Keyword4GrpBuild>& entries, std::vector<int32_t>* owners,
    std::vector<std::vector<int32_t>>* word_ends) const {
  owners->clear();
  if (word_ends != nullptr) word_ends->clear();
  const auto phone_pdfs = [this](const unsigned short* phones, int count) {
    std::vector<int32_t> pdfs;
    for (int p = 0; p < count; ++p) {
      PhysicalHmm hmm;
      // A phone adds its first state's pdf only if the model accepts its window and the HMM has
      // more than one state; otherwise it is passed over and the list comes out shorter than the
      // pronunciation.
      if (FetchHmm({phones[p]}, &hmm) && hmm.states.size() > 1) pdfs.push_back(hmm.states[0].pdf_id);
    }
    return pdfs;
  };
  std::vector<std::vector<int32_t>> lists;
  const bool usable_tree = am_ != nullptr && am_->ContextSize() == 0;
  if (am_ != nullptr && !usable_tree && !entries.empty()) {
    LogMessage("Warning", "FindEachKeywordPdfs", kSource, __LINE__)
        << "keyword pdf lists need a context-width-1 tree; they stay empty";
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // A phrase's pronunciations are kept apart: a decoder aligns one phone sequence, and the
    // pronunciations of a word joined end to end are said by no one. Without a usable tree an
    // entry keeps one empty list.
    std::vector<std::vector<int32_t>> choices{{}};
    std::vector<std::vector<int32_t>> ends{{}};
    bool capped = false;
    const size_t num_words = usable_tree ? entries[i].words.size() : 0;
    for (size_t w = 0; w < num_words; ++w) {
      const std::string& word = entries[i].words[w];
      std::vector<std::vector<int32_t>> word_pdfs;
      // Compares pdfs, not phones: pronunciations that differ in phones but map to the same pdfs
      // would only make the decoder align the same list twice.
      const auto add = [&word_pdfs](std::vector<int32_t> pdfs) {
        if (std::find(word_pdfs.begin(), word_pdfs.end(), pdfs) == word_pdfs.end()) {
          word_pdfs.push_back(std::move(pdfs));
        }
      };
      const std::vector<const LexUnit*> units = Pronunciations(LexiconWith(word), word);
      for (const LexUnit* unit : units) add(phone_pdfs(unit->phones, unit->num_phones));
      // The list's own pronunciations extend a word the lexicon already has and are matched
      // against the lexicon's spelling. The units remain valid through the repeated LexiconWith
      // call because this word is already known, so nothing is parsed again.
      if (!units.empty() && !list_pronunciations_.empty()) {
        const char* spelled = LexiconWith(word).LexUnitId2Str(units[0]->id);
        for (const auto& extra : list_pronunciations_) {
          if (spelled != nullptr && extra.first == spelled) {
            add(phone_pdfs(extra.second.data(), static_cast<int>(extra.second.size())));
          }
        }
      }
      // A word without any pronunciation is skipped; going on would multiply the choices by zero
      // and lose the whole phrase.
      if (word_pdfs.empty()) continue;
      std::vector<std::vector<int32_t>> longer;
      std::vector<std::vector<int32_t>> longer_ends;
      for (size_t h = 0; h < choices.size(); ++h) {
        for (const std::vector<int32_t>& tail : word_pdfs) {
          // Once the cap is reached, the remaining choices each stop here at once. After four
          // words with two pronunciations there are 16 lists; a fifth such word extends the first
          // 8 both ways and drops the other 8, so the lists that remain still cover the full
          // phrase.
          if (longer.size() == kMaxPdfListsPerKeyword) {
            capped = true;
            break;
          }
          longer.push_back(choices[h]);
          longer.back().insert(longer.back().end(), tail.begin(), tail.end());
          longer_ends.push_back(ends[h]);
          // The index of the last pdf just appended: words of 3 and 2 pdfs give the ends 2 and 4.
          longer_ends.back().push_back(static_cast<int32_t>(longer.back().size()) - 1);
        }
      }
      choices = std::move(longer);
      ends = std::move(longer_ends);
    }
    if (capped) {
      LogMessage("Warning", "FindEachKeywordPdfs", kSource, __LINE__)
          << "keyword " << entries[i].keyword.name << ": only the first "
          << kMaxPdfListsPerKeyword << " pronunciations are searched for";
    }
    for (size_t c = 0; c < choices.size(); ++c) {
      lists.push_back(std::move(choices[c]));
      // Zero-based position in the list, unlike the id inside the entry. A first keyword with two
      // pronunciations and a second with one give the owners 0, 0, 1.
      owners->push_back(static_cast<int32_t>(i));
      if (word_ends != nullptr) word_ends->push_back(std::move(ends[c]));
    }
  }
  return lists;
}

// A trailing star means the symbol contains the text anywhere, not that it starts with it. With
// symbols 1 "ba", 2 "ab" and 3 "b", the patterns "a*:b" select 1, 2 and 3. Unknown exact names are
// ignored without a message.
std::vector<unsigned short> KwsrGraphBuilder::FindMatchedPhones(const std::string& patterns) const {
  std::vector<std::string> pieces;
  SplitStringToVector(patterns, ":", true, pieces);
  const std::vector<std::string>& symbols = phone_set_->symbols();
  std::set<unsigned short> matched;
  for (const std::string& piece : pieces) {
    // back() needs a non-empty piece, so the split above must not let empty ones through.
    if (piece.back() == '*') {
      const std::string part = piece.substr(0, piece.size() - 1);
      // Starts at 1, so a star pattern never selects phone 0; only its exact name can.
      for (size_t id = 1; id < symbols.size(); ++id) {
        if (symbols[id].find(part) != std::string::npos) {
          matched.insert(static_cast<unsigned short>(id));
        }
      }
    } else {
      const int id = phone_set_->PhoneId(piece);
      if (id >= 0) matched.insert(static_cast<unsigned short>(id));
    }
  }
  return std::vector<unsigned short>(matched.begin(), matched.end());
}

}  // namespace quor
