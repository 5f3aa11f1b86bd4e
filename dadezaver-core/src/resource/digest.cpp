#include "dadezaver-core/src/resource/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace dadezaver_core::resource::digest {
namespace {

// Failures here mean the library cannot hash at all; nothing sensible can continue.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

void PrefixDigest::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

PrefixDigest::PrefixDigest(dadur_base::ByteView data) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr));
  if (!data.empty()) check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()));
}

PrefixDigest::PrefixDigest(PrefixDigest&&) noexcept = default;
PrefixDigest& PrefixDigest::operator=(PrefixDigest&&) noexcept = default;
PrefixDigest::~PrefixDigest() = default;

Digest PrefixDigest::with_suffix(dadur_base::ByteView suffix) const {
  std::unique_ptr<evp_md_ctx_st, Free> fork(EVP_MD_CTX_new());
  if (!fork) std::abort();
  check(EVP_MD_CTX_copy_ex(fork.get(), ctx_.get()));
  if (!suffix.empty()) check(EVP_DigestUpdate(fork.get(), suffix.data(), suffix.size()));
  Digest out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(fork.get(), out.data(), &len));
  return out;
}

}  // namespace dadezaver_core::resource::digest
