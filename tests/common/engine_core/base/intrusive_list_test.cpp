/*
 * Checks an intrusive doubly linked list, where the link lives inside the listed object and the
 * list finds it by a byte offset. The list cases read the order back through Names, and the last
 * case works on bare links joined in a ring. Both show that an element leaves its old place when
 * inserted again, and that a destroyed list or link leaves nothing pointing at it.
 */
#include "common/engine_core/base/intrusive_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using quor::Link;
using quor::List;

// Two links let one node be in two lists at once; the offset given to a list selects which link it
// uses.
struct Node {
  explicit Node(char n) : name(n) {}
  char name;
  int payload = 0;
  Link link;
  Link second_link;
};

// The list hands out pointers to the whole object, not to its link, so the cast needs no offset. A
// null pointer ends the walk.
std::string Names(const List& list) {
  std::string out;
  for (void* p = list.Head(); p != nullptr; p = list.Next(p)) out += static_cast<Node*>(p)->name;
  return out;
}

TEST(ListTest, InsertingAnElementAgainMovesItToTheTail) {
  List list(offsetof(Node, link));
  Node a('A'), b('B'), c('C');
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Head(), nullptr);
  list.InsertTail(&a);
  list.InsertTail(&b);
  list.InsertTail(&c);
  // A is already linked, so it moves from the front to the back and the count stays at 3.
  list.InsertTail(&a);
  EXPECT_EQ(Names(list), "BCA");
  EXPECT_EQ(list.NumElems(), 3u);
  EXPECT_FALSE(list.Empty());
  EXPECT_EQ(list.Next(&a), nullptr);
}

TEST(ListTest, UnlinkNodeAndUnlinkAll) {
  List list(offsetof(Node, link));
  Node a('A'), b('B'), c('C'), loose('L');
  list.InsertTail(&a);
  list.InsertTail(&b);
  list.InsertTail(&c);
  list.UnlinkNode(&b);
  list.UnlinkNode(&b);      // not linked any more: nothing happens
  list.UnlinkNode(&loose);  // never linked
  EXPECT_EQ(Names(list), "AC");
  EXPECT_EQ(list.NumElems(), 2u);
  list.UnlinkAll();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.NumElems(), 0u);
  // An unlinked link points to itself in both directions.
  for (Node* n : {&a, &b, &c}) {
    EXPECT_FALSE(n->link.Linked());
    EXPECT_EQ(n->link.Next(), &n->link);
    EXPECT_EQ(n->link.Prev(), &n->link);
  }
}

TEST(ListTest, AnObjectSitsInTwoListsThroughTwoLinks) {
  List first(offsetof(Node, link));
  List second(offsetof(Node, second_link));
  Node a('A'), b('B');
  first.InsertTail(&a);
  first.InsertTail(&b);
  second.InsertTail(&b);
  second.InsertTail(&a);
  EXPECT_EQ(Names(first), "AB");
  EXPECT_EQ(Names(second), "BA");
  first.UnlinkNode(&a);
  EXPECT_EQ(Names(first), "B");
  EXPECT_EQ(Names(second), "BA");
}

TEST(ListTest, DestroyingTheListUnlinksItsObjects) {
  // The nodes are declared outside the block so that they outlive the list and their links can
  // still be read.
  Node a('A'), b('B');
  {
    List list(offsetof(Node, link));
    list.InsertTail(&a);
    list.InsertTail(&b);
  }
  EXPECT_FALSE(a.link.Linked());
  EXPECT_FALSE(b.link.Linked());
}

TEST(LinkTest, InsertBeforeAndCopies) {
  Link head;
  Link x, y;
  EXPECT_FALSE(head.Linked());
  x.InsertBefore(&head);
  // The ring is now head, y, x and back to head.
  y.InsertBefore(&x);
  EXPECT_EQ(head.Next(), &y);
  EXPECT_EQ(y.Next(), &x);
  EXPECT_EQ(x.Next(), &head);
  EXPECT_EQ(head.Prev(), &x);
  Link copy(x);  // a copy is not in the list
  EXPECT_FALSE(copy.Linked());
  copy = y;
  EXPECT_FALSE(copy.Linked());
  // Inserting a linked element takes it out of its old place first, which leaves head, x, y.
  y.InsertBefore(&head);  // moves y to the end
  EXPECT_EQ(head.Next(), &x);
  EXPECT_EQ(x.Next(), &y);
  x.Unlink();
  EXPECT_EQ(head.Next(), &y);
  EXPECT_EQ(y.Prev(), &head);
  {
    Link temporary;
    temporary.InsertBefore(&head);
  }  // its destructor took it out
  EXPECT_EQ(y.Next(), &head);
  EXPECT_EQ(head.Prev(), &y);
}

}  // namespace
