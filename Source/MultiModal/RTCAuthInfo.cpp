/*
 * Builds the credential value by moving the caller's strings into its fields, without validating
 * them, and renders it as one line of text for diagnostics.
 */
#include "Source/MultiModal/RTCAuthInfo.h"

#include <utility>

#include "convsdk/utils/safe_text.h"

RTCAuthInfo::RTCAuthInfo(std::string appId, std::string channelId, std::string userId, std::string nonce,
                         int64_t timestamp, std::string token)
    : appId_(std::move(appId)),
      channelId_(std::move(channelId)),
      userId_(std::move(userId)),
      nonce_(std::move(nonce)),
      timestamp_(timestamp),
      token_(std::move(token)) {}

std::string RTCAuthInfo::maskedDescription() const {
  // Only the token passes through MaskSecret; the ids and the nonce appear in full.
  return "RTCAuthInfo(appId: \"" + appId_ + "\", channelId: \"" + channelId_ + "\", userId: \"" + userId_ +
         "\", nonce: \"" + nonce_ + "\", timestamp: " + std::to_string(timestamp_) + ", token: \"" +
         convsdk::MaskSecret(token_) + "\")";
}
