/*
 * Loads, checks, saves and looks up the state graphs that phones share, kept as a list of entries
 * plus a table from phone number to entry index. Reading fills that state from a binary or a text
 * stream and then runs the consistency check, so lookups after a successful read can rely on its
 * rules. Writing produces either form from the same fields. A lookup goes from phone to entry
 * index to states, and the pdf class count is computed on top of that lookup. Until a read has
 * succeeded the table is empty, and a lookup raises an error for any phone.
 */
#include "common/engine_core/kaldi/hmm_topology.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "common/engine_core/kaldi/convert_string.h"
#include "common/engine_core/kaldi/kaldi_error.h"

namespace quor {
namespace kaldi {

namespace {

constexpr char kSource[] = "kaldi/hmm-topology";

// Keeps the phone-to-entry table of a text topology small.
constexpr int32 kMaxTextPhone = 1000000;

// Smallest binary sizes: an entry holds at least its state count, a state its pdf class and
// transition count, a transition its destination and probability.
constexpr uint64_t kMinEntryBytes = 5;
// Two values at 5 bytes each, the same unit as the single count in kMinEntryBytes.
constexpr uint64_t kMinStateBytes = 10;
constexpr uint64_t kMinTransitionBytes = 10;

}  // namespace

// The in-class initializer is only a declaration. This definition gives the constant storage,
// which is needed as soon as something binds a reference to it.
const int32 HmmTopology::kNoPdf;

// Fields are overwritten in place as the stream is parsed, so an error midway leaves a mix of new
// and missing data. The binary form stores the phone list and the table separately, which is why
// both have to be checked against the entries at the end.
void HmmTopology::Read(std::istream& is, bool binary) {
  if (!binary) {
    ReadText(is);
    return;
  }
  ExpectToken(is, binary, "<Topology>");
  ReadIntegerVector(is, binary, &phones_);
  ReadIntegerVector(is, binary, &phone2idx_);
  int32 num_entries = 0;
  ReadBasicType(is, binary, &num_entries);
  // The count goes through the check before resize uses it: a negative int32 would convert to a
  // huge size there.
  CheckReadCount(is, num_entries, kMinEntryBytes, "HmmTopology::Read(), entries", "Read", kSource);
  entries_.clear();
  entries_.resize(num_entries);
  for (TopologyEntry& entry : entries_) {
    int32 num_states = 0;
    ReadBasicType(is, binary, &num_states);
    CheckReadCount(is, num_states, kMinStateBytes, "HmmTopology::Read(), states", "Read", kSource);
    entry.resize(num_states);
    for (HmmState& state : entry) {
      ReadBasicType(is, binary, &state.pdf_class);
      int32 num_transitions = 0;
      ReadBasicType(is, binary, &num_transitions);
      CheckReadCount(is, num_transitions, kMinTransitionBytes, "HmmTopology::Read(), transitions",
                     "Read", kSource);
      state.transitions.resize(num_transitions);
      for (auto& transition : state.transitions) {
        ReadBasicType(is, binary, &transition.first);
        ReadBasicType(is, binary, &transition.second);
      }
    }
  }
  ExpectToken(is, binary, "</Topology>");
  Check();
  // Check() looks only at the listed phones; TopologyForPhone must never meet an entry index
  // that does not exist.
  for (size_t phone = 0; phone < phone2idx_.size(); ++phone) {
    // With two entries, the values -1, 0 and 1 pass, while 2 or -2 raise an error. -1 marks a
    // phone that is not covered.
    const int32 index = phone2idx_[phone];
    if (index != -1 && (index < 0 || static_cast<size_t>(index) >= entries_.size())) {
      QUOR_KALDI_ERR("Read", kSource)
          << "HmmTopology::Read(), phone " << phone << " maps to topology entry " << index
          << ", which does not exist.";
    }
  }
}

// Parses the text form with one token of lookahead and builds phones_ and phone2idx_ from the
// ForPhones lists, as the text holds neither directly.
void HmmTopology::ReadText(std::istream& is) {
  const bool binary = false;
  ExpectToken(is, binary, "<Topology>");
  phones_.clear();
  phone2idx_.clear();
  entries_.clear();
  std::string word;
  while (!(is >> word).fail()) {
    if (word == "</Topology>") break;
    if (word != "<TopologyEntry>") {
      QUOR_KALDI_ERR("Read", kSource)
          << "Reading HmmTopology object, expected </Topology> or <TopologyEntry>, got " << TokenToString(word);
    }
    ExpectToken(is, binary, "<ForPhones>");
    std::vector<int32> phones;
    // The list carries no length, so words are read until the closing token. The stream is tested
    // before the word is used, otherwise a truncated file would loop or be parsed as an empty
    // word.
    for (;;) {
      std::string s;
      is >> s;
      if (is.fail()) {
        QUOR_KALDI_ERR("Read", kSource)
            << "Reading HmmTopology object, unexpected end of file while expecting phones.";
      }
      if (s == "</ForPhones>") break;
      int32 phone = 0;
      if (!ConvertStringToInteger(s, &phone)) {
        QUOR_KALDI_ERR("Read", kSource)
            << "Reading HmmTopology object, expected integer, got instead " << TokenToString(s);
      }
      phones.push_back(phone);
    }

    TopologyEntry entry;
    std::string token;
    ReadToken(is, binary, &token);
    // At the top of each round token holds the next unread token, so every branch below must read
    // one more before the round ends.
    while (token != "</TopologyEntry>") {
      if (token != "<State>") {
        QUOR_KALDI_ERR("Read", kSource)
            << "Expected </TopologyEntry> or <State>, got instead " << TokenToString(token);
      }
      int32 state = 0;
      ReadBasicType(is, binary, &state);
      // Transitions name their destinations by number, and those numbers are used as positions in
      // the entry. The numbering in the file must therefore equal the vector index.
      if (state != static_cast<int32>(entry.size())) {
        QUOR_KALDI_ERR("Read", kSource) << "States are expected to be in order from zero, expected "
                                        << entry.size() << ", got " << state;
      }
      ReadToken(is, binary, &token);
      // A state without a PdfClass token stays non-emitting. Write relies on this by leaving the
      // token out for such states.
      int32 pdf_class = kNoPdf;
      if (token == "<PdfClass>") {
        ReadBasicType(is, binary, &pdf_class);
        ReadToken(is, binary, &token);
      }
      entry.push_back(HmmState(pdf_class));
      while (token == "<Transition>") {
        int32 dest = 0;
        BaseFloat prob = 0;
        ReadBasicType(is, binary, &dest);
        ReadBasicType(is, binary, &prob);
        entry.back().transitions.push_back(std::make_pair(dest, prob));
        ReadToken(is, binary, &token);
      }
      if (token == "<Final>") {
        QUOR_KALDI_ERR("Read", kSource)
            << "You are trying to read old-format topology with new Kaldi.";
      }
      if (token != "</State>") {
        QUOR_KALDI_ERR("Read", kSource) << "Reading HmmTopology,  unexpected token " << token;
      }
      ReadToken(is, binary, &token);
    }

    // Taken before the push, so it is the position the new entry will have.
    const int32 index = static_cast<int32>(entries_.size());
    entries_.push_back(std::move(entry));
    for (size_t i = 0; i < phones.size(); ++i) {
      const int32 phone = phones[i];
      // Checked before phone serves as an index, and before it decides how far the table grows.
      if (phone <= 0 || phone > kMaxTextPhone) {
        QUOR_KALDI_ERR("Read", kSource) << "Reading HmmTopology object, phone " << phone
                                        << " is outside 1 to " << kMaxTextPhone << ".";
      }
      // Phone 5 on an empty table gives six slots, 0 to 5, all -1 until assigned. The table never
      // shrinks for a smaller phone.
      if (static_cast<int32>(phone2idx_.size()) <= phone) phone2idx_.resize(phone + 1, -1);
      // Also catches a phone repeated within one ForPhones list, since its slot was filled on the
      // first occurrence.
      if (phone2idx_[phone] != -1) {
        QUOR_KALDI_ERR("Read", kSource)
            << "Phone with index " << i << " appears in multiple topology entries.";
      }
      phone2idx_[phone] = index;
      phones_.push_back(phone);
    }
  }
  // Phones were collected in file order across entries, and GetPhones promises ascending order.
  std::sort(phones_.begin(), phones_.end());
  Check();
}

// The binary form stores both phone vectors and every pdf class, -1 included. The text form is
// meant to be parsed by ReadText, so its token order must stay in step with that method.
void HmmTopology::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<Topology>");
  if (binary) {
    WriteIntegerVector(os, binary, phones_);
    WriteIntegerVector(os, binary, phone2idx_);
    WriteBasicType<int32>(os, binary, static_cast<int32>(entries_.size()));
    for (const TopologyEntry& entry : entries_) {
      WriteBasicType<int32>(os, binary, static_cast<int32>(entry.size()));
      for (const HmmState& state : entry) {
        WriteBasicType<int32>(os, binary, state.pdf_class);
        WriteBasicType<int32>(os, binary, static_cast<int32>(state.transitions.size()));
        for (const auto& transition : state.transitions) {
          WriteBasicType<int32>(os, binary, transition.first);
          WriteBasicType<BaseFloat>(os, binary, transition.second);
        }
      }
    }
    WriteToken(os, binary, "</Topology>");
    return;
  }
  os << "\n";
  for (size_t i = 0; i < entries_.size(); ++i) {
    WriteToken(os, binary, "<TopologyEntry>");
    os << "\n";
    WriteToken(os, binary, "<ForPhones>");
    os << "\n";
    // The phones of an entry are recovered by scanning the whole table, which lists them in
    // ascending order whatever order they were read in.
    for (size_t phone = 0; phone < phone2idx_.size(); ++phone) {
      if (phone2idx_[phone] == static_cast<int32>(i)) os << phone << " ";
    }
    os << "\n";
    WriteToken(os, binary, "</ForPhones>");
    os << "\n";
    for (size_t j = 0; j < entries_[i].size(); ++j) {
      const HmmState& state = entries_[i][j];
      WriteToken(os, binary, "<State>");
      WriteBasicType<int32>(os, binary, static_cast<int32>(j));
      if (state.pdf_class != kNoPdf) {
        WriteToken(os, binary, "<PdfClass>");
        WriteBasicType<int32>(os, binary, state.pdf_class);
      }
      for (const auto& transition : state.transitions) {
        WriteToken(os, binary, "<Transition>");
        WriteBasicType<int32>(os, binary, transition.first);
        WriteBasicType<BaseFloat>(os, binary, transition.second);
      }
      WriteToken(os, binary, "</State>");
      os << "\n";
    }
    WriteToken(os, binary, "</TopologyEntry>");
    os << "\n";
  }
  WriteToken(os, binary, "</Topology>");
  os << "\n";
}

// Raises on structural violations but only warns about probabilities that do not sum to one. The
// order of the tests matters, as later ones index with values that earlier ones have bounded.
void HmmTopology::Check() const {
  if (entries_.empty() || phones_.empty() || phone2idx_.empty()) {
    QUOR_KALDI_ERR("Check", kSource) << "HmmTopology::Check(), empty object.";
  }
  std::vector<bool> is_seen(entries_.size(), false);
  for (int32 phone : phones_) {
    // The casts turn negative numbers into very large ones, so one comparison rejects both -1 and
    // indices past the end. The phone is tested first because it indexes the table in the second
    // test.
    if (static_cast<size_t>(phone) >= phone2idx_.size() ||
        static_cast<size_t>(phone2idx_[phone]) >= entries_.size()) {
      QUOR_KALDI_ERR("Check", kSource) << "HmmTopology::Check(), phone has no valid index.";
    }
    is_seen[phone2idx_[phone]] = true;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const TopologyEntry& entry = entries_[i];
    if (!is_seen[i]) {
      QUOR_KALDI_ERR("Check", kSource)
          << "HmmTopoloy::Check(), entry with no corresponding phones.";
    }
    const int32 num_states = static_cast<int32>(entry.size());
    if (num_states <= 1) {
      QUOR_KALDI_ERR("Check", kSource) << "HmmTopology::Check(), cannot only have one state "
                                          "(i.e., must have at least one emitting state).";
    }
    if (!entry.back().transitions.empty()) {
      QUOR_KALDI_ERR("Check", kSource)
          << "HmmTopology::Check(), last state must have no transitions.";
    }
    if (entry.back().pdf_class != kNoPdf) {
      QUOR_KALDI_ERR("Check", kSource) << "HmmTopology::Check(), last state must not be emitting.";
    }
    std::vector<bool> has_input(num_states, false);
    std::vector<int32> pdf_classes;
    for (int32 j = 0; j < num_states; ++j) {
      const HmmState& state = entry[j];
      const bool emitting = state.pdf_class != kNoPdf;
      if (emitting) pdf_classes.push_back(state.pdf_class);
      std::set<int32> seen_dest;
      BaseFloat total = 0;
      for (const auto& transition : state.transitions) {
        const int32 dest = transition.first;
        const BaseFloat prob = transition.second;
        // Written as a negation so that NaN is rejected too; a test for prob <= 0 would let it
        // through.
        if (!(prob > 0)) {
          QUOR_KALDI_ERR("Check", kSource)
              << "HmmTopology::Check(), negative or zero transition prob.";
        }
        if (dest == num_states - 1 && !emitting) {
          QUOR_KALDI_ERR("Check", kSource)
              << "We do not allow any state to be nonemitting and have a transition to the "
                 "final-state (this would stop the SplitToPhones function from identifying "
                 "the last state of a phone.";
        }
        if (dest < 0 || dest >= num_states) {
          QUOR_KALDI_ERR("Check", kSource) << "HmmTopology::Check(), invalid dest state " << dest;
        }
        if (!seen_dest.insert(dest).second) {
          QUOR_KALDI_ERR("Check", kSource) << "HmmTopology::Check(), duplicate transition found.";
        }
        // Such a loop could be taken endlessly without consuming any input frame.
        if (dest == j && !emitting) {
          QUOR_KALDI_ERR("Check", kSource)
              << "HmmTopology::Check(), non-emitting state " << j << " has a self-loop.";
        }
        // Safe as an index only after the range test above.
        has_input[dest] = true;
        total += prob;
      }
      // The final state is exempt, having been required to have no transitions. For others a total
      // of 0.95 only warns, 0.995 passes silently, and the stored values are not rescaled.
      if (j != num_states - 1) {
        if (!(total > 0)) {
          QUOR_KALDI_ERR("Check", kSource)
              << "HmmTopology::Check(), state " << j << " has no outgoing probability.";
        }
        if (std::fabs(total - 1.0) > 0.01) {
          QUOR_KALDI_WARN("Check", kSource)
              << "Total probability for state " << j << " in topology entry is " << total;
        }
      }
    }
    // State 0 is skipped because it is where the entry starts and needs no incoming transition.
    for (int32 j = 1; j < num_states; ++j) {
      if (!has_input[j]) {
        QUOR_KALDI_ERR("Check", kSource)
            << "HmmTopology::Check, state " << j << " has no input transitions.";
      }
    }
    // States may share a class, so duplicates are dropped first. Classes 0, 1, 1 reduce to 0, 1
    // and pass, as the last value equals the size minus one; 0, 2, 2 reduce to 0, 2 and fail,
    // since 2 is not 1.
    std::sort(pdf_classes.begin(), pdf_classes.end());
    pdf_classes.erase(std::unique(pdf_classes.begin(), pdf_classes.end()), pdf_classes.end());
    if (pdf_classes.empty() || pdf_classes.front() != 0 ||
        pdf_classes.back() != static_cast<int32>(pdf_classes.size()) - 1) {
      QUOR_KALDI_ERR("Check", kSource) << "HmmTopology::Check(), pdf_classes are expected to be "
                                          "contiguous and start from zero.";
    }
  }
}

// The test for a negative table value comes before the cast and covers phones marked -1, such as
// phone 0 in a topology read from text.
const HmmTopology::TopologyEntry& HmmTopology::TopologyForPhone(int32 phone) const {
  if (phone < 0 || static_cast<size_t>(phone) >= phone2idx_.size() || phone2idx_[phone] < 0 ||
      static_cast<size_t>(phone2idx_[phone]) >= entries_.size()) {
    QUOR_KALDI_ERR("TopologyForPhone", kSource)
        << "TopologyForPhone(), phone " << phone << " not covered.";
  }
  return entries_[phone2idx_[phone]];
}

// Starting from 0 means the -1 of non-emitting states never wins. Classes 0, 1, 2 and -1 give 3,
// which is also the number of distinct classes because Check requires them to be contiguous from
// zero.
int32 HmmTopology::NumPdfClasses(int32 phone) const {
  int32 max_pdf_class = 0;
  for (const HmmState& state : TopologyForPhone(phone)) {
    max_pdf_class = std::max(max_pdf_class, state.pdf_class);
  }
  return max_pdf_class + 1;
}

}  // namespace kaldi
}  // namespace quor
