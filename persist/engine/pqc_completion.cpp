#include "persist/engine/pqc_completion.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "persist/engine/engine.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine::pqc {

namespace json = dadur_base::json;
using federation::Error;

namespace {

constexpr std::string_view kTarget = "dadur_persist::ffi::engine";

// The signed message of a row: RFC 8785 bytes of the envelope, then the decoded classical
// signature.
std::expected<dadur_base::Bytes, std::string> signed_message(const json::Value& envelope,
                                                              std::string_view scrub_signature_classical) {
  auto canonical = verify::canonical::vuv_produce_canonicalize(envelope);
  if (!canonical) return std::unexpected("envelope canonicalize: " + canonical.error().to_string());
  auto classical = dadur_base::base64::decode(scrub_signature_classical);
  if (!classical) return std::unexpected("classical_sig base64 decode: " + classical.error().to_string());
  dadur_base::Bytes message;
  message.reserve(canonical->size() + classical->size());
  message.insert(message.end(), canonical->begin(), canonical->end());
  message.insert(message.end(), classical->begin(), classical->end());
  return message;
}

// Checks the bound hybrid signature of a row under the signer's keys.
federation::Result<void> verify_row(const json::Value& envelope, std::string_view classical, std::string_view pqc,
                                    std::string_view ed25519_key, std::string_view ml_dsa_key) {
  auto canonical = verify::canonical::vuv_produce_canonicalize(envelope);
  if (!canonical) return std::unexpected(Error::signature_invalid("envelope canonicalize: " + canonical.error().to_string()));
  auto ok = verify::hybrid::verify_hybrid(*canonical, classical, pqc, ed25519_key, ml_dsa_key,
                                          verify::hybrid::HybridPolicy::strict(), std::nullopt);
  if (!ok) {
    return std::unexpected(Error::signature_invalid(
        fmt::format("attach hybrid-verify: {} ({})", ok.error().to_string(), ok.error().kind_code())));
  }
  return {};
}

// The registered keys of a row's signer (not itself).
federation::Result<federation::KeyRecord> signer_keys(const federation::FederationDirectory& directory,
                                                      std::string_view scrub_key_id) {
  auto signer = directory.lookup_public_key(scrub_key_id);
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (!*signer) {
    return std::unexpected(Error::signature_invalid(fmt::format("signer {} is not registered", scrub_key_id)));
  }
  if (!(*signer)->pubkey_ml_dsa_65_base64) {
    return std::unexpected(Error::signature_invalid(fmt::format("signer {} has no ML-DSA-65 key", scrub_key_id)));
  }
  return std::move(**signer);
}

struct TableSettings {
  std::string_view field;
  std::string_view list_failed;
  std::string_view attach_failed;
};

template <class List, class Attach>
PqcSweepTableCounts sweep_table(const TableSettings& settings, const signing::LocalSigner& signer, List list,
                                Attach attach) {
  PqcSweepTableCounts counts;
  auto rows = list();
  if (!rows) {
    dadur_base::log::warn(kTarget, settings.list_failed, {{"error", rows.error().to_string()}});
    return counts;
  }
  counts.scanned = static_cast<std::int64_t>(rows->size());
  for (const auto& row : *rows) {
    auto signature = cold_path_pqc_sign(signer, row.envelope, row.scrub_signature_classical);
    if (!signature) {
      dadur_base::log::warn(kTarget, "sweep: cold_path_pqc_sign failed",
                            {{settings.field, row.row_id}, {"error", signature.error()}});
      ++counts.failed;
      continue;
    }
    auto attached = attach(row.row_id, *signature);
    if (attached) {
      ++counts.signed_rows;
    } else if (attached.error().template is<Error::Conflict>()) {
      dadur_base::log::debug(kTarget, "sweep: row hybrid-completed by another worker", {{settings.field, row.row_id}});
    } else {
      dadur_base::log::warn(kTarget, settings.attach_failed,
                            {{settings.field, row.row_id}, {"error", attached.error().to_string()}});
      ++counts.failed;
    }
  }
  return counts;
}

}  // namespace

std::unique_ptr<federation::FederationDirectory> directory_of(const BackendDispatch& backend) {
  if (const auto* s = std::get_if<BackendDispatch::Sqlite>(&backend.value)) {
    return std::make_unique<store::sqlite::SqliteFederationDirectory>(s->backend);
  }
  return std::make_unique<store::postgres::PostgresFederationDirectory>(
      std::get<BackendDispatch::Postgres>(backend.value).backend);
}

