// Byte preimages of holonomic records and the check of their bound hybrid signatures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/src/bytes.hpp"
#include "dadur-verify-core/src/holonomic/holonomic.hpp"

namespace dadur_verify_core::holonomic::preimage {

using dadur_base::Bytes;
using dadur_base::ByteView;

// A growable byte buffer from which a signing preimage is built: a 16-byte domain tag, then
// big-endian integers, fixed-size values and length-prefixed items.
class Preimage {
 public:
  // Starts with `tag` padded with zero bytes to 16 (a longer tag is cut to 16).
  explicit Preimage(std::string_view tag);

  Preimage& u16(std::uint16_t v);
  Preimage& u32(std::uint32_t v);
  Preimage& u64(std::uint64_t v);
  Preimage& raw(ByteView bytes);

  // Appends the item's byte length as a 32-bit big-endian integer, then the item.
  static Preimage lp(Preimage buffer, ByteView item);
  static Preimage lp(Preimage buffer, std::string_view item) { return lp(std::move(buffer), dadur_base::as_bytes(item)); }

  const Bytes& bytes() const { return bytes_; }
  Bytes take() && { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// A bound hybrid signature as raw bytes: Ed25519 over the message, ML-DSA-65 (when present) over
// the message followed by the Ed25519 signature.
struct BoundSignatureBytes {
  ByteView ed25519;
  std::optional<ByteView> ml_dsa_65;
};

// In order: a key that is not 32 bytes is MalformedEdKey; an Ed25519 half that errs or does not
// verify is ClassicalInvalid; a missing ML-DSA-65 half, an empty ML-DSA-65 key or an ML-DSA-65
// half that errs or does not verify is PqcInvalid. A classical-only signature never passes.
std::expected<void, HolonomicError> verify_bound_hybrid(ByteView message, const BoundSignatureBytes& signature,
                                                        ByteView ed25519_public_key, ByteView ml_dsa_65_public_key);

}  // namespace dadur_verify_core::holonomic::preimage
