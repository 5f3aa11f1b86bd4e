// The records of the federation directory listings: keys, revocations and attestations, each
// with its filter, keyset cursor and page. The items are the directory's own records, written in
// their own JSON forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "persist/federation/types.hpp"
#include "persist/vuv/types/cursor.hpp"

namespace dadur_persist::vuv::list::federation {

using dadur_base::rfc3339::Instant;
using dadur_persist::federation::types::Attestation;
using dadur_persist::federation::types::KeyRecord;
using dadur_persist::federation::types::Revocation;

// ---- keys ----

struct FederationKeyFilter {
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> algorithm;
  std::optional<bool> revoked;
  std::optional<bool> pqc_completed;
  std::optional<std::string> cohort_scope;
  bool operator==(const FederationKeyFilter&) const = default;
};
inline auto json_record(dadur_base::json::Tag<FederationKeyFilter>) {
  using dadur_base::json::field;
  using F = FederationKeyFilter;
  return dadur_base::json::record<F>("FederationKeyFilter",
                                     field("agent_id_hash", &F::agent_id_hash).positional_required(),
                                     field("algorithm", &F::algorithm).positional_required(),
                                     field("revoked", &F::revoked).positional_required(),
                                     field("pqc_completed", &F::pqc_completed).positional_required(),
                                     field("cohort_scope", &F::cohort_scope).positional_required());
}

struct FederationKeyCursor {
  std::string version;
  Instant last_valid_from;
  std::string last_key_id;
  static FederationKeyCursor from_trailing(Instant valid_from, std::string key_id) {
    return {std::string(types::cursor::CURSOR_VERSION), valid_from, std::move(key_id)};
  }
  bool operator==(const FederationKeyCursor&) const = default;
};
inline auto json_record(dadur_base::json::Tag<FederationKeyCursor>) {
  using dadur_base::json::field;
  using C = FederationKeyCursor;
  return dadur_base::json::record<C>("FederationKeyCursor", field("version", &C::version),
                                     field("last_valid_from", &C::last_valid_from).with<dadur_base::json::StrictInstantCodec>(),
                                     field("last_key_id", &C::last_key_id));
}

struct FederationKeyListPage {
  std::vector<KeyRecord> items;
  std::optional<FederationKeyCursor> next_cursor;
};
inline auto json_record(dadur_base::json::Tag<FederationKeyListPage>) {
  using dadur_base::json::field;
  using P = FederationKeyListPage;
  return dadur_base::json::record<P>("FederationKeyListPage", field("items", &P::items),
                                     field("next_cursor", &P::next_cursor).write_null());
}

// ---- revocations ----

struct RevocationFilter {
  std::optional<std::string> revoked_key_id;
  std::optional<std::string> revoking_key_id;
  std::optional<bool> pqc_completed;
  bool operator==(const RevocationFilter&) const = default;
};
inline auto json_record(dadur_base::json::Tag<RevocationFilter>) {
  using dadur_base::json::field;
  using F = RevocationFilter;
  return dadur_base::json::record<F>("RevocationFilter",
                                     field("revoked_key_id", &F::revoked_key_id).positional_required(),
                                     field("revoking_key_id", &F::revoking_key_id).positional_required(),
                                     field("pqc_completed", &F::pqc_completed).positional_required());
}

struct RevocationCursor {
  std::string version;
  Instant last_revoked_at;
  std::string last_revocation_id;
  static RevocationCursor from_trailing(Instant revoked_at, std::string revocation_id) {
    return {std::string(types::cursor::CURSOR_VERSION), revoked_at, std::move(revocation_id)};
  }
  bool operator==(const RevocationCursor&) const = default;
};
inline auto json_record(dadur_base::json::Tag<RevocationCursor>) {
  using dadur_base::json::field;
  using C = RevocationCursor;
  return dadur_base::json::record<C>("RevocationCursor", field("version", &C::version),
                                     field("last_revoked_at", &C::last_revoked_at).with<dadur_base::json::StrictInstantCodec>(),
                                     field("last_revocation_id", &C::last_revocation_id));
}

struct RevocationListPage {
  std::vector<Revocation> items;
  std::optional<RevocationCursor> next_cursor;
};
inline auto json_record(dadur_base::json::Tag<RevocationListPage>) {
  using dadur_base::json::field;
  using P = RevocationListPage;
  return dadur_base::json::record<P>("RevocationListPage", field("items", &P::items),
                                     field("next_cursor", &P::next_cursor).write_null());
}

// ---- attestations ----

struct AttestationFilter {
  std::optional<std::string> attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::optional<std::string> attestation_type;
  std::optional<bool> pqc_completed;
  std::vector<std::string> dimension_prefixes;
  std::optional<Instant> valid_at;
  std::optional<double> confidence_floor;
  std::optional<std::string> subject_key_id;
  bool operator==(const AttestationFilter&) const = default;
};
inline auto json_record(dadur_base::json::Tag<AttestationFilter>) {
  using dadur_base::json::field;
  using F = AttestationFilter;
  return dadur_base::json::record<F>(
      "AttestationFilter", field("attesting_key_id", &F::attesting_key_id).positional_required(),
      field("attested_key_id", &F::attested_key_id).positional_required(),
      field("attestation_type", &F::attestation_type).positional_required(),
      field("pqc_completed", &F::pqc_completed).positional_required(),
      field("dimension_prefixes", &F::dimension_prefixes).or_default(),
      field("valid_at", &F::valid_at).with<dadur_base::json::StrictInstantCodec>(),
      field("confidence_floor", &F::confidence_floor), field("subject_key_id", &F::subject_key_id));
}

struct AttestationCursor {
  std::string version;
  Instant last_asserted_at;
  std::string last_attestation_id;
  // The cursor after the page's last item.
  static AttestationCursor from_trailing(const Attestation& last) {
    return {std::string(types::cursor::CURSOR_VERSION), last.asserted_at, last.attestation_id};
  }
  bool operator==(const AttestationCursor&) const = default;
};
inline auto json_record(dadur_base::json::Tag<AttestationCursor>) {
  using dadur_base::json::field;
  using C = AttestationCursor;
  return dadur_base::json::record<C>("AttestationCursor", field("version", &C::version),
                                     field("last_asserted_at", &C::last_asserted_at).with<dadur_base::json::StrictInstantCodec>(),
                                     field("last_attestation_id", &C::last_attestation_id));
}

struct AttestationListPage {
  std::vector<Attestation> items;
  std::optional<AttestationCursor> next_cursor;
};
inline auto json_record(dadur_base::json::Tag<AttestationListPage>) {
  using dadur_base::json::field;
  using P = AttestationListPage;
  return dadur_base::json::record<P>("AttestationListPage", field("items", &P::items),
                                     field("next_cursor", &P::next_cursor).write_null());
}

}  // namespace dadur_persist::vuv::list::federation

namespace dadur_persist::vuv {
using list::federation::AttestationCursor;
using list::federation::AttestationFilter;
using list::federation::AttestationListPage;
using list::federation::FederationKeyCursor;
using list::federation::FederationKeyFilter;
using list::federation::FederationKeyListPage;
using list::federation::RevocationCursor;
using list::federation::RevocationFilter;
using list::federation::RevocationListPage;
}
