/*
 * Converts between wire forms and plain values: a Base64 side-channel record, time texts turned
 * into cost figures, and the JSON of a credential request and its reply. Each function works only
 * on its arguments, so no state links one call to the next. The object VeritalkParseReplyObject
 * returns is what VeritalkReadCredentials and VeritalkMaskedReply take. Input that fails a
 * decoding check comes back as nullopt, 0 or -1, with no reason given.
 */
#include "Source/MultiModal/VeritalkWire.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "Source/Base/ORBFormatters.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/safe_text.h"

std::optional<VeritalkSeiRecord> VeritalkDecodeSei(const std::vector<uint8_t>& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  if (!orb_isValidUtf8(text)) return std::nullopt;
  // The decoder's own UTF-8 check on the result does not apply to a binary record, so the
  // record is decoded without it.
  std::optional<std::string> decoded = orb_base64DecodeBytes(text);
  // Sixteen bytes are 24 Base64 characters ending in "==". The exact size keeps both substr calls
  // below within bounds and full length.
  if (!decoded || decoded->size() != 16) return std::nullopt;
  VeritalkSeiRecord record;
  record.avatarState = int64(decoded->substr(0, 8));
  record.sequenceId = int64(decoded->substr(8, 8));
  return record;
}

int64_t VeritalkTimeTextToInt64(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return 0;
  // strtoll alone would skip leading spaces and stop quietly at a stray character, so every
  // character after the sign is checked first: "-12" passes, while " 12" and "12a" read as 0.
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return 0;
  }
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would turn a good number
  // into 0.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return 0;
  return static_cast<int64_t>(value);
}

namespace {

int64_t Figure(const std::optional<convjson::Value>& info, const char* later, const char* earlier) {
  if (!info || !info->isObject()) return -1;
  // A lookup on a const object yields a null value for a missing member and inserts nothing; the
  // isString test then catches it.
  const convjson::Value& a = (*info)[later];
  const convjson::Value& b = (*info)[earlier];
  if (!a.isString() || !b.isString()) return -1;
  int64_t out = 0;
  // "1500" and "1200" give 300. An unreadable text counts as 0 here, so "1500" and "abc" give
  // 1500, not -1.
  if (__builtin_sub_overflow(VeritalkTimeTextToInt64(a.asString()),
                             VeritalkTimeTextToInt64(b.asString()), &out)) {
    return -1;
  }
  return out;
}

}  // namespace

VeritalkTimingFigures VeritalkTimingFromCustomInfo(const std::optional<convjson::Value>& info) {
  VeritalkTimingFigures figures;
  // Neighbouring stages share a time: request 100, first token 400, first byte 550 and responding
  // 700 give 300, 150 and 150.
  figures.llmCost = Figure(info, "llmFirstTokenTime", "llmRequestTime");
  figures.ttsCost = Figure(info, "ttsFirstByteTime", "llmFirstTokenTime");
  figures.avatarCost = Figure(info, "respondingStartTime", "ttsFirstByteTime");
  return figures;
}

convjson::Value VeritalkCredentialBody(const std::string& model, const std::string& appId,
                                       const std::string& workSpaceId,
                                       const convjson::Value& parameters) {
  convjson::Value body(convjson::objectValue);
  body["model"] = model + "-rtc";
  body["task_group"] = "aigc";
  body["task"] = "multimodal-generation";
  body["function"] = "generation";
  convjson::Value input(convjson::objectValue);
  input["app_id"] = appId;
  input["workspace_id"] = workSpaceId;
  body["input"] = input;
  body["parameters"] = parameters;
  return body;
}

std::optional<convjson::Value> VeritalkParseReplyObject(const std::string& body) {
  convjson::Value root;
  if (!convsdk::json::ParseStrict(body, convsdk::json::StrictRoot::kFragmentsAllowed, &root)) {
    return std::nullopt;
  }
  // Scalars and arrays can get past the parser, so the object rule is enforced here.
  if (!root.isObject()) return std::nullopt;
  return root;
}

std::optional<VeritalkRtcCredentials> VeritalkReadCredentials(const convjson::Value& reply) {
  if (!reply.isObject()) return std::nullopt;
  const convjson::Value& output = reply["output"];
  if (!output.isObject()) return std::nullopt;
  const convjson::Value& appId = output["app_id"];
  const convjson::Value& channel = output["channel"];
  const convjson::Value& userId = output["user_id_client"];
  const convjson::Value& timestamp = output["timestamp"];
  const convjson::Value& token = output["token"];
  if (!appId.isString() || !channel.isString() || !userId.isString() || !token.isString()) {
    return std::nullopt;
  }
  // isInt64 accepts a double only when it holds an integer in range.
  if (!timestamp.isNumeric() || timestamp.isBool() || !timestamp.isInt64()) return std::nullopt;
  VeritalkRtcCredentials credentials;
  credentials.appId = appId.asString();
  credentials.channelId = channel.asString();
  credentials.userId = userId.asString();
  credentials.timestamp = timestamp.asInt64();
  credentials.token = token.asString();
  return credentials;
}

convjson::Value VeritalkMaskedReply(const convjson::Value& reply) {
  convjson::Value copy = reply;
  // The checks run outside in, since a member lookup on a text or number is an error in JsonCpp.
  if (copy.isObject() && copy["output"].isObject() && copy["output"]["token"].isString()) {
    copy["output"]["token"] = convsdk::MaskSecret(copy["output"]["token"].asString());
  }
  return copy;
}
