#ifndef COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_RECOGNIZER_H_
#define COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_RECOGNIZER_H_

// The keyword engine's programming interface: the recognizer, its compiled grammars and the
// records that cross the interface. The keyword service is its only user. No operation
// locks: one thread at a time calls into a recognizer and its grammars.

#include <cstdint>

// Keyword kinds of a result; -1 none.
enum VksKeywordType : int32_t {
  kVksKeywordNone = -1,
  kVksKeywordWakeup = 0,
  kVksKeywordAction = 1,
  kVksKeywordPrefix = 2,
  kVksKeywordDynamic = 3,
  kVksKeywordWakeupOneshot = 4,
};

// One piece of input: 16-bit PCM bytes (format 1 8 kHz, 4 16 kHz, 8) or features (9999).
struct VksAudioSegment {
  char* data;  // not owned
  int32_t len;  // bytes
  int32_t format;
};

// One keyword hit. Texts are owned by the result array (FreeResult).
struct VksKwsResult {
  float pam_maxam;
  float cc_confidence;
  float threshold1;
  float threshold2;
  float threshold1_transmit;
  float threshold2_transmit;
  int32_t transmit_level;
  float start_time;  // seconds from the start of the utterance
  float end_time;
  float oneshot_boundary_time;  // -1 when none
  char* keyword;  // white space removed
  char* pinyin;
  char reserved8[8];
  int32_t keyword_type;  // VksKeywordType
  int32_t credibility;   // 0 trusted, 1 plain, 2 suspected, -1 none
  char* tag;             // "main_keyword" or "other_keyword"
  unsigned char reserved;
  unsigned char dynamic_lowered;
};

// A span of feature frames, frame after frame (FreeFeature).
struct VksKwsFeatResult {
  float* data;
  int32_t frames;
  int32_t dim;
};

// One word of the best path (FreeAlignResult).
struct VksKwsAlignResult {
  float score;
  float start;  // seconds
  float end;
  char* word;
};

class VksKwsRecognizer;

// A compiled keyword grammar, created for one recognizer.
class VksKwsGrammar {
 public:
  // *out = a new grammar of `recognizer`: 0; null `out`: 0 and nothing; a recognizer of
  // another implementation (or none): 501.
  static int Create(VksKwsGrammar** out, VksKwsRecognizer* recognizer);
  // Has its recognizer destroy `*p`: 0; 204 when it cannot (null, other kind, no recognizer).
  // The caller's pointer is not cleared.
  static int Destroy(VksKwsGrammar** p);

  virtual ~VksKwsGrammar() = default;
  // Compiles keyword-list JSON text, or the recognizer's default list when `from_file`.
  virtual int Compile(const char* text, bool from_file) = 0;
  virtual int CompileAlign(const char* text) = 0;
  virtual int Load(const char* path) = 0;
  virtual int Save(const char* path) = 0;
};

class VksKwsRecognizer {
 public:
  // A recognizer from an option file and resource directory, or from a model pack; 0 or the
  // Init code (then *out is null).
  static int Create(VksKwsRecognizer** out, const char* cfg_path, const char* res_dir,
                    bool pass_by);
  static int Create(VksKwsRecognizer** out, const char* pack_path, bool pass_by);
  // Deletes *p and nulls it; 0.
  static int Destroy(VksKwsRecognizer** p);
  // 0 when `path` is a model pack whose header, index and member digests check; else 104.
  static int CheckPackedFile(const char* path);

  virtual ~VksKwsRecognizer() = default;
  virtual int Init(const char* cfg_path, const char* res_dir, bool pass_by) = 0;
  virtual int Init(const char* pack_path, bool pass_by) = 0;
  virtual int Init(const char** cfg_paths, const char** res_dirs, int count) = 0;
  virtual int StartUtterance() = 0;
  virtual int LoadGrammar(VksKwsGrammar* grammar, const char* name, const char* cfg_path,
                          const char* res_dir) = 0;
  // A null name unloads every grammar.
  virtual int UnLoadGrammar(const char* name) = 0;
  virtual int SetGrammarActivation(const char* name, bool active) = 0;
  virtual int PutSpeech(VksAudioSegment* segment) = 0;
  virtual int Advance() = 0;
  // Without new results nothing is touched (the caller initialises *results and *count).
  virtual int GetResult(VksKwsResult** results, int* count) = 0;
  virtual int GetFeature(VksKwsFeatResult** out) = 0;
  virtual int FreeFeature(VksKwsFeatResult** p) = 0;
  virtual int FreeResult(VksKwsResult** results, int* count) = 0;
  virtual int EndUtterance() = 0;
  virtual int CurFrame() = 0;
  // Keyword-list JSON, valid until the next call; null without a grammar.
  virtual const char* GetKeywordsParams() = 0;
  virtual int SetKeywordsParams(const char* json) = 0;
  virtual int NumRecs() = 0;
  virtual const char* GetEngineVersion() const = 0;
  virtual const char* GetModelVersion() const = 0;
  virtual int EnableFeatDump(bool on) = 0;
  virtual int SetFeatDumpFile(const char* path) = 0;
  virtual int SetUtteranceKey(const char* key) = 0;
  virtual int GetAlignResult(VksKwsAlignResult** results, int* count) = 0;
  virtual int FreeAlignResult(VksKwsAlignResult** results, int* count) = 0;
};

// A recognizer that can write its detections' features as text (EnableFeatDump and the
// calls after it).
class VksKwsFeatDumper : public VksKwsRecognizer {};

#endif  // COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_RECOGNIZER_H_
