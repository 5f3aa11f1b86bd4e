// Key rooting: where a federation key comes from.
//
// A key's provenance chain is the key's record, then the record of the key that signed its
// registration (scrub_key_id), and so on up to a self-signed record. A key is rooted when it is
// in force, its chain ends at a self-signed steward key in force, and every link passes the one
// check of key records (verify_key_record) under the Ed25519-fallback policy: a link still
// waiting for its post-quantum half counts on its Ed25519 signature. A link signed by the
// engine's own key, or by a key whose identity types include "node", is checked under the
// strict policy instead (both halves required).
//
// Blocking (one directory read per link): run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/store/backend.hpp"

namespace dadur_persist::engine::rooting {

inline constexpr std::size_t MAX_DEPTH = 64;

struct ProvenanceLink {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string identity_type;
  std::string identity_ref;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  std::string scrub_timestamp;  // RFC 3339 with the offset "+00:00"
  bool is_self_signed = false;

  static ProvenanceLink from_record(const federation::KeyRecord& record);
};

struct ProvenanceChain {
  std::string key_id;
  std::vector<ProvenanceLink> chain;
  bool terminates_at_steward_bootstrap = false;
  // The records behind the links, in chain order.
  std::vector<federation::KeyRecord> records;
};

// Why a key is not rooted. `reason` is one of "unknown_key_id", "pubkey_mismatch",
// "broken_provenance_link", "unsigned_provenance_link", "not_rooted_at_steward",
// "cycle_detected", "over_depth", "directory_error"; the fields it carries are set.
struct RootingRejection {
  std::string reason;
  std::string key_id;
  std::string claimed_pubkey_ed25519_base64;
  std::string directory_pubkey_ed25519_base64;
  std::string missing_parent_key_id;
  std::string signed_by_key_id;
  std::string identity_type;
  std::string detail;

  // "rooting_" + reason.
  std::string code() const { return "rooting_" + reason; }
};

using RootingVerdict = std::variant<ProvenanceChain, RootingRejection>;

// The walk from `key_id` upwards; no signature is checked and the root may be any identity type.
std::expected<ProvenanceChain, RootingRejection> provenance_chain(const federation::FederationDirectory& directory,
                                                                  std::string_view key_id);
// Every link checked with verify_key_record under Ed25519Fallback.
std::expected<void, RootingRejection> verify_chain_signatures(const federation::FederationDirectory& directory,
                                                              const store::Backend& current_keys,
                                                              const ProvenanceChain& chain);
// The cold-start check: the stored Ed25519 key text equals the claimed one byte for byte, the
// chain ends at a steward, every link verifies.
RootingVerdict root_binding(const federation::FederationDirectory& directory, const store::Backend& current_keys,
                            std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64);

// Compact JSON in the documented member order.
std::string to_json(const ProvenanceChain& chain);
std::string to_json(const RootingVerdict& verdict);

}  // namespace dadur_persist::engine::rooting
