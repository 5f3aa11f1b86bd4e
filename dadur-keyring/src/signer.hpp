// HardwareSigner: the classical half of a node's or user's signing identity, one key under
// one alias.
//
// Operations that touch keys, files or tokens block the calling thread until they are done;
// none of them waits on the caller's runtime. The asynchronous runtime runs them on its
// blocking pool (for example `co_await` a blocking-pool task that calls `signer.sign(data)`),
// so this interface stays free of any runtime. Implementations are safe to use from several
// threads at once; every operation is const.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "dadur-keyring/src/error.hpp"
#include "dadur-keyring/src/types.hpp"

namespace dadur_keyring {

// The request passed to generate_key.
struct KeyGenParams {
  std::string alias;
  bool require_hardware = false;
};

class HardwareSigner {
 public:
  virtual ~HardwareSigner() = default;

  virtual ClassicalAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  // Public key bytes; the encoding is the implementation's.
  virtual std::expected<Bytes, KeyringError> public_key() const = 0;
  // Signature over `data`; the format is the implementation's.
  virtual std::expected<Bytes, KeyringError> sign(ByteView data) const = 0;
  virtual std::expected<PlatformAttestation, KeyringError> attestation() const = 0;
  // The nonce is not read: the result is exactly what attestation() gives.
  std::expected<PlatformAttestation, KeyringError> attestation_with_nonce(ByteView nonce) const;
  virtual std::expected<void, KeyringError> generate_key(const KeyGenParams& params) const = 0;
  virtual std::expected<bool, KeyringError> key_exists(std::string_view alias) const = 0;
  virtual std::expected<void, KeyringError> delete_key(std::string_view alias) const = 0;
  virtual std::string_view current_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

}  // namespace dadur_keyring
