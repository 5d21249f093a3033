/*
 * Runs an echo-cancelling engine on its own worker thread. Callers queue microphone and reference
 * frames through UpdateAudio. The worker takes them in order, passes those with a reference
 * through fe_process, stores the results in ring buffers and hands the slot indices to callbacks,
 * and the Get functions turn an index into a copy of the audio. The queue, the run state, the
 * rings and the dump files each have their own mutex, so a slow dump write does not block
 * UpdateAudio. Create must succeed before frames are processed, and Destroy joins the worker
 * before it releases the engine.
 */
#include "frontend_dsp/aec_engine_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "convsdk/utils/log.h"
#include "convsdk/utils/time_utils.h"

namespace {

constexpr const char* kTag = "AEC_ENGINE_HANDLER";
constexpr int kOutputBytes = 10000;
// Counted in frames, so the backlog warning stands for 1 s of audio with 10 ms frames and 2 s with
// 20 ms frames.
constexpr int kQueueWarnFrames = 100;
constexpr int kQueueSeconds = 16;

// Works on the text alone: "d/a.pcm" gives "d" and "a.pcm" gives ".". Two spellings of one
// directory therefore compare as different.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A path that ends in a slash gives an empty name, which the rename in UpdateDebugSaveInAec
// refuses.
std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns a negative value on failure, which the dump code treats as "no dump". O_NOFOLLOW makes
// the open fail when the last path component is a symbolic link.
int OpenDump(const std::string& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  return ::open(path.c_str(), flags, 0644);
}

}  // namespace

// A count or size below 1 leaves the ring without slots; Push then returns -1 and Get returns
// false.
void CircularResultBuffer::Init(int slot_bytes, int slot_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  slot_bytes_ = slot_bytes;
  next_ = 0;
  slots_.clear();
  if (slot_count < 1 || slot_bytes < 1) return;
  slots_.assign(static_cast<size_t>(slot_count), std::vector<char>(static_cast<size_t>(slot_bytes)));
}

// Copies slot_bytes_ bytes, so src must hold at least that many. The returned index stays valid
// until the ring comes round: with 3 slots the pushes return 0, 1, 2, 0, and the fourth overwrites
// the first.
int CircularResultBuffer::Push(const char* src) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slots_.empty()) return -1;
  const int slot = next_;
  std::memcpy(slots_[static_cast<size_t>(slot)].data(), src, static_cast<size_t>(slot_bytes_));
  next_ = (next_ + 1) % static_cast<int>(slots_.size());
  return slot;
}

// Only the range of the index is checked. A slot not yet pushed reads as zeros, and one already
// reused gives the newer frame, so a reader has to keep up with the callbacks.
bool CircularResultBuffer::Get(int index, char* dst) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= static_cast<int>(slots_.size())) return false;
  std::memcpy(dst, slots_[static_cast<size_t>(index)].data(), static_cast<size_t>(slot_bytes_));
  return true;
}

AECEngineHandler::AECEngineHandler() : out_(kOutputBytes), out2_(kOutputBytes) {}

AECEngineHandler::~AECEngineHandler() { Destroy(); }

