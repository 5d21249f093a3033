#ifndef COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_RESULT_H_
#define COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_RESULT_H_

// Turning the recognizer's detections and alignments into the records of the interface.

#include <string>

#include "common/engine_core/kwsr/decoder.h"
#include "common/engine_core/kwsr/kwsr_detection.h"
#include "common/engine_core/libvkkws/vks_kws_recognizer.h"

namespace VekSpeech {

// The text without the ASCII white space the C locale knows (space, \t, \n, \v, \f, \r);
// bytes of 0x80 and above (UTF-8 sequences) are always kept.
std::string DoSimpleITN(const std::string& text);
// "wakeup" 0, "action" 1, "prefix" 2, "dynamic" 3, "wakeup_oneshot" 4, else -1.
int MapKeywordType(const std::string& type);
// The values of a fresh result entry before conversion.
void PresetResult(VksKwsResult* result);
// Fills `result` from `detection`; `time_offset` (seconds) is added to the three times.
// The texts are new arrays the result owns (FreeKwsResultTexts).
void ConvertResult(const quor::KwsrDetection& detection, float time_offset, VksKwsResult* result);
// Deletes the three texts of an entry and nulls them.
void FreeKwsResultTexts(VksKwsResult* result);
// One alignment word; `word` is a new array.
void ConvertAlignment(const quor::KwsWordAlignment& word, VksKwsAlignResult* result);

}  // namespace VekSpeech

#endif  // COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_RESULT_H_
