/*
 * Implements the event value that travels from the session to the handlers, and the table that
 * maps event types to those handlers. An event carries either text or bytes, and its type decides
 * which of the two survives a copy or move. The table keeps handlers by slot and user data by
 * event type, with one constant array linking the two numberings. A dispatcher looks up both by
 * type, and an unknown type yields null rather than an error.
 */
#include "speech_client/qsp_event.h"

#include <cstdlib>
#include <utility>

#include "convsdk/utils/text_utils.h"

QspEvent::QspEvent(std::string response_text, int status_code, EventType type)
    : statusCode(status_code), response(std::move(response_text)), msgType(type) {}

QspEvent::QspEvent(std::string response_text, int status_code, EventType type, bool term)
    : terminate(term), statusCode(status_code), response(std::move(response_text)), msgType(type) {}

// Pass kBinary as the type: copies and moves keep the bytes for that type only, and for any other
// type they carry the empty text instead.
QspEvent::QspEvent(std::vector<unsigned char> binary, int status_code, EventType type)
    : statusCode(status_code), msgType(type), binaryData(std::move(binary)) {}

// The members start from their in-class defaults and the assignment then fills them, which keeps
// the text-or-bytes rule in one place.
QspEvent::QspEvent(const QspEvent& other) { *this = other; }

QspEvent& QspEvent::operator=(const QspEvent& other) {
  if (this == &other) return *this;
  statusCode = other.statusCode;
  if (other.msgType == kBinary) {
    // The target may have held a text event before; clearing it keeps old text from showing up
    // beside the new bytes.
    response.clear();
    binaryData = other.binaryData;
  } else {
    response = other.response;
    binaryData.clear();
  }
  terminate = other.terminate;
  msgType = other.msgType;
  return *this;
}

QspEvent::QspEvent(QspEvent&& other) noexcept { *this = std::move(other); }

// Only the payload leaves the source; its status code, type and terminate flag stay readable
// afterwards.
QspEvent& QspEvent::operator=(QspEvent&& other) noexcept {
  // Without this check a self-move would clear one payload and move the other onto itself, leaving
  // its content unspecified.
  if (this == &other) return *this;
  statusCode = other.statusCode;
  if (other.msgType == kBinary) {
    response.clear();
    binaryData = std::move(other.binaryData);
  } else {
    response = std::move(other.response);
    binaryData.clear();
  }
  terminate = other.terminate;
  msgType = other.msgType;
  return *this;
}

std::string QspEvent::getStausCode() const { return convsdk::TextUtils::to_string(statusCode); }

// Text of any other type is a server message or notice, not an error, so it is withheld here and
// read through getResponse.
std::string QspEvent::getErrorMessage() const {
  return msgType == kConversationFailed ? response : std::string();
}

namespace {

// Event type of each slot, in slot order; slots 9 and 10 are deliberately not in type order.
constexpr QspEvent::EventType kSlotTypes[QspSpeechCallback::kSlotCount] = {
    QspEvent::kConversationFailed,      QspEvent::kConversationInitialized,
    QspEvent::kConversationStarted,     QspEvent::kConversationCompleted,
    QspEvent::kInboundAudioStarted,     QspEvent::kInboundAudioReceived,
    QspEvent::kInboundAudioCompleted,   QspEvent::kOutboundAudioStarted,
    QspEvent::kOutboundAudioCompleted,  QspEvent::kClientStateUpdated,
    QspEvent::kBinary,                  QspEvent::kRequestAccepted,
    QspEvent::kRequestDenied,           QspEvent::kHumanSpeakingEnded,
    QspEvent::kRespondingStarted,       QspEvent::kRespondingEnded,
    QspEvent::kHumanSpeakingDetail,     QspEvent::kRespondingDetail,
    QspEvent::kOtherMessage,            QspEvent::kNetworkStatus,
};

}  // namespace

QspSpeechCallback::QspSpeechCallback() {
  // The array has no initialiser of its own; without this loop an unset slot would hold an
  // indeterminate pointer, which HandlerOf would return as a handler.
  for (auto& s : slots) s = nullptr;
}

// Setting a slot again replaces both handler and user data. A null handler unregisters the slot
// but still records the user value. The slot is not range-checked, so callers must pass 0 to 19.
void QspSpeechCallback::Set(int slot, QspEvent::EventType type, QspEventHandler fn, void* user) {
  slots[slot] = fn;
  userData[type] = user;
}

