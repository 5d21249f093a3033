/*
 * Plays a real-time call inside the process: engine methods record themselves as text and answer
 * from the kit's settings, while delegate callbacks, audio frames and agent traffic run on one
 * notifier thread per engine. A join starts a new generation, and leaving or shutting down moves
 * it on; queued joins, commands and agent output carry the generation they belong to and are
 * dropped once it has changed. The kit hands out the same engine until destroy() shuts it down.
 * Delegates, observers and the agent are called with the engine's mutex released, so they may call
 * back into it.
 */
#include "support/rtc_loopback.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <utility>

#include "platform/ThreadReaper.h"

namespace testing_support {
namespace {

std::string B(bool value) { return value ? "true" : "false"; }

std::string N(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, res.ptr);
}

std::string View(platform::rtc::ViewHandle view) {
  if (!view) return "none";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", view);
  return buf;
}

std::string Canvas(const platform::rtc::VideoCanvas& canvas) {
  return "{view: " + View(canvas.view) + ", renderMode: " + std::to_string(canvas.renderMode) + "}";
}

// Everything before the first parenthesis, so "muteLocalMic(true, 0)" gives "muteLocalMic". A text
// without one comes back whole, because find then yields npos.
std::string CallName(const std::string& text) { return text.substr(0, text.find('(')); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// LoopbackRtcNotifier

struct LoopbackRtcNotifier::State {
  std::mutex mutex;
  // Signalled on a new task, at the end of a task and on stop. The loop and WaitIdle both wait on
  // it, which is why notify_all is used.
  std::condition_variable cv;
  // Keyed by due time and posting order.
  std::multimap<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
      queue;             // guarded by mutex
  uint64_t seq = 0;      // guarded by mutex
  // A task leaves the queue before it runs, so an empty queue alone does not mean idle.
  bool running = false;  // guarded by mutex; a task is running
  bool stop = false;     // guarded by mutex
};

namespace {

// Runs tasks one at a time in order of due time, holding the lock except while a task runs. It
// owns a share of the state because the thread can outlive the notifier: when a task itself calls
// Stop, the thread is handed over and still has to come back here to see the stop flag.
void NotifierLoop(std::shared_ptr<LoopbackRtcNotifier::State> state) {
  pthread_setname_np(pthread_self(), "loopback.rtc");
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    if (state->stop) return;
    if (state->queue.empty()) {
      state->cv.wait(lock);
      continue;
    }
    auto due = state->queue.begin()->first.first;
    if (due > std::chrono::steady_clock::now()) {
      // A new post or a stop also ends this wait, and the loop then looks at the front again.
      // While waiting for a task due in 500 ms, one posted with a 10 ms delay becomes the front
      // and runs first.
      state->cv.wait_until(lock, due);
      continue;
    }
    std::function<void()> task = std::move(state->queue.begin()->second);
    state->queue.erase(state->queue.begin());
    state->running = true;
    lock.unlock();
    task();
    // Destroys the captures while the lock is free, since their destructors may post or stop. It
    // also happens before running is cleared, so WaitIdle does not report idle while a finished
    // task still holds objects.
    task = nullptr;
    lock.lock();
    state->running = false;
    state->cv.notify_all();
  }
}

}  // namespace

LoopbackRtcNotifier::LoopbackRtcNotifier() : state_(std::make_shared<State>()) {
  thread_ = std::thread(NotifierLoop, state_);
  // Kept separately because thread_ loses its id once joined or handed over, and a later Stop must
  // still be able to tell whether it runs on this thread.
  id_ = thread_.get_id();
}

LoopbackRtcNotifier::~LoopbackRtcNotifier() { Stop(); }

void LoopbackRtcNotifier::Post(std::function<void()> task, std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop) return;
    // The sequence number settles ties, so tasks with an equal due time run in the order they were
    // posted. A shorter delay can still overtake an earlier post.
    state_->queue.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, state_->seq++), std::move(task));
  }
  state_->cv.notify_all();
}

