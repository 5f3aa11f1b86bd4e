// The federation directory's records: keys, trust, identity occurrences and their revocations,
// peers, attestations, revocations, organisations, partners, families and communities, with
// their JSON forms (readers and writers declared once per record, base/src/json/record.hpp),
// and the row hash every directory writer stores (`compute_persist_row_hash`).
//
// Times are UTC instants, written as RFC 3339 text with "Z" and a fraction of 3, 6 or 9 digits
// only when it is not zero. A record's JSON form writes its fields in declaration order and
// leaves absent optional fields out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/error.hpp"

namespace dadur_persist::federation::types {

namespace json = dadur_base::json;
using Instant = dadur_base::rfc3339::Instant;

// "federation": the tier and scope of an attestation that names none.
std::string default_tier();
// "self": the scope of a local attestation that names none.
std::string default_self_cohort_scope();

// ---- keys ----------------------------------------------------------------------------------

struct KeyRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  Instant valid_from;
  std::optional<Instant> valid_until;
  json::Value registration_envelope;
  std::string original_content_hash;  // lowercase hex of the stored bytes
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Instant scrub_timestamp;
  std::optional<Instant> pqc_completed_at;
  std::string persist_row_hash;
  std::vector<std::string> roles;
  std::optional<json::Value> attestation_evidence;

  bool operator==(const KeyRecord&) const = default;
};
inline auto json_record(json::Tag<KeyRecord>) {
  using json::field;
  return json::record<KeyRecord>(
      "KeyRecord", field("key_id", &KeyRecord::key_id), field("pubkey_ed25519_base64", &KeyRecord::pubkey_ed25519_base64),
      field("pubkey_ml_dsa_65_base64", &KeyRecord::pubkey_ml_dsa_65_base64), field("algorithm", &KeyRecord::algorithm),
      field("identity_type", &KeyRecord::identity_type), field("identity_ref", &KeyRecord::identity_ref),
      field("valid_from", &KeyRecord::valid_from), field("valid_until", &KeyRecord::valid_until),
      field("registration_envelope", &KeyRecord::registration_envelope),
      field("original_content_hash", &KeyRecord::original_content_hash),
      field("scrub_signature_classical", &KeyRecord::scrub_signature_classical),
      field("scrub_signature_pqc", &KeyRecord::scrub_signature_pqc), field("scrub_key_id", &KeyRecord::scrub_key_id),
      field("scrub_timestamp", &KeyRecord::scrub_timestamp), field("pqc_completed_at", &KeyRecord::pqc_completed_at),
      field("persist_row_hash", &KeyRecord::persist_row_hash), field("roles", &KeyRecord::roles).or_default(),
      field("attestation_evidence", &KeyRecord::attestation_evidence));
}

// A key record wrapped for transport: {"record": KeyRecord}.
struct SignedKeyRecord {
  KeyRecord record;
  bool operator==(const SignedKeyRecord&) const = default;
};
inline auto json_record(json::Tag<SignedKeyRecord>) {
  return json::record<SignedKeyRecord>("SignedKeyRecord", json::field("record", &SignedKeyRecord::record));
}

// One hybrid-pending row handed to the post-quantum sweep: the row's identifier (a key_id, or
// an attestation's or revocation's id), its signed envelope and its classical signature.
struct HybridPendingRow {
  std::string row_id;
  json::Value envelope;
  std::string scrub_signature_classical;
  bool operator==(const HybridPendingRow&) const = default;
};

// ---- trust ---------------------------------------------------------------------------------

enum class TrustType : std::uint8_t { Temporary, Partnered, Anonymous };
inline auto json_enum(json::Tag<TrustType>) {
  return json::enumeration<TrustType>(std::array<std::string_view, 3>{"temporary", "partnered", "anonymous"});
}
enum class TrustRelationship : std::uint8_t { Direct, Registry };
inline auto json_enum(json::Tag<TrustRelationship>) {
  return json::enumeration<TrustRelationship>(std::array<std::string_view, 2>{"direct", "registry"});
}
std::string_view to_string(TrustType value);
std::string_view to_string(TrustRelationship value);
std::optional<TrustType> parse_trust_type(std::string_view text);
std::optional<TrustRelationship> parse_trust_relationship(std::string_view text);

