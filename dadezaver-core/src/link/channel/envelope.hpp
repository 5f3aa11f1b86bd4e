// A channel message on the wire: message type, sequence number, length, data (big-endian).
#pragma once

#include <cstdint>

#include "base/src/bytes.hpp"

namespace dadezaver_core::link::channel::envelope {

inline constexpr std::size_t ENVELOPE_HEADER_LEN = 6;

struct Envelope {
  dadur_base::Bytes data;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;

  // 6 + L bytes; the length field is L modulo 65536.
  dadur_base::Bytes pack() const;
  bool operator==(const Envelope&) const = default;
};

}  // namespace dadezaver_core::link::channel::envelope
