// Pronunciations into phone models: the unit forms and the HMM of one phone in context.
#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/engine_core/kwsr/kwsr_graph_builder.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

// Turns the pronunciations of a word into HMM arcs between two graph nodes. BuildWord walks the
// word's lexicon units and passes each to a unit form; the forms that add paths choose the phone
// windows, fetch the HMMs through FetchAll and lay them out with BuildChain or BuildModel. They
// fetch every model before adding the first arc, so a pronunciation with a missing HMM leaves the
// graph untouched. The word's output label goes on a closing arc without an acoustic label.
const char kSource[] = "common/engine_core/kwsr/kwsr_graph_builder_units";

std::string WindowText(const std::vector<unsigned short>& window) {
  std::ostringstream text;
  for (size_t i = 0; i < window.size(); ++i) text << (i > 0 ? " " : "") << window[i];
  return text.str();
}

}  // namespace

// Pronunciations become parallel paths between the two nodes. The end node is returned whatever
// was added, so a word with no units, or whose units were all left out, still returns it although
// no path leads there.
XNode* KwsrGraphBuilder::BuildWord(XNode* from, XNode* to, const std::string& word, int olabel,
                                   float lm, float am, const std::vector<unsigned short>& left,
                                   const std::vector<unsigned short>& right,
                                   CDPHONE_EXT_TYPE form) {
  std::unique_ptr<LexUnitIterator> it(LexiconWith(word).Str2LexUnits(word.c_str()));
  for (; it && it->HasNext(); it->Next()) {
    const LexUnit& unit = *it->CurrentItem();
    switch (form) {
      case kSilContextExt:
        BuildSilContextLexUnit(from, to, unit, olabel, lm, am);
        break;
      case kApproxContextExt:
        BuildApproxContextLexUnit(from, to, unit, olabel, lm, am, left, right);
        break;
      case kFullContextExt:
        BuildFullContextLexUnit(from, to, unit, olabel, lm, am);
        break;
      default:
        BuildMonophoneLexUnit(from, to, unit, olabel, lm, am);
        break;
    }
  }
  return to;
}

int KwsrGraphBuilder::WindowWidth() const { return 2 * am_->ContextSize() + 1; }

// Only the outermost slots take the neighbours; slots between them repeat the phone itself. With a
// context size of 1 the window is {left, phone, right}, with 2 it is {left, phone, phone, phone,
// right}, and with 0 the neighbours are dropped.
std::vector<unsigned short> KwsrGraphBuilder::Window(unsigned short left, unsigned short phone,
                                                     unsigned short right) const {
  const int width = WindowWidth();
  if (width <= 1) return {phone};
  std::vector<unsigned short> window(static_cast<size_t>(width), phone);
  window.front() = left;
  window.back() = right;
  return window;
}

