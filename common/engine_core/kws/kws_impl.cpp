/*
 * Runs the life cycle of the built-in keyword-spotting service and chooses between it and an
 * installed factory. status_ enforces the order of calls: Init takes it from 0 to 1, Start to 2,
 * Stop back to 1 and Release to 0, and audio is accepted only at 2. Audio reaches the recognizer
 * through InnerProcess, either on the caller's thread or by way of a queue and the process thread.
 * Results go to ParseResults, after which raw audio and features are pushed on for the hand-over,
 * with rec_mutex_ held throughout. A JSON text kept in cfg_ collects the report values of the
 * round.
 */
#include "common/engine_core/base/failure_note.h"
#include "common/engine_core/kws/kws_impl.h"

#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "common/engine_core/base/quor_types.h"
#include "common/engine_core/kwsr/keyword_list.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"
#include "convsdk/utils/time_utils.h"

namespace vkssdk {

// BurialKeywordInfo indexes this table directly with keyword_type, so each entry must stay at the
// position equal to its number.
const KwsNameEntry VksKeywordTable[5] = {
    {0, "Wakeup"}, {1, "Action"}, {2, "Prefix"}, {3, "Kws2Talk"}, {4, "WakeupOneshot"}};
const KwsNameEntry KwsGrammarTable[kKwsGrammarTypes] = {
    {0, "main"}, {1, "isolated"}, {2, "custom_action"}, {3, "custom_main"}};

// Copies field by field because keyword and tag may point into the object's own buffers. A plain
// member copy would leave them aimed at the source, dangling once that is gone.
SdkKwsResult& SdkKwsResult::operator=(const SdkKwsResult& o) {
  // Self-assignment must leave early: memcpy on overlapping buffers is undefined.
  if (this == &o) return *this;
  pam_maxam = o.pam_maxam;
  cc_confidence = o.cc_confidence;
  threshold1 = o.threshold1;
  threshold2 = o.threshold2;
  threshold1_transmit = o.threshold1_transmit;
  threshold2_transmit = o.threshold2_transmit;
  transmit_level = o.transmit_level;
  start_time = o.start_time;
  end_time = o.end_time;
  oneshot_boundary_time = o.oneshot_boundary_time;
  keyword_type = o.keyword_type;
  credibility = o.credibility;
  reserved = o.reserved;
  dynamic_lowered = o.dynamic_lowered;
  std::memcpy(keyword_buf, o.keyword_buf, sizeof(keyword_buf));
  std::memcpy(tag_buf, o.tag_buf, sizeof(tag_buf));
  // Null stays null, which keeps the "did not fit" mark. Otherwise the pointer is set to this
  // object's buffer, so the text seen is that of o.keyword_buf, whatever o.keyword pointed at.
  keyword = o.keyword != nullptr ? keyword_buf : nullptr;
  tag = o.tag != nullptr ? tag_buf : nullptr;
  return *this;
}

namespace {

constexpr const char* kTag = "VksSdk::KwsImpl, Main";
constexpr const char* kItfTag = "Kws";
constexpr const char* kCostTag = "cost time";
constexpr const char* kPrefix = "ol_";
// 640 bytes hold 320 16-bit samples, which is 20 ms of mono audio at 16 kHz. The encode scratch is
// counted in shorts and therefore gets half this number.
constexpr int kScratchBytes = 640;
using convsdk::logsdk::Log;

// A function-local static is built on first use, so a factory can be installed even from another
// file's static initialiser.
std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}

KwsFactory& Factory() {
  static KwsFactory f;  // guarded by FactoryMutex()
  return f;
}

// std::clock counts the processor time of the whole process, not elapsed time, so waiting adds
// nothing while other threads' work does. The factor fits a clock of 1000000 ticks per second:
// 250000 ticks give 0.25 s.
double CpuSeconds(std::clock_t since) {
  return static_cast<double>(std::clock() - since) * 1e-6;
}

}  // namespace