std::expected<ColdPathSignature, std::string> cold_path_pqc_sign(const signing::LocalSigner& signer,
                                                                 const json::Value& envelope,
                                                                 std::string_view scrub_signature_classical) {
  auto message = signed_message(envelope, scrub_signature_classical);
  if (!message) return std::unexpected(std::move(message.error()));
  auto signature = signer.sign_ml_dsa_65(*message);
  if (!signature) return std::unexpected("sign: " + signature.error().to_string());
  auto public_key = signer.pqc_public_key_b64();
  if (!public_key) return std::unexpected("public_key: " + public_key.error().to_string());
  if (!*public_key) return std::unexpected(std::string("public_key: no ML-DSA-65 key"));
  return ColdPathSignature{std::move(**public_key), dadur_base::base64::encode(*signature)};
}

PqcSweepReport run_pqc_sweep_inner(const BackendDispatch& backend, const signing::LocalSigner& signer,
                                   std::int64_t batch_size) {
  const std::string own = signer.derived_key_id();
  auto directory = directory_of(backend);
  PqcSweepReport report;
  report.keys = sweep_table(
      {"key_id", "sweep_keys: list_hybrid_pending_keys failed", "sweep: attach_key_pqc_signature failed"}, signer,
      [&] { return directory->list_hybrid_pending_keys(batch_size, own); },
      [&](const std::string& id, const ColdPathSignature& s) {
        return directory->attach_key_pqc_signature(id, s.pubkey_ml_dsa_65_base64, s.scrub_signature_pqc);
      });
  report.attestations = sweep_table(
      {"attestation_id", "sweep_attestations: list failed", "sweep: attach_attestation_pqc_signature failed"}, signer,
      [&] { return directory->list_hybrid_pending_attestations(batch_size, own); },
      [&](const std::string& id, const ColdPathSignature& s) {
        return directory->attach_attestation_pqc_signature(id, s.scrub_signature_pqc);
      });
  report.revocations = sweep_table(
      {"revocation_id", "sweep_revocations: list failed", "sweep: attach_revocation_pqc_signature failed"}, signer,
      [&] { return directory->list_hybrid_pending_revocations(batch_size, own); },
      [&](const std::string& id, const ColdPathSignature& s) {
        return directory->attach_revocation_pqc_signature(id, s.scrub_signature_pqc);
      });
  for (const auto* t : {&report.keys, &report.attestations, &report.revocations}) {
    report.scanned += t->scanned;
    report.signed_rows += t->signed_rows;
    report.failed += t->failed;
  }
  return report;
}

void complete_key_row(const BackendDispatch& backend, const signing::LocalSigner& signer, const std::string& key_id,
                      const std::string& scrub_key_id, const json::Value& envelope,
                      const std::string& scrub_signature_classical) {
  const std::string own = signer.derived_key_id();
  if (key_id != own || scrub_key_id != own) return;
  auto signature = cold_path_pqc_sign(signer, envelope, scrub_signature_classical);
  if (!signature) {
    dadur_base::log::warn(kTarget, "cold-path PQC sign failed; row stays hybrid-pending",
                          {{"key_id", key_id}, {"error", signature.error()}});
    return;
  }
  auto attached = directory_of(backend)->attach_key_pqc_signature(key_id, signature->pubkey_ml_dsa_65_base64,
                                                                  signature->scrub_signature_pqc);
  if (!attached) {
    dadur_base::log::warn(kTarget, "cold-path PQC attach_key_pqc_signature failed; row stays hybrid-pending",
                          {{"key_id", key_id}, {"error", attached.error().to_string()}});
  }
}

void complete_attestation_row(const BackendDispatch& backend, const signing::LocalSigner& signer,
                              const std::string& attestation_id, const std::string& scrub_key_id,
                              const json::Value& envelope, const std::string& scrub_signature_classical) {
  if (scrub_key_id != signer.derived_key_id()) return;
  auto signature = cold_path_pqc_sign(signer, envelope, scrub_signature_classical);
  if (!signature) {
    dadur_base::log::warn(kTarget, "cold-path PQC sign failed; row stays hybrid-pending",
                          {{"attestation_id", attestation_id}, {"error", signature.error()}});
    return;
  }
  auto attached = directory_of(backend)->attach_attestation_pqc_signature(attestation_id, signature->scrub_signature_pqc);
  if (!attached) {
    dadur_base::log::warn(kTarget, "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending",
                          {{"attestation_id", attestation_id}, {"error", attached.error().to_string()}});
  }
}

