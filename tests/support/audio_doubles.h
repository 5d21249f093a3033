#ifndef TESTS_SUPPORT_AUDIO_DOUBLES_H_
#define TESTS_SUPPORT_AUDIO_DOUBLES_H_

// Test doubles of the engine's three on-device audio components: a fake echo-cancelling
// front end with its own worker thread, and a fake voice detector and keyword spotter that
// report scripted starts, ends, timeouts and keywords. Each is installed for the lifetime of
// a Scoped* guard through the component's factory and observed through a shared probe,
// because the engine owns (and deletes) the objects themselves.
//
// The classes are defined in this header so that each test program compiles them next to
// the engine libraries it links; the .cpp holds only engine-independent helpers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convsdk/engine/aec_aligner.h"
#include "convsdk/engine/kws.h"
#include "convsdk/engine/vad.h"

namespace testing_support {

// Thread-safe list of call records ("Start:name", "Stop", ...).
class CallJournal {
 public:
  void Add(const std::string& entry);
  std::vector<std::string> Entries() const;
  // Entries beginning with `prefix`.
  int Count(const std::string& prefix) const;
  // Waits until Count(prefix) >= count; false on timeout.
  bool WaitCount(const std::string& prefix, int count, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<std::string> entries_;
};

// `samples` 16-bit little-endian samples start, start+step, ... (wrapping).
std::string MakePcm(int samples, int16_t start = 1, int16_t step = 1);
// Every 16-bit sample divided by 2: the fake front end's voice-detection output.
std::string HalveSamples(const std::string& pcm);
// Two mono 16-bit signals interleaved sample by sample (first = channel 0).
std::string Interleave(const std::string& first, const std::string& second);

// ---------------------------------------------------------------------------------------
// Fake echo-cancelling front end.

// An fe_config whose texts are copied (the record only points at the caller's texts).
struct FakeFeConfigCopy {
  fe_config fe{};
  std::string aes_model_file, nnmask_model_file, vad_model_file, asr_src;

  FakeFeConfigCopy& operator=(const fe_config& c) {
    fe = c;
    aes_model_file = c.aes_model_file != nullptr ? c.aes_model_file : "";
    nnmask_model_file = c.nnmask_model_file != nullptr ? c.nnmask_model_file : "";
    vad_model_file = c.vad_model_file != nullptr ? c.vad_model_file : "";
    asr_src = c.asr_src != nullptr ? c.asr_src : "";
    return *this;
  }
};

// Shared between a test and every fake front end its factory makes.
struct FakeAlignerProbe {
  CallJournal journal;  // "Create", "Reset", "PlayerStart", "PlayerEnd", "Scale:<n>", ...
  std::mutex mutex;
  std::condition_variable cond;
  aec_aligner_config last_al;     // guarded by mutex
  FakeFeConfigCopy last_fe;       // guarded by mutex
  std::string in_dump, out_dump;  // guarded by mutex
  int create_result = 0;          // what Create answers; guarded by mutex
  int frames_processed = 0;       // guarded by mutex
  std::atomic<int> live_workers{0};
  std::atomic<int> backends_made{0};
  std::atomic<int> per_frame_delay_us{0};  // worker pause per frame (load tests)
  std::thread::id worker_id;               // guarded by mutex

  bool WaitFrames(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, timeout, [&] { return frames_processed >= count; });
  }
  int FramesProcessed() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames_processed;
  }
};

