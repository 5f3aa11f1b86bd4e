// The blob writes whose whole input is one JSON record (`put_blob_json`, `put_blob_chunks_json`)
// and the dry-run check of a signed attestation (`verify_signed_attestation`).
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/blob_writes.hpp"
#include "persist/federation/replication.hpp"
#include "persist/federation/types.hpp"
#include "persist/ffi/engine_cell.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
namespace blobs = federation::blobs;
namespace hybrid = verify::hybrid;
using blobs::BlobBody;
using blobs::Sha256;

// ---- wire records ----

using ExternalRefWire = blobs::ExternalRef;

// {"inline": base64 text} or {"external": ExternalRef}; its hook lives in dadur_base::json (below
// this namespace's opening), where lookup finds it for a variant of these types.
using PutBlobWireBody = std::variant<std::string, ExternalRefWire>;

}  // namespace
}  // namespace dadur_persist::ffi::methods

namespace dadur_base::json {
inline auto json_variant(Tag<dadur_persist::ffi::methods::PutBlobWireBody>) {
  return externally_tagged<dadur_persist::ffi::methods::PutBlobWireBody>("PutBlobWireBody", {"inline", "external"});
}
}  // namespace dadur_base::json

namespace dadur_persist::ffi::methods {
namespace {

struct PutBlobAttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  dadur_base::rfc3339::Instant scrub_timestamp;
};
inline auto json_record(json::Tag<PutBlobAttestationWire>) {
  using json::field;
  using R = PutBlobAttestationWire;
  return json::record<R>("PutBlobAttestationWire", field("attesting_key_id", &R::attesting_key_id),
                         field("attestation_id", &R::attestation_id),
                         field("original_content_hash_hex", &R::original_content_hash_hex),
                         field("scrub_signature_classical", &R::scrub_signature_classical),
                         field("scrub_signature_pqc", &R::scrub_signature_pqc), field("scrub_key_id", &R::scrub_key_id),
                         field("scrub_timestamp", &R::scrub_timestamp));
}

struct PutBlobJsonWire {
  std::string sha256;
  PutBlobWireBody body;
  std::optional<std::string> media_type;
  PutBlobAttestationWire attestation;
};
inline auto json_record(json::Tag<PutBlobJsonWire>) {
  using json::field;
  using R = PutBlobJsonWire;
  return json::record<R>("PutBlobJsonWire", field("sha256", &R::sha256), field("body", &R::body),
                         field("media_type", &R::media_type), field("attestation", &R::attestation));
}

struct ChunkRefWire {
  std::string sha;
  std::uint32_t size = 0;
};
inline auto json_record(json::Tag<ChunkRefWire>) {
  using json::field;
  return json::record<ChunkRefWire>("ChunkRefWire", field("sha", &ChunkRefWire::sha), field("size", &ChunkRefWire::size));
}

struct ChunkManifestWire {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<ChunkRefWire> chunks;
};
inline auto json_record(json::Tag<ChunkManifestWire>) {
  using json::field;
  using R = ChunkManifestWire;
  return json::record<R>("ChunkManifestWire", field("v", &R::v), field("total_size", &R::total_size),
                         field("chunks", &R::chunks));
}

struct ChunkBodyWire {
  std::string sha;
  PutBlobWireBody body;
};
inline auto json_record(json::Tag<ChunkBodyWire>) {
  using json::field;
  return json::record<ChunkBodyWire>("ChunkBodyWire", field("sha", &ChunkBodyWire::sha),
                                     field("body", &ChunkBodyWire::body));
}

struct PutBlobChunksJsonWire {
  ChunkManifestWire manifest;
  std::vector<ChunkBodyWire> chunks;
};
inline auto json_record(json::Tag<PutBlobChunksJsonWire>) {
  using json::field;
  using R = PutBlobChunksJsonWire;
  return json::record<R>("PutBlobChunksJsonWire", field("manifest", &R::manifest), field("chunks", &R::chunks));
}

// ---- argument parsers ----

Sha256 parse_sha256_hex(std::string_view text) {
  auto bytes = dadur_base::hex::decode(text);
  if (!bytes) throw py::value_error("sha256 hex decode: " + bytes.error().to_string());
  if (bytes->size() != 32) {
    throw py::value_error(fmt::format("sha256 must be 32 bytes (64 hex chars), got {} bytes", bytes->size()));
  }
  Sha256 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

template <class T>
T decode_payload(std::string_view text, std::string_view method) {
  auto value = json::from_text<T>(text);
  if (!value) throw py::value_error(fmt::format("{} decode: {}", method, value.error().to_string()));
  return std::move(*value);
}

BlobBody body_of(PutBlobWireBody wire, std::string_view method) {
  if (auto* text = std::get_if<std::string>(&wire)) {
    auto bytes = dadur_base::base64::decode(*text);
    if (!bytes) throw py::value_error(fmt::format("{} inline base64 decode: {}", method, bytes.error().to_string()));
    return BlobBody{BlobBody::Inline{std::move(*bytes)}};
  }
  return BlobBody{BlobBody::External{std::move(std::get<ExternalRefWire>(wire))}};
}

// Before a proxied write: when the disk-pressure monitor refuses proxied writes, only the
// engine's own key and family keys may still write.
void disk_pressure_refuse_proxy_accept(const std::string& emitter_key_id) {
  auto slot = lock_singleton();
  const std::shared_ptr<EngineCell> cell = singleton_slot();
  if (!cell) return;
  std::shared_ptr<federation::replication::disk_pressure::DiskPressureMonitor> monitor;
  {
    std::lock_guard lock(cell->monitor_lock);
    monitor = cell->disk_pressure_monitor;
  }
  if (!monitor) return;
  const auto snapshot = monitor->channel()->current();
  if (!snapshot.refuses_proxy_writes) return;
  if (emitter_key_id == cell->signing_key_id) return;
  if (const auto& family = monitor->config().family_membership; family && family(emitter_key_id)) return;
  auto refusal = blob_err_to_py(blobs::BlobError::disk_pressure_proxy_refused(
      std::string(federation::replication::disk_pressure::tier_name(snapshot.tier)), "accept"));
  slot.unlock();
  refusal.raise();
}

// ---- verification ----

// Seconds as a duration; beyond what a duration holds is an internal failure, never a wrap.
hybrid::Duration seconds_to_duration(double seconds) {
  const long double ns = static_cast<long double>(seconds) * 1e9L;
  if (ns >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    throw std::overflow_error("duration of " + std::to_string(seconds) + " seconds is out of range");
  }
  return hybrid::Duration(static_cast<std::int64_t>(std::llround(ns)));
}

hybrid::HybridPolicy parse_policy(const std::string& policy, const std::optional<double>& window) {
  if (policy == "strict") return hybrid::HybridPolicy::strict();
  if (policy == "ed25519_fallback") return hybrid::HybridPolicy::ed25519_fallback();
  if (policy == "soft_freshness") {
    if (!window) throw py::value_error("soft_freshness policy requires soft_freshness_window_seconds");
    if (!std::isfinite(*window) || (std::signbit(*window) && *window != 0.0)) {
      throw py::value_error("soft_freshness_window_seconds must be a non-negative finite float");
    }
    return hybrid::HybridPolicy::soft_freshness(seconds_to_duration(*window == 0.0 ? 0.0 : *window));
  }
  throw py::value_error("unknown policy " + debug_quote(policy) +
                        " (expected strict / ed25519_fallback / soft_freshness)");
}

std::optional<double> optional_float(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  try {
    return value.cast<double>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string("argument '") + name + "' must be a number or None");
  }
}

// The directory's key rows as the verifier reads them (no validity or revocation filter).
class BackendKeyDirectory final : public verify::key_directory::KeyDirectory {
 public:
  explicit BackendKeyDirectory(const engine::BackendDispatch& backend) : backend_(backend) {}
  std::expected<std::optional<verify::key_directory::KeyRecord>, verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view key_id) const override {
    auto keys = engine::pqc::directory_of(backend_)->lookup_public_key(key_id);
    if (!keys) return std::unexpected(verify::key_directory::DirectoryError{keys.error().to_string()});
    if (!*keys) return std::optional<verify::key_directory::KeyRecord>{};
    return std::optional(verify::key_directory::KeyRecord{std::string(key_id), (*keys)->pubkey_ed25519_base64,
                                                          (*keys)->pubkey_ml_dsa_65_base64});
  }

