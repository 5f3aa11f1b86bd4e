// Two-layer sealing of real-time audio/video chunks. The inner layer (AES-256-GCM under the
// epoch's key) is end to end; the outer layer (AES-256-GCM under a link's transit key) protects
// one hop, so a relay can re-seal it per subscriber without seeing the media. Both nonces are
// derived, never sent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/src/secret.hpp"
#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_edge::transport::realtime_av {

inline constexpr std::size_t HEADER_LEN = 52;

// The 32-byte inner key of one epoch; wiped when dropped.
using EpochDek = dadur_base::SecretArray<32>;
using TransitKey = std::span<const std::uint8_t, 32>;
using StreamIdBytes = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

struct SealedAvChunk {
  std::vector<std::uint8_t> ciphertext;
  StreamIdBytes stream_id{};
  std::uint64_t epoch = 0;
  std::uint64_t chunk_seq = 0;
  std::uint8_t codec_id = 0;
  std::array<std::uint8_t, 3> layer{};

  // The 52-byte header followed by the ciphertext.
  std::vector<std::uint8_t> to_bytes() const;
  bool operator==(const SealedAvChunk&) const = default;
};

class RealtimeAvError {
 public:
  enum class Kind { InnerAead, OuterAead, WireTooShort };
  static RealtimeAvError inner(dadur_crypto::CryptoError e) { return RealtimeAvError(Kind::InnerAead, std::move(e)); }
  static RealtimeAvError outer(dadur_crypto::CryptoError e) { return RealtimeAvError(Kind::OuterAead, std::move(e)); }
  static RealtimeAvError wire_too_short(std::uint64_t got, std::uint64_t need) {
    RealtimeAvError r(Kind::WireTooShort, dadur_crypto::CryptoError::serialization_error(""));
    r.got_ = got;
    r.need_ = need;
    return r;
  }
  Kind kind() const { return kind_; }
  std::uint64_t got() const { return got_; }
  std::uint64_t need() const { return need_; }
  // "inner AEAD failed: {}", "outer AEAD failed: {}" (the AEAD error's debug form),
  // "sealed wire too short: got {} bytes, need at least {}".
  std::string to_string() const;

 private:
  RealtimeAvError(Kind k, dadur_crypto::CryptoError e) : kind_(k), aead_(std::move(e)) {}
  Kind kind_;
  dadur_crypto::CryptoError aead_;
  std::uint64_t got_ = 0;
  std::uint64_t need_ = 0;
};

Nonce derive_inner_nonce(const StreamIdBytes& stream_id, std::uint64_t epoch, std::uint64_t chunk_seq);
Nonce derive_outer_nonce(std::span<const std::uint8_t> link_id, std::uint64_t link_seq);

// The inner layer alone: the end-to-end ciphertext of a chunk.
std::expected<std::vector<std::uint8_t>, RealtimeAvError> seal_inner(std::span<const std::uint8_t> plaintext,
                                                                      const EpochDek& epoch_dek,
                                                                      const StreamIdBytes& stream_id, std::uint64_t epoch,
                                                                      std::uint64_t chunk_seq);
// The outer layer alone, over an inner ciphertext, as OuterAead on failure.
std::expected<std::vector<std::uint8_t>, RealtimeAvError> seal_outer(std::span<const std::uint8_t> inner_ciphertext,
                                                                      TransitKey transit_key,
                                                                      std::span<const std::uint8_t> link_id,
                                                                      std::uint64_t link_seq);

std::expected<SealedAvChunk, RealtimeAvError> seal_av_chunk(std::span<const std::uint8_t> plaintext, TransitKey transit_key,
                                                            std::span<const std::uint8_t> link_id, std::uint64_t link_seq,
                                                            const EpochDek& epoch_dek, const StreamIdBytes& stream_id,
                                                            std::uint64_t epoch, std::uint64_t chunk_seq,
                                                            std::uint8_t codec_id, std::array<std::uint8_t, 3> layer);

std::expected<dadur_base::SecretBytes, RealtimeAvError> open_av_chunk(const SealedAvChunk& chunk, TransitKey transit_key,
                                                                      std::span<const std::uint8_t> link_id,
                                                                      std::uint64_t link_seq, const EpochDek& epoch_dek);

std::expected<SealedAvChunk, RealtimeAvError> from_bytes(std::span<const std::uint8_t> wire);

}  // namespace dadur_edge::transport::realtime_av