// Discards what is queued and lets a running task finish. A caller on another thread returns only
// after the notifier thread has ended; a caller inside a task returns at once. Repeated calls are
// harmless because each path checks joinable() first.
void LoopbackRtcNotifier::Stop() {
  std::multimap<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
    dropped.swap(state_->queue);
  }
  state_->cv.notify_all();
  dropped.clear();  // outside the lock: a task may hold the last reference to something
  if (std::this_thread::get_id() == id_) {
    // From a task: the thread cannot wait for itself. When another caller is joining it, that
    // caller finishes the job once this task returns.
    std::unique_lock<std::mutex> join_lock(join_mutex_, std::try_to_lock);
    // Destroying a std::thread that is still joinable terminates the program, so the thread is
    // given away here and not left in thread_.
    if (join_lock.owns_lock() && thread_.joinable()) platform::AdoptFinishingThread(std::move(thread_));
    return;
  }
  // Callers from several threads: one joins, the others wait until it has.
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

// Idle means that no task is running and none is due yet: with a single task due in 500 ms this
// returns true at once. False means the deadline passed first. Called from inside a task it can
// only time out, since running stays true until that task returns.
bool LoopbackRtcNotifier::WaitIdle(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, deadline, [&] {
    if (state_->running) return false;
    return state_->stop || state_->queue.empty() ||
           state_->queue.begin()->first.first > std::chrono::steady_clock::now();
  });
}

// ---------------------------------------------------------------------------------------------
// LoopbackRtcEngine

// The agent's output, bound to the join it belongs to.
class LoopbackRtcEngine::Outlet : public LoopbackAgentOutlet {
 public:
  // Built on the stack for the length of one OnJoined or OnCommand call, so an agent must not keep
  // it. Later answers are sent during that call with a delay.
  Outlet(LoopbackRtcEngine& engine, uint64_t generation) : engine_(engine), generation_(generation) {}
  void SendMessage(std::string text, std::chrono::milliseconds delay) override {
    engine_.DeliverFromAgent(generation_, std::move(text), delay);
  }
  void SendAudio(std::vector<int16_t> samples, std::chrono::milliseconds delay) override {
    engine_.DeliverAgentAudio(generation_, std::move(samples), delay);
  }

 private:
  LoopbackRtcEngine& engine_;
  uint64_t generation_;
};

// The kit owns the engine, so the engine refers back to it weakly; a shared reference would keep
// both alive for good.
LoopbackRtcEngine::LoopbackRtcEngine(std::weak_ptr<LoopbackRtcKit> kit,
                                     std::weak_ptr<platform::rtc::EngineDelegate> delegate)
    : kit_(std::move(kit)), delegate_(std::move(delegate)) {}

// Queued tasks capture this as a raw pointer, so the notifier is stopped while the members still
// exist.
LoopbackRtcEngine::~LoopbackRtcEngine() { notifier_.Stop(); }

// Must be called without mutex_ held, as std::mutex cannot be locked twice by one thread. The
// thread id lets a test check where a call came from.
void LoopbackRtcEngine::Record(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({std::move(text), std::this_thread::get_id()});
  }
  cv_.notify_all();
}

// Returns a copy, or default settings once the kit is gone. Call it before taking mutex_:
// sharedInstance holds the kit's lock while SetDelegate takes the engine's, so the opposite order
// here could deadlock.
LoopbackRtcSettings LoopbackRtcEngine::Settings() const {
  auto kit = kit_.lock();
  return kit ? kit->Settings() : LoopbackRtcSettings();
}

std::shared_ptr<LoopbackAgent> LoopbackRtcEngine::Agent() const {
  auto kit = kit_.lock();
  return kit ? kit->Agent() : nullptr;
}

std::vector<LoopbackRtcCall> LoopbackRtcEngine::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> LoopbackRtcEngine::CallTexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& c : calls_) texts.push_back(c.text);
  return texts;
}

std::vector<std::string> LoopbackRtcEngine::CallsNamed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& c : calls_) {
    if (CallName(c.text) == name) texts.push_back(c.text);
  }
  return texts;
}

// Clears only the call texts; joined credentials, pushed audio, frames and delivered messages
// stay.
void LoopbackRtcEngine::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// Counts every recorded call of that name, including those made before the wait began. To wait for
// a new call, clear the list first or ask for a higher count.
bool LoopbackRtcEngine::WaitForCall(const std::string& name, int count, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, deadline, [&] {
    int seen = 0;
    for (const auto& c : calls_) seen += CallName(c.text) == name ? 1 : 0;
    return seen >= count;
  });
}

std::vector<std::shared_ptr<const platform::rtc::AuthInfo>> LoopbackRtcEngine::JoinedAuth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joined_auth_;
}

