#ifndef COMMON_ENGINE_CORE_VAD_NN_VAD_H_
#define COMMON_ENGINE_CORE_VAD_NN_VAD_H_

// The neural voice activity engine: a feature pipeline, a small network giving per-frame
// noise and speech probabilities, a per-frame vote, a sliding vote window and the utterance
// state machine (1 searching, 2 in speech, 3 ended). Events go to callbacks and, after
// SetData2/SetDataFromFe, also into result lists that carry the speech audio.
//
// Single-threaded: one caller at a time; callbacks run inside the data and detection calls.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "common/engine_core/vad/vadx_options.h"
#include "common/engine_core/vad/vks_vad.h"
#include "frontend_dsp/QspOptNet.h"

namespace quor {

struct NNVadSpeechBufWithDoa {
  int32_t start_ms = 0;
  int32_t end_ms = 0;
  std::vector<short> data;
  bool has_start = false;
  bool has_end = false;
  int16_t doa = 0;
};

struct NNVadFrameProb {
  float noise_score;
  float log_speech;
  float speech_prob;
  int32_t frame;
};

// Signal-to-noise helpers over 200-sample blocks starting at `first`.
float compute_noise_seg(const short* x, int64_t first, int64_t blocks);
float compute_speech_seg(const short* x, int64_t first, int64_t blocks);

class NNVad : public VksVad {
 public:
  enum FrameState { kNoise = 0, kSpeech = 1 };

  class WindowDetector {
   public:
    WindowDetector(int window_ms, int enter_ms, int leave_ms, int ms_per_frame);
    void Reset();
    // 0 speech goes on, 1 speech to silence, 2 silence goes on, 3 silence to speech,
    // 5 no change (a vote other than 0 or 1).
    // `may_start` false holds silence even when the votes would turn it to speech.
    int Step(int vote, bool may_start = true);
    int Length() const { return length_; }
    int Sum() const { return sum_; }

   private:
    std::vector<int> ring_;
    int position_ = 0;
    int length_ = 0;
    int sum_ = 0;
    int enter_ = 0;
    int leave_ = 0;
    int state_ = 0;
  };

  NNVad(const char* cfg_path, QspOptModel* model);
  ~NNVad() override;
  NNVad(const NNVad&) = delete;
  NNVad& operator=(const NNVad&) = delete;

  // Empty when the engine can run, else why it cannot (the factory refuses it).
  const std::string& Refusal() const { return refusal_; }

  void BeginUtterance() override;
  void EndUtterance() override;
  bool SetData2(const short* data, int bytes, bool is_last) override;
  VksVadResult* DoDetect2() override;
  bool SetData(const short* data, int bytes) override;
  int DoDetect(bool is_last) override;
  int CheckParams() override;
  bool SetSampleRate(int rate) override;
  int GetSampleRate() override { return opts_.sample_frequency; }
  bool SetWindowSize(int ms) override;
  int window_size_ms() override { return opts_.window_size; }
  bool SetEndSilence(int ms) override;
  bool SetStartSilence(int ms) override;
  int GetEndSilence() const override { return opts_.max_end_silence_time; }
  int GetStartSilence() const override { return opts_.max_start_silence_time; }
  bool SetMaxSpeechSegmentTime(int ms) override;
  bool SetSil2SpeechThres(int ms) override;
  bool SetSpeech2SilThres(int ms) override;
  bool SetStartDetect(bool on) override;
  bool SetEndDetect(bool on) override;
  bool IsStartDetect() override { return opts_.voice_start_detec_flag; }
  bool IsEndDetect() override { return opts_.voice_end_detec_flag; }
  bool SetDetectMode(int mode) override;
  int GetDetectMode() override { return opts_.detect_mode; }
  int GetLatency() override;
  bool SetLatency(int latency) override;
  void EnableVoiceStartDetect() override { opts_.voice_start_detec_flag = true; }
  void DisableVoiceStartDetect() override { opts_.voice_start_detec_flag = false; }
  void EnableVoiceStopDetect() override { opts_.voice_end_detec_flag = true; }
  void DisableVoiceStopDetect() override { opts_.voice_end_detec_flag = false; }
  bool SetParam(const char* name, const char* value) override;
  bool GetParam(const char* name, char** value) override;
  bool SetDataFromFe(const VksVadInputData& input) override;
  VksVadResultWithDoa* DoDetectWithDoa() override;
  void SetVoiceDetectedCallback(VksVadFrameCallback fn, void* user) override;
  void SetVoiceStartCallback(VksVadFrameCallback fn, void* user) override;
  void SetVoiceEndCallback(VksVadFrameCallback fn, void* user) override;
  void SetVoiceStartWithSignCallback(VksVadSignCallback fn, void* user) override;
  void SetVoiceEndWithSignCallback(VksVadSignCallback fn, void* user) override;
  void SetSilenceDetectedCallback(VksVadFrameCallback fn, void* user) override;
  float* GetFePriorThres() override { return &opts_.fe_prior_prob; }

