/*
 * Holds the settings of a request as nested value types and turns them into two JSON objects.
 * parameters() covers the stream, client, business and image sections through one helper per
 * section, while inputs() covers customInput. Optional fields that are unset leave no key behind,
 * whereas plain fields are written whenever their section exists. Each section can be built from a
 * list of optional arguments or by a builder function that edits the fresh object. Both JSON
 * methods build a new value from the current fields on each call, so later edits show up in the
 * next call only.
 */
#include "Source/MultiModal/MultiModalRequestParam.h"

#include <utility>

namespace {

using Keys = VeritalkApiKeywords;
using PassThroughParams = MultiModalRequestParam::PassThroughParams;

// Runs a builder on the starting value; an empty builder leaves it as it is.
template <typename T>
void Build(T* value, const std::function<void(T&)>& builder) {
  // Calling an empty std::function would throw, hence the test.
  if (builder) builder(*value);
}

// Returns a reference into the object, creating the member if it is missing. Callers therefore
// assign to it at once and call it only for keys that should appear.
convjson::Value& Member(convjson::Value* object, std::string_view key) { return (*object)[std::string(key)]; }

template <typename T>
void PutIfPresent(convjson::Value* object, std::string_view key, const std::optional<T>& value) {
  // An unset optional must not touch Member at all, since the lookup alone would add the key with
  // a null value.
  if (value) Member(object, key) = *value;
}

// Overload resolution prefers this non-template version for 64-bit integers. The cast names the
// JSON library's own integer type, so the assignment does not depend on which built-in type
// int64_t stands for.
void PutIfPresent(convjson::Value* object, std::string_view key, const std::optional<int64_t>& value) {
  if (value) Member(object, key) = static_cast<convjson::Int64>(*value);
}

// Pass-through entries come last and replace an own key of the same name whole.
void PutPassThrough(convjson::Value* object, const std::optional<PassThroughParams>& params) {
  if (!params) return;
  // Nothing is merged: in the client section, an entry under the device key discards the device
  // object built before it, uuid included.
  for (const auto& entry : *params) (*object)[entry.first] = entry.second;
}

// The type and audio format are written even if the caller never set them, carrying the member's
// initial value; only the mode can be missing from the result.
convjson::Value UpStreamObject(const MultiModalRequestParam::UpStream& up) {
  convjson::Value o(convjson::objectValue);
  Member(&o, Keys::upStreamType) = up.type;
  PutIfPresent(&o, Keys::upStreamMode, up.mode);
  Member(&o, Keys::upStreamAudioFormat) = up.audioFormat;
  // Has to stay the last write, otherwise the section's own fields would overwrite the caller's
  // entries.
  PutPassThrough(&o, up.passThroughParams);
  return o;
}

// Voice and sample rate disappear when unset, while the other four fields are sent each time, so
// the debug flag goes out even when it is false.
convjson::Value DownStreamObject(const MultiModalRequestParam::DownStream& down) {
  convjson::Value o(convjson::objectValue);
  PutIfPresent(&o, Keys::downStreamVoice, down.voice);
  PutIfPresent(&o, Keys::downStreamSampleRate, down.sampleRate);
  Member(&o, Keys::downStreamIntermediateText) = down.intermediateText;
  Member(&o, Keys::downStreamDebug) = down.debug;
  Member(&o, Keys::downStreamType) = down.type;
  Member(&o, Keys::downStreamAudioFormat) = down.audioFormat;
  PutPassThrough(&o, down.passThroughParams);
  return o;
}

// Nested parts are tested at two levels: an unset device leaves out the key, but a device without
// a uuid still produces an empty object under it. Network and location behave the same way.
convjson::Value ClientInfoObject(const MultiModalRequestParam::ClientInfo& info) {
  convjson::Value o(convjson::objectValue);
  PutIfPresent(&o, Keys::clientInfoUserId, info.userId);
  if (info.device) {
    convjson::Value device(convjson::objectValue);
    PutIfPresent(&device, Keys::clientInfoDeviceUuid, info.device->uuid);
    // The local object is finished before it is moved in and is not used afterwards.
    Member(&o, Keys::clientInfoDevice) = std::move(device);
  }
  if (info.network) {
    convjson::Value network(convjson::objectValue);
    PutIfPresent(&network, Keys::clientInfoNetworkIp, info.network->ip);
    Member(&o, Keys::clientInfoNetwork) = std::move(network);
  }
  if (info.location) {
    convjson::Value location(convjson::objectValue);
    PutIfPresent(&location, Keys::clientInfoLocationCityName, info.location->cityName);
    // Latitude and longitude are held as text, so they go out exactly as the caller wrote them,
    // with no rounding.
    PutIfPresent(&location, Keys::clientInfoLocationLatitude, info.location->latitude);
    PutIfPresent(&location, Keys::clientInfoLocationLongitude, info.location->longitude);
    Member(&o, Keys::clientInfoLocation) = std::move(location);
  }
  // `status` is carried in the value only.
  PutPassThrough(&o, info.passThroughParams);
  return o;
}

// The six fields are ready-made JSON values and are copied in whole. A field set to JSON null
// counts as present and is written as null, unlike an unset one, whose key is left out.
convjson::Value BizParamsObject(const MultiModalRequestParam::BizParams& biz) {
  convjson::Value o(convjson::objectValue);
  PutIfPresent(&o, Keys::bizParamsUserDefinedParams, biz.userDefinedParams);
  PutIfPresent(&o, Keys::bizParamsUserDefinedTokens, biz.userDefinedTokens);
  PutIfPresent(&o, Keys::bizParamsToolPrompts, biz.toolPrompts);
  PutIfPresent(&o, Keys::bizParamsVideos, biz.videos);
  PutIfPresent(&o, Keys::bizParamsUserQueryParams, biz.userQueryParams);
  PutIfPresent(&o, Keys::bizParamsUserPromptParams, biz.userPromptParams);
  PutPassThrough(&o, biz.passThroughParams);
  return o;
}

}  // namespace

