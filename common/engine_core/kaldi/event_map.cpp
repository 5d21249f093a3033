/*
 * Implements a decision tree that maps an event, a list of key/value pairs sorted by key, to an
 * integer answer. Leaves hold the answer, table nodes pick a child by using the value as an index,
 * and split nodes pick one of two children by testing whether the value is in a set. Map follows a
 * single path, while MultiMap follows every branch where the event lacks the node's key. Copy,
 * MapValues and Prune build new trees and leave the old one unchanged. Reading recurses through
 * ReadNode, which chooses the node kind by its first character.
 */
#include "common/engine_core/kaldi/event_map.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/engine_core/kaldi/kaldi_error.h"

namespace quor {
namespace kaldi {

namespace {

constexpr char kSource[] = "kaldi/event-map";

// The shortest node in a file is "NULL " (or "CE" and an int).
constexpr uint64_t kMinNodeBytes = 5;

// A failed stream stays failed until it is cleared, so one test at the end of a node also catches
// its earlier writes.
void CheckWritten(std::ostream& os, const char* text) {
  if (os.fail()) QUOR_KALDI_ERR("Write", kSource) << text;
}

}  // namespace

// Before C++17 a static constexpr member needs this definition as soon as it is bound to a
// reference.
constexpr int EventMap::kMaxDepth;

// Relies on the event being in ascending key order; an unsorted one can miss a key that is
// present. value is left untouched when the key is absent.
bool EventMap::Lookup(const EventType& event, EventKeyType key, EventValueType* value) {
  const auto it = std::lower_bound(event.begin(), event.end(), key,
                                   [](const std::pair<EventKeyType, EventValueType>& pair,
                                      EventKeyType k) { return pair.first < k; });
  if (it == event.end() || it->first != key) return false;
  *value = it->second;
  return true;
}

EventAnswerType EventMap::MaxResult() const {
  std::vector<EventAnswerType> answers;
  // An empty event has no keys, so each table and split node visits all its children and the
  // answers of the whole tree are collected.
  MultiMap(EventType(), &answers);
  if (answers.empty()) {
    QUOR_KALDI_WARN("MaxResult", kSource) << "EventMap::MaxResult(), empty result";
    // The smallest value stands for "no answers", as with a table that has only null entries.
    // ContextDependency::NumPdfs turns it into 0.
    return std::numeric_limits<EventAnswerType>::min();
  }
  return *std::max_element(answers.begin(), answers.end());
}

std::unique_ptr<EventMap> EventMap::Read(std::istream& is, bool binary) {
  return ReadNode(is, binary, 1);
}

std::unique_ptr<EventMap> EventMap::ReadNode(std::istream& is, bool binary, int depth) {
  // Every level of the tree costs stack space, so the depth is limited before recursing further.
  // The root counts as level 1.
  if (depth > kMaxDepth) {
    QUOR_KALDI_ERR("Read", kSource) << "EventMap::Read, the tree is deeper than " << kMaxDepth
                                    << " levels, at file position " << StreamPosition(is);
  }
  const int c = Peek(is, binary);
  if (c == 'C') return ConstantEventMap::Read(is, binary);
  if (c == 'T') return TableEventMap::Read(is, binary, depth);
  if (c == 'S') return SplitEventMap::Read(is, binary, depth);
  if (c != 'N') {
    QUOR_KALDI_ERR("Read", kSource)
        << "EventMap::read, was not expecting character " << CharToString(c)
        << ", at file position " << StreamPosition(is);
  }
  // A null pointer is a valid result here: tables keep it as an empty entry, while split nodes
  // refuse it.
  ExpectToken(is, binary, "NULL");
  return nullptr;
}

void EventMap::Write(std::ostream& os, bool binary, const EventMap* emap) {
  if (emap == nullptr) {
    WriteToken(os, binary, "NULL");
  } else {
    emap->Write(os, binary);
  }
}

// ---- ConstantEventMap

bool ConstantEventMap::Map(const EventType&, EventAnswerType* answer) const {
  *answer = answer_;
  return true;
}

void ConstantEventMap::MultiMap(const EventType&, std::vector<EventAnswerType>* answers) const {
  answers->push_back(answer_);
}

void ConstantEventMap::GetChildren(std::vector<const EventMap*>* children) const {
  children->clear();
}

std::unique_ptr<EventMap> ConstantEventMap::Copy(
    const std::vector<const EventMap*>& new_leaves) const {
  // An answer that indexes a non-null entry of new_leaves is replaced by a copy of that subtree.
  // With three entries, answer 2 can be replaced, while answers 5 and -1 are kept as they are.
  if (answer_ >= 0 && static_cast<size_t>(answer_) < new_leaves.size() &&
      new_leaves[answer_] != nullptr) {
    return new_leaves[answer_]->Copy();
  }
  return std::unique_ptr<EventMap>(new ConstantEventMap(answer_));
}

std::unique_ptr<EventMap> ConstantEventMap::MapValues(
    const std::unordered_set<EventKeyType>&,
    const std::unordered_map<EventValueType, EventValueType>&) const {
  // A leaf tests no key, so there is nothing to translate; answers are not event values.
  return std::unique_ptr<EventMap>(new ConstantEventMap(answer_));
}

std::unique_ptr<EventMap> ConstantEventMap::Prune() const {
  // An answer of -1 marks a leaf to be removed. The null result tells the parent to drop this
  // branch.
  if (answer_ == -1) return nullptr;
  return std::unique_ptr<EventMap>(new ConstantEventMap(answer_));
}

void ConstantEventMap::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "CE");
  WriteBasicType<int32>(os, binary, answer_);
  CheckWritten(os, "ConstantEventMap::Write(), could not write to stream.");
}

