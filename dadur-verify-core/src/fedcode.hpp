// Key identifiers and federation codes.
//
// A key identifier names a signer: a slug of the key's name, "-", and a fingerprint (the first
// ten characters of the lowercase unpadded base32 of the key's SHA-256).
//
// A federation code carries one identity (key identifier, Ed25519 public key, kind and up to
// three hints) as short, checksummed, case-insensitive text that a person can copy or read
// aloud: "DADUR-V2-" and the unpadded base32 of a binary payload in groups of four characters.
// Payload (version 2): 0x02, kind + 1, SHA-256(key_id), the 32 key bytes, key_id (length byte +
// UTF-8), hint1, hint2, hint3 (each 0x00 when absent, else length byte + UTF-8), and the
// CRC-16/CCITT-FALSE of all preceding bytes, big-endian. Version 1 payloads (no kind byte, no
// hint3, kind 2) are still read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"

namespace dadur_verify_core::fedcode {

class FedCodeError {
 public:
  enum class Kind : std::uint8_t { UnsupportedVersion, Malformed, ChecksumMismatch };

  static FedCodeError unsupported_version(std::string message) { return {Kind::UnsupportedVersion, std::move(message), 0, 0}; }
  static FedCodeError malformed(std::string message) { return {Kind::Malformed, std::move(message), 0, 0}; }
  static FedCodeError checksum_mismatch(std::uint16_t declared, std::uint16_t computed) {
    return {Kind::ChecksumMismatch, {}, declared, computed};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::uint16_t declared() const { return declared_; }
  std::uint16_t computed() const { return computed_; }

  // "unsupported fedcode version: {}", "malformed fedcode: {}",
  // "fedcode checksum mismatch: declared 0x{:04x}, computed 0x{:04x}".
  std::string to_string() const;

  bool operator==(const FedCodeError&) const = default;

 private:
  FedCodeError(Kind kind, std::string message, std::uint16_t declared, std::uint16_t computed)
      : kind_(kind), message_(std::move(message)), declared_(declared), computed_(computed) {}

  Kind kind_;
  std::string message_;
  std::uint16_t declared_;
  std::uint16_t computed_;
};

// The decoded content of a federation code. Kinds used here: 0 a user (any other identity),
// 1 an agent, 2 a node; 3 and 4 are valid without further meaning. An empty hint and an absent
// one encode alike (as absent).
struct FedCode {
  std::string key_id;         // at most 255 bytes
  std::string pubkey_base64;  // the 32-byte Ed25519 public key, standard base64
  std::optional<std::string> hint1;
  std::optional<std::string> hint2;
  std::optional<std::string> hint3;
  std::uint8_t kind = 0;      // 0..4

  bool operator==(const FedCode&) const = default;
};

inline constexpr std::string_view PREFIX_V2 = "DADUR-V2-";
inline constexpr std::string_view PREFIX_V1 = "DADUR-V1-";

// "<slug>-<fingerprint>", or "id-<fingerprint>" when the name has no ASCII letter or digit.
// The slug is the name lowercased (Unicode rules) with each run of characters other than ASCII
// letters and digits turned into one "-", and dashes trimmed from both ends. Never fails.
std::string derive_key_id(std::string_view name, dadur_base::ByteView public_key);

// Unpadded upper-case RFC 4648 base32 (the last character carries the remaining bits high).
std::string b32_no_pad_encode(dadur_base::ByteView data);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
std::uint16_t crc16_ccitt_false(dadur_base::ByteView data);

// Always version 2. Fails on a key_id or hint of 256 bytes or more, and on a public key that is
// not canonical standard base64 of exactly 32 bytes.
std::expected<std::string, FedCodeError> encode(const FedCode& code);

// Reads either version: white space anywhere is dropped, letters are taken in either case, the
// prefix may be written without its dashes and the group dashes may be left out.
std::expected<FedCode, FedCodeError> decode(std::string_view text);

}  // namespace dadur_verify_core::fedcode
