/*
 * Collects timestamped trace lines in memory while caching is on, and shares them, or a ZIP of the
 * "voices" folder, through a presenter. emit formats a line on the caller's thread and posts it to
 * the serial queue that owns the buffer. Exports prepare their file on the global queue, present
 * it on the main thread and clean up once the presenter reports closing. State lives in a Core
 * that queued work shares, so it can outlive the debugger; WithSelf reaches the object only while
 * it exists.
 */
#include "Source/Base/OLVoiceChatDebugger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>

#include "Source/Base/OLFolderArchive.h"
#include "Source/Base/OLLogger.h"
#include "Source/Base/OLQueueManager.h"
#include "Source/Base/ORBDatePattern.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/DispatchQueue.h"
#include "platform/FileSystem.h"
#include "platform/GlobalQueue.h"
#include "platform/Paths.h"

struct OLVoiceChatDebugger::Core {
  std::shared_ptr<platform::DispatchQueue> logQueue = platform::DispatchQueue::CreateSerial(kLogQueueLabel);
  std::deque<std::string> logMessages;  // touched only on logQueue
  // The flags are atomic because they are read and written without life_mutex and off logQueue.
  std::atomic<bool> isCaching{false};
  std::atomic<bool> isSavingWav{false};

  // ClearMessages waits on logQueue while this is held during a memory warning, so blocks on
  // logQueue must not take it.
  std::mutex life_mutex;
  OLVoiceChatDebugger* self = nullptr;  // guarded by life_mutex; null once the object is gone
};

namespace {

using Core = OLVoiceChatDebugger::Core;

// The current wall-clock time rendered with `pattern`.
std::string NowText(const char* pattern) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(platform::WallNow().time_since_epoch()).count();
  return orb_date::Render(pattern, ms);
}

std::string LastPathComponent(const std::string& file) {
  // "/a/b.cpp" gives "b.cpp"; text without a slash comes back whole.
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Runs `fn` with the debugger while it still exists (the overridable forms are used then).
template <typename Fn>
bool WithSelf(Core& core, Fn&& fn) {
  // Held during the whole call: the destructor needs it to clear `self`, so the object cannot go
  // away under `fn`. The mutex is not recursive, so `fn` must not call WithSelf again.
  std::lock_guard<std::mutex> lock(core.life_mutex);
  if (core.self == nullptr) return false;
  fn(core.self);
  return true;
}

void ClearMessages(Core& core) {
  // Runs on logQueue, after the lines already posted, and waits, so it must not be called from
  // that queue. Swapping with an empty deque gives the memory back, which clear() need not do.
  auto* messages = &core.logMessages;
  (void)core.logQueue->Sync([messages] { std::deque<std::string>().swap(*messages); });
}

// Wraps the presenter's close callback: acts once, on the main thread.
std::function<void()> OnClosedOnce(std::function<void()> action) {
  // Copies of the returned callback share this flag, so the first call on one of them counts and
  // the rest do nothing.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto shared_action = std::make_shared<std::function<void()>>(std::move(action));
  return [fired, shared_action] {
    if (fired->exchange(true)) return;
    orb_dispatch_main([shared_action] { (*shared_action)(); });
  };
}

}  // namespace

OLVoiceChatDebugger& OLVoiceChatDebugger::shared() {
  // Never destroyed: the process-wide collector.
  static auto* instance = new OLVoiceChatDebugger;
  return *instance;
}

OLVoiceChatDebugger::OLVoiceChatDebugger(platform::NotificationCenter& center)
    : center_(center), core_(std::make_shared<Core>()) {
  // Set before the observer is added, so an early notification already finds the object. The
  // observer holds Core weakly and does not keep it alive.
  core_->self = this;
  std::weak_ptr<Core> weak = core_;
  memory_observer_ = center_.AddObserver(platform::kApplicationDidReceiveMemoryWarningNotification,
                                         [weak](const platform::Notification&) {
                                           if (auto core = weak.lock()) {
                                             WithSelf(*core, [](OLVoiceChatDebugger* self) { self->onMemoryWarning(); });
                                           }
                                         });
}

OLVoiceChatDebugger::~OLVoiceChatDebugger() {
  // The order matters: first no new notifications, then `self` is cleared, which waits for a
  // WithSelf call in progress, and last the lines already posted are drained.
  center_.RemoveObserver(memory_observer_);
  {
    std::lock_guard<std::mutex> lock(core_->life_mutex);
    core_->self = nullptr;
  }
  flush();
}

