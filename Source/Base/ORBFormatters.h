#ifndef SOURCE_BASE_ORBFORMATTERS_H_
#define SOURCE_BASE_ORBFORMATTERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Byte counts, object addresses, Base64 and little-endian integers as the API layer shows and
// reads them. Stateless; any thread.

// A byte count for display: decimal thresholds with binary divisors, two decimals, unit right
// after the number: 999 -> "999B", 1000 -> "0.98KB", 1048576 -> "1.00MB"; 10^12 and above, and
// negative sizes, in "TB" (-1 -> "-0.00TB").
std::string orb_getDisplayFileSize(std::int64_t size);

// Decimal megabytes as a 32-bit float: size / 1,000,000 in float arithmetic.
float orb_getStoreFileSize(std::int64_t size);

// "0x" and the address as 16 lower-case hexadecimal digits.
std::string orb_getObjectAddress(const void* object);

// Standard Base64 (RFC 4648, "+" and "/", "=" padding, no line breaks) of the text's bytes.
std::string orb_base64Encode(const std::string& text);

// Strict Base64 decoding: only the RFC 4648 alphabet, length a multiple of 4, "=" only as the
// last one or two characters, and the bits left over by the padding zero (the canonical form);
// any other character (line breaks and spaces included) fails. The bytes must then be valid
// UTF-8. nullopt on any failure.
std::optional<std::string> orb_base64Decode(const std::string& text);
// The same strict decoding for binary data: the bytes are not checked for UTF-8.
std::optional<std::string> orb_base64DecodeBytes(const std::string& text);

// The first eight bytes as a little-endian signed 64-bit integer (byte 0 least significant);
// further bytes are ignored. Fewer than eight bytes give 0 (nothing is read past the end).
std::int64_t int64(const std::uint8_t* bytes, std::size_t size);
std::int64_t int64(const std::string& bytes);
std::int64_t int64(const std::vector<std::uint8_t>& bytes);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool orb_isValidUtf8(const std::string& bytes);

#endif  // SOURCE_BASE_ORBFORMATTERS_H_