// Cuts the microphone stream into frames of `callback_frame_ms` and processes them on its
// own worker: the recognition output is the microphone frame, the voice-detection output
// the frame halved, the two-channel output both interleaved (voice detection first). For
// every frame the worker calls vad_asr, vad, then asr with the frame's result slot.
class FakeAlignerBackend : public AecAlignerBackend {
 public:
  explicit FakeAlignerBackend(std::shared_ptr<FakeAlignerProbe> probe) : probe_(std::move(probe)) {
    probe_->backends_made++;
  }
  ~FakeAlignerBackend() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cond_.notify_all();
    if (worker_.joinable()) {
      worker_.join();
      probe_->live_workers--;
    }
  }

  int Create(const aec_aligner_config& al, const fe_config& fe, AecAlignerIndexCallback vad_cb,
             AecAlignerIndexCallback asr_cb, AecAlignerIndexCallback vad_asr_cb,
             const std::string& in_dump_path, const std::string& out_dump_path,
             void* user) override {
    probe_->journal.Add("Create");
    int result = 0;
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      probe_->last_al = al;
      probe_->last_fe = fe;
      probe_->in_dump = in_dump_path;
      probe_->out_dump = out_dump_path;
      result = probe_->create_result;
    }
    if (result != 0) return result;
    frame_bytes_ = static_cast<size_t>(al.mic_sample_rate) * al.callback_frame_ms / 500;
    if (frame_bytes_ == 0) frame_bytes_ = 320;
    slots_.assign(static_cast<size_t>(std::max(1, al.output_buffer_num)), Slot());
    vad_cb_ = vad_cb;
    asr_cb_ = asr_cb;
    vad_asr_cb_ = vad_asr_cb;
    user_ = user;
    probe_->live_workers++;
    worker_ = std::thread([this] { Run(); });
    return 0;
  }

  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_len,
                  int ref_len) override {
    (void)ref;
    (void)mic_ts;
    (void)ref_ts;
    (void)ref_len;
    if (mic == nullptr || mic_len <= 0) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.append(mic, static_cast<size_t>(mic_len));
      while (pending_.size() >= frame_bytes_) {
        frames_.push_back(pending_.substr(0, frame_bytes_));
        pending_.erase(0, frame_bytes_);
      }
    }
    cond_.notify_all();
    return 0;
  }

  AecAlignerBuffer GetAudioForVADFromBuffer(int index) override { return Copy(index, 0); }
  AecAlignerBuffer GetAudioForASRFromBuffer(int index) override { return Copy(index, 1); }
  AecAlignerBuffer GetAudioForVadAndASRFromBuffer(int index) override { return Copy(index, 2); }
  int AECAlignApplyScale(int scale) override {
    probe_->journal.Add("Scale:" + std::to_string(scale));
    return 0;
  }
  void ExternalPlayerStart() override { probe_->journal.Add("PlayerStart"); }
  void ExternalPlayerEnd() override { probe_->journal.Add("PlayerEnd"); }
  void Reset() override {
    probe_->journal.Add("Reset");
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
  }
  void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                            const std::string& new_in, const std::string& new_out) override {
    probe_->journal.Add("DebugSave:" + old_in + ">" + new_in + "|" + old_out + ">" + new_out);
  }

 private:
  struct Slot {
    std::string out[3];  // voice detection, recognition, both
  };

  AecAlignerBuffer Copy(int index, int which) {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return {nullptr, 0};
    const std::string& data = slots_[static_cast<size_t>(index)].out[which];
    char* copy = new char[data.size()];
    std::memcpy(copy, data.data(), data.size());
    return {copy, static_cast<int>(data.size())};
  }

  void Run() {
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      probe_->worker_id = std::this_thread::get_id();
    }
    size_t next_slot = 0;
    for (;;) {
      std::string frame;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return stop_ || !frames_.empty(); });
        if (stop_) return;
        frame = std::move(frames_.front());
        frames_.pop_front();
      }
      const int delay = probe_->per_frame_delay_us.load();
      if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
      const int slot = static_cast<int>(next_slot);
      {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        Slot& s = slots_[next_slot];
        s.out[0] = HalveSamples(frame);
        s.out[1] = frame;
        s.out[2] = Interleave(s.out[0], s.out[1]);
      }
      next_slot = (next_slot + 1) % slots_.size();
      if (vad_asr_cb_ != nullptr) vad_asr_cb_(slot, user_);
      if (vad_cb_ != nullptr) vad_cb_(slot, user_);
      if (asr_cb_ != nullptr) asr_cb_(slot, user_);
      {
        std::lock_guard<std::mutex> lock(probe_->mutex);
        probe_->frames_processed++;
      }
      probe_->cond.notify_all();
    }
  }

  std::shared_ptr<FakeAlignerProbe> probe_;
  size_t frame_bytes_ = 320;
  AecAlignerIndexCallback vad_cb_ = nullptr;
  AecAlignerIndexCallback asr_cb_ = nullptr;
  AecAlignerIndexCallback vad_asr_cb_ = nullptr;
  void* user_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::string pending_;             // guarded by mutex_
  std::deque<std::string> frames_;  // guarded by mutex_
  bool stop_ = false;               // guarded by mutex_
  std::mutex slot_mutex_;
  std::vector<Slot> slots_;  // guarded by slot_mutex_ (sized before the worker starts)
  std::thread worker_;
};

