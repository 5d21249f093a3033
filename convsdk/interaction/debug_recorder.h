#ifndef CONVSDK_INTERACTION_DEBUG_RECORDER_H_
#define CONVSDK_INTERACTION_DEBUG_RECORDER_H_

#include <mutex>
#include <string>

#include "convsdk/interaction/debug_dump_stream.h"

namespace convsdk {

class ConvConfig;

// Which policy's recording rules apply.
enum class DebugRecordingFlavour : int {
  // Tap-to-talk, push-to-talk and keyword duplex: all eleven dumps.
  kStandard = 0,
  // Duplex: the three reference dumps only with the internal echo canceller (enabled and
  // not external); every successful open of a raw dump is logged.
  kDuplex = 1,
  // RTC duplex: only the six session dumps (named with the dialog id) and the received
  // audio (named with the service task id); log lines without the owner pointer.
  kRtc = 2,
};

// The debug audio recordings of one dialog policy: eleven raw dumps in the configured debug
// directory (D = ConvConfig::GetDebugPath), when `save_wav` is on.
//
//   ori_ref_dump                 D/ori_ref_si_<S>.pcm                 reference as pushed
//   ori_mic_dump                 D/ori_mic_si_<S>.pcm                 microphone as pushed
//   ori_ref_after_transfer_dump  D/ori_ref_after_transfer_si_<S>.pcm
//   ori_mic_after_transfer_dump  D/ori_mic_after_transfer_si_<S>.pcm
//   ori_ref_before_engine_dump   D/ori_ref_before_engine_si_<S>.pcm
//   ori_mic_before_engine_dump   D/ori_mic_before_engine_si_<S>.pcm
//   to_vad_dump                  D/toVad_ti_<T>.pcm
//   to_qsp_dump                  D/toQsp_ti_<T>.pcm         upstream format empty or "pcm"
//   encoded_to_qsp_dump          D/encoded_toQsp_ti_<T>.<upstream format, "opus" if empty>
//   recv_dump                    D/recv_<T>.<downstream format, "pcm" if empty>
//   decoded_dump                 D/decoded_ti_<T>.pcm       downstream "opu" or "opus"
//
// S is the session id (the dialog id with protocol flavour 2, and always in the RTC
// flavour), T the local task id at the time of opening (the RTC received audio: the service
// task id). Ids keep only [A-Za-z0-9._-] (SanitizeFileId); an id that sanitises to nothing
// counts as empty, and an empty S leaves the six session dumps closed. A format word that is
// no allowed file extension leaves its dump closed with a warning. An empty debug path
// records nothing.
//
// Thread-safety: the audio path writes the public streams from any thread (each stream has
// its own lock). Governance, SaveByEvent and CloseAll are serialised by the recorder's own
// mutex; they run on the event pipeline's thread.
class DebugRecorder {
 public:
  // `log_tag` (not owned; must outlive the recorder) and `owner_id` head the log lines.
  DebugRecorder(DebugRecordingFlavour flavour, const char* log_tag, const void* owner_id);
  ~DebugRecorder();
  DebugRecorder(const DebugRecorder&) = delete;
  DebugRecorder& operator=(const DebugRecorder&) = delete;

  // At each change to Listening (after the configuration drew a new local task id): with
  // `save_wav` on, closes the input-side dumps, keeps the debug folder below
  // `audio_save_size` MiB (DebugDiskGovernance) and opens the input-side dumps again with
  // the current ids. Returns 0.
  int Governance(const ConvConfig& config);
  // The last step of each event's state processing: closes the per-turn upstream dumps once
  // `session_state` is kStateSentenceEnd, opens the received-audio dumps at
  // kDataOutputStarted (with `save_wav` on) and closes them at kDataOutputCompleted, and
  // closes the per-turn and received dumps at kConversationFailed and
  // kConversationCompleted.
  void SaveByEvent(int event_type, int session_state, const ConvConfig& config);
  // Closes every open dump (the policy's destructor).
  void CloseAll();

  DebugRecordingFlavour flavour() const { return flavour_; }

  // In the declaration order of the policy's members.
  DebugDumpStream ori_ref_dump;
  DebugDumpStream ori_mic_dump;
  DebugDumpStream ori_ref_after_transfer_dump;
  DebugDumpStream ori_mic_after_transfer_dump;
  DebugDumpStream ori_ref_before_engine_dump;
  DebugDumpStream ori_mic_before_engine_dump;
  DebugDumpStream to_vad_dump;
  DebugDumpStream to_qsp_dump;
  DebugDumpStream encoded_to_qsp_dump;
  DebugDumpStream recv_dump;
  DebugDumpStream decoded_dump;

 private:
  struct SessionDump;
  void OpenSessionDumps(const ConvConfig& config, const std::string& dir);
  void OpenTurnDumps(const ConvConfig& config, const std::string& dir);
  void OpenReceivedDumps(const ConvConfig& config, const std::string& dir);
  // Opens `stream` at `path`; on failure logs `fail_text` (a format with one %s).
  bool OpenOne(DebugDumpStream& stream, const std::string& path, const char* fail_text);
  void LogLine(int level, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

  const DebugRecordingFlavour flavour_;
  const char* const log_tag_;
  const void* const owner_id_;
  std::mutex control_mutex_;  // one Governance, SaveByEvent or CloseAll at a time
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_DEBUG_RECORDER_H_
