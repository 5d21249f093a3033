#ifndef SOURCE_BASE_OLVOICECHATDEBUGGER_H_
#define SOURCE_BASE_OLVOICECHATDEBUGGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/ShareHook.h"

// Collects the SDK's debug lines and hands them, and the debug recordings, to the user through
// the host's share presenter (platform/ShareHook.h). Every line is printed at once; while
// caching is on the newest lines are also kept (at most maxCapacity, trimmed to
// maxCapacity - thresholdSize). share() writes them to a file in a private temporary folder;
// exportAudio() zips "<documents>/voices" (platform::DocumentsDirectory()). After the
// presenter closes, what was exported is cleared. A memory warning
// (platform::kApplicationDidReceiveMemoryWarningNotification) empties the kept lines.
// All operations are thread-safe; none may be called from the debugger's own log queue.
class OLVoiceChatDebugger {
 public:
  static constexpr std::int64_t maxCapacity = 50000;
  static constexpr std::int64_t thresholdSize = 2000;
  static constexpr const char* tag = "OLVoiceChat";
  static constexpr const char* kLogQueueLabel = "lumora.voicechat.log";

  using Completion = std::function<void()>;

  // The process-wide instance.
  static OLVoiceChatDebugger& shared();

  virtual ~OLVoiceChatDebugger();
  OLVoiceChatDebugger(const OLVoiceChatDebugger&) = delete;
  OLVoiceChatDebugger& operator=(const OLVoiceChatDebugger&) = delete;

  virtual bool isCaching() const;
  virtual void setIsCaching(bool caching);
  virtual bool isSavingWav() const;
  virtual void setIsSavingWav(bool saving);

  // Prints "<yyyy-MM-dd HH:mm:ss.SSS> OLVoiceChat - <file name> <function>.<line> | <message>"
  // (the file name is the part of `file` after its last "/"); while caching, printing and
  // keeping happen in order on the log queue, otherwise it is printed on the calling thread.
  virtual void log(const std::string& message, const std::string& file, const std::string& function,
                   std::int64_t line);
  // As log(), for a line that has been printed already (an engine line, which the engine log
  // prints on its own console): kept while caching, never printed again.
  void keep(const std::string& message, const std::string& file, const std::string& function,
            std::int64_t line);

  // Without a presenter does nothing (the completion never comes). Otherwise copies the kept
  // lines, then on a worker writes them, each followed by "\n", to
  // "<private temp folder>/voiceChat_<yyyy-MM-dd HH_mm_ss.SSS>.log" and presents that file on
  // the main thread. When the presenter closes: caching off, kept lines emptied, the file and
  // its folder deleted, `completion` called once on the main thread. A file that cannot be
  // written prints "Error writing to log file: <error>" and ends the share (no completion).
  virtual void share(std::shared_ptr<platform::SharePresenter> viewController, Completion completion);
  // share() with the host's installed presenter.
  void share(Completion completion);

  // Without a presenter, or without a configured documents folder, does nothing. Otherwise, on
  // a worker, zips "<documents>/voices" into "<documents>/voices_<yyyy-MM-dd-HH_mm_ss>.zip"
  // (entries under "voices/", symbolic links never followed) and presents the archive on the
  // main thread. When the presenter closes: isSavingWav false, the recordings folder deleted
  // (links removed, never followed) and then the archive, `completion` called once on the main
  // thread. A missing recordings folder: nothing happens. An archive that cannot be made
  // prints the error and nothing further happens (the recordings are kept).
  virtual void exportAudio(std::shared_ptr<platform::SharePresenter> viewController, Completion completion);
  // exportAudio() with the host's installed presenter.
  void exportAudio(Completion completion);

  // Waits until lines logged before this call are kept (for tests and orderly shutdown).
  void flush();
  // A copy of the kept lines, oldest first.
  std::vector<std::string> logMessages() const;

  struct Core;  // internal, shared with queued work

 protected:
  // Subclasses and tests may make their own instances; `center` delivers the memory warning.
  explicit OLVoiceChatDebugger(platform::NotificationCenter& center = platform::NotificationCenter::Default());

 private:
  // Zips `at` to `to`: completion gets the archive's path, or nullopt (after printing the
  // error) when it could not be made or moved into place. A source that is missing, not a
  // folder or a symbolic link calls nothing.
  static void zipFiles(const std::string& at, const std::string& to,
                       const std::function<void(std::optional<std::string>)>& completion);
  void onMemoryWarning();
  void emit(const std::string& message, const std::string& file, const std::string& function,
            std::int64_t line, bool print);

  platform::NotificationCenter& center_;
  std::shared_ptr<Core> core_;
  platform::ObserverId memory_observer_ = 0;
};

#endif  // SOURCE_BASE_OLVOICECHATDEBUGGER_H_