// Installs the fake front end for its lifetime; restores the previous factory afterwards.
class ScopedFakeAligner {
 public:
  ScopedFakeAligner() : probe(std::make_shared<FakeAlignerProbe>()) {
    std::shared_ptr<FakeAlignerProbe> p = probe;
    previous_ = SetAecAlignerBackendFactory([p]() -> std::unique_ptr<AecAlignerBackend> {
      return std::make_unique<FakeAlignerBackend>(p);
    });
  }
  ~ScopedFakeAligner() { SetAecAlignerBackendFactory(std::move(previous_)); }
  ScopedFakeAligner(const ScopedFakeAligner&) = delete;
  ScopedFakeAligner& operator=(const ScopedFakeAligner&) = delete;

  std::shared_ptr<FakeAlignerProbe> probe;

 private:
  AecAlignerBackendFactory previous_;
};

// Uninstalls every front end (the engine's own included) for its lifetime: AEC_Aligner::Create
// then reports kAecAlignerUnavailable.
class ScopedNoFrontEnd {
 public:
  ScopedNoFrontEnd() : previous_(SetAecAlignerBackendFactory(nullptr)) {}
  ~ScopedNoFrontEnd() { SetAecAlignerBackendFactory(std::move(previous_)); }
  ScopedNoFrontEnd(const ScopedNoFrontEnd&) = delete;
  ScopedNoFrontEnd& operator=(const ScopedNoFrontEnd&) = delete;

 private:
  AecAlignerBackendFactory previous_;
};

// ---------------------------------------------------------------------------------------
// Fake voice detector.

// One scripted report, fired from inside UpdateData once the detector has seen `at_frame`
// 10-ms frames (160 samples each) in the current round.
struct FakeVadReport {
  enum Kind { kStart, kEnd, kTimeout, kData, kDetected };
  int at_frame = 0;
  Kind kind = kStart;
  int a = 0;  // start / end / at
  int b = 0;  // total
  bool is_fake = false;
};

struct FakeVadProbe {
  CallJournal journal;  // "Create", "SetParameter:<name>=<value>", "Start:<name>", "Update:<n>",
                        // "Finish", "Stop", "SetStoppingFlag:<0|1>", "Release", "ResultRelease:<n>"
  std::mutex mutex;
  // Settings (guarded by mutex).
  bool fail_create = false;
  int start_result = convsdk::kVadSuccess;
  int stop_result = convsdk::kVadSuccess;
  int update_result = convsdk::kVadSuccess;
  int release_result = convsdk::kVadSuccess;
  bool need_restart = true;
  int results_per_report = 1;  // count of the result list left by a call that reported
  std::map<std::string, int> param_results;  // default kVadSuccess
  std::vector<FakeVadReport> script;         // fired in order, each once per round
  // Observations (guarded by mutex).
  std::string cfg_path, work_dir, name;
  bool timeout_callbacks = false;
  std::map<std::string, std::string> params;  // last value of each parameter
  std::vector<int16_t> samples;               // everything fed
  bool stopping = false;

  std::string Param(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = params.find(key);
    return it == params.end() ? std::string("<unset>") : it->second;
  }
  size_t SamplesFed() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
};

class FakeVad : public convsdk::Vad {
 public:
  explicit FakeVad(std::shared_ptr<FakeVadProbe> probe) : probe_(std::move(probe)) {}

