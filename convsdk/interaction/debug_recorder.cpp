/*
 * Opens and closes the debug audio files of a conversation and names them after its ids.
 * Governance closes the recordings, trims the debug folder and then opens the session and turn
 * dumps; SaveByEvent opens the received-audio dumps when output starts and closes dumps as the
 * turn moves on. Both, like CloseAll, hold control_mutex_, so opening and closing never
 * interleave, while each stream guards its own writes. The flavour decides which id names a file,
 * which dumps exist and how log lines look.
 */
#include "convsdk/interaction/debug_recorder.h"

#include <cstdarg>
#include <cstdio>

#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/interaction/debug_disk_governance.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

enum Level { kDebug, kWarning };

// An id as it may appear inside a dump name; empty when nothing usable is left.
std::string FileId(const std::string& id) { return SanitizeFileId(id); }

}  // namespace

// One of the six session dumps, in the order they are opened.
struct DebugRecorder::SessionDump {
  // A pointer to member, not to a stream, so that one static table serves every recorder.
  DebugDumpStream DebugRecorder::*stream;
  const char* prefix;
  bool reference;
  const char* fail_text;
  const char* open_text;  // the duplex flavour's success line
};

DebugRecorder::DebugRecorder(DebugRecordingFlavour flavour, const char* log_tag,
                             const void* owner_id)
    : flavour_(flavour),
      log_tag_(log_tag != nullptr ? log_tag : "ConvProcessPolicy"),
      owner_id_(owner_id) {}

DebugRecorder::~DebugRecorder() { CloseAll(); }

// Formats in two passes: the first only measures, on a copy because vsnprintf uses up its argument
// list, the second writes. For 5 characters the string has size 5 and vsnprintf is given 6, its
// terminator landing on the string's own. The finished text is passed on as a %s argument, so a
// percent sign in a path is not read as a format. The kRtc flavour gets no owner prefix.
void DebugRecorder::LogLine(int level, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, args);
  va_end(args);
  std::string prefix;
  if (flavour_ != DebugRecordingFlavour::kRtc) {
    char head[64];
    snprintf(head, sizeof(head), "[%p] ", owner_id_);
    prefix = head;
  }
  if (level == kWarning) {
    logsdk::Log::w(log_tag_, line, "%s%s", prefix.c_str(), text.c_str());
  } else {
    logsdk::Log::d(log_tag_, line, "%s%s", prefix.c_str(), text.c_str());
  }
}

// `fail_text` is used as the format string and must hold exactly one %s, which receives the
// shortened path.
bool DebugRecorder::OpenOne(DebugDumpStream& stream, const std::string& path,
                            const char* fail_text) {
  if (stream.Open(path)) return true;
  LogLine(kWarning, __LINE__, fail_text, ShortText(path).c_str());
  return false;
}

