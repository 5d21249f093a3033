// The statics of the interface: the factory, the pack check and grammar creation.
#include <cstring>

#include "common/engine_core/libvkkws/vks_kws_multi_recognizer_impl2.h"
#include "common/engine_core/libvkkws/vks_kws_recognizer.h"
#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/log.h"

namespace {
using convsdk::logsdk::LogMessage;
constexpr const char* kSource = "vks_kws_recognizer_factory.cpp";
constexpr int kCannotRead = 8;
constexpr int kBadPack = 104;
constexpr int kNoRecognizer = 501;
constexpr int kCannotDestroy = 204;

// Takes over rec from both Create overloads, which differ just in the Init they run. A nonzero r
// is returned unchanged after rec is deleted and *out nulled, so the caller is left with nothing
// to destroy.
int Finish(VksKwsRecognizer** out, VekSpeech::VksKwsMultiRecognizerImpl2* rec, int r) {
  if (r != 0) {
    LogMessage("Warning", __func__, kSource, __LINE__) << "VksKwsRecognizer init failed with "
                                                       << r;
    delete rec;
    *out = nullptr;
    return r;
  }
  *out = rec;
  return 0;
}
}  // namespace

int VksKwsRecognizer::Create(VksKwsRecognizer** out, const char* cfg_path, const char* res_dir,
                             bool pass_by) {
  // Tested before the allocation, since without out there would be no place to hand over or
  // release the new object.
  if (out == nullptr) return kCannotRead;
  auto* rec = new VekSpeech::VksKwsMultiRecognizerImpl2();
  *out = rec;
  return Finish(out, rec, rec->Init(cfg_path, res_dir, pass_by));
}

int VksKwsRecognizer::Create(VksKwsRecognizer** out, const char* pack_path, bool pass_by) {
  if (out == nullptr) return kCannotRead;
  auto* rec = new VekSpeech::VksKwsMultiRecognizerImpl2();
  *out = rec;
  return Finish(out, rec, rec->Init(pack_path, pass_by));
}

int VksKwsRecognizer::Destroy(VksKwsRecognizer** p) {
  // Destroy a recognizer's grammars before the recognizer itself: a detached grammar reports no
  // recognizer, and VksKwsGrammar::Destroy then answers 204 without deleting it.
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
  if (out == nullptr) return 0;
  // The cast gives null both for a null recognizer and for another implementation, so one test
  // covers the two cases; *out is left untouched then.
  auto* rec = dynamic_cast<VekSpeech::VksKwsMultiRecognizerImpl2*>(recognizer);
  if (rec == nullptr) return kNoRecognizer;
  *out = rec->CreateGrammar();
  return 0;
}

int VksKwsGrammar::Destroy(VksKwsGrammar** p) {
  if (p == nullptr || *p == nullptr) return kCannotDestroy;
  auto* grammar = dynamic_cast<VekSpeech::VksKwsMultiGrammarImpl*>(*p);
  if (grammar == nullptr || grammar->GetRecognizer() == nullptr) return kCannotDestroy;
  // Deletion goes through the recognizer because it keeps raw pointers to its grammars; deleting
  // here would leave a dangling entry in that list.
  return grammar->GetRecognizer()->DestroyGrammar(grammar) == 0 ? 0 : kCannotDestroy;
}
