// The four signature interfaces behind a hybrid signature: a classical scheme (Ed25519) and a
// post-quantum scheme (ML-DSA-65), each with a signer and a verifier.
//
// Verifiers answer true (valid), false (a well-formed signature that does not verify) or a
// CryptoError (malformed input: a key or signature of the wrong length or encoding).
#pragma once

#include <expected>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_crypto {

class ClassicalSigner {
 public:
  virtual ~ClassicalSigner() = default;
  // The raw public key.
  virtual std::expected<Bytes, CryptoError> public_key() const = 0;
  // The raw signature over `message`.
  virtual std::expected<Bytes, CryptoError> sign(ByteView message) const = 0;
};

class ClassicalVerifier {
 public:
  virtual ~ClassicalVerifier() = default;
  virtual std::expected<bool, CryptoError> verify(ByteView public_key, ByteView message, ByteView signature) const = 0;
};

class PqcSigner {
 public:
  virtual ~PqcSigner() = default;
  virtual std::expected<Bytes, CryptoError> public_key() const = 0;
  virtual std::expected<Bytes, CryptoError> sign(ByteView message) const = 0;
};

class PqcVerifier {
 public:
  virtual ~PqcVerifier() = default;
  virtual std::expected<bool, CryptoError> verify(ByteView public_key, ByteView message, ByteView signature) const = 0;
};

}  // namespace dadur_crypto
