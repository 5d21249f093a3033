#ifndef COMMON_ENGINE_CORE_KWS_KWS_H_
#define COMMON_ENGINE_CORE_KWS_KWS_H_

// The keyword-spotting service as the engine sees it: the service interface with its
// factory, the listener through which it reports, and the keyword result.

#include <cstddef>
#include <functional>

#include "common/engine_core/libvkkws/vks_kws_recognizer.h"

namespace vkssdk {

using ::VksKeywordType;
using ::kVksKeywordWakeup;
using ::kVksKeywordAction;
using ::kVksKeywordPrefix;
using ::kVksKeywordDynamic;
using ::kVksKeywordWakeupOneshot;

// Return codes of the service.
enum KwsReturnCode : int {
  kKwsSuccess = 0,
  kKwsNoResource = 101,
  kKwsInvalidParam = 103,
  kKwsCheckPackUnavailable = 105,
  kKwsInvalidState = 106,
  kKwsBadPack = 109,
  kKwsGrammarCompileFailed = 202,
  kKwsGrammarCreateFailed = 207,
  kKwsLoadFailed = 501,
  kKwsRecognizerFailed = 503,
};

// Grammar slots.
enum KwsGrammarType : int {
  kKwsGrammarMain = 0,
  kKwsGrammarIsolated = 1,
  kKwsGrammarCustomAction = 2,
  kKwsGrammarCustomMain = 3,
};
constexpr int kKwsGrammarTypes = 4;

// Sizes of the inline text fields of SdkKwsResult, terminating NUL included.
constexpr size_t kKwsKeywordFieldBytes = 128;
constexpr size_t kKwsTagFieldBytes = 32;

// One keyword, handed to the listener.
struct SdkKwsResult {
  float pam_maxam = 0.0f;
  float cc_confidence = 0.0f;  // the confidence tracked as "max confidence"
  float threshold1 = 0.0f;
  float threshold2 = 0.0f;
  float threshold1_transmit = 0.0f;
  float threshold2_transmit = 0.0f;
  int transmit_level = 0;
  float start_time = -1.0f;  // seconds from the start of the utterance
  float end_time = -1.0f;
  float oneshot_boundary_time = -1.0f;
  const char* keyword = nullptr;  // keyword_buf, or null when the text did not fit
  int keyword_type = -1;          // VksKeywordType
  int credibility = -1;           // 0 trusted, 1 plain, 2 suspected
  const char* tag = nullptr;      // tag_buf, or null when the tag did not fit
  unsigned char reserved = 0;
  unsigned char dynamic_lowered = 0;
  char keyword_buf[kKwsKeywordFieldBytes] = {};
  char tag_buf[kKwsTagFieldBytes] = {};

  SdkKwsResult() = default;
  // Copies keep their text pointers on their own buffers.
  SdkKwsResult(const SdkKwsResult& o) { *this = o; }
  SdkKwsResult& operator=(const SdkKwsResult& o);
  // Back to the empty result.
  void Reset() { *this = SdkKwsResult(); }
};

struct KwsNameEntry {
  int number;
  const char* name;
};
// Display names of the keyword types ("Wakeup" ... "WakeupOneshot").
extern const KwsNameEntry VksKeywordTable[5];
// Registration names of the grammar slots ("main" ... "custom_main").
extern const KwsNameEntry KwsGrammarTable[kKwsGrammarTypes];

class AudioList;

// Reports of the service, all called on its callback thread. A listener must not call back
// into the service. Pointers into a result are valid during the call only.
class KwsListener {
 public:
  virtual ~KwsListener() = default;
  virtual void OnKeywordSpotted(const SdkKwsResult& result) = 0;
  virtual void OnKeywordTrusted(const SdkKwsResult& result) = 0;
  virtual void OnKeywordStart() = 0;
  virtual void OnKeywordData(const unsigned char* data, int bytes) = 0;
  virtual void OnKeywordEnd() = 0;
  virtual void OnDebugWavPath(VksKeywordType type, const char* path) = 0;
  virtual void OnProactiveEnd() = 0;
};

// The keyword-spotting service. Callers make one call at a time; the service's own threads
// call the listener.
class Kws {
 public:
  // A service initialised from `res_dir` (and `pack_path`, settings from `json_cfg_path`),
  // or null after "fail to initialize". Without `list` it keeps its own audio list.
  static Kws* Create(const char* json_cfg_path, const char* res_dir, const char* pack_path,
                     const char* name, AudioList* list);
  // Releases and deletes `*kws` and clears the pointer; Release's code, 0 for null.
  static int Destroy(Kws** kws);

  virtual ~Kws() = default;
  virtual int Release() = 0;
  // `listener` is a KwsListener*; it must outlive the started service.
  virtual void SetListener(void* listener) = 0;
  virtual int Start(const char* start_tag) = 0;
  virtual int Stop() = 0;
  virtual int UpdateData(char* data, size_t bytes) = 0;
  virtual int FinishDetection() = 0;
  virtual int SetParameter(const char* name, const char* value, int length) = 0;
  virtual int GetParameter(const char* name, char* value, int length) = 0;
  virtual int SetKeywordsParams(const char* json) = 0;
  // Owned by the recognizer; valid until the next call.
  virtual const char* GetKeywordsParams() = 0;
  virtual int SetCustomizedKeywords(const char* json, KwsGrammarType type) = 0;
  virtual int LoadGrammar(KwsGrammarType type, const char* content, bool is_file) = 0;
  virtual int UnLoadGrammar(KwsGrammarType type) = 0;
  virtual int CheckPackedFile(const char* path) = 0;
  virtual int GetStartFrame() const = 0;
  virtual int GetSpottedFrame() const = 0;
  virtual int GetBestEndFrame() const = 0;
  virtual int GetMaxConfEndFrame() const = 0;
  virtual float GetMaxConfidence() const = 0;
  virtual float GetRealtimeEnergy() const = 0;
  virtual int GetStatus() = 0;
  virtual int Init(const char* res_dir, const char* pack_path) = 0;
};

// Makes a service for Kws::Create's arguments, or null. Installed factories replace the
// built-in service (the engine's tests script their own spotter this way).
using KwsFactory = std::function<Kws*(const char* json_cfg_path, const char* res_dir,
                                      const char* pack_path, const char* name, AudioList* list)>;
// Installs `factory` for every later Kws::Create (an empty one restores the built-in
// service) and returns the previous one. Thread-safe.
KwsFactory SetKwsFactory(KwsFactory factory);

}  // namespace vkssdk

#endif  // COMMON_ENGINE_CORE_KWS_KWS_H_
