// The audio engine's keyword spotter: creation, rounds, audio, keywords and teardown.

#include <algorithm>
#include <cctype>

#include "common/engine_core/base/failure_note.h"
#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {
namespace {

// One tag serves the spotter and the detector alike, so their log lines are told apart by the KWS
// or VAD in the text.
constexpr const char* kTag = "AudioEngine";
constexpr int kFlagMaxLen = 32;
constexpr int kPathMaxLen = 256;
constexpr uint32_t kKwsDrainChunk = 640;  // bytes fed per step of the keyword ring drain
constexpr int kKwsLoaded = 1;             // the spotter's status between Init/Stop and Start

}  // namespace

// Uses kws_ without a check, so the caller must hold kws_mutex_ and have found the spotter
// present. The callers here drop the result, so a rejected debug setting stops neither creation
// nor a start.
int AudioEngine::SetKwsParam(const char* name, const std::string& value, int max_len) {
  return kws_->SetParameter(name, value.c_str(), max_len);
}

// Makes the spotter and its listener but does not start listening; a round begins with
// HandleKwsCmdStart. A second create without a destroy between them is refused with
// kAudioEngineKwsState, which keeps the existing spotter from being overwritten.
int AudioEngine::HandleKwsCmdCreate(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ != nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] KWS has created.", owner_id_);
    return kAudioEngineKwsState;
  }
  if (conv_engine_ == nullptr) return kUninitialized;
  const ConvConfig& config = conv_engine_->GetConvConfig();
  // Kept in a member because SetKeywords later builds the path of the fallback keyword list from
  // it. The detector's creation assigns the same member from the same setting.
  workspace_ = config.GetWorkspace();
  (void)quor::TakeFailureNote();  // nothing older than this creation
  kws_ = vkssdk::Kws::Create(nullptr, workspace_.c_str(), nullptr, "default", nullptr);
  if (kws_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] KWS create failed.", owner_id_);
    // The note was emptied just before Create, so the text found here belongs to this attempt.
    // With an empty note the cause simply ends after the workspace path.
    const std::string why = quor::TakeFailureNote();
    conv_engine_->NoteFailureCause(
        "the keyword spotter could not be made from the workspace " + workspace_ +
        (why.empty() ? std::string() : ": " + why));
    return kAudioEngineKwsCreateFailed;
  }
  // The listener learns its engine before the spotter learns the listener, so no callback can
  // reach a listener that has no engine yet.
  kws_listener_.SetAudioEngine(this);
  kws_->SetListener(&kws_listener_);
  const std::string debug_path = config.GetDebugPath();
  if (config.GetEnableSaveWaves() && !debug_path.empty()) {
    (void)SetKwsParam("kws_param_is_input_debug_enable", "true", kFlagMaxLen);
    (void)SetKwsParam("kws_param_is_output_debug_enable", "true", kFlagMaxLen);
    // The directory is made before its path is handed over, so the spotter is not pointed at a
    // place that does not exist yet. These debug settings hold until the first round, since
    // HandleKwsCmdStart sets them again.
    Directory::Create2(debug_path.c_str());
    (void)SetKwsParam("kws_param_debug_path", debug_path, kPathMaxLen);
  } else {
    (void)SetKwsParam("kws_param_is_input_debug_enable", "false", kFlagMaxLen);
  }
  return 0;
}

// Tears the spotter down under kws_mutex_, so a feed or a start in progress finishes first and
// later calls find a null pointer and return the state error.
int AudioEngine::HandleKwsCmdDestroy(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] KWS has destroyed.", owner_id_);
    return kAudioEngineKwsState;
  }
  const int ret = vkssdk::Kws::Destroy(&kws_);
  // Cleared whatever Destroy returned: after a failed destroy a new create is still possible, and
  // no other method can touch the old spotter.
  kws_ = nullptr;
  return ret != 0 ? kAudioEngineKwsDestroyFailed : 0;
}