// The old factory is moved out and the new one put in under one lock, so a concurrent Create sees
// one or the other, never a moved-from function.
KwsFactory SetKwsFactory(KwsFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  KwsFactory previous = std::move(Factory());
  Factory() = std::move(factory);
  return previous;
}

Kws* Kws::Create(const char* json_cfg_path, const char* res_dir, const char* pack_path,
                 const char* name, AudioList* list) {
  Log::i(kItfTag, __LINE__, "kws create [begin]");
  KwsFactory factory;
  {
    // Only the copy is made under the lock. The factory itself runs unlocked, so it may call
    // SetKwsFactory without deadlock, and replacing it meanwhile does not destroy the copy in use.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  Kws* kws = nullptr;
  if (factory) {
    // Init is not called on a factory's service; the factory must return one that is ready for
    // use.
    kws = factory(json_cfg_path, res_dir, pack_path, name, list);
    if (kws == nullptr) {
      Log::e(kItfTag, __LINE__, "fail to initialize");
      return nullptr;
    }
  } else {
    kws = new KwsImpl(json_cfg_path, name, list);
    if (kws->Init(res_dir, pack_path) != 0) {
      Log::e(kItfTag, __LINE__, "fail to initialize");
      delete kws;
      return nullptr;
    }
  }
  Log::i(kItfTag, __LINE__, "kws create [done]");
  return kws;
}

int Kws::Destroy(Kws** kws) {
  Log::i(kItfTag, __LINE__, "kws destroy [begin]");
  int ret = 0;
  if (kws != nullptr && *kws != nullptr) {
    // For KwsImpl, the destructor calls Release again, which then finds status_ 0 and returns at
    // once. The code returned here is that of the first call.
    ret = (*kws)->Release();
    delete *kws;
    // Cleared so that a caller cannot use the deleted service by mistake.
    *kws = nullptr;
  }
  Log::i(kItfTag, __LINE__, "kws destroy [done]");
  return ret;
}

KwsImpl::KwsImpl(const char* json_cfg_path, const char* name, AudioList* list)
    : backend_(CurrentKwsRecognizerBackend()),
      audio_list_(list),
      name_(name != nullptr ? name : "") {
  // A constructor cannot return a code, so a failed load is only remembered in cfg_ and reported
  // by Init.
  cfg_.LoadConfig(json_cfg_path);
  const std::string type = cfg_.GetText(kws_param_encoder_type_str);
  if (UpdateEncoderParams(type.c_str()) != 0) {
    Log::i(kTag, __LINE__, "%s encoder type %s not supported, use opus", name_.c_str(),
           type.c_str());
    (void)UpdateEncoderParams("opus");
  }
  InitGrammarInst();
}

KwsImpl::~KwsImpl() { (void)Release(); }

// An unsupported name changes nothing, so the previous encoder stays in force. On success the
// number and the text are set together, the text from the name table, so that both describe the
// same encoder.
int KwsImpl::UpdateEncoderParams(const char* type_name) {
  const int type = GetEncoderType(type_name);
  if (type < 0) {
    Log::w(kTag, __LINE__, "unsupported encoder type %s", type_name != nullptr ? type_name : "");
    return kKwsInvalidParam;
  }
  cfg_.encoder_type = type;
  cfg_.SetText(kws_param_encoder_type_str, kDataEncoderTypeNames[type]);
  return 0;
}

bool KwsImpl::IsValidEncoderType() const {
  const int t = cfg_.encoder_type;
  return t == kDataEncoderOggOpus || t == kDataEncoderRawOpus;
}

int KwsImpl::Init(const char* res_dir, const char* pack_path) {
  if (cfg_.LoadFailed()) {
    Log::e(kTag, __LINE__, "%s configuration asks for an unsupported audio format",
           name_.c_str());
    return kKwsInvalidParam;
  }
  // A null res_dir keeps the earlier directory but also leaves both default paths below empty, so
  // then only pack_path can supply the resources.
  if (res_dir != nullptr) res_dir_ = res_dir;
  const std::clock_t t0 = std::clock();
  if (recognizer_ != nullptr) {
    Log::i(kTag, __LINE__, "last kws has not been destroyed, use it");
  } else {
    std::string pack_default;
    std::string cfg_loose;
    if (res_dir != nullptr) {
      // With the "ol_" prefix, the two default candidates inside res_dir are the file ol_kws.bin
      // and, in the directory ol_kws, the file ol_kwsr.cfg.
      pack_default = convsdk::Path::Combine(res_dir_, std::string(kPrefix) + "kws.bin");
      cfg_loose = convsdk::Path::Combine(res_dir_, std::string(kPrefix) + "kws/" + kPrefix +
                                                        "kwsr.cfg");
    }
    int ret = 0;
    std::string failed;
    try {
      // Candidates are tried in order: the caller's pack, the default pack, the loose
      // configuration. One that is absent or fails its check gives way to the next, but once one
      // is chosen, a failure to create from it ends Init with kKwsLoadFailed.
      if (pack_path != nullptr && convsdk::File::IsExistence(pack_path) &&
          backend_.check_packed_file(pack_path) == 0) {
        Log::i(kTag, __LINE__, "load res from input packed file: %s", pack_path);
        // The message is composed before the call so that the catch block can still say which
        // source threw.
        failed = std::string("load res from input packed file: ") + pack_path + " failed";
        ret = backend_.create_from_pack(&recognizer_, pack_path);
      } else if (!pack_default.empty() && convsdk::File::IsExistence(pack_default.c_str()) &&
                 backend_.check_packed_file(pack_default.c_str()) == 0) {
        Log::i(kTag, __LINE__, "load res from default packed file: %s", pack_default.c_str());
        failed = "load res from default packed file: " + pack_default + " failed";
        ret = backend_.create_from_pack(&recognizer_, pack_default.c_str());
      } else if (!cfg_loose.empty() && convsdk::File::IsReadable(cfg_loose.c_str())) {
        // The loose route opens on the configuration file alone.
        const std::string kws_dir = convsdk::Path::Combine(res_dir_, "kws");
        failed = "load res from cfg file: " + cfg_loose + " " + kws_dir + " failed";
        ret = backend_.create_from_cfg(&recognizer_, cfg_loose.c_str(), kws_dir.c_str());
      } else {
        Log::e(kTag, __LINE__, "%s and %s does not exist, please check.", cfg_loose.c_str(),
               pack_default.c_str());
        quor::NoteFailure("neither " + cfg_loose + " nor " + pack_default + " can be read");
        return kKwsNoResource;
      }
    } catch (const std::exception& e) {
      Log::e(kTag, __LINE__, "%s with %s", failed.c_str(), e.what());
      recognizer_ = nullptr;
      return kKwsLoadFailed;
    }
    // Both conditions count, since a backend may report success without an object or an error with
    // one. In the second case the object is destroyed here.
    if (ret != 0 || recognizer_ == nullptr) {
      Log::e(kTag, __LINE__, "%s", failed.c_str());
      if (recognizer_ != nullptr) (void)backend_.destroy(&recognizer_);
      recognizer_ = nullptr;
      return kKwsLoadFailed;
    }
  }
  cfg_.SetText(kws_param_engine_version, recognizer_->GetEngineVersion() != nullptr
                                             ? recognizer_->GetEngineVersion()
                                             : "");
  cfg_.SetText(kws_param_model_version,
               recognizer_->GetModelVersion() != nullptr ? recognizer_->GetModelVersion() : "");
  // On a first Init status_ is still 0, so a later Release would return without freeing anything.
  // Everything made so far is therefore undone here, grammars before the recognizer that they
  // belong to.
  if (LoadDefaultGrammar() != 0) {
    Log::e(kTag, __LINE__, "error in loading default grammar");
    ReleaseGrammarInst();
    (void)recognizer_->UnLoadGrammar(nullptr);
    (void)backend_.destroy(&recognizer_);
    recognizer_ = nullptr;
    return kKwsLoadFailed;
  }
  // Without a caller's list the service makes its own and turns on is_cache_inside, so that
  // UpdateData fills it and Stop empties it. owns_list_ records that Release has to delete it.
  if (audio_list_ == nullptr) {
    Log::i(kTag, __LINE__, "creating mempool with thres %d [begin]", cfg_.max_cache_frames.load());
    audio_list_ = new AudioList(kScratchBytes, cfg_.max_cache_frames);
    owns_list_ = true;
    cfg_.is_cache_inside = true;
    Log::i(kTag, __LINE__, "creating mempool [done]");
  }
  InitManager();
  process_scratch_.assign(kScratchBytes, 0);
  encode_scratch_.assign(kScratchBytes / 2, 0);
  profile_.Reset();
  // Set last, so Start is refused until every earlier step has succeeded.
  status_ = 1;
  Log::i(kCostTag, __LINE__, "%s spend time %fs.", "kws initialization", CpuSeconds(t0));
  return 0;
}

// Ends a running round first, then frees the list, the grammars, the recognizer and the buffers. A
// second call, or a call before a successful first Init, returns 0 at the state check.
int KwsImpl::Release() {
  Log::i(kTag, __LINE__, "%s release [begin]", name_.c_str());
  if (status_ == 0) {
    Log::i(kTag, __LINE__, "%s release [invalid state]", name_.c_str());
    return 0;
  }
  if (status_ == 2) {
    // A started service stops first: no thread may outlive the recognizer.
    StopProcessThread();
    {
      // The process thread has been joined by now, so the utterance ends after the last queued
      // audio. No results are fetched: what the recognizer still holds is not delivered on this
      // path.
      std::lock_guard<std::mutex> lock(rec_mutex_);
      if (recognizer_ != nullptr) (void)recognizer_->EndUtterance();
    }
    (void)Stop();
  }
  if (owns_list_ && cfg_.is_cache_inside) {
    delete audio_list_;
    audio_list_ = nullptr;
    owns_list_ = false;
  }
  ReleaseGrammarInst();
  if (recognizer_ != nullptr) {
    (void)recognizer_->UnLoadGrammar(nullptr);
    (void)backend_.destroy(&recognizer_);
    recognizer_ = nullptr;
  }
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<char>().swap(process_scratch_);
  std::vector<short>().swap(encode_scratch_);
  UninitManager();
  status_ = 0;
  Log::i(kTag, __LINE__, "%s kws recognizer release: exit", name_.c_str());
  return 0;
}

void KwsImpl::SetListener(void* listener) {
  listener_ = static_cast<KwsListener*>(listener);
}

// Opens a round: grammars are loaded and activated before the utterance starts, and the per-round
// values are reset before the threads that use them run.
int KwsImpl::Start(const char* start_tag) {
  Log::i(kTag, __LINE__, "%s start [begin]", name_.c_str());
  if (status_ != 1 || recognizer_ == nullptr) {
    Log::w(kTag, __LINE__, "%s start [invalid state(%d)]", name_.c_str(), status_.load());
    return kKwsInvalidState;
  }
  // UpdateBpInfo adds to an existing JSON object and gives up if the text is not one, so the
  // report must start as "{}", which also drops the last round's values.
  cfg_.SetText(kws_param_bp_info, "{}");
  UpdateBpInfo("start_time", convsdk::TimeUtils::GetDateTime(convsdk::TimeUtils::kAsctime));
  profile_.StartRoundTiming();
  LoadCustomGrammar();
  SetGrammarActivation();
  {
    std::lock_guard<std::mutex> lock(rec_mutex_);
    (void)recognizer_->StartUtterance();
  }
  start_tag_ = start_tag != nullptr ? start_tag : "";
  debug_path_ = cfg_.GetText(kws_param_debug_path);
  output_debug_ = cfg_.is_output_debug_enable;
  // Format 1 is dumped as 8 kHz, any other value as 16 kHz; both are 16-bit mono.
  const int rate = cfg_.audio_format == 1 ? 8000 : 16000;
  input_dump_.SetDebugMode(cfg_.is_input_debug_enable, debug_path_, name_ + "_kws_input");
  output_dump_.SetDebugMode(output_debug_, debug_path_, name_ + "_kws_output");
  feat_dump_.SetDebugMode(output_debug_, debug_path_, name_ + "_kws_feat");
  input_dump_.Start(start_tag_.c_str(), rate, 16, 1);
  output_dump_.Start(start_tag_.c_str(), rate, 16, 1);
  feat_dump_.Start(start_tag_.c_str());
  last_packed_end_frame_ = 0;
  realtime_energy_ = 0.0f;
  // Stop left both flags set. They are cleared before StartManager and StartUpload, or threads
  // started there could take the old request as theirs.
  encode_stop_ = false;
  callback_stop_ = false;
  input_queue_.Clear();
  if (cfg_.is_process_parallel) {
    process_stop_ = false;
    try {
      // A failure to create the thread does not fail Start: UpdateData finds no joinable thread
      // and processes inline instead.
      process_thread_ = std::thread([this] { ProcessThreadFunc(); });
      Log::i(kTag, __LINE__, "%s create process thread [done]", name_.c_str());
    } catch (const std::exception&) {
      Log::e(kTag, __LINE__, "%s create process thread [failed]", name_.c_str());
    }
  }
  StartManager();
  StartUpload();
  // UpdateData and FinishDetection are refused until this point, so the process thread started
  // above finds its queue empty until the round is fully set up.
  status_ = 2;
  Log::i(kTag, __LINE__, "%s start [done]", name_.c_str());
  return 0;
}

// In parallel mode 0 only means that the audio was queued; a later recognizer failure is logged by
// the process thread and does not reach the caller.
int KwsImpl::UpdateData(char* data, size_t bytes) {
  if (status_ != 2 || recognizer_ == nullptr) {
    Log::w(kTag, __LINE__, "%s update data [invalid state(%d)]", name_.c_str(), status_.load());
    return kKwsInvalidState;
  }
  if (data == nullptr || bytes == 0) return 0;
  // Lengths travel on as int, so 3000000000 bytes would be cut to 2147483647.
  const int len = bytes > 0x7fffffff ? 0x7fffffff : static_cast<int>(bytes);
  if (cfg_.is_cache_inside && audio_list_ != nullptr) audio_list_->CacheAudio(data, len, 0.0f);
  input_dump_.Write(data, len);
  if (cfg_.is_process_parallel && process_thread_.joinable()) {
    (void)input_queue_.Pushback(data, len);
    {
      // The empty critical section prevents a lost wake-up. Without it the push and the notify
      // could both fall between the process thread's test of its condition and its sleep, and the
      // audio would wait for the next call.
      std::lock_guard<std::mutex> lock(process_wake_mutex_);
    }
    process_cond_.notify_all();
    return 0;
  }
  // Inline processing reports the recognizer's failure to the caller.
  return InnerProcess(data, len);
}

// Feeds one piece to the recognizer and takes over whatever it has found. rec_mutex_ is held from
// PutSpeech to the pushes, so parameter calls cannot come between them.
int KwsImpl::InnerProcess(const char* data, int bytes) {
  profile_.StartElementTiming();
  {
    std::lock_guard<std::mutex> lock(rec_mutex_);
    VksAudioSegment seg{const_cast<char*>(data), bytes, cfg_.audio_format};
    if (recognizer_->PutSpeech(&seg) != 0) {
      Log::e(kTag, __LINE__, "%s put speech [failed]", name_.c_str());
      return kKwsRecognizerFailed;
    }
    if (recognizer_->Advance() != 0) {
      Log::e(kTag, __LINE__, "%s advance [failed]", name_.c_str());
      return kKwsRecognizerFailed;
    }
    VksKwsResult* results = nullptr;
    int count = 0;
    (void)recognizer_->GetResult(&results, &count);
    // Called even when there is no result, so the keyword logic also sees the rounds that bring
    // nothing. It must run before FreeResult, which ends the life of the results.
    ParseResults(results, count);
    if (results != nullptr) {
      (void)recognizer_->FreeResult(&results, &count);
      PushbackRawData();
      PushbackFeatData();
    }
  }
  // At 16 kHz, 16-bit mono, 32 bytes are one millisecond, so a 640-byte piece counts as 20.
  profile_.AccumulateTime(bytes / 32.0);
  profile_.StopElementTiming(kTag);
  return 0;
}

void KwsImpl::ProcessThreadFunc() {
  // Where the last take ended inside the first entry: a piece longer than the scratch
  // buffer is read on from there, not again from its start.
  int offset = 0;
  for (;;) {
    int index = 0;
    const int got = input_queue_.Get(process_scratch_.data(),
                                     static_cast<int>(process_scratch_.size()), &index, &offset,
                                     true);
    if (got > 0) {
      if (InnerProcess(process_scratch_.data(), got) != 0) {
        Log::w(kTag, __LINE__, "%s queued audio of %d bytes not processed", name_.c_str(), got);
      }
      continue;
    }
    // Tested only once the queue yields nothing, so audio queued before a stop is still processed
    // before the thread ends.
    if (process_stop_) break;
    // UpdateData and StopProcessThread notify under the wake mutex, after their change.
    std::unique_lock<std::mutex> lock(process_wake_mutex_);
    process_cond_.wait(lock, [this] { return process_stop_ || input_queue_.ArrayNum() > 0; });
  }
}

// Lets the thread drain its queue and joins it. The caller must not hold rec_mutex_, which the
// thread needs for the remaining audio. Repeated calls do no harm, because a joined thread is no
// longer joinable; Stop relies on this after FinishDetection.
void KwsImpl::StopProcessThread() {
  {
    std::lock_guard<std::mutex> lock(process_wake_mutex_);
    process_stop_ = true;
  }
  process_cond_.notify_all();
  if (process_thread_.joinable()) {
    process_thread_.join();
    Log::i(kTag, __LINE__, "%s join process thread [done]", name_.c_str());
  }
}

// Flushes the stages in the order the data takes: queued audio, the recognizer's last results, the
// encoder, then the listener. Another order could leave late data behind in an earlier stage.
// status_ stays 2, so Stop is still needed to close the round.
int KwsImpl::FinishDetection() {
  Log::i(kTag, __LINE__, "finish detection [begin]");
  if (status_ != 2 || recognizer_ == nullptr) {
    Log::w(kTag, __LINE__, "finish detection [invalid state(%d)]", status_.load());
    return kKwsInvalidState;
  }
  if (cfg_.is_process_parallel) StopProcessThread();
  EndUtteranceLocked(true);
  if (encoder_ != nullptr) {
    EncodeFlush();
    Log::i(kTag, __LINE__, "encode thread flushed");
  }
  CallbackFlush();
  Log::i(kTag, __LINE__, "callback thread flushed");
  Log::i(kTag, __LINE__, "finish detection [done]");
  return 0;
}

// Despite its name it takes rec_mutex_ itself, so a caller must not already hold it. With deliver
// false the last results are freed unread.
void KwsImpl::EndUtteranceLocked(bool deliver) {
  std::lock_guard<std::mutex> lock(rec_mutex_);
  Log::i(kTag, __LINE__, "%s kws end utterance", name_.c_str());
  (void)recognizer_->EndUtterance();
  VksKwsResult* results = nullptr;
  int count = 0;
  (void)recognizer_->GetResult(&results, &count);
  if (!deliver) {
    if (results != nullptr) (void)recognizer_->FreeResult(&results, &count);
    return;
  }
  ParseResults(results, count);
  if (results != nullptr && count >= 1) {
    Log::i(kTag, __LINE__, "kws gets %d results when finish detection", count);
    (void)recognizer_->FreeResult(&results, &count);
    PushbackRawData();
    PushbackFeatData();
  } else if (results != nullptr) {
    (void)recognizer_->FreeResult(&results, &count);
  }
}

// Closes the round and keeps the recognizer and its grammars for the next Start. Stopping a
// service that is ready but not started succeeds; before Init it is an invalid state.
int KwsImpl::Stop() {
  Log::i(kTag, __LINE__, "kws stop [begin]");
  if (status_ == 1) {
    Log::w(kTag, __LINE__, "kws has stopped");
    return 0;
  }
  if (status_ != 2 || recognizer_ == nullptr) {
    Log::w(kTag, __LINE__, "kws stop [invalid state(%d)]", status_.load());
    return kKwsInvalidState;
  }
  // A process thread left running would feed the recognizer after the round.
  StopProcessThread();
  if (cfg_.is_cache_inside && audio_list_ != nullptr) {
    audio_list_->ClearStaged();
    audio_list_->ClearList();
    audio_list_->ResetPool();
  }
  cfg_.audio_list_base_index = 0;
  // Both flags are set before the wake-up and before StopUpload and StopManager, so that a woken
  // thread finds the request to end.
  encode_stop_ = true;
  callback_stop_ = true;
  WakeCallbackThread();
  StopUpload();
  StopManager();
  input_dump_.Stop();
  output_dump_.Stop();
  feat_dump_.Stop();
  // The round's timing is closed first, because the two factors reported next are read from it.
  profile_.StopRoundTiming(kTag);
  UpdateBpInfo("round_rtf", profile_.GetRoundRtf(), false);
  UpdateBpInfo("avg_rtf", profile_.GetAvgRtf(), false);
  UpdateBpInfo("end_time", convsdk::TimeUtils::GetDateTime(convsdk::TimeUtils::kAsctime));
  status_ = 1;
  Log::i(kTag, __LINE__, "%s stop [done]", name_.c_str());
  return 0;
}

// Two keys are special: the encoder type is checked against the supported names, and the dynamic
// threshold goes to the recognizer once there is one. Every other key, and the threshold before
// Init, is stored in cfg_.
int KwsImpl::SetParameter(const char* name, const char* value, int length) {
  const int key = KwsImplCfg::KeyIndex(name);
  if (key == kws_param_encoder_type_str) return UpdateEncoderParams(value);
  if (key == kws_param_is_dynamic_thresh && recognizer_ != nullptr) {
    if (value == nullptr) return kKwsInvalidParam;
    // The lock covers both reading and writing the keywords, so no other recognizer call can
    // change them or invalidate the returned text in between.
    std::lock_guard<std::mutex> lock(rec_mutex_);
    const char* current = recognizer_->GetKeywordsParams();
    if (current == nullptr) {
      Log::i(kTag, __LINE__, "empty keywords json content");
      return 0;
    }
    Log::i(kTag, __LINE__, "default KWS info: %s", current);
    // The switch applies per keyword, so the current list is read for its names and sent back with
    // only the name and the new flag. With two keywords, word_list gets two entries carrying the
    // same flag.
    std::vector<quor::Keyword> keywords;
    if (quor::KeywordList::ReadJson(current, &keywords) != 0) {
      Log::w(kTag, __LINE__, "read keywords json content failed");
      return kKwsInvalidParam;
    }
    const bool on = quor::LexicalConvert<bool, std::string>::Convert(value);
    convjson::Value doc(convjson::objectValue);
    convjson::Value& list = doc["word_list"];
    // Set explicitly so that an empty keyword list is written as an empty array, not as null.
    list = convjson::Value(convjson::arrayValue);
    for (const quor::Keyword& k : keywords) {
      convjson::Value item(convjson::objectValue);
      item["name"] = k.name;
      item["enable_dynamic_thresh"] = on;
      list.append(item);
    }
    const std::string text = convsdk::json::WriteCompact(doc);
    (void)recognizer_->SetKeywordsParams(text.c_str());
    return 0;
  }
  return cfg_.Set(name, value, length) == 0 ? 0 : kKwsInvalidParam;
}

int KwsImpl::GetParameter(const char* name, char* value, int length) {
  // Only -1 counts as failure; any other return value of cfg_.Get is reduced to 0.
  return cfg_.Get(name, value, length) == -1 ? kKwsInvalidParam : 0;
}

int KwsImpl::SetKeywordsParams(const char* json) {
  // A null text gives the same code as a missing recognizer. The recognizer's own answer is not
  // passed on, so 0 means that the text was handed over, not that it was accepted.
  if (json == nullptr || recognizer_ == nullptr) return kKwsInvalidState;
  std::lock_guard<std::mutex> lock(rec_mutex_);
  (void)recognizer_->SetKeywordsParams(json);
  return 0;
}

const char* KwsImpl::GetKeywordsParams() {
  if (recognizer_ == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(rec_mutex_);
  return recognizer_->GetKeywordsParams();
}

int KwsImpl::SetCustomizedKeywords(const char* json, KwsGrammarType type) {
  if (json == nullptr) return kKwsInvalidParam;
  return LoadGrammar(type, json, false);
}

// Only checks the pack and loads nothing, yet it needs an initialised service: without a
// recognizer the answer is kKwsCheckPackUnavailable, whatever the file is like.
int KwsImpl::CheckPackedFile(const char* path) {
  if (path == nullptr || recognizer_ == nullptr) return kKwsCheckPackUnavailable;
  if (backend_.check_packed_file(path) == 0) return 0;
  Log::w(kTag, __LINE__, "kws engine check %s failed", path);
  return kKwsBadPack;
}

// Reads the report text, sets one key and writes it back; an existing key is overwritten. A text
// that is no JSON object is logged and left as it is.
void KwsImpl::UpdateBpInfo(const char* key, const std::string& value) {
  convjson::Value root;
  const std::string current = cfg_.GetText(kws_param_bp_info);
  if (!convsdk::json::Parse(current, &root) || !root.isObject()) {
    Log::w(kTag, __LINE__, "failed parsing current bp info, %s", current.c_str());
    return;
  }
  root[key] = value;
  cfg_.SetText(kws_param_bp_info, convsdk::json::WriteCompactLine(root));
}

void KwsImpl::UpdateBpInfo(const char* key, double value, bool is_int) {
  convjson::Value root;
  const std::string current = cfg_.GetText(kws_param_bp_info);
  if (!convsdk::json::Parse(current, &root) || !root.isObject()) {
    Log::w(kTag, __LINE__, "failed parsing current bp info, %s", current.c_str());
    return;
  }
  if (is_int) {
    // Frame numbers arrive as double and are stored as whole JSON numbers; a fraction would be cut
    // off.
    root[key] = static_cast<int>(value);
  } else {
    root[key] = value;
  }
  cfg_.SetText(kws_param_bp_info, convsdk::json::WriteCompactLine(root));
}

// Works on a copy of the spotted record, so keyword_mutex_ need not be held while the JSON is
// rewritten for each value.
void KwsImpl::BurialKeywordInfo() {
  SdkKwsResult spotted = SpottedRecord();
  UpdateBpInfo("confidence", static_cast<double>(max_confidence_.load()), false);
  // An empty record has type -1, which must not index the table; the report then gets no "type".
  if (spotted.keyword_type >= 0 && spotted.keyword_type <= 4) {
    UpdateBpInfo("type", VksKeywordTable[spotted.keyword_type].name);
  }
  // strnlen keeps the read inside the 128-byte field even if no NUL is found there.
  UpdateBpInfo("keyword", std::string(spotted.keyword_buf,
                                      strnlen(spotted.keyword_buf, sizeof(spotted.keyword_buf))));
  // The frame counters are relative to this base, which Stop sets back to 0. With base 100, a
  // start frame of 20 is reported as 120.
  const int base = cfg_.audio_list_base_index;
  UpdateBpInfo("start_frame", base + start_frame_, true);
  UpdateBpInfo("spot_frame", base + spotted_frame_, true);
  UpdateBpInfo("end_frame", base + best_end_frame_, true);
}

}  // namespace vkssdk
