#ifndef SOURCE_MULTIMODAL_VERITALKWIRE_H_
#define SOURCE_MULTIMODAL_VERITALKWIRE_H_

// Internal: the pure parts of the dialog class, apart so they can be tested and fuzzed alone:
// the avatar-state side-channel record, the response timing figures and the RTC credential
// request and reply. No state, no threads; any thread.

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace convjson = Json;

// The 16-byte avatar-state record carried with the video.
struct VeritalkSeiRecord {
  int64_t avatarState = 0;
  int64_t sequenceId = 0;
};

// The message bytes must be UTF-8 text holding strict Base64 (standard alphabet, "=" padding,
// no line breaks) of exactly 16 bytes: the avatar state and the sequence id, each a
// little-endian signed 64-bit integer. nullopt for anything else.
std::optional<VeritalkSeiRecord> VeritalkDecodeSei(const std::vector<uint8_t>& bytes);

// The figures of a finished response from the "customInfo" object's time texts:
// first minus second of ("llmFirstTokenTime", "llmRequestTime"), ("ttsFirstByteTime",
// "llmFirstTokenTime"), ("respondingStartTime", "ttsFirstByteTime"). A figure is -1 when the
// object is absent or one of its members is missing or not a text, and also when the
// difference overflows; a text that is not an optional sign followed by decimal digits within
// the 64-bit range reads as 0.
struct VeritalkTimingFigures {
  int64_t llmCost = -1;
  int64_t ttsCost = -1;
  int64_t avatarCost = -1;
};
VeritalkTimingFigures VeritalkTimingFromCustomInfo(const std::optional<convjson::Value>& info);
// The decimal reading of a time text, 0 when it is not one.
int64_t VeritalkTimeTextToInt64(const std::string& text);

// RTC channel credentials as the credential reply gives them (the nonce is always empty).
struct VeritalkRtcCredentials {
  std::string appId;
  std::string channelId;
  std::string userId;
  std::string nonce;
  int64_t timestamp = 0;
  std::string token;  // secret
};

// The credential request's body object: "model" (model + "-rtc"), "task_group", "task",
// "function", "input" {"app_id", "workspace_id"} and "parameters".
convjson::Value VeritalkCredentialBody(const std::string& model, const std::string& appId,
                                       const std::string& workSpaceId,
                                       const convjson::Value& parameters);

// Parses a reply body: JSON (bare scalars allowed) whose top level is an object. nullopt when
// it is not.
std::optional<convjson::Value> VeritalkParseReplyObject(const std::string& body);
// The five credentials from the reply object's "output": "app_id", "channel",
// "user_id_client" and "token" texts, "timestamp" an integer in the signed 64-bit range.
// nullopt when "output" is not an object or any member is missing or of another type.
std::optional<VeritalkRtcCredentials> VeritalkReadCredentials(const convjson::Value& reply);
// A copy of the reply object with "output"."token" masked, for dumps and log lines.
convjson::Value VeritalkMaskedReply(const convjson::Value& reply);

#endif  // SOURCE_MULTIMODAL_VERITALKWIRE_H_
