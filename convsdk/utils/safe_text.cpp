/*
 * Prepares outside text for logs, error texts and file names by shortening, masking or replacing
 * parts of it. Lengths shown are counted in bytes, while cuts fall on UTF-8 character boundaries.
 */
#include "convsdk/utils/safe_text.h"

namespace convsdk {

std::string MaskSecret(const std::string& secret) {
  std::string shown;
  // Cut on a UTF-8 boundary so the masked text stays valid.
  size_t chars = 0;
  size_t pos = 0;
  // Each pass takes one lead byte and the continuation bytes after it, so five "é" (10 bytes) show
  // four of them, 8 bytes, followed by "…(10)".
  while (pos < secret.size() && chars < 4) {
    size_t next = pos + 1;
    while (next < secret.size() && (static_cast<unsigned char>(secret[next]) & 0xC0) == 0x80) ++next;
    pos = next;
    ++chars;
  }
  shown = secret.substr(0, pos);
  if (!shown.empty()) shown += "\xE2\x80\xA6";  // "…"
  return shown + "(" + std::to_string(secret.size()) + ")";
}

std::string SanitizeFileId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return std::string();
  std::string out = id;
  // Works byte by byte and keeps the length, so "a/é" becomes "a___": one underscore for the slash
  // and two for the letter.
  for (char& c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  if (out == "." || out == "..") return std::string();
  return out;
}

// An exact match without the dot: "WAV" and ".wav" are both refused.
bool IsAllowedFileExtension(const std::string& ext) {
  static const char* const kAllowed[] = {"pcm", "opus", "opu",  "opu2", "raw-opus",
                                         "speex", "wav", "log", "zip"};
  for (const char* a : kAllowed) {
    if (ext == a) return true;
  }
  return false;
}

std::string ShortText(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // For "abcdé" (6 bytes) and a limit of 5, byte 5 is a continuation byte, so the cut moves to 4
  // and gives "abcd…(6 bytes)". The suffix comes on top of the limit.
  size_t cut = max_bytes;
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\xE2\x80\xA6(" + std::to_string(text.size()) + " bytes)";  // "…"
}

}  // namespace convsdk
