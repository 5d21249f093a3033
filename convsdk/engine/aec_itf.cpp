/*
 * Routes microphone and reference audio either through an AEC_Aligner or, with echo cancelling
 * off, straight from the microphone to the client's callbacks. Create fixes the route, fills both
 * configuration records and starts the aligner, whose worker then reports finished frames by slot
 * index. The three callback functions at the end copy a slot out, pass it to the client and free
 * it. Optional dump files record the raw input, and can be renamed once a session id is known. The
 * worker reads aligner_ and callbacks_ without a lock, so it is joined before either changes.
 */
#include "convsdk/engine/aec_itf.h"

#include <cstdio>
#include <memory>

#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AecItf";
// These rates replace a zero or negative rate passed to Create.
constexpr int kDefaultMicRate = 16000;  // Hz
constexpr int kDefaultRefRate = 48000;  // Hz
constexpr int kOutputBufferNum = 16;
constexpr int kAvatarFixedDelayMs = 50;

const char* Bool(bool value) { return value ? "true" : "false"; }

// Passing a null pointer to %s is undefined, and the text fields of fe_config may be null.
const char* Text(const char* text) { return text != nullptr ? text : "(null)"; }

// The id as it may stand in a file name; an id that cannot (".", "..") counts as none.
std::string FileId(const std::string& id) {
  // An empty id is returned without the warning below, since a session may start before its id is
  // known.
  if (id.empty()) return id;
  std::string safe = SanitizeFileId(id);
  if (safe.empty()) logsdk::Log::w(kTag, __LINE__, "id unusable in a dump name, dropped.");
  return safe;
}

void LogFeConfig(const fe_config& fe, bool enable) {
  // One console line, like every other.
  logsdk::Log::d(kTag, __LINE__,
                 "fe_config: aes_model_file=%s nnmask_model_file=%s vad_model_file=%s"
                 " sampling_rate=%d mic_num=%d ref_num=%d out_num=%d bytes_per_sample=%d"
                 " alg_type=%d alg_TDE_enable=%d alg_TDE_fixed=%d alg_TDE_auto=%d"
                 " alg_AEC_enable=%d alg_reserved=%d alg_ANS_enable=%d alg_AGC_enable=%d"
                 " alg_VAD_delay=%d alg_AES_alignEn=%d alg_AES_beta_vad=%f alg_AES_beta_asr=%f"
                 " asr_src=%s alg_RAMP_enable=%d"
                 " enable_aec=%s",
                 Text(fe.aes_model_file), Text(fe.nnmask_model_file), Text(fe.vad_model_file),
                 fe.sampling_rate, fe.mic_num, fe.ref_num, fe.out_num, fe.bytes_per_sample,
                 static_cast<int>(fe.alg_type), fe.alg_TDE_enable, fe.alg_TDE_fixed,
                 fe.alg_TDE_auto, fe.alg_AEC_enable, fe.alg_reserved, fe.alg_ANS_enable,
                 fe.alg_AGC_enable, fe.alg_VAD_delay, fe.alg_AES_alignEn,
                 static_cast<double>(fe.alg_AES_beta_vad), static_cast<double>(fe.alg_AES_beta_asr),
                 Text(fe.asr_src), fe.alg_RAMP_enable, Bool(enable));
}

// Hands one result slot to `callback`; frees the slot copy in every case.
void HandOver(AecAlignerBuffer buffer, AecOutputCallback callback, int channels, void* user) {
  // The slot copy comes from new[], which unique_ptr<char[]> matches with delete[]. The bytes are
  // gone once this returns, so a callback that needs them later must copy them.
  std::unique_ptr<char[]> owned(buffer.first);
  if (callback != nullptr && owned != nullptr && buffer.second > 0) {
    callback(reinterpret_cast<const uint8_t*>(owned.get()), buffer.second, channels, user);
  }
}

}  // namespace

// Gives the same microphone bytes to each callback that is set, in the order asr, vad, vad_asr.
// The channel count is 1 even for vad_asr_callback, which gets 2 from the worker's path. data is
// borrowed from the caller of UpdateAudio, so a deferred frame must be delivered while that buffer
// is alive.
void AecPassThroughFrame::Deliver() const {
  if (data == nullptr || len <= 0) return;
  if (callbacks.asr_callback != nullptr) callbacks.asr_callback(data, len, 1, callbacks.user);
  if (callbacks.vad_callback != nullptr) callbacks.vad_callback(data, len, 1, callbacks.user);
  if (callbacks.vad_asr_callback != nullptr) {
    callbacks.vad_asr_callback(data, len, 1, callbacks.user);
  }
}

