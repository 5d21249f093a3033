// MixKwsDuplexProcessPolicy: what of each event reaches the host, with the connection
// events it implies, the stop of the upstream audio at a failure or a sentence end, and the
// decoding of synthesised Opus audio.

#include <algorithm>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "MixKwsDuplexProcessPolicy";
constexpr int kLastDeliveredType = 40;

}  // namespace

void MixKwsDuplexProcessPolicy::CallbackEventToUser(ConvEvent event, int session_state) {
  const int type = event.GetMsgType();
  if (type > kLastDeliveredType) return;
  switch (type) {
    case ConvEvent::kConversationStarted:
      AbsCallbackEventToUser(ConvEvent(ConvEvent::kConnectionConnected), "CallbackEventToUser",
                             __LINE__);
      break;
    case ConvEvent::kConversationCompleted:
      AbsCallbackEventToUser(ConvEvent(ConvEvent::kConnectionDisconnected), "CallbackEventToUser",
                             __LINE__);
      break;
    case ConvEvent::kDataOutputStarted:
      output_started.store(true);
      break;
    default:
      if (event.GetTerminate()) {
        AbsCallbackEventToUser(ConvEvent(ConvEvent::kConnectionDisconnected), "CallbackEventToUser",
                               __LINE__);
      }
      break;
  }

  if (type == ConvEvent::kConversationFailed || type == ConvEvent::kSentenceEnd) {
    const bool was_stopping =
        session_state == kStateConversationStopping || session_state == kStateConversationStopped;
    if (!was_stopping) {
      logsdk::Log::v(kTag, __LINE__,
                     "[%p] event_type is kConversationFailed or kSentenceEnd, will stop "
                     "AudioEngine, with state(%s - %s).",
                     owner_id, GetSessionState(session_state).c_str(), GetSessionState(-1).c_str());
      if (std::shared_ptr<AudioProcessHandler> rings = Rings()) {
        rings->asr_ring_buffer_.ringbufferReset();
        rings->qsp_ring_buffer_.ringbufferReset();
        rings->qsp_encoded_ring_buffer_.ringbufferReset();
        // The audio commands still queued are left alone: they carry no audio (it waits in
        // the transfer rings and takes the routes open when it is processed), the engine
        // thread waits for each of them, and a queued RELEASE must still end the thread.
      }
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      SoftRestartEncoder();
    }
    if (type == ConvEvent::kConversationFailed) {
      if (session_state == kStateConversationStopping) {
        conv_session_state.store(kStateConversationStopping);
      }
      if (event.GetTerminate() && session_state != kStateConversationIdle &&
          session_state != kStateConversationStarting) {
        logsdk::Log::w(
            kTag, __LINE__,
            "[%p] terminate is true, should disconnect by user with current state(%s - %s).",
            owner_id, GetSessionState(session_state).c_str(), GetSessionState(-1).c_str());
      }
    }
  }

  if (type != ConvEvent::kBinary) {
    AbsCallbackEventToUser(std::move(event), "CallbackEventToUser", __LINE__);
    return;
  }

  if (output_started.exchange(false)) {
    recv_round_pcm_bytes.store(0);
    const std::string local_task_id =
        conv_engine != nullptr ? conv_engine->GetConvConfig().GetLocalTaskId() : std::string();
    const std::string tracker =
        VersionUtils::ShowEventTrackerLog("TTSFirstResult", "turnbyturn", local_task_id);
    logsdk::Log::i(kTag, __LINE__, "%s", tracker.c_str());
  }
  const unsigned char* data = event.GetBinaryDataInChar();
  const int size = event.GetBinaryDataSize();
  if (data != nullptr && size > 0)
    (void)debug_recorder.recv_dump.Write(data, static_cast<size_t>(size));

  const std::string out_format =
      conv_engine != nullptr ? conv_engine->GetQspConfig().GetOutFormat() : std::string();
  if (out_format != "opu" && out_format != "opus") {
    AbsCallbackEventToUser(std::move(event), "CallbackEventToUser", __LINE__);
    return;
  }
  if (data == nullptr || size <= 0 || conv_engine == nullptr) return;
  // The decoder grows the buffer to a whole decoded packet, however short the packet was.
  std::vector<uint8_t> pcm;
  const int decoded = conv_engine->GetAudioDecoder()->AudioDecoding(data, size, &pcm);
  if (decoded <= 0 || pcm.empty()) return;
  const size_t pcm_bytes = std::min(pcm.size(), static_cast<size_t>(decoded));
  recv_round_pcm_bytes.fetch_add(pcm_bytes);
  ConvEvent pcm_event(std::vector<unsigned char>(pcm.begin(), pcm.begin() + pcm_bytes),
                      std::string(event.GetAllResponse()),
                      conv_engine->GetConvConfig().GetLocalTaskId());
  logsdk::Log::v(kTag, __LINE__,
                 "[%p] decoding %dbytes to %d(write:%d)bytes pcm, total %dbytes pcm.", owner_id,
                 size, decoded, pcm_event.GetBinaryDataSize(),
                 static_cast<int>(recv_round_pcm_bytes.load()));
  (void)debug_recorder.decoded_dump.Write(pcm.data(), pcm_bytes);
  AbsCallbackEventToUser(std::move(pcm_event), "CallbackEventToUser", __LINE__);
}

}  // namespace convsdk
