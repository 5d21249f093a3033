#ifndef COMMON_ENGINE_CORE_BASE_INTRUSIVE_LIST_H_
#define COMMON_ENGINE_CORE_BASE_INTRUSIVE_LIST_H_

#include <cstddef>
#include <cstdint>

namespace quor {

// The link a listed object carries inside itself. An unlinked link points to itself.
// Copying an object never copies its place in a list: a copy starts unlinked, and assigning
// keeps the target's own links. A link unlinks itself when destroyed.
class Link {
 public:
  Link() : prev_(this), next_(this) {}
  Link(const Link&) : prev_(this), next_(this) {}
  Link& operator=(const Link&) { return *this; }
  ~Link() { Unlink(); }

  bool Linked() const { return prev_ != this || next_ != this; }
  // Joins the neighbours and makes the link point to itself.
  void Unlink();
  // Puts this link between other's previous link and other, first taking it out of any
  // place it held.
  void InsertBefore(Link* other);

  Link* Prev() const { return prev_; }
  Link* Next() const { return next_; }

 private:
  Link* prev_;
  Link* next_;
};

// A circular doubly linked list of objects of one layout, linked through the Link found
// `link_offset` bytes into each object (offsetof(T, member)). It owns nothing; the objects
// must stay alive while listed, and an object may be in one list per Link it carries.
// The destructor unlinks every object. No locking.
class List {
 public:
  explicit List(int64_t link_offset = 0) : link_offset_(link_offset) {}
  ~List() { UnlinkAll(); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  bool Empty() const { return sentinel_.Next() == &sentinel_; }
  // The first object, or null when empty.
  void* Head() const { return ToObject(sentinel_.Next()); }
  // The object after `obj`, or null after the last.
  void* Next(const void* obj) const {
    return obj == nullptr ? nullptr : ToObject(ToLink(obj)->Next());
  }
  uint64_t NumElems() const { return num_elems_; }

  // Appends `obj`; an object already in this list moves to the tail.
  void InsertTail(void* obj);
  // Removes `obj` when it is linked.
  void UnlinkNode(void* obj);
  // Removes every object, leaving each link pointing to itself.
  void UnlinkAll();

 private:
  Link* ToLink(const void* obj) const {
    return reinterpret_cast<Link*>(const_cast<char*>(static_cast<const char*>(obj)) + link_offset_);
  }
  void* ToObject(const Link* link) const {
    if (link == &sentinel_) return nullptr;
    return const_cast<char*>(reinterpret_cast<const char*>(link)) - link_offset_;
  }

  Link sentinel_;
  int64_t link_offset_;
  uint64_t num_elems_ = 0;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_INTRUSIVE_LIST_H_
