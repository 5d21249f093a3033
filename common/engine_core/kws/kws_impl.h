#ifndef COMMON_ENGINE_CORE_KWS_KWS_IMPL_H_
#define COMMON_ENGINE_CORE_KWS_KWS_IMPL_H_

// The keyword-spotting service: finds the recognizer's resources, holds the grammars,
// turns recognizer results into one keyword at a time and hands the keyword and its audio
// to the listener from its own threads.
//
// Threads: the caller's (every interface call), an optional process thread (feeds the
// recognizer), the callback thread (drives the listener) and the encode thread (Ogg-Opus or
// raw Opus). Lock order: recognizer -> keyword -> raw data -> encoded data; the callback-step
// mutex is never held with the keyword mutex. The listener is called under the keyword
// mutex (spotted, trusted) or a data mutex (data) and must not call back into the service.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/engine_core/kws/audio_list.h"
#include "common/engine_core/kws/data_base.h"
#include "common/engine_core/kws/data_encoder.h"
#include "common/engine_core/kws/kws.h"
#include "common/engine_core/kws/kws_impl_cfg.h"
#include "common/engine_core/kws/kws_recognizer_backend.h"
#include "convsdk/utils/file_debug.h"
#include "convsdk/utils/profile.h"
#include "convsdk/utils/wav_debug.h"

namespace vkssdk {

// Keyword states.
enum KwsKeywordState : int {
  kKeywordIdle = 0,
  kKeywordSuspected = 1,
  kKeywordSpotted = 2,
  kKeywordActiveEnd = 3,
};

class KwsImpl : public Kws {
 public:
  KwsImpl(const char* json_cfg_path, const char* name, AudioList* list);
  ~KwsImpl() override;
  KwsImpl(const KwsImpl&) = delete;
  KwsImpl& operator=(const KwsImpl&) = delete;

  int Release() override;
  void SetListener(void* listener) override;
  int Start(const char* start_tag) override;
  int Stop() override;
  int UpdateData(char* data, size_t bytes) override;
  int FinishDetection() override;
  int SetParameter(const char* name, const char* value, int length) override;
  int GetParameter(const char* name, char* value, int length) override;
  int SetKeywordsParams(const char* json) override;
  const char* GetKeywordsParams() override;
  int SetCustomizedKeywords(const char* json, KwsGrammarType type) override;
  int LoadGrammar(KwsGrammarType type, const char* content, bool is_file) override;
  int UnLoadGrammar(KwsGrammarType type) override;
  int CheckPackedFile(const char* path) override;
  int GetStartFrame() const override { return start_frame_; }
  int GetSpottedFrame() const override { return spotted_frame_; }
  int GetBestEndFrame() const override { return best_end_frame_; }
  int GetMaxConfEndFrame() const override { return max_conf_end_frame_; }
  float GetMaxConfidence() const override { return max_confidence_; }
  float GetRealtimeEnergy() const override { return realtime_energy_; }
  int GetStatus() override { return status_; }
  int Init(const char* res_dir, const char* pack_path) override;

  int UpdateEncoderParams(const char* type_name);
  bool IsValidEncoderType() const;

  // Keyword state and records, for tests and the getters.
  int KeywordState();
  int CallbackStep();
  SdkKwsResult SpottedRecord();
  SdkKwsResult TrustedRecord();
  AudioList* audio_list() { return audio_list_; }

  // Converts one recognizer result; a text that does not fit its field leaves the pointer
  // null (the buffer as it was).
  static void ConvertVksResult2Sdk(const VksKwsResult& result, SdkKwsResult* out);

  // Encoder output: hands the bytes to the service `user`; returns `bytes`.
  static unsigned long OggOpusEncodedData(const unsigned char* data, int bytes, void* user);

 private:
  friend class KwsImplTestAccess;

  // Processing.
  int InnerProcess(const char* data, int bytes);
  void ProcessThreadFunc();
  void StopProcessThread();
  void EndUtteranceLocked(bool deliver);

  // Grammars.
  void InitGrammarInst();
  void ReleaseGrammarInst();
  int LoadDefaultGrammar();
  void LoadCustomGrammar();
  void SetGrammarActivation();

  // Keyword manager.
  void InitManager();
  void StartManager();
  void StopManager();
  void UninitManager();
  void ResetKeywordInfoLocked();
  void ParseResults(const VksKwsResult* results, int count);
  void ParseOneResult(const VksKwsResult& result);
  void MoveKeywordState(bool stop);
  void UpdateViterbiEnd();
  void UpdateMaxConfEnd();
  void UpdateBestEnd();
  int DetectActiveEnd();
  void StartKeywordLocked();

