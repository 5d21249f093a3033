/*
 * Turns sizes, pointers, Base64 text and raw bytes into display text or numbers. The functions
 * share no mutable state, so calls can come in any order. The two decoders are layered: the byte
 * decoder checks alphabet, length and padding, and the text decoder adds a UTF-8 check on its
 * result. The integer readers for strings and vectors both hand over to the pointer version, which
 * holds the only length check.
 */
#include "Source/Base/ORBFormatters.h"

#include <cinttypes>
#include <cstdio>

#include "convsdk/utils/text_utils.h"

std::string orb_getDisplayFileSize(std::int64_t size) {
  double d = static_cast<double>(size);
  const char* unit = "TB";
  // The TB form is the starting value, so sizes that match no branch below, negative ones
  // included, fall through to it.
  double shown = d / 1024 / 1024 / 1024 / 1024;
  bool whole = false;
  if (d >= 0 && d < 1000) {
    shown = d;
    unit = "B";
    whole = true;
  } else if (d >= 1000 && d < 1000000) {
    // The cut-over is decimal but the division is by 1024, so 999999 shows as "976.56KB" and
    // 1000000 as "0.95MB".
    shown = d / 1024;
    unit = "KB";
  } else if (d >= 1000000 && d < 1000000000) {
    shown = d / 1024 / 1024;
    unit = "MB";
  } else if (d >= 1000000000 && d < 1000000000000) {
    shown = d / 1024 / 1024 / 1024;
    unit = "GB";
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), whole ? "%.0f%s" : "%.2f%s", shown, unit);
  return buf;
}

float orb_getStoreFileSize(std::int64_t size) { return static_cast<float>(size) / 1000000.0f; }

std::string orb_getObjectAddress(const void* object) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%016" PRIxPTR, reinterpret_cast<std::uintptr_t>(object));
  return buf;
}

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string orb_base64Encode(const std::string& text) {
  std::string out;
  // Each started group of three bytes yields four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((text.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops a byte such as 0xFF from being sign-extended and flooding
  // the higher bits of the group.
  auto byte = [&text](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
  for (; i + 3 <= text.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = text.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> orb_base64DecodeBytes(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Padding is looked for in the last group only; an "=" elsewhere reaches DecodeChar, which
    // returns -1 for it.
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - pad) {
        d = 0;  // padding
      } else {
        d = DecodeChar(text[i + k]);
        if (d < 0) return std::nullopt;  // includes "=" anywhere but the end
      }
      // Four 6-bit values build 24 bits: "TQ==" gives 19, 16, 0, 0, so v is 0x4D0000 and one byte,
      // "M", comes out. "TR==" gives 0x4D1000, whose leftover bits are not zero, so it is
      // rejected.
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Canonical form only: the bits the padding leaves over must be zero.
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) return std::nullopt;
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<std::string> orb_base64Decode(const std::string& text) {
  std::optional<std::string> out = orb_base64DecodeBytes(text);
  if (!out || !orb_isValidUtf8(*out)) return std::nullopt;
  return out;
}

bool orb_isValidUtf8(const std::string& bytes) { return convsdk::TextUtils::IsValidUtf8(bytes); }

std::int64_t int64(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size < 8) return 0;
  std::uint64_t v = 0;
  // Starting at byte 7 pushes it to the top while byte 0 ends lowest, whatever the machine's own
  // byte order.
  for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[k];
  return static_cast<std::int64_t>(v);
}

std::int64_t int64(const std::string& bytes) {
  return int64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::int64_t int64(const std::vector<std::uint8_t>& bytes) { return int64(bytes.data(), bytes.size()); }
