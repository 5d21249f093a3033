/*
 * Turns keyword spotter callbacks into messages for the policy's looper. Spotted and trusted
 * keywords go through PostKeyword, which attaches heap copies of the two text fields, while the
 * two end events go through PostPlain without payload. The remaining callbacks only write a log
 * line. Each report takes a fresh snapshot of the engine's policy and looper, so nothing is cached
 * between callbacks.
 */
#include "convsdk/engine/kws_listener_impl.h"

#include <cstdlib>
#include <cstring>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/listener_post.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AudioEngine";

// A malloc'ed copy of a whole inline text field whose last byte is always NUL, so that a
// consumer can take the text's own length even from a spotter that filled the field.
void* CopyField(const char* field, size_t bytes) {
  char* copy = static_cast<char*>(std::malloc(bytes));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, field, bytes);
  // A full 128-byte field loses its last character and keeps 127; a shorter terminated text is
  // unchanged.
  copy[bytes - 1] = '\0';
  return copy;
}

// Length of an inline field's text, never past the field.
int FieldLength(const char* field, size_t bytes) { return static_cast<int>(strnlen(field, bytes)); }

}  // namespace

void KwsListenerImpl::PostKeyword(int what, const char* kind, const vkssdk::SdkKwsResult& result) {
  // One snapshot serves both the log line and the post, so they refer to the same engine.
  const PolicyPostTarget target = GetPolicyPostTarget(audio_engine_);
  logsdk::Log::d(kTag, __LINE__, "[%p] KWS callback, keyword %s, keyword str:%.*s and tag:%.*s",
                 target.owner_id, kind, FieldLength(result.keyword_buf, sizeof(result.keyword_buf)),
                 result.keyword_buf, FieldLength(result.tag_buf, sizeof(result.tag_buf)),
                 result.tag_buf);
  EasyMessage msg;
  msg.what = what;
  // The copies outlive `result`, which belongs to the spotter. Either may be null when malloc
  // fails, and the message is posted all the same, so the handler must accept null. From
  // PostToPolicy on, this method no longer owns them: a dropped message has them freed there.
  msg.data = CopyField(result.keyword_buf, sizeof(result.keyword_buf));
  msg.data2 = CopyField(result.tag_buf, sizeof(result.tag_buf));
  PostToPolicy(target, msg, kTag);
}

void KwsListenerImpl::PostPlain(int what) {
  EasyMessage msg;
  msg.what = what;
  PostToPolicy(GetPolicyPostTarget(audio_engine_), msg, kTag);
}

void KwsListenerImpl::OnKeywordSpotted(const vkssdk::SdkKwsResult& result) {
  PostKeyword(MSG_POLICY_CMD_KWS_SPOTTED, "spotted", result);
}

void KwsListenerImpl::OnKeywordTrusted(const vkssdk::SdkKwsResult& result) {
  PostKeyword(MSG_POLICY_CMD_KWS_TRUSTED, "trusted", result);
}

void KwsListenerImpl::OnKeywordStart() {
  // Log-only callbacks read the owner directly and so check for a missing audio engine themselves;
  // the posting path leaves that to GetPolicyPostTarget.
  logsdk::Log::d(kTag, __LINE__, "[%p] KWS callback, keyword start",
                 audio_engine_ != nullptr ? audio_engine_->GetOwnerId() : nullptr);
}

void KwsListenerImpl::OnKeywordData(const unsigned char* data, int len) {
  (void)data;  // the keyword's own audio is not used
  logsdk::Log::v(kTag, __LINE__, "[%p] KWS callback data, length %d",
                 audio_engine_ != nullptr ? audio_engine_->GetOwnerId() : nullptr, len);
}

void KwsListenerImpl::OnKeywordEnd() {
  logsdk::Log::d(kTag, __LINE__, "[%p] KWS callback, keyword end",
                 audio_engine_ != nullptr ? audio_engine_->GetOwnerId() : nullptr);
  PostPlain(MSG_POLICY_CMD_KWS_END);
}

void KwsListenerImpl::OnDebugWavPath(vkssdk::VksKeywordType type, const char* path) {
  logsdk::Log::d(kTag, __LINE__, "[%p] KWS callback, keyword type: %d, debug wav path: %s",
                 audio_engine_ != nullptr ? audio_engine_->GetOwnerId() : nullptr,
                 static_cast<int>(type), path != nullptr ? path : "");
}

void KwsListenerImpl::OnProactiveEnd() {
  logsdk::Log::v(kTag, __LINE__, "[%p] KWS callback, keyword proactive stopped",
                 audio_engine_ != nullptr ? audio_engine_->GetOwnerId() : nullptr);
  PostPlain(MSG_POLICY_CMD_KWS_PROACTIVE_END);
}

}  // namespace convsdk
