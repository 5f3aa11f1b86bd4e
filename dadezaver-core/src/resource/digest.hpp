// One SHA-256 pass over a resource's data that serves every digest of that data followed by a
// short suffix: the data hash, the resource hash (data ‖ random hash) and the proof hash
// (data ‖ resource hash) all share the same prefix state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/src/bytes.hpp"

struct evp_md_ctx_st;

namespace dadezaver_core::resource::digest {

using Digest = std::array<std::uint8_t, 32>;

class PrefixDigest {
 public:
  // Hashes `data` once.
  explicit PrefixDigest(dadur_base::ByteView data);
  PrefixDigest(PrefixDigest&&) noexcept;
  PrefixDigest& operator=(PrefixDigest&&) noexcept;
  ~PrefixDigest();

  // SHA-256 of the data followed by `suffix`; the prefix state is kept for the next call.
  Digest with_suffix(dadur_base::ByteView suffix) const;
  // SHA-256 of the data alone.
  Digest plain() const { return with_suffix({}); }

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace dadezaver_core::resource::digest
