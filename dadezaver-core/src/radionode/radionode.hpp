// The RadioNode host protocol without I/O: command frames the host sends to a RadioNode LoRa
// modem, the detect query, the check of radio settings, the 17-byte radio configuration frame of
// radio-equipped serial devices, and the LoRa airtime and bit rate estimates.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"

namespace dadezaver_core::radionode {

// Host to device.
inline constexpr std::uint8_t CMD_DATA = 0x00;
inline constexpr std::uint8_t CMD_FREQUENCY = 0x01;
inline constexpr std::uint8_t CMD_BANDWIDTH = 0x02;
inline constexpr std::uint8_t CMD_TXPOWER = 0x03;
inline constexpr std::uint8_t CMD_SF = 0x04;
inline constexpr std::uint8_t CMD_CR = 0x05;
inline constexpr std::uint8_t CMD_RADIO_STATE = 0x06;
inline constexpr std::uint8_t CMD_DETECT = 0x08;
inline constexpr std::uint8_t CMD_LEAVE = 0x0A;
inline constexpr std::uint8_t CMD_ST_ALOCK = 0x0B;
inline constexpr std::uint8_t CMD_LT_ALOCK = 0x0C;
inline constexpr std::uint8_t CMD_READY = 0x0F;
inline constexpr std::uint8_t CMD_STAT_PHYPRM = 0x26;
inline constexpr std::uint8_t CMD_STAT_CSMA = 0x28;
inline constexpr std::uint8_t CMD_PLATFORM = 0x48;
inline constexpr std::uint8_t CMD_MCU = 0x49;
inline constexpr std::uint8_t CMD_FW_VERSION = 0x50;
inline constexpr std::uint8_t CMD_RESET = 0x55;
inline constexpr std::uint8_t CMD_ERROR = 0x90;

inline constexpr std::uint8_t DETECT_REQ = 0x73;
inline constexpr std::uint8_t DETECT_RESP = 0x46;
inline constexpr std::uint8_t RESET_NOTICE = 0xF8;
inline constexpr std::uint8_t RADIO_STATE_OFF = 0x00;
inline constexpr std::uint8_t RADIO_STATE_ON = 0x01;

inline constexpr std::uint8_t ERROR_INITRADIO = 0x01;
inline constexpr std::uint8_t ERROR_TXFAILED = 0x02;
inline constexpr std::uint8_t ERROR_EEPROM_LOCKED = 0x03;
inline constexpr std::uint8_t ERROR_QUEUE_FULL = 0x04;
inline constexpr std::uint8_t ERROR_MEMORY_LOW = 0x05;
inline constexpr std::uint8_t ERROR_MODEM_TIMEOUT = 0x06;

inline constexpr std::uint32_t MAX_TX_POWER = 37;

using Bytes = std::vector<std::uint8_t>;

Bytes build_data_frame(dadur_base::ByteView payload);
Bytes build_set_frequency(std::uint32_t hz);
Bytes build_set_bandwidth(std::uint32_t hz);
Bytes build_set_txpower(std::uint8_t dbm);
Bytes build_set_sf(std::uint8_t sf);
Bytes build_set_cr(std::uint8_t cr);
Bytes build_set_radio_state(std::uint8_t state);
Bytes build_set_st_alock(std::uint16_t value);
Bytes build_set_lt_alock(std::uint16_t value);
Bytes build_leave();
Bytes build_detect_query();

enum class ConfigError {
  FrequencyOutOfRange,
  InvalidBandwidth,
  TxPowerOutOfRange,
  SpreadingFactorOutOfRange,
  CodingRateOutOfRange,
};

std::string to_string(ConfigError error);

// True for the ten LoRa bandwidths the settings accept.
bool is_valid_bandwidth(std::uint32_t bandwidth);

std::expected<void, ConfigError> validate_config(std::uint32_t frequency, std::uint32_t bandwidth, std::uint8_t tx_power,
                                                 std::uint8_t spreading_factor, std::uint8_t coding_rate);

// The record the radio configuration frame is built from.
struct RadioConfigFrameSettings {
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint16_t setting16 = 24;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::uint8_t tx_power = 0;
  bool csma_enabled = false;
  std::uint8_t setting8 = 0;
};

inline constexpr std::size_t RADIO_CONFIG_FRAME_LEN = 17;

// A4 A4, frequency, bandwidth, SF, CR, TX power, 16-bit setting, CSMA flag, one-byte setting.
Bytes build_radio_config_frame(const RadioConfigFrameSettings& settings);

// Time on air of one LoRa frame in whole milliseconds (8-symbol preamble, explicit header,
// CRC). Defined for a bandwidth other than 0 only; 0 gives 0 rather than dividing by it.
std::uint64_t airtime_ms(std::uint32_t payload_len, std::uint32_t bandwidth, std::uint8_t spreading_factor,
                         std::uint8_t coding_rate);

// LoRa bit rate in bits per second; 0 for settings outside its domain.
std::uint32_t bitrate_bps(std::uint32_t bandwidth, std::uint8_t spreading_factor, std::uint8_t coding_rate);

}  // namespace dadezaver_core::radionode