// Each setter uses its slot number twice, for the handler's place and for the type's row in
// kSlotTypes; the two must match, or the user data would be filed under another event's type.
void QspSpeechCallback::setOnConversationFailed(QspEventHandler fn, void* user) { Set(0, kSlotTypes[0], fn, user); }
void QspSpeechCallback::setOnConversationInitialized(QspEventHandler fn, void* user) { Set(1, kSlotTypes[1], fn, user); }
void QspSpeechCallback::setOnConversationStarted(QspEventHandler fn, void* user) { Set(2, kSlotTypes[2], fn, user); }
void QspSpeechCallback::setOnConversationCompleted(QspEventHandler fn, void* user) { Set(3, kSlotTypes[3], fn, user); }
void QspSpeechCallback::setOnInboundAudioStarted(QspEventHandler fn, void* user) { Set(4, kSlotTypes[4], fn, user); }
void QspSpeechCallback::setOnInboundAudioReceived(QspEventHandler fn, void* user) { Set(5, kSlotTypes[5], fn, user); }
void QspSpeechCallback::setOnInboundAudioCompleted(QspEventHandler fn, void* user) { Set(6, kSlotTypes[6], fn, user); }
void QspSpeechCallback::setOnOutboundAudioStarted(QspEventHandler fn, void* user) { Set(7, kSlotTypes[7], fn, user); }
void QspSpeechCallback::setOnOutboundAudioCompleted(QspEventHandler fn, void* user) { Set(8, kSlotTypes[8], fn, user); }
// The numberings cross here: this handler goes to slots[9] but its user data to type 10, while
// setOnBinary uses slots[10] and type 9.
void QspSpeechCallback::setOnClientStateUpdated(QspEventHandler fn, void* user) { Set(9, kSlotTypes[9], fn, user); }
void QspSpeechCallback::setOnBinary(QspEventHandler fn, void* user) { Set(10, kSlotTypes[10], fn, user); }
void QspSpeechCallback::setOnRequestAccepted(QspEventHandler fn, void* user) { Set(11, kSlotTypes[11], fn, user); }
void QspSpeechCallback::setOnRequestDenied(QspEventHandler fn, void* user) { Set(12, kSlotTypes[12], fn, user); }
void QspSpeechCallback::setOnHumanSpeakingEnded(QspEventHandler fn, void* user) { Set(13, kSlotTypes[13], fn, user); }
void QspSpeechCallback::setOnRespondingStarted(QspEventHandler fn, void* user) { Set(14, kSlotTypes[14], fn, user); }
void QspSpeechCallback::setOnRespondingEnded(QspEventHandler fn, void* user) { Set(15, kSlotTypes[15], fn, user); }
void QspSpeechCallback::setOnHumanSpeakingDetail(QspEventHandler fn, void* user) { Set(16, kSlotTypes[16], fn, user); }
void QspSpeechCallback::setOnRespondingDetail(QspEventHandler fn, void* user) { Set(17, kSlotTypes[17], fn, user); }
void QspSpeechCallback::setOnOtherMessage(QspEventHandler fn, void* user) { Set(18, kSlotTypes[18], fn, user); }
void QspSpeechCallback::setOnNetworkStatus(QspEventHandler fn, void* user) { Set(19, kSlotTypes[19], fn, user); }

// Searches the table because types and slots do not line up: type 10 gives slot 9, type 39 gives
// slot 19, and type 20, which has no row, gives -1.
int QspSpeechCallback::SlotOfType(int type) {
  for (int i = 0; i < kSlotCount; ++i) {
    if (kSlotTypes[i] == type) return i;
  }
  return -1;
}

QspEventHandler QspSpeechCallback::HandlerOf(int type) const {
  int slot = SlotOfType(type);
  // The -1 of an unknown type must not reach the array as an index.
  return slot < 0 ? nullptr : slots[slot];
}

void* QspSpeechCallback::UserDataOf(int type) const {
  // Uses find, since operator[] would insert an entry for a missing type and so change a map that
  // is meant to be only read after connecting.
  auto it = userData.find(static_cast<QspEvent::EventType>(type));
  return it == userData.end() ? nullptr : it->second;
}