// Opens up to six dumps that carry the session-wide id, for example dir + "/ori_mic_si_abc.pcm"
// for id "abc". As streams append, reopening them later in the same session continues the same
// files.
void DebugRecorder::OpenSessionDumps(const ConvConfig& config, const std::string& dir) {
  static const SessionDump kDumps[] = {
      {&DebugRecorder::ori_mic_dump, "/ori_mic_si_", false,
       "open %s for recording mic data failed.", "open %s for recording mic data."},
      {&DebugRecorder::ori_ref_dump, "/ori_ref_si_", true,
       "open %s for recording reference data failed.", "open %s for recording reference data."},
      {&DebugRecorder::ori_ref_after_transfer_dump, "/ori_ref_after_transfer_si_", true,
       "open %s for recording reference data after transfer failed.",
       "open %s for recording reference data after transfer."},
      {&DebugRecorder::ori_mic_after_transfer_dump, "/ori_mic_after_transfer_si_", false,
       "open %s for recording mic data after transfer failed.",
       "open %s for recording mic data after transfer."},
      {&DebugRecorder::ori_ref_before_engine_dump, "/ori_ref_before_engine_si_", true,
       "open %s for recording reference data before engine failed.",
       "open %s for recording reference data before engine."},
      {&DebugRecorder::ori_mic_before_engine_dump, "/ori_mic_before_engine_si_", false,
       "open %s for recording mic data before engine failed.",
       "open %s for recording mic data before engine."},
  };
  const QspConfig& qsp = config.GetQspConfig();
  const bool by_dialog = flavour_ == DebugRecordingFlavour::kRtc || qsp.GetWsProtocolVer() == 2;
  const std::string session = FileId(by_dialog ? config.GetDialogId() : config.GetSessionId());
  // Without a usable id, files of different sessions would share one name, so nothing is opened.
  if (session.empty()) return;
  const bool internal_aec = config.GetEnableAecModule() && !config.GetEnableExternalAecModule();
  for (const auto& dump : kDumps) {
    // The duplex flavour records reference audio only with the internal echo canceller on;
    // otherwise just the three mic dumps remain. The other flavours open all six.
    if (dump.reference && flavour_ == DebugRecordingFlavour::kDuplex && !internal_aec) continue;
    const std::string path = dir + dump.prefix + session + ".pcm";
    if (OpenOne(this->*dump.stream, path, dump.fail_text) &&
        flavour_ == DebugRecordingFlavour::kDuplex) {
      LogLine(kDebug, __LINE__, dump.open_text, path.c_str());
    }
  }
}

// Opens the upstream dumps of one turn, named by the local task id. Format "opus" gives the VAD
// dump and the encoded one; an empty format adds the toQsp PCM dump and takes "opus" as the
// extension of the encoded file.
void DebugRecorder::OpenTurnDumps(const ConvConfig& config, const std::string& dir) {
  const std::string task = FileId(config.GetLocalTaskId());
  const std::string format = config.GetQspConfig().GetFormat();
  OpenOne(to_vad_dump, dir + "/toVad_ti_" + task + ".pcm",
          "open %s for recording VAD data failed.");
  if (format.empty() || format == "pcm") {
    OpenOne(to_qsp_dump, dir + "/toQsp_ti_" + task + ".pcm",
            "open %s for recording mic data for QSP failed.");
  }
  const std::string ext = format.empty() ? "opus" : format;
  // The format becomes part of a file name, so only a known audio extension may reach the path.
  if (!IsAllowedFileExtension(ext)) {
    LogLine(kWarning, __LINE__, "upstream format(%s) is no audio file type, %s is not recorded.",
            ShortText(ext).c_str(), "encoded_toQsp");
    return;
  }
  OpenOne(encoded_to_qsp_dump, dir + "/encoded_toQsp_ti_" + task + "." + ext,
          "open %s for recording mic data for QSP failed.");
}

void DebugRecorder::OpenReceivedDumps(const ConvConfig& config, const std::string& dir) {
  const QspConfig& qsp = config.GetQspConfig();
  const std::string out_format = qsp.GetOutFormat();
  const std::string ext = out_format.empty() ? "pcm" : out_format;
  const std::string task =
      FileId(flavour_ == DebugRecordingFlavour::kRtc ? qsp.GetTaskId() : config.GetLocalTaskId());
  // Closed before the extension check, so that a refused format does not leave new audio running
  // into the previous file.
  recv_dump.Close();
  if (IsAllowedFileExtension(ext)) {
    OpenOne(recv_dump, dir + "/recv_" + task + "." + ext,
            "open %s for recording audio from server failed.");
  } else {
    LogLine(kWarning, __LINE__, "downstream format(%s) is no audio file type, %s is not recorded.",
            ShortText(ext).c_str(), "recv");
  }
  if (flavour_ == DebugRecordingFlavour::kRtc) return;
  // Only Opus output needs a second, decoded recording; for other formats just the received bytes
  // are kept.
  if (out_format == "opu" || out_format == "opus") {
    decoded_dump.Close();
    OpenOne(decoded_dump, dir + "/decoded_ti_" + task + ".pcm",
            "open %s for recording audio decoded failed.");
  }
}

