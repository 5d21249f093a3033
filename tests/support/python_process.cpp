/*
 * Runs a child process in its own process group and reads its standard output through a pipe.
 * Start forks and execs, then loops on ReadLine until a READY line fills ready_, and calls Stop if
 * none comes. ReadLine keeps unconsumed bytes in buffer_, so output that arrives along with the
 * READY line is still there for later calls. Stop ends the group, reaps it and resets pid_ and
 * out_fd_, which mark whether a child and a pipe are held.
 */
#include "support/python_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {
using Clock = std::chrono::steady_clock;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, std::chrono::milliseconds ready_timeout,
                         const std::vector<std::string>& extra_env) {
  if (argv.empty() || pid_ > 0) return false;
  // Processes the child leaves behind are re-parented to this one, which reaps them in Stop().
  static const int subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  (void)subreaper;
  int fds[2];
  // Close-on-exec applies to both ends, but the copy dup2 makes on standard output does not
  // inherit it, so the child keeps just that one.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;

  // Environment and arguments are built before fork, since allocating in the child could deadlock
  // on a lock another thread held. The pointer arrays point into these strings, which must not
  // change afterwards.
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    execve(cargv[0], cargv.data(), envp.data());
    // If execve fails, the pipe closes with the child, so Start sees end of file and fails without
    // waiting out ready_timeout.
    _exit(127);
  }
  // Also from this side, so that the group exists before Stop() can be called.
  setpgid(pid, pid);
  // While this copy of the write end stayed open, ReadLine could never see end of file.
  close(fds[1]);
  pid_ = pid;
  out_fd_ = fds[0];
  fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + ready_timeout;
  std::string line;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!ReadLine(&line, left)) break;
    if (line.rfind("READY", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::string word;
    while (words >> word) {
      // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; words without '=' are
      // skipped.
      auto eq = word.find('=');
      if (eq != std::string::npos) ready_[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return true;
  }
  Stop();
  return false;
}

bool ChildProcess::StartPython(const std::string& script, const std::vector<std::string>& args,
                               std::chrono::milliseconds ready_timeout,
                               const std::vector<std::string>& extra_env) {
  // With -u Python does not buffer its output, so the READY line reaches the pipe at once.
  std::vector<std::string> argv = {VERITALK_PYTHON, "-u", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return Start(argv, ready_timeout, extra_env);
}

int ChildProcess::Port() const {
  auto it = ready_.find("port");
  return it == ready_.end() ? 0 : atoi(it->second.c_str());
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd = {out_fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  int result = -1;
  if (pid_ > 0) {
    const pid_t group = pid_;
    kill(-group, SIGTERM);
    const auto deadline = Clock::now() + grace;
    int status = 0;
    bool reaped = false;
    while (Clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      kill(-group, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // A child ended by a signal has no exit status and gives -1.
    result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    // Grandchildren left behind by a child that ended first (a wrapper's server) are ended
    // too; they are not ours to reap, so only their disappearance is waited for.
    // This process is their subreaper (Start), so they are reaped here, not left as zombies.
    const auto group_deadline = Clock::now() + grace;
    bool termed = false;
    for (;;) {
      // Reaping comes before the probe below, because a zombie still counts as a group member;
      // signal 0 only tests for existence.
      while (waitpid(-group, nullptr, WNOHANG) > 0) {
      }
      if (kill(-group, 0) != 0 || Clock::now() >= group_deadline) break;
      if (!termed) {
        kill(-group, SIGTERM);
        termed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (kill(-group, 0) == 0) {
      kill(-group, SIGKILL);
      while (waitpid(-group, nullptr, 0) > 0) {
      }
    }
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  return result;
}

std::string SourcePath(const std::string& relative) {
  return std::string(VERITALK_SOURCE_DIR) + "/" + relative;
}

}  // namespace testing_support
