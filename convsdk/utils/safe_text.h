#ifndef CONVSDK_UTILS_SAFE_TEXT_H_
#define CONVSDK_UTILS_SAFE_TEXT_H_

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

}  // namespace convsdk

#endif  // CONVSDK_UTILS_SAFE_TEXT_H_
