/*
 * Checks the event object handed to hosts and the callback table that maps event types to
 * handlers, all in memory without a service. The event tests cover which payload, text or bytes,
 * each constructor, copy and move carries over, which depends on the event type. The table tests
 * register handlers and then look them up by event type, the way a delivery would, and also read
 * the slots directly. Slot numbers and event types are separate numberings that agree for many
 * entries but not for all of them.
 */
#include "speech_client/qsp_event.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Never called: the tests only compare their addresses, and two are needed to tell a second
// registration from the first.
void HandlerA(QspEvent*, void*) {}
void HandlerB(QspEvent*, void*) {}

TEST(QspEventTest, ConstructorsSetOnlyTheirFields) {
  // Without a fourth argument the terminate flag stays false, and the text constructor leaves the
  // bytes empty.
  QspEvent text("{\"a\":1}", 7, QspEvent::kConversationStarted);
  EXPECT_EQ(text.getResponse(), "{\"a\":1}");
  EXPECT_EQ(text.getErrorCode(), 7);
  EXPECT_EQ(text.getMsgType(), 2);
  EXPECT_FALSE(text.getTerminate());
  EXPECT_TRUE(text.getBinaryData().empty());

  QspEvent failed("boom", 51, QspEvent::kConversationFailed, true);
  EXPECT_TRUE(failed.getTerminate());
  EXPECT_EQ(failed.getErrorMessage(), "boom");

  QspEvent bin(std::vector<unsigned char>{1, 2, 3, 4}, 0, QspEvent::kBinary);
  EXPECT_TRUE(bin.getResponse().empty());
  EXPECT_EQ(bin.getBinaryData(), (std::vector<unsigned char>{1, 2, 3, 4}));
}

// The text of a non-failure event is available through getResponse only; getErrorMessage stays
// empty even though a response is present.
TEST(QspEventTest, ErrorMessageOnlyForFailures) {
  QspEvent started("{\"header\":{}}", 0, QspEvent::kConversationStarted);
  EXPECT_EQ(started.getErrorMessage(), "");
  EXPECT_EQ(started.getResponse(), "{\"header\":{}}");
}

// A copy carries only the payload that belongs to its type: bytes for kBinary, text for the
// others. Code, type and terminate flag are copied in both cases.
TEST(QspEventTest, CopyOfBinaryDropsTextAndCopyOfTextDropsBytes) {
  QspEvent bin(std::vector<unsigned char>{9, 9, 9, 9}, 3, QspEvent::kBinary);
  // Writes the public field directly, since the binary constructor leaves it empty, to give the
  // copy something to drop.
  bin.response = "stray";
  QspEvent bin_copy(bin);
  EXPECT_TRUE(bin_copy.getResponse().empty());
  EXPECT_EQ(bin_copy.getBinaryData().size(), 4u);
  EXPECT_EQ(bin_copy.getErrorCode(), 3);

  QspEvent text("t", 0, QspEvent::kInboundAudioStarted, true);
  text.binaryData = {1, 2};
  QspEvent text_copy(text);
  EXPECT_TRUE(text_copy.getBinaryData().empty());
  EXPECT_EQ(text_copy.getResponse(), "t");
  EXPECT_TRUE(text_copy.getTerminate());
  EXPECT_EQ(text_copy.getMsgType(), 4);
}

// A move gives what a copy gives, but takes the text or bytes over instead of copying them
// (a reply of megabytes is handed from the receive loop to the host this way).
TEST(QspEventTest, MoveGivesTheCopyAndTakesThePayloadOver) {
  struct Case {
    QspEvent::EventType type;
    bool assign;  // move assignment rather than construction
  };
  // Both payload kinds go through both construction and assignment.
  for (const Case c :
       {Case{QspEvent::kBinary, false}, Case{QspEvent::kBinary, true},
        Case{QspEvent::kConversationStarted, false}, Case{QspEvent::kConversationFailed, true}}) {
    const bool binary = c.type == QspEvent::kBinary;
    // Every source holds text and bytes at once, so the result shows which one the type selects.
    // For kBinary the 1000 bytes survive and the 1 MiB text is dropped; for the other types it is
    // the reverse.
    QspEvent source(std::string(1u << 20, 'r'), -7, c.type, true);
    source.binaryData.assign(1000, 5);
    // Must be made before the move, which empties the source's payload.
    const QspEvent copy(source);
    QspEvent moved = c.assign ? [&source] {
      // The target starts with values of its own, so anything the assignment failed to overwrite
      // would differ from the copy. For kBinary, the text "old" has to disappear.
      QspEvent target("old", 1, QspEvent::kOtherMessage);
      target = std::move(source);
      return target;
    }()
                              : QspEvent(std::move(source));
    EXPECT_EQ(copy.getResponse(), moved.getResponse()) << c.type;
    EXPECT_EQ(copy.getBinaryData(), moved.getBinaryData()) << c.type;
    EXPECT_EQ(copy.getErrorCode(), moved.getErrorCode()) << c.type;
    EXPECT_EQ(copy.getMsgType(), moved.getMsgType()) << c.type;
    EXPECT_EQ(copy.getTerminate(), moved.getTerminate()) << c.type;
    // Taken over, not copied.
    EXPECT_TRUE(binary ? source.binaryData.empty() : source.response.empty()) << c.type;
  }
}