std::unique_ptr<ConstantEventMap> ConstantEventMap::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "CE");
  EventAnswerType answer = 0;
  ReadBasicType(is, binary, &answer);
  // NumPdfs() is the largest answer + 1, which must stay a 32-bit number.
  if (answer == std::numeric_limits<EventAnswerType>::max()) {
    QUOR_KALDI_ERR("Read", kSource)
        << "ConstantEventMap::Read, answer " << answer << " is out of range.";
  }
  return std::unique_ptr<ConstantEventMap>(new ConstantEventMap(answer));
}

// ---- TableEventMap

bool TableEventMap::Map(const EventType& event, EventAnswerType* answer) const {
  *answer = -1;
  // A missing key, a value outside the table and an empty entry all end in false, with the answer
  // left at -1.
  EventValueType value = 0;
  if (Lookup(event, key_, &value) && value >= 0 && static_cast<size_t>(value) < table_.size() &&
      table_[value] != nullptr) {
    return table_[value]->Map(event, answer);
  }
  return false;
}

void TableEventMap::MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const {
  EventValueType value = 0;
  // When the key is known, only its own entry counts, even if that adds nothing. Answers are
  // appended, so results of several nodes collect in one list.
  if (Lookup(event, key_, &value)) {
    if (value >= 0 && static_cast<size_t>(value) < table_.size() && table_[value] != nullptr) {
      table_[value]->MultiMap(event, answers);
    }
    return;
  }
  for (const auto& entry : table_) {
    if (entry != nullptr) entry->MultiMap(event, answers);
  }
}

// Empty entries are skipped, so a child's position in the result need not be the value that
// selects it. The pointers remain owned by this node.
void TableEventMap::GetChildren(std::vector<const EventMap*>* children) const {
  children->clear();
  for (const auto& entry : table_) {
    if (entry != nullptr) children->push_back(entry.get());
  }
}

std::unique_ptr<EventMap> TableEventMap::Copy(
    const std::vector<const EventMap*>& new_leaves) const {
  // Same size as the original, with gaps kept, because the position of an entry is the value it
  // answers for.
  std::vector<std::unique_ptr<EventMap>> table(table_.size());
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i] != nullptr) table[i] = table_[i]->Copy(new_leaves);
  }
  return std::unique_ptr<EventMap>(new TableEventMap(key_, std::move(table)));
}