Aec::Aec() = default;

Aec::~Aec() {
  // The worker stops before anything it reads goes away.
  delete aligner_;
  // Cleared only after the delete, because callbacks that run during the join still read aligner_.
  aligner_ = nullptr;
  has_callbacks_ = false;
  callbacks_ = AecCallbacks();
  if (ref_dump_.is_open()) ref_dump_.close();
  if (mic_dump_.is_open()) mic_dump_.close();
}

// The prefix brings its own slash: save path "/data", prefix "/mic_in_aec_" and id "7" give
// "/data/mic_in_aec_7.pcm". With an empty id the name is "/data/mic_in_aec_.pcm", which
// ReopenRenamed looks for later.
std::string Aec::DumpPath(const char* prefix, const std::string& id) const {
  return save_path_ + prefix + id + ".pcm";
}

// Can be called again on the same object: the old worker is stopped, then the state is rebuilt
// from the arguments. Returns 0, or the aligner's non-zero code, in which case OpenDumps is not
// reached. With enable false no aligner is made and UpdateAudio hands microphone audio on
// directly.
int Aec::Create(const std::string& workspace, bool enable, int mic_rate, int ref_rate,
                int callback_frame_ms, int tolerate_delay_ms, const AecCallbacks* callbacks,
                bool save, const std::string& dialog_id, const std::string& save_path,
                const std::string& type) {
  // Joins the old worker before the callbacks it reads change.
  delete aligner_;
  aligner_ = nullptr;
  if (mic_rate <= 0) mic_rate = kDefaultMicRate;
  if (ref_rate <= 0) ref_rate = kDefaultRefRate;

  enable_aec_ = enable;
  save_ = save;
  dialog_id_ = FileId(dialog_id);
  save_path_ = save_path;
  into_aec_.store(enable);
  has_callbacks_ = callbacks != nullptr;
  // The callback record is copied, so the caller's own may go away; what its user pointer refers
  // to must still outlive the callbacks.
  callbacks_ = callbacks != nullptr ? *callbacks : AecCallbacks();
  if (enable) aligner_ = new AEC_Aligner();

  fe_config_ = fe_config();
  fe_get_defaultParams(&fe_config_);
  // The record holds text pointers: the path lives in this adapter, past fe_init.
  aes_model_path_ = workspace + "/" + "mindaes.bin";
  // The pointer stays valid only while aes_model_path_ is unchanged. It is rewritten above, after
  // the old worker has been joined.
  fe_config_.aes_model_file = aes_model_path_.c_str();
  // Only this exact text, in this case, sets the fixed delay; any other type keeps the library's
  // default.
  if (type == "Avatar") fe_config_.alg_TDE_fixed = kAvatarFixedDelayMs;
  logsdk::Log::i(kTag, __LINE__, "SDK VERSION INFO:%s", fe_get_version(fe_config_.alg_type));
  LogFeConfig(fe_config_, enable);

  // The buffer size below is always an even byte count, so it holds whole 16-bit samples. For
  // 44100 Hz it is 2 * (44100 + 22050) = 132300 bytes; for an odd rate such as 11025 the low bit
  // is cleared first, giving 2 * (11024 + 5512) = 33072.
  al_config_ = aec_aligner_config();
  al_config_.mic_sample_rate = mic_rate;
  al_config_.ref_sample_rate = ref_rate;
  al_config_.hardware_mic_delay_ms = 0;
  // One and a half seconds of 16-bit reference audio.
  al_config_.input_buffer_size = 2 * ((ref_rate & ~1) + ref_rate / 2);
  al_config_.output_buffer_num = kOutputBufferNum;
  al_config_.tolerate_delay_ms = tolerate_delay_ms;
  al_config_.enable_aec = enable;
  al_config_.callback_frame_ms = callback_frame_ms;
  logsdk::Log::d(kTag, __LINE__,
                 "al_config: hardware_mic_delay_ms=%d input_buffer_size=%d "
                 "output_buffer_num=%d mic_sample_rate=%d ref_sample_rate=%d "
                 "callback_frame_ms=%d tolerate_delay_ms=%d enable_aec=%s",
                 al_config_.hardware_mic_delay_ms, al_config_.input_buffer_size,
                 al_config_.output_buffer_num, al_config_.mic_sample_rate,
                 al_config_.ref_sample_rate, al_config_.callback_frame_ms,
                 al_config_.tolerate_delay_ms, Bool(al_config_.enable_aec));

  if (save && enable) {
    aec_in_path_ = DumpPath("/aec_in_", dialog_id_);
    aec_out_path_ = DumpPath("/aec_out_", dialog_id_);
  }
  if (enable) {
    // The worker may call back before this returns, so aligner_, callbacks_ and has_callbacks_ are
    // already set by now. The last argument comes back as user in the three callback functions.
    const int r = aligner_->Create(&al_config_, &fe_config_, &AECVADCallback, &AECASRCallback,
                                   &AEC2VADAndASRCallback, aec_in_path_, aec_out_path_, this);
    if (r != 0) {
      logsdk::Log::e(kTag, __LINE__, "create aec engine failed:%d.", r);
      // No half-made front end stays behind.
      delete aligner_;
      aligner_ = nullptr;
      return r;
    }
  }
  OpenDumps();
  return 0;
}