std::vector<uint8_t> LoopbackRtcEngine::PushedAudio() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushed_audio_;
}

std::vector<LoopbackRemoteFrame> LoopbackRtcEngine::RemoteFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote_frames_;
}

std::vector<std::string> LoopbackRtcEngine::DeliveredMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

void LoopbackRtcEngine::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The state changes before the notifier stops, so a task that is just starting sees that its
    // join is over. The lock must be free again before Stop, which waits for a running task that
    // may need it.
    shut_down_ = true;
    in_call_ = false;
    ++generation_;
  }
  notifier_.Stop();
}

bool LoopbackRtcEngine::IsShutDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shut_down_;
}

bool LoopbackRtcEngine::HasAudioObserver() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !observer_.expired();
}

// Queued notifications look up the delegate when they run, so those already waiting go to the new
// one as well.
void LoopbackRtcEngine::SetDelegate(std::weak_ptr<platform::rtc::EngineDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

// Delivers to whichever delegate is set and alive at delivery time, and does nothing if there is
// none. It does not look at the generation, so these events arrive outside a call too.
void LoopbackRtcEngine::Notify(std::function<void(platform::rtc::EngineDelegate&)> deliver,
                               std::chrono::milliseconds delay) {
  notifier_.Post(
      [this, deliver = std::move(deliver)] {
        std::shared_ptr<platform::rtc::EngineDelegate> delegate;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          delegate = delegate_.lock();
        }
        if (delegate) deliver(*delegate);
      },
      delay);
}

void LoopbackRtcEngine::DeliverFromAgent(uint64_t generation, std::string text, std::chrono::milliseconds delay) {
  // The agent's uid is read when the message is sent, so a later change of settings does not
  // affect one that is already queued.
  std::string uid = Settings().agent.uid;
  notifier_.Post(
      [this, generation, uid, text = std::move(text)] {
        std::shared_ptr<platform::rtc::EngineDelegate> delegate;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The agent's words reach only a client that is still in that join's channel.
          if (!in_call_ || generation != generation_) return;
          delegate = delegate_.lock();
          // Noted before the delegate is checked, so a message that got through the channel is
          // listed even when no delegate is left to receive it.
          delivered_.push_back(text);
        }
        if (!delegate) return;
        platform::rtc::DataChannelMsg message;
        message.type = 2;
        message.data.assign(text.begin(), text.end());
        delegate->onDataChannelMessage(uid, message);
      },
      delay);
}

void LoopbackRtcEngine::DeliverAgentAudio(uint64_t generation, std::vector<int16_t> samples,
                                          std::chrono::milliseconds delay) {
  std::string uid = Settings().agent.uid;
  notifier_.Post(
      [this, generation, uid, samples = std::move(samples)] {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The lock ends with this block because DeliverRemoteFrame takes it again.
          if (!in_call_ || generation != generation_) return;
        }
        DeliverRemoteFrame(uid, samples);
      },
      delay);
}

void LoopbackRtcEngine::DeliverRemoteFrame(const std::optional<std::string>& uid,
                                           const std::vector<int16_t>& samples) {
  std::shared_ptr<platform::rtc::AudioFrameDelegate> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_.lock();
  }
  if (!observer) return;
  // Frames are 16-bit mono at 16000 samples per second, so 320 samples last 20 ms. The data
  // belongs to the queued task, which means the observer may read it only during the callback.
  platform::rtc::AudioFrame frame;
  frame.dataPtr = samples.data();
  frame.numOfSamples = static_cast<int32_t>(samples.size());
  frame.bytesPerSample = 2;
  frame.numOfChannels = 1;
  frame.samplesPerSec = 16000;
  bool taken = observer->onRemoteUserAudioFrame(uid, frame);
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded after the callback, together with the observer's answer. A frame that found no
  // observer is not listed.
  remote_frames_.push_back({frame.dataPtr, frame.numOfSamples, taken});
}

// Like the other Inject methods that go through Notify, this copies its arguments into the task,
// which runs after the caller has moved on. No call needs to be active, so a test can raise events
// before a join or after a leave; after Shutdown they are dropped.
void LoopbackRtcEngine::InjectRemoteTrack(const std::string& uid, int32_t audioTrack, int32_t videoTrack) {
  Notify([=](platform::rtc::EngineDelegate& d) { d.onRemoteTrackAvailableNotify(uid, audioTrack, videoTrack); });
}