 private:
  const engine::BackendDispatch& backend_;
};

py::dict outcome_dict(const hybrid::HybridOutcome& outcome) {
  py::dict out;
  switch (outcome.kind) {
    case hybrid::HybridOutcome::Kind::HybridVerified:
      out["outcome"] = "hybrid_verified";
      out["row_age_seconds"] = py::none();
      break;
    case hybrid::HybridOutcome::Kind::Ed25519VerifiedHybridPending: {
      out["outcome"] = "ed25519_hybrid_pending";
      const auto ns = outcome.row_age.value_or(hybrid::Duration::zero()).count();
      out["row_age_seconds"] = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
      break;
    }
    case hybrid::HybridOutcome::Kind::Ed25519VerifiedFallback:
      out["outcome"] = "ed25519_fallback";
      out["row_age_seconds"] = py::none();
      break;
  }
  return out;
}

}  // namespace

void add_blob_methods(EngineClass& cls) {
  cls.def(
      "put_blob_json",
      [](PyEngine& self, std::string payload_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto wire = decode_payload<PutBlobJsonWire>(payload_json, "put_blob_json");
          const Sha256 sha = parse_sha256_hex(wire.sha256);
          BlobBody body = body_of(std::move(wire.body), "put_blob_json");
          disk_pressure_refuse_proxy_accept(wire.attestation.attesting_key_id);
          blobs::PutBlobAttestation attestation{
              std::move(wire.attestation.attesting_key_id),      std::move(wire.attestation.attestation_id),
              std::move(wire.attestation.original_content_hash_hex), std::move(wire.attestation.scrub_signature_classical),
              std::move(wire.attestation.scrub_signature_pqc),   std::move(wire.attestation.scrub_key_id),
              wire.attestation.scrub_timestamp};
          auto backend = self.backend;
          auto stored = self.allow_threads([&] {
            return engine::blob_store::put_blob(backend, sha, std::move(body), wire.media_type, std::move(attestation));
          });
          if (!stored) blob_err_to_py(std::move(stored.error())).raise();
        });
      },
      py::arg("payload_json"),
      "put_blob_json($self, payload_json)\n--\n\n"
      "Stores a blob and, in the same transaction, the attestation that its holder holds the bytes. "
      "Payload: {\"sha256\": 64 hex digits, \"body\": {\"inline\": base64} or {\"external\": {\"uri\", "
      "\"size_bytes\", \"media_type\"}}, \"media_type\": optional, \"attestation\": {\"attesting_key_id\", "
      "\"attestation_id\", \"original_content_hash_hex\", \"scrub_signature_classical\", \"scrub_signature_pqc\" "
      "(optional), \"scrub_key_id\", \"scrub_timestamp\"}}.");

  cls.def(
      "put_blob_chunks_json",
      [](PyEngine& self, std::string payload_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto wire = decode_payload<PutBlobChunksJsonWire>(payload_json, "put_blob_chunks_json");
          blobs::ChunkManifest manifest;
          manifest.v = wire.manifest.v;
          manifest.total_size = wire.manifest.total_size;
          for (const auto& c : wire.manifest.chunks) manifest.chunks.push_back({parse_sha256_hex(c.sha), c.size});
          std::vector<std::pair<Sha256, BlobBody>> chunks;
          chunks.reserve(wire.chunks.size());
          for (auto& c : wire.chunks) {
            const Sha256 sha = parse_sha256_hex(c.sha);
            chunks.emplace_back(sha, body_of(std::move(c.body), "put_blob_chunks_json"));
          }
          auto backend = self.backend;
          auto stored = self.allow_threads(
              [&] { return engine::blob_store::put_blob_chunks(backend, manifest, std::move(chunks)); });
          if (!stored) blob_err_to_py(std::move(stored.error())).raise();
        });
      },
      py::arg("payload_json"),
      "put_blob_chunks_json($self, payload_json)\n--\n\n"
      "Stores a chunked blob atomically: every chunk and the manifest. Payload: {\"manifest\": {\"v\", "
      "\"total_size\", \"chunks\": [{\"sha\", \"size\"}]}, \"chunks\": [{\"sha\", \"body\": {\"inline\": base64} "
      "or {\"external\": {...}}}]}. The manifest's address is the SHA-256 of its canonical bytes.");

  cls.def(
      "verify_signed_attestation",
      [](PyEngine& self, std::string signed_attestation_json, std::string policy, py::object soft_freshness_window_seconds,
         py::object row_age_seconds) -> py::dict {
        const auto window = optional_float(soft_freshness_window_seconds, "soft_freshness_window_seconds");
        const auto age = optional_float(row_age_seconds, "row_age_seconds");
        self.ensure_usable();
        return catch_panic([&] {
          auto signed_attestation = decode_json<federation::types::SignedAttestation>(signed_attestation_json,
                                                                                      "SignedAttestation");
          const auto parsed = parse_policy(policy, window);
          std::optional<hybrid::Duration> row_age;
          if (age && std::isfinite(*age) && *age >= 0.0) row_age = seconds_to_duration(*age == 0.0 ? 0.0 : *age);
          const auto& a = signed_attestation.attestation;
          // The signed bytes of an attestation: its envelope's RFC 8785 form, as the store checks it.
          auto canonical = verify::canonical::vuv_produce_canonicalize(a.attestation_envelope);
          if (!canonical) throw py::value_error("verify_hybrid_crypto");
          std::optional<std::string_view> pqc;
          if (a.scrub_signature_pqc) pqc = *a.scrub_signature_pqc;
          auto backend = self.backend;
          auto verified = self.allow_threads([&] {
            const BackendKeyDirectory directory(backend);
            return hybrid::verify_hybrid_via_directory(directory, *canonical, a.scrub_key_id,
                                                       a.scrub_signature_classical, pqc, parsed, row_age);
          });
          if (!verified) {
            const std::string text = verified.error().to_string();
            const std::string token = text.find("verify_unknown_key") != std::string::npos
                                          ? std::string("verify_unknown_key")
                                          : std::string(verified.error().kind_code());
            dadur_base::log::warn(LOG_TARGET, "verify_hybrid_via_directory rejected",
                                  {{"error", text}, {"kind", verified.error().kind_code()}});
            throw py::value_error(token);
          }
          return outcome_dict(*verified);
        });
      },
      py::arg("signed_attestation_json"), py::arg("policy"), py::arg("soft_freshness_window_seconds") = py::none(),
      py::arg("row_age_seconds") = py::none(),
      "verify_signed_attestation($self, signed_attestation_json, policy, soft_freshness_window_seconds=None, "
      "row_age_seconds=None)\n--\n\n"
      "Checks a signed attestation's scrub signature over its envelope under the scrub key's registered keys "
      "and the policy (\"strict\", \"ed25519_fallback\" or \"soft_freshness\"); stores nothing. Returns "
      "{\"outcome\": ..., \"row_age_seconds\": ...}.");
}

}  // namespace dadur_persist::ffi::methods
