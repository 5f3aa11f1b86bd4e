#include "testing/src/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace dadur_testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  out_fd_ = out_pipe[0];
  fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(SIGKILL);
    wait();
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

void ChildProcess::drain(bool until_eof) {
  if (out_fd_ < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      close(out_fd_);
      out_fd_ = -1;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && until_eof) {
      pollfd p{out_fd_, POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    return;
  }
}

int ChildProcess::wait() {
  if (!reaped_) {
    drain(false);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // The child is gone: whatever it wrote is in the pipe unless a grandchild holds it open.
  if (out_fd_ >= 0) drain(true);
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

bool ChildProcess::finished() {
  if (reaped_) return true;
  drain(false);
  const pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    drain(true);
  }
  return reaped_;
}

const std::string& ChildProcess::output() {
  drain(false);
  return out_;
}

std::vector<std::string> ChildProcess::lines() {
  drain(false);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = out_.find('\n'); nl != std::string::npos; nl = out_.find('\n', start)) {
    out.push_back(out_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace dadur_testing
