#ifndef TESTS_SUPPORT_KWS_IMAGE_DUMP_H_
#define TESTS_SUPPORT_KWS_IMAGE_DUMP_H_

#include <string>

#include "convsdk/utils/json_utils.h"

namespace testing_support {

// Reads a keyword-spotter image with the independent Python reader
// (tests/common/engine_core/kws/gen/kws_images.py; kind "wfst", "symtab", "graph" or "lexicon")
// and gives its fields as JSON. False, with the reader's message in `error`, when the reader
// refuses the image.
bool DumpKwsImage(const std::string& kind, const std::string& path, convjson::Value* fields,
                  std::string* error);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KWS_IMAGE_DUMP_H_
