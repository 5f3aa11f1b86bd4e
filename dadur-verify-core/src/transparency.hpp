// Append-only logs committed to by an RFC 6962 Merkle tree: leaf and node hashes, the level
// arrays a log keeps while leaves are appended, inclusion and consistency proofs cut from them,
// the bytes a signed tree head's signature covers, and the JSON forms of the records.
//
// Written forms (compact JSON text, members in field order, nothing left out): counts as plain
// integers, hashes as arrays of 32 numbers 0..255, siblings as [flag, hash] pairs (flag true when
// the sibling is the right-hand child), date-times in UTC with "Z" and a fraction of 3, 6 or 9
// digits only when not zero, signatures in the hybrid signature record's form. Readers (tree
// heads and witness signatures) take objects or positional arrays; a missing witness_signatures
// reads as an empty list; a date-time may carry any offset and is kept as the UTC instant.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-crypto/src/types.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_verify_core::transparency {

struct WitnessConsistencyProof {
  std::uint64_t prior_tree_size = 0;
  Hash32 prior_root_hash{};
  std::vector<Hash32> consistency_path;

  bool operator==(const WitnessConsistencyProof&) const = default;
};

struct WitnessSignature {
  std::string witness_id;
  dadur_crypto::HybridSignature signature;
  WitnessConsistencyProof consistency_proof;

  bool operator==(const WitnessSignature&) const = default;
};

struct SignedTreeHead {
  std::string log_id;
  std::uint64_t tree_size = 0;
  Hash32 root_hash{};
  dadur_base::rfc3339::Instant timestamp;
  dadur_crypto::HybridSignature signature;
  std::vector<WitnessSignature> witness_signatures;

  // The bytes the log's signature covers, all integers little-endian: the byte length of log_id
  // (32-bit; 4294967295 when longer), log_id, tree_size (64-bit), root_hash, the timestamp's
  // seconds since 1970 (signed 64-bit) and its nanoseconds (32-bit): 56 bytes plus log_id.
  static Bytes signing_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash32& root_hash,
                             const dadur_base::rfc3339::Instant& timestamp);
  static Bytes signing_bytes_of(const SignedTreeHead& head);

  bool operator==(const SignedTreeHead&) const = default;
};

// One step of an audit path: (sibling is the right-hand child, sibling hash).
using AuditStep = std::pair<bool, Hash32>;

struct MerkleProof {
  std::uint64_t entry_index = 0;
  Hash32 leaf_hash{};
  std::vector<AuditStep> siblings;
  Hash32 root{};

  bool operator==(const MerkleProof&) const = default;
};

struct ConsistencyProof {
  std::uint64_t old_tree_size = 0;
  std::uint64_t new_tree_size = 0;
  std::vector<Hash32> proof_hashes;

  bool operator==(const ConsistencyProof&) const = default;
};

// The error of a log store over these functions.
class TransparencyError {
 public:
  enum class Kind : std::uint8_t {
    Storage,
    LeafSerialization,
    IndexOutOfRange,
    InvalidConsistencyRange,
    Signing,
    WitnessConsistency,
  };

  static TransparencyError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
  static TransparencyError leaf_serialization(std::string message) { return {Kind::LeafSerialization, std::move(message)}; }
  static TransparencyError index_out_of_range(std::uint64_t index, std::uint64_t tree_size);
  static TransparencyError invalid_consistency_range(std::uint64_t from, std::uint64_t to, std::uint64_t tree_size);
  static TransparencyError signing(std::string message) { return {Kind::Signing, std::move(message)}; }
  static TransparencyError witness_consistency(std::string message) { return {Kind::WitnessConsistency, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "transparency storage error: {}", "leaf serialization failed: {}", "index {} out of range
  // (tree_size={})", "invalid consistency-proof range: from={} to={} (tree_size={})",
  // "STH signing failed: {}", "witness consistency proof invalid: {}".
  std::string to_string() const;

  bool operator==(const TransparencyError&) const = default;

 private:
  TransparencyError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

// Level 0 holds the leaf hashes in append order; element m of level k+1 is the node hash of
// elements 2m and 2m+1 of level k, or a copy of element 2m when it has no right partner. The top
// level has one element, the RFC 6962 root; an empty tree has no levels.
using Levels = std::vector<std::vector<Hash32>>;

// SHA-256(0x00 || data).
Hash32 hash_leaf(ByteView data);
// SHA-256(0x01 || left || right).
Hash32 hash_node(const Hash32& left, const Hash32& right);

void append_leaf_to_levels(Levels& levels, const Hash32& leaf_hash);
// The tree hash of `count` leaves from `start` (32 zero bytes for none). The range must lie within
// the leaves: callers check it.
Hash32 range_root(const Levels& levels, std::uint64_t start, std::uint64_t count);
std::vector<AuditStep> inclusion_path_from_levels(const Levels& levels, std::uint64_t index);
// Appends RFC 6962 SUBPROOF(m, leaves[start, start + n), complete_subtree) to `out`.
void subproof_from_levels(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete_subtree,
                          const Levels& levels, std::vector<Hash32>& out);

std::expected<SignedTreeHead, dadur_base::json::Error> signed_tree_head_from_text(std::string_view text);
std::expected<std::vector<WitnessSignature>, dadur_base::json::Error> witness_signatures_from_text(std::string_view text);
std::string to_text(const SignedTreeHead& head);
std::string to_text(const MerkleProof& proof);
std::string to_text(const ConsistencyProof& proof);
std::string to_text(const WitnessSignature& signature);
std::string to_text(const std::vector<WitnessSignature>& signatures);
std::string to_text(const WitnessConsistencyProof& proof);

}  // namespace dadur_verify_core::transparency

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::transparency::WitnessConsistencyProof)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::transparency::WitnessSignature)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::transparency::SignedTreeHead)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::transparency::MerkleProof)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::transparency::ConsistencyProof)
