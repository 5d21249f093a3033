// The host delivery the modes share at the end of their event pipelines.

#include <utility>

#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"

namespace convsdk {

// More than logging: a sentence's begin and end also reset round values here, so skipping this
// call for an event would carry old numbers into the next round. analyze_network lets the caller
// choose whether a network-status event goes through AnalyzeOperatingData.
void ConvProcessPolicy::TraceEvent(ConvEvent& event, bool analyze_network) {
  using logsdk::Log;
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationStarted:
      break;
    case ConvEvent::kSentenceBegin:
      human_speech_start_us.store(0);
      Log::d(log_tag_, __LINE__, "[%p] trigger event:%s", owner_id, event.GetMsgTypeString());
      break;
    case ConvEvent::kSentenceEnd:
      Log::d(log_tag_, __LINE__,
             "[%p] trigger event:SentenceEnd, QSP send %dbytes and encoded %dbytes to server.",
             owner_id, static_cast<int>(qsp_round_pcm_bytes.load()),
             static_cast<int>(qsp_encoded_round_bytes.load()));
      // Zeroed after the log line above has read them, so that line reports the finished round.
      qsp_round_pcm_bytes.store(0);
      qsp_encoded_round_bytes.store(0);
      break;
    case ConvEvent::kBinary:
      Log::v(log_tag_, __LINE__, "[%p] trigger event:%s recv %dbytes", owner_id,
             event.GetMsgTypeString(), event.GetBinaryDataSize());
      break;
    case ConvEvent::kNetworkStatus:
      Log::d(log_tag_, __LINE__, "[%p] trigger event:%s", owner_id, event.GetMsgTypeString());
      if (analyze_network) AnalyzeOperatingData(event);
      break;
    default:
      Log::d(log_tag_, __LINE__, "[%p] trigger event:%s", owner_id, event.GetMsgTypeString());
      break;
  }
}

// Does nothing with the data. DeliverEventToUser returns right after this call, so a binary event
// handled by this body never reaches AbsCallbackEventToUser.
void ConvProcessPolicy::DeliverBinary(ConvEvent& event) { (void)event; }

void ConvProcessPolicy::StopUpstreamAudio(int old_state) { (void)old_state; }

// Adds the connection events around the conversation's own and does the last state work before the
// host callback. The event is taken by value because it is moved into that callback at the end.
void ConvProcessPolicy::DeliverEventToUser(ConvEvent event, int session_state,
                                           bool owner_prefix) {
  const int type = event.GetMsgType();
  if (type > ConvEvent::kAvatarStateChanged) return;
  if (type == ConvEvent::kConversationStarted) {
    // Sent ahead of the started event, so the host sees the connection before the conversation.
    AbsCallbackEventToUser(ConvEvent(ConvEvent::kConnectionConnected), "CallbackEventToUser",
                           __LINE__);
  } else if (type == ConvEvent::kDataOutputStarted) {
    // Set before the host is told that output has started.
    output_started.store(true);
  } else {
    // The disconnect precedes the event that caused it: a failure with the terminate flag reaches
    // the host as kConnectionDisconnected, then kConversationFailed.
    if (type == ConvEvent::kConversationCompleted || event.GetTerminate()) {
      AbsCallbackEventToUser(ConvEvent(ConvEvent::kConnectionDisconnected), "CallbackEventToUser",
                             __LINE__);
    }
    if (type == ConvEvent::kBinary) {
      DeliverBinary(event);
      return;
    }
    if (type == ConvEvent::kConversationFailed || type == ConvEvent::kSentenceEnd) {
      // A session already stopping or stopped does not get a second request to stop its audio.
      if (session_state != kStateConversationStopping &&
          session_state != kStateConversationStopped) {
        StopUpstreamAudio(session_state);
      }
      // MapEventToSessionState answers a failure with kStateConversationFailed, which is why the
      // stopping state has to be put back here.
      if (type == ConvEvent::kConversationFailed) {
        // A failure during stopping leaves the session stopping.
        if (session_state == kStateConversationStopping) conv_session_state.store(session_state);
        // Only a warning is logged; no disconnect is started here. Idle and starting sessions are
        // left out.
        if (event.GetTerminate() && session_state != kStateConversationIdle &&
            session_state != kStateConversationStarting) {
          const std::string old_name = GetSessionState(session_state);
          const std::string now_name = GetSessionState(-1);
          if (owner_prefix) {
            logsdk::Log::w(log_tag_, __LINE__,
                           "[%p] terminate is true, should disconnect by user with current "
                           "state(%s - %s).",
                           owner_id, old_name.c_str(), now_name.c_str());
          } else {
            logsdk::Log::w(log_tag_, __LINE__,
                           "terminate is true, should disconnect by user with current state(%s - "
                           "%s).",
                           old_name.c_str(), now_name.c_str());
          }
        }
      }
    }
  }
  // The move empties the event, so this must stay its last use.
  AbsCallbackEventToUser(std::move(event), "CallbackEventToUser", __LINE__);
}

}  // namespace convsdk
