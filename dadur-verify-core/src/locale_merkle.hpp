// Locale Merkle trees: a build's per-language sub-manifests (leaves) hash up to one root per
// target, and one language is proven against that root with its sibling hashes.
//
// Unlike the transparency log's tree, the leaf list is padded to a power of two by repeating the
// last leaf, and every proof has exactly log2(tree size) siblings. Leaf hashes are SHA-256 over
// 0x00 and the leaf text, node hashes SHA-256 over 0x01, left and right.
//
// JSON forms (readers only): objects with all five members required, in any order, unknown
// members skipped; or positional arrays of exactly five values. Proof hashes are texts of 64 hex
// digits (either case, optionally after "sha256:"), examined only when a proof is verified.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadur-verify-core/src/digest.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_verify_core::locale_merkle {

struct LocaleLeaf {
  std::string target;
  std::string lang_code;
  std::string files_root;
  std::string build_id;
  std::string signer_identity;

  // SHA-256 over 0x00 and "dadur.locale_manifest.v1\ntarget=…\nlocale=…\nfiles_root=…\n
  // build_id=…\nsigner_identity=…" (the texts verbatim, no final line feed).
  Hash32 leaf_hash() const;

  bool operator==(const LocaleLeaf&) const = default;
};

struct LocaleInclusionProof {
  std::string leaf_hash;
  std::string lang_code;
  std::vector<std::string> sibling_hashes;  // from the leaf level upwards
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;  // the padded leaf count, a power of two

  bool operator==(const LocaleInclusionProof&) const = default;
};

// SHA-256(0x01 || left || right).
Hash32 parent_hash(const Hash32& left, const Hash32& right);

// The level above: parent_hash of the consecutive pairs (the level has an even length).
std::vector<Hash32> next_level(std::span<const Hash32> level);

// The last leaf repeated up to the next power of two, then paired level by level; one leaf is its
// own root. No leaves: IntegrityError "merkle_root called on empty leaf set".
std::expected<Hash32, VerifyError> merkle_root(std::span<const Hash32> leaves);

// 32 bytes from 64 hex digits of either case, after an optional lower-case "sha256:" prefix.
std::expected<Hash32, VerifyError> decode_hex32(std::string_view text, std::string_view field);

// Checks, in order: the lang codes agree, the proof's leaf hash is the leaf's, tree_size is a
// power of two, leaf_index is below it, there are log2(tree_size) siblings, and the path from the
// leaf reaches `expected_root`.
std::expected<void, VerifyError> verify_locale_inclusion(const LocaleLeaf& leaf, const LocaleInclusionProof& proof,
                                                         const Hash32& expected_root);

std::expected<LocaleLeaf, dadur_base::json::Error> locale_leaf_from_text(std::string_view text);
std::expected<std::vector<LocaleLeaf>, dadur_base::json::Error> locale_leaves_from_text(std::string_view text);
std::expected<LocaleInclusionProof, dadur_base::json::Error> locale_inclusion_proof_from_text(std::string_view text);

}  // namespace dadur_verify_core::locale_merkle

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::locale_merkle::LocaleLeaf)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::locale_merkle::LocaleInclusionProof)
