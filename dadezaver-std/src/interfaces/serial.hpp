// The serial interface: HDLC-framed packets over a serial port, reopened every few seconds
// whenever it is lost. With radio settings, the device is a LoRa radio board that takes its
// radio parameters in one configuration frame after every open and acknowledges it; the same
// settings give the interface an airtime credit that paces the driver's sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::interfaces::serial {

inline constexpr std::uint32_t HW_MTU = 564;

enum class Parity { None, Odd, Even };
enum class StopBits { One, Two };
enum class DataBits { Five, Six, Seven, Eight };

// "even"/"e" and "odd"/"o" in any letter case; everything else is no parity.
Parity parse_parity(std::string_view text);

struct SerialRadioSettings {
  std::uint64_t frequency = 0;
  std::uint32_t bandwidth = 125000;
  std::uint16_t setting16 = 24;
  std::uint8_t spreading_factor = 7;
  std::uint8_t coding_rate = 5;
  std::int8_t tx_power = 17;
  bool csma_enabled = true;
};

// The waits of the interface; tests shorten them, the defaults are the real ones.
struct SerialTimings {
  std::chrono::milliseconds reopen_delay{5000};
  std::chrono::milliseconds ack_timeout{2000};
  std::chrono::milliseconds partial_frame_timeout{100};
};

struct SerialInterfaceConfig {
  std::string name;
  std::string port;
  std::optional<SerialRadioSettings> radio;
  InterfaceId id = 0;
  std::size_t channel_capacity = 64;
  std::optional<ReconnectSender> reconnect_notifier;
  std::uint32_t speed = 9600;
  StopBits stop_bits = StopBits::One;
  Parity parity = Parity::None;
  DataBits data_bits = DataBits::Eight;
  SerialTimings timings;
};

// Gives the handle at once; the port is opened by the interface's task. A capacity of 0, and
// radio settings with bandwidth 0 or a spreading factor outside 5-12 (no airtime is defined for
// them), are refused before anything starts.
std::expected<InterfaceHandle, IoError> spawn_serial_interface(const boost::asio::any_io_executor& executor,
                                                               SerialInterfaceConfig config);

}  // namespace dadezaver_std::interfaces::serial