// Prepares a round in a fixed order: debug settings, then the keyword list, then Start. A missing
// spotter or engine is reported before anything is changed.
int AudioEngine::HandleKwsCmdStart(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] KWS has destroyed.", owner_id_);
    return kAudioEngineKwsState;
  }
  if (conv_engine_ == nullptr) return kUninitialized;
  const ConvConfig& config = conv_engine_->GetConvConfig();
  const std::string debug_path = config.GetDebugPath();
  if (config.GetEnableSaveWaves() && !debug_path.empty()) {
    // A round gets its own directory, named by time and task id, so recordings of different rounds
    // stay apart. The limit passed with the path is its length plus one for the terminating null:
    // a path of 300 bytes is passed with 301, where the fixed kPathMaxLen would allow 256.
    const std::string round_dir = debug_path + "/" +
                                  TimeUtils::GetDateTime(TimeUtils::kCompactDateTime) + "_" +
                                  SanitizeFileId(config.GetLocalTaskId());
    Directory::Create2(round_dir.c_str());
    logsdk::Log::d(kTag, __LINE__, "[%p] create debug dir in HandleKwsCmdStart: %s", owner_id_,
                   round_dir.c_str());
    (void)SetKwsParam("kws_param_is_input_debug_enable", "true", kFlagMaxLen);
    (void)SetKwsParam("kws_param_is_output_debug_enable", "true", kFlagMaxLen);
    (void)SetKwsParam("kws_param_debug_path", round_dir, static_cast<int>(round_dir.size()) + 1);
  } else {
    (void)SetKwsParam("kws_param_is_input_debug_enable", "false", kFlagMaxLen);
    (void)SetKwsParam("kws_param_is_output_debug_enable", "false", kFlagMaxLen);
  }
  const convjson::Value word_list = config.GetKwsWordList();
  // The list from SetKeywords wins over the configured one, which counts only when it is a JSON
  // object. With neither, the block is skipped and the spotter starts with the grammar it already
  // has.
  if (!host_word_list_.empty() || word_list.isObject()) {
    // A list the host set during the dialog stays in force across restarts of the spotter.
    const std::string text =
        host_word_list_.empty() ? json::WriteCompact(word_list) : host_word_list_;
    logsdk::Log::d(kTag, __LINE__, "[%p] KWS set keywords : %s.", owner_id_, text.c_str());
    const int ret = kws_->SetKeywordsParams(text.c_str());
    // The two steps fail differently. If the parameters are rejected, the failure is logged and
    // the start goes on with the keywords loaded before; if the grammar is rejected, the start
    // itself fails.
    if (ret == 0) {
      (void)quor::TakeFailureNote();
      const int ret2 = kws_->SetCustomizedKeywords(text.c_str(), vkssdk::kKwsGrammarMain);
      if (ret2 == 0) {
        logsdk::Log::i(kTag, __LINE__, "[%p] KWS set custom keywords success, %s.", owner_id_,
                       ShortText(text).c_str());
      } else {
        // The list did not compile (a word outside the lexicon): nothing could be spotted.
        logsdk::Log::e(kTag, __LINE__, "[%p] KWS set custom keywords list(%s) failed with:%d.",
                       owner_id_, ShortText(text).c_str(), ret2);
        const std::string why = quor::TakeFailureNote();
        if (conv_engine_ != nullptr) {
          conv_engine_->NoteFailureCause("the keyword list was refused" +
                                         (why.empty() ? std::string() : ": " + why));
        }
        // Returns before Start, so the spotter is left not listening and the host gets the cause
        // noted above.
        return kAudioEngineKeywordsRefused;
      }
    } else {
      logsdk::Log::e(kTag, __LINE__, "[%p] KWS set custom keywords failed, %s.", owner_id_,
                     ShortText(text).c_str());
    }
  }
  if (kws_->Start("") != 0) return kAudioEngineKwsStartFailed;
  // GetSpottedFrame counts from the start of the round, so the byte count must begin there too. As
  // kws_mutex_ is still held, no audio can be counted between Start and this reset.
  kws_heard_bytes_ = 0;
  logsdk::Log::i(kTag, __LINE__, "[%p] KWS start finish.", owner_id_);
  return 0;
}

