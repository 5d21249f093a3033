#ifndef SOURCE_MULTIMODAL_MULTIMODALREQUESTPARAM_H_
#define SOURCE_MULTIMODAL_MULTIMODALREQUESTPARAM_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/VeritalkApiKeywords.h"
#include "convsdk/utils/veritalk_export.h"

namespace convjson = Json;

// The request side of a dialog as the host describes it: what goes up to the service, what
// comes back, who and where the client is, business parameters, a custom input and images.
// The dialog class reads `upStream->type`, and sends `parameters()` with the RTC credential
// request and merges it into the engine's connect configuration.
//
// Every record is a plain value: all members public, copies independent, no locks. Nothing is
// validated: any text, integer or JSON value is accepted and written unchanged; whether it
// serialises is for the writer of the JSON text to find out.
//
// Constructors: a parameter with a default takes it when given as std::nullopt (for
// `UpStream::type` "AudioOnly", for instance); an optional member given as std::nullopt is
// absent. A builder constructor starts from the no-argument value (for BizParams: every
// member absent), calls `builder` once with that value and becomes what the builder left.
struct VERITALK_EXPORT MultiModalRequestParam {
  // Text keys to JSON values, copied into their object by `parameters()` after the object's
  // own keys, so a pass-through entry replaces an own member of the same name whole.
  using PassThroughParams = std::map<std::string, convjson::Value>;

  // What the client sends up to the service.
  struct UpStream {
    UpStream();
    // `type` defaults to "AudioOnly", `audioFormat` to VeritalkApiKeywords::audioFormatPCM.
    UpStream(std::optional<std::string> type, std::optional<std::string> mode, std::optional<std::string> audioFormat,
             std::optional<PassThroughParams> passThroughParams);
    explicit UpStream(const std::function<void(UpStream&)>& builder);

    std::string type{"AudioOnly"};
    std::optional<std::string> mode;
    std::string audioFormat{VeritalkApiKeywords::audioFormatPCM};
    std::optional<PassThroughParams> passThroughParams;
  };

  // What the service sends back.
  struct DownStream {
    DownStream();
    // `intermediateText` defaults to "transcript", `debug` to false, `type` to "Audio",
    // `audioFormat` to VeritalkApiKeywords::audioFormatPCM.
    DownStream(std::optional<std::string> voice, std::optional<int64_t> sampleRate,
               std::optional<std::string> intermediateText, std::optional<bool> debug, std::optional<std::string> type,
               std::optional<std::string> audioFormat, std::optional<PassThroughParams> passThroughParams);
    explicit DownStream(const std::function<void(DownStream&)>& builder);

    std::optional<std::string> voice;
    std::optional<int64_t> sampleRate;  // Hz
    std::string intermediateText{"transcript"};
    bool debug = false;
    std::string type{"Audio"};
    std::string audioFormat{VeritalkApiKeywords::audioFormatPCM};
    std::optional<PassThroughParams> passThroughParams;
  };

  // Who and where the client is.
  struct ClientInfo {
    struct Device {
      explicit Device(std::optional<std::string> uuid);
      std::optional<std::string> uuid;
    };
    struct Network {
      explicit Network(std::optional<std::string> ip);
      std::optional<std::string> ip;
    };
    struct Location {
      Location(std::optional<std::string> cityName, std::optional<std::string> latitude,
               std::optional<std::string> longitude);
      std::optional<std::string> cityName;
      std::optional<std::string> latitude;   // a text, not a number
      std::optional<std::string> longitude;  // a text, not a number
    };

    ClientInfo();
    ClientInfo(std::optional<std::string> userId, std::optional<Device> device, std::optional<Network> network,
               std::optional<Location> location, std::optional<convjson::Value> status,
               std::optional<PassThroughParams> passThroughParams);
    explicit ClientInfo(const std::function<void(ClientInfo&)>& builder);

    std::optional<std::string> userId;
    std::optional<Device> device;
    std::optional<Network> network;
    std::optional<Location> location;
    std::optional<convjson::Value> status;  // carried, but written nowhere
    std::optional<PassThroughParams> passThroughParams;
  };

