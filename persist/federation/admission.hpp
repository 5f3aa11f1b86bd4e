// Admission checks that a directory write runs before it touches the database.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "persist/federation/error.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::federation::admission {

// Succeeds exactly for "phone", "laptop", "server", "embedded", "agent" and "service" (byte for
// byte); anything else, the empty text included, is DeviceClassRejected with a copy of the text.
std::expected<void, Error> check_device_class(std::string_view device_class);

// One encryption key: standard base64 ("=" padding required, unused low bits zero) of exactly
// `expected_len` bytes. InvalidArgument "encryption_pubkeys.{label} not valid base64: {}" or
// "encryption_pubkeys.{label} must be {expected} raw bytes, got {decoded}".
std::expected<void, Error> check_encryption_pubkey(std::string_view label, std::string_view key_base64,
                                                   std::size_t expected_len);

inline constexpr std::size_t X25519_PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t ML_KEM_768_PUBLIC_KEY_LEN = 1184;

// Both keys of an occurrence: X25519 (32 bytes) first, then ML-KEM-768 (1184 bytes); the first
// failure is returned.
std::expected<void, Error> check_encryption_pubkeys(const types::EncryptionPubkeys& keys);

// The rules a trust grant must meet before it is written, in this order: a non-empty key, a
// non-empty granter, no self-trust, registry grants with a non-empty domain list, direct grants
// without one. Failures are InvalidArgument with the rule's text.
std::expected<void, Error> validate_trust_grant(const types::TrustGrant& grant);

}  // namespace dadur_persist::federation::admission
