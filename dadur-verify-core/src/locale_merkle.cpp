#include "dadur-verify-core/src/locale_merkle.hpp"

#include <fmt/format.h>

#include <bit>

#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "base/src/result.hpp"
#include "dadur-verify-core/src/transparency.hpp"

namespace dadur_verify_core::locale_merkle {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<LocaleLeaf>) {
  using json::field;
  return json::record<LocaleLeaf>("LocaleLeaf", field("target", &LocaleLeaf::target),
                                  field("lang_code", &LocaleLeaf::lang_code), field("files_root", &LocaleLeaf::files_root),
                                  field("build_id", &LocaleLeaf::build_id),
                                  field("signer_identity", &LocaleLeaf::signer_identity));
}

inline auto json_record(json::Tag<LocaleInclusionProof>) {
  using json::field;
  return json::record<LocaleInclusionProof>(
      "LocaleInclusionProof", field("leaf_hash", &LocaleInclusionProof::leaf_hash),
      field("lang_code", &LocaleInclusionProof::lang_code), field("sibling_hashes", &LocaleInclusionProof::sibling_hashes),
      field("leaf_index", &LocaleInclusionProof::leaf_index), field("tree_size", &LocaleInclusionProof::tree_size));
}

}  // namespace dadur_verify_core::locale_merkle

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::locale_merkle::LocaleLeaf)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::locale_merkle::LocaleInclusionProof)

namespace dadur_verify_core::locale_merkle {

Hash32 LocaleLeaf::leaf_hash() const {
  const std::string text = fmt::format("dadur.locale_manifest.v1\ntarget={}\nlocale={}\nfiles_root={}\nbuild_id={}\nsigner_identity={}",
                                       target, lang_code, files_root, build_id, signer_identity);
  return transparency::hash_leaf(dadur_base::as_bytes(text));
}

Hash32 parent_hash(const Hash32& left, const Hash32& right) { return transparency::hash_node(left, right); }

std::vector<Hash32> next_level(std::span<const Hash32> level) {
  std::vector<Hash32> out;
  out.reserve(level.size() / 2);
  for (std::size_t i = 0; i + 1 < level.size(); i += 2) out.push_back(parent_hash(level[i], level[i + 1]));
  return out;
}

std::expected<Hash32, VerifyError> merkle_root(std::span<const Hash32> leaves) {
  if (leaves.empty()) return std::unexpected(VerifyError::integrity("merkle_root called on empty leaf set"));
  std::vector<Hash32> level(leaves.begin(), leaves.end());
  level.resize(std::bit_ceil(level.size()), level.back());
  while (level.size() > 1) level = next_level(level);
  return level.front();
}

std::expected<Hash32, VerifyError> decode_hex32(std::string_view text, std::string_view field) {
  constexpr std::string_view prefix = "sha256:";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  const auto failed = [&](const std::string& inner) {
    return VerifyError::integrity(fmt::format("{}: hex decode failed ({})", field, inner));
  };
  auto bytes = dadur_base::hex::decode(text);
  if (!bytes) {
    const auto& e = bytes.error();
    if (e.kind == dadur_base::hex::DecodeError::Kind::OddLength)
      return std::unexpected(failed(fmt::format("hex string odd length ({})", text.size())));
    return std::unexpected(failed(
        "invalid hex char: " + dadur_base::debug_quote_char(static_cast<char32_t>(static_cast<unsigned char>(e.character)))));
  }
  if (bytes->size() != 32)
    return std::unexpected(VerifyError::integrity(fmt::format("{}: expected 32 bytes, got {}", field, bytes->size())));
  Hash32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<void, VerifyError> verify_locale_inclusion(const LocaleLeaf& leaf, const LocaleInclusionProof& proof,
                                                         const Hash32& expected_root) {
  if (proof.lang_code != leaf.lang_code)
    return std::unexpected(VerifyError::integrity(
        fmt::format("locale inclusion proof lang_code mismatch: leaf={}, proof={}", leaf.lang_code, proof.lang_code)));
  const Hash32 computed = leaf.leaf_hash();
  const Hash32 claimed = DADUR_TRY(decode_hex32(proof.leaf_hash, "leaf_hash"));
  if (claimed != computed)
    return std::unexpected(VerifyError::integrity("locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"));
  if (!std::has_single_bit(proof.tree_size))
    return std::unexpected(VerifyError::integrity(fmt::format(
        "locale inclusion proof tree_size not a power of 2 (got {}); padding contract violated", proof.tree_size)));
  if (proof.leaf_index >= proof.tree_size)
    return std::unexpected(VerifyError::integrity(
        fmt::format("locale inclusion proof leaf_index {} >= tree_size {}", proof.leaf_index, proof.tree_size)));
  const auto depth = static_cast<std::size_t>(std::countr_zero(proof.tree_size));
  if (proof.sibling_hashes.size() != depth)
    return std::unexpected(VerifyError::integrity(fmt::format("locale inclusion proof sibling count {} != log2(tree_size)={}",
                                                              proof.sibling_hashes.size(), depth)));
  Hash32 node = computed;
  std::uint64_t index = proof.leaf_index;
  for (std::size_t k = 0; k < proof.sibling_hashes.size(); ++k) {
    const Hash32 sibling = DADUR_TRY(decode_hex32(proof.sibling_hashes[k], fmt::format("sibling_hashes[{}]", k)));
    node = index % 2 == 1 ? parent_hash(sibling, node) : parent_hash(node, sibling);
    index /= 2;
  }
  if (node != expected_root)
    return std::unexpected(VerifyError::integrity("locale inclusion proof reconstructed root != expected parent root"));
  return {};
}

std::expected<LocaleLeaf, json::Error> locale_leaf_from_text(std::string_view text) { return json::from_text<LocaleLeaf>(text); }
std::expected<std::vector<LocaleLeaf>, json::Error> locale_leaves_from_text(std::string_view text) {
  return json::from_text<std::vector<LocaleLeaf>>(text);
}
std::expected<LocaleInclusionProof, json::Error> locale_inclusion_proof_from_text(std::string_view text) {
  return json::from_text<LocaleInclusionProof>(text);
}

}  // namespace dadur_verify_core::locale_merkle
