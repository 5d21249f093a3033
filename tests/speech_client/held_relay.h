// A loopback TCP relay in front of one upstream port that holds its first connection: it
// accepts it and then neither reads nor answers until Release(), after which it relays the
// bytes both ways until either side closes. It keeps a client inside its connection set-up
// (TCP connected, upgrade unanswered) for as long as a test needs.
#ifndef TESTS_SPEECH_CLIENT_HELD_RELAY_H_
#define TESTS_SPEECH_CLIENT_HELD_RELAY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qsp_dialog_harness {

class HeldRelay {
 public:
  explicit HeldRelay(int upstream_port) : upstream_port_(upstream_port) {}
  ~HeldRelay() {
    stop_.store(true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    CloseFd(&listen_fd_);
  }
  HeldRelay(const HeldRelay&) = delete;
  HeldRelay& operator=(const HeldRelay&) = delete;

  // Listens on 127.0.0.1 at a free port and starts the relay thread. False on failure.
  bool Listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  int port() const { return port_; }

  // Whether a client connected within `timeout`.
  bool WaitAccepted(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return accepted_; });
  }
  // Connects the held client to the upstream port and starts relaying.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  static void CloseFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }

  // Waits until `fd` is readable or the relay stops; true when readable.
  bool WaitReadable(int fd) {
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  static bool SendAll(int fd, const char* data, ssize_t len) {
    while (len > 0) {
      const ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= n;
    }
    return true;
  }

  void Run() {
    if (!WaitReadable(listen_fd_)) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      accepted_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (upstream >= 0 && !stop_.load() &&
        ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      char buffer[16384];
      bool open = true;
      while (open && !stop_.load()) {
        pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        const int r = ::poll(p, 2, 50);
        if (r < 0) break;
        for (int i = 0; i < 2 && open && r > 0; ++i) {
          if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          const ssize_t n = ::recv(p[i].fd, buffer, sizeof(buffer), 0);
          open = n > 0 && SendAll(p[1 - i].fd, buffer, n);
        }
      }
    }
    CloseFd(&upstream);
    CloseFd(&client);
  }

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool accepted_ = false;  // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  std::atomic<bool> stop_{false};
};

}  // namespace qsp_dialog_harness

#endif  // TESTS_SPEECH_CLIENT_HELD_RELAY_H_