// The code is readable as a number and as decimal text, and both must keep the sign, also after a
// copy.
TEST(QspEventTest, NegativeStatusCodeSurvivesTextAndCopy) {
  QspEvent e("x", -1, QspEvent::kConversationFailed);
  EXPECT_EQ(e.getStausCode(), "-1");
  EXPECT_EQ(e.getErrorCode(), -1);
  QspEvent c(e);
  EXPECT_EQ(c.getErrorCode(), -1);
  EXPECT_EQ(c.getStausCode(), "-1");
}

TEST(QspEventTest, UnknownTypeValueIsKept) {
  // The value matches no enumerator; it must come back unchanged rather than be mapped to a known
  // type.
  QspEvent e("x", 0, static_cast<QspEvent::EventType>(-1));
  EXPECT_EQ(e.getMsgType(), -1);
}

TEST(QspSpeechCallbackTest, NewTableIsEmpty) {
  QspSpeechCallback cb;
  for (int i = 0; i < QspSpeechCallback::kSlotCount; ++i) EXPECT_EQ(cb.slots[i], nullptr) << i;
  EXPECT_TRUE(cb.userData.empty());
  // Includes types whose slot number differs from the type, such as 9, 10, 29 and 39, so the
  // lookup's special cases also run on an empty table.
  for (int t : {0, 1, 2, 9, 10, 17, 29, 39}) EXPECT_EQ(cb.HandlerOf(t), nullptr);
}

// One setter with the slot it must fill and the event type that must lead to that slot.
struct SlotCase {
  void (QspSpeechCallback::*setter)(QspEventHandler, void*);
  int slot;
  int type;
};

// Slot and type are equal up to 8 and from 11 to 17. Types 9 and 10 are crossed: binary is type 9
// in slot 10, client state is type 10 in slot 9. Types 29 and 39 are packed into slots 18 and 19.
TEST(QspSpeechCallbackTest, EachSetterFillsItsSlotAndUserData) {
  const SlotCase cases[] = {
      {&QspSpeechCallback::setOnConversationFailed, 0, 0},
      {&QspSpeechCallback::setOnConversationInitialized, 1, 1},
      {&QspSpeechCallback::setOnConversationStarted, 2, 2},
      {&QspSpeechCallback::setOnConversationCompleted, 3, 3},
      {&QspSpeechCallback::setOnInboundAudioStarted, 4, 4},
      {&QspSpeechCallback::setOnInboundAudioReceived, 5, 5},
      {&QspSpeechCallback::setOnInboundAudioCompleted, 6, 6},
      {&QspSpeechCallback::setOnOutboundAudioStarted, 7, 7},
      {&QspSpeechCallback::setOnOutboundAudioCompleted, 8, 8},
      {&QspSpeechCallback::setOnClientStateUpdated, 9, 10},
      {&QspSpeechCallback::setOnBinary, 10, 9},
      {&QspSpeechCallback::setOnRequestAccepted, 11, 11},
      {&QspSpeechCallback::setOnRequestDenied, 12, 12},
      {&QspSpeechCallback::setOnHumanSpeakingEnded, 13, 13},
      {&QspSpeechCallback::setOnRespondingStarted, 14, 14},
      {&QspSpeechCallback::setOnRespondingEnded, 15, 15},
      {&QspSpeechCallback::setOnHumanSpeakingDetail, 16, 16},
      {&QspSpeechCallback::setOnRespondingDetail, 17, 17},
      {&QspSpeechCallback::setOnOtherMessage, 18, 29},
      {&QspSpeechCallback::setOnNetworkStatus, 19, 39},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, so a handler left by an earlier setter cannot hide a wrong
    // slot.
    QspSpeechCallback cb;
    int user = 0;
    (cb.*c.setter)(&HandlerA, &user);
    for (int i = 0; i < QspSpeechCallback::kSlotCount; ++i) {
      // Also requires every other slot to stay null, which catches a setter that writes more than
      // its own.
      EXPECT_EQ(cb.slots[i], i == c.slot ? &HandlerA : nullptr) << "slot " << c.slot;
    }
    EXPECT_EQ(cb.userData.size(), 1u);
    EXPECT_EQ(cb.UserDataOf(c.type), &user);
    EXPECT_EQ(cb.HandlerOf(c.type), &HandlerA);
    EXPECT_EQ(QspSpeechCallback::SlotOfType(c.type), c.slot);
  }
}

// Registering again replaces both the handler and its user data. A null handler leaves the slot
// empty, yet the user data given with it is still stored.
TEST(QspSpeechCallbackTest, SecondRegistrationWinsAndNullKeepsUserData) {
  QspSpeechCallback cb;
  int a = 0, b = 0;
  cb.setOnBinary(&HandlerA, &a);
  cb.setOnBinary(&HandlerB, &b);
  EXPECT_EQ(cb.slots[10], &HandlerB);
  EXPECT_EQ(cb.UserDataOf(9), &b);
  cb.setOnRespondingDetail(nullptr, &a);
  EXPECT_EQ(cb.slots[17], nullptr);
  EXPECT_EQ(cb.UserDataOf(17), &a);
}

// These values sit just outside the known types 0 to 17, 29 and 39. They must give -1 and not an
// index into the slots.
TEST(QspSpeechCallbackTest, TypesWithoutSlot) {
  for (int t : {-1, 18, 28, 30, 38, 40}) {
    EXPECT_EQ(QspSpeechCallback::SlotOfType(t), -1) << t;
  }
}

}  // namespace