struct TrustGrant {
  std::string key;
  TrustType trust_type = TrustType::Temporary;
  TrustRelationship trust_relationship = TrustRelationship::Direct;
  std::optional<std::vector<std::string>> trust_domains;  // absent and empty differ
  std::string trusted_by;
  std::optional<Instant> expires_at;
  bool operator==(const TrustGrant&) const = default;
};
inline auto json_record(json::Tag<TrustGrant>) {
  using json::field;
  return json::record<TrustGrant>("TrustGrant", field("key", &TrustGrant::key),
                                  field("trust_type", &TrustGrant::trust_type),
                                  field("trust_relationship", &TrustGrant::trust_relationship),
                                  field("trust_domains", &TrustGrant::trust_domains),
                                  field("trusted_by", &TrustGrant::trusted_by),
                                  field("expires_at", &TrustGrant::expires_at));
}

struct TrustFilter {
  std::optional<TrustType> trust_type;
  std::optional<TrustRelationship> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;
  bool operator==(const TrustFilter&) const = default;
};

struct TrustRow {
  std::string key;
  TrustType trust_type = TrustType::Temporary;
  TrustRelationship trust_relationship = TrustRelationship::Direct;
  std::optional<std::vector<std::string>> trust_domains;
  std::string trusted_by;
  Instant trusted_at;
  std::optional<Instant> expires_at;
  bool operator==(const TrustRow&) const = default;
};

// ---- identity occurrences --------------------------------------------------------------------

struct EncryptionPubkeys {
  std::string x25519_base64;      // 32 raw bytes
  std::string ml_kem_768_base64;  // 1184 raw bytes
  bool operator==(const EncryptionPubkeys&) const = default;
};
inline auto json_record(json::Tag<EncryptionPubkeys>) {
  using json::field;
  return json::record<EncryptionPubkeys>("EncryptionPubkeys", field("x25519_base64", &EncryptionPubkeys::x25519_base64),
                                         field("ml_kem_768_base64", &EncryptionPubkeys::ml_kem_768_base64));
}

struct IdentityOccurrence {
  std::string identity_key_id;
  std::string occurrence_key_id;
  std::string device_class;
  std::optional<std::string> hardware_attestation;
  Instant asserted_at;
  std::optional<Instant> valid_until;
  std::optional<EncryptionPubkeys> encryption_pubkeys;
  std::string persist_row_hash;
  bool operator==(const IdentityOccurrence&) const = default;
};
inline auto json_record(json::Tag<IdentityOccurrence>) {
  using json::field;
  using R = IdentityOccurrence;
  return json::record<R>("IdentityOccurrence", field("identity_key_id", &R::identity_key_id),
                         field("occurrence_key_id", &R::occurrence_key_id), field("device_class", &R::device_class),
                         field("hardware_attestation", &R::hardware_attestation), field("asserted_at", &R::asserted_at),
                         field("valid_until", &R::valid_until), field("encryption_pubkeys", &R::encryption_pubkeys),
                         field("persist_row_hash", &R::persist_row_hash));
}

struct IdentityOccurrenceRevocation {
  std::string identity_key_id;
  std::string occurrence_key_id;
  Instant revoked_at;
  Instant effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;
  bool operator==(const IdentityOccurrenceRevocation&) const = default;
};
inline auto json_record(json::Tag<IdentityOccurrenceRevocation>) {
  using json::field;
  using R = IdentityOccurrenceRevocation;
  return json::record<R>("IdentityOccurrenceRevocation", field("identity_key_id", &R::identity_key_id),
                         field("occurrence_key_id", &R::occurrence_key_id), field("revoked_at", &R::revoked_at),
                         field("effective_at", &R::effective_at), field("reason", &R::reason),
                         field("witness_set", &R::witness_set), field("persist_row_hash", &R::persist_row_hash));
}

// ---- peers ---------------------------------------------------------------------------------

enum class TrustClass : std::uint8_t { Untrusted, Trusted, Restricted, Blocked };
inline auto json_enum(json::Tag<TrustClass>) {
  return json::enumeration<TrustClass>(std::array<std::string_view, 4>{"untrusted", "trusted", "restricted", "blocked"});
}
// The wire text: "untrusted", "trusted", "restricted", "blocked".
std::string_view to_string(TrustClass value);
std::optional<TrustClass> parse_trust_class(std::string_view text);

// A consumer-defined JSON value of any shape; its JSON form is the value itself.
using PeerPolicyBlob = json::Value;

