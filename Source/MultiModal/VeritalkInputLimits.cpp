/*
 * Decides whether the inputs of a dialog start may go further and words the refusal when one may
 * not. Short strings are measured one by one against their own byte limits, then the request's
 * fields are walked in a fixed order against one shared budget. Checking stops at the first
 * refusal, so the order of the statements decides which input is named when several are bad. An
 * empty optional means accepted at each level of the call chain. No state survives a call, because
 * the budget belongs to a walk object made for a single request.
 */
#include "Source/MultiModal/VeritalkInputLimits.h"

#include <cstddef>
#include <map>
#include <vector>

#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/text_utils.h"
#include "speech_client/websocket_url.h"

namespace {

namespace limits = convsdk::limits;

// The size test comes first, so an oversized text is never scanned for UTF-8. The limit itself is
// allowed: with a max of 4096, a text of 4096 bytes passes the size test and one of 4097 is
// refused. Sizes are bytes, not characters.
std::optional<std::string> TextRefusal(const char* name, const std::string& text, size_t max) {
  if (text.size() > max) {
    return std::string(name) + " refused: " + std::to_string(text.size()) +
           " bytes, more than the limit of " + std::to_string(max);
  }
  // JSON carries it to the engine and the service: it must be UTF-8.
  if (!convsdk::TextUtils::IsValidUtf8(text)) {
    return std::string(name) + " refused: text that is not UTF-8";
  }
  return std::nullopt;
}

// An optional without a value counts as accepted; one that holds a text gets the same checks as a
// plain string.
std::optional<std::string> TextRefusal(const char* name, const std::optional<std::string>& text,
                                       size_t max) {
  return text ? TextRefusal(name, *text, max) : std::nullopt;
}

// Every JSON value and text of the request shares one budget: the request as a whole is what
// reaches the connect configuration and the Start command.
class RequestWalk {
 public:
  // The budget goes in by pointer so that the walk can draw it down across fields. The bounds test
  // must stay ahead of IsWritable, which then only sees values whose depth and size were accepted.
  std::optional<std::string> Value(const char* name, const convjson::Value& value) {
    std::string why;
    if (!convsdk::json::WithinBounds(value, limits::kMaxJsonDepth, &budget_, &why)) {
      return Refusal(name, why);
    }
    // This refusal leaves out the size and depth limits, since neither was the cause.
    if (!convsdk::json::IsWritable(value, &why)) return std::string(name) + " refused: " + why;
    return std::nullopt;
  }
  std::optional<std::string> Value(const char* name, const std::optional<convjson::Value>& value) {
    return value ? Value(name, *value) : std::nullopt;
  }
  // Keys are charged to the budget as well as values, so a map of many long keys with tiny values
  // can still be refused. The refusal carries the name of the map, not the key at fault.
  std::optional<std::string> Map(const char* name,
                                 const std::optional<MultiModalRequestParam::PassThroughParams>& map) {
    if (!map) return std::nullopt;
    for (const auto& [key, value] : *map) {
      if (auto refused = Text(name, key)) return refused;
      if (auto refused = Value(name, value)) return refused;
    }
    return std::nullopt;
  }
  // The comparison must precede the subtraction: budget_ is unsigned and would wrap to a huge
  // value if a larger size were taken from it. With 10 bytes left, a 10-byte text fits and leaves
  // 0; after that a 1-byte text is refused while an empty one still fits.
  std::optional<std::string> Text(const char* name, const std::string& text) {
    if (text.size() > budget_) return Refusal(name, "larger than its limit");
    budget_ -= text.size();
    if (!convsdk::TextUtils::IsValidUtf8(text)) {
      return std::string(name) + " refused: text that is not UTF-8";
    }
    return std::nullopt;
  }
  std::optional<std::string> Text(const char* name, const std::optional<std::string>& text) {
    return text ? Text(name, *text) : std::nullopt;
  }

 private:
  // The byte figure is the limit for the whole request, not what remained when the field was
  // reached, so even a very short field can be refused with it once earlier fields have used up
  // the budget.
  static std::string Refusal(const char* name, const std::string& why) {
    return std::string(name) + " refused: " + why + " (request parameters: at most " +
           std::to_string(limits::kMaxPassThroughBytes) + " bytes, nesting at most " +
           std::to_string(limits::kMaxJsonDepth) + ")";
  }

