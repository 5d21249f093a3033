// The echo canceller's worker: runs the front end (fe_process) on a thread of its own
// ("aec_worker") over the frame pairs queued by the aligner, keeps each processed frame in
// three small result rings and calls the engine back with the ring slot. Optional raw
// stereo dumps of the engine's input and output.
#ifndef FRONTEND_DSP_AEC_ENGINE_HANDLER_H_
#define FRONTEND_DSP_AEC_ENGINE_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <condition_variable>

#include "frontend_dsp/FeEngine.h"

// Called on the worker thread with (slot index, user pointer).
using AECResultCallback = void (*)(int index, void* user);

// A ring of fixed-size result slots; a slot is overwritten slot-count pushes later.
class CircularResultBuffer {
 public:
  void Init(int slot_bytes, int slot_count);
  // Copies one slot's worth from `src`; returns the slot used (-1 before Init).
  int Push(const char* src);
  // Copies slot `index` into `dst`; false for an index outside the ring.
  bool Get(int index, char* dst);
  int slot_bytes() const { return slot_bytes_; }

 private:
  std::mutex mutex_;
  std::vector<std::vector<char>> slots_;  // guarded by mutex_
  int slot_bytes_ = 0;
  int next_ = 0;  // guarded by mutex_
};

enum AECEngineState : int { kAecRunning = 0, kAecStopRequested = 1, kAecStopped = 2 };

class AECEngineHandler {
 public:
  AECEngineHandler();
  ~AECEngineHandler();
  AECEngineHandler(const AECEngineHandler&) = delete;
  AECEngineHandler& operator=(const AECEngineHandler&) = delete;

  // Builds the front end and starts the worker. -1 (and no thread) when fe_init fails or the
  // frame size is not 10 or 20 ms of 16-bit audio at the configured rate.
  int Create(const fe_config* config, int frame_bytes, int slot_count, AECResultCallback vad_cb,
             AECResultCallback asr_cb, AECResultCallback two_channel_cb,
             const std::string& in_dump_path, const std::string& out_dump_path, void* user);
  // Queues copies of one frame pair (ref may be null: no echo cancelling for it). -1 for a
  // wrong size or when the worker has ended; 0 otherwise. Without `wake` the worker is not
  // told yet: a caller queueing several pairs at once wakes it once, with WakeWorker.
  int UpdateAudio(const char* mic, const char* ref, int len, bool wake = true);
  void WakeWorker();
  // New[] copies of one slot and their byte length; {nullptr, 0} for a bad index.
  std::pair<char*, int> GetVADAudioFrame(int index);
  std::pair<char*, int> GetASRAudioFrame(int index);
  std::pair<char*, int> GetVADAndASRAudioFrame(int index);
  // fe_apply_scale on the engine; -1 without one.
  int ApplyScale(int scale);
  // Stops and joins the worker.
  void SendStopMsg();
  // Stops the worker, releases the engine, drops queued pairs, closes the dumps.
  int Destroy();
  // Moves the dumps to new names inside the dump directory given at Create.
  void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                            const std::string& new_in, const std::string& new_out);

  int QueueLength();
  // How often the worker returned from its wait: at most once per queued pair, plus one for
  // a stop (the worker never wakes on a timer).
  int64_t WakeUps() const { return wakeups_.load(); }
  bool WorkerFailed() const { return failed_.load(); }
  // The queue bound: 16 s of frames.
  int MaxQueuedFrames() const { return max_queue_; }

 private:
  struct Pair {
    std::unique_ptr<char[]> mic;
    std::unique_ptr<char[]> ref;
  };

  void Run();
  std::pair<char*, int> Copy(CircularResultBuffer* ring, int index);
  void WriteDump(int fd, const char* a, const char* b, int samples);
  void CloseDumps();  // dump_mutex_ held

  void* engine_ = nullptr;
  std::string asr_src_;
  AECResultCallback vad_cb_ = nullptr;
  AECResultCallback asr_cb_ = nullptr;
  AECResultCallback two_channel_cb_ = nullptr;
  std::vector<char> out_;   // main output of fe_process
  std::vector<char> out2_;  // second output
  std::vector<char> two_channel_;  // 2F: both outputs interleaved
  std::vector<char> interleave_;   // 2F: dump staging
  CircularResultBuffer asr_ring_;
  CircularResultBuffer vad_ring_;
  CircularResultBuffer two_channel_ring_;
  int frame_bytes_ = 0;
  int engine_rate_ = 0;
  int max_queue_ = 0;
  std::deque<Pair> queue_;  // guarded by queue_mutex_
  bool dropping_ = false;   // guarded by queue_mutex_: warned for this overflow episode
  std::mutex queue_mutex_;
  std::condition_variable queue_cond_;
  bool stop_ = false;        // guarded by queue_mutex_: the worker's wake condition with the queue
  AECEngineState state_ = kAecStopRequested;  // guarded by state_mutex_
  std::mutex state_mutex_;
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> wakeups_{0};
  std::thread worker_;
  void* user_ = nullptr;
  std::mutex dump_mutex_;
  int in_fd_ = -1;   // guarded by dump_mutex_
  int out_fd_ = -1;  // guarded by dump_mutex_
  std::string dump_dir_;  // directory of the Create-time dumps
};

#endif  // FRONTEND_DSP_AEC_ENGINE_HANDLER_H_
