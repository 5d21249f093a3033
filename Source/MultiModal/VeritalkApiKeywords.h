#ifndef SOURCE_MULTIMODAL_VERITALKAPIKEYWORDS_H_
#define SOURCE_MULTIMODAL_VERITALKAPIKEYWORDS_H_

#include <string_view>

// The key names of the request JSON that MultiModalRequestParam writes, the default audio
// format of its upstream and downstream records and the default model of the dialog class.
// Compile-time constants, readable from any thread; the texts live for the whole process.
// Several constants share a text ("type", "audio_format") and stay separate names.
struct VeritalkApiKeywords {
  VeritalkApiKeywords() = default;

  // Keys of MultiModalRequestParam::inputs().
  static constexpr std::string_view text{"text"};
  static constexpr std::string_view appId{"app_id"};
  static constexpr std::string_view directive{"directive"};
  static constexpr std::string_view dialogId{"dialog_id"};
  static constexpr std::string_view type{"type"};
  static constexpr std::string_view workspaceId{"workspace_id"};

  // Keys of MultiModalRequestParam::parameters(), by object.
  static constexpr std::string_view upStream{"upstream"};
  static constexpr std::string_view upStreamType{"type"};
  static constexpr std::string_view upStreamMode{"mode"};
  static constexpr std::string_view upStreamAudioFormat{"audio_format"};
  static constexpr std::string_view downStream{"downstream"};
  static constexpr std::string_view downStreamVoice{"voice"};
  static constexpr std::string_view downStreamSampleRate{"sample_rate"};
  static constexpr std::string_view downStreamIntermediateText{"intermediate_text"};
  static constexpr std::string_view downStreamDebug{"debug"};
  static constexpr std::string_view downStreamType{"type"};
  static constexpr std::string_view downStreamAudioFormat{"audio_format"};
  static constexpr std::string_view clientInfo{"client_info"};
  static constexpr std::string_view clientInfoUserId{"user_id"};
  static constexpr std::string_view clientInfoDevice{"device"};
  static constexpr std::string_view clientInfoDeviceUuid{"uuid"};
  static constexpr std::string_view clientInfoNetwork{"network"};
  static constexpr std::string_view clientInfoNetworkIp{"ip"};
  static constexpr std::string_view clientInfoLocation{"location"};
  static constexpr std::string_view clientInfoLocationCityName{"city_name"};
  static constexpr std::string_view clientInfoLocationLatitude{"latitude"};
  static constexpr std::string_view clientInfoLocationLongitude{"longitude"};
  static constexpr std::string_view bizParams{"biz_params"};
  static constexpr std::string_view bizParamsUserDefinedParams{"user_defined_params"};
  static constexpr std::string_view bizParamsUserDefinedTokens{"user_defined_tokens"};
  static constexpr std::string_view bizParamsToolPrompts{"tool_prompts"};
  static constexpr std::string_view bizParamsVideos{"videos"};
  static constexpr std::string_view images{"images"};
  static constexpr std::string_view bizParamsUserQueryParams{"user_query_params"};
  static constexpr std::string_view bizParamsUserPromptParams{"user_prompt_params"};

  // Values, not keys.
  static constexpr std::string_view audioFormatPCM{"pcm"};
  static constexpr std::string_view DEFAULT_MODEL{"veritalk"};
};

#endif  // SOURCE_MULTIMODAL_VERITALKAPIKEYWORDS_H_
