#include "edge/transport/realtime_av.hpp"

#include <fmt/format.h>

#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_edge::transport::realtime_av {

namespace {

void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

std::uint64_t get_be64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

constexpr std::string_view INNER_LABEL = "DADUR-AV-INNER-V1";
constexpr std::string_view OUTER_LABEL = "DADUR-AV-OUTER-V1";

}  // namespace

std::string RealtimeAvError::to_string() const {
  switch (kind_) {
    case Kind::InnerAead: return fmt::format("inner AEAD failed: {}", aead_.debug_string());
    case Kind::OuterAead: return fmt::format("outer AEAD failed: {}", aead_.debug_string());
    case Kind::WireTooShort: return fmt::format("sealed wire too short: got {} bytes, need at least {}", got_, need_);
  }
  return {};
}

Nonce derive_inner_nonce(const StreamIdBytes& stream_id, std::uint64_t epoch, std::uint64_t chunk_seq) {
  std::uint8_t nums[16];
  put_be64(nums, epoch);
  put_be64(nums + 8, chunk_seq);
  dadur_crypto::Sha256 h;
  h.update(dadur_base::as_bytes(INNER_LABEL)).update(stream_id).update(nums);
  const auto d = h.finish();
  Nonce n{};
  std::copy(d.begin(), d.begin() + 12, n.begin());
  return n;
}

Nonce derive_outer_nonce(std::span<const std::uint8_t> link_id, std::uint64_t link_seq) {
  std::uint8_t seq[8];
  put_be64(seq, link_seq);
  dadur_crypto::Sha256 h;
  h.update(dadur_base::as_bytes(OUTER_LABEL)).update(link_id).update(seq);
  const auto d = h.finish();
  Nonce n{};
  std::copy(d.begin(), d.begin() + 12, n.begin());
  return n;
}

std::vector<std::uint8_t> SealedAvChunk::to_bytes() const {
  std::vector<std::uint8_t> out(HEADER_LEN + ciphertext.size());
  std::copy(stream_id.begin(), stream_id.end(), out.begin());
  put_be64(out.data() + 32, epoch);
  put_be64(out.data() + 40, chunk_seq);
  out[48] = codec_id;
  out[49] = layer[0];
  out[50] = layer[1];
  out[51] = layer[2];
  std::copy(ciphertext.begin(), ciphertext.end(), out.begin() + HEADER_LEN);
  return out;
}

std::expected<SealedAvChunk, RealtimeAvError> from_bytes(std::span<const std::uint8_t> wire) {
  if (wire.size() < HEADER_LEN) return std::unexpected(RealtimeAvError::wire_too_short(wire.size(), HEADER_LEN));
  SealedAvChunk c;
  std::copy(wire.begin(), wire.begin() + 32, c.stream_id.begin());
  c.epoch = get_be64(wire.data() + 32);
  c.chunk_seq = get_be64(wire.data() + 40);
  c.codec_id = wire[48];
  c.layer = {wire[49], wire[50], wire[51]};
  c.ciphertext.assign(wire.begin() + HEADER_LEN, wire.end());
  return c;
}

std::expected<std::vector<std::uint8_t>, RealtimeAvError> seal_inner(std::span<const std::uint8_t> plaintext,
                                                                      const EpochDek& epoch_dek,
                                                                      const StreamIdBytes& stream_id, std::uint64_t epoch,
                                                                      std::uint64_t chunk_seq) {
  const auto nonce = derive_inner_nonce(stream_id, epoch, chunk_seq);
  auto sealed = dadur_crypto::aes_gcm::encrypt(epoch_dek.span(), nonce, plaintext);
  if (!sealed) return std::unexpected(RealtimeAvError::inner(sealed.error()));
  return std::move(*sealed);
}

std::expected<std::vector<std::uint8_t>, RealtimeAvError> seal_outer(std::span<const std::uint8_t> inner_ciphertext,
                                                                      TransitKey transit_key,
                                                                      std::span<const std::uint8_t> link_id,
                                                                      std::uint64_t link_seq) {
  const auto nonce = derive_outer_nonce(link_id, link_seq);
  auto sealed = dadur_crypto::aes_gcm::encrypt(transit_key, nonce, inner_ciphertext);
  if (!sealed) return std::unexpected(RealtimeAvError::outer(sealed.error()));
  return std::move(*sealed);
}

std::expected<SealedAvChunk, RealtimeAvError> seal_av_chunk(std::span<const std::uint8_t> plaintext, TransitKey transit_key,
                                                            std::span<const std::uint8_t> link_id, std::uint64_t link_seq,
                                                            const EpochDek& epoch_dek, const StreamIdBytes& stream_id,
                                                            std::uint64_t epoch, std::uint64_t chunk_seq,
                                                            std::uint8_t codec_id, std::array<std::uint8_t, 3> layer) {
  auto inner = seal_inner(plaintext, epoch_dek, stream_id, epoch, chunk_seq);
  if (!inner) return std::unexpected(inner.error());
  auto outer = seal_outer(*inner, transit_key, link_id, link_seq);
  if (!outer) return std::unexpected(outer.error());
  SealedAvChunk c;
  c.ciphertext = std::move(*outer);
  c.stream_id = stream_id;
  c.epoch = epoch;
  c.chunk_seq = chunk_seq;
  c.codec_id = codec_id;
  c.layer = layer;
  return c;
}

std::expected<dadur_base::SecretBytes, RealtimeAvError> open_av_chunk(const SealedAvChunk& chunk, TransitKey transit_key,
                                                                      std::span<const std::uint8_t> link_id,
                                                                      std::uint64_t link_seq, const EpochDek& epoch_dek) {
  const auto outer_nonce = derive_outer_nonce(link_id, link_seq);
  auto inner = dadur_crypto::aes_gcm::decrypt(transit_key, outer_nonce, chunk.ciphertext);
  if (!inner) return std::unexpected(RealtimeAvError::outer(inner.error()));
  const auto inner_nonce = derive_inner_nonce(chunk.stream_id, chunk.epoch, chunk.chunk_seq);
  auto plain = dadur_crypto::aes_gcm::decrypt(epoch_dek.span(), inner_nonce, inner->span());
  if (!plain) return std::unexpected(RealtimeAvError::inner(plain.error()));
  return std::move(*plain);
}

}  // namespace dadur_edge::transport::realtime_av
