#include "base/src/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace dadur_base::child_process {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_both() {
    close_end(0);
    close_end(1);
  }
};

}  // namespace

std::expected<Exit, std::error_code> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Pipe in, out, err;
  if (options.input && !in.open()) return std::unexpected(last_error());
  if (options.out == Stream::Capture && !out.open()) return std::unexpected(last_error());
  if (options.err == Stream::Capture && !err.open()) return std::unexpected(last_error());

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (options.input) ::posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  if (options.out == Stream::Capture) ::posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  if (options.err == Stream::Capture) ::posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(std::error_code(spawned, std::generic_category()));
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  // A child that closes its input early must not end this process with SIGPIPE: the signal is
  // held back on this thread while feeding, and a pending one is taken before it is released.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const bool masked = options.input && ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0;

  Exit exit;
  std::size_t written = 0;
  std::array<char, 4096> buffer{};
  // Feeds the input and drains the captured streams together, so neither side can stall.
  while (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(in.fd[1], POLLOUT);
    add(out.fd[0], POLLIN);
    add(err.fd[0], POLLIN);
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == in.fd[1]) {
        const std::string& text = *options.input;
        // A child that closed its input end makes the write fail (EPIPE): stop feeding it.
        const ssize_t w = written < text.size() ? ::write(fd, text.data() + written, text.size() - written) : 0;
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0 || written >= text.size()) in.close_end(1);
        continue;
      }
      const ssize_t r = ::read(fd, buffer.data(), buffer.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        (fd == out.fd[0] ? out : err).close_end(0);
        continue;
      }
      (fd == out.fd[0] ? exit.out : exit.err).append(buffer.data(), static_cast<std::size_t>(r));
    }
  }
  if (masked) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

std::string status_text(const Exit& exit) {
  return exit.code ? "Some(" + std::to_string(*exit.code) + ")" : std::string("None");
}

}  // namespace dadur_base::child_process
