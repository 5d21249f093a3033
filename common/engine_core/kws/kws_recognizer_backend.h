#ifndef COMMON_ENGINE_CORE_KWS_KWS_RECOGNIZER_BACKEND_H_
#define COMMON_ENGINE_CORE_KWS_KWS_RECOGNIZER_BACKEND_H_

// How the keyword service makes and ends its recognizer and grammars. The default is the
// recognizer's own statics; tests install a scripted recognizer here.

#include <functional>

#include "common/engine_core/libvkkws/vks_kws_recognizer.h"

namespace vkssdk {

struct KwsRecognizerBackend {
  std::function<int(const char* path)> check_packed_file;
  std::function<int(VksKwsRecognizer** out, const char* pack_path)> create_from_pack;
  std::function<int(VksKwsRecognizer** out, const char* cfg_path, const char* res_dir)>
      create_from_cfg;
  std::function<int(VksKwsRecognizer** rec)> destroy;
  std::function<int(VksKwsGrammar** out, VksKwsRecognizer* rec)> create_grammar;
  std::function<int(VksKwsGrammar** grammar)> destroy_grammar;
};

// The recognizer's statics.
KwsRecognizerBackend DefaultKwsRecognizerBackend();
// Services created after this call use `backend` (an empty member falls back to the
// default). Returns the previous one. Thread-safe.
KwsRecognizerBackend SetKwsRecognizerBackend(KwsRecognizerBackend backend);
// The backend a new service takes.
KwsRecognizerBackend CurrentKwsRecognizerBackend();

}  // namespace vkssdk

#endif  // COMMON_ENGINE_CORE_KWS_KWS_RECOGNIZER_BACKEND_H_
