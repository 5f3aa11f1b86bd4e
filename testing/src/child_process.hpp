// A child process the test starts, reads and kills at a moment of its choosing (crash tests).
// Its standard output is collected through a pipe; standard error goes to the test's own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dadur_testing {

class ChildProcess {
 public:
  // Starts `argv` (no shell). Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` (default SIGKILL) unless the child has been reaped.
  void kill(int signal = 9);
  // Waits for the child to end; its exit code, or 128 + the signal that ended it.
  int wait();
  // True once the child has ended (reaping it).
  bool finished();
  // Everything read from the child's output so far (reads what is available without waiting).
  const std::string& output();
  // The complete lines read so far (a last line without its newline is left out).
  std::vector<std::string> lines();

 private:
  void drain(bool until_eof);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_;
};

}  // namespace dadur_testing