// A null config returns before Destroy and leaves a running engine alone; any later failure has
// already torn the old one down. Dump files that cannot be opened are logged and do not fail the
// call.
int AECEngineHandler::Create(const fe_config* config, int frame_bytes, int slot_count,
                             AECResultCallback vad_cb, AECResultCallback asr_cb,
                             AECResultCallback two_channel_cb, const std::string& in_dump_path,
                             const std::string& out_dump_path, void* user) {
  if (config == nullptr) return -1;
  // A second Create re-creates: the running worker and its engine go first.
  Destroy();
  vad_cb_ = vad_cb;
  asr_cb_ = asr_cb;
  two_channel_cb_ = two_channel_cb;
  user_ = user;
  asr_src_ = config->asr_src != nullptr ? config->asr_src : "";
  // Bytes in 10 ms of 16-bit mono: 16000 Hz gives 160 samples, 320 bytes, so frames of 320 or 640
  // bytes are accepted.
  const int ten_ms = config->sampling_rate / 100 * 2;
  if (frame_bytes != ten_ms && frame_bytes != 2 * ten_ms) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "frame of %d bytes is neither 10 nor 20 ms at %d Hz.",
                            frame_bytes, config->sampling_rate);
    return -1;
  }
  frame_bytes_ = frame_bytes;
  engine_rate_ = config->sampling_rate;
  // Turns the 16 s limit into frames: 1600 for 10 ms frames, 800 for 20 ms frames.
  max_queue_ = kQueueSeconds * 1000 / (frame_bytes / ten_ms * 10);
  vad_ring_.Init(frame_bytes, slot_count);
  asr_ring_.Init(frame_bytes, slot_count);
  two_channel_ring_.Init(2 * frame_bytes, slot_count);
  two_channel_.assign(2 * static_cast<size_t>(frame_bytes), 0);
  interleave_.assign(2 * static_cast<size_t>(frame_bytes), 0);

  // fe_config's texts are read here, during fe_init, and asr_src is kept by the engine: point
  // it at this handler's own copy.
  fe_config copy = *config;
  copy.asr_src = config->asr_src != nullptr ? asr_src_.c_str() : nullptr;
  // An unreadable model is only logged here; whether to go on is left to fe_init.
  if (copy.aes_model_file != nullptr && ::access(copy.aes_model_file, R_OK) != 0) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "cannot read the echo model %s.", copy.aes_model_file);
  }
  engine_ = fe_init(&copy);
  if (engine_ == nullptr) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "fe_init failed!");
    return -1;
  }
  fe_reset(engine_, FE_RESET_ESTIMATOR);
  {
    std::lock_guard<std::mutex> lock(dump_mutex_);
    CloseDumps();
    dump_dir_.clear();
    // The directory of the first dump path given becomes the one directory in which
    // UpdateDebugSaveInAec may later rename dumps.
    if (!in_dump_path.empty()) {
      dump_dir_ = DirOf(in_dump_path);
      in_fd_ = OpenDump(in_dump_path, false);
      if (in_fd_ < 0) convsdk::logsdk::Log::w(kTag, __LINE__, "open %s failed.", in_dump_path.c_str());
    }
    if (!out_dump_path.empty()) {
      if (dump_dir_.empty()) dump_dir_ = DirOf(out_dump_path);
      out_fd_ = OpenDump(out_dump_path, false);
      if (out_fd_ < 0) convsdk::logsdk::Log::w(kTag, __LINE__, "open %s failed.", out_dump_path.c_str());
    }
  }
  {
    // The state and the stop flag must be reset before the thread starts, or a worker created
    // after an earlier stop would leave its loop at once.
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = kAecRunning;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_ = false;
  }
  failed_ = false;
  wakeups_ = 0;
  worker_ = std::thread(&AECEngineHandler::Run, this);
  return 0;
}

// Copies both buffers, so the caller may reuse them on return. A null ref is allowed and makes the
// worker pass the microphone through unprocessed. Returns -1 for a wrong length, a null mic or
// after the worker has failed; dropping an old frame still returns 0.
int AECEngineHandler::UpdateAudio(const char* mic, const char* ref, int len, bool wake) {
  if (len != frame_bytes_ || mic == nullptr || failed_.load()) return -1;
  Pair p;
  p.mic.reset(new char[static_cast<size_t>(len)]);
  std::memcpy(p.mic.get(), mic, static_cast<size_t>(len));
  if (ref != nullptr) {
    p.ref.reset(new char[static_cast<size_t>(len)]);
    std::memcpy(p.ref.get(), ref, static_cast<size_t>(len));
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // A full queue loses its oldest pair, which keeps the newest audio. The warning is logged once
    // and re-armed only below half the limit, for example under 800 of 1600 frames, so a queue
    // hovering at the limit does not flood the log.
    if (static_cast<int>(queue_.size()) >= max_queue_) {
      queue_.pop_front();
      if (!dropping_) {
        convsdk::logsdk::Log::w(kTag, __LINE__,
                                "aec input queue holds %d frames (16 s), dropping the oldest.",
                                max_queue_);
        dropping_ = true;
      }
    } else if (static_cast<int>(queue_.size()) < max_queue_ / 2) {
      dropping_ = false;
    }
    queue_.push_back(std::move(p));
  }
  // Without wake, a sleeping worker stays asleep until WakeWorker or a later notify, which lets a
  // caller queue several pairs per wake-up. A busy worker takes the pair anyway.
  if (wake) queue_cond_.notify_one();
  return 0;
}

void AECEngineHandler::WakeWorker() { queue_cond_.notify_one(); }

int AECEngineHandler::QueueLength() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return static_cast<int>(queue_.size());
}

// The caller owns the returned buffer and must free it with delete[]. On failure the pair is a
// null pointer and 0.
std::pair<char*, int> AECEngineHandler::Copy(CircularResultBuffer* ring, int index) {
  const int bytes = ring->slot_bytes();
  if (bytes > 0) {
    std::unique_ptr<char[]> copy(new char[static_cast<size_t>(bytes)]);
    if (ring->Get(index, copy.get())) return {copy.release(), bytes};
  }
  convsdk::logsdk::Log::e(kTag, __LINE__, "Get AEC Frame %d Failed", index);
  return {nullptr, 0};
}

