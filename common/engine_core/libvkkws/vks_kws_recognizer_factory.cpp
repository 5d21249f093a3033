// The recognizer's statics for a build that carries no recognizer implementation yet:
// creation reports that no model can be loaded, grammars answer "not this implementation".
#include "common/engine_core/libvkkws/vks_kws_recognizer.h"

#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/log.h"

namespace {
constexpr const char* kTag = "VksKwsRecognizer";
constexpr int kCannotRead = 8;
constexpr int kBadPack = 104;
constexpr int kNoRecognizer = 501;
constexpr int kNoGrammar = 204;
}  // namespace

int VksKwsRecognizer::Create(VksKwsRecognizer** out, const char* cfg_path, const char* res_dir,
                             bool pass_by) {
  (void)pass_by;
  if (out != nullptr) *out = nullptr;
  convsdk::logsdk::Log::w(kTag, __LINE__, "VksKwsRecognizer init failed with %d (%s, %s)",
                          kCannotRead, cfg_path != nullptr ? cfg_path : "",
                          res_dir != nullptr ? res_dir : "");
  return kCannotRead;
}

int VksKwsRecognizer::Create(VksKwsRecognizer** out, const char* pack_path, bool pass_by) {
  (void)pass_by;
  if (out != nullptr) *out = nullptr;
  convsdk::logsdk::Log::w(kTag, __LINE__, "VksKwsRecognizer init failed with %d (%s)",
                          kCannotRead, pack_path != nullptr ? pack_path : "");
  return kCannotRead;
}

int VksKwsRecognizer::Destroy(VksKwsRecognizer** p) {
  if (p == nullptr) return 0;
  delete *p;
  *p = nullptr;
  return 0;
}

int VksKwsRecognizer::CheckPackedFile(const char* path) {
  if (path == nullptr) return kBadPack;
  quor::FilePacker packer(path);
  return packer.IsValidPack() ? 0 : kBadPack;
}

int VksKwsGrammar::Create(VksKwsGrammar** out, VksKwsRecognizer* recognizer) {
  (void)recognizer;
  if (out == nullptr) return 0;
  return kNoRecognizer;
}

int VksKwsGrammar::Destroy(VksKwsGrammar** p) {
  (void)p;
  return kNoGrammar;
}