std::unique_ptr<EventMap> TableEventMap::MapValues(
    const std::unordered_set<EventKeyType>& keys_to_map,
    const std::unordered_map<EventValueType, EventValueType>& value_map) const {
  std::vector<std::unique_ptr<EventMap>> table;
  // If this node's key is among those to translate, entries move to their new values. Entries at 1
  // and 2 with the map 1 to 4, 2 to 0 give a table of five with entries at 4 and 0. Empty entries
  // are skipped and need no mapping.
  const bool map_key = keys_to_map.count(key_) != 0;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i] == nullptr) continue;
    std::unique_ptr<EventMap> mapped = table_[i]->MapValues(keys_to_map, value_map);
    EventValueType index = static_cast<EventValueType>(i);
    if (map_key) {
      const auto it = value_map.find(index);
      if (it == value_map.end()) {
        QUOR_KALDI_ERR("MapValues", kSource)
            << "Could not map value " << index << " for key " << key_;
      }
      index = it->second;
    }
    if (index < 0) {
      QUOR_KALDI_ERR("MapValues", kSource)
          << "Value " << i << " for key " << key_ << " maps to the negative value " << index;
    }
    if (table.size() <= static_cast<size_t>(index)) table.resize(static_cast<size_t>(index) + 1);
    // One slot can hold only one subtree, so two values translated to the same number cannot be
    // merged here.
    if (table[index] != nullptr) {
      QUOR_KALDI_ERR("MapValues", kSource)
          << "Multiple values map to the same point: this code cannot "
          << "handle this case.";
    }
    table[index] = std::move(mapped);
  }
  return std::unique_ptr<EventMap>(new TableEventMap(key_, std::move(table)));
}

std::unique_ptr<EventMap> TableEventMap::Prune() const {
  std::vector<std::unique_ptr<EventMap>> table;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i] == nullptr) continue;
    std::unique_ptr<EventMap> pruned = table_[i]->Prune();
    if (pruned == nullptr) continue;
    // Grows just far enough for the surviving entry, so trailing gaps vanish while positions stay.
    // If only entry 1 of six survives, the new table has size 2.
    if (table.size() <= i) table.resize(i + 1);
    table[i] = std::move(pruned);
  }
  // Nothing survived below, so the parent is told to drop this node as well.
  if (table.empty()) return nullptr;
  return std::unique_ptr<EventMap>(new TableEventMap(key_, std::move(table)));
}

void TableEventMap::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "TE");
  WriteBasicType<int32>(os, binary, key_);
  WriteBasicType<unsigned int>(os, binary, static_cast<unsigned int>(table_.size()));
  WriteToken(os, binary, "(");
  // Empty entries are written as NULL, which keeps the later ones at their positions on reading.
  for (const auto& entry : table_) EventMap::Write(os, binary, entry.get());
  WriteToken(os, binary, ")");
  if (!binary) os << "\n";
  CheckWritten(os, "TableEventMap::Write(), could not write to stream.");
}

std::unique_ptr<TableEventMap> TableEventMap::Read(std::istream& is, bool binary, int depth) {
  ExpectToken(is, binary, "TE");
  EventKeyType key = 0;
  ReadBasicType(is, binary, &key);
  unsigned int size = 0;
  ReadBasicType(is, binary, &size);
  CheckReadCount(is, size, kMinNodeBytes, "TableEventMap::Read, entries", "Read", kSource);
  ExpectToken(is, binary, "(");
  std::vector<std::unique_ptr<EventMap>> table;
  // Beyond this reserve the table grows only as nodes are really read, whatever the count claims.
  table.reserve(std::min<size_t>(size, 4096));  // the count is only checked on seekable streams
  for (unsigned int i = 0; i < size; ++i) table.push_back(ReadNode(is, binary, depth + 1));
  ExpectToken(is, binary, ")");
  return std::unique_ptr<TableEventMap>(new TableEventMap(key, std::move(table)));
}

// ---- SplitEventMap

SplitEventMap::SplitEventMap(EventKeyType key, const std::vector<EventValueType>& yes_set,
                             std::unique_ptr<EventMap> yes, std::unique_ptr<EventMap> no)
    : SplitEventMap(key, ConstIntegerSet<EventValueType>(yes_set), std::move(yes), std::move(no)) {}

SplitEventMap::SplitEventMap(EventKeyType key, const ConstIntegerSet<EventValueType>& yes_set,
                             std::unique_ptr<EventMap> yes, std::unique_ptr<EventMap> no)
    : key_(key), yes_set_(yes_set), yes_(std::move(yes)), no_(std::move(no)) {
  // Both children must exist; the other methods follow them without a null test.
  QUOR_KALDI_ASSERT(yes_ != nullptr && no_ != nullptr, kSource);
}

bool SplitEventMap::Map(const EventType& event, EventAnswerType* answer) const {
  EventValueType value = 0;
  // Unlike the table's Map, this leaves answer untouched when the key is missing.
  if (!Lookup(event, key_, &value)) return false;
  // Any value outside the set takes the no branch, including values the tree was never built for.
  return (yes_set_.count(value) ? yes_ : no_)->Map(event, answer);
}