void LoopbackRtcEngine::InjectConnectionStatus(int32_t status, int32_t reason) {
  Notify([=](platform::rtc::EngineDelegate& d) { d.onConnectionStatusChange(status, reason); });
}

void LoopbackRtcEngine::InjectConnectionLost() {
  Notify([](platform::rtc::EngineDelegate& d) { d.onConnectionLost(); });
}

void LoopbackRtcEngine::InjectDeviceException(int32_t deviceType, int32_t exceptionType,
                                              std::optional<std::string> message) {
  Notify([=](platform::rtc::EngineDelegate& d) { d.onLocalDeviceException(deviceType, exceptionType, message); });
}

void LoopbackRtcEngine::InjectSei(const std::string& uid, int32_t payloadType, std::vector<uint8_t> message) {
  Notify([=](platform::rtc::EngineDelegate& d) { d.onMediaExtensionMsgReceived(uid, payloadType, message); });
}

void LoopbackRtcEngine::InjectDataChannelMessage(const std::string& uid, std::vector<uint8_t> data, int32_t type) {
  platform::rtc::DataChannelMsg message;
  message.type = type;
  message.data = std::move(data);
  Notify([=](platform::rtc::EngineDelegate& d) { d.onDataChannelMessage(uid, message); });
}

void LoopbackRtcEngine::InjectDataChannelText(const std::string& uid, const std::string& text) {
  InjectDataChannelMessage(uid, std::vector<uint8_t>(text.begin(), text.end()));
}

void LoopbackRtcEngine::InjectFirstVideoFrame(const std::string& uid, int32_t videoTrack, int32_t timeCost) {
  Notify([=](platform::rtc::EngineDelegate& d) { d.onFirstVideoFrameReceived(uid, videoTrack, timeCost); });
}

void LoopbackRtcEngine::InjectFirstVideoPacket(int32_t videoTrack, int32_t timeCost) {
  Notify([=](platform::rtc::EngineDelegate& d) { d.onFirstVideoPacketSent(videoTrack, timeCost); });
}

void LoopbackRtcEngine::InjectLeaveResult(int32_t result) {
  Notify([=](platform::rtc::EngineDelegate& d) { d.onLeaveChannelResult(result, platform::rtc::LeaveChannelStats()); });
}

void LoopbackRtcEngine::InjectVolumes(std::optional<std::vector<platform::rtc::UserVolumeInfo>> speakers,
                                      int32_t totalVolume) {
  Notify([=](platform::rtc::EngineDelegate& d) { d.onAudioVolumeCallback(speakers, totalVolume); });
}

void LoopbackRtcEngine::InjectAudioInterrupted(const std::string& uid, bool begin) {
  Notify([=](platform::rtc::EngineDelegate& d) {
    if (begin) {
      d.onUserAudioInterruptedBegin(uid);
    } else {
      d.onUserAudioInterruptedEnded(uid);
    }
  });
}

void LoopbackRtcEngine::InjectRemoteAudio(std::optional<std::string> uid, std::vector<int16_t> samples) {
  // Unlike DeliverAgentAudio, this skips the in-call check, and a missing uid is passed to the
  // observer as it is.
  notifier_.Post([this, uid = std::move(uid), samples = std::move(samples)] { DeliverRemoteFrame(uid, samples); });
}

void LoopbackRtcEngine::InjectCapturedAudio(std::vector<int16_t> samples) {
  notifier_.Post([this, samples = std::move(samples)] {
    std::shared_ptr<platform::rtc::AudioFrameDelegate> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      observer = observer_.lock();
    }
    if (!observer) return;
    platform::rtc::AudioFrame frame{samples.data(), static_cast<int32_t>(samples.size()), 2, 1, 16000};
    // The observer's answer is not kept, and captured frames do not show up in RemoteFrames().
    observer->onCapturedAudioFrame(frame);
  });
}

void LoopbackRtcEngine::AgentSendTaskFailed(int32_t code, const std::string& message) {
  auto agent = Agent();
  if (!agent) return;
  AgentSendText(agent->TaskFailedMessage(code, message));
}

