// Interface access codes: frames on a protected interface carry a tag cut from a signature
// over the packet, and everything but the tag is masked with a keystream derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/secret_array.hpp"
#include "dadezaver-core/src/identity.hpp"

namespace dadezaver_core::ifac {

// The HKDF salt of the key derivation: SHA-256 of the ASCII text "dadezaver-ifac-salt". Nodes
// talk over an access-coded interface only when they use the same salt.
inline constexpr std::array<std::uint8_t, 32> DEFAULT_IFAC_SALT = {
    0x41, 0xea, 0xee, 0x4f, 0xb3, 0x92, 0xb2, 0x79, 0x16, 0xd9, 0x6a, 0xcf, 0xda, 0x43, 0x79, 0x1d,
    0xa5, 0xf2, 0x89, 0x17, 0x6e, 0x83, 0x75, 0x1c, 0x7d, 0xb1, 0xe9, 0x68, 0x09, 0x24, 0x87, 0x5b};

inline constexpr std::size_t MAX_IFAC_SIZE = 64;

enum class IfacError : std::uint8_t {
  SizeTooSmall,
  PacketTooShort,
  VerificationFailed,
  MissingIfacFlag,
  IdentityError,
  SizeTooLarge,
};
// The variant name.
std::string_view to_string(IfacError e);

class IfacConfig {
 public:
  // Size 1 to 64; the salt is a node setting (DEFAULT_IFAC_SALT unless configured).
  static std::expected<IfacConfig, IfacError> create(std::optional<dadur_base::ByteView> network_name,
                                                     std::optional<dadur_base::ByteView> passphrase, std::size_t size,
                                                     dadur_base::ByteView salt = DEFAULT_IFAC_SALT);

  std::expected<dadur_base::Bytes, IfacError> apply_ifac(dadur_base::ByteView packet) const;
  std::expected<dadur_base::Bytes, IfacError> verify_ifac(dadur_base::ByteView frame) const;

  std::size_t size() const { return size_; }
  const dadur_base::SecretArray<64>& key() const { return key_; }
  const identity::Identity& identity() const { return identity_; }

 private:
  IfacConfig(identity::Identity id, std::size_t size, const dadur_base::SecretArray<64>& key)
      : identity_(std::move(id)), size_(size), key_(key) {}
  identity::Identity identity_;
  std::size_t size_;
  dadur_base::SecretArray<64> key_;
};

}  // namespace dadezaver_core::ifac