void SplitEventMap::MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const {
  EventValueType value = 0;
  if (Lookup(event, key_, &value)) {
    (yes_set_.count(value) ? yes_ : no_)->MultiMap(event, answers);
    return;
  }
  // Without the key either side is possible, so both contribute, yes first.
  yes_->MultiMap(event, answers);
  no_->MultiMap(event, answers);
}

void SplitEventMap::GetChildren(std::vector<const EventMap*>* children) const {
  children->clear();
  children->push_back(yes_.get());
  children->push_back(no_.get());
}

std::unique_ptr<EventMap> SplitEventMap::Copy(
    const std::vector<const EventMap*>& new_leaves) const {
  return std::unique_ptr<EventMap>(
      new SplitEventMap(key_, yes_set_, yes_->Copy(new_leaves), no_->Copy(new_leaves)));
}

std::unique_ptr<EventMap> SplitEventMap::MapValues(
    const std::unordered_set<EventKeyType>& keys_to_map,
    const std::unordered_map<EventValueType, EventValueType>& value_map) const {
  std::unique_ptr<EventMap> yes = yes_->MapValues(keys_to_map, value_map);
  std::unique_ptr<EventMap> no = no_->MapValues(keys_to_map, value_map);
  // The children are translated in any case, since they may test other keys than this node.
  if (keys_to_map.count(key_) == 0) {
    return std::unique_ptr<EventMap>(
        new SplitEventMap(key_, yes_set_, std::move(yes), std::move(no)));
  }
  // Values that translate to the same number collapse, because the set removes duplicates: 3 and 4
  // both mapped to 7 leave just 7.
  std::vector<EventValueType> mapped;
  for (EventValueType member : yes_set_) {
    const auto it = value_map.find(member);
    if (it == value_map.end()) {
      QUOR_KALDI_ERR("MapValues", kSource)
          << "Value " << member << ", for key " << key_ << ", cannot be mapped.";
    }
    mapped.push_back(it->second);
  }
  return std::unique_ptr<EventMap>(new SplitEventMap(key_, mapped, std::move(yes), std::move(no)));
}

std::unique_ptr<EventMap> SplitEventMap::Prune() const {
  std::unique_ptr<EventMap> yes = yes_->Prune();
  std::unique_ptr<EventMap> no = no_->Prune();
  // With one side gone the question decides nothing, so the other child takes this node's place.
  // If both are gone, no is null as well and the whole node disappears.
  if (yes == nullptr) return no;
  if (no == nullptr) return yes;
  return std::unique_ptr<EventMap>(
      new SplitEventMap(key_, yes_set_, std::move(yes), std::move(no)));
}

void SplitEventMap::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "SE");
  WriteBasicType<int32>(os, binary, key_);
  yes_set_.Write(os, binary);
  WriteToken(os, binary, "{");
  // Children are written directly, without the NULL case, because the constructor demands both.
  // Read expects the same order, yes before no.
  yes_->Write(os, binary);
  no_->Write(os, binary);
  WriteToken(os, binary, "}");
  if (!binary) os << "\n";
  CheckWritten(os, "SplitEventMap::Write(), could not write to stream.");
}

std::unique_ptr<SplitEventMap> SplitEventMap::Read(std::istream& is, bool binary, int depth) {
  ExpectToken(is, binary, "SE");
  EventKeyType key = 0;
  ReadBasicType(is, binary, &key);
  ConstIntegerSet<EventValueType> yes_set;
  yes_set.Read(is, binary);
  ExpectToken(is, binary, "{");
  std::unique_ptr<EventMap> yes = ReadNode(is, binary, depth + 1);
  std::unique_ptr<EventMap> no = ReadNode(is, binary, depth + 1);
  // Caught here so that a bad file gives a read error before the constructor's assertion is
  // reached.
  if (yes == nullptr || no == nullptr) {
    QUOR_KALDI_ERR("Read", kSource) << "SplitEventMap::Read, NULL pointers.";
  }
  ExpectToken(is, binary, "}");
  return std::unique_ptr<SplitEventMap>(
      new SplitEventMap(key, yes_set, std::move(yes), std::move(no)));
}

}  // namespace kaldi
}  // namespace quor
