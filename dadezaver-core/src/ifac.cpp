#include "dadezaver-core/src/ifac.hpp"

#include <algorithm>

#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/crypto/hkdf_impl.hpp"

namespace dadezaver_core::ifac {

std::string_view to_string(IfacError e) {
  switch (e) {
    case IfacError::SizeTooSmall: return "SizeTooSmall";
    case IfacError::PacketTooShort: return "PacketTooShort";
    case IfacError::VerificationFailed: return "VerificationFailed";
    case IfacError::MissingIfacFlag: return "MissingIfacFlag";
    case IfacError::IdentityError: return "IdentityError";
    case IfacError::SizeTooLarge: return "SizeTooLarge";
  }
  return "IdentityError";
}

std::expected<IfacConfig, IfacError> IfacConfig::create(std::optional<dadur_base::ByteView> network_name,
                                                        std::optional<dadur_base::ByteView> passphrase,
                                                        std::size_t size, dadur_base::ByteView salt) {
  if (size == 0) return std::unexpected(IfacError::SizeTooSmall);
  if (size > MAX_IFAC_SIZE) return std::unexpected(IfacError::SizeTooLarge);
  dadur_base::Bytes origin;
  if (network_name) {
    auto h = crypto::hashes::sha256(*network_name);
    origin.insert(origin.end(), h.begin(), h.end());
  }
  if (passphrase) {
    auto h = crypto::hashes::sha256(*passphrase);
    origin.insert(origin.end(), h.begin(), h.end());
  }
  auto origin_hash = crypto::hashes::sha256(origin);
  dadur_base::SecretArray<64> key;
  crypto::hkdf_impl::hkdf_sha256(origin_hash, salt, {}, key.span());
  auto id = identity::Identity::from_private_key_bytes(key);
  if (!id) return std::unexpected(IfacError::IdentityError);
  return IfacConfig(std::move(*id), size, key);
}

std::expected<dadur_base::Bytes, IfacError> IfacConfig::apply_ifac(dadur_base::ByteView p) const {
  const std::size_t n = p.size();
  if (n <= 1) return std::unexpected(IfacError::PacketTooShort);
  auto sig = identity_.sign(p);
  if (!sig) return std::unexpected(IfacError::IdentityError);
  const auto tag = dadur_base::ByteView(*sig).last(size_);
  dadur_base::Bytes out(n + size_);
  crypto::hkdf_impl::hkdf_sha256(tag, key_, {}, out);  // keystream first, then XOR in place
  out[0] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(p[0] | 0x80) ^ out[0]) | 0x80);
  out[1] = static_cast<std::uint8_t>(p[1] ^ out[1]);
  std::copy(tag.begin(), tag.end(), out.begin() + 2);
  for (std::size_t i = 2; i < n; ++i) out[i + size_] ^= p[i];
  return out;
}

std::expected<dadur_base::Bytes, IfacError> IfacConfig::verify_ifac(dadur_base::ByteView f) const {
  const std::size_t m = f.size();
  if (m < size_ + 2) return std::unexpected(IfacError::PacketTooShort);
  if ((f[0] & 0x80) == 0) return std::unexpected(IfacError::MissingIfacFlag);
  const auto tag = f.subspan(2, size_);
  dadur_base::Bytes stream(m);
  crypto::hkdf_impl::hkdf_sha256(tag, key_, {}, stream);
  dadur_base::Bytes plain(m - size_);
  plain[0] = static_cast<std::uint8_t>((f[0] ^ stream[0]) & 0x7F);
  plain[1] = static_cast<std::uint8_t>(f[1] ^ stream[1]);
  for (std::size_t i = 2 + size_; i < m; ++i) plain[i - size_] = static_cast<std::uint8_t>(f[i] ^ stream[i]);
  auto sig = identity_.sign(plain);
  if (!sig) return std::unexpected(IfacError::IdentityError);
  if (!std::equal(tag.begin(), tag.end(), sig->end() - static_cast<std::ptrdiff_t>(size_)))
    return std::unexpected(IfacError::VerificationFailed);
  return plain;
}

}  // namespace dadezaver_core::ifac
