#include "persist/engine/rooting.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/write.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/register.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/store/components.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine::rooting {

namespace json = dadur_base::json;

namespace {

RootingRejection reject(std::string reason) {
  RootingRejection r;
  r.reason = std::move(reason);
  return r;
}

RootingRejection unsigned_link(const federation::KeyRecord& record, std::string detail) {
  auto r = reject("unsigned_provenance_link");
  r.key_id = record.key_id;
  r.signed_by_key_id = record.scrub_key_id;
  r.detail = std::move(detail);
  return r;
}

// The verifier's code when the failure came from the hybrid check, else the failure's text.
std::string detail_of(const federation::Error& error) {
  std::string text;
  if (const auto* s = error.get_if<federation::Error::SignatureInvalid>()) {
    text = s->text;
  } else if (const auto* a = error.get_if<federation::Error::InvalidArgument>()) {
    text = a->text;
  } else {
    return error.to_string();
  }
  const auto open = text.rfind("(verify_hybrid_");
  if (open != std::string::npos && text.ends_with(")")) return text.substr(open + 1, text.size() - open - 2);
  return text;
}

// The key id the engine over this back end signs with, or empty.
std::string engine_key_of(const store::Backend& backend) {
  const auto* holder = dynamic_cast<const store::ComponentHolder*>(&backend);
  if (holder == nullptr) return {};
  auto id = holder->components().engine_key_id.read();
  return id ? *id : std::string();
}

bool names_same(const json::Object& envelope, std::string_view key, std::string_view want) {
  const auto* v = envelope.find(key);
  auto s = v ? v->as_string() : std::nullopt;
  return s && *s == want;
}

// A link still waiting for its post-quantum half: the same bytes, hash and binding as a complete
// record, its Ed25519 signature checked under the signer's key. The ML-DSA-65 key its envelope
// may name is not on the record yet, so only the key id and Ed25519 key are bound.
std::expected<void, RootingRejection> verify_pending_link(const store::Backend& current_keys,
                                                          const federation::KeyRecord& record,
                                                          const verify::hybrid::HybridPolicy& policy) {
  auto canonical = verify::canonical::vuv_produce_canonicalize(record.registration_envelope);
  if (!canonical) return std::unexpected(unsigned_link(record, "registration_envelope canonicalize: " + canonical.error().to_string()));
  if (dadur_base::hex::encode(dadur_crypto::sha256(*canonical)) != record.original_content_hash) {
    return std::unexpected(unsigned_link(record, "registration original_content_hash mismatch"));
  }
  const auto* envelope = record.registration_envelope.as_object();
  if (envelope == nullptr || !names_same(*envelope, "key_id", record.key_id) ||
      !names_same(*envelope, "pubkey_ed25519_base64", record.pubkey_ed25519_base64)) {
    return std::unexpected(unsigned_link(record, fmt::format("registration envelope does not bind key_id {}", record.key_id)));
  }
  std::string signer_key = record.pubkey_ed25519_base64;
  if (record.scrub_key_id != record.key_id) {
    auto current = current_keys.lookup_current_federation_key(record.scrub_key_id);
    if (!current) return std::unexpected(unsigned_link(record, current.error().to_string()));
    if (!*current) {
      return std::unexpected(unsigned_link(
          record, fmt::format("registration signer (scrub_key_id={}) is expired or revoked", record.scrub_key_id)));
    }
    signer_key = (*current)->pubkey_ed25519_base64;
  }
  auto ok = verify::hybrid::verify_hybrid(*canonical, record.scrub_signature_classical, std::nullopt, signer_key,
                                          std::nullopt, policy, std::nullopt);
  if (!ok) return std::unexpected(unsigned_link(record, std::string(ok.error().kind_code())));
  return {};
}

void write_field(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  json::write_string(out, key);
  out.push_back(':');
}

void write_text(std::string& out, bool& first, std::string_view key, std::string_view value) {
  write_field(out, first, key);
  json::write_string(out, value);
}

void write_link(std::string& out, const ProvenanceLink& link) {
  bool first = true;
  out.push_back('{');
  write_text(out, first, "key_id", link.key_id);
  write_text(out, first, "pubkey_ed25519_base64", link.pubkey_ed25519_base64);
  if (link.pubkey_ml_dsa_65_base64) write_text(out, first, "pubkey_ml_dsa_65_base64", *link.pubkey_ml_dsa_65_base64);
  write_text(out, first, "identity_type", link.identity_type);
  write_text(out, first, "identity_ref", link.identity_ref);
  write_text(out, first, "original_content_hash", link.original_content_hash);
  write_text(out, first, "scrub_signature_classical", link.scrub_signature_classical);
  if (link.scrub_signature_pqc) write_text(out, first, "scrub_signature_pqc", *link.scrub_signature_pqc);
  write_text(out, first, "scrub_key_id", link.scrub_key_id);
  write_text(out, first, "scrub_timestamp", link.scrub_timestamp);
  write_field(out, first, "is_self_signed");
  out += link.is_self_signed ? "true" : "false";
  out.push_back('}');
}

void write_chain(std::string& out, const ProvenanceChain& chain) {
  bool first = true;
  out.push_back('{');
  write_text(out, first, "key_id", chain.key_id);
  write_field(out, first, "chain");
  out.push_back('[');
  for (std::size_t i = 0; i < chain.chain.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_link(out, chain.chain[i]);
  }
  out.push_back(']');
  write_field(out, first, "terminates_at_steward_bootstrap");
  out += chain.terminates_at_steward_bootstrap ? "true" : "false";
  out.push_back('}');
}

}  // namespace