// Closes first, because opening an ofstream that is already open fails. Append mode means a
// further Create with the same id continues the existing files. A file that cannot be opened is
// only logged, and UpdateAudio then skips writing to it.
void Aec::OpenDumps() {
  if (ref_dump_.is_open()) ref_dump_.close();
  if (mic_dump_.is_open()) mic_dump_.close();
  if (!save_) return;
  const std::string ref_path = DumpPath("/ref_in_aec_", dialog_id_);
  ref_dump_.open(ref_path, std::ios::binary | std::ios::app);
  if (!ref_dump_.is_open()) {
    logsdk::Log::w(kTag, __LINE__, "open %s for recording reference data failed in aec.",
                   ref_path.c_str());
  }
  const std::string mic_path = DumpPath("/mic_in_aec_", dialog_id_);
  mic_dump_.open(mic_path, std::ios::binary | std::ios::app);
  if (!mic_dump_.is_open()) {
    logsdk::Log::w(kTag, __LINE__, "open %s for recording mic data failed in aec.",
                   mic_path.c_str());
  }
}

// With echo cancelling on, both streams go to the aligner and results arrive later on its worker
// thread. Otherwise the microphone frame is delivered here, or stored in *deferred for the caller
// to deliver itself. When there is no frame to pass on, *deferred is left untouched.
int Aec::UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_len,
                     int ref_len, AecPassThroughFrame* deferred) {
  // Read once, so a concurrent change of the flag cannot split one call between the two routes.
  const bool into_aec = into_aec_.load();
  logsdk::Log::v(kTag, __LINE__,
                 "Update audio to AEC, mic(%p) %dbytes, ref(%p) %dbytes, mic_ts:%llu, "
                 "ref_ts:%llu, into_aec:%s",
                 static_cast<const void*>(mic), mic_len, static_cast<const void*>(ref), ref_len,
                 static_cast<unsigned long long>(mic_ts), static_cast<unsigned long long>(ref_ts),
                 Bool(into_aec));
  // Input is recorded ahead of the routing, so the dumps hold it in both modes.
  if (ref != nullptr && ref_len > 0 && ref_dump_.is_open()) ref_dump_.write(ref, ref_len);
  if (mic != nullptr && mic_len > 0) {
    if (mic_dump_.is_open()) mic_dump_.write(mic, mic_len);
    if (!into_aec) {
      if (!has_callbacks_) return 0;
      AecPassThroughFrame frame;
      // The frame carries its own copy of the callbacks, so Deliver needs nothing from this object
      // afterwards.
      frame.callbacks = callbacks_;
      frame.data = reinterpret_cast<const uint8_t*>(mic);
      frame.len = mic_len;
      if (deferred != nullptr) {
        *deferred = frame;
      } else {
        frame.Deliver();
      }
      return 0;
    }
  } else if (!into_aec) {
    // Reference audio alone has no use without the echo canceller. With it, a call that brings
    // only reference goes on to the aligner below.
    return 0;
  }
  if (aligner_ == nullptr) return 0;
  return aligner_->UpdateAudio(mic, ref, mic_ts, ref_ts, mic_len, ref_len);
}

size_t Aec::ReferenceRoom() const {
  // Without an aligner in the path no reference is buffered, so the caller need not limit how much
  // it sends.
  if (!into_aec_.load() || aligner_ == nullptr) return SIZE_MAX;
  return aligner_->ReferenceRoom();
}

void Aec::PlayerStart() {
  logsdk::Log::d(kTag, __LINE__, "aec get message of player starting!");
  if (aligner_ != nullptr) aligner_->ExternalPlayerStart();
}

void Aec::PlayerStop() {
  logsdk::Log::d(kTag, __LINE__, "aec get message of player ending!");
  if (aligner_ != nullptr) aligner_->ExternalPlayerEnd();
}

