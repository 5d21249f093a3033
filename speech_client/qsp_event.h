#ifndef SPEECH_CLIENT_QSP_EVENT_H_
#define SPEECH_CLIENT_QSP_EVENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "speech_client/transport/RequestMode.h"

// One value for everything the dialog service sends and every failure the client reports
// itself: the JSON text of a server message (or an error text) or the bytes of a binary
// frame, a status code, an event type and a terminate flag. Not thread-safe; each handler
// receives its own copy.
class QspEvent {
 public:
  enum EventType : int {
    kConversationFailed = 0,
    kConversationInitialized = 1,
    kConversationStarted = 2,
    kConversationCompleted = 3,
    kInboundAudioStarted = 4,
    kInboundAudioReceived = 5,
    kInboundAudioCompleted = 6,
    kOutboundAudioStarted = 7,
    kOutboundAudioCompleted = 8,
    kBinary = 9,
    kClientStateUpdated = 10,
    kRequestAccepted = 11,
    kRequestDenied = 12,
    kHumanSpeakingEnded = 13,
    kRespondingStarted = 14,
    kRespondingEnded = 15,
    kHumanSpeakingDetail = 16,
    kRespondingDetail = 17,
    kOtherMessage = 29,
    kNetworkStatus = 39,
  };

  QspEvent(std::string response, int status_code, EventType type);
  QspEvent(std::string response, int status_code, EventType type, bool terminate);
  QspEvent(std::vector<unsigned char> binary, int status_code, EventType type);
  // A copy of a binary event (type 9) carries only the bytes, any other only the text.
  QspEvent(const QspEvent& other);
  QspEvent& operator=(const QspEvent& other);
  // As the copy, but taking the text or bytes over: a long reply is not copied on its way.
  QspEvent(QspEvent&& other) noexcept;
  QspEvent& operator=(QspEvent&& other) noexcept;
  ~QspEvent() = default;

  // The status code in decimal, with a minus sign when negative.
  std::string getStausCode() const;
  int getMsgType() const { return static_cast<int>(msgType); }
  // The response for type 0, else "".
  std::string getErrorMessage() const;
  std::vector<unsigned char> getBinaryData() const { return binaryData; }
  std::string getResponse() const { return response; }
  bool getTerminate() const { return terminate; }
  int getErrorCode() const { return statusCode; }
  void setResponse(std::string text) { response = std::move(text); }

  bool terminate = false;
  int32_t statusCode = 0;
  std::string response;
  EventType msgType = kConversationFailed;
  std::vector<unsigned char> binaryData;
};

// The dialog actions the user can send (argument of the request's SendAction); the session
// picks the command of each.
enum ActionType : int {
  kSendHumanSpeech = 1,
  kStopHumanSpeech = 2,
  kCancelHumanSpeech = 3,
  kHumanRequestToSpeak = 4,
  kHumanListeningStarted = 5,
  kHumanListeningEnded = 6,
  kAvatarStateChanged = 7,
  kRequestToRespond = 8,
  kHeartBeat = 9,
  kSendCustomMessage = 10,
};

// Handler signature of the callback table: the event (valid during the call only) and the
// user data registered for its type.
typedef void (*QspEventHandler)(QspEvent*, void*);

// 20 handler slots, one per event type the client delivers, plus the user data of each
// type. Filled by the owner before connecting and only read afterwards; no lock. Does not own
// the handlers' user data.
class QspSpeechCallback {
 public:
  static constexpr int kSlotCount = 20;

  QspSpeechCallback();
  ~QspSpeechCallback() = default;

  void setOnConversationFailed(QspEventHandler fn, void* user);        // slot 0, type 0
  void setOnConversationInitialized(QspEventHandler fn, void* user);   // slot 1, type 1
  void setOnConversationStarted(QspEventHandler fn, void* user);       // slot 2, type 2
  void setOnConversationCompleted(QspEventHandler fn, void* user);     // slot 3, type 3
  void setOnInboundAudioStarted(QspEventHandler fn, void* user);       // slot 4, type 4
  void setOnInboundAudioReceived(QspEventHandler fn, void* user);      // slot 5, type 5
  void setOnInboundAudioCompleted(QspEventHandler fn, void* user);     // slot 6, type 6
  void setOnOutboundAudioStarted(QspEventHandler fn, void* user);      // slot 7, type 7
  void setOnOutboundAudioCompleted(QspEventHandler fn, void* user);    // slot 8, type 8
  void setOnClientStateUpdated(QspEventHandler fn, void* user);        // slot 9, type 10
  void setOnBinary(QspEventHandler fn, void* user);                    // slot 10, type 9
  void setOnRequestAccepted(QspEventHandler fn, void* user);           // slot 11, type 11
  void setOnRequestDenied(QspEventHandler fn, void* user);             // slot 12, type 12
  void setOnHumanSpeakingEnded(QspEventHandler fn, void* user);        // slot 13, type 13
  void setOnRespondingStarted(QspEventHandler fn, void* user);         // slot 14, type 14
  void setOnRespondingEnded(QspEventHandler fn, void* user);           // slot 15, type 15
  void setOnHumanSpeakingDetail(QspEventHandler fn, void* user);       // slot 16, type 16
  void setOnRespondingDetail(QspEventHandler fn, void* user);          // slot 17, type 17
  void setOnOtherMessage(QspEventHandler fn, void* user);              // slot 18, type 29
  void setOnNetworkStatus(QspEventHandler fn, void* user);             // slot 19, type 39

  // The slot of an event type, -1 for a type the table has no slot for.
  static int SlotOfType(int type);
  // The handler registered for `type` (null when none or the type has no slot).
  QspEventHandler HandlerOf(int type) const;
  // The user data recorded for `type`; null when none was recorded.
  void* UserDataOf(int type) const;

  QspEventHandler slots[kSlotCount];
  std::map<QspEvent::EventType, void*> userData;

 private:
  void Set(int slot, QspEvent::EventType type, QspEventHandler fn, void* user);
};

#endif  // SPEECH_CLIENT_QSP_EVENT_H_
