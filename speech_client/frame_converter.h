#ifndef SPEECH_CLIENT_FRAME_CONVERTER_H_
#define SPEECH_CLIENT_FRAME_CONVERTER_H_

#include <string>

#include "speech_client/qsp_event.h"
#include "speech_client/transport/RequestMode.h"
#include "speech_client/transport/WebSocketFraming.h"

// Turns received WebSocket messages into service events: finds the message name where the
// protocol flavour keeps it, maps it (with its aliases) to an event type, and takes the
// status code, terminate flag and identifiers from the message. One converter per session,
// used on its receive thread only (not thread-safe).
class IWebSocketFrameResultConverter {
 public:
  // `encoding` "GBK" makes text events carry GBK; anything else leaves the text as received.
  IWebSocketFrameResultConverter(std::string encoding, util::RequestMode mode);
  virtual ~IWebSocketFrameResultConverter() = default;

  // A new event the caller deletes, or null (binary payload under 4 bytes, opcode neither
  // text nor binary). A text that is not a usable message throws util::ExceptionWithString:
  // 10000031 not JSON, 311 no header / no name / a member of the wrong type, 320 empty name.
  // In request mode 3 the type may be -1 (no event name found), which no slot accepts.
  virtual QspEvent* convertResult(util::WebsocketFrame& frame);
  // For a close record (type 8): a new "Stopped" completion event (type 3) carrying the
  // close code and reason; null for any other type. Never throws.
  virtual QspEvent* convertClosedResult(util::WebsocketFrame& frame);

  const std::string& getLastSessionId() const { return lastSessionId; }
  const std::string& getLastDialogId() const { return lastDialogId; }
  util::RequestMode getMode() const { return mode; }

 private:
  QspEvent* ConvertText(std::string text);

  std::string encoding;
  std::string lastSessionId;
  std::string lastDialogId;
  util::RequestMode mode;
};

// Event type of a "header"."name" (request modes 0-2; 29 for any other non-empty name) and of
// a "payload"."output"."event" (request mode 3). The name must not be empty.
int EventTypeOfHeaderName(const std::string& name);
int EventTypeOfOutputEvent(const std::string& name);

#endif  // SPEECH_CLIENT_FRAME_CONVERTER_H_
