/*
 * Stands in for the keyword engine's backend: it replays scripted hits and logs the calls it gets.
 * One probe ties the parts together, shared by the test, the scope object, the recognizers and the
 * grammars. The backend's callbacks hold it by shared_ptr, so it lasts as long as the last user.
 * Advance moves one round from the probe's queue into the recognizer, and GetResult then turns
 * that round into heap arrays that must come back through FreeResult. The probe's mutex lets a
 * test script and inspect while the service works on another thread.
 */
#ifndef TESTS_SUPPORT_FAKE_KWS_RECOGNIZER_H_
#define TESTS_SUPPORT_FAKE_KWS_RECOGNIZER_H_

// A scripted keyword recognizer for the keyword service: each Advance (and EndUtterance)
// hands out the next round of results of its script. Installed for every service created
// while a ScopedFakeKwsRecognizer lives.

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/kws/kws_recognizer_backend.h"
#include "common/engine_core/kwsr/keyword_list.h"

namespace testing_support {
inline namespace fake_kws_recognizer {

// One hit of a round. GetResult copies these fields into a VksKwsResult, so a test sets just the
// ones it cares about.
struct ScriptedKwsResult {
  std::string keyword = "AB";
  std::string tag = "main_keyword";
  int type = 0;
  int credibility = 1;
  float start_time = 0.0f;
  float end_time = 0.0f;
  float oneshot = -1.0f;
  float confidence = 50.0f;
};

// State shared by the test and the fakes. Add, Has and Script lock the mutex themselves and it is
// not recursive, so they must not be called with it held; touching a field directly while the
// service runs needs the lock.
struct FakeKwsRecognizerProbe {
  std::mutex mutex;
  std::deque<std::vector<ScriptedKwsResult>> rounds;  // one entry per Advance
  std::vector<std::string> journal;
  std::string keywords_json = R"({"word_list":[{"name":"A B","is_main":true}]})";
  std::vector<std::string> set_keywords;
  size_t fed_bytes = 0;
  // Nonzero makes PutSpeech return this value and leave fed_bytes unchanged.
  int put_speech_result = 0;
  // Nonzero makes both create callbacks fail with this value, after the attempt has been
  // journalled.
  int create_result = 0;
  std::string pack_magic = "PACK";  // a file with this content passes the pack check
  // Constructors raise the two live counts and destructors lower them, so zero after teardown
  // shows that every object was destroyed.
  int live_grammars = 0;
  int live_recognizers = 0;
  bool feature_frames = false;

  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back(s);
  }
  // Compares whole entries: "Compile" does not match "Compile:text".
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& j : journal) if (j == s) return true;
    return false;
  }
  // Replaces the rounds not yet taken. An empty inner vector is a round without hits and still
  // uses up one Advance.
  void Script(std::vector<std::vector<ScriptedKwsResult>> r) {
    std::lock_guard<std::mutex> lock(mutex);
    rounds.assign(r.begin(), r.end());
  }
};

class FakeKwsGrammar : public VksKwsGrammar {
 public:
  explicit FakeKwsGrammar(std::shared_ptr<FakeKwsRecognizerProbe> p) : probe_(std::move(p)) {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    ++probe_->live_grammars;
  }
  ~FakeKwsGrammar() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    --probe_->live_grammars;
  }
  // Takes JSON text, or the path of a JSON file when from_file is set. An unreadable file,
  // rejected JSON and an empty word list all return 208 before any member changes, so the names of
  // an earlier compile stay.
  int Compile(const char* text, bool from_file) override {
    std::string json = text != nullptr ? text : "";
    if (from_file) {
      std::ifstream in(json);
      if (!in) return 208;
      std::stringstream ss;
      ss << in.rdbuf();
      json = ss.str();
    }
    std::vector<quor::Keyword> k;
    if (quor::KeywordList::ReadJson(json.c_str(), &k) != 0 || k.empty()) return 208;
    names_.clear();
    for (const auto& w : k) names_.push_back(w.name);
    json_ = json;
    probe_->Add("Compile:" + (from_file ? std::string("file") : std::string("text")));
    return 0;
  }
  int CompileAlign(const char*) override { return 0; }
  int Load(const char*) override { return 0; }
  int Save(const char*) override { return 0; }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& json() const { return json_; }

 private:
  std::shared_ptr<FakeKwsRecognizerProbe> probe_;
  std::vector<std::string> names_;
  std::string json_;
};