void OLVoiceChatDebugger::onMemoryWarning() {
  // Clearing comes first so that, with caching on, the notice below survives in the emptied
  // buffer.
  ClearMessages(*core_);
  log("didReceiveMemoryWarningNotification", __FILE__, "init()", __LINE__);
}

bool OLVoiceChatDebugger::isCaching() const { return core_->isCaching.load(); }
void OLVoiceChatDebugger::setIsCaching(bool caching) { core_->isCaching.store(caching); }
bool OLVoiceChatDebugger::isSavingWav() const { return core_->isSavingWav.load(); }
void OLVoiceChatDebugger::setIsSavingWav(bool saving) { core_->isSavingWav.store(saving); }

void OLVoiceChatDebugger::log(const std::string& message, const std::string& file, const std::string& function,
                              std::int64_t line) {
  emit(message, file, function, line, true);
}

void OLVoiceChatDebugger::keep(const std::string& message, const std::string& file,
                               const std::string& function, std::int64_t line) {
  // Tested before emit, so with caching off no text is formatted.
  if (isCaching()) emit(message, file, function, line, false);
}

void OLVoiceChatDebugger::emit(const std::string& message, const std::string& file,
                               const std::string& function, std::int64_t line, bool print) {
  // Taken on the caller's thread, so the time is that of the call, not of the queue's turn. The
  // line reads "<time> <tag> - b.cpp f.12 | message".
  std::string text = NowText("yyyy-MM-dd HH:mm:ss.SSS");
  text += ' ';
  text += tag;
  text += " - ";
  text += LastPathComponent(file);
  text += ' ';
  text += function;
  text += '.';
  text += std::to_string(line);
  text += " | ";
  text += message;
  // The console line has the process's one shape; these traces are debug output.
  if (print) {
    OLConsolePrint(LogLevel::debug, tag, line,
                   LastPathComponent(file) + " " + function + " | " + message);
  }
  // log() gets here with caching off too, and then has only printed.
  if (!isCaching()) return;
  // The block captures Core instead of `this`, since it may run after the debugger is gone.
  auto core = core_;
  core->logQueue->Async([core, text = std::move(text)]() mutable {
    auto& messages = core->logMessages;
    messages.push_back(std::move(text));
    auto count = static_cast<std::int64_t>(messages.size());
    if (count > maxCapacity) {
      // Drop thresholdSize lines more than needed, so trims are rare.
      auto drop = thresholdSize + count - maxCapacity;
      // Leaves maxCapacity - thresholdSize lines. If those were 100 and 20, the 101st line would
      // drop 21 and keep 80. thresholdSize must not exceed maxCapacity, or the range would run
      // past the end.
      messages.erase(messages.begin(), messages.begin() + drop);
    }
  });
}

// The queue is serial, so once this empty block has run, lines posted before it are stored.
void OLVoiceChatDebugger::flush() { (void)core_->logQueue->Sync([] {}); }

std::vector<std::string> OLVoiceChatDebugger::logMessages() const {
  std::vector<std::string> copy;
  auto* messages = &core_->logMessages;
  (void)core_->logQueue->Sync([&copy, messages] { copy.assign(messages->begin(), messages->end()); });
  return copy;
}

void OLVoiceChatDebugger::share(Completion completion) {
  share(platform::InstalledSharePresenter(), std::move(completion));
}

