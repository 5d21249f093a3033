#ifndef PLATFORM_URL_H_
#define PLATFORM_URL_H_

#include <optional>
#include <string>

namespace platform {

// The URL check of the API layer: `text` as an absolute URL in libcurl's URL parser (a scheme
// libcurl knows, a host, no blanks or control characters, a valid port). Returns the parser's
// normalised form, or std::nullopt ("no URL") for the empty text and anything the parser
// refuses. It does not look at the scheme beyond that: the HTTPS service itself refuses
// everything but "https". Any thread.
std::optional<std::string> CheckedUrl(const std::string& text);

}  // namespace platform

#endif  // PLATFORM_URL_H_