  // Hand-over.
  void StartUpload();
  void StopUpload();
  void ClearDataState();
  void PushbackRawData();
  void PushbackRawData(const short* samples, int count);
  void PushbackFeatData();
  void PushbackEncodedData(const unsigned char* data, int bytes);
  void CallbackData(bool flush);
  void CallbackFlush();
  void EncodeFrame(const short* samples, size_t count);
  // Asks the encode thread to end the keyword's stream and waits (bounded) until it has.
  void EncodeFlush();
  // Encodes every whole pending frame; with raw_mutex_ held (encode thread).
  void EncodeRest(bool* stream_has_data);
  void CallbackThreadFunc();
  void EncodeThreadFunc();
  void SetStep(int step);
  void WakeCallbackThread();

  // Report values.
  void UpdateBpInfo(const char* key, const std::string& value);
  void UpdateBpInfo(const char* key, double value, bool is_int);
  void BurialKeywordInfo();

  KwsRecognizerBackend backend_;
  std::mutex rec_mutex_;  // serialises recognizer calls of the caller and process threads
  VksKwsRecognizer* recognizer_ = nullptr;
  std::atomic<KwsListener*> listener_{nullptr};
  std::map<int, std::pair<VksKwsGrammar*, bool>> grammars_;  // caller's thread only
  std::atomic<int> status_{0};
  std::string res_dir_;
  convsdk::Profile profile_;
  convsdk::WavDebug input_dump_;
  convsdk::WavDebug output_dump_;
  convsdk::FileDebug feat_dump_{false, true};
  convsdk::FileDebug callback_dump_{true, true};
  std::string start_tag_;  // copied at Start, read by the callback thread afterwards
  std::string debug_path_;  // copied at Start
  bool output_debug_ = false;  // copied at Start

  std::thread process_thread_;
  std::thread encode_thread_;
  std::thread callback_thread_;
  DataEncoder* encoder_ = nullptr;
  int upload_type_ = 0;  // encoder type fixed at Start

  std::mutex raw_mutex_;
  // Wakes the encode thread for new samples or its stop (used with raw_mutex_).
  std::condition_variable raw_cond_;
  std::mutex encoded_mutex_;
  // Wakes the process thread for queued audio or its stop.
  std::mutex process_wake_mutex_;
  std::condition_variable process_cond_;
  quor::DataBase<char> input_queue_;
  std::vector<char> process_scratch_;
  std::vector<short> encode_scratch_;
  std::atomic<bool> process_stop_{false};
  std::atomic<bool> encode_stop_{false};
  std::atomic<bool> callback_stop_{false};
  std::atomic<bool> is_flushed_{false};

  std::vector<short> raw_buffer_;            // guarded by raw_mutex_
  std::vector<float> feat_buffer_;           // guarded by raw_mutex_
  size_t raw_read_pos_ = 0;                  // guarded by raw_mutex_
  size_t feat_read_pos_ = 0;                 // guarded by raw_mutex_
  // The callback thread asks the encode thread to end the keyword's stream (the rest of the
  // samples, the end of stream) and open a fresh one; cleared when done. raw_mutex_.
  bool encode_finish_requested_ = false;
  bool encode_done_ = true;  // no encode thread runs (or it has ended its last stream); raw_mutex_
  int feat_dim_ = 0;                         // guarded by raw_mutex_
  std::vector<unsigned char> encoded_buffer_;  // guarded by encoded_mutex_
  int encoded_pieces_ = 0;                     // guarded by encoded_mutex_

  int last_packed_end_frame_ = 0;  // processing thread
  std::atomic<float> realtime_energy_{0.0f};

  AudioList* audio_list_ = nullptr;
  bool owns_list_ = false;
  std::string name_;
  KwsImplCfg cfg_;

  // Keyword information.
  std::mutex keyword_mutex_;
  // Wakes the idle callback thread for a spotted keyword or its stop (with keyword_mutex_).
  std::condition_variable keyword_cond_;
  SdkKwsResult suspected_;  // guarded by keyword_mutex_
  SdkKwsResult spotted_;    // guarded by keyword_mutex_
  SdkKwsResult trusted_;    // guarded by keyword_mutex_
  SdkKwsResult latest_;     // processing thread
  int keyword_state_ = 0;   // guarded by keyword_mutex_
  std::mutex step_mutex_;
  int callback_step_ = 0;  // guarded by step_mutex_
  std::atomic<int> start_frame_{0};
  std::atomic<int> spotted_frame_{0};
  std::atomic<int> result_end_frame_{0};
  std::atomic<int> best_end_frame_{0};
  std::atomic<float> max_confidence_{-1.0f};
  std::atomic<int> max_conf_end_frame_{0};
  std::atomic<int> viterbi_end_frame_{0};
  float last_keyword_start_time_ = -1.0f;  // processing thread
  float best_end_time_ = -1.0f;            // processing thread
  std::atomic<int> max_conf_frame_{0};
  int missing_rounds_ = 0;  // processing thread
};

}  // namespace vkssdk

#endif  // COMMON_ENGINE_CORE_KWS_KWS_IMPL_H_
