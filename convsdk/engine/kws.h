#ifndef CONVSDK_ENGINE_KWS_H_
#define CONVSDK_ENGINE_KWS_H_

// The engine's view of the on-device keyword spotter: its factory, the spotter operations,
// the listener through which it reports and the result record.
//
// The spotter itself comes from a pluggable factory (SetKwsFactory). Until one is
// installed, Kws::Create logs "fail to initialize" and returns null, and the audio engine
// takes its creation-failure path.

#include <cstddef>
#include <functional>

namespace vkssdk {

// Result codes of the spotter.
constexpr int kKwsSuccess = 0;
constexpr int kKwsInvalidParam = 103;  // bad name, value or text
constexpr int kKwsInvalidState = 106;  // not ready, or no round running
constexpr int kKwsRecognizerFailed = 503;

// Keyword types (only logged by the engine).
enum VksKeywordType : int {
  kVksKeywordWakeup = 0,
  kVksKeywordAction = 1,
  kVksKeywordPrefix = 2,
  kVksKeywordDynamic = 3,
  kVksKeywordWakeupOneshot = 4,
};

// Grammar slots of the spotter.
enum KwsGrammarType : int {
  kKwsGrammarMain = 0,
  kKwsGrammarAction = 1,
  kKwsGrammarCustomAction = 2,
};

// Sizes of the inline text fields of SdkKwsResult, terminating NUL included.
constexpr size_t kKwsKeywordFieldBytes = 128;
constexpr size_t kKwsTagFieldBytes = 32;

// One spotted keyword.
struct SdkKwsResult {
  char keyword[kKwsKeywordFieldBytes] = {};  // NUL-terminated keyword text
  char tag[kKwsTagFieldBytes] = {};          // "main_keyword" or "other_keyword"
  VksKeywordType type = kVksKeywordWakeup;
  float confidence = 0.0f;
  int credibility = 0;  // 0 means trusted
  int start_frame = 0;  // 10-ms frames
  int end_frame = 0;
};

// Audio kept by the spotter for its listener; opaque to the engine.
class AudioList;

// Reports of the spotter, all called on its callback thread.
class KwsListener {
 public:
  virtual ~KwsListener() = default;
  virtual void OnKeywordSpotted(const SdkKwsResult& result) = 0;
  virtual void OnKeywordTrusted(const SdkKwsResult& result) = 0;
  virtual void OnKeywordStart() = 0;
  virtual void OnKeywordData(const unsigned char* data, int len) = 0;
  virtual void OnKeywordEnd() = 0;
  virtual void OnDebugWavPath(VksKeywordType type, const char* path) = 0;
  virtual void OnProactiveEnd() = 0;
};

// The keyword spotter. Not thread-safe for its callers: the audio engine uses it only under
// its spotter lock. Its own threads call the listener.
class Kws {
 public:
  // A new spotter initialised from `res_dir` (and `pack_path` when given), or null (logged
  // "fail to initialize"). Without `list` it makes its own.
  static Kws* Create(const char* cfg_path, const char* res_dir, const char* pack_path,
                     const char* name, AudioList* list);
  // Releases and deletes `*kws`; the release result (0 on success; also for null).
  static int Destroy(Kws** kws);

  virtual ~Kws() = default;

  virtual int Release() = 0;
  virtual void SetListener(KwsListener* listener) = 0;
  // Begins a detection round; 0, or kKwsInvalidState when not ready.
  virtual int Start(const char* name) = 0;
  // Ends the round and its threads; 0 (also when stopped), or kKwsInvalidState.
  virtual int Stop() = 0;
  // Feeds 16-bit PCM bytes; 0, kKwsInvalidState without a round, kKwsRecognizerFailed.
  virtual int UpdateData(char* pcm, size_t len) = 0;
  // Flushes the recogniser and the callback and encode threads; 0 or kKwsInvalidState.
  virtual int FinishDetection() = 0;
  // One "kws_param_*" parameter; 0, or kKwsInvalidParam.
  virtual int SetParameter(const char* name, const char* value, int max_len) = 0;
  virtual const char* GetParameter(const char* name);
  // Replaces the keyword parameters with a keyword-list JSON text; 0 or kKwsInvalidState.
  virtual int SetKeywordsParams(const char* keyword_list_json) = 0;
  // The keyword parameters as keyword-list JSON, valid until the next call.
  virtual const char* GetKeywordsParams() = 0;
  // Loads the keywords as the grammar of `type`; kKwsInvalidParam for null, else the load
  // result (0 on success).
  virtual int SetCustomizedKeywords(const char* keyword_list_json, KwsGrammarType type) = 0;
  virtual int LoadGrammar(const char* path, KwsGrammarType type);
  virtual int UnLoadGrammar(KwsGrammarType type) = 0;
  virtual int CheckPackedFile(const char* path);
  virtual int GetStartFrame();
  virtual int GetSpottedFrame();
  virtual int GetBestEndFrame();
  virtual int GetMaxConfEndFrame();
  virtual float GetMaxConfidence();
  virtual float GetRealtimeEnergy();
  virtual int GetStatus();
  virtual int Init(const char* cfg_path, const char* res_dir, const char* pack_path);
};

// Makes a spotter for Kws::Create's arguments, or null.
using KwsFactory = std::function<Kws*(const char* cfg_path, const char* res_dir,
                                      const char* pack_path, const char* name, AudioList* list)>;

// Installs the factory used by every later Kws::Create (an empty one uninstalls) and
// returns the previous one. Thread-safe.
KwsFactory SetKwsFactory(KwsFactory factory);

}  // namespace vkssdk

#endif  // CONVSDK_ENGINE_KWS_H_