MultiModalRequestParam::UpStream::UpStream() = default;

// Arguments for type and audioFormat may be nullopt although these members are always sent;
// nullopt then means "keep the initial value" rather than "leave out".
MultiModalRequestParam::UpStream::UpStream(std::optional<std::string> type_, std::optional<std::string> mode_,
                                           std::optional<std::string> audioFormat_,
                                           std::optional<PassThroughParams> passThroughParams_)
    : mode(std::move(mode_)), passThroughParams(std::move(passThroughParams_)) {
  if (type_) type = std::move(*type_);
  if (audioFormat_) audioFormat = std::move(*audioFormat_);
}

// The members already have their initial values when the builder runs, so it needs to set only
// what differs.
MultiModalRequestParam::UpStream::UpStream(const std::function<void(UpStream&)>& builder) { Build(this, builder); }

MultiModalRequestParam::DownStream::DownStream() = default;

// Four arguments, from intermediateText_ to audioFormat_, keep the member's initial value when
// nullopt. The rest store nullopt itself and so drop their key from the JSON.
MultiModalRequestParam::DownStream::DownStream(std::optional<std::string> voice_, std::optional<int64_t> sampleRate_,
                                               std::optional<std::string> intermediateText_,
                                               std::optional<bool> debug_, std::optional<std::string> type_,
                                               std::optional<std::string> audioFormat_,
                                               std::optional<PassThroughParams> passThroughParams_)
    : voice(std::move(voice_)), sampleRate(sampleRate_), passThroughParams(std::move(passThroughParams_)) {
  if (intermediateText_) intermediateText = std::move(*intermediateText_);
  // Tests whether a flag was given, not its value, so an explicit false is applied as well.
  if (debug_) debug = *debug_;
  if (type_) type = std::move(*type_);
  if (audioFormat_) audioFormat = std::move(*audioFormat_);
}

MultiModalRequestParam::DownStream::DownStream(const std::function<void(DownStream&)>& builder) {
  Build(this, builder);
}

MultiModalRequestParam::ClientInfo::Device::Device(std::optional<std::string> uuid_) : uuid(std::move(uuid_)) {}

MultiModalRequestParam::ClientInfo::Network::Network(std::optional<std::string> ip_) : ip(std::move(ip_)) {}

// The three arguments share one type, so a swapped city, latitude or longitude still compiles; the
// order matters.
MultiModalRequestParam::ClientInfo::Location::Location(std::optional<std::string> cityName_,
                                                       std::optional<std::string> latitude_,
                                                       std::optional<std::string> longitude_)
    : cityName(std::move(cityName_)), latitude(std::move(latitude_)), longitude(std::move(longitude_)) {}

MultiModalRequestParam::ClientInfo::ClientInfo() = default;

