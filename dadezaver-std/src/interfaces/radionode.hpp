// The RadioNode interface: packets over a RadioNode LoRa modem on a serial port, KISS-framed.
// Every connection starts by detecting and configuring the device; the I/O task then queues
// outgoing packets with priority insertion, releases them with random jitter and a minimum
// spacing, honours the device's flow control, sends a heartbeat and reacts to status frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dadezaver-std/src/interfaces/interfaces.hpp"
#include "dadezaver-std/src/interfaces/serial_port.hpp"

namespace dadezaver_std::interfaces::radionode {

inline constexpr std::uint32_t HW_MTU = 508;
inline constexpr std::size_t SEND_QUEUE_LIMIT = 64;

struct RadioNodeError {
  enum class Kind { SerialError, NotDetected, FirmwareTooOld, ConfigMismatch };
  Kind kind = Kind::SerialError;
  std::string text;  // SerialError, ConfigMismatch
  std::uint8_t major = 0, minor = 0, min_major = 0, min_minor = 0;  // FirmwareTooOld
  std::string to_string() const;
  static RadioNodeError from_io(const IoError& e) { return {Kind::SerialError, e.to_string()}; }
};

struct RadioSettings {
  std::optional<std::uint16_t> st_alock;
  std::optional<std::uint16_t> lt_alock;
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t tx_power = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
};

struct DetectInfo {
  bool detected = false;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware;
  std::optional<std::uint8_t> platform;
  std::optional<std::uint8_t> mcu;
};

// The waits of detection, configuration and the I/O task; tests shorten them.
struct RadioNodeTimings {
  std::chrono::milliseconds settle{2000};
  std::chrono::milliseconds detect_window{200};
  std::chrono::milliseconds after_config{250};
  std::chrono::milliseconds confirm_window{2000};
  std::chrono::milliseconds after_confirm{300};
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds heartbeat{300000};
  std::chrono::milliseconds min_spacing{50};
};

using serial_port::Port;

boost::asio::awaitable<std::expected<std::pair<Port, DetectInfo>, RadioNodeError>> configure_radionode(
    std::string port, RadioSettings settings, RadioNodeTimings timings = {});

using FrameHandler = std::function<void(std::uint8_t command, const std::vector<std::uint8_t>& payload)>;
boost::asio::awaitable<std::expected<void, RadioNodeError>> read_frames_until_deadline(
    Port& port, std::chrono::steady_clock::time_point deadline, FrameHandler handler);

// The largest random delay before the first frame after an idle period, from the bit rate at
// coding rate 4/5; at least 500 ms.
std::uint64_t jitter_max_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor);

struct RadioNodeInterfaceConfig {
  std::string name;
  std::string port;
  InterfaceId id = 0;
  std::size_t channel_capacity = 64;
  std::optional<ReconnectSender> reconnect_notifier;
  std::optional<std::uint16_t> st_alock;
  std::optional<std::uint16_t> lt_alock;
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  bool flow_control = false;
  std::uint8_t tx_power = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  RadioNodeTimings timings;
};

std::expected<InterfaceHandle, IoError> spawn_radionode_interface(const boost::asio::any_io_executor& executor,
                                                                  RadioNodeInterfaceConfig config);

}  // namespace dadezaver_std::interfaces::radionode