// Ties the text to the join that is current now, so a delayed text is dropped if the client leaves
// or joins again first. Sent right after joinChannel returns, it already carries the new
// generation and queues behind the join's result.
void LoopbackRtcEngine::AgentSendText(const std::string& text, std::chrono::milliseconds delay) {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = generation_;
  }
  DeliverFromAgent(generation, text, delay);
}

void LoopbackRtcEngine::RunOnNotifier(std::function<void()> task, std::chrono::milliseconds delay) {
  notifier_.Post(std::move(task), delay);
}

// --- platform::rtc::Engine ---

int32_t LoopbackRtcEngine::joinChannel(std::shared_ptr<const platform::rtc::AuthInfo> auth, const std::string& name,
                                       JoinResultHandler onResult) {
  // This copy travels with the queued task, so changing the settings after the call does not alter
  // the outcome of this join.
  const LoopbackRtcSettings settings = Settings();
  Record("joinChannel({appId: " + auth->appId() + ", channelId: " + auth->channelId() + ", userId: " +
         auth->userId() + ", nonce: " + auth->nonce() + ", timestamp: " + std::to_string(auth->timestamp()) +
         ", token: " + auth->token() + "}, " + name + ")");
  bool accepted = true;
  // With nothing issued, any credentials are accepted. Otherwise all six fields must match, and a
  // single difference selects bad_credentials_result.
  if (settings.issued) {
    const LoopbackCredentials& issued = *settings.issued;
    accepted = issued.appId == auth->appId() && issued.channelId == auth->channelId() &&
               issued.userId == auth->userId() && issued.nonce == auth->nonce() &&
               issued.timestamp == auth->timestamp() && issued.token == auth->token();
  }
  std::optional<int32_t> result = accepted ? settings.join_result : settings.bad_credentials_result;
  const std::string channel = auth->channelId();
  const std::string userId = auth->userId();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    joined_auth_.push_back(auth);
    // A newer join replaces one that is still pending: if the first holds generation 1 and the
    // second makes it 2, the first task finds 1 != 2 and its handler is never called.
    generation = ++generation_;
  }
  // An empty result plays a join that is never answered: the call returns 0, but neither the
  // handler nor the agent hears anything.
  if (!result) return 0;
  const int32_t code = *result;
  notifier_.Post([this, code, generation, channel, userId, onResult, settings] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (generation != generation_) return;  // left meanwhile
      // Set before the handler runs, so isInCall() already answers true inside it.
      if (code == 0) in_call_ = true;
    }
    // The order is fixed: first the result handler, then connection status, then the remote track,
    // and last the agent. A nonzero code stops after the handler, so a failed join produces no
    // further events.
    if (onResult) onResult(code, channel, userId, settings.join_elapsed_ms);
    if (code != 0) return;
    std::shared_ptr<platform::rtc::EngineDelegate> delegate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delegate = delegate_.lock();
    }
    if (delegate) {
      delegate->onConnectionStatusChange(3, 0);
      delegate->onRemoteTrackAvailableNotify(settings.agent.uid, 1, 1);
    }
    if (auto agent = Agent()) {
      // Carries this join's generation, so whatever the agent sends late cannot reach a later
      // call.
      Outlet outlet(*this, generation);
      agent->OnJoined(settings.agent, outlet);
    }
  });
  return 0;
}

int32_t LoopbackRtcEngine::leaveChannel() {
  Record("leaveChannel()");
  bool was_in_call = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_in_call = in_call_;
    in_call_ = false;
    // Also cancels a join whose result is still queued. In that case was_in_call is false, so the
    // client gets neither a join result nor a leave result.
    ++generation_;
  }
  // Goes through Notify, which ignores the generation, so the increment above does not suppress
  // it.
  if (was_in_call) InjectLeaveResult(0);
  return Settings().leave_result;
}

bool LoopbackRtcEngine::isInCall() {
  Record("isInCall()");
  std::lock_guard<std::mutex> lock(mutex_);
  return in_call_;
}