  void SetListener(convsdk::VadListener* listener) override {
    probe_->journal.Add("SetListener");
    listener_ = listener;
  }
  int Release() override {
    probe_->journal.Add("Release");
    std::lock_guard<std::mutex> lock(probe_->mutex);
    return probe_->release_result;
  }
  int Start(const char* name) override {
    probe_->journal.Add(std::string("Start:") + (name != nullptr ? name : ""));
    std::lock_guard<std::mutex> lock(probe_->mutex);
    if (probe_->start_result == convsdk::kVadSuccess) {
      running_ = true;
      frames_ = 0;
      next_report_ = 0;
    }
    return probe_->start_result;
  }
  using convsdk::Vad::FinishDetection;
  using convsdk::Vad::UpdateData;
  int UpdateData(short* samples, size_t count, convsdk::VksVadResult** results) override {
    probe_->journal.Add("Update:" + std::to_string(count));
    if (samples == nullptr || count == 0) return convsdk::kVadInvalidParam;
    std::vector<FakeVadReport> due;
    int result = convsdk::kVadSuccess;
    int per_report = 1;
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      if (!running_) return convsdk::kVadInvalidState;
      probe_->samples.insert(probe_->samples.end(), samples, samples + count);
      sample_rest_ += count;
      frames_ += static_cast<int>(sample_rest_ / 160);
      sample_rest_ %= 160;
      while (next_report_ < probe_->script.size() &&
             probe_->script[next_report_].at_frame <= frames_) {
        due.push_back(probe_->script[next_report_++]);
      }
      result = probe_->update_result;
      per_report = probe_->results_per_report;
    }
    Fire(due, results, per_report);
    return result;
  }
  int FinishDetection(convsdk::VksVadResult** results) override {
    probe_->journal.Add("Finish");
    std::lock_guard<std::mutex> lock(probe_->mutex);
    if (!running_) return convsdk::kVadInvalidState;
    (void)results;
    return convsdk::kVadSuccess;
  }
  int VadResultRelease(convsdk::VksVadResult** results) override {
    if (results == nullptr || *results == nullptr) return convsdk::kVadSuccess;
    probe_->journal.Add("ResultRelease:" + std::to_string((*results)->segment_count));
    VksVadFreeResult(*results);
    *results = nullptr;
    return convsdk::kVadSuccess;
  }
  int Stop() override {
    probe_->journal.Add("Stop");
    std::lock_guard<std::mutex> lock(probe_->mutex);
    if (!running_) return convsdk::kVadInvalidState;
    running_ = false;
    return probe_->stop_result;
  }
  void SetStoppingFlag(bool stopping) override {
    probe_->journal.Add(std::string("SetStoppingFlag:") + (stopping ? "1" : "0"));
    std::lock_guard<std::mutex> lock(probe_->mutex);
    probe_->stopping = stopping;
  }
  bool NeedRestart() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    return probe_->need_restart;
  }
  int SetParameter(const char* name, const char* value, int max_len) override {
    const std::string key = name != nullptr ? name : "";
    const std::string text = value != nullptr ? value : "";
    probe_->journal.Add("SetParameter:" + key + "=" + text);
    std::lock_guard<std::mutex> lock(probe_->mutex);
    if (max_len < static_cast<int>(text.size())) return convsdk::kVadInvalidParam;
    probe_->params[key] = text;
    auto it = probe_->param_results.find(key);
    return it == probe_->param_results.end() ? convsdk::kVadSuccess : it->second;
  }

 private:
  // Reports run without the probe lock, on the caller's thread, as the real detector does.
  void Fire(const std::vector<FakeVadReport>& due, convsdk::VksVadResult** results,
            int per_report) {
    if (due.empty()) return;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      stopping = probe_->stopping;
    }
    for (const FakeVadReport& r : due) {
      if (listener_ == nullptr) break;
      const bool start_or_end = r.kind == FakeVadReport::kStart || r.kind == FakeVadReport::kEnd;
      if (stopping && start_or_end) continue;  // dropped inside, like the real detector
      switch (r.kind) {
        case FakeVadReport::kStart:
          listener_->OnVoiceStart(r.a, r.b, r.is_fake);
          break;
        case FakeVadReport::kEnd:
          listener_->OnVoiceEnd(r.a, r.is_fake);
          break;
        case FakeVadReport::kTimeout:
          listener_->OnVoiceTimeout(r.a, r.b);
          break;
        case FakeVadReport::kData: {
          const unsigned char bytes[4] = {1, 2, 3, 4};
          listener_->OnVoiceData(bytes, 4);
          break;
        }
        case FakeVadReport::kDetected:
          listener_->OnVoiceDetected(r.a);
          break;
      }
    }
    if (results != nullptr && per_report > 0) {
      if (*results != nullptr) VadResultRelease(results);
      *results = static_cast<convsdk::VksVadResult*>(std::calloc(1, sizeof(convsdk::VksVadResult)));
      (*results)->segment_count = per_report;
    }
  }

  std::shared_ptr<FakeVadProbe> probe_;
  convsdk::VadListener* listener_ = nullptr;
  bool running_ = false;    // guarded by probe_->mutex
  int frames_ = 0;          // guarded by probe_->mutex
  size_t sample_rest_ = 0;  // guarded by probe_->mutex
  size_t next_report_ = 0;  // guarded by probe_->mutex
};

