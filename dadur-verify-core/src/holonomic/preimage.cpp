#include "dadur-verify-core/src/holonomic/preimage.hpp"

#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-verify-core/src/bound_message.hpp"

namespace dadur_verify_core::holonomic {

std::string HolonomicError::to_string() const {
  switch (kind_) {
    case Kind::ClassicalInvalid: return "classical signature invalid";
    case Kind::PqcInvalid: return "post-quantum signature missing or invalid";
    case Kind::MalformedEdKey: return "malformed Ed25519 public key";
    case Kind::Refused: return "refused: " + reason_;
  }
  return {};
}

}  // namespace dadur_verify_core::holonomic

namespace dadur_verify_core::holonomic::preimage {

Preimage::Preimage(std::string_view tag) : bytes_(16, 0) {
  for (std::size_t i = 0; i < tag.size() && i < 16; ++i) bytes_[i] = static_cast<std::uint8_t>(tag[i]);
}

Preimage& Preimage::u16(std::uint16_t v) {
  bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(v));
  return *this;
}

Preimage& Preimage::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}

Preimage& Preimage::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}

Preimage& Preimage::raw(ByteView bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Preimage Preimage::lp(Preimage buffer, ByteView item) {
  buffer.u32(static_cast<std::uint32_t>(item.size()));
  buffer.raw(item);
  return buffer;
}

std::expected<void, HolonomicError> verify_bound_hybrid(ByteView message, const BoundSignatureBytes& signature,
                                                        ByteView ed25519_public_key, ByteView ml_dsa_65_public_key) {
  if (ed25519_public_key.size() != 32) return std::unexpected(HolonomicError::malformed_ed_key());
  auto classical = dadur_crypto::Ed25519Verifier().verify(ed25519_public_key, message, signature.ed25519);
  if (!classical || !*classical) return std::unexpected(HolonomicError::classical_invalid());
  if (!signature.ml_dsa_65 || ml_dsa_65_public_key.empty()) return std::unexpected(HolonomicError::pqc_invalid());
  auto pqc = dadur_crypto::MlDsa65Verifier().verify(ml_dsa_65_public_key, bound_message(message, signature.ed25519),
                                                    *signature.ml_dsa_65);
  if (!pqc || !*pqc) return std::unexpected(HolonomicError::pqc_invalid());
  return {};
}

}  // namespace dadur_verify_core::holonomic::preimage