void Aec::Reset(bool flag) {
  // The route is restored from the setting given to Create; flag is only logged and does not
  // affect it.
  into_aec_.store(enable_aec_);
  logsdk::Log::d(kTag, __LINE__, "aec reset, into_aec:%s/%s!", Bool(flag), Bool(enable_aec_));
  if (aligner_ != nullptr) aligner_->Reset();
}

int Aec::AecApplyScale(int scale) {
  if (!enable_aec_ || aligner_ == nullptr) return 0;
  // A scale below 1 becomes 1000, so it passes the aligner's own range check instead of being
  // rejected with -2.
  if (scale < 1) scale = 1000;
  return aligner_->AECAlignApplyScale(scale);
}

// Moves a dump recorded under the empty id to its final name and goes on recording there. The
// caller must have closed dump already. If the rename fails the stream stays closed, so nothing
// more is recorded to it.
void Aec::ReopenRenamed(std::ofstream* dump, const char* prefix, const std::string& id,
                        const char* what) {
  const std::string old_path = DumpPath(prefix, "");
  const std::string new_path = DumpPath(prefix, id);
  std::ifstream probe(old_path, std::ios::binary);
  if (!probe.is_open()) return;  // nothing was recorded under the empty id
  probe.close();
  if (std::rename(old_path.c_str(), new_path.c_str()) != 0) {
    logsdk::Log::w(kTag, __LINE__, "rename %s dump to %s failed in aec.", what, new_path.c_str());
    return;
  }
  // Append mode keeps what was recorded before the rename.
  dump->open(new_path, std::ios::binary | std::ios::app);
  if (!dump->is_open()) {
    logsdk::Log::w(kTag, __LINE__, "open %s for recording %s data failed in aec.", new_path.c_str(),
                   what);
  }
}

// Only the first usable id renames the files. If Create got an empty id, "7" turns
// "mic_in_aec_.pcm" into "mic_in_aec_7.pcm"; a following "8" changes dialog_id_ alone and
// recording goes on in the file named after "7". An id that Create dropped as unusable counts as
// empty here too.
void Aec::UpdateSessionIdForDebug(const std::string& id) {
  if (id.empty() || !save_) return;
  const std::string file_id = FileId(id);
  if (file_id.empty()) return;
  if (dialog_id_.empty()) {
    // Closing writes out buffered bytes before the rename, and some platforms refuse to rename an
    // open file.
    if (ref_dump_.is_open()) ref_dump_.close();
    if (mic_dump_.is_open()) mic_dump_.close();
    ReopenRenamed(&ref_dump_, "/ref_in_aec_", file_id, "reference");
    ReopenRenamed(&mic_dump_, "/mic_in_aec_", file_id, "mic");
    if (enable_aec_ && aligner_ != nullptr && !aec_in_path_.empty() && !aec_out_path_.empty()) {
      // The aligner writes its own two dumps, so it is given the old and new names instead of
      // having them renamed here.
      aligner_->UpdateDebugSaveInAec(aec_in_path_, aec_out_path_, DumpPath("/aec_in_", file_id),
                                     DumpPath("/aec_out_", file_id));
    }
  }
  dialog_id_ = file_id;
}

void AECVADCallback(int index, void* user) {
  auto* aec = static_cast<Aec*>(user);
  // Runs on the aligner's worker thread. Without client callbacks it returns before a slot copy is
  // made.
  if (aec == nullptr || aec->aligner_ == nullptr || !aec->has_callbacks_) return;
  HandOver(aec->aligner_->GetAudioForVADFromBuffer(index), aec->callbacks_.vad_callback, 1,
           aec->callbacks_.user);
}

void AECASRCallback(int index, void* user) {
  auto* aec = static_cast<Aec*>(user);
  if (aec == nullptr || aec->aligner_ == nullptr || !aec->has_callbacks_) return;
  HandOver(aec->aligner_->GetAudioForASRFromBuffer(index), aec->callbacks_.asr_callback, 1,
           aec->callbacks_.user);
}

void AEC2VADAndASRCallback(int index, void* user) {
  auto* aec = static_cast<Aec*>(user);
  if (aec == nullptr || aec->aligner_ == nullptr || !aec->has_callbacks_) return;
  // The slot holds the voice-detection and recognition outputs interleaved, hence two channels
  // where the other callbacks pass one.
  HandOver(aec->aligner_->GetAudioForVadAndASRFromBuffer(index), aec->callbacks_.vad_asr_callback,
           2, aec->callbacks_.user);
}

}  // namespace convsdk