void complete_revocation_row(const BackendDispatch& backend, const signing::LocalSigner& signer,
                             const std::string& revocation_id, const std::string& scrub_key_id,
                             const json::Value& envelope, const std::string& scrub_signature_classical) {
  if (scrub_key_id != signer.derived_key_id()) return;
  auto signature = cold_path_pqc_sign(signer, envelope, scrub_signature_classical);
  if (!signature) {
    dadur_base::log::warn(kTarget, "cold-path PQC sign failed; row stays hybrid-pending",
                          {{"revocation_id", revocation_id}, {"error", signature.error()}});
    return;
  }
  auto attached = directory_of(backend)->attach_revocation_pqc_signature(revocation_id, signature->scrub_signature_pqc);
  if (!attached) {
    dadur_base::log::warn(kTarget, "cold-path PQC attach_revocation_pqc_signature failed; row stays hybrid-pending",
                          {{"revocation_id", revocation_id}, {"error", attached.error().to_string()}});
  }
}

federation::Result<void> attach_key_pqc_signature_verified(const BackendDispatch& backend, std::string_view key_id,
                                                           std::string_view pubkey_ml_dsa_65_base64,
                                                           std::string_view scrub_signature_pqc) {
  auto directory = directory_of(backend);
  auto row = directory->lookup_public_key(key_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error::invalid_argument(fmt::format("federation_keys row {} does not exist", key_id)));
  const auto& record = **row;
  if (record.pubkey_ml_dsa_65_base64 && record.scrub_signature_pqc && record.pqc_completed_at) {
    return std::unexpected(Error::conflict(fmt::format("federation_keys row {} is already PQC-complete", key_id)));
  }
  std::string ed25519_key = record.pubkey_ed25519_base64;
  std::string ml_dsa_key(pubkey_ml_dsa_65_base64);
  if (record.scrub_key_id == record.key_id) {
    const auto* envelope = record.registration_envelope.as_object();
    const json::Value* named = envelope ? envelope->find("pubkey_ml_dsa_65_base64") : nullptr;
    if (named != nullptr && !named->is_null()) {
      auto text = named->as_string();
      if (!text || *text != pubkey_ml_dsa_65_base64) {
        return std::unexpected(Error::signature_invalid(
            fmt::format("attached ML-DSA-65 key is not the one the registration envelope of {} names", key_id)));
      }
    }
  } else {
    auto signer = signer_keys(*directory, record.scrub_key_id);
    if (!signer) return std::unexpected(std::move(signer.error()));
    ed25519_key = signer->pubkey_ed25519_base64;
    ml_dsa_key = *signer->pubkey_ml_dsa_65_base64;
  }
  if (auto ok = verify_row(record.registration_envelope, record.scrub_signature_classical, scrub_signature_pqc,
                           ed25519_key, ml_dsa_key);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return directory->attach_key_pqc_signature(key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc);
}

federation::Result<void> attach_attestation_pqc_signature_verified(const BackendDispatch& backend,
                                                                   std::string_view attestation_id,
                                                                   std::string_view scrub_signature_pqc) {
  auto row = directory_of(backend)->get_attestation(attestation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("federation_attestations row {} does not exist", attestation_id)));
  }
  if ((*row)->scrub_signature_pqc && (*row)->pqc_completed_at) {
    return std::unexpected(
        Error::conflict(fmt::format("federation_attestations row {} is already PQC-complete", attestation_id)));
  }
  auto signer = signer_keys(*directory_of(backend), (*row)->scrub_key_id);
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (auto ok = verify_row((*row)->attestation_envelope, (*row)->scrub_signature_classical, scrub_signature_pqc,
                           signer->pubkey_ed25519_base64, *signer->pubkey_ml_dsa_65_base64);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return directory_of(backend)->attach_attestation_pqc_signature(attestation_id, scrub_signature_pqc);
}

federation::Result<void> attach_revocation_pqc_signature_verified(const BackendDispatch& backend,
                                                                  std::string_view revocation_id,
                                                                  std::string_view scrub_signature_pqc) {
  auto row = directory_of(backend)->get_revocation(revocation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("federation_revocations row {} does not exist", revocation_id)));
  }
  if ((*row)->scrub_signature_pqc && (*row)->pqc_completed_at) {
    return std::unexpected(
        Error::conflict(fmt::format("federation_revocations row {} is already PQC-complete", revocation_id)));
  }
  auto signer = signer_keys(*directory_of(backend), (*row)->scrub_key_id);
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (auto ok = verify_row((*row)->revocation_envelope, (*row)->scrub_signature_classical, scrub_signature_pqc,
                           signer->pubkey_ed25519_base64, *signer->pubkey_ml_dsa_65_base64);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return directory_of(backend)->attach_revocation_pqc_signature(revocation_id, scrub_signature_pqc);
}

}  // namespace dadur_persist::engine::pqc
