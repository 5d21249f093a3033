/*
 * Implements the dialog API's error value: a key for programs and an optional message for people.
 * The fixed errors are built on first use and handed out as copies, so a caller can change or keep
 * its own freely. A numeric engine code travels inside the key's text and is parsed back out on
 * request, and equality looks at both key and message.
 */
#include "Source/MultiModal/OLError.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

OLError::OLError(std::string key, std::optional<std::string> message)
    : key_(std::move(key)), message_(std::move(message)) {}

// "VoiceChat.40030000" gives 40030000. "VoiceChat.ConversationFailed" shares the prefix but has no
// digits after it, so it gives nothing, as does a bare "VoiceChat.".
std::optional<int32_t> OLError::voiceChatCode() const {
  static const std::string kArea = "VoiceChat.";
  if (key_.compare(0, kArea.size(), kArea) != 0 || key_.size() == kArea.size()) return std::nullopt;
  const char* digits = key_.c_str() + kArea.size();
  // strtoll reports overflow through errno and never resets it, so a value left by an earlier call
  // would otherwise look like a failure.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(digits, &end, 10);
  // The whole rest of the key must be the number: "54x" stops before the terminator and is
  // rejected. The range check comes before the cast because long long holds values that int32_t
  // cannot.
  if (errno != 0 || end == digits || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// Messages are UTF-8 Chinese, written as bytes so the source's encoding cannot change them.
// The values are never destroyed: a completion still running on a service thread at exit may
// copy one after static destructors began.
OLError OLError::premissionFailed() {
  // "获取录音录像权限失败"
  static const auto* const kValue = new OLError("PremissionFailed",
                                                std::string("\xe8\x8e\xb7\xe5\x8f\x96\xe5\xbd\x95\xe9\x9f\xb3\xe5\xbd\x95\xe5\x83\x8f"
                                                            "\xe6\x9d\x83\xe9\x99\x90\xe5\xa4\xb1\xe8\xb4\xa5"));
  return *kValue;
}

OLError OLError::authFailed() {
  // "鉴权失败"
  static const auto* const kValue =
      new OLError("RTC.AuthFailed", std::string("\xe9\x89\xb4\xe6\x9d\x83\xe5\xa4\xb1\xe8\xb4\xa5"));
  return *kValue;
}

OLError OLError::joinChannelFailed() {
  // "加入RTCChannel失败"
  static const auto* const kValue = new OLError("RTC.JoinChannelFailed",
                                                std::string("\xe5\x8a\xa0\xe5\x85\xa5RTCChannel\xe5\xa4\xb1\xe8\xb4\xa5"));
  return *kValue;
}

OLError OLError::voiceChatFailed() {
  // "VoiceChat服务失败"
  static const auto* const kValue = new OLError("VoiceChat.ConversationFailed",
                                                std::string("VoiceChat\xe6\x9c\x8d\xe5\x8a\xa1\xe5\xa4\xb1\xe8\xb4\xa5"));
  return *kValue;
}

// Comparing the optionals also tells an absent message from an empty one.
bool operator==(const OLError& a, const OLError& b) { return a.key() == b.key() && a.message() == b.message(); }
bool operator!=(const OLError& a, const OLError& b) { return !(a == b); }
