// The keyword recognizer assembled from a model pack of any members: the harness writes the
// pack (index and digests as the pack tool does) so that every member's bytes reach the
// recognizer's own checks. Either KwsrRecognizer::Init reads the option file, the acoustic
// model and net, the graph builder's files and the classifiers from it, a keyword list is
// compiled against them and loaded, and one short utterance goes through; or the multi-stage
// recognizer picks one or two stages from the pack's option file, checks that they fit, and
// compiles the list (or the pack's default list) into its grammar, which may also read a
// graph image of the list's bytes; or the keyword service loads the pack with the real
// spotter: its default grammar, the list as a custom grammar, a start (which loads the custom
// grammars) and a stop.
//
// Input: byte 0 bit 0 the first-stage layout, bit 1 the pass-by front end, bit 2 the
// multi-stage recognizer, bit 3 its default list, bit 4 a graph image, bit 5 the keyword
// service (bit 6: the list as an action grammar); then members, each a
// name length byte (0 ends the list), the name, a u16 data length (little-endian) and the
// data; the rest is the keyword list (JSON), whose bytes also make the features.

#include <md5.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kws/kws_impl.h"
#include "common/engine_core/kwsr/kwsr_recognizer.h"
#include "common/engine_core/libvkkws/vks_kws_multi_recognizer_impl2.h"
#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/log.h"
#include "tests/fuzz/fuzz_temp_dir.h"

namespace {

struct Member {
  std::string name;
  std::string data;
};

constexpr size_t kHeaderBytes = 888;
constexpr size_t kEntryBytes = 304;

void PutLe(std::string* out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The pack of `members` in entry order.
std::string Pack(const std::vector<Member>& members) {
  const size_t entries_end = kHeaderBytes + kEntryBytes * members.size();
  std::string header(kHeaderBytes, '\0');
  std::string table(kEntryBytes * members.size(), '\0');
  std::string body;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const size_t entry = i * kEntryBytes;
    std::memcpy(&table[entry], m.name.data(), std::min<size_t>(m.name.size(), 255));
    char digest[MD5_DIGEST_STRING_LENGTH];
    MD5Data(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size(), digest);
    std::memcpy(&table[entry + 256], digest, 32);
    PutLe(&table, entry + 288, entries_end + body.size(), 8);
    PutLe(&table, entry + 296, m.data.size(), 8);
    body += m.data;
  }
  PutLe(&header, 292, kEntryBytes * members.size(), 4);
  PutLe(&header, 552, entries_end + body.size(), 8);
  PutLe(&header, 560, members.size(), 4);
  std::memcpy(&header[596], quor::kFilePackerIdentifier, std::strlen(quor::kFilePackerIdentifier));
  return header + table + body;
}

const std::string& Dir() {
  static const fuzz_temp::Dir dir("kwsr_pack_assembly_fuzz");
  return dir.path();
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) __builtin_trap();
}

void MultiStage(const std::string& pack, uint8_t flags, const std::string& keywords) {
  VekSpeech::VksKwsMultiRecognizerImpl2 rec;
  if (rec.Init(pack.c_str(), (flags & 2) != 0) != 0) return;
  VekSpeech::VksKwsMultiGrammarImpl grammar(&rec);
  const int compiled =
      (flags & 8) != 0 ? grammar.Compile(nullptr, true) : grammar.Compile(keywords.c_str(), false);
  if (compiled != 0) return;
  if ((flags & 16) != 0) {
    const std::string image = Dir() + "/graph.bin";
    Put(image, keywords);
    (void)grammar.Load(image.c_str());
  }
  if (rec.LoadGrammar(&grammar, "main", nullptr, nullptr) != 0) return;
  if (rec.StartUtterance() == 0) (void)rec.EndUtterance();
  (void)rec.UnLoadGrammar("main");
}

void KeywordService(const std::string& pack, uint8_t flags, const std::string& keywords) {
  vkssdk::KwsImpl kws(nullptr, "fuzz", nullptr);
  if (kws.Init(nullptr, pack.c_str()) != 0) return;
  (void)kws.SetCustomizedKeywords(keywords.c_str(), (flags & 64) != 0
                                                        ? vkssdk::kKwsGrammarCustomAction
                                                        : vkssdk::kKwsGrammarCustomMain);
  if (kws.Start("fuzz") == 0) (void)kws.Stop();
  (void)kws.Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 2 || size > (1u << 18)) return 0;
  const bool first_stage = (data[0] & 1) != 0;
  const bool pass_by = (data[0] & 2) != 0;
  std::vector<Member> members;
  size_t at = 1;
  while (at < size && data[at] != 0 && members.size() < 32) {
    const size_t name_len = data[at++];
    if (size - at < name_len + 2) return 0;
    Member m;
    m.name.assign(reinterpret_cast<const char*>(data + at), name_len);
    at += name_len;
    const size_t len = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    at += 2;
    m.data.assign(reinterpret_cast<const char*>(data + at), len);
    at += len;
    members.push_back(std::move(m));
  }
  if (at < size) ++at;  // the end of the list
  const std::string keywords(reinterpret_cast<const char*>(data + at), size - at);
  const std::string path = Dir() + "/model.pack";
  Put(path, Pack(members));
  if ((data[0] & 32) != 0) {
    KeywordService(path, data[0], keywords);
    return 0;
  }
  if ((data[0] & 4) != 0) {
    MultiStage(path, data[0], keywords);
    return 0;
  }

  quor::KwsrRecognizer rec(pass_by);
  if (rec.Init(path, first_stage) != 0) return 0;
  std::istringstream json(keywords);
  std::unique_ptr<quor::KwsrGraph> graph = rec.CompileGrammar(json);
  if (!graph) return 0;
  if (rec.LoadGrammar(graph.get(), "main", nullptr, nullptr) != 0) return 0;
  if (rec.BeginUtterance() != 0) return 0;
  // Features from the keyword bytes: whole frames of any dimension up to 64 floats.
  std::vector<float> frames(64 * 8);
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i] =
        keywords.empty() ? 0.0f : static_cast<float>(keywords[i % keywords.size()] & 7) / 7.0f;
  }
  if (rec.PushAudio(frames.data(), frames.size() * sizeof(float), quor::QUOR_FE_FEATURE) == 0) {
    (void)rec.ProcessAudio();
  }
  std::vector<short> audio(1600);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<short>((i * 977) & 0x3fff);
  if (rec.PushAudio(audio.data(), audio.size() * sizeof(short), quor::QUOR_FE_PCM_16K_16BIT) == 0) {
    (void)rec.ProcessAudio();
  }
  (void)rec.EndUtterance();
  (void)rec.UnLoadGrammar("main");
  return 0;
}
