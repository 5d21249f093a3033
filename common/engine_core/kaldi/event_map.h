#ifndef COMMON_ENGINE_CORE_KALDI_EVENT_MAP_H_
#define COMMON_ENGINE_CORE_KALDI_EVENT_MAP_H_

#include <istream>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/engine_core/kaldi/const_integer_set.h"
#include "common/engine_core/kaldi/io_funcs.h"

namespace quor {
namespace kaldi {

typedef int32 EventKeyType;
typedef int32 EventValueType;
typedef int32 EventAnswerType;
// (key, value) pairs sorted by key, keys distinct. Key -1 is the pdf class, keys 0 .. N-1
// the phones of the context window.
typedef std::vector<std::pair<EventKeyType, EventValueType>> EventType;

// A node of a decision tree that maps events to answers (pdf identifiers). Nodes are immutable
// after construction and own their children; the transforming operations return new trees.
class EventMap {
 public:
  virtual ~EventMap() = default;

  // The answer for a fully specified event; false when the tree has none.
  virtual bool Map(const EventType& event, EventAnswerType* answer) const = 0;
  // Appends every answer reachable when the keys missing from `event` may take any value.
  virtual void MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const = 0;
  // The non-null children, in order. The pointers live as long as this node.
  virtual void GetChildren(std::vector<const EventMap*>* children) const = 0;
  // Deep copy in which a constant leaf with answer a becomes a copy of new_leaves[a] when that
  // entry exists and is not null.
  virtual std::unique_ptr<EventMap> Copy(const std::vector<const EventMap*>& new_leaves) const = 0;
  // Deep copy in which the values tested on the keys in `keys_to_map` are translated through
  // `value_map`; raises an error for a value the map lacks or two values meeting in a table.
  virtual std::unique_ptr<EventMap> MapValues(
      const std::unordered_set<EventKeyType>& keys_to_map,
      const std::unordered_map<EventValueType, EventValueType>& value_map) const = 0;
  // Deep copy without the leaves whose answer is -1; null when nothing is left.
  virtual std::unique_ptr<EventMap> Prune() const = 0;
  // The largest reachable answer; warns and gives the smallest int32 when there is none.
  virtual EventAnswerType MaxResult() const;
  virtual void Write(std::ostream& os, bool binary) const = 0;

  std::unique_ptr<EventMap> Copy() const { return Copy(std::vector<const EventMap*>()); }

  // Reads a node; null for "NULL". Raises an error on failure (nodes built so far are
  // released). Trees deeper than kMaxDepth levels are refused.
  static std::unique_ptr<EventMap> Read(std::istream& is, bool binary);
  // Writes `emap`, or "NULL" for null.
  static void Write(std::ostream& os, bool binary, const EventMap* emap);
  static bool Lookup(const EventType& event, EventKeyType key, EventValueType* value);

  static constexpr int kMaxDepth = 1000;

 protected:
  static std::unique_ptr<EventMap> ReadNode(std::istream& is, bool binary, int depth);
};

class ConstantEventMap : public EventMap {
 public:
  explicit ConstantEventMap(EventAnswerType answer) : answer_(answer) {}
  bool Map(const EventType& event, EventAnswerType* answer) const override;
  void MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const override;
  void GetChildren(std::vector<const EventMap*>* children) const override;
  std::unique_ptr<EventMap> Copy(const std::vector<const EventMap*>& new_leaves) const override;
  std::unique_ptr<EventMap> MapValues(
      const std::unordered_set<EventKeyType>& keys_to_map,
      const std::unordered_map<EventValueType, EventValueType>& value_map) const override;
  std::unique_ptr<EventMap> Prune() const override;
  void Write(std::ostream& os, bool binary) const override;
  using EventMap::Copy;
  using EventMap::Write;

  EventAnswerType answer() const { return answer_; }
  static std::unique_ptr<ConstantEventMap> Read(std::istream& is, bool binary);

 private:
  EventAnswerType answer_;
};

// Children indexed by the value of `key`; entries may be null.
class TableEventMap : public EventMap {
 public:
  TableEventMap(EventKeyType key, std::vector<std::unique_ptr<EventMap>> table)
      : key_(key), table_(std::move(table)) {}
  bool Map(const EventType& event, EventAnswerType* answer) const override;
  void MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const override;
  void GetChildren(std::vector<const EventMap*>* children) const override;
  std::unique_ptr<EventMap> Copy(const std::vector<const EventMap*>& new_leaves) const override;
  std::unique_ptr<EventMap> MapValues(
      const std::unordered_set<EventKeyType>& keys_to_map,
      const std::unordered_map<EventValueType, EventValueType>& value_map) const override;
  std::unique_ptr<EventMap> Prune() const override;
  void Write(std::ostream& os, bool binary) const override;
  using EventMap::Copy;
  using EventMap::Write;

  static std::unique_ptr<TableEventMap> Read(std::istream& is, bool binary, int depth);

 private:
  EventKeyType key_;
  std::vector<std::unique_ptr<EventMap>> table_;
};

// Asks `yes` when the value of `key` is in the yes set, else `no`; both are never null.
class SplitEventMap : public EventMap {
 public:
  SplitEventMap(EventKeyType key, const std::vector<EventValueType>& yes_set,
                std::unique_ptr<EventMap> yes, std::unique_ptr<EventMap> no);
  SplitEventMap(EventKeyType key, const ConstIntegerSet<EventValueType>& yes_set,
                std::unique_ptr<EventMap> yes, std::unique_ptr<EventMap> no);
  bool Map(const EventType& event, EventAnswerType* answer) const override;
  void MultiMap(const EventType& event, std::vector<EventAnswerType>* answers) const override;
  void GetChildren(std::vector<const EventMap*>* children) const override;
  std::unique_ptr<EventMap> Copy(const std::vector<const EventMap*>& new_leaves) const override;
  std::unique_ptr<EventMap> MapValues(
      const std::unordered_set<EventKeyType>& keys_to_map,
      const std::unordered_map<EventValueType, EventValueType>& value_map) const override;
  std::unique_ptr<EventMap> Prune() const override;
  void Write(std::ostream& os, bool binary) const override;
  using EventMap::Copy;
  using EventMap::Write;

  const ConstIntegerSet<EventValueType>& yes_set() const { return yes_set_; }
  static std::unique_ptr<SplitEventMap> Read(std::istream& is, bool binary, int depth);

 private:
  EventKeyType key_;
  ConstIntegerSet<EventValueType> yes_set_;
  std::unique_ptr<EventMap> yes_;
  std::unique_ptr<EventMap> no_;
};

}  // namespace kaldi
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KALDI_EVENT_MAP_H_