  size_t budget_ = limits::kMaxPassThroughBytes;
};

// Fields draw on the budget in the order written here, so the one named in a size refusal is where
// the budget ran out, not necessarily the largest. Groups without a value are skipped and cost
// nothing.
std::optional<std::string> ParamsRefusal(const MultiModalRequestParam& p) {
  RequestWalk walk;
  std::optional<std::string> refused;
  // Keeps the first refusal and returns true while there is none, so a false result means the
  // caller must return at once.
  auto first = [&refused](std::optional<std::string> r) {
    if (!refused && r) refused = std::move(r);
    return !refused;
  };
  if (p.upStream) {
    if (!first(walk.Text("upStream.type", p.upStream->type))) return refused;
    if (!first(walk.Text("upStream.mode", p.upStream->mode))) return refused;
    if (!first(walk.Text("upStream.audioFormat", p.upStream->audioFormat))) return refused;
    if (!first(walk.Map("upStream.passThroughParams", p.upStream->passThroughParams))) return refused;
  }
  if (p.downStream) {
    if (!first(walk.Text("downStream.voice", p.downStream->voice))) return refused;
    if (!first(walk.Text("downStream.intermediateText", p.downStream->intermediateText))) return refused;
    if (!first(walk.Text("downStream.type", p.downStream->type))) return refused;
    if (!first(walk.Text("downStream.audioFormat", p.downStream->audioFormat))) return refused;
    if (!first(walk.Map("downStream.passThroughParams", p.downStream->passThroughParams))) return refused;
  }
  if (p.clientInfo) {
    const auto& c = *p.clientInfo;
    if (!first(walk.Text("clientInfo.userId", c.userId))) return refused;
    // The test on the optional comes first because the arguments dereference it; a missing device
    // skips the check.
    if (c.device && !first(walk.Text("clientInfo.device.uuid", c.device->uuid))) return refused;
    if (c.network && !first(walk.Text("clientInfo.network.ip", c.network->ip))) return refused;
    if (c.location) {
      if (!first(walk.Text("clientInfo.location.cityName", c.location->cityName))) return refused;
      if (!first(walk.Text("clientInfo.location.latitude", c.location->latitude))) return refused;
      if (!first(walk.Text("clientInfo.location.longitude", c.location->longitude))) return refused;
    }
    if (!first(walk.Value("clientInfo.status", c.status))) return refused;
    if (!first(walk.Map("clientInfo.passThroughParams", c.passThroughParams))) return refused;
  }
  if (p.bizParams) {
    const auto& b = *p.bizParams;
    if (!first(walk.Value("bizParams.userDefinedParams", b.userDefinedParams))) return refused;
    if (!first(walk.Value("bizParams.userDefinedTokens", b.userDefinedTokens))) return refused;
    if (!first(walk.Value("bizParams.toolPrompts", b.toolPrompts))) return refused;
    if (!first(walk.Value("bizParams.videos", b.videos))) return refused;
    if (!first(walk.Value("bizParams.userPromptParams", b.userPromptParams))) return refused;
    if (!first(walk.Value("bizParams.userQueryParams", b.userQueryParams))) return refused;
    if (!first(walk.Map("bizParams.passThroughParams", b.passThroughParams))) return refused;
  }
  if (p.customInput) {
    const auto& c = *p.customInput;
    // These three identifiers are held to their own limit and take nothing from the shared budget,
    // unlike the texts after them.
    if (!first(TextRefusal("customInput.workspaceId", c.workspaceId, limits::kMaxIdentifierBytes))) return refused;
    if (!first(TextRefusal("customInput.appId", c.appId, limits::kMaxIdentifierBytes))) return refused;
    if (!first(TextRefusal("customInput.dialogId", c.dialogId, limits::kMaxIdentifierBytes))) return refused;
    if (!first(walk.Text("customInput.directive", c.directive))) return refused;
    if (!first(walk.Text("customInput.text", c.text))) return refused;
    if (!first(walk.Text("customInput.type", c.type))) return refused;
  }
  if (p.images) {
    // All images share the remaining budget and the same name, so a refusal does not tell which
    // element caused it.
    for (const convjson::Value& image : *p.images) {
      if (!first(walk.Value("images", image))) return refused;
    }
  }
  return std::nullopt;
}

}  // namespace

// A null pointer in the inputs means that the input is not checked. The pointers are only
// borrowed, so the caller's objects must live until this returns. The optional inputs have two
// levels: a null pointer and an optional without a value both pass.
std::optional<std::string> VeritalkStartRefusal(const VeritalkStartInputs& in) {
  if (in.apiKey) {
    if (auto r = TextRefusal("apiKey", *in.apiKey, limits::kMaxApiKeyBytes)) return r;
  }
  if (in.url) {
    if (auto r = TextRefusal("url", *in.url, limits::kMaxUrlBytes)) return r;
    // The size check has already bounded the text before it is parsed. A missing or empty url is
    // not refused here, and without webSocketChain the url gets only the size and UTF-8 checks.
    if (in.webSocketChain && *in.url && !(*in.url)->empty()) {
      // Its text names the url already ("the url is refused: ...", "the url is ws:// ...").
      if (auto r = util::ServiceUrlRefusal(**in.url)) return r;
    }
  }
  if (in.workSpaceId) {
    if (auto r = TextRefusal("workSpaceId", *in.workSpaceId, limits::kMaxIdentifierBytes)) return r;
  }
  if (in.appId) {
    if (auto r = TextRefusal("appId", *in.appId, limits::kMaxIdentifierBytes)) return r;
  }
  if (in.dialogId) {
    if (auto r = TextRefusal("dialogId", *in.dialogId, limits::kMaxIdentifierBytes)) return r;
  }
  if (in.taskId) {
    if (auto r = TextRefusal("taskId", *in.taskId, limits::kMaxIdentifierBytes)) return r;
  }
  if (in.model) {
    if (auto r = TextRefusal("model", *in.model, limits::kMaxIdentifierBytes)) return r;
  }
  if (in.params) return ParamsRefusal(*in.params);
  return std::nullopt;
}