int32_t LoopbackRtcEngine::subscribeRemoteMediaStream(const std::string& uid, int32_t videoTrack, bool subVideo,
                                                      bool subAudio) {
  Record("subscribeRemoteMediaStream(" + uid + ", " + std::to_string(videoTrack) + ", " + B(subVideo) + ", " +
         B(subAudio) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::publishLocalAudioStream(bool publish) {
  Record("publishLocalAudioStream(" + B(publish) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::publishLocalVideoStream(bool publish) {
  Record("publishLocalVideoStream(" + B(publish) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  video_published_ = publish;
  return 0;
}

bool LoopbackRtcEngine::isLocalVideoStreamPublished() {
  Record("isLocalVideoStreamPublished()");
  // A configured answer takes precedence over the last publishLocalVideoStream value, so a test
  // can make the two disagree.
  auto answer = Settings().video_published_answer;
  std::lock_guard<std::mutex> lock(mutex_);
  return answer ? *answer : video_published_;
}

// Recorded only: subscription choices do not filter the audio the engine delivers.
int32_t LoopbackRtcEngine::setDefaultSubscribeAllRemoteAudioStreams(bool subscribe) {
  Record("setDefaultSubscribeAllRemoteAudioStreams(" + B(subscribe) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::setDefaultSubscribeAllRemoteVideoStreams(bool subscribe) {
  Record("setDefaultSubscribeAllRemoteVideoStreams(" + B(subscribe) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::setChannelProfile(int32_t profile) {
  Record("setChannelProfile(" + std::to_string(profile) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::setAudioProfile(int32_t profile, int32_t scene) {
  Record("setAudioProfile(" + std::to_string(profile) + ", " + std::to_string(scene) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::setAudioOnlyMode(bool audioOnly) {
  Record("setAudioOnlyMode(" + B(audioOnly) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::setLogLevel(int32_t level) {
  Record("setLogLevel(" + std::to_string(level) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::setParameter(const std::string& parameter) {
  Record("setParameter(" + parameter + ")");
  return 0;
}

int32_t LoopbackRtcEngine::registerAudioFrameObserver(std::weak_ptr<platform::rtc::AudioFrameDelegate> observer) {
  // Shows only whether an observer is alive at this moment, because an address would differ from
  // run to run. The engine keeps it weakly, so the client has to hold it; registering an empty
  // pointer removes the previous one.
  Record(std::string("registerAudioFrameObserver(") + (observer.expired() ? "none" : "observer") + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
  return 0;
}

// Recorded only: a registered observer receives frames whether or not it is enabled here, and
// config does not change their format.
int32_t LoopbackRtcEngine::enableAudioFrameObserver(bool enable, int32_t audioSource,
                                                    const std::optional<platform::rtc::AudioFrameObserverConfig>& config) {
  std::string shown = config ? "{sampleRate: " + std::to_string(config->sampleRate) +
                                   ", channels: " + std::to_string(config->channels) + "}"
                             : "none";
  Record("enableAudioFrameObserver(" + B(enable) + ", " + std::to_string(audioSource) + ", " + shown + ")");
  return 0;
}

int32_t LoopbackRtcEngine::enableAudioVolumeIndication(int32_t intervalMs, int32_t smooth, int32_t reportVad) {
  Record("enableAudioVolumeIndication(" + std::to_string(intervalMs) + ", " + std::to_string(smooth) + ", " +
         std::to_string(reportVad) + ")");
  return 0;
}

// Recorded only: remote frames still reach the observer while muted.
int32_t LoopbackRtcEngine::muteAllRemoteAudioPlaying(bool mute) {
  Record("muteAllRemoteAudioPlaying(" + B(mute) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::muteLocalMic(bool mute, int32_t mode) {
  Record("muteLocalMic(" + B(mute) + ", " + std::to_string(mode) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::setPlayoutVolume(int32_t volume) {
  Record("setPlayoutVolume(" + std::to_string(volume) + ")");
  return 0;
}

// Each id is the number of existing streams plus 7, so the first stream is 7 and the second 8.
// Streams are never removed, so ids do not repeat.
int32_t LoopbackRtcEngine::addExternalAudioStream(const platform::rtc::ExternalAudioStreamConfig& config) {
  Record("addExternalAudioStream({channels: " + std::to_string(config.channels) +
         ", sampleRate: " + std::to_string(config.sampleRate) + ", playoutVolume: " +
         std::to_string(config.playoutVolume) + ", publishVolume: " + std::to_string(config.publishVolume) +
         ", publishStream: " + std::to_string(config.publishStream) + "})");
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids start above 0 so a test tells a real id from a default.
  streams_.push_back(static_cast<int32_t>(streams_.size()) + 7);
  return streams_.back();
}

int32_t LoopbackRtcEngine::pushExternalAudioStream(int32_t streamId, const platform::rtc::AudioFrame& frame) {
  Record("pushExternalAudioStream(" + std::to_string(streamId) + ", {samples: " + std::to_string(frame.numOfSamples) +
         ", bytesPerSample: " + std::to_string(frame.bytesPerSample) + ", channels: " +
         std::to_string(frame.numOfChannels) + ", rate: " + std::to_string(frame.samplesPerSec) + "})");
  const int32_t pushResult = Settings().push_result;
  std::lock_guard<std::mutex> lock(mutex_);
  bool known = false;
  for (int32_t id : streams_) known = known || id == streamId;
  // Refused pushes return -1 and store nothing, though the call is already recorded. Zero samples
  // with a non-null pointer is accepted and adds no bytes.
  if (!known || frame.dataPtr == nullptr || frame.numOfSamples < 0) return -1;
  // Copied during the call: the caller's buffer is only lent.
  const auto* bytes = static_cast<const uint8_t*>(frame.dataPtr);
  // numOfSamples counts per channel: 160 samples of 2 bytes in 1 channel make 320 bytes, and in 2
  // channels 640.
  const size_t size = static_cast<size_t>(frame.numOfSamples) * static_cast<size_t>(frame.bytesPerSample) *
                      static_cast<size_t>(frame.numOfChannels);
  pushed_audio_.insert(pushed_audio_.end(), bytes, bytes + size);
  // The bytes are kept whatever this code is, so a scripted failure still shows what was pushed.
  return pushResult;
}

int32_t LoopbackRtcEngine::registerVideoSampleObserver() {
  Record("registerVideoSampleObserver()");
  return 0;
}

int32_t LoopbackRtcEngine::enableLocalVideo(bool enable) {
  Record("enableLocalVideo(" + B(enable) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::startPreview() {
  Record("startPreview()");
  return 0;
}

int32_t LoopbackRtcEngine::stopPreview() {
  Record("stopPreview()");
  return 0;
}

// Recorded only: getCurrentCameraDirection keeps answering from the settings after a switch.
int32_t LoopbackRtcEngine::switchCamera() {
  Record("switchCamera()");
  return 0;
}

int32_t LoopbackRtcEngine::getCurrentCameraDirection() {
  Record("getCurrentCameraDirection()");
  return Settings().camera_direction;
}

int32_t LoopbackRtcEngine::setVideoEncoderConfiguration(const platform::rtc::VideoEncoderConfiguration& config) {
  // Width and height print without a trailing fraction when whole, and an unset orientation mode
  // reads "default", so tests can match the text exactly.
  Record("setVideoEncoderConfiguration({width: " + N(config.width) + ", height: " + N(config.height) +
         ", frameRate: " + std::to_string(config.frameRate) + ", bitrate: " + std::to_string(config.bitrate) +
         ", orientationMode: " + (config.orientationMode ? std::to_string(*config.orientationMode) : "default") +
         "})");
  return 0;
}

int32_t LoopbackRtcEngine::setCameraCapturerConfiguration(const platform::rtc::CameraCapturerConfiguration& config) {
  Record("setCameraCapturerConfiguration({cameraDirection: " + std::to_string(config.cameraDirection) + "})");
  return 0;
}

int32_t LoopbackRtcEngine::setLocalViewConfig(const platform::rtc::VideoCanvas& canvas, int32_t track) {
  Record("setLocalViewConfig(" + Canvas(canvas) + ", " + std::to_string(track) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::setRemoteViewConfig(const std::optional<platform::rtc::VideoCanvas>& canvas,
                                               const std::string& uid, int32_t track) {
  Record("setRemoteViewConfig(" + (canvas ? Canvas(*canvas) : std::string("none")) + ", " + uid + ", " +
         std::to_string(track) + ")");
  return 0;
}

int32_t LoopbackRtcEngine::sendDataChannelMessage(const platform::rtc::DataChannelMsg& message) {
  std::string text(message.data.begin(), message.data.end());
  Record("sendDataChannelMessage(" + std::to_string(message.type) + ", " + text + ")");
  const LoopbackRtcSettings settings = Settings();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked after recording, so a message sent outside a call is listed even though it returns
    // -1, whatever send_result holds.
    if (!in_call_) return -1;  // reaches no one
    generation = generation_;
  }
  notifier_.Post([this, generation, text, settings] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked again because the client may leave between sending and delivery; a command from
      // one join must not reach the agent in the next.
      if (!in_call_ || generation != generation_) return;
    }
    if (auto agent = Agent()) {
      Outlet outlet(*this, generation);
      agent->OnCommand(text, settings.agent, outlet);
    }
  });
  // Only the return value is scripted: a nonzero send_result does not keep the command from the
  // agent.
  return settings.send_result;
}

// ---------------------------------------------------------------------------------------------
// LoopbackRtcKit

LoopbackRtcKit::Installation::~Installation() {
  // Puts back what Install received from SetKit, so overlapping installations have to end in
  // reverse order.
  platform::rtc::SetKit(previous_);
  platform::rtc::FlushKitCalls();
}

// The kit must be owned by a shared_ptr from the start, since Install calls shared_from_this and
// sharedInstance passes on weak_from_this.
std::shared_ptr<LoopbackRtcKit> LoopbackRtcKit::Create() { return std::shared_ptr<LoopbackRtcKit>(new LoopbackRtcKit); }

LoopbackRtcKit::~LoopbackRtcKit() {
  // A client may still hold the engine, so it is shut down here and not left to its own
  // destructor.
  if (engine_) engine_->Shutdown();
}

std::unique_ptr<LoopbackRtcKit::Installation> LoopbackRtcKit::Install() {
  return std::make_unique<Installation>(platform::rtc::SetKit(shared_from_this()));
}

void LoopbackRtcKit::Configure(const std::function<void(LoopbackRtcSettings&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs under the kit's lock, so the change must not call back into the kit.
  change(settings_);
}

LoopbackRtcSettings LoopbackRtcKit::Settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void LoopbackRtcKit::Issue(LoopbackCredentials credentials) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.issued = std::move(credentials);
}

// Null before the first sharedInstance and again after destroy(). LastEngine keeps the engine
// beyond that, so its records can still be read.
std::shared_ptr<LoopbackRtcEngine> LoopbackRtcKit::Engine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_;
}

std::shared_ptr<LoopbackRtcEngine> LoopbackRtcKit::LastEngine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_engine_;
}

int LoopbackRtcKit::DestroyCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroys_;
}

int LoopbackRtcKit::SharedInstanceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts calls to sharedInstance, including those that returned no engine, and not engines
  // created.
  return static_cast<int>(extras_.size());
}

std::vector<std::string> LoopbackRtcKit::Extras() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return extras_;
}

bool LoopbackRtcKit::WaitForDestroyCount(int count, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, deadline, [&] { return destroys_ >= count; });
}

std::string LoopbackRtcKit::getSdkVersion() { return Settings().version; }

std::shared_ptr<platform::rtc::Engine> LoopbackRtcKit::sharedInstance(
    std::weak_ptr<platform::rtc::EngineDelegate> delegate, const std::string& extras) {
  // Copied on entry, so settings changed during the delay or at the gate do not affect this call.
  // Both waits come before the lock, which leaves the kit usable by other threads meanwhile.
  const LoopbackRtcSettings settings = Settings();
  if (settings.shared_instance_delay.count() > 0) std::this_thread::sleep_for(settings.shared_instance_delay);
  if (settings.shared_instance_gate.valid()) settings.shared_instance_gate.wait();
  std::lock_guard<std::mutex> lock(mutex_);
  extras_.push_back(extras);
  if (!settings.provides_engine) return nullptr;
  if (!engine_) {
    engine_ = std::make_shared<LoopbackRtcEngine>(weak_from_this(), delegate);
    last_engine_ = engine_;
  } else {
    // An existing engine is reused with its state and records; only the delegate is replaced.
    engine_->SetDelegate(delegate);
  }
  return engine_;
}

void LoopbackRtcKit::destroy() {
  std::shared_ptr<LoopbackRtcEngine> engine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying engine_ makes the next sharedInstance create a new engine. The shutdown happens
    // outside the lock because it may wait for a notifier task that needs this lock to read the
    // settings.
    engine = std::move(engine_);
  }
  if (engine) engine->Shutdown();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted after Shutdown has returned, so a test woken by WaitForDestroyCount finds the engine
    // already shut down. A destroy without an engine counts as well.
    ++destroys_;
  }
  cv_.notify_all();
}

}  // namespace testing_support