// Stores each argument as given, nullopt included, so a section built with no data serializes to
// an empty object.
MultiModalRequestParam::ClientInfo::ClientInfo(std::optional<std::string> userId_, std::optional<Device> device_,
                                               std::optional<Network> network_, std::optional<Location> location_,
                                               std::optional<convjson::Value> status_,
                                               std::optional<PassThroughParams> passThroughParams_)
    : userId(std::move(userId_)),
      device(std::move(device_)),
      network(std::move(network_)),
      location(std::move(location_)),
      status(std::move(status_)),
      passThroughParams(std::move(passThroughParams_)) {}

MultiModalRequestParam::ClientInfo::ClientInfo(const std::function<void(ClientInfo&)>& builder) {
  Build(this, builder);
}

// Takes no pass-through entries; they have to be assigned to the field afterwards or inside a
// builder. The prompt parameters come before the query parameters here, the reverse of the order
// in which they are written to JSON, and both have the same type, so a mix-up would compile.
MultiModalRequestParam::BizParams::BizParams(std::optional<convjson::Value> userDefinedParams_,
                                             std::optional<convjson::Value> userDefinedTokens_,
                                             std::optional<convjson::Value> toolPrompts_,
                                             std::optional<convjson::Value> videos_,
                                             std::optional<convjson::Value> userPromptParams_,
                                             std::optional<convjson::Value> userQueryParams_)
    : userDefinedParams(std::move(userDefinedParams_)),
      userDefinedTokens(std::move(userDefinedTokens_)),
      toolPrompts(std::move(toolPrompts_)),
      videos(std::move(videos_)),
      userPromptParams(std::move(userPromptParams_)),
      userQueryParams(std::move(userQueryParams_)) {}

// Delegates with six unset values first, so the object is fully constructed by the time the
// builder receives it.
MultiModalRequestParam::BizParams::BizParams(const std::function<void(BizParams&)>& builder)
    : BizParams(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt) {
  Build(this, builder);
}

MultiModalRequestParam::CustomInput::CustomInput() = default;

// All six arguments are optional strings, so only their position tells them apart. A nullopt
// directive keeps the member's initial value, because inputs() writes that field whenever
// customInput is set.
MultiModalRequestParam::CustomInput::CustomInput(std::optional<std::string> workspaceId_,
                                                 std::optional<std::string> appId_,
                                                 std::optional<std::string> directive_,
                                                 std::optional<std::string> dialogId_,
                                                 std::optional<std::string> text_, std::optional<std::string> type_)
    : workspaceId(std::move(workspaceId_)),
      appId(std::move(appId_)),
      dialogId(std::move(dialogId_)),
      text(std::move(text_)),
      type(std::move(type_)) {
  if (directive_) directive = std::move(*directive_);
}

MultiModalRequestParam::CustomInput::CustomInput(const std::function<void(CustomInput&)>& builder) {
  Build(this, builder);
}

MultiModalRequestParam::MultiModalRequestParam() = default;

// Sections are independent of each other: one left as nullopt is missing from the JSON altogether,
// while a default-constructed one still writes its plain fields.
MultiModalRequestParam::MultiModalRequestParam(std::optional<UpStream> upStream_,
                                               std::optional<DownStream> downStream_,
                                               std::optional<ClientInfo> clientInfo_,
                                               std::optional<BizParams> bizParams_,
                                               std::optional<CustomInput> customInput_,
                                               std::optional<std::vector<convjson::Value>> images_)
    : upStream(std::move(upStream_)),
      downStream(std::move(downStream_)),
      clientInfo(std::move(clientInfo_)),
      bizParams(std::move(bizParams_)),
      customInput(std::move(customInput_)),
      images(std::move(images_)) {}

// All sections start unset, so a builder must assign a section before it reaches into its fields.
MultiModalRequestParam::MultiModalRequestParam(const std::function<void(MultiModalRequestParam&)>& builder) {
  Build(this, builder);
}

// Leaves customInput out on purpose of the split: that section is returned by inputs() alone, so a
// full request needs both calls.
convjson::Value MultiModalRequestParam::parameters() const {
  convjson::Value top(convjson::objectValue);
  if (upStream) Member(&top, Keys::upStream) = UpStreamObject(*upStream);
  if (downStream) Member(&top, Keys::downStream) = DownStreamObject(*downStream);
  if (clientInfo) Member(&top, Keys::clientInfo) = ClientInfoObject(*clientInfo);
  if (bizParams) Member(&top, Keys::bizParams) = BizParamsObject(*bizParams);
  // An empty list is not the same as an unset one: it writes an empty array, while nullopt writes
  // no key. The order of the images is kept.
  if (images) {
    convjson::Value list(convjson::arrayValue);
    for (const convjson::Value& image : *images) list.append(image);
    Member(&top, Keys::images) = std::move(list);
  }
  return top;
}