struct PeerMetadataRow {
  std::string key_id;
  std::optional<std::string> alias;
  TrustClass trust = TrustClass::Untrusted;
  std::optional<std::string> notes;
  std::optional<PeerPolicyBlob> policy_blob;
  std::optional<std::string> transport_identity;
  std::optional<Instant> removed_at;
  Instant inserted_at;
  Instant updated_at;
  std::string persist_row_hash;
  bool operator==(const PeerMetadataRow&) const = default;
};
inline auto json_record(json::Tag<PeerMetadataRow>) {
  using json::field;
  using R = PeerMetadataRow;
  return json::record<R>("PeerMetadataRow", field("key_id", &R::key_id), field("alias", &R::alias),
                         field("trust", &R::trust), field("notes", &R::notes),
                         // A stored JSON null is a present policy: read it without turning it into none.
                         field("policy_blob", &R::policy_blob), field("transport_identity", &R::transport_identity),
                         field("removed_at", &R::removed_at), field("inserted_at", &R::inserted_at),
                         field("updated_at", &R::updated_at), field("persist_row_hash", &R::persist_row_hash));
}

// ---- attestations and revocations -------------------------------------------------------------

struct Attestation {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  Instant asserted_at;
  std::optional<Instant> expires_at;
  json::Value attestation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Instant scrub_timestamp;
  std::optional<Instant> pqc_completed_at;
  std::string persist_row_hash;
  std::vector<std::string> subject_key_ids;
  std::optional<std::uint8_t> withdraws_admission_rule;
  std::string cohort_scope = default_tier();
  std::string tier = default_tier();
  std::optional<Instant> promoted_at;
  bool operator==(const Attestation&) const = default;
};
bool is_default_tier(const std::string& value);
inline bool is_empty_list(const std::vector<std::string>& value) { return value.empty(); }
inline auto json_record(json::Tag<Attestation>) {
  using json::field;
  using R = Attestation;
  return json::record<R>(
      "Attestation", field("attestation_id", &R::attestation_id), field("attesting_key_id", &R::attesting_key_id),
      field("attested_key_id", &R::attested_key_id), field("attestation_type", &R::attestation_type),
      field("weight", &R::weight), field("asserted_at", &R::asserted_at), field("expires_at", &R::expires_at),
      field("attestation_envelope", &R::attestation_envelope),
      field("original_content_hash", &R::original_content_hash),
      field("scrub_signature_classical", &R::scrub_signature_classical),
      field("scrub_signature_pqc", &R::scrub_signature_pqc), field("scrub_key_id", &R::scrub_key_id),
      field("scrub_timestamp", &R::scrub_timestamp), field("pqc_completed_at", &R::pqc_completed_at),
      field("persist_row_hash", &R::persist_row_hash),
      field("subject_key_ids", &R::subject_key_ids).or_default().skip_when(&is_empty_list),
      field("withdraws_admission_rule", &R::withdraws_admission_rule),
      field("cohort_scope", &R::cohort_scope).or_default(&default_tier).skip_when(&is_default_tier),
      field("tier", &R::tier).or_default(&default_tier).skip_when(&is_default_tier),
      field("promoted_at", &R::promoted_at));
}

struct SignedAttestation {
  Attestation attestation;
  bool operator==(const SignedAttestation&) const = default;
};
inline auto json_record(json::Tag<SignedAttestation>) {
  return json::record<SignedAttestation>("SignedAttestation", json::field("attestation", &SignedAttestation::attestation));
}

// "us": the region of a revocation that names none.
std::string default_region();
bool is_default_region(const std::string& value);

struct Revocation {
  std::string revocation_id;
  std::string revoked_key_id;
  std::string revoking_key_id;
  std::optional<std::string> reason;
  Instant revoked_at;
  Instant effective_at;
  json::Value revocation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Instant scrub_timestamp;
  std::optional<Instant> pqc_completed_at;
  std::string observed_region = default_region();
  std::string persist_row_hash;
  bool operator==(const Revocation&) const = default;
};
inline auto json_record(json::Tag<Revocation>) {
  using json::field;
  using R = Revocation;
  return json::record<R>(
      "Revocation", field("revocation_id", &R::revocation_id), field("revoked_key_id", &R::revoked_key_id),
      field("revoking_key_id", &R::revoking_key_id), field("reason", &R::reason), field("revoked_at", &R::revoked_at),
      field("effective_at", &R::effective_at), field("revocation_envelope", &R::revocation_envelope),
      field("original_content_hash", &R::original_content_hash),
      field("scrub_signature_classical", &R::scrub_signature_classical),
      field("scrub_signature_pqc", &R::scrub_signature_pqc), field("scrub_key_id", &R::scrub_key_id),
      field("scrub_timestamp", &R::scrub_timestamp), field("pqc_completed_at", &R::pqc_completed_at),
      field("observed_region", &R::observed_region).or_default(&default_region).skip_when(&is_default_region),
      field("persist_row_hash", &R::persist_row_hash));
}

