#include "edge/sas.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_edge::sas {

namespace {
constexpr std::string_view LABEL = "dadur-edge::peer-sas::v1";
}

std::string SasError::to_string() const {
  switch (kind_) {
    case Kind::WordCountOutOfRange: return fmt::format("peer_sas words must be in 1..=23, got {}", count_);
    case Kind::DigitCountOutOfRange: return fmt::format("peer_sas_digits digits must be in 1..=19, got {}", count_);
    case Kind::PeerNotFound: return "peer key_id not found in federation directory: " + dadur_base::debug_quote(key_id_);
  }
  return {};
}

std::array<std::uint8_t, 32> peer_sas_digest(const PublicKey& local_pubkey, const PublicKey& peer_pubkey) {
  std::array<std::uint8_t, 89> message{};
  std::copy(local_pubkey.begin(), local_pubkey.end(), message.begin());
  std::copy(peer_pubkey.begin(), peer_pubkey.end(), message.begin() + 32);
  std::sort(message.begin(), message.begin() + 64);
  std::copy(LABEL.begin(), LABEL.end(), message.begin() + 64);
  message[88] = 0;
  return dadur_crypto::sha256(message);
}

std::expected<std::vector<std::string>, SasError> peer_sas_words(const PublicKey& local_pubkey,
                                                                 const PublicKey& peer_pubkey, std::size_t count) {
  if (count == 0 || count > 23) return std::unexpected(SasError::word_count_out_of_range(count));
  auto digest = peer_sas_digest(local_pubkey, peer_pubkey);
  std::vector<std::string> words;
  words.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t index = 0;
    for (std::size_t bit = 11 * i; bit < 11 * i + 11; ++bit) {
      index = (index << 1) | ((digest[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    words.emplace_back(WORDS[index]);
  }
  return words;
}

std::expected<std::string, SasError> peer_sas_digits(const PublicKey& local_pubkey, const PublicKey& peer_pubkey,
                                                     std::size_t digits) {
  if (digits == 0 || digits > 19) return std::unexpected(SasError::digit_count_out_of_range(digits));
  auto digest = peer_sas_digest(local_pubkey, peer_pubkey);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  std::uint64_t modulus = 1;
  for (std::size_t i = 0; i < digits; ++i) modulus *= 10;
  return fmt::format("{:0{}}", n % modulus, digits);
}

}  // namespace dadur_edge::sas