convjson::Value MultiModalRequestParam::inputs() const {
  convjson::Value o(convjson::objectValue);
  // Without customInput the result is an empty object, not null, so callers can add members to it
  // directly.
  if (!customInput) return o;
  PutIfPresent(&o, Keys::text, customInput->text);
  PutIfPresent(&o, Keys::appId, customInput->appId);
  // The one unconditional key here; the other five appear only if they were set.
  Member(&o, Keys::directive) = customInput->directive;
  PutIfPresent(&o, Keys::dialogId, customInput->dialogId);
  PutIfPresent(&o, Keys::type, customInput->type);
  PutIfPresent(&o, Keys::workspaceId, customInput->workspaceId);
  return o;
}

// Resets customInput too, so afterwards both parameters() and inputs() return empty objects until
// a section is assigned again.
void MultiModalRequestParam::clearParameters() {
  upStream.reset();
  downStream.reset();
  clientInfo.reset();
  bizParams.reset();
  customInput.reset();
  images.reset();
}

// Unset and empty differ: a mode of nullopt is unequal to a mode of "", matching the JSON, where
// one leaves out the key and the other writes an empty string.
bool operator==(const MultiModalRequestParam::UpStream& a, const MultiModalRequestParam::UpStream& b) {
  return a.type == b.type && a.mode == b.mode && a.audioFormat == b.audioFormat &&
         a.passThroughParams == b.passThroughParams;
}

// Optionals compare equal when both are unset or both hold equal values. A new field has to be
// added here as well as in DownStreamObject, or a difference in it would go unnoticed.
bool operator==(const MultiModalRequestParam::DownStream& a, const MultiModalRequestParam::DownStream& b) {
  return a.voice == b.voice && a.sampleRate == b.sampleRate && a.intermediateText == b.intermediateText &&
         a.debug == b.debug && a.type == b.type && a.audioFormat == b.audioFormat &&
         a.passThroughParams == b.passThroughParams;
}

bool operator==(const MultiModalRequestParam::ClientInfo::Device& a,
                const MultiModalRequestParam::ClientInfo::Device& b) {
  return a.uuid == b.uuid;
}

bool operator==(const MultiModalRequestParam::ClientInfo::Network& a,
                const MultiModalRequestParam::ClientInfo::Network& b) {
  return a.ip == b.ip;
}

// Coordinates are compared as text, so "30.5" and "30.50" count as different places.
bool operator==(const MultiModalRequestParam::ClientInfo::Location& a,
                const MultiModalRequestParam::ClientInfo::Location& b) {
  return a.cityName == b.cityName && a.latitude == b.latitude && a.longitude == b.longitude;
}

// Includes status, which the JSON leaves out, so two unequal values can still serialize to the
// same client section.
bool operator==(const MultiModalRequestParam::ClientInfo& a, const MultiModalRequestParam::ClientInfo& b) {
  return a.userId == b.userId && a.device == b.device && a.network == b.network && a.location == b.location &&
         a.status == b.status && a.passThroughParams == b.passThroughParams;
}

// Compares the JSON fields by content. Pass-through entries that are unset and those that are set
// but empty are unequal here, though both add nothing to the output.
bool operator==(const MultiModalRequestParam::BizParams& a, const MultiModalRequestParam::BizParams& b) {
  return a.userDefinedParams == b.userDefinedParams && a.userDefinedTokens == b.userDefinedTokens &&
         a.toolPrompts == b.toolPrompts && a.videos == b.videos && a.userPromptParams == b.userPromptParams &&
         a.userQueryParams == b.userQueryParams && a.passThroughParams == b.passThroughParams;
}

bool operator==(const MultiModalRequestParam::CustomInput& a, const MultiModalRequestParam::CustomInput& b) {
  return a.workspaceId == b.workspaceId && a.appId == b.appId && a.directive == b.directive &&
         a.dialogId == b.dialogId && a.text == b.text && a.type == b.type;
}

// Builds on the section comparisons above and covers both halves of the request, customInput
// included. Images must match in number and order.
bool operator==(const MultiModalRequestParam& a, const MultiModalRequestParam& b) {
  return a.upStream == b.upStream && a.downStream == b.downStream && a.clientInfo == b.clientInfo &&
         a.bizParams == b.bizParams && a.customInput == b.customInput && a.images == b.images;
}