ProvenanceLink ProvenanceLink::from_record(const federation::KeyRecord& record) {
  ProvenanceLink link;
  link.key_id = record.key_id;
  link.pubkey_ed25519_base64 = record.pubkey_ed25519_base64;
  link.pubkey_ml_dsa_65_base64 = record.pubkey_ml_dsa_65_base64;
  link.identity_type = record.identity_type;
  link.identity_ref = record.identity_ref;
  link.original_content_hash = record.original_content_hash;
  link.scrub_signature_classical = record.scrub_signature_classical;
  link.scrub_signature_pqc = record.scrub_signature_pqc;
  link.scrub_key_id = record.scrub_key_id;
  link.scrub_timestamp = dadur_base::rfc3339::format(record.scrub_timestamp, dadur_base::rfc3339::Fraction::Auto,
                                                     dadur_base::rfc3339::Zone::PlusZero);
  link.is_self_signed = record.scrub_key_id == record.key_id;
  return link;
}

std::expected<ProvenanceChain, RootingRejection> provenance_chain(const federation::FederationDirectory& directory,
                                                                  std::string_view key_id) {
  ProvenanceChain out;
  out.key_id = std::string(key_id);
  std::unordered_set<std::string> visited;
  std::string current(key_id);
  for (;;) {
    if (out.chain.size() >= MAX_DEPTH) return std::unexpected(reject("over_depth"));
    if (!visited.insert(current).second) {
      auto r = reject("cycle_detected");
      r.key_id = current;
      return std::unexpected(std::move(r));
    }
    auto record = directory.lookup_public_key(current);
    if (!record) {
      auto r = reject("directory_error");
      r.detail = record.error().to_string();
      return std::unexpected(std::move(r));
    }
    if (!*record) {
      if (out.chain.empty()) {
        auto r = reject("unknown_key_id");
        r.key_id = current;
        return std::unexpected(std::move(r));
      }
      auto r = reject("broken_provenance_link");
      r.key_id = out.chain.back().key_id;
      r.missing_parent_key_id = current;
      return std::unexpected(std::move(r));
    }
    auto link = ProvenanceLink::from_record(**record);
    const bool self_signed = link.is_self_signed;
    const bool steward = link.identity_type == "steward";
    current = link.scrub_key_id;
    out.chain.push_back(std::move(link));
    out.records.push_back(std::move(**record));
    if (self_signed) {
      out.terminates_at_steward_bootstrap = steward;
      return out;
    }
  }
}

