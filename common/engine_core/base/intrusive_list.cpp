/*
 * Splices links in and out of a circular chain whose sentinel stands for both ends, so no splice
 * needs an end-of-list case.
 */
#include "common/engine_core/base/intrusive_list.h"

namespace quor {

void Link::Unlink() {
  prev_->next_ = next_;
  next_->prev_ = prev_;
  // Pointing to itself makes Linked() false, so a repeated Unlink changes nothing.
  prev_ = this;
  next_ = this;
}

void Link::InsertBefore(Link* other) {
  if (other == nullptr || other == this) return;
  if (Linked()) Unlink();  // a link sits in one place only
  prev_ = other->prev_;
  next_ = other;
  other->prev_->next_ = this;
  other->prev_ = this;
}

void List::InsertTail(void* obj) {
  if (obj == nullptr) return;
  Link* link = ToLink(obj);
  if (link->Linked()) {
    link->Unlink();
    // Counted again below, so a move to the tail leaves the total unchanged.
    if (num_elems_ > 0) --num_elems_;
  }
  link->InsertBefore(&sentinel_);
  ++num_elems_;
}

void List::UnlinkNode(void* obj) {
  if (obj == nullptr) return;
  Link* link = ToLink(obj);
  if (!link->Linked()) return;
  link->Unlink();
  if (num_elems_ > 0) --num_elems_;
}

void List::UnlinkAll() {
  while (!Empty()) UnlinkNode(Head());
}

}  // namespace quor
