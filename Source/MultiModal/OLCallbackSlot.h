#ifndef SOURCE_MULTIMODAL_OLCALLBACKSLOT_H_
#define SOURCE_MULTIMODAL_OLCALLBACKSLOT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

template <typename Signature>
class OLCallbackSlot;

// An optional callback member that one thread may assign while another fires it. Assigning
// an empty function (or nullptr) clears it; firing an unset slot does nothing. The callable
// is called with no lock held, so it may assign or fire the slot itself. Thread-safe.
template <typename... Args>
class OLCallbackSlot<void(Args...)> {
 public:
  using Function = std::function<void(Args...)>;

  OLCallbackSlot() = default;
  OLCallbackSlot(const OLCallbackSlot&) = delete;
  OLCallbackSlot& operator=(const OLCallbackSlot&) = delete;

  OLCallbackSlot& operator=(Function fn) {
    std::shared_ptr<const Function> next =
        fn ? std::make_shared<const Function>(std::move(fn)) : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    fn_.swap(next);
    return *this;
  }
  OLCallbackSlot& operator=(std::nullptr_t) { return *this = Function(); }

  explicit operator bool() const { return get() != nullptr; }

  // The callable in force, or null.
  std::shared_ptr<const Function> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn_;
  }

  // Calls the callable when one is set; returns whether it was.
  template <typename... CallArgs>
  bool operator()(CallArgs&&... args) const {
    const std::shared_ptr<const Function> fn = get();
    if (!fn) return false;
    (*fn)(std::forward<CallArgs>(args)...);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> fn_;  // guarded by mutex_
};

#endif  // SOURCE_MULTIMODAL_OLCALLBACKSLOT_H_
