// NodeCode: a short checksummed text naming one node (its key id, its Ed25519 public key and two
// optional hints) that people copy, read aloud or scan.
//
//   payload = 0x01 | SHA-256(key id) | Ed25519 key (32) | len key id | len transport | len alias
//             | CRC-16/CCITT-FALSE of all before, big-endian
//   code    = "DADUR-V1-" + base32 (RFC 4648, no padding) of the payload in groups of four joined
//             by "-"; the QR form has no dashes after the prefix.
// Decoding forgives case, whitespace anywhere, dashes in the body and the undashed prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/src/bytes.hpp"

namespace dadur_server::nodecode {

inline constexpr std::string_view PREFIX = "DADUR-V1-";
inline constexpr std::uint8_t VERSION = 0x01;
inline constexpr std::size_t MAX_FIELD_BYTES = 255;
inline constexpr std::size_t MIN_PAYLOAD_BYTES = 70;

struct NodeCode {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> transport_hint;
  std::optional<std::string> alias_hint;

  bool operator==(const NodeCode&) const = default;
};

struct NodeCodeError {
  struct UnsupportedVersion {
    std::string text;
  };
  struct CrcMismatch {
    std::uint16_t declared;
    std::uint16_t computed;
  };
  struct Malformed {
    std::string text;
  };
  std::variant<UnsupportedVersion, CrcMismatch, Malformed> value;

  std::string to_string() const;
};

// CRC-16 with polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
std::uint16_t crc16(dadur_base::ByteView data);

std::expected<std::string, NodeCodeError> encode(const NodeCode& code);
std::expected<std::string, NodeCodeError> encode_qr(const NodeCode& code);
std::expected<std::string, NodeCodeError> encode_body(const NodeCode& code);
std::expected<dadur_base::Bytes, NodeCodeError> encode_hint(const std::optional<std::string>& hint);

std::expected<NodeCode, NodeCodeError> decode(std::string_view text);
// Reads the length-prefixed field at `pos` within bytes[0, end): its text and the next position.
std::expected<std::pair<std::string, std::size_t>, NodeCodeError> read_length_prefixed(dadur_base::ByteView bytes,
                                                                                       std::size_t end, std::size_t pos);

}  // namespace dadur_server::nodecode