void OLVoiceChatDebugger::share(std::shared_ptr<platform::SharePresenter> viewController, Completion completion) {
  if (!viewController) return;
  // Copied before moving to the background, so the file holds the lines posted up to this call.
  std::vector<std::string> lines = logMessages();
  auto core = core_;
  orb_dispatch_global([core, lines = std::move(lines), viewController, completion] {
    std::string text;
    for (const auto& line : lines) {
      text += line;
      text += '\n';
    }
    std::string name = "voiceChat_" + NowText("yyyy-MM-dd HH_mm_ss.SSS") + ".log";
    std::string dir, error;
    // A folder of its own (mode 0700) keeps the log away from other users of the temp dir.
    if (!platform::MakePrivateTempDir(platform::TemporaryDirectory(), "veritalk-log-", &dir, &error)) {
      // A failure here or below presents nothing and does not call `completion`; caching and the
      // buffer stay as they were.
      OLCONSOLE(error, "Error writing to log file: " + error);
      return;
    }
    std::string path = platform::JoinPath(dir, name);
    if (!platform::WriteFileAtomic(path, text, &error)) {
      OLCONSOLE(error, "Error writing to log file: " + error);
      platform::RemovePath(dir, nullptr);
      return;
    }
    auto on_closed = OnClosedOnce([core, path, dir, completion] {
      // Caching goes off before the buffer is cleared, so later log calls do not refill it. If the
      // debugger is gone, the flag is changed directly in Core.
      if (!WithSelf(*core, [](OLVoiceChatDebugger* self) { self->setIsCaching(false); })) {
        core->isCaching.store(false);
      }
      ClearMessages(*core);
      std::string err;
      // The file goes before its folder, and a failed first removal skips the second. Failures are
      // only logged; `completion` still runs.
      if (!platform::RemovePath(path, &err) || !platform::RemovePath(dir, &err)) {
        OLCONSOLE(error, "Failed to remove temporary file: " + err);
      }
      if (completion) completion();
    });
    orb_dispatch_main([viewController, path, on_closed] { viewController->present(path, on_closed); });
  });
}

void OLVoiceChatDebugger::exportAudio(Completion completion) {
  exportAudio(platform::InstalledSharePresenter(), std::move(completion));
}

void OLVoiceChatDebugger::exportAudio(std::shared_ptr<platform::SharePresenter> viewController,
                                      Completion completion) {
  if (!viewController) return;
  auto core = core_;
  orb_dispatch_global([core, viewController, completion] {
    // Only a folder the host configured explicitly is ever zipped or deleted.
    std::string documents = platform::DocumentsDirectory();
    if (documents.empty()) return;
    std::string source = platform::JoinPath(documents, "voices");
    // The name has one-second resolution; a second export within the same second gets the same
    // path, which zipFiles refuses to replace.
    std::string destination = platform::JoinPath(documents, "voices_" + NowText("yyyy-MM-dd-HH_mm_ss") + ".zip");
    zipFiles(source, destination, [core, viewController, completion, source](std::optional<std::string> path) {
      // No archive: nothing is shown and the recordings stay.
      if (!path) return;
      std::string archive = *path;
      auto on_closed = OnClosedOnce([core, source, archive, completion] {
        if (!WithSelf(*core, [](OLVoiceChatDebugger* self) { self->setIsSavingWav(false); })) {
          core->isSavingWav.store(false);
        }
        std::string err;
        // The source folder is deleted only after the presenter has closed. If that fails, the
        // archive is not removed either.
        if (!platform::RemoveTreeNoFollow(source, &err) || !platform::RemovePath(archive, &err)) {
          OLCONSOLE(error, "Failed to remove temporary file: " + err);
        }
        if (completion) completion();
      });
      orb_dispatch_main([viewController, archive, on_closed] { viewController->present(archive, on_closed); });
    });
  });
}

// `completion` runs on the calling thread before this returns, with `to` on success and nullopt on
// failure. When `at` is not a real folder it is not called at all.
void OLVoiceChatDebugger::zipFiles(const std::string& at, const std::string& to,
                                   const std::function<void(std::optional<std::string>)>& completion) {
  struct stat st {};
  // The folder must be there as a real folder (not a link); otherwise there is nothing to read.
  if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  size_t slash = to.rfind('/');
  // "/a/b.zip" gives "/a", "/b.zip" gives "/", and "b.zip" gives ".".
  std::string parent = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : to.substr(0, slash));
  std::string work, error;
  // The work folder sits next to the destination because a hard link cannot cross file systems.
  if (!platform::MakePrivateTempDir(parent, ".voices-zip-", &work, &error)) {
    // The macro turns the first `error` into LogLevel::error; the second is the local string.
    OLCONSOLE(error, error);
    completion(std::nullopt);
    return;
  }
  std::string made = platform::JoinPath(work, "voices.zip");
  bool ok = OLZipFolder(at, LastPathComponent(at), made, &error);
  if (ok) {
    // Into place without replacing an existing file.
    if (::link(made.c_str(), to.c_str()) != 0) {
      error = to + ": " + platform::ErrnoText(errno);
      ok = false;
    }
  }
  // Runs on success and failure alike. After a successful link the archive has a second name, so
  // deleting the work folder leaves `to` intact.
  platform::RemoveTreeNoFollow(work, nullptr);
  if (!ok) {
    OLCONSOLE(error, error);
    completion(std::nullopt);
    return;
  }
  completion(to);
}