class ScopedFakeVad {
 public:
  ScopedFakeVad() : probe(std::make_shared<FakeVadProbe>()) {
    std::shared_ptr<FakeVadProbe> p = probe;
    previous_ = convsdk::SetVadFactory(
        [p](const char* cfg, const char* dir, bool timeout_cb, const char* name) -> convsdk::Vad* {
          p->journal.Add("Create");
          std::lock_guard<std::mutex> lock(p->mutex);
          p->cfg_path = cfg != nullptr ? cfg : "";
          p->work_dir = dir != nullptr ? dir : "";
          p->name = name != nullptr ? name : "";
          p->timeout_callbacks = timeout_cb;
          if (p->fail_create) return nullptr;
          return new FakeVad(p);
        });
  }
  ~ScopedFakeVad() { convsdk::SetVadFactory(std::move(previous_)); }
  ScopedFakeVad(const ScopedFakeVad&) = delete;
  ScopedFakeVad& operator=(const ScopedFakeVad&) = delete;

  std::shared_ptr<FakeVadProbe> probe;

 private:
  convsdk::VadFactory previous_;
};

// ---------------------------------------------------------------------------------------
// Fake keyword spotter.

// One report of the spotter, delivered on its own callback thread.
struct FakeKwsReport {
  enum Kind { kSpotted, kTrusted, kStart, kData, kEnd, kDebugWavPath, kProactiveEnd };
  size_t at_bytes = 0;  // scripted: fired once this many bytes were fed in the round
  Kind kind = kSpotted;
  std::string keyword;  // for kSpotted / kTrusted (copied into the 128-byte field)
  std::string tag;      // for kSpotted / kTrusted (copied into the 32-byte field)
};

struct FakeKwsProbe {
  CallJournal journal;  // "Create", "SetParameter:<n>=<v>", "Start:<name>", "Stop", "Finish",
                        // "UnLoadGrammar:<t>", "SetKeywordsParams:<json>",
                        // "SetCustomizedKeywords:<t>:<json>", "Release", "Report:<kind>"
  std::mutex mutex;
  // Settings (guarded by mutex).
  bool fail_create = false;
  int start_result = 0;
  int stop_result = 0;
  int update_result = 0;
  int release_result = 0;
  int set_keywords_result = 0;
  int customized_result = 0;
  std::string keywords_json = "{\"word_list\":[]}";  // what GetKeywordsParams answers
  std::vector<FakeKwsReport> script;
  // Observations (guarded by mutex).
  std::vector<size_t> update_sizes;
  std::string fed;  // every byte fed
  std::map<std::string, std::string> params;
  // Set by the live spotter: queues a report for its callback thread.
  std::function<void(const FakeKwsReport&)> trigger;

