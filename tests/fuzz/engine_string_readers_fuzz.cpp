// Feeds arbitrary bytes to the speech engine's string readers: binary and text strings,
// whole-stream reading, the serialisation buffer's block read and field reads, the UTF-8
// decoder and the split and number helpers.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/encode_converter.h"
#include "common/engine_core/base/quor_types.h"
#include "common/engine_core/base/text_helpers.h"
#include "common/engine_core/util/io_base.h"
#include "common/engine_core/util/serialize_helper.h"
#include "convsdk/utils/log.h"

namespace {

// Runs each reader over the same input and traps where a result can be checked against that input.
// The stream readers run twice: once over a seekable stream and once over this buffer, whose seeks
// both report -1, so a reader cannot learn the length by seeking. The text helpers take the string
// directly, and the whole-stream read comes last on a fresh stream.
class UnseekableBuf : public std::stringbuf {
 public:
  explicit UnseekableBuf(const std::string& s) : std::stringbuf(s, std::ios::in) {}

 protected:
  pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return -1; }
  pos_type seekpos(pos_type, std::ios::openmode) override { return -1; }
};

// Makes up to four reads from one stream, each starting where the last stopped, and quits at the
// first failure. The flag is true on the first and third reads, and only those are held to the
// input's size.
void Strings(const std::string& text, bool seekable) {
  std::istringstream ss(text);
  UnseekableBuf buf(text);
  std::istream pipe(&buf);
  std::istream& is = seekable ? static_cast<std::istream&>(ss) : pipe;
  for (int i = 0; i < 4; ++i) {
    std::string out;
    if (quor::IOBase::ReadString(is, &out, i % 2 == 0) != 0) break;
    if (i % 2 == 0 && out.size() > text.size()) __builtin_trap();
  }
}

void Serialized(const std::string& text, bool seekable) {
  std::istringstream ss(text);
  UnseekableBuf buf(text);
  std::istream pipe(&buf);
  quor::SerializeHelper h(1024);
  if (!h.Read(seekable ? static_cast<std::istream&>(ss) : pipe)) return;
  // The reported size must leave four bytes of the input over: a 10-byte text may give at most 6.
  if (h.Size() + 4 > text.size()) __builtin_trap();
  std::vector<int> v;
  unsigned int u = 0;
  float f = 0;
  bool b = false;
  unsigned long long ull = 0;
  // Mixed field types are taken in turn until the block is used up or a read fails; without the
  // Failed() test, a failed read that consumed nothing could loop forever.
  while (h.Remaining() > 0 && !h.Failed()) {
    h.Deserialize(v);
    h.Deserialize(u);
    h.Deserialize(f);
    h.Deserialize(b);
    h.Deserialize(ull);
  }
}

void Utf8(const std::string& text) {
  // The extra unit keeps the array non-empty for an empty text, so data() still points at a real
  // element.
  std::vector<uint16_t> units(text.size() + 1);
  const size_t n =
      quor::EncodeConverter::Utf8ToUtf16(text.data(), text.size(), units.data(), units.size());
  // UTF-8 never needs more UTF-16 units than bytes: one to three bytes make one unit, four bytes
  // make two.
  if (n > text.size()) __builtin_trap();
  // A text that decodes without a zero unit encodes back to itself.
  std::string back;
  // Stays false once any zero unit has been seen, which turns off the round-trip check for the
  // whole text.
  bool clean = true;
  for (size_t i = 0; i < n; ++i) {
    clean = clean && units[i] != 0;
    // Three bytes hold any single 16-bit unit, the largest being 0xFFFF.
    char bytes[3];
    back.append(bytes, static_cast<size_t>(quor::EncodeConverter::Utf16ToUtf8(&units[i], bytes)));
  }
  // With no units, clean is still true and back is empty, so a non-empty text that decodes to
  // nothing traps too.
  if (clean && back != text) __builtin_trap();
  std::vector<std::string> pieces;
  quor::KeepCnCharsOrNumsOrAlphabetsAndSplit(text, pieces);
  (void)quor::EncodeConverter::IsAllAlpha(text.c_str(), text.size());
}

// Results are not compared with anything here; the calls only have to return on any text.
void Helpers(const std::string& text) {
  std::vector<std::string> pieces;
  quor::SplitStringToVector(text, "|&,\t", false, pieces);
  std::vector<float> floats;
  (void)quor::SplitStringToFloats<float>(text, "|&,\t", true, &floats);
  std::string first, rest;
  quor::SplitStringOnFirstSpace(text, &first, &rest);
  float real = 0;
  (void)quor::ConvertStringToReal(text, &real);
  (void)quor::LexicalConvert<int, std::string>::Convert(text);
  (void)quor::LexicalConvert<float, std::string>::Convert(text);
  (void)quor::LexicalConvert<bool, std::string>::Convert(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once, on the first call, so logging is off before any reader runs.
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Strings(text, true);
  Strings(text, false);
  Serialized(text, true);
  Serialized(text, false);
  Utf8(text);
  Helpers(text);
  std::istringstream all(text);
  std::string whole;
  quor::IOBase::ReadAllText(all, &whole);
  // The text was built with an explicit size, so embedded NUL bytes count in this comparison.
  if (whole != text) __builtin_trap();
  return 0;
}
