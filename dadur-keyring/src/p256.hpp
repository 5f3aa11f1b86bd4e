// ECDSA P-256 with SHA-256 and deterministic nonces (RFC 6979), SEC 1 encodings, and the
// P-256 Diffie-Hellman step, over OpenSSL's big numbers and curve arithmetic.
//
// A private key is its 32-byte big-endian scalar; a public key is the 65-byte uncompressed
// point 0x04 || X || Y.
#pragma once

#include <expected>
#include <string>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"

namespace dadur_keyring::p256 {

using dadur_base::Bytes;
using dadur_base::ByteView;
using dadur_base::SecretBytes;

inline constexpr std::size_t SCALAR_SIZE = 32;
inline constexpr std::size_t POINT_SIZE = 65;
inline constexpr std::size_t SIGNATURE_SIZE = 64;

// A uniformly random scalar in [1, n-1], drawn from the system's random source. The error
// text is the random source's.
std::expected<SecretBytes, std::string> generate_scalar();

// True when `scalar` is 32 bytes holding a value in [1, n-1].
bool is_valid_scalar(ByteView scalar);

// The uncompressed public point of a valid scalar. The error text says what went wrong.
std::expected<Bytes, std::string> public_key(ByteView scalar);

// True when `point` is a 65-byte uncompressed encoding of a point on the curve.
bool is_valid_point(ByteView point);

// ECDSA over SHA-256(message) with the RFC 6979 nonce: r || s, 32 bytes each, big-endian.
std::expected<Bytes, std::string> sign(ByteView scalar, ByteView message);

// Verifies an r || s signature over SHA-256(message). False for a signature that does not
// match or is out of range; an error for a malformed public key.
std::expected<bool, std::string> verify(ByteView point, ByteView message, ByteView signature);

// The X9.62 DER form (SEQUENCE of two INTEGERs) of an r || s signature.
Bytes to_der(ByteView signature);

// The shared x-coordinate of scalar * point (32 bytes).
std::expected<SecretBytes, std::string> diffie_hellman(ByteView scalar, ByteView point);

}  // namespace dadur_keyring::p256
