#include "platform/Url.h"

#include <curl/curl.h>

#include <memory>

namespace platform {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

std::optional<std::string> CheckedUrl(const std::string& text) {
  // libcurl reads a C string: a NUL inside would cut the text short to another URL.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // No default or guessed scheme: a relative text stays refused.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> host_owner(host);
  if (host[0] == '\0') return std::nullopt;
  char* full = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> full_owner(full);
  return std::string(full);
}

}  // namespace platform