  // Setters and getters beyond the interface.
  int GetWindowSize() { return opts_.window_size; }
  bool SetMaxSpeechTimeout(int ms) { return SetMaxSpeechSegmentTime(ms); }
  int GetMaxSpeechTimeout() const { return opts_.max_single_segment_time; }
  void SetLookBackTimeStartPoint(int ms) { opts_.lookback_time_start_point = ms; }
  void SetLookAheadTimeEndPoint(int ms) { opts_.lookahead_time_end_point = ms; }
  int GetLookBackTimeStartPoint() const { return opts_.lookback_time_start_point; }
  int GetLookAheadTimeEndPoint() const { return opts_.lookahead_time_end_point; }
  void SetSpeechNoiseThres(float v);
  float GetSpeechNoiseThres() const;
  int GetSil2SpeechThres() const { return opts_.sil_2_speech_time_thres; }
  int GetSpeech2SilThres() const { return opts_.speech_2_sil_time_thres; }
  bool SetSNRMode(int mode);
  void ProcessAnAudioBuffer(VksVadResult* result);
  void SetRequestId(const char* id);
  const char* GetRequestId() const { return request_id_.c_str(); }
  void SetEnableOutputFrameProbs(bool on) { opts_.output_frame_probs = on; }
  bool GetEnableOutputFrameProbs() const { return opts_.output_frame_probs; }

  // Result building alone (no detection).
  VksVadResult* CopyOutputBufToApi();
  VksVadResultWithDoa* CopyOutputBufWithDoaToApi();
  static void FreeApiOutputBuf(VksVadResult** result);
  static void FreeApiOutputBufWithDoa(VksVadResultWithDoa** result);

  // For tests and tools.
  int FeatureDim() const { return pipeline_.FeatureDim(); }
  int MsPerFrame() const { return ms_per_frame_; }
  int State() const { return state_; }
  int EndSilenceThreshold() const { return end_sil_thresh_ms_; }
  size_t BufferedSamples() const { return data_buf_.size(); }
  const VADXOptions& Options() const { return opts_; }
  // Probabilities of the frames judged so far, when `keep` was set (noise sum, speech sum).
  void KeepFrameProbabilities(bool keep) { keep_probs_ = keep; }
  const std::vector<float>& KeptSpeechProbabilities() const { return kept_speech_; }

 private:
  int Init(QspOptModel* model, int ms_per_frame);
  void Uninit();
  int WindowFrames() const;  // window length plus look-back when time extension is on
  bool PushToPipeline(const short* data, int bytes, bool new_style);
  void DetectCommonFrames();
  void DetectLastFrames();
  void RunFrames(int n, bool last_flag_on_final);
  int NnInferRun(int n);
  int GetFrameState(int frame, const float* p);
  void DetectOneFrame(int vote, int f, bool last);
  void TrackLevel(float db);
  bool LevelModulated() const;
  void CommonTail(int f, bool last, bool too_long);
  void EndAt(int g, bool is_last);
  void OnVoiceStart(int frame, bool is_fake);
  void OnVoiceDetected(int frame);
  void OnVoiceEnd(int frame, bool is_fake, bool is_last);
  void OnSilenceDetected(int frame);
  void ParseSilPdfIdsFromOpt();
  void ClearOutputSide();
  void PopDataBufTillFrame(int f);
  void PopDataToOutputBuf(int g, int n, bool new_segment, bool is_end, bool is_last);
  void FillSegments(VksVadSpeechBuf** out, int32_t* count);
  void FillSegments(VksVadSpeechBufWithDoa** out, int32_t* count);
  void FillFrameProbs(VksFrameProb** out, int32_t* count);
  std::string Prefix() const { return request_id_ + " : "; }

  ParseOptions po_;
  VADXOptions opts_;
  FrontendPipeline pipeline_;
  std::string refusal_;
  QspOptModel* model_ = nullptr;
  QspOptNnInst* inst_ = nullptr;
  std::vector<uint8_t> obj_mem_;
  std::vector<uint8_t> tmp_mem_;
  std::vector<float> input_;
  std::vector<float> probs_;
  int out_dim_ = 0;
  ynnFloatRuntimeMatrix frames_;
  std::unique_ptr<WindowDetector> window_;
  int ms_per_frame_ = 0;
  int samples_per_frame_ = 0;

  VksVadFrameCallback detected_cb_ = nullptr;
  void* detected_user_ = nullptr;
  VksVadFrameCallback silence_cb_ = nullptr;
  void* silence_user_ = nullptr;
  VksVadFrameCallback start_cb_ = nullptr;
  VksVadSignCallback start_sign_cb_ = nullptr;
  void* start_user_ = nullptr;
  VksVadFrameCallback end_cb_ = nullptr;
  VksVadSignCallback end_sign_cb_ = nullptr;
  void* end_user_ = nullptr;
  bool sign_ = false;

  VksVadInputData fe_input_{nullptr, 0, false, 0, 1.0f};
  int frame_counter_ = 0;
  int last_detected_ = 0;
  int last_silence_ = -1;
  int silence_count_ = 0;
  int state_ = 1;
  float noise_level_db_ = -100.0f;
  int start_frame_ = -1;
  int end_frame_ = -1;
  int speech_ends_ = 0;
  float energy_trace_ = 1.0f;
  // The start's level check: the last 15 frame levels (their trailing mean) and each frame's
  // squared deviation from it, kept for the longest window.
  std::vector<float> level_ring_;
  std::vector<float> deviation_ring_;
  int64_t level_count_ = 0;  // 64 bits: a dictation round may run for months
  int64_t deviation_count_ = 0;
  int end_sil_thresh_ms_ = 0;
  float bias_ = 0.0f;
  int frames_since_start_ = 0;
  bool is_last_ = false;
  bool output_mode_ = false;
  std::vector<int> sil_ids_;
  std::string request_id_ = "default_id";

  // Output side.
  std::deque<short> data_buf_;
  int consumed_frames_ = 0;
  std::vector<NNVadSpeechBufWithDoa> segments_;
  std::vector<NNVadFrameProb> frame_probs_;
  bool cut_flag_ = false;
  std::vector<short> snr_buf_;

  bool keep_probs_ = false;
  std::vector<float> kept_speech_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_VAD_NN_VAD_H_