  // Free-form business parameters, each written unchanged.
  struct BizParams {
    // `passThroughParams` starts absent; set it as a member.
    BizParams(std::optional<convjson::Value> userDefinedParams, std::optional<convjson::Value> userDefinedTokens,
              std::optional<convjson::Value> toolPrompts, std::optional<convjson::Value> videos,
              std::optional<convjson::Value> userPromptParams, std::optional<convjson::Value> userQueryParams);
    explicit BizParams(const std::function<void(BizParams&)>& builder);

    std::optional<convjson::Value> userDefinedParams;
    std::optional<convjson::Value> userDefinedTokens;
    std::optional<convjson::Value> toolPrompts;
    std::optional<convjson::Value> videos;
    std::optional<convjson::Value> userPromptParams;
    std::optional<convjson::Value> userQueryParams;
    std::optional<PassThroughParams> passThroughParams;
  };

  struct CustomInput {
    CustomInput();
    // `directive` defaults to "Start".
    CustomInput(std::optional<std::string> workspaceId, std::optional<std::string> appId,
                std::optional<std::string> directive, std::optional<std::string> dialogId,
                std::optional<std::string> text, std::optional<std::string> type);
    explicit CustomInput(const std::function<void(CustomInput&)>& builder);

    std::optional<std::string> workspaceId;
    std::optional<std::string> appId;
    std::string directive{"Start"};
    std::optional<std::string> dialogId;
    std::optional<std::string> text;
    std::optional<std::string> type;
  };

  MultiModalRequestParam();
  MultiModalRequestParam(std::optional<UpStream> upStream, std::optional<DownStream> downStream,
                         std::optional<ClientInfo> clientInfo, std::optional<BizParams> bizParams,
                         std::optional<CustomInput> customInput, std::optional<std::vector<convjson::Value>> images);
  explicit MultiModalRequestParam(const std::function<void(MultiModalRequestParam&)>& builder);

  // A new JSON object with "upstream", "downstream", "client_info", "biz_params" and "images",
  // each only when its member is present. Absent members write no key (never a null); present
  // ones are written even when empty. `customInput` takes no part.
  convjson::Value parameters() const;
  // A new JSON object from `customInput`: "text", "app_id", "directive", "dialog_id", "type",
  // "workspace_id", each when present; empty when `customInput` is absent.
  convjson::Value inputs() const;
  // Makes every member absent.
  void clearParameters();

  std::optional<UpStream> upStream;
  std::optional<DownStream> downStream;
  std::optional<ClientInfo> clientInfo;
  std::optional<BizParams> bizParams;
  std::optional<CustomInput> customInput;
  std::optional<std::vector<convjson::Value>> images;
};

// Member-wise equality (JSON values by jsoncpp's equality).
VERITALK_EXPORT bool operator==(const MultiModalRequestParam::UpStream& a, const MultiModalRequestParam::UpStream& b);
VERITALK_EXPORT bool operator==(const MultiModalRequestParam::DownStream& a, const MultiModalRequestParam::DownStream& b);
VERITALK_EXPORT bool operator==(const MultiModalRequestParam::ClientInfo::Device& a, const MultiModalRequestParam::ClientInfo::Device& b);
VERITALK_EXPORT bool operator==(const MultiModalRequestParam::ClientInfo::Network& a,
                const MultiModalRequestParam::ClientInfo::Network& b);
VERITALK_EXPORT bool operator==(const MultiModalRequestParam::ClientInfo::Location& a,
                const MultiModalRequestParam::ClientInfo::Location& b);
VERITALK_EXPORT bool operator==(const MultiModalRequestParam::ClientInfo& a, const MultiModalRequestParam::ClientInfo& b);
VERITALK_EXPORT bool operator==(const MultiModalRequestParam::BizParams& a, const MultiModalRequestParam::BizParams& b);
VERITALK_EXPORT bool operator==(const MultiModalRequestParam::CustomInput& a, const MultiModalRequestParam::CustomInput& b);
VERITALK_EXPORT bool operator==(const MultiModalRequestParam& a, const MultiModalRequestParam& b);

#endif  // SOURCE_MULTIMODAL_MULTIMODALREQUESTPARAM_H_
