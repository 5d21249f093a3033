#ifndef SOURCE_MULTIMODAL_RTCAUTHINFO_H_
#define SOURCE_MULTIMODAL_RTCAUTHINFO_H_

#include <cstdint>
#include <string>

// Credentials for joining an RTC channel, as the credential request returns them. A plain
// value with read-only fields; any thread may make, copy and read it.
class RTCAuthInfo {
 public:
  RTCAuthInfo(std::string appId, std::string channelId, std::string userId, std::string nonce, int64_t timestamp,
              std::string token);

  const std::string& appId() const { return appId_; }          // the RTC service's application id
  const std::string& channelId() const { return channelId_; }  // the channel to join
  const std::string& userId() const { return userId_; }        // the local user, also its display name
  const std::string& nonce() const { return nonce_; }
  int64_t timestamp() const { return timestamp_; }  // of the token
  const std::string& token() const { return token_; }  // secret: never log it in the clear

  // "RTCAuthInfo(appId: "…", channelId: "…", userId: "…", nonce: "…", timestamp: 17, token: "…")"
  // with the token masked (its first 4 characters and its length).
  std::string maskedDescription() const;

 private:
  std::string appId_;
  std::string channelId_;
  std::string userId_;
  std::string nonce_;
  int64_t timestamp_;
  std::string token_;
};

#endif  // SOURCE_MULTIMODAL_RTCAUTHINFO_H_
