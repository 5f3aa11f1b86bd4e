#include "dadezaver-std/src/interfaces/serial_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

extern char** environ;

namespace dadezaver_std::interfaces::serial_port {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;

std::optional<speed_t> baud_constant(std::uint32_t speed) {
  switch (speed) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return std::nullopt;
  }
}

IoError errno_error(std::string context) { return IoError{std::error_code(errno, std::system_category()), std::move(context)}; }

}  // namespace

std::expected<Port, IoError> open_port(const boost::asio::any_io_executor& executor, const std::string& path,
                                       const PortSettings& settings) {
  const auto baud = baud_constant(settings.speed);
  if (!baud)
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                   fmt::format("unsupported speed {}", settings.speed)});
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error({}));
  auto fail = [&](const char* what) {
    auto e = errno_error(what);
    ::close(fd);
    return std::unexpected(e);
  };
  if (settings.exclusive && ::ioctl(fd, TIOCEXCL) != 0) return fail("TIOCEXCL");
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("tcgetattr");
  const tcflag_t hupcl = tio.c_cflag & HUPCL;  // keeps the DTR behaviour as it was
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CLOCAL | CREAD | hupcl;
  switch (settings.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  if (settings.parity != Parity::None) tio.c_cflag |= PARENB;
  if (settings.parity == Parity::Odd) tio.c_cflag |= PARODD;
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;  // with O_NONBLOCK an empty line gives EAGAIN, not a read of 0 bytes
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, *baud);
  ::cfsetospeed(&tio, *baud);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr");
  Port port(executor);
  boost::system::error_code ec;
  port.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(IoError{std::error_code(ec.value(), std::system_category()), {}});
  }
  return port;
}

awaitable<std::expected<void, IoError>> flush(Port& port) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int queued = 0;
    if (::ioctl(port.native_handle(), TIOCOUTQ, &queued) != 0) {
      if (errno == EBADF || errno == EIO) co_return std::unexpected(errno_error({}));
      co_return std::expected<void, IoError>{};
    }
    if (queued <= 0 || std::chrono::steady_clock::now() >= end) co_return std::expected<void, IoError>{};
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
}

awaitable<std::expected<void, IoError>> write_all(Port& port, dadur_base::ByteView data) {
  auto [ec, n] = co_await boost::asio::async_write(port, boost::asio::buffer(data.data(), data.size()), as_tuple(use_awaitable));
  if (!ec && n != data.size()) co_return std::unexpected(IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
  if (ec) co_return std::unexpected(IoError{std::error_code(ec.value(), std::system_category()), {}});
  co_return std::expected<void, IoError>{};
}

awaitable<ReadResult> read_with_timeout(Port& port, std::span<std::uint8_t> buffer,
                                        std::chrono::steady_clock::duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  timer.expires_after(timeout);
  auto reading = port.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), as_tuple(use_awaitable));
  auto waiting = timer.async_wait(as_tuple(use_awaitable));
  auto result = co_await (std::move(reading) || std::move(waiting));
  if (result.index() == 1) co_return ReadResult{ReadStatus::TimedOut, 0, {}};
  auto [ec, n] = std::get<0>(result);
  if (ec == boost::asio::error::eof || (!ec && n == 0)) co_return ReadResult{ReadStatus::Eof, 0, {}};
  if (ec) co_return ReadResult{ReadStatus::Error, 0, std::error_code(ec.value(), std::system_category())};
  co_return ReadResult{ReadStatus::Data, n, {}};
}

awaitable<void> run_and_wait(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::posix::stream_descriptor exit_watch(executor, pidfd);
    boost::asio::steady_timer timer(executor);
    timer.expires_after(limit);
    auto exited = exit_watch.async_wait(boost::asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
    auto waiting = timer.async_wait(as_tuple(use_awaitable));
    co_await (std::move(exited) || std::move(waiting));
  } else {
    // No pidfd: poll for the end.
    boost::asio::steady_timer timer(executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(as_tuple(use_awaitable));
    }
  }
  if (::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace dadezaver_std::interfaces::serial_port