int AudioEngine::HandleKwsCmdStop(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] KWS has destroyed.", owner_id_);
    return kAudioEngineKwsState;
  }
  // The wake-up stops the spotter twice (its own end, then the policy's); a spotter that is
  // loaded but not listening has nothing to finish.
  if (kws_->GetStatus() == kKwsLoaded) {
    (void)kws_->UnLoadGrammar(vkssdk::kKwsGrammarCustomAction);
    logsdk::Log::d(kTag, __LINE__, "[%p] KWS not listening, nothing to stop.", owner_id_);
    return 0;
  }
  (void)kws_->FinishDetection();
  (void)kws_->UnLoadGrammar(vkssdk::kKwsGrammarCustomAction);
  // Detection is finished and the custom action grammar unloaded while the round still exists.
  // Their results are dropped; what the caller gets depends on Stop alone.
  if (kws_->Stop() != 0) return kAudioEngineKwsStopFailed;
  logsdk::Log::d(kTag, __LINE__, "[%p] KWS stop finish.", owner_id_);
  return 0;
}

// Feeds the spotter in time order: first what kws_ring_buffer_ held back, then the frame in the
// message. The byte count grows after a successful feed, so it matches what the spotter took, and
// KwsHeardAfterKeywordMs depends on that.
int AudioEngine::HandleKwsCmdUpdateData(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "[%p] KWS has destroyed.", owner_id_);
    return kAudioEngineKwsState;
  }
  // The wake-up stops the spotter on the policy thread while the router may still be handing
  // it frames; those stay with the recognition pre-roll the router keeps as well.
  if (kws_->GetStatus() == kKwsLoaded) return 0;
  // The audio held while the dialog slept goes first, in whole 640-byte steps.
  std::shared_ptr<AudioProcessHandler> handler =
      conv_engine_ != nullptr ? conv_engine_->GetAudioProcessHandler() : nullptr;
  if (handler) {
    uint8_t chunk[kKwsDrainChunk];
    // A read that returns anything other than 640 ends the drain. With 1500 bytes held, two steps
    // feed 1280 bytes, which is 40 ms of 16 kHz 16-bit audio.
    while (handler->kws_ring_buffer_.ringbufferReadChar(chunk, kKwsDrainChunk) == kKwsDrainChunk) {
      if (kws_->UpdateData(reinterpret_cast<char*>(chunk), kKwsDrainChunk) != 0) {
        // A failed step returns at once, so the frame in the message is not fed after a gap.
        return kAudioEngineKwsUpdateFailed;
      }
      kws_heard_bytes_ += kKwsDrainChunk;
    }
  }
  // A message without audio is not an error: it has still drained the ring above.
  if (msg.len >= 1 && msg.data != nullptr) {
    if (kws_->UpdateData(static_cast<char*>(msg.data), static_cast<size_t>(msg.len)) != 0) {
      return kAudioEngineKwsUpdateFailed;
    }
    kws_heard_bytes_ += msg.len;
  }
  return 0;
}

// Tells how much audio the spotter was fed after the end of the keyword, in milliseconds. A result
// of -1 means there is no spotter or no keyword spotted yet.
int AudioEngine::KwsHeardAfterKeywordMs() {
  std::lock_guard<std::mutex> lock(kws_mutex_);
  if (kws_ == nullptr) return -1;
  const int spotted = kws_->GetSpottedFrame();  // 20-ms frames since the round's start
  if (spotted <= 0) return -1;
  constexpr int64_t kBytesPerMs = 32;  // 16 kHz, 16-bit
  // With 48000 bytes heard and the keyword at frame 60, this is 48000 / 32 = 1500 ms less 60 * 20
  // = 1200 ms, so 300 ms.
  const int64_t after = kws_heard_bytes_ / kBytesPerMs - static_cast<int64_t>(spotted) * 20;
  // The floor of 0 keeps a slightly negative difference from being mistaken for the -1 above.
  return static_cast<int>(std::max<int64_t>(0, after));
}

// Takes api_mutex_ first, and the handler then takes kws_mutex_. GetKeywords nests them in the
// same order; code that took them the other way round could deadlock. The empty message will do
// because the handler ignores it.
int AudioEngine::StartKws() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  EasyMessage msg;
  return HandleKwsCmdStart(msg);
}

