#ifndef PLATFORM_SHARE_HOOK_H_
#define PLATFORM_SHARE_HOOK_H_

#include <functional>
#include <memory>
#include <string>

namespace platform {

// What the host offers in place of a share sheet: it shows or hands on the file at
// `file_path` (a log file or a ZIP archive) and calls `on_closed` once when the user is done,
// whatever the outcome. present() is called on the main thread; `on_closed` may be called from
// any thread, later or from inside present(). The file exists until `on_closed` is called.
class SharePresenter {
 public:
  virtual ~SharePresenter() = default;
  virtual void present(const std::string& file_path, std::function<void()> on_closed) = 0;
};

// A presenter made of a function.
std::shared_ptr<SharePresenter> MakeSharePresenter(
    std::function<void(const std::string& file_path, std::function<void()> on_closed)> present);

// The host's presenter, installed once at start-up (nullptr removes it). Thread-safe.
void InstallSharePresenter(std::shared_ptr<SharePresenter> presenter);
// The installed presenter, or nullptr when none is installed.
std::shared_ptr<SharePresenter> InstalledSharePresenter();

}  // namespace platform

#endif  // PLATFORM_SHARE_HOOK_H_
