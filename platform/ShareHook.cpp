/*
 * Keeps one process-wide presenter behind a mutex and adapts a plain function to the presenter
 * interface. Whoever needs to show a file fetches the installed presenter and then calls it with
 * no lock held here.
 */
#include "platform/ShareHook.h"

#include <mutex>

namespace platform {
namespace {

class FunctionPresenter : public SharePresenter {
 public:
  explicit FunctionPresenter(std::function<void(const std::string&, std::function<void()>)> fn) : fn_(std::move(fn)) {}
  void present(const std::string& file_path, std::function<void()> on_closed) override {
    if (fn_) fn_(file_path, std::move(on_closed));
  }

 private:
  std::function<void(const std::string&, std::function<void()>)> fn_;
};

std::mutex g_mutex;
std::shared_ptr<SharePresenter> g_presenter;  // guarded by g_mutex

}  // namespace

std::shared_ptr<SharePresenter> MakeSharePresenter(
    std::function<void(const std::string& file_path, std::function<void()> on_closed)> present) {
  return std::make_shared<FunctionPresenter>(std::move(present));
}

void InstallSharePresenter(std::shared_ptr<SharePresenter> presenter) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_presenter = std::move(presenter);
}

std::shared_ptr<SharePresenter> InstalledSharePresenter() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Hands out a shared reference, so a presenter replaced or removed meanwhile stays alive until
  // this caller lets go.
  return g_presenter;
}

}  // namespace platform
