/*
 * Guards one set of join credentials with a single mutex, taken anew by each setter and getter so
 * that threads can share an instance. A lock spans one field only, so a matching set relies on the
 * setters having finished before the reader starts.
 */
#include "platform/RtcTypes.h"

#include <utility>

namespace platform {
namespace rtc {

void AuthInfo::setAppId(std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  appId_ = std::move(value);
}

void AuthInfo::setChannelId(std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  channelId_ = std::move(value);
}

void AuthInfo::setUserId(std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  userId_ = std::move(value);
}

void AuthInfo::setNonce(std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  nonce_ = std::move(value);
}

void AuthInfo::setTimestamp(std::int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  timestamp_ = value;
}

void AuthInfo::setToken(std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = std::move(value);
}

std::string AuthInfo::appId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The result is copied before the guard unlocks, so the caller holds its own text, which a later
  // setter cannot change.
  return appId_;
}

std::string AuthInfo::channelId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channelId_;
}

std::string AuthInfo::userId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userId_;
}

std::string AuthInfo::nonce() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nonce_;
}

std::int64_t AuthInfo::timestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timestamp_;
}

std::string AuthInfo::token() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

}  // namespace rtc
}  // namespace platform
