// SHA-256 (FIPS 180-4), for the digests, key identifiers and Merkle trees that other
// components compute over bytes they then sign or compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/src/bytes.hpp"

struct evp_md_ctx_st;

namespace dadur_crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `data`.
Sha256Digest sha256(dadur_base::ByteView data);

// An incremental hash over several pieces: the digest of their concatenation.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Sha256& update(dadur_base::ByteView data);
  // The digest of everything given since construction or the last finish(); the hasher then
  // starts over.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace dadur_crypto