struct SignedRevocation {
  Revocation revocation;
  bool operator==(const SignedRevocation&) const = default;
};
inline auto json_record(json::Tag<SignedRevocation>) {
  return json::record<SignedRevocation>("SignedRevocation", json::field("revocation", &SignedRevocation::revocation));
}

// ---- attestation inputs ----------------------------------------------------------------------

struct EmitAttestationInput {
  std::string attestation_type;
  std::optional<std::string> attested_key_id;
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope = default_tier();
  std::optional<Instant> expires_at;
  std::optional<double> weight;

  // An input of that type and envelope, no subjects, scope "federation", nothing else set.
  static EmitAttestationInput with_envelope(std::string_view attestation_type, json::Value envelope);
  bool operator==(const EmitAttestationInput&) const = default;
};
inline auto json_record(json::Tag<EmitAttestationInput>) {
  using json::field;
  using R = EmitAttestationInput;
  return json::record<R>("EmitAttestationInput", field("attestation_type", &R::attestation_type),
                         field("attested_key_id", &R::attested_key_id),
                         field("attestation_envelope", &R::attestation_envelope),
                         field("subject_key_ids", &R::subject_key_ids).or_default(),
                         field("cohort_scope", &R::cohort_scope).or_default(&default_tier),
                         field("expires_at", &R::expires_at), field("weight", &R::weight));
}

struct LocalAttestationInput {
  std::string attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  std::optional<Instant> expires_at;
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope = default_self_cohort_scope();
  bool operator==(const LocalAttestationInput&) const = default;
};
inline auto json_record(json::Tag<LocalAttestationInput>) {
  using json::field;
  using R = LocalAttestationInput;
  return json::record<R>("LocalAttestationInput", field("attesting_key_id", &R::attesting_key_id),
                         field("attested_key_id", &R::attested_key_id),
                         field("attestation_type", &R::attestation_type),
                         field("weight", &R::weight),
                         field("expires_at", &R::expires_at),
                         field("attestation_envelope", &R::attestation_envelope),
                         field("subject_key_ids", &R::subject_key_ids).or_default(),
                         field("cohort_scope", &R::cohort_scope).or_default(&default_self_cohort_scope));
}

// The key matchers of the records read from JSON: the position (in declaration order) of the
// field whose JSON key equals `key` byte for byte, or none for an unknown key.
std::optional<std::size_t> match_emit_attestation_input_key(std::string_view key);
std::optional<std::size_t> match_local_attestation_input_key(std::string_view key);
std::optional<std::size_t> match_org_membership_key(std::string_view key);
std::optional<std::size_t> match_partner_record_key(std::string_view key);

// ---- organisations and partners ----------------------------------------------------------------

struct OrgMembership {
  std::string attestation_id;
  std::string user_id;
  std::string org_id;
  std::string role;
  std::string status;
  Instant asserted_at;
  std::optional<Instant> valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<Instant> withdrawn_at;
  std::string persist_row_hash;
  bool operator==(const OrgMembership&) const = default;
};
inline auto json_record(json::Tag<OrgMembership>) {
  using json::field;
  using R = OrgMembership;
  return json::record<R>(
      "OrgMembership", field("attestation_id", &R::attestation_id), field("user_id", &R::user_id),
      field("org_id", &R::org_id), field("role", &R::role), field("status", &R::status),
      field("asserted_at", &R::asserted_at), field("valid_until", &R::valid_until),
      field("attesting_key_id", &R::attesting_key_id), field("signed_envelope", &R::signed_envelope),
      field("ed25519_signature_base64", &R::ed25519_signature_base64),
      field("mldsa65_signature_base64", &R::mldsa65_signature_base64), field("withdrawn_at", &R::withdrawn_at),
      field("persist_row_hash", &R::persist_row_hash).or_default());
}

struct SignedOrgMembership {
  OrgMembership org_membership;
  bool operator==(const SignedOrgMembership&) const = default;
};
inline auto json_record(json::Tag<SignedOrgMembership>) {
  return json::record<SignedOrgMembership>("SignedOrgMembership",
                                           json::field("org_membership", &SignedOrgMembership::org_membership));
}

