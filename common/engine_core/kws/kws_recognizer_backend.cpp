/*
 * Holds one process-wide set of recognizer functions behind a mutex. Tests or other callers
 * replace it as a whole, while readers get their own copy, with the gaps filled from the
 * recognizer's statics.
 */
#include "common/engine_core/kws/kws_recognizer_backend.h"

#include <mutex>
#include <utility>

namespace vkssdk {
namespace {

std::mutex& BackendMutex() {
  // A function-local static is built on first use, so this works even when called during static
  // initialization of another source file.
  static std::mutex m;
  return m;
}

KwsRecognizerBackend& Installed() {
  static KwsRecognizerBackend b;  // guarded by BackendMutex()
  return b;
}

}  // namespace

KwsRecognizerBackend DefaultKwsRecognizerBackend() {
  KwsRecognizerBackend b;
  b.check_packed_file = [](const char* path) { return VksKwsRecognizer::CheckPackedFile(path); };
  b.create_from_pack = [](VksKwsRecognizer** out, const char* pack) {
    return VksKwsRecognizer::Create(out, pack, false);
  };
  b.create_from_cfg = [](VksKwsRecognizer** out, const char* cfg, const char* res) {
    return VksKwsRecognizer::Create(out, cfg, res, false);
  };
  b.destroy = [](VksKwsRecognizer** rec) { return VksKwsRecognizer::Destroy(rec); };
  b.create_grammar = [](VksKwsGrammar** out, VksKwsRecognizer* rec) {
    return VksKwsGrammar::Create(out, rec);
  };
  b.destroy_grammar = [](VksKwsGrammar** g) { return VksKwsGrammar::Destroy(g); };
  return b;
}

KwsRecognizerBackend SetKwsRecognizerBackend(KwsRecognizerBackend backend) {
  std::lock_guard<std::mutex> lock(BackendMutex());
  // Taking out the old set and storing the new one happen under one lock, so two concurrent
  // callers cannot both get the same previous set.
  KwsRecognizerBackend previous = std::move(Installed());
  Installed() = std::move(backend);
  return previous;
}

KwsRecognizerBackend CurrentKwsRecognizerBackend() {
  // Starts from the defaults and overrides member by member, so a set with only destroy installed
  // still creates through the statics.
  KwsRecognizerBackend b = DefaultKwsRecognizerBackend();
  std::lock_guard<std::mutex> lock(BackendMutex());
  const KwsRecognizerBackend& in = Installed();
  if (in.check_packed_file) b.check_packed_file = in.check_packed_file;
  if (in.create_from_pack) b.create_from_pack = in.create_from_pack;
  if (in.create_from_cfg) b.create_from_cfg = in.create_from_cfg;
  if (in.destroy) b.destroy = in.destroy;
  if (in.create_grammar) b.create_grammar = in.create_grammar;
  if (in.destroy_grammar) b.destroy_grammar = in.destroy_grammar;
  return b;
}

}  // namespace vkssdk