class FakeKwsRecognizer : public VksKwsRecognizer {
 public:
  explicit FakeKwsRecognizer(std::shared_ptr<FakeKwsRecognizerProbe> p) : probe_(std::move(p)) {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    ++probe_->live_recognizers;
  }
  ~FakeKwsRecognizer() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    --probe_->live_recognizers;
  }
  int Init(const char*, const char*, bool) override { return 0; }
  int Init(const char*, bool) override { return 0; }
  int Init(const char**, const char**, int) override { return 0; }
  int StartUtterance() override {
    probe_->Add("StartUtterance");
    return 0;
  }
  // Only journals the call: "LoadGrammar:main:cfg" when a cfg is passed, "LoadGrammar:main" when
  // it is null.
  int LoadGrammar(VksKwsGrammar* g, const char* name, const char* cfg, const char* dir) override {
    probe_->Add(std::string("LoadGrammar:") + name + (cfg != nullptr ? ":cfg" : ""));
    (void)g;
    (void)dir;
    return 0;
  }
  // A null name is journalled as "*".
  int UnLoadGrammar(const char* name) override {
    probe_->Add(std::string("UnLoadGrammar:") + (name != nullptr ? name : "*"));
    return 0;
  }
  int SetGrammarActivation(const char* name, bool active) override {
    probe_->Add(std::string("Activate:") + name + (active ? ":1" : ":0"));
    return 0;
  }
  int PutSpeech(VksAudioSegment* seg) override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    if (probe_->put_speech_result != 0) return probe_->put_speech_result;
    probe_->fed_bytes += static_cast<size_t>(seg->len);
    return 0;
  }
  // Moves on by one round even if the last one was never fetched, in which case its hits are
  // dropped. Once the script has run out, pending_ stays empty and the call still succeeds.
  int Advance() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    pending_.clear();
    if (!probe_->rounds.empty()) {
      pending_ = probe_->rounds.front();
      probe_->rounds.pop_front();
    }
    return 0;
  }
  // Hands out a round once: a second call before the next Advance returns 0 and leaves *results
  // and *count untouched. The caller must therefore start with a null *results or an array from an
  // earlier call.
  int GetResult(VksKwsResult** results, int* count) override {
    if (pending_.empty()) return 0;
    // Releases the caller's previous array by its old *count, so this has to come before *count is
    // overwritten.
    FreeResult(results, count);
    *count = static_cast<int>(pending_.size());
    *results = new VksKwsResult[pending_.size()]();
    for (size_t i = 0; i < pending_.size(); ++i) {
      const ScriptedKwsResult& s = pending_[i];
      VksKwsResult& r = (*results)[i];
      r.cc_confidence = s.confidence;
      r.start_time = s.start_time;
      r.end_time = s.end_time;
      r.oneshot_boundary_time = s.oneshot;
      // The strings are strdup copies because FreeResult releases them with std::free; they also
      // outlive pending_, which is cleared below.
      r.keyword = strdup(s.keyword.c_str());
      r.tag = strdup(s.tag.c_str());
      r.pinyin = strdup("");
      r.keyword_type = s.type;
      r.credibility = s.credibility;
    }
    pending_.clear();
    return 0;
  }
  // With feature_frames on, allocates 80 zeroed floats that the caller gives back through
  // FreeFeature. Otherwise returns 0 without writing *out.
  int GetFeature(VksKwsFeatResult** out) override {
    bool on = false;
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      on = probe_->feature_frames;
    }
    if (!on) return 0;
    *out = new VksKwsFeatResult{new float[40 * 2](), 2, 40};
    return 0;
  }
  int FreeFeature(VksKwsFeatResult** p) override {
    if (p != nullptr && *p != nullptr) {
      delete[] (*p)->data;
      delete *p;
      *p = nullptr;
    }
    return 0;
  }
  // Mirrors GetResult: free for the strings, delete[] for the array. *count is read but not reset;
  // the nulled *results is what makes a repeated call return early.
  int FreeResult(VksKwsResult** results, int* count) override {
    if (results == nullptr || *results == nullptr) return 0;
    for (int i = 0; i < *count; ++i) {
      std::free((*results)[i].keyword);
      std::free((*results)[i].tag);
      std::free((*results)[i].pinyin);
    }
    delete[] *results;
    *results = nullptr;
    return 0;
  }
  // The closing round comes from the same queue, so a script for three Advance calls and an
  // EndUtterance needs four rounds. Add has released the mutex by the time Advance takes it.
  int EndUtterance() override {
    probe_->Add("EndUtterance");
    return Advance();
  }
  int CurFrame() override { return 0; }
  // Copies into params_ so that the returned pointer stays valid after the lock is gone, until the
  // next call or the recognizer's end.
  const char* GetKeywordsParams() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    params_ = probe_->keywords_json;
    return params_.c_str();
  }
  // Keeps each JSON in call order for the test to check; null is stored as an empty string.
  int SetKeywordsParams(const char* json) override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    probe_->set_keywords.push_back(json != nullptr ? json : "");
    return 0;
  }
  int NumRecs() override { return 1; }
  const char* GetEngineVersion() const override { return "1.0.0"; }
  const char* GetModelVersion() const override { return "fake-model"; }
  int EnableFeatDump(bool) override { return 0; }
  int SetFeatDumpFile(const char*) override { return 0; }
  int SetUtteranceKey(const char*) override { return 0; }
  int GetAlignResult(VksKwsAlignResult**, int*) override { return 0; }
  int FreeAlignResult(VksKwsAlignResult**, int*) override { return 0; }

 private:
  std::shared_ptr<FakeKwsRecognizerProbe> probe_;
  std::vector<ScriptedKwsResult> pending_;
  std::string params_;
};

