/*
 * Binds the fields of one options struct to prefixed names in a registry, and gives text access to
 * a few of them at run time. Registration hands over field addresses, so values parsed by the
 * registry land in the struct without passing through the setter here. The setter and getter
 * instead match a name exactly and pass the field to a converter: text to value on the way in,
 * value to a heap-allocated string on the way out. Both report an unknown name or a failed
 * conversion as false, and the converters write their output only on success.
 */
#include "common/engine_core/vad/vadx_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace quor {

// Passes the addresses of this object's own fields, so a copy of the struct is not bound by this
// call. With the prefix "NNVAD" the first option becomes "NNVAD::sample-frequency". An option's
// type follows from the pointer's type, so changing a field's type changes how its option is
// registered.
void VADXOptions::Register(OptionsItf* opts, const std::string& prefix) {
  const std::string p = prefix + "::";
  opts->Register(p + "sample-frequency", &sample_frequency,
                 "Waveform data sample frequency (must match the waveform file,if specified there)");
  opts->Register(p + "detect-mode", &detect_mode,
                 "detect single utterance mode or multi utterances mode");
  opts->Register(p + "snr-mode", &snr_mode, "detect snr mode");
  opts->Register(p + "max-end-silence-time", &max_end_silence_time,
                 "silence time last longer than it ,vad detect stop.");
  opts->Register(p + "max-start-silence-time", &max_start_silence_time,
                 "at the beginning silence last longer than it, we think it's a mistake operation, "
                 "vad detect stop");
  opts->Register(p + "voice-start-detec-flag", &voice_start_detec_flag,
                 "switch that whether detect voice start point");
  opts->Register(p + "voice-end-detec-flag", &voice_end_detec_flag,
                 "switch that whether detect voice end point");
  opts->Register(p + "window-size", &window_size, "smooth window size of state machine");
  opts->Register(p + "sil-2-speech-time-thres", &sil_2_speech_time_thres,
                 "switch that whether detect voice start point");
  opts->Register(p + "speech-2-sil-time-thres", &speech_2_sil_time_thres,
                 "switch that whether detect voice end point");
  opts->Register(p + "vad-model-path", &vad_model_path, "vad model path to load");
  opts->Register(p + "vad-model-has-prior", &vad_model_has_prior,
                 "judge vad model whether has prior component");
  opts->Register(p + "vad-model-format", &vad_model_format, "vad model format kaldi_{nnet1|nnet2}");
  opts->Register(p + "speech-2-noise-ratio", &speech_2_noise_ratio,
                 "network output speech value / noise value");
  opts->Register(p + "do-time-extend", &do_time_extend, "decide whether to extent output timestamp");
  opts->Register(p + "lookback-time-start-point", &lookback_time_start_point,
                 "time extending at start point");
  opts->Register(p + "lookahead-time-end-point", &lookahead_time_end_point,
                 "frame count of extending backward");
  opts->Register(p + "max-single-segment-time", &max_single_segment_time,
                 "max single timestamp range");
  opts->Register(p + "new-api-mode", &new_api_mode, "max single timestamp range");
  opts->Register(p + "nn-eval-block-size", &nn_eval_block_size, "NN evalate block size");
  opts->Register(p + "detection-block-size", &detection_block_size, "detection block size");
  // The registry folds '_' into '-', so "detection-block_size" is this same option; the
  // engine copies it into the decoding block size after reading the file.
  opts->Register(p + "snr-threshold", &snr_threshold, "min snr threshold for speech");
  opts->Register(p + "noise-frame-number-for-snr", &noise_frame_number_for_snr,
                 "noise frame number for snr estimation");
  opts->Register(p + "decibel-threshold", &decibel_threshold, "decibel threshold");
  opts->Register(p + "speech-noise-thres", &speech_noise_thres, "speech and noise threshold");
  opts->Register(p + "start-point-speech-noise-thres", &start_point_speech_noise_thres,
                 "speech and noise threshold");
  opts->Register(p + "fe_prior_prob", &fe_prior_prob, "the prior prob for vad come from fe");
  opts->Register(p + "vad_debug", &vad_debug, "vad debug mode");
  opts->Register(p + "sil_pdf_num", &sil_pdf_num, "silence pdf number");
  opts->Register(p + "max-end-silence-time-thresh", &max_end_silence_time_thresh,
                 "silence time last longer than it ,vad detect stop.");
  opts->Register(p + "total-frame-time-stage1", &total_frame_time_stage1, "use stage1 params");
  opts->Register(p + "total-frame-time-stage2", &total_frame_time_stage2, "use stage2 params");
  opts->Register(p + "multi-thresh-mode", &multi_thresh_mode, "use multi-thresh mode");
  opts->Register(p + "on-screen", &on_screen, "vad for screen");
  opts->Register(p + "max-end-silence-stage4", &max_end_silence_stage4, "max end silence stage4");
  opts->Register(p + "max-single-segment-lookahead", &max_single_segment_lookahead,
                 "max end silence stage4");
  opts->Register(p + "sil-pdf-ids", &sil_pdf_ids, "sil pdf multi-state");
  opts->Register(p + "speech-noise-thres-low", &speech_noise_thres_low,
                 "set low speech noise thresh");
  opts->Register(p + "speech-noise-thres-high", &speech_noise_thres_high,
                 "set high speech noise thresh");
  opts->Register(p + "output_frame_probs", &output_frame_probs, "output frame prob in result");
  opts->Register(p + "max-penalty-factor", &max_penalty_factor, "max penalty factor");
  opts->Register(p + "start-level-modulation", &start_level_modulation,
                 "least level modulation (dB) over the window to start speech");
}