std::pair<char*, int> AECEngineHandler::GetVADAudioFrame(int index) { return Copy(&vad_ring_, index); }
std::pair<char*, int> AECEngineHandler::GetASRAudioFrame(int index) { return Copy(&asr_ring_, index); }
std::pair<char*, int> AECEngineHandler::GetVADAndASRAudioFrame(int index) {
  return Copy(&two_channel_ring_, index);
}

int AECEngineHandler::ApplyScale(int scale) {
  return engine_ == nullptr ? -1 : fe_apply_scale(engine_, scale);
}

// Writes a and b as alternating 16-bit samples, so 160 samples make 640 bytes, the size Create
// gave interleave_ for such a frame. The caller holds dump_mutex_, which guards fd. A short write
// is logged and not retried.
void AECEngineHandler::WriteDump(int fd, const char* a, const char* b, int samples) {
  const int16_t* x = reinterpret_cast<const int16_t*>(a);
  const int16_t* y = reinterpret_cast<const int16_t*>(b);
  int16_t* d = reinterpret_cast<int16_t*>(interleave_.data());
  for (int i = 0; i < samples; ++i) {
    d[2 * i] = x[i];
    d[2 * i + 1] = y[i];
  }
  const size_t bytes = 4 * static_cast<size_t>(samples);
  if (::write(fd, interleave_.data(), bytes) != static_cast<ssize_t>(bytes)) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "aec dump write failed.");
  }
}

// Worker thread body. A stop takes effect between frames: the current one is finished, and pairs
// still queued are left for Destroy to clear.
void AECEngineHandler::Run() {
  pthread_setname_np(pthread_self(), "aec_worker");
  const int F = frame_bytes_;
  const int samples = F / 2;
  int processed = 0, consumed = 0;
  int64_t fe_us = 0, total_us = 0;
  bool warned_backlog = false;
  // Real time of one frame, for the real-time factors.
  const double frame_us = 1e6 * samples / (engine_rate_ > 0 ? engine_rate_ : 16000);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (state_ != kAecRunning) break;
    }
    Pair p;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // The wait is entered only on an empty queue, so wakeups_ counts real sleeps, not frames.
      if (queue_.empty()) {
        // Sleeps until a pair or a stop arrives: an idle dialog costs no wake-ups.
        queue_cond_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        wakeups_.fetch_add(1, std::memory_order_relaxed);
        if (stop_) break;
      }
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    const int64_t start = convsdk::TimeUtils::GetTimeMicrosecond();
    // Without a reference the same microphone frame goes to both rings; the engine, the dumps and
    // the two-channel output are skipped.
    if (!p.ref) {
      const int v = vad_ring_.Push(p.mic.get());
      const int a = asr_ring_.Push(p.mic.get());
      p.mic.reset();
      // Callbacks run on this thread with none of the handler's mutexes held, so they may fetch
      // the frame by its index. They must not stop or destroy the handler, since that would make
      // the thread join itself.
      if (vad_cb_ != nullptr) vad_cb_(v, user_);
      if (asr_cb_ != nullptr) asr_cb_(a, user_);
    } else {
      int out_len = 0;
      const int64_t fe_start = convsdk::TimeUtils::GetTimeMicrosecond();
      const int r = fe_process(engine_, p.mic.get(), p.ref.get(), F, out_.data(), out2_.data(), &out_len);
      fe_us += convsdk::TimeUtils::GetTimeMicrosecond() - fe_start;
      ++processed;
      {
        std::lock_guard<std::mutex> lock(dump_mutex_);
        if (in_fd_ >= 0) WriteDump(in_fd_, p.mic.get(), p.ref.get(), samples);
      }
      convsdk::logsdk::Log::v(kTag, __LINE__,
                              "fe_process count:%d, frame_size_bytes:%d, out_bytes:%d, "
                              "stereo_out_bytes:%d.",
                              processed, F, out_len, 2 * out_len);
      // An output of another length ends the worker for good: failed_ makes UpdateAudio refuse
      // frames until a new Create. The return code r is only logged.
      if (out_len != F) {
        convsdk::logsdk::Log::e(kTag, __LINE__,
                                "Error! input %d bytes and output %d bytes! The result of fe:%d!", F,
                                out_len, r);
        failed_ = true;
        return;
      }
      const int16_t* m = reinterpret_cast<const int16_t*>(out_.data());
      const int16_t* s = reinterpret_cast<const int16_t*>(out2_.data());
      int16_t* t = reinterpret_cast<int16_t*>(two_channel_.data());
      // The first engine output goes to the even samples and the second to the odd ones.
      for (int i = 0; i < samples; ++i) {
        t[2 * i] = m[i];
        t[2 * i + 1] = s[i];
      }
      {
        std::lock_guard<std::mutex> lock(dump_mutex_);
        if (out_fd_ >= 0 &&
            ::write(out_fd_, two_channel_.data(), two_channel_.size()) !=
                static_cast<ssize_t>(two_channel_.size())) {
          convsdk::logsdk::Log::w(kTag, __LINE__, "aec dump write failed.");
        }
      }
      // All three rings are filled before the first callback, so each index already refers to
      // stored audio when it is handed out.
      const int v = vad_ring_.Push(out_.data());
      const int a = asr_ring_.Push(out2_.data());
      const int two = two_channel_ring_.Push(two_channel_.data());
      if (two_channel_cb_ != nullptr) two_channel_cb_(two, user_);
      p.mic.reset();
      p.ref.reset();
      if (vad_cb_ != nullptr) vad_cb_(v, user_);
      if (asr_cb_ != nullptr) asr_cb_(a, user_);
    }
    total_us += convsdk::TimeUtils::GetTimeMicrosecond() - start;
    ++consumed;
    // A factor below 1 is faster than real time: 100 frames of 10 ms handled in 50000 microseconds
    // give 0.05. The total also includes time spent in callbacks and dump writes.
    if (consumed % 100 == 0) {
      convsdk::logsdk::Log::d(kTag, __LINE__,
                              "fe_process count:%d, consume count:%d. fe rtf:%.3f, total rtf:%.3f.",
                              processed, consumed,
                              processed > 0 ? static_cast<double>(fe_us) / (processed * frame_us) : 0.0,
                              static_cast<double>(total_us) / (consumed * frame_us));
    }
    const int backlog = QueueLength();
    if (backlog > kQueueWarnFrames) {
      if (!warned_backlog) {
        convsdk::logsdk::Log::w(kTag, __LINE__,
                                "Too much data(input_queue:%d) to process, hardware performance may "
                                "be insufficient!!!",
                                backlog);
        warned_backlog = true;
      }
    } else {
      warned_backlog = false;
    }
  }
  int state;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state = state_;
    state_ = kAecStopped;
  }
  if (state == kAecStopRequested) {
    convsdk::logsdk::Log::i(kTag, __LINE__, "aec engine stop, skip looper.");
  } else {
    convsdk::logsdk::Log::e(kTag, __LINE__, "Error AECEngineState not support");
  }
}

