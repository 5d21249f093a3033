#ifndef SPEECH_CLIENT_TRANSPORT_INETADDRESS_H_
#define SPEECH_CLIENT_TRANSPORT_INETADDRESS_H_

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace transport {

// One IPv4 socket address, and the process-wide name cache of the connection set-up.
class InetAddress {
 public:
  InetAddress(const std::string& ip, uint16_t port);

  // Parses dotted IPv4 text into the address; true when it parsed.
  bool pton(const std::string& ip);
  const sockaddr_in& getAddr() const { return addr; }
  const std::string& getIp() const { return ip; }

  // Name cache: host name -> dotted IPv4 text. Entries never expire; the whole cache is
  // emptied by every failed lookup and every failed connection attempt. Thread-safe.
  static bool DnsCacheLookup(const std::string& host, std::string& ip);
  static void DnsCachePut(const std::string& host, const std::string& ip);
  static void ClearDnsCache();
  static size_t DnsCacheSize();

  // Resolves `host` to its first IPv4 address (cache first, then the system resolver,
  // which is thread-safe; `timeout_ms` is not applied). On failure `error` gets the
  // resolver's text and the cache is emptied. An empty host returns false and leaves
  // `error` alone.
  static bool GetInetAddressByHostname(const std::string& host, std::string& ip, int timeout_ms,
                                       std::string& error);

 private:
  sockaddr_in addr;
  std::string ip;

  static std::map<std::string, std::string> g_dns_cache;  // guarded by g_dns_cache_mtx
  static std::mutex g_dns_cache_mtx;
};

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_INETADDRESS_H_
