#ifndef TESTS_SUPPORT_PYTHON_PROCESS_H_
#define TESTS_SUPPORT_PYTHON_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A child process (usually a Python test server run with VERITALK_PYTHON) whose standard
// output is read line by line. Start() waits, with a deadline, for a line that begins with
// "READY"; its "key=value" words are then available through Ready(). The child runs in a
// process group of its own, so whatever it starts (an openssl s_server, an encoder) belongs
// to that group: Stop() and the destructor end the whole group (SIGTERM, then SIGKILL),
// reap the child and wait, bounded, until no process of the group is left. Its standard
// error is passed through to the test's, so a server's traceback shows in the test log.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program path. Extra environment entries are "NAME=value".
  bool Start(const std::vector<std::string>& argv,
             std::chrono::milliseconds ready_timeout = std::chrono::seconds(20),
             const std::vector<std::string>& extra_env = {});
  // Convenience: VERITALK_PYTHON script args...
  bool StartPython(const std::string& script, const std::vector<std::string>& args,
                   std::chrono::milliseconds ready_timeout = std::chrono::seconds(20),
                   const std::vector<std::string>& extra_env = {});

  // The words of the READY line: "READY port=1234 ca=/x" gives {"port":"1234","ca":"/x"}.
  const std::map<std::string, std::string>& Ready() const { return ready_; }
  int Port() const;  // Ready()["port"] as a number, 0 when absent

  // Reads the next stdout line, waiting at most `timeout`; false at the deadline or EOF.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);

  // Sends SIGTERM to the group, waits up to `grace`, then SIGKILL; returns the child's exit
  // status (or -1).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::map<std::string, std::string> ready_;
};

// Path of a file in the source tree: VERITALK_SOURCE_DIR + "/" + relative.
std::string SourcePath(const std::string& relative);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PYTHON_PROCESS_H_