// Two signals are needed: a busy worker sees state_ at the top of its loop, a sleeping one wakes
// on stop_. Blocks until the worker has ended, and does no harm when none was started.
void AECEngineHandler::SendStopMsg() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ == kAecRunning) state_ = kAecStopRequested;
  }
  {
    // Set under the queue's mutex so that a worker about to wait cannot miss it.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_ = true;
  }
  queue_cond_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// The caller holds dump_mutex_. Resetting the descriptors to -1 makes a repeated call harmless.
void AECEngineHandler::CloseDumps() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  in_fd_ = out_fd_ = -1;
}

// The worker must be joined first because it uses engine_ without a lock. Clearing the queue keeps
// old frames out of the next Create.
int AECEngineHandler::Destroy() {
  SendStopMsg();
  if (engine_ != nullptr) {
    fe_uninit(&engine_);
    engine_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.clear();
  }
  std::lock_guard<std::mutex> lock(dump_mutex_);
  CloseDumps();
  return 0;
}

// Renames the dumps while the worker may be running; dump_mutex_ keeps it from writing until the
// descriptors are replaced. Both files are closed first, so a dump whose paths are empty, refused
// or not renamed stays off. A renamed one is reopened for appending and keeps its earlier audio.
void AECEngineHandler::UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                                            const std::string& new_in, const std::string& new_out) {
  std::lock_guard<std::mutex> lock(dump_mutex_);
  CloseDumps();
  auto move = [&](const std::string& from, const std::string& to, int* fd) {
    if (from.empty() || to.empty()) return;
    const std::string base = BaseOf(to);
    // Both names must lie in the directory recorded by Create, compared as text, so with no dump
    // path given there nothing is moved.
    if (dump_dir_.empty() || DirOf(from) != dump_dir_ || DirOf(to) != dump_dir_ || base.empty() ||
        base == "." || base == "..") {
      convsdk::logsdk::Log::w(kTag, __LINE__, "aec dump %s not moved to %s: outside %s.",
                              from.c_str(), to.c_str(), dump_dir_.c_str());
      return;
    }
    if (::access(from.c_str(), R_OK) != 0) return;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      convsdk::logsdk::Log::w(kTag, __LINE__, "rename %s to %s failed.", from.c_str(), to.c_str());
      return;
    }
    *fd = OpenDump(to, true);
    if (*fd < 0) convsdk::logsdk::Log::w(kTag, __LINE__, "open %s failed.", to.c_str());
  };
  move(old_in, new_in, &in_fd_);
  move(old_out, new_out, &out_fd_);
}
