#ifndef CONVSDK_UTILS_AUDIO_CODEC_TYPES_H_
#define CONVSDK_UTILS_AUDIO_CODEC_TYPES_H_

#include <cstdint>
#include <string>

#include "convsdk/utils/veritalk_export.h"

namespace convsdk {

// Upstream audio forms. The values travel through the engine API, so they never change.
enum EncoderType : int32_t {
  kEncoderTypePcm = 0,      // "pcm": 16-bit PCM sent unchanged
  kEncoderTypeOggOpus = 1,  // "opus": Ogg pages of an Ogg Opus stream
  kEncoderTypeOpu = 3,      // "opu": 1 length byte (length mod 256), then the raw packet
  kEncoderTypeOpu2 = 4,     // "opu2": 16-bit little-endian length, then the raw packet
  kEncoderTypeRawOpus = 5,  // "raw-opus": the raw packet alone
};

// Downstream audio forms; the same values and words as EncoderType.
enum DecoderType : int32_t {
  kDecoderTypePcm = 0,
  kDecoderTypeOggOpus = 1,
  kDecoderTypeOpu = 3,
  kDecoderTypeOpu2 = 4,
  kDecoderTypeRawOpus = 5,
};

// Result codes of the codec (0 is success). The Opus library's own negative codes
// (OPUS_BAD_ARG ...) pass through unchanged where noted.
enum AudioCodecResult : int32_t {
  kCodecOk = 0,
  kCodecOutOfMemoryComment = -11,  // the OpusTags packet could not be built
  kCodecEncoderExists = -400,
  kCodecDecoderExists = -401,
  kCodecNoEncoder = -402,
  kCodecNoDecoder = -403,
  kCodecEncoderCreateFailed =
      -404,                   // raw Opus encoder, or an Opus type at a rate other than 16 kHz
  kCodecCreateFailed = -405,  // bad decoder rate; Ogg writer/reader Opus state not made
  kCodecInvalidEncoderType = -407,
  kOggOpusNoStream = -420,      // writer used before OggopusEncoderCreate
  kOggOpusEncodeFailed = -423,  // encoding or writing a page failed
  kOggOpusNoPage = -426,        // reader: a packet asked for with no page fed
  kOggOpusStreamInitFailed = -428,
  kOggOpusNoMemory = -429,  // writer: input copy; reader: no sync buffer
  kOggOpusSyncRefused = -430,
  kOggOpusPageRefused = -431,
  kOggOpusEmptyPacket = -432,
};

// Upstream Opus forms are timed for this input rate only (fixed chunk sizes, granules).
inline constexpr int kOpusUpstreamSampleRate = 16000;

// Maps a format word ("pcm", "opus", "opu", "opu2", "raw-opus", compared exactly) to its
// type value; any other word gives 0 ("pcm": no codec), as does "pcm" itself.
VERITALK_EXPORT int AudioFormatToType(const std::string& format);

// The format word of a type value; "" for 2 or values outside the table.
VERITALK_EXPORT const char* AudioTypeToFormat(int type);

// True for the types that need a codec object: 1, 3, 4, 5.
VERITALK_EXPORT bool IsOpusAudioType(int type);

// Bytes before the raw Opus packet in one chunk of the type: 1 ("opu"), 2 ("opu2"), else 0.
VERITALK_EXPORT int RawOpusPrefixLength(int type);

}  // namespace convsdk

#endif  // CONVSDK_UTILS_AUDIO_CODEC_TYPES_H_
