#ifndef SOURCE_MULTIMODAL_OLERROR_H_
#define SOURCE_MULTIMODAL_OLERROR_H_

#include <cstdint>
#include <optional>
#include <string>

#include "convsdk/utils/veritalk_export.h"

// The one error value of the dialog API. It reaches the host through start's completion and
// the error callback, never as an exception. Hosts tell errors apart by `key` (area, point and
// name, e.g. "RTC.AuthFailed", "VoiceChat.40030000"); `message` is for people: for the
// engine's errors ("VoiceChat.<code>") the code's name and the cause in words, e.g.
// "Connect failed (54 UnsupportedMode): the connect configuration has no "apikey" (the API
// key)" or "service error 44: no quota", never the protocol's JSON. A plain value: copies are
// independent, any thread may make and read them.
class VERITALK_EXPORT OLError {
 public:
  OLError(std::string key, std::optional<std::string> message);

  const std::string& key() const { return key_; }
  const std::optional<std::string>& message() const { return message_; }
  // The engine's code of a "VoiceChat.<code>" key (absent for other keys), to pass to
  // convsdk::GetConvResultCodeText (convsdk/engine/conv_codes.h) for the code's name.
  std::optional<int32_t> voiceChatCode() const;

  // The fixed errors, each a copy of a value made once on first use (thread-safe).
  static OLError premissionFailed();   // "PremissionFailed": recording permission refused
  static OLError authFailed();         // "RTC.AuthFailed": the RTC credential request failed
  static OLError joinChannelFailed();  // "RTC.JoinChannelFailed"
  static OLError voiceChatFailed();    // "VoiceChat.ConversationFailed": the engine did not connect

 private:
  std::string key_;
  std::optional<std::string> message_;
};

// Same key and same message (both absent counts as the same).
VERITALK_EXPORT bool operator==(const OLError& a, const OLError& b);
VERITALK_EXPORT bool operator!=(const OLError& a, const OLError& b);

#endif  // SOURCE_MULTIMODAL_OLERROR_H_
