#include "dadezaver-core/src/radionode/radionode.hpp"

#include <algorithm>
#include <array>

#include "dadezaver-core/src/framing/kiss.hpp"

namespace dadezaver_core::radionode {

namespace {

Bytes framed(std::uint8_t command, dadur_base::ByteView payload) {
  Bytes out;
  framing::kiss::frame(command, payload, out);
  return out;
}

Bytes framed_u32(std::uint8_t command, std::uint32_t v) {
  const std::array<std::uint8_t, 4> be{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return framed(command, be);
}

Bytes framed_u16(std::uint8_t command, std::uint16_t v) {
  const std::array<std::uint8_t, 2> be{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return framed(command, be);
}

Bytes framed_u8(std::uint8_t command, std::uint8_t v) {
  const std::array<std::uint8_t, 1> one{v};
  return framed(command, one);
}

constexpr std::array<std::uint32_t, 10> BANDWIDTHS{7800,  10400, 15600,  20800,  31250,
                                                    41700, 62500, 125000, 250000, 500000};

}  // namespace

Bytes build_data_frame(dadur_base::ByteView payload) { return framed(CMD_DATA, payload); }
Bytes build_set_frequency(std::uint32_t hz) { return framed_u32(CMD_FREQUENCY, hz); }
Bytes build_set_bandwidth(std::uint32_t hz) { return framed_u32(CMD_BANDWIDTH, hz); }
Bytes build_set_txpower(std::uint8_t dbm) { return framed_u8(CMD_TXPOWER, dbm); }
Bytes build_set_sf(std::uint8_t sf) { return framed_u8(CMD_SF, sf); }
Bytes build_set_cr(std::uint8_t cr) { return framed_u8(CMD_CR, cr); }
Bytes build_set_radio_state(std::uint8_t state) { return framed_u8(CMD_RADIO_STATE, state); }
Bytes build_set_st_alock(std::uint16_t value) { return framed_u16(CMD_ST_ALOCK, value); }
Bytes build_set_lt_alock(std::uint16_t value) { return framed_u16(CMD_LT_ALOCK, value); }
Bytes build_leave() { return Bytes{0xC0, CMD_LEAVE, 0xFF, 0xC0}; }

Bytes build_detect_query() {
  return Bytes{0xC0, CMD_DETECT, DETECT_REQ, 0xC0, CMD_FW_VERSION, 0x00, 0xC0,
               CMD_PLATFORM, 0x00, 0xC0, CMD_MCU, 0x00, 0xC0};
}

std::string to_string(ConfigError error) {
  switch (error) {
    case ConfigError::FrequencyOutOfRange:
      return "frequency out of range (137 MHz - 3 GHz)";
    case ConfigError::InvalidBandwidth:
      return "invalid bandwidth";
    case ConfigError::TxPowerOutOfRange:
      return "TX power out of range (0-" + std::to_string(MAX_TX_POWER) + " dBm)";
    case ConfigError::SpreadingFactorOutOfRange:
      return "spreading factor out of range (5-12)";
    case ConfigError::CodingRateOutOfRange:
      return "coding rate out of range (5-8)";
  }
  return "unknown configuration error";
}

bool is_valid_bandwidth(std::uint32_t bandwidth) {
  return std::find(BANDWIDTHS.begin(), BANDWIDTHS.end(), bandwidth) != BANDWIDTHS.end();
}

std::expected<void, ConfigError> validate_config(std::uint32_t frequency, std::uint32_t bandwidth, std::uint8_t tx_power,
                                                 std::uint8_t spreading_factor, std::uint8_t coding_rate) {
  if (frequency < 137'000'000u || frequency > 3'000'000'000u) return std::unexpected(ConfigError::FrequencyOutOfRange);
  if (!is_valid_bandwidth(bandwidth)) return std::unexpected(ConfigError::InvalidBandwidth);
  if (tx_power > MAX_TX_POWER) return std::unexpected(ConfigError::TxPowerOutOfRange);
  if (spreading_factor < 5 || spreading_factor > 12) return std::unexpected(ConfigError::SpreadingFactorOutOfRange);
  if (coding_rate < 5 || coding_rate > 8) return std::unexpected(ConfigError::CodingRateOutOfRange);
  return {};
}

Bytes build_radio_config_frame(const RadioConfigFrameSettings& s) {
  Bytes out;
  out.reserve(RADIO_CONFIG_FRAME_LEN);
  out.push_back(0xA4);
  out.push_back(0xA4);
  for (const std::uint32_t v : {s.frequency, s.bandwidth}) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  out.push_back(s.spreading_factor);
  out.push_back(s.coding_rate);
  out.push_back(s.tx_power);
  out.push_back(static_cast<std::uint8_t>(s.setting16 >> 8));
  out.push_back(static_cast<std::uint8_t>(s.setting16));
  out.push_back(s.csma_enabled ? 0x01 : 0x00);
  out.push_back(s.setting8);
  return out;
}

std::uint64_t airtime_ms(std::uint32_t payload_len, std::uint32_t bandwidth, std::uint8_t spreading_factor,
                         std::uint8_t coding_rate) {
  if (bandwidth == 0) return 0;
  const std::int64_t sf = spreading_factor;
  const std::int64_t de = sf >= 11 ? 1 : 0;
  const std::int64_t d = sf - 2 * de;
  const std::int64_t n = 8 * static_cast<std::int64_t>(payload_len) - 4 * sf + 44;
  const std::int64_t cr = std::max<std::int64_t>(coding_rate, 5);
  std::int64_t symbols = 8;
  if (n > 0 && d > 0) symbols = 8 + ((n + 4 * d - 1) / (4 * d)) * cr;
  // SF above 63 would shift past the word; such settings never pass validate_config.
  const std::uint64_t t = spreading_factor < 64 ? (1'000'000ull << spreading_factor) / bandwidth : 0;
  const std::uint64_t p = 49 * t / 4;
  const std::uint64_t total = static_cast<std::uint64_t>(symbols) * t + p;
  return (total + 999) / 1000;
}

std::uint32_t bitrate_bps(std::uint32_t bandwidth, std::uint8_t spreading_factor, std::uint8_t coding_rate) {
  if (spreading_factor < 1 || spreading_factor > 63 || bandwidth == 0 || coding_rate == 0) return 0;
  const unsigned __int128 num = static_cast<unsigned __int128>(4) * spreading_factor * bandwidth;
  const unsigned __int128 den = static_cast<unsigned __int128>(coding_rate) << spreading_factor;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(num / den));
}

}  // namespace dadezaver_core::radionode