bool KwsrGraphBuilder::FetchHmm(const std::vector<unsigned short>& window,
                                PhysicalHmm* hmm) const {
  // Any standard exception from the model counts as a missing HMM, which lets callers leave out
  // one pronunciation instead of abandoning the whole graph.
  try {
    am_->GetHMM(window, *hmm);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool KwsrGraphBuilder::FetchAll(std::vector<PhoneModel>* models, const LexUnit& unit) const {
  for (PhoneModel& model : *models) {
    if (!FetchHmm(model.window, &model.hmm)) {
      const char* word = lexicon_->LexUnitId2Str(unit.id);
      LogMessage("Error", "BuildWord", kSource, __LINE__)
          << "the acoustic model has no HMM for the phone window " << WindowText(model.window)
          << " of a pronunciation of " << (word != nullptr ? word : "") << "; it is left out";
      return false;
    }
  }
  return true;
}

XNode* KwsrGraphBuilder::BuildModel(XNode* entry, const PhysicalHmm& hmm, float lm_share,
                                    float am, XArc** captured) {
  // The last state of the HMM is taken as its final, non-emitting one and gets no node. An HMM
  // with no states or just that one adds nothing, and the entry node comes back unchanged.
  const size_t emitting = hmm.states.empty() ? 0 : hmm.states.size() - 1;
  if (emitting == 0) return entry;
  const float scale = graph_acoustic_scale_;
  // The language model share is spread over the entering arcs, one part per emitting state: a
  // share of 0.6 over 3 states puts 0.2 on the way into each.
  const float entry_share = lm_share / static_cast<float>(emitting);
  XNode* prev = entry;
  for (size_t e = 0; e < emitting; ++e) {
    XNode* node = NewNode();
    for (int32_t t : hmm.states[e].transition_ids) {
      const float log_p = am_->GetTransitionLogProb(t);
      if (am_->IsSelfLoop(t)) {
        // A self-loop carries the scaled transition score and am but no language model part, so
        // staying longer in a state does not count the word's score again.
        graph_->AddArc(node, node, t, 0, scale * log_p + am);
      } else {
        XArc* arc = graph_->AddArc(prev, node, t, 0, scale * log_p + entry_share + am);
        // Overwritten on every entering arc, so the caller ends up with the last one, which leads
        // into the last emitting state.
        if (captured != nullptr) *captured = arc;
      }
    }
    prev = node;
  }
  return prev;
}

XNode* KwsrGraphBuilder::BuildCdPhone(XNode* entry, const std::vector<unsigned short>& window,
                                      float lm_share, float am, XArc** captured) {
  PhysicalHmm hmm;
  if (!FetchHmm(window, &hmm)) {
    LogMessage("Error", "BuildCdPhone", kSource, __LINE__)
        << "the acoustic model has no HMM for the phone window " << WindowText(window);
    // The phone is skipped rather than breaking the path: the caller continues from the node it
    // passed in.
    return entry;
  }
  return BuildModel(entry, hmm, lm_share, am, captured);
}

XNode* KwsrGraphBuilder::BuildPhone(XNode* node, unsigned short phone, float lm_share, float am) {
  return BuildCdPhone(node, {phone}, lm_share, am);
}

void KwsrGraphBuilder::BuildChain(XNode* from, XNode* to, const std::vector<PhoneModel>& models,
                                  int olabel, float lm_share, float am) {
  XNode* node = from;
  for (const PhoneModel& model : models) node = BuildModel(node, model.hmm, lm_share, am, nullptr);
  // Input label 0 consumes no frame; the arc just emits the word and joins the shared end node.
  // With no models it links the two nodes directly.
  graph_->AddArc(node, to, 0, olabel, 0.0f);
}

void KwsrGraphBuilder::BuildMonophoneLexUnit(XNode* from, XNode* to, const LexUnit& unit,
                                             int olabel, float lm, float am) {
  std::vector<PhoneModel> models(unit.num_phones);
  for (int i = 0; i < unit.num_phones; ++i) models[i].window = {unit.phones[i]};
  if (!FetchAll(&models, unit)) return;
  BuildChain(from, to, models, olabel, unit.num_phones > 0 ? lm / unit.num_phones : lm, am);
}

void KwsrGraphBuilder::BuildSilContextLexUnit(XNode* from, XNode* to, const LexUnit& unit,
                                              int olabel, float lm, float am) {
  const int k = unit.num_phones;
  const unsigned short sil = SilencePhone();
  std::vector<PhoneModel> models(k);
  for (int i = 0; i < k; ++i) {
    // Silence stands in for the neighbours outside the word. Phones a b c give the windows (sil,
    // a, b), (a, b, c) and (b, c, sil) at a width of 3.
    models[i].window = Window(i > 0 ? unit.phones[i - 1] : sil, unit.phones[i],
                              i + 1 < k ? unit.phones[i + 1] : sil);
  }
  if (!FetchAll(&models, unit)) return;
  BuildChain(from, to, models, olabel, k > 0 ? lm / k : lm, am);
}

void KwsrGraphBuilder::BuildApproxContextLexUnit(XNode* from, XNode* to, const LexUnit& unit,
                                                 int olabel, float lm, float am,
                                                 const std::vector<unsigned short>& left,
                                                 const std::vector<unsigned short>& right) {
  const int k = unit.num_phones;
  if (k == 0) {
    const char* word = lexicon_->LexUnitId2Str(unit.id);
    LogMessage("Warning", "BuildApproxContextLexUnit", kSource, __LINE__)
        << "a pronunciation without phones of " << (word != nullptr ? word : "")
        << " has no approximate context form; it is left out";
    return;
  }
  const float share = lm / static_cast<float>(k);
  const unsigned short* p = unit.phones;
  if (k <= 2) {
    // A separate path for every pair of neighbour phones.
    std::vector<PhoneModel> models;
    for (unsigned short l : left) {
      for (unsigned short r : right) {
        if (k == 1) {
          models.push_back({Window(l, p[0], r), {}});
        } else {
          models.push_back({Window(l, p[0], p[1]), {}});
          models.push_back({Window(p[0], p[1], r), {}});
        }
      }
    }
    if (!FetchAll(&models, unit)) return;
    // Each group of k models is one path. With k = 2, two left and three right phones, 12 models
    // make 6 chains.
    for (size_t m = 0; m < models.size(); m += static_cast<size_t>(k)) {
      BuildChain(from, to, std::vector<PhoneModel>(models.begin() + m, models.begin() + m + k),
                 olabel, share, am);
    }
    return;
  }
  // The main chain in the first left and right phones; further left phones get their own
  // first phone joining the chain after phone 1, further right phones their own last phone.
  const unsigned short sil = SilencePhone();
  const unsigned short l0 = left.empty() ? sil : left[0];
  const unsigned short r0 = right.empty() ? sil : right[0];
  std::vector<PhoneModel> models(k);
  for (int i = 0; i < k; ++i) {
    models[i].window = Window(i > 0 ? p[i - 1] : l0, p[i], i + 1 < k ? p[i + 1] : r0);
  }
  // Variants are appended behind the k models of the main chain, left ones first and then right
  // ones; the loops that build them rely on this order.
  for (size_t i = 1; i < left.size(); ++i) {
    std::vector<unsigned short> window = models[0].window;
    window.front() = left[i];
    models.push_back({window, {}});
  }
  for (size_t i = 1; i < right.size(); ++i) {
    std::vector<unsigned short> window = models[k - 1].window;
    window.back() = right[i];
    models.push_back({window, {}});
  }
  // The variants are fetched together with the main chain, so one missing variant drops the whole
  // pronunciation.
  if (!FetchAll(&models, unit)) return;
  XNode* node = from;
  XNode* end_of_1 = nullptr;
  XNode* end_of_k2 = nullptr;
  XArc* captured = nullptr;
  for (int i = 0; i < k; ++i) {
    node = BuildModel(node, models[i].hmm, share, am, i == 1 ? &captured : nullptr);
    if (i == 1) end_of_1 = node;
    // With k = 3 this is the same node as end_of_1, since both are the end of the middle phone.
    if (i == k - 2) end_of_k2 = node;
  }
  graph_->AddArc(node, to, 0, olabel, 0.0f);
  size_t m = static_cast<size_t>(k);
  // m continues through the appended variants across both loops. With k = 4, three left and two
  // right phones, indexes 4 and 5 are left variants and 6 is the right one.
  for (size_t i = 1; i < left.size(); ++i, ++m) {
    XNode* end = BuildModel(from, models[m].hmm, share, am, nullptr);
    // Phone 1 has an emitting state whenever its model was fetched with one.
    if (captured != nullptr) {
      // The joining arc repeats the label and weight of the captured arc, so a left variant enters
      // that state at the same cost as the main chain.
      graph_->AddArc(end, end_of_1, captured->ilabel, captured->olabel, captured->weight);
    }
  }
  for (size_t i = 1; i < right.size(); ++i, ++m) {
    // Right variants branch off before the last phone and share everything up to there, so each
    // needs its own closing arc with the output label.
    XNode* end = BuildModel(end_of_k2, models[m].hmm, share, am, nullptr);
    graph_->AddArc(end, to, 0, olabel, 0.0f);
  }
}

// Adds no arcs, so under this form BuildWord returns its end node without a path for the word.
void KwsrGraphBuilder::BuildFullContextLexUnit(XNode*, XNode*, const LexUnit&, int, float, float) {
  LogMessage("Error", "BuildFullContextLexUnit", kSource, __LINE__)
      << "not support the full context ext";
}

}  // namespace quor
