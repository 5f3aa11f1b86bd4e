// Serial ports for the serial and RadioNode interfaces: termios settings on a non-blocking
// descriptor handed to Asio, exclusive use, a flush that waits for the output queue without
// blocking the thread, reads with a deadline, and "stty" run as a child process whose end is
// awaited. Private to this component's sources (pulls in Asio).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::interfaces::serial_port {

enum class Parity { None, Odd, Even };

struct PortSettings {
  std::uint32_t speed = 9600;
  std::uint8_t data_bits = 8;  // 5 to 8
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;  // 1 or 2
  bool exclusive = true;
};

using Port = boost::asio::posix::stream_descriptor;

// Opens the port raw with the settings and no flow control; the DTR line is left as it is.
std::expected<Port, IoError> open_port(const boost::asio::any_io_executor& executor, const std::string& path,
                                       const PortSettings& settings);

// Waits until the output queue of the port has drained (bounded; a port that cannot report its
// queue counts as drained).
boost::asio::awaitable<std::expected<void, IoError>> flush(Port& port);

// Writes all bytes.
boost::asio::awaitable<std::expected<void, IoError>> write_all(Port& port, dadur_base::ByteView data);

enum class ReadStatus { Data, TimedOut, Eof, Error };
struct ReadResult {
  ReadStatus status = ReadStatus::Error;
  std::size_t n = 0;
  std::error_code error;
};
// One read of at most `buffer.size()` bytes, bounded by `timeout`.
boost::asio::awaitable<ReadResult> read_with_timeout(Port& port, std::span<std::uint8_t> buffer,
                                                     std::chrono::steady_clock::duration timeout);

// Runs `argv` (no shell) and waits for its end without blocking the thread; the outcome is
// ignored by the callers, so it is not reported. A child still running after `limit` is killed.
boost::asio::awaitable<void> run_and_wait(std::vector<std::string> argv, std::chrono::milliseconds limit);

}  // namespace dadezaver_std::interfaces::serial_port
