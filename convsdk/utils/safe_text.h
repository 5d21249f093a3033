#ifndef CONVSDK_UTILS_SAFE_TEXT_H_
#define CONVSDK_UTILS_SAFE_TEXT_H_

#include <cstddef>
#include <string>

namespace convsdk {

// The form in which a secret (API key, token, app key, authorisation header) may appear in a
// log line, an event or an error text: at most its first 4 characters and its length,
// e.g. "sk-a…(35)". An empty secret gives "(0)".
std::string MaskSecret(const std::string& secret);

// An id made safe for a file name: only [A-Za-z0-9._-] kept, anything else becomes '_'.
// Returns an empty text for "", "." and "..", which callers must refuse.
std::string SanitizeFileId(const std::string& id);

// True for the file extensions the engine writes: pcm, opus, opu, opu2, raw-opus, speex,
// wav, log, zip.
bool IsAllowedFileExtension(const std::string& ext);

// Longest outside text (a URL, a server's reason, a message) copied into a log line or an
// error text.
constexpr size_t kMaxQuotedTextBytes = 1024;

// `text` as it may be quoted in a log line or an error text: at most `max_bytes` of it (cut
// at a character boundary), followed, when cut, by "…(<n> bytes)" with the whole length.
std::string ShortText(const std::string& text, size_t max_bytes = kMaxQuotedTextBytes);

}  // namespace convsdk

#endif  // CONVSDK_UTILS_SAFE_TEXT_H_