// Installs the fake for every keyword service created while it lives.
class ScopedFakeKwsRecognizer {
 public:
  ScopedFakeKwsRecognizer() : probe(std::make_shared<FakeKwsRecognizerProbe>()) {
    // The callbacks capture this copy instead of the scope object, so they do not depend on its
    // lifetime.
    std::shared_ptr<FakeKwsRecognizerProbe> p = probe;
    vkssdk::KwsRecognizerBackend b;
    // Compares the first line only. A null path or a missing file reads as an empty line, which
    // differs from "PACK" and gives 104.
    b.check_packed_file = [p](const char* path) {
      std::ifstream in(path != nullptr ? path : "");
      std::string s;
      std::getline(in, s);
      std::lock_guard<std::mutex> lock(p->mutex);
      return s == p->pack_magic ? 0 : 104;
    };
    b.create_from_pack = [p](VksKwsRecognizer** out, const char* pack) {
      p->Add(std::string("CreatePack:") + pack);
      return Make(p, out);
    };
    b.create_from_cfg = [p](VksKwsRecognizer** out, const char* cfg, const char* dir) {
      p->Add(std::string("CreateCfg:") + cfg + ":" + dir);
      return Make(p, out);
    };
    b.destroy = [](VksKwsRecognizer** r) {
      delete *r;
      *r = nullptr;
      return 0;
    };
    b.create_grammar = [p](VksKwsGrammar** out, VksKwsRecognizer*) {
      *out = new FakeKwsGrammar(p);
      return 0;
    };
    b.destroy_grammar = [](VksKwsGrammar** g) {
      if (g == nullptr || *g == nullptr) return 204;
      delete *g;
      return 0;
    };
    previous_ = vkssdk::SetKwsRecognizerBackend(std::move(b));
  }
  // Puts back the backend found at construction, so nested scopes must end in reverse order.
  ~ScopedFakeKwsRecognizer() { vkssdk::SetKwsRecognizerBackend(std::move(previous_)); }
  ScopedFakeKwsRecognizer(const ScopedFakeKwsRecognizer&) = delete;
  ScopedFakeKwsRecognizer& operator=(const ScopedFakeKwsRecognizer&) = delete;

  std::shared_ptr<FakeKwsRecognizerProbe> probe;

 private:
  // The lock must end before the recognizer is built, because its constructor takes the same
  // mutex. On failure *out is not written.
  static int Make(const std::shared_ptr<FakeKwsRecognizerProbe>& p, VksKwsRecognizer** out) {
    int r = 0;
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      r = p->create_result;
    }
    if (r != 0) return r;
    *out = new FakeKwsRecognizer(p);
    return 0;
  }
  vkssdk::KwsRecognizerBackend previous_;
};

}  // namespace fake_kws_recognizer
}  // namespace testing_support

#endif  // TESTS_SUPPORT_FAKE_KWS_RECOGNIZER_H_