int AudioEngine::StopKws() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  EasyMessage msg;
  return HandleKwsCmdStop(msg);
}

// Rebuilds the keywords_ cache from the spotter's current parameters and returns it. If those do
// not parse, the text of the previous call comes back; without a spotter the result is empty.
std::string AudioEngine::GetKeywords() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  std::string params;
  {
    // The lock covers just the copy of the spotter's text, so its pointer is not used once the
    // spotter could be gone, and audio is not held up by the JSON work below.
    std::lock_guard<std::mutex> kws_lock(kws_mutex_);
    if (kws_ == nullptr) {
      logsdk::Log::e(kTag, __LINE__, "[%p] KWS has destroyed.", owner_id_);
      return std::string();
    }
    const char* text = kws_->GetKeywordsParams();
    if (text != nullptr) params = text;
  }
  convjson::Value root;
  if (json::Parse(params, &root)) {
    convjson::Value list(convjson::arrayValue);
    const convjson::Value& words = json::Member(root, "word_list");
    if (words.isArray()) {
      for (const convjson::Value& word : words) {
        convjson::Value entry(convjson::objectValue);
        // Three members of each word are carried over; other tuning values in the list do not
        // reach the caller.
        for (const char* key : {"activation", "name", "type"}) {
          entry[key] = json::Member(word, key);
        }
        list.append(entry);
      }
    }
    convjson::Value summary(convjson::objectValue);
    summary["word_list"] = list;
    std::string compact = json::WriteCompact(summary);
    std::string stripped;
    stripped.reserve(compact.size());
    for (char c : compact) {
      // The cast matters: isspace is undefined for negative values, which UTF-8 bytes have where
      // char is signed.
      if (!std::isspace(static_cast<unsigned char>(c))) stripped.push_back(c);
    }
    keywords_ = stripped;
  }
  return keywords_;
}

// Stops the spotter, installs the new list and starts again. It must not hold api_mutex_ itself,
// because StopKws and StartKws both lock it, and it must let go of kws_mutex_ before StartKws for
// the same reason.
int AudioEngine::SetKeywords(std::string text) {
  if (!HasKws()) {
    logsdk::Log::e(kTag, __LINE__, "[%p] KWS has destroyed.", owner_id_);
    return kAudioEngineKeywordsRefused;
  }
  (void)StopKws();
  {
    std::lock_guard<std::mutex> lock(kws_mutex_);
    // Tested again because another thread may destroy the spotter between the first check and this
    // lock.
    if (kws_ == nullptr) return kAudioEngineKeywordsRefused;
    const int ret = kws_->SetKeywordsParams(text.c_str());
    if (ret != 0) {
      logsdk::Log::e(kTag, __LINE__, "[%p] Set keywords list(%s) failed with:%d.", owner_id_,
                     ShortText(text).c_str(), ret);
      return kAudioEngineKeywordsRefused;
    }
    const int ret2 = kws_->SetCustomizedKeywords(text.c_str(), vkssdk::kKwsGrammarMain);
    if (ret2 != 0) {
      logsdk::Log::e(kTag, __LINE__, "[%p] Set custom keywords list(%s) failed with:%d.", owner_id_,
                     ShortText(text).c_str(), ret2);
      // The refused list emptied the main grammar: the next start applies the previous list
      // again, or the workspace's own when there was none.
      const bool has_list = !host_word_list_.empty() ||
                            (conv_engine_ != nullptr &&
                             conv_engine_->GetConvConfig().GetKwsWordList().isObject());
      if (!has_list) {
        const std::string main_list = Path::Combine(workspace_, "kws/keywords.json");
        (void)kws_->LoadGrammar(vkssdk::kKwsGrammarMain, main_list.c_str(), true);
      }
      return kAudioEngineKeywordsRefused;
    }
    // Stored after both steps accepted the text, so a later HandleKwsCmdStart does not bring back
    // a refused list. The start that follows reads it from here.
    host_word_list_ = text;
  }
  (void)StartKws();
  return 0;
}

}  // namespace convsdk
