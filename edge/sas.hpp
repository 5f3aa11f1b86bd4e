// Short authentication strings: two people compare a few words or digits derived from both
// nodes' Ed25519 public keys to confirm that each holds the other's real key.
//
// Digest: SHA-256 over the 64 key bytes sorted one by one in ascending order, then the label
// "dadur-edge::peer-sas::v1" and one zero byte (89 bytes in all). Sorting the single bytes makes
// the digest independent of the argument order. Words: consecutive 11-bit groups of the digest,
// most significant bit first, indexing the BIP-39 English list. Digits: the digest's first 8
// bytes as a big-endian number modulo 10^digits, zero-padded on the left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dadur_edge::sas {

using PublicKey = std::array<std::uint8_t, 32>;

extern const std::array<std::string_view, 2048> WORDS;

class SasError {
 public:
  enum class Kind : std::uint8_t { WordCountOutOfRange, DigitCountOutOfRange, PeerNotFound };

  static SasError word_count_out_of_range(std::size_t count) { return SasError(Kind::WordCountOutOfRange, count, {}); }
  static SasError digit_count_out_of_range(std::size_t count) {
    return SasError(Kind::DigitCountOutOfRange, count, {});
  }
  static SasError peer_not_found(std::string key_id) { return SasError(Kind::PeerNotFound, 0, std::move(key_id)); }

  Kind kind() const { return kind_; }
  std::size_t count() const { return count_; }
  const std::string& key_id() const { return key_id_; }

  // "peer_sas words must be in 1..=23, got {}", "peer_sas_digits digits must be in 1..=19, got {}",
  // "peer key_id not found in federation directory: {key id in debug quotes}".
  std::string to_string() const;

  bool operator==(const SasError&) const = default;

 private:
  SasError(Kind kind, std::size_t count, std::string key_id) : kind_(kind), count_(count), key_id_(std::move(key_id)) {}
  Kind kind_;
  std::size_t count_;
  std::string key_id_;
};

std::array<std::uint8_t, 32> peer_sas_digest(const PublicKey& local_pubkey, const PublicKey& peer_pubkey);

// Exactly `count` words (1 to 23).
std::expected<std::vector<std::string>, SasError> peer_sas_words(const PublicKey& local_pubkey,
                                                                 const PublicKey& peer_pubkey, std::size_t count);

// Exactly `digits` decimal characters (1 to 19).
std::expected<std::string, SasError> peer_sas_digits(const PublicKey& local_pubkey, const PublicKey& peer_pubkey,
                                                     std::size_t digits);

}  // namespace dadur_edge::sas
