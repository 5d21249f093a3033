#ifndef SPEECH_CLIENT_TRANSPORT_SMARTHANDLE_H_
#define SPEECH_CLIENT_TRANSPORT_SMARTHANDLE_H_

#include <unistd.h>

#include <utility>

namespace util {

// Releases a handle of type T.
template <typename T>
struct HandleReleaser;
template <>
struct HandleReleaser<int> {
  void operator()(int fd) const { ::close(fd); }
};

// Tells a usable handle from the empty one.
template <typename T>
struct HandleVerifier;
template <>
struct HandleVerifier<int> {
  bool operator()(int fd) const { return fd >= 0; }
  static constexpr int Invalid() { return -1; }
};

// Move-only owner of a C handle (RAII): releases a valid handle on destruction unless it
// was handed on with release().
template <typename T, typename Releaser, typename Verifier>
class SmartHandle {
 public:
  SmartHandle() : handle_(Verifier::Invalid()) {}
  explicit SmartHandle(T handle) : handle_(handle) {}
  ~SmartHandle() { reset(); }
  SmartHandle(const SmartHandle&) = delete;
  SmartHandle& operator=(const SmartHandle&) = delete;
  SmartHandle(SmartHandle&& other) noexcept : handle_(other.release()) {}
  SmartHandle& operator=(SmartHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  T get() const { return handle_; }
  bool valid() const { return Verifier()(handle_); }
  // Gives up ownership; the handle is returned and this holder becomes empty.
  T release() {
    T h = handle_;
    handle_ = Verifier::Invalid();
    return h;
  }
  void reset(T handle = Verifier::Invalid()) {
    if (valid()) Releaser()(handle_);
    handle_ = handle;
  }

 private:
  T handle_;
};

using SocketHandle = SmartHandle<int, HandleReleaser<int>, HandleVerifier<int>>;

}  // namespace util

#endif  // SPEECH_CLIENT_TRANSPORT_SMARTHANDLE_H_