struct PartnerRecord {
  std::string attestation_id;
  std::string license_id;
  std::string partner_id;
  std::string org_id;
  std::string license_type;
  std::string max_autonomy_tier;
  bool requires_supervisor = false;
  std::uint32_t deployment_limit = 0;
  std::uint32_t offline_grace_hours = 0;
  std::string status;
  std::uint64_t revision = 0;
  Instant issued_at;
  Instant expires_at;
  Instant asserted_at;
  json::Value signed_envelope;
  std::optional<Instant> withdrawn_at;
  std::string persist_row_hash;
  bool operator==(const PartnerRecord&) const = default;
};
inline auto json_record(json::Tag<PartnerRecord>) {
  using json::field;
  using R = PartnerRecord;
  return json::record<R>(
      "PartnerRecord", field("attestation_id", &R::attestation_id), field("license_id", &R::license_id),
      field("partner_id", &R::partner_id), field("org_id", &R::org_id), field("license_type", &R::license_type),
      field("max_autonomy_tier", &R::max_autonomy_tier), field("requires_supervisor", &R::requires_supervisor),
      field("deployment_limit", &R::deployment_limit), field("offline_grace_hours", &R::offline_grace_hours),
      field("status", &R::status), field("revision", &R::revision), field("issued_at", &R::issued_at),
      field("expires_at", &R::expires_at), field("asserted_at", &R::asserted_at),
      field("signed_envelope", &R::signed_envelope), field("withdrawn_at", &R::withdrawn_at),
      field("persist_row_hash", &R::persist_row_hash).or_default());
}

struct SignedPartnerRecord {
  PartnerRecord partner_record;
  json::Value steward_signatures;
  std::uint32_t threshold = 0;
  bool operator==(const SignedPartnerRecord&) const = default;
};
inline auto json_record(json::Tag<SignedPartnerRecord>) {
  using json::field;
  using R = SignedPartnerRecord;
  return json::record<R>("SignedPartnerRecord", field("partner_record", &R::partner_record),
                         field("steward_signatures", &R::steward_signatures).or_default(),
                         field("threshold", &R::threshold).or_default());
}

// ---- families, communities and rosters ----------------------------------------------------------

struct FamilyMember {
  std::string key_id;
  Instant joined_at;
  std::optional<std::string> role;
  bool operator==(const FamilyMember&) const = default;
};
inline auto json_record(json::Tag<FamilyMember>) {
  using json::field;
  return json::record<FamilyMember>("FamilyMember", field("key_id", &FamilyMember::key_id),
                                    field("joined_at", &FamilyMember::joined_at), field("role", &FamilyMember::role));
}

struct CommunityMember {
  std::string key_id;
  Instant joined_at;
  std::optional<std::string> role;
  bool operator==(const CommunityMember&) const = default;
};
inline auto json_record(json::Tag<CommunityMember>) {
  using json::field;
  return json::record<CommunityMember>("CommunityMember", field("key_id", &CommunityMember::key_id),
                                       field("joined_at", &CommunityMember::joined_at),
                                       field("role", &CommunityMember::role));
}

struct Family {
  std::string family_key_id;
  std::string family_name;
  std::vector<FamilyMember> members;
  Instant founded_at;
  std::string consensus_protocol;
  bool consensus_protocol_entrenched = false;
  std::string persist_row_hash;
  bool operator==(const Family&) const = default;
};
inline auto json_record(json::Tag<Family>) {
  using json::field;
  using R = Family;
  return json::record<R>("Family", field("family_key_id", &R::family_key_id), field("family_name", &R::family_name),
                         field("members", &R::members), field("founded_at", &R::founded_at),
                         field("consensus_protocol", &R::consensus_protocol),
                         field("consensus_protocol_entrenched", &R::consensus_protocol_entrenched).or_default(),
                         field("persist_row_hash", &R::persist_row_hash));
}

struct Community {
  std::string community_key_id;
  std::string community_name;
  std::vector<CommunityMember> members;
  Instant founded_at;
  std::string consensus_protocol;
  std::optional<json::Value> policy_blob;
  std::string persist_row_hash;
  bool operator==(const Community&) const = default;
};
inline auto json_record(json::Tag<Community>) {
  using json::field;
  using R = Community;
  return json::record<R>("Community", field("community_key_id", &R::community_key_id),
                         field("community_name", &R::community_name), field("members", &R::members),
                         field("founded_at", &R::founded_at), field("consensus_protocol", &R::consensus_protocol),
                         field("policy_blob", &R::policy_blob), field("persist_row_hash", &R::persist_row_hash));
}

