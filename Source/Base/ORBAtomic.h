#ifndef SOURCE_BASE_ORBATOMIC_H_
#define SOURCE_BASE_ORBATOMIC_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// Holds one value and makes every read and every write of it exclusive. Copying a holder
// copies the value and shares the exclusion (as the original shares its queue), so copies
// serialise against each other too. modify() applies a change as one exclusive step. T must be
// copyable. Thread-safe; no access ever waits on itself unless `fn` of modify() touches the
// same holder (don't).
template <typename T>
class ORBAtomic {
 public:
  // `queueName` names the exclusion for diagnostics; "queue.atomic" when absent.
  explicit ORBAtomic(T wrappedValue, std::optional<std::string> queueName = std::nullopt)
      : lock_(std::make_shared<Lock>(queueName ? *queueName : std::string("queue.atomic"))),
        value_(std::move(wrappedValue)) {}

  ORBAtomic(const ORBAtomic& other) : lock_(other.lock_), value_(other.wrappedValue()) {}
  ORBAtomic& operator=(const ORBAtomic& other) {
    if (this != &other) setWrappedValue(other.wrappedValue());
    return *this;
  }

  // A copy of the value.
  T wrappedValue() const {
    std::lock_guard<std::mutex> guard(lock_->mutex);
    return value_;
  }
  // Replaces the value.
  void setWrappedValue(T newValue) {
    std::lock_guard<std::mutex> guard(lock_->mutex);
    value_ = std::move(newValue);
  }
  // Applies `fn(T&)` to the value in one exclusive step (two concurrent increments give +2).
  template <typename Fn>
  void modify(Fn&& fn) {
    std::lock_guard<std::mutex> guard(lock_->mutex);
    std::forward<Fn>(fn)(value_);
  }

  const std::string& queueLabel() const { return lock_->label; }

 private:
  struct Lock {
    explicit Lock(std::string l) : label(std::move(l)) {}
    const std::string label;
    std::mutex mutex;
  };
  std::shared_ptr<Lock> lock_;
  T value_;  // guarded by lock_->mutex
};

#endif  // SOURCE_BASE_ORBATOMIC_H_