  // Queues `report` on the live spotter's callback thread; false when none lives.
  bool Trigger(const FakeKwsReport& report) {
    std::function<void(const FakeKwsReport&)> t;
    {
      std::lock_guard<std::mutex> lock(mutex);
      t = trigger;
    }
    if (!t) return false;
    t(report);
    return true;
  }
  std::vector<size_t> UpdateSizes() {
    std::lock_guard<std::mutex> lock(mutex);
    return update_sizes;
  }
  std::string Fed() {
    std::lock_guard<std::mutex> lock(mutex);
    return fed;
  }
};

class FakeKws : public vkssdk::Kws {
 public:
  explicit FakeKws(std::shared_ptr<FakeKwsProbe> probe) : probe_(std::move(probe)) {
    thread_ = std::thread([this] { Run(); });
    std::lock_guard<std::mutex> lock(probe_->mutex);
    probe_->trigger = [this](const FakeKwsReport& r) { Queue(r); };
  }
  ~FakeKws() override {
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      probe_->trigger = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }

  int Release() override {
    probe_->journal.Add("Release");
    std::lock_guard<std::mutex> lock(probe_->mutex);
    return probe_->release_result;
  }
  void SetListener(void* listener) override {
    probe_->journal.Add("SetListener");
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = static_cast<vkssdk::KwsListener*>(listener);
  }
  int Start(const char* name) override {
    probe_->journal.Add(std::string("Start:") + (name != nullptr ? name : ""));
    std::lock_guard<std::mutex> lock(probe_->mutex);
    if (probe_->start_result == 0) {
      running_ = true;
      round_bytes_ = 0;
      next_report_ = 0;
    }
    return probe_->start_result;
  }
  int Stop() override {
    probe_->journal.Add("Stop");
    std::lock_guard<std::mutex> lock(probe_->mutex);
    running_ = false;
    return probe_->stop_result;
  }
  int UpdateData(char* pcm, size_t len) override {
    std::vector<FakeKwsReport> due;
    int result = 0;
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      if (!running_) return vkssdk::kKwsInvalidState;
      probe_->update_sizes.push_back(len);
      if (pcm != nullptr) probe_->fed.append(pcm, len);
      round_bytes_ += len;
      while (next_report_ < probe_->script.size() &&
             probe_->script[next_report_].at_bytes <= round_bytes_) {
        due.push_back(probe_->script[next_report_++]);
      }
      result = probe_->update_result;
    }
    for (const FakeKwsReport& r : due) Queue(r);
    return result;
  }
  int FinishDetection() override {
    probe_->journal.Add("Finish");
    return 0;
  }
  int SetParameter(const char* name, const char* value, int max_len) override {
    const std::string key = name != nullptr ? name : "";
    const std::string text = value != nullptr ? value : "";
    probe_->journal.Add("SetParameter:" + key + "=" + text);
    std::lock_guard<std::mutex> lock(probe_->mutex);
    if (max_len < static_cast<int>(text.size())) return vkssdk::kKwsInvalidParam;
    probe_->params[key] = text;
    return 0;
  }
  int SetKeywordsParams(const char* json) override {
    probe_->journal.Add(std::string("SetKeywordsParams:") + (json != nullptr ? json : ""));
    std::lock_guard<std::mutex> lock(probe_->mutex);
    if (probe_->set_keywords_result == 0 && json != nullptr) probe_->keywords_json = json;
    return probe_->set_keywords_result;
  }
  const char* GetKeywordsParams() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    keywords_copy_ = probe_->keywords_json;
    return keywords_copy_.c_str();
  }
  int SetCustomizedKeywords(const char* json, vkssdk::KwsGrammarType type) override {
    probe_->journal.Add("SetCustomizedKeywords:" + std::to_string(static_cast<int>(type)) + ":" +
                        (json != nullptr ? json : ""));
    if (json == nullptr) return vkssdk::kKwsInvalidParam;
    std::lock_guard<std::mutex> lock(probe_->mutex);
    return probe_->customized_result;
  }
  int UnLoadGrammar(vkssdk::KwsGrammarType type) override {
    probe_->journal.Add("UnLoadGrammar:" + std::to_string(static_cast<int>(type)));
    return 0;
  }
  int GetParameter(const char*, char*, int) override { return vkssdk::kKwsInvalidParam; }
  int LoadGrammar(vkssdk::KwsGrammarType, const char*, bool) override { return 0; }
  int CheckPackedFile(const char*) override { return vkssdk::kKwsCheckPackUnavailable; }
  int GetStartFrame() const override { return 0; }
  int GetSpottedFrame() const override { return 0; }
  int GetBestEndFrame() const override { return 0; }
  int GetMaxConfEndFrame() const override { return 0; }
  float GetMaxConfidence() const override { return 0.0f; }
  float GetRealtimeEnergy() const override { return 0.0f; }
  // As the real spotter: 2 listening, 1 loaded.
  int GetStatus() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    return running_ ? 2 : 1;
  }
  int Init(const char*, const char*) override { return 0; }

 private:
  void Queue(const FakeKwsReport& report) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(report);
    }
    cond_.notify_all();
  }

  void Run() {
    for (;;) {
      FakeKwsReport r;
      vkssdk::KwsListener* listener = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        r = queue_.front();
        queue_.pop_front();
        listener = listener_;
      }
      if (listener != nullptr) Deliver(listener, r);
      probe_->journal.Add("Report:" + std::to_string(static_cast<int>(r.kind)));
    }
  }

  static void Deliver(vkssdk::KwsListener* listener, const FakeKwsReport& r) {
    vkssdk::SdkKwsResult result;
    std::strncpy(result.keyword_buf, r.keyword.c_str(), sizeof(result.keyword_buf) - 1);
    std::strncpy(result.tag_buf, r.tag.c_str(), sizeof(result.tag_buf) - 1);
    result.keyword = result.keyword_buf;
    result.tag = result.tag_buf;
    switch (r.kind) {
      case FakeKwsReport::kSpotted:
        listener->OnKeywordSpotted(result);
        break;
      case FakeKwsReport::kTrusted:
        listener->OnKeywordTrusted(result);
        break;
      case FakeKwsReport::kStart:
        listener->OnKeywordStart();
        break;
      case FakeKwsReport::kData: {
        const unsigned char bytes[4] = {9, 8, 7, 6};
        listener->OnKeywordData(bytes, 4);
        break;
      }
      case FakeKwsReport::kEnd:
        listener->OnKeywordEnd();
        break;
      case FakeKwsReport::kDebugWavPath:
        listener->OnDebugWavPath(vkssdk::kVksKeywordWakeup, "/tmp/kws.wav");
        break;
      case FakeKwsReport::kProactiveEnd:
        listener->OnProactiveEnd();
        break;
    }
  }

  std::shared_ptr<FakeKwsProbe> probe_;
  bool running_ = false;       // guarded by probe_->mutex
  size_t round_bytes_ = 0;     // guarded by probe_->mutex
  size_t next_report_ = 0;     // guarded by probe_->mutex
  std::string keywords_copy_;  // valid until the next GetKeywordsParams
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<FakeKwsReport> queue_;          // guarded by mutex_
  vkssdk::KwsListener* listener_ = nullptr;  // guarded by mutex_
  bool stop_ = false;                        // guarded by mutex_
  std::thread thread_;
};

class ScopedFakeKws {
 public:
  ScopedFakeKws() : probe(std::make_shared<FakeKwsProbe>()) {
    std::shared_ptr<FakeKwsProbe> p = probe;
    previous_ = vkssdk::SetKwsFactory([p](const char*, const char*, const char*, const char*,
                                          vkssdk::AudioList*) -> vkssdk::Kws* {
      p->journal.Add("Create");
      bool fail = false;
      {
        std::lock_guard<std::mutex> lock(p->mutex);
        fail = p->fail_create;
      }
      return fail ? nullptr : new FakeKws(p);
    });
  }
  ~ScopedFakeKws() { vkssdk::SetKwsFactory(std::move(previous_)); }
  ScopedFakeKws(const ScopedFakeKws&) = delete;
  ScopedFakeKws& operator=(const ScopedFakeKws&) = delete;

  std::shared_ptr<FakeKwsProbe> probe;

 private:
  vkssdk::KwsFactory previous_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_AUDIO_DOUBLES_H_