// ---- membership revocations, location proofs, hard-case selection ------------------------------

namespace detail {
inline bool empty_key_list(const std::vector<std::string>& v) { return v.empty(); }
}  // namespace detail

// The removal of an identity from a family: in force from effective_at on. The JSON form leaves
// out an absent reason and an empty witness set.
struct FamilyMembershipRevocation {
  std::string family_key_id;
  std::string removed_identity_key_id;
  Instant removed_at;
  Instant effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;
  bool operator==(const FamilyMembershipRevocation&) const = default;
};
inline auto json_record(json::Tag<FamilyMembershipRevocation>) {
  using json::field;
  using R = FamilyMembershipRevocation;
  return json::record<R>("FamilyMembershipRevocation", field("family_key_id", &R::family_key_id),
                         field("removed_identity_key_id", &R::removed_identity_key_id),
                         field("removed_at", &R::removed_at), field("effective_at", &R::effective_at),
                         field("reason", &R::reason),
                         field("witness_set", &R::witness_set).or_default().skip_when(detail::empty_key_list),
                         field("persist_row_hash", &R::persist_row_hash).or_default());
}

// The removal of an identity from a community (removal takes effect at once; see the store).
struct CommunityMembershipRevocation {
  std::string community_key_id;
  std::string removed_identity_key_id;
  Instant removed_at;
  Instant effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;
  bool operator==(const CommunityMembershipRevocation&) const = default;
};
inline auto json_record(json::Tag<CommunityMembershipRevocation>) {
  using json::field;
  using R = CommunityMembershipRevocation;
  return json::record<R>("CommunityMembershipRevocation", field("community_key_id", &R::community_key_id),
                         field("removed_identity_key_id", &R::removed_identity_key_id),
                         field("removed_at", &R::removed_at), field("effective_at", &R::effective_at),
                         field("reason", &R::reason),
                         field("witness_set", &R::witness_set).or_default().skip_when(detail::empty_key_list),
                         field("persist_row_hash", &R::persist_row_hash).or_default());
}

// A key's claim to be within a coarse H3 cell (lowercase hexadecimal). In force while not
// withdrawn and before valid_until. attestation_evidence is written as padded base64.
struct LocationProof {
  std::string subject_key_id;
  std::string cell_id;
  std::uint8_t cell_resolution = 0;
  Instant asserted_at;
  std::optional<Instant> valid_until;
  std::optional<dadur_base::Bytes> attestation_evidence;
  std::optional<Instant> withdrawn_at;
  std::string persist_row_hash;
  bool operator==(const LocationProof&) const = default;
};
inline auto json_record(json::Tag<LocationProof>) {
  using json::field;
  using R = LocationProof;
  return json::record<R>(
      "LocationProof", field("subject_key_id", &R::subject_key_id), field("cell_id", &R::cell_id),
      field("cell_resolution", &R::cell_resolution), field("asserted_at", &R::asserted_at),
      field("valid_until", &R::valid_until),
      field("attestation_evidence", &R::attestation_evidence).with<json::OptionalCodec<dadur_base::Bytes, json::Base64Codec>>(),
      field("withdrawn_at", &R::withdrawn_at), field("persist_row_hash", &R::persist_row_hash).or_default());
}

// The selection of hard-case events: an exact kind, and emitted at or after `since`.
struct HardCaseFilter {
  std::optional<std::string> kind;
  std::optional<Instant> since;
};

// ---- row hash ----------------------------------------------------------------------------------

// The row hash of a JSON value: the value without its "persist_row_hash" member (when it is an
// object), in the Python-dump canonical form, SHA-256, 64 lowercase hex digits.
std::string persist_row_hash_of_value(json::Value value);

// The row hash of a record as it will be stored: its JSON form (absent optional fields left
// out) hashed as above. Failure: Backend "serialize for hash: {}" when the record has no JSON
// form (a float that is not finite).
template <class T>
std::expected<std::string, Error> compute_persist_row_hash(const T& record) {
  json::Value value;
  if constexpr (std::is_same_v<T, json::Value>) {
    value = record;
  } else {
    value = json::to_value(record);
  }
  return persist_row_hash_of_value(std::move(value));
}

}  // namespace dadur_persist::federation::types
