/*
 * Turns host names into dotted IPv4 text and fills socket addresses from such text. A lookup tries
 * the shared cache, then the system resolver, and stores the first usable result; when the
 * resolver yields none, the cache is emptied for all hosts. The constructor sets only family and
 * port, so pton() must succeed before the address holds the host part.
 */
#include "speech_client/transport/InetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "convsdk/utils/log.h"
#include "convsdk/utils/text_utils.h"

namespace transport {

namespace {
constexpr const char* kTag = "InetAddress";
}

std::map<std::string, std::string> InetAddress::g_dns_cache;
std::mutex InetAddress::g_dns_cache_mtx;

InetAddress::InetAddress(const std::string& ip_text, uint16_t port) : ip(ip_text) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
}

bool InetAddress::pton(const std::string& ip_text) {
  // inet_pton returns 0 for malformed text and -1 for an unknown family, so only 1 means success.
  return ::inet_pton(AF_INET, ip_text.c_str(), &addr.sin_addr) == 1;
}

bool InetAddress::DnsCacheLookup(const std::string& host, std::string& ip) {
  std::lock_guard<std::mutex> lock(g_dns_cache_mtx);
  auto it = g_dns_cache.find(host);
  if (it == g_dns_cache.end()) return false;
  ip = it->second;
  convsdk::logsdk::Log::d(kTag, __LINE__, "Look up %s with %s", host.c_str(), ip.c_str());
  return true;
}

void InetAddress::DnsCachePut(const std::string& host, const std::string& ip) {
  // An empty address stored here would later count as a cache hit and keep the resolver from being
  // asked.
  if (host.empty() || ip.empty()) return;
  std::lock_guard<std::mutex> lock(g_dns_cache_mtx);
  convsdk::logsdk::Log::d(kTag, __LINE__, "Put %s with %s", host.c_str(), ip.c_str());
  g_dns_cache[host] = ip;
}

void InetAddress::ClearDnsCache() {
  std::lock_guard<std::mutex> lock(g_dns_cache_mtx);
  convsdk::logsdk::Log::d(kTag, __LINE__, "Clear DNS cache.");
  g_dns_cache.clear();
}

size_t InetAddress::DnsCacheSize() {
  std::lock_guard<std::mutex> lock(g_dns_cache_mtx);
  return g_dns_cache.size();
}

bool InetAddress::GetInetAddressByHostname(const std::string& host, std::string& ip,
                                           int /*timeout_ms*/, std::string& error) {
  if (host.empty()) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "getaddrinfo error: empty hostname");
    return false;
  }
  if (DnsCacheLookup(host, ip)) {
    convsdk::logsdk::Log::d(kTag, __LINE__, "DNS cache hit for %s -> %s", host.c_str(), ip.c_str());
    return true;
  }
  error.clear();
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc == 0) {
    for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
      if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
      char text[INET_ADDRSTRLEN] = {0};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr) {
        ip = text;
        ::freeaddrinfo(result);
        DnsCachePut(host, ip);
        return true;
      }
    }
    ::freeaddrinfo(result);
  }
  // The number is the getaddrinfo result, not errno; it is 0 when the call succeeded but no entry
  // could be turned into IPv4 text.
  error = "gethostbyname fail";
  error += " error_no=" + convsdk::TextUtils::to_string(rc);
  error += " hostname=" + host;
  // Locks g_dns_cache_mtx itself; the mutex is not recursive, so it must not be held here.
  ClearDnsCache();
  return false;
}

}  // namespace transport