std::expected<void, RootingRejection> verify_chain_signatures(const federation::FederationDirectory& directory,
                                                              const store::Backend& current_keys,
                                                              const ProvenanceChain& chain) {
  std::unordered_map<std::string, const federation::KeyRecord*> by_id;
  for (const auto& r : chain.records) by_id.emplace(r.key_id, &r);
  const std::string own_key = engine_key_of(current_keys);
  for (const auto& record : chain.records) {
    const auto signer = by_id.find(record.scrub_key_id);
    if (signer == by_id.end()) {
      auto r = reject("broken_provenance_link");
      r.key_id = record.key_id;
      r.missing_parent_key_id = record.scrub_key_id;
      return std::unexpected(std::move(r));
    }
    if (auto decoded = dadur_base::hex::decode(record.original_content_hash); !decoded) {
      return std::unexpected(unsigned_link(record, "original_content_hash hex decode: " + decoded.error().to_string()));
    }
    // A self-signed root must be in force, as every other signer must.
    if (record.scrub_key_id == record.key_id) {
      auto current = current_keys.lookup_current_federation_key(record.key_id);
      if (!current) {
        auto r = reject("directory_error");
        r.detail = current.error().to_string();
        return std::unexpected(std::move(r));
      }
      if (!*current) {
        return std::unexpected(unsigned_link(
            record, fmt::format("registration signer (scrub_key_id={}) is expired or revoked", record.scrub_key_id)));
      }
    }
    // A node key signs agent-chosen JSON with its Ed25519 half (scrub envelopes), so its
    // Ed25519 signature alone proves nothing: links it signed need both halves.
    const bool node_signed = (!own_key.empty() && record.scrub_key_id == own_key) ||
                             federation::admission::identity_type_set(signer->second->identity_type).contains("node");
    const auto policy =
        node_signed ? verify::hybrid::HybridPolicy::strict() : verify::hybrid::HybridPolicy::ed25519_fallback();
    if (!record.scrub_signature_pqc) {
      if (auto ok = verify_pending_link(current_keys, record, policy); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    auto ok = verify_key_record(directory, current_keys, record, policy);
    if (!ok) {
      if (ok.error().is<federation::Error::Backend>()) {
        auto r = reject("directory_error");
        r.detail = ok.error().to_string();
        return std::unexpected(std::move(r));
      }
      return std::unexpected(unsigned_link(record, detail_of(ok.error())));
    }
  }
  return {};
}

RootingVerdict root_binding(const federation::FederationDirectory& directory, const store::Backend& current_keys,
                            std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64) {
  // Only a key in force can be bound: an expired or revoked one reads as unknown.
  auto record = current_keys.lookup_current_federation_key(key_id);
  if (!record) {
    auto r = reject("directory_error");
    r.detail = record.error().to_string();
    return r;
  }
  if (!*record) {
    auto r = reject("unknown_key_id");
    r.key_id = std::string(key_id);
    return r;
  }
  if ((*record)->pubkey_ed25519_base64 != claimed_pubkey_ed25519_base64) {
    auto r = reject("pubkey_mismatch");
    r.key_id = std::string(key_id);
    r.claimed_pubkey_ed25519_base64 = std::string(claimed_pubkey_ed25519_base64);
    r.directory_pubkey_ed25519_base64 = (*record)->pubkey_ed25519_base64;
    return r;
  }
  auto chain = provenance_chain(directory, key_id);
  if (!chain) return std::move(chain.error());
  if (!chain->terminates_at_steward_bootstrap) {
    auto r = reject("not_rooted_at_steward");
    r.key_id = chain->chain.back().key_id;
    r.identity_type = chain->chain.back().identity_type;
    return r;
  }
  if (auto ok = verify_chain_signatures(directory, current_keys, *chain); !ok) return std::move(ok.error());
  return std::move(*chain);
}

std::string to_json(const ProvenanceChain& chain) {
  std::string out;
  write_chain(out, chain);
  return out;
}

std::string to_json(const RootingVerdict& verdict) {
  std::string out;
  bool first = true;
  out.push_back('{');
  if (const auto* chain = std::get_if<ProvenanceChain>(&verdict)) {
    write_text(out, first, "verdict", "confirmed");
    write_field(out, first, "chain");
    write_chain(out, *chain);
    out.push_back('}');
    return out;
  }
  const auto& r = std::get<RootingRejection>(verdict);
  write_text(out, first, "verdict", "rejected");
  write_text(out, first, "reason", r.reason);
  if (r.reason == "unknown_key_id" || r.reason == "cycle_detected") {
    write_text(out, first, "key_id", r.key_id);
  } else if (r.reason == "pubkey_mismatch") {
    write_text(out, first, "key_id", r.key_id);
    write_text(out, first, "claimed_pubkey_ed25519_base64", r.claimed_pubkey_ed25519_base64);
    write_text(out, first, "directory_pubkey_ed25519_base64", r.directory_pubkey_ed25519_base64);
  } else if (r.reason == "broken_provenance_link") {
    write_text(out, first, "key_id", r.key_id);
    write_text(out, first, "missing_parent_key_id", r.missing_parent_key_id);
  } else if (r.reason == "unsigned_provenance_link") {
    write_text(out, first, "key_id", r.key_id);
    write_text(out, first, "signed_by_key_id", r.signed_by_key_id);
    write_text(out, first, "detail", r.detail);
  } else if (r.reason == "not_rooted_at_steward") {
    write_text(out, first, "key_id", r.key_id);
    write_text(out, first, "identity_type", r.identity_type);
  } else if (r.reason == "over_depth") {
    write_field(out, first, "max_depth");
    out += std::to_string(MAX_DEPTH);
  } else if (r.reason == "directory_error") {
    write_text(out, first, "detail", r.detail);
  }
  out.push_back('}');
  return out;
}

}  // namespace dadur_persist::engine::rooting