// Does nothing unless saving is enabled, and returns 0 on every path; trouble shows only in the
// log.
int DebugRecorder::Governance(const ConvConfig& config) {
  if (!config.GetEnableSaveWaves()) return 0;
  std::lock_guard<std::mutex> lock(control_mutex_);
  const std::string dir = config.GetDebugPath();

  // The dumps are closed before the folder is trimmed: on POSIX a removed file that is still open
  // keeps its disk space, and further writes would go to a file without a name.
  ori_mic_dump.Close();
  ori_ref_dump.Close();
  ori_ref_after_transfer_dump.Close();
  ori_mic_after_transfer_dump.Close();
  ori_ref_before_engine_dump.Close();
  ori_mic_before_engine_dump.Close();
  // The kRtc flavour does not open the turn dumps below, so it leaves them alone here too.
  if (flavour_ != DebugRecordingFlavour::kRtc) {
    to_vad_dump.Close();
    to_qsp_dump.Close();
    encoded_to_qsp_dump.Close();
  }
  if (dir.empty()) {
    // A relative name under "" would land in the file system root.
    LogLine(kWarning, __LINE__, "debug path is empty, no audio is recorded.");
    return 0;
  }

  const DebugDiskGovernance::Usage usage = DebugDiskGovernance::Run(
      dir, config.GetSaveWavSize(), [this, &dir](uint64_t size, size_t entries) {
        // The shift turns bytes into KiB: 3145728 bytes are logged as 3072.
        LogLine(kDebug, __LINE__, "debug path:%s space usage:%ldkbytes, info size:%d", dir.c_str(),
                static_cast<long>(size >> 10), static_cast<int>(entries));
      });
  LogLine(kDebug, __LINE__,
          "debug path:%s space usage:%ldkbytes and info size:%d after governance.", dir.c_str(),
          static_cast<long>(usage.size_after >> 10), static_cast<int>(usage.entries_after));

  // Opened after the trimming, so files created here are not yet candidates for removal in this
  // run.
  OpenSessionDumps(config, dir);
  if (flavour_ != DebugRecordingFlavour::kRtc) OpenTurnDumps(config, dir);
  return 0;
}

// Closing does not depend on the save setting, so recordings still end after it is switched off;
// only opening checks it. The session dumps are not touched here: Governance or CloseAll closes
// them.
void DebugRecorder::SaveByEvent(int event_type, int session_state, const ConvConfig& config) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Tested before the event type, so any event that arrives in this state ends the upstream turn
  // dumps. Repeats do no harm, as closing a closed stream does nothing.
  if (session_state == kStateSentenceEnd) {
    to_vad_dump.Close();
    to_qsp_dump.Close();
    encoded_to_qsp_dump.Close();
  }
  switch (event_type) {
    case ConvEvent::kDataOutputStarted: {
      if (!config.GetEnableSaveWaves()) break;
      const std::string dir = config.GetDebugPath();
      if (dir.empty()) {
        LogLine(kWarning, __LINE__, "debug path is empty, no audio is recorded.");
        break;
      }
      OpenReceivedDumps(config, dir);
      break;
    }
    case ConvEvent::kDataOutputCompleted:
      recv_dump.Close();
      decoded_dump.Close();
      break;
    case ConvEvent::kConversationFailed:
    case ConvEvent::kConversationCompleted:
      to_vad_dump.Close();
      to_qsp_dump.Close();
      encoded_to_qsp_dump.Close();
      recv_dump.Close();
      decoded_dump.Close();
      break;
    default:
      break;
  }
}

// Closes the dumps of every flavour, opened or not. A stream added to the class belongs in this
// list too.
void DebugRecorder::CloseAll() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  DebugDumpStream* all[] = {&ori_ref_dump,
                            &ori_mic_dump,
                            &ori_ref_after_transfer_dump,
                            &ori_mic_after_transfer_dump,
                            &ori_ref_before_engine_dump,
                            &ori_mic_before_engine_dump,
                            &to_vad_dump,
                            &to_qsp_dump,
                            &encoded_to_qsp_dump,
                            &recv_dump,
                            &decoded_dump};
  for (DebugDumpStream* s : all) s->Close();
}

}  // namespace convsdk