// The converter writes straight into the field, so a true result means the new value is already in
// place. Names are compared byte for byte, without the registry's folding: "speech_noise_thres" is
// refused here.
bool VADXOptions::SetParam(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return false;
  if (std::strcmp(name, "speech-noise-thres") == 0) return ToFloat(value, &speech_noise_thres);
  if (std::strcmp(name, "max-end-silence-time") == 0) return ToInt(value, &max_end_silence_time);
  if (std::strcmp(name, "max-start-silence-time") == 0) {
    return ToInt(value, &max_start_silence_time);
  }
  if (std::strcmp(name, "vad-model-has-prior") == 0) return ToBool(value, &vad_model_has_prior);
  return false;
}

// Reads more names than SetParam accepts: the start-point threshold, the block size and the two
// extension times can be read but not set by name. `value` must point to null or to a new[] text,
// because StoreText frees what it finds there. For an unknown name it is left untouched.
bool VADXOptions::GetParam(const char* name, char** value) const {
  if (name == nullptr) return false;
  if (std::strcmp(name, "speech-noise-thres") == 0) return FloatToStr(speech_noise_thres, value);
  if (std::strcmp(name, "start-point-speech-noise-thres") == 0) {
    return FloatToStr(start_point_speech_noise_thres, value);
  }
  // This is the registered field, not detection_block_size_decode, which is held separately.
  if (std::strcmp(name, "detection-block-size") == 0) return IntToStr(detection_block_size, value);
  if (std::strcmp(name, "lookback-time-start-point") == 0) {
    return IntToStr(lookback_time_start_point, value);
  }
  if (std::strcmp(name, "lookahead-time-end-point") == 0) {
    return IntToStr(lookahead_time_end_point, value);
  }
  if (std::strcmp(name, "max-end-silence-time") == 0) return IntToStr(max_end_silence_time, value);
  if (std::strcmp(name, "max-start-silence-time") == 0) {
    return IntToStr(max_start_silence_time, value);
  }
  if (std::strcmp(name, "vad-model-has-prior") == 0) return BoolToStr(vad_model_has_prior, value);
  return false;
}

// A leading number is enough: "0.5x" stores 0.5. The text is parsed as double and then narrowed to
// float.
bool VADXOptions::ToFloat(const char* text, float* out) {
  if (text == nullptr || out == nullptr) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // strtod leaves `end` at the start when it finds no number, as with "" or "abc". Returning here
  // keeps the old value.
  if (end == text) return false;
  *out = static_cast<float>(v);
  return true;
}

bool VADXOptions::ToInt(const char* text, int* out) {
  if (text == nullptr || out == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the radix from the prefix: "800" is 800, "0x10" is 16 and "010" is 8, so leading
  // zeros are not mere padding.
  const long v = std::strtol(text, &end, 0);
  if (end == text) return false;
  *out = static_cast<int>(v);
  return true;
}

bool VADXOptions::ToBool(const char* text, bool* out) {
  if (text == nullptr || out == nullptr) return false;
  std::string s(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 127 may become.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Empty text counts as true, so naming a switch without a value turns it on.
  if (s.empty() || s == "true" || s == "t" || s == "1") {
    *out = true;
    return true;
  }
  if (s == "false" || s == "f" || s == "0") {
    *out = false;
    return true;
  }
  // Other words, such as "yes" or "2", are refused and leave the output as it was.
  return false;
}

namespace {

// Gives the caller a new[] copy to free with delete[]. Passing the same pointer again is fine,
// since each call replaces the previous text.
bool StoreText(const std::string& text, char** out) {
  if (out == nullptr) return false;
  // Deleting null does nothing, so a first call needs the pointer set to null; an uninitialised
  // one would be freed as if it were real.
  delete[] *out;
  *out = new char[text.size() + 1];
  // The extra byte copies the terminating zero.
  std::memcpy(*out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// The stream's default precision keeps six significant digits: -100000 prints as "-100000", while
// 1234567 prints as "1.23457e+06". Reading the text back may therefore give a slightly different
// value.
bool VADXOptions::FloatToStr(float v, char** out) {
  std::ostringstream os;
  os << v;
  return StoreText(os.str(), out);
}

bool VADXOptions::IntToStr(int v, char** out) {
  std::ostringstream os;
  os << v;
  return StoreText(os.str(), out);
}

// Writes words that ToBool accepts, so the text can be passed back to SetParam.
bool VADXOptions::BoolToStr(bool v, char** out) { return StoreText(v ? "true" : "false", out); }

}  // namespace quor
