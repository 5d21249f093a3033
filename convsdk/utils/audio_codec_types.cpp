/*
 * Translates between format words and type values by scanning one table in either direction, so a
 * new row serves both lookups, while the Opus test and the prefix lengths name their types
 * separately and need their own change.
 */
#include "convsdk/utils/audio_codec_types.h"

namespace convsdk {

namespace {

struct FormatRow {
  const char* word;
  int type;
};

constexpr FormatRow kFormats[] = {
    {"pcm", kEncoderTypePcm},   {"opus", kEncoderTypeOggOpus},     {"opu", kEncoderTypeOpu},
    {"opu2", kEncoderTypeOpu2}, {"raw-opus", kEncoderTypeRawOpus},
};

}  // namespace

int AudioFormatToType(const std::string& format) {
  for (const auto& row : kFormats) {
    // The comparison is case-sensitive: "Opus" matches no row and ends as PCM.
    if (format == row.word) return row.type;
  }
  return kEncoderTypePcm;
}

const char* AudioTypeToFormat(int type) {
  for (const auto& row : kFormats) {
    if (type == row.type) return row.word;
  }
  return "";
}

bool IsOpusAudioType(int type) {
  return type == kEncoderTypeOggOpus || type == kEncoderTypeOpu || type == kEncoderTypeOpu2 ||
         type == kEncoderTypeRawOpus;
}

int RawOpusPrefixLength(int type) {
  if (type == kEncoderTypeOpu) return 1;
  if (type == kEncoderTypeOpu2) return 2;
  return 0;
}

}  // namespace convsdk
