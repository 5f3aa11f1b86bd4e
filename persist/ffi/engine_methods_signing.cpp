// The node's signing keys from Python (keyring signer and local signer), the identity
// aggregate, trace verification through the store's keys, the canonical-form helpers and the
// revocation coordination constants and comparators.
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "base/src/utf8_lossy.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "dadur-keyring/src/platform/factory.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "dadur-keyring/src/types.hpp"
#include "persist/engine/identity.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/wheel.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/schema/trace.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/async.hpp"
#include "persist/store/backend.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/public_key.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/canonical_validation.hpp"
#include "persist/verify/ed25519.hpp"
#include "persist/verify/verify.hpp"

namespace dadur_persist::ffi::methods {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace ed = verify::ed25519;

const store::Backend& store_of(const engine::BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) return *s;
  return *backend.postgres();
}

std::shared_ptr<const dadur_keyring::HardwareSigner> select_signer(const PyEngine& self, std::string_view key_id) {
  if (self.local_signer && self.local_signer->key_id() == key_id) {
    return std::make_shared<signing::LocalSignerHardwareAdapter>(self.local_signer);
  }
  return self.keyring_signer;
}

namespace {

constexpr const char* NO_LOCAL_KEY =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";
constexpr const char* NO_LOCAL_PQC_KEY =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";

// Runs blocking signer work on the engine's blocking pool while the calling thread waits
// without the interpreter lock.
template <class F>
auto on_blocking_pool(const PyEngine& self, F work) {
  return self.block_on(store::run_blocking(engine::blocking_pool(), std::move(work)));
}

py::bytes as_py_bytes(const dadur_base::Bytes& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string copy_bytes(const py::bytes& message) { return std::string(message); }

const signing::LocalSigner& require_local(const PyEngine& self, const char* refusal) {
  if (!self.local_signer) throw py::value_error(refusal);
  return *self.local_signer;
}

// The storage kind token and the path, by the variant of the keyring signer's descriptor.
std::pair<std::string, std::optional<std::string>> describe_storage(const dadur_keyring::StorageDescriptor& d) {
  using namespace dadur_keyring;
  if (const auto* h = std::get_if<StorageHardware>(&d)) {
    if (h->blob_path) return {"hardware_wrapped_blob", dadur_base::utf8::path_to_lossy(*h->blob_path)};
    return {"hardware_hsm_only", std::nullopt};
  }
  if (const auto* f = std::get_if<StorageSoftwareFile>(&d)) return {"software_file", dadur_base::utf8::path_to_lossy(f->path)};
  if (const auto* k = std::get_if<StorageSoftwareOsKeyring>(&d)) {
    switch (k->scope) {
      case KeyringScope::User:
        return {"software_os_keyring_user", std::nullopt};
      case KeyringScope::System:
        return {"software_os_keyring_system", std::nullopt};
      case KeyringScope::Unknown:
        break;
    }
    return {"software_os_keyring_unknown", std::nullopt};
  }
  return {"in_memory", std::nullopt};
}

// The keyring storage that holds the wrapping key of the content master key: the directory
// "keyring" beside the keyring signer's own key files, under the engine's signing key id (the
// layout the node uses for its identity directory). Opening it creates nothing; the wrapping key
// is made on first use.
engine::Engine::KeyStorageHandle content_key_storage(const PyEngine& self) {
  auto storage = dadur_keyring::storage::create_platform_storage(
      self.signing_key_id, dadur_keyring::platform::factory::software_key_directory() / "keyring");
  if (!storage) {
    blob_err_to_py(federation::blobs::BlobError::backend("content-master keyring storage: " + storage.error().to_string()))
        .raise();
  }
  return std::move(*storage);
}

void add_key_access_methods(EngineClass& cls) {
  cls.def(
      "sign",
      [](const PyEngine& self, py::bytes message) -> py::bytes {
        self.ensure_usable();
        return catch_panic([&] {
          const std::string copy = copy_bytes(message);
          auto signer = self.keyring_signer;
          auto signature = on_blocking_pool(self, [signer, &copy] { return signer->sign(dadur_base::as_bytes(copy)); });
          if (!signature) raise_runtime("sign: " + signature.error().to_string());
          return as_py_bytes(*signature);
        });
      },
      py::arg("message"),
      "sign($self, message)\n--\n\n"
      "The keyring signer's signature of exactly these bytes (64 bytes for the Ed25519 deployment key).");
  cls.def(
      "public_key_b64",
      [](const PyEngine& self) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto signer = self.keyring_signer;
          auto key = on_blocking_pool(self, [signer] { return signer->public_key(); });
          if (!key) raise_runtime("public_key: " + key.error().to_string());
          return dadur_base::base64::encode(*key);
        });
      },
      "public_key_b64($self)\n--\n\nThe keyring signer's public key in standard base64.");
  cls.def(
      "local_sign",
      [](const PyEngine& self, py::bytes message) -> py::bytes {
        self.ensure_usable();
        return catch_panic([&] {
          const auto& local = require_local(self, NO_LOCAL_KEY);
          const std::string copy = copy_bytes(message);
          auto signature = local.sign_ed25519(dadur_base::as_bytes(copy));
          if (!signature) local_signer_err_to_py(std::move(signature.error())).raise();
          return as_py_bytes(*signature);
        });
      },
      py::arg("message"),
      "local_sign($self, message)\n--\n\nThe local signer's 64-byte Ed25519 signature of exactly these bytes.");
  cls.def(
      "local_pqc_sign",
      [](const PyEngine& self, py::bytes message) -> py::bytes {
        self.ensure_usable();
        return catch_panic([&] {
          require_local(self, NO_LOCAL_PQC_KEY);
          const std::string copy = copy_bytes(message);
          auto local = self.local_signer;
          auto signature =
              on_blocking_pool(self, [local, &copy] { return local->sign_ml_dsa_65(dadur_base::as_bytes(copy)); });
          if (!signature) local_signer_err_to_py(std::move(signature.error())).raise();
          return as_py_bytes(*signature);
        });
      },
      py::arg("message"),
      "local_pqc_sign($self, message)\n--\n\n"
      "The local signer's ML-DSA-65 signature of exactly these bytes (3309 bytes). For the bound hybrid form pass "
      "the canonical bytes followed by the Ed25519 signature.");
  cls.def(
      "local_public_key_b64",
      [](const PyEngine& self) -> std::string {
        self.ensure_usable();
        return require_local(self, NO_LOCAL_KEY).public_key_b64();
      },
      "local_public_key_b64($self)\n--\n\nThe local signer's Ed25519 public key in standard base64.");
  cls.def(
      "local_pqc_public_key_b64",
      [](const PyEngine& self) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          require_local(self, NO_LOCAL_PQC_KEY);
          auto local = self.local_signer;
          auto key = on_blocking_pool(self, [local] { return local->pqc_public_key_b64(); });
          if (!key) local_signer_err_to_py(std::move(key.error())).raise();
          if (!*key) throw py::value_error(NO_LOCAL_PQC_KEY);
          return **key;
        });
      },
      "local_pqc_public_key_b64($self)\n--\n\nThe local signer's ML-DSA-65 public key in standard base64.");
  cls.def(
      "local_key_id",
      [](const PyEngine& self) -> std::string {
        self.ensure_usable();
        return require_local(self, NO_LOCAL_KEY).key_id();
      },
      "local_key_id($self)\n--\n\nThe local signer's key id.");
  cls.def(
      "local_pqc_key_id",
      [](const PyEngine& self) -> std::string {
        self.ensure_usable();
        const auto& id = require_local(self, NO_LOCAL_PQC_KEY).pqc_key_id();
        if (!id) throw py::value_error(NO_LOCAL_PQC_KEY);
        return *id;
      },
      "local_pqc_key_id($self)\n--\n\nThe local signer's post-quantum key id.");
  cls.def(
      "keyring_path",
      [](const PyEngine& self) -> py::object {
        auto path = describe_storage(self.keyring_signer->storage_descriptor()).second;
        return path ? py::object(py::str(*path)) : py::object(py::none());
      },
      "keyring_path($self)\n--\n\n"
      "The file holding the keyring signer's key (seed file or wrapped key envelope), or None. Answers on a closed "
      "engine too.");
  cls.def(
      "keyring_storage_kind",
      [](const PyEngine& self) -> std::string {
        return describe_storage(self.keyring_signer->storage_descriptor()).first;
      },
      "keyring_storage_kind($self)\n--\n\n"
      "Where the keyring signer's key lives: hardware_hsm_only, hardware_wrapped_blob, software_file, "
      "software_os_keyring_user, software_os_keyring_system, software_os_keyring_unknown or in_memory.");

  cls.def(
      "local_identity_aggregate",
      [](const PyEngine& self, py::object transport_x25519_b64, py::object transport_ed25519_b64) -> std::string {
        auto x25519 = optional_str(transport_x25519_b64, "transport_x25519_b64");
        auto ed25519 = optional_str(transport_ed25519_b64, "transport_ed25519_b64");
        self.ensure_usable();
        return catch_panic([&] {
          if (!self.local_signer) {
            throw py::value_error(
                "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass "
                "local_key_id + local_key_path to the Engine constructor)");
          }
          auto storage = content_key_storage(self);
          auto facade = engine::Engine::with_signer(self.backend, self.keyring_signer, self.local_signer, storage);
          auto aggregate = self.block_on(facade.local_identity_aggregate(std::move(x25519), std::move(ed25519)));
          if (!aggregate) blob_err_to_py(std::move(aggregate.error())).raise();
          return aggregate->to_json();
        });
      },
      py::arg("transport_x25519_b64") = py::none(), py::arg("transport_ed25519_b64") = py::none(),
      "local_identity_aggregate($self, transport_x25519_b64=None, transport_ed25519_b64=None)\n--\n\n"
      "The node's public identity as compact JSON: the local signer's keys, the transport keys given (both or "
      "neither), the content key-exchange keys (made on first use) and the identity hash over all six.");
}

// ---- trace verification ----

// The store's key lookup as the trace verifier asks for it: the one ingest uses (expired and
// revoked keys read as none), small-order keys refused.
class TraceKeyDirectory final : public ed::PublicKeyDirectory {
 public:
  explicit TraceKeyDirectory(const store::Backend& backend) : backend_(backend) {}
  std::expected<std::optional<ed::VerifyingKey>, ed::LookupError> lookup(std::string_view key_id) const override {
    auto key = backend_.lookup_public_key(key_id);
    if (!key) return std::unexpected(ed::LookupError{key.error().to_string()});
    if (!*key) return std::optional<ed::VerifyingKey>{};
    if (auto usable = store::check_ed25519_key((*key)->ed25519); !usable) {
      return std::unexpected(ed::LookupError{usable.error().to_string()});
    }
    return std::optional<ed::VerifyingKey>((*key)->ed25519.bytes);
  }

 private:
  const store::Backend& backend_;
};

void add_trace_methods(EngineClass& cls) {
  cls.def(
      "verify_trace",
      [](const PyEngine& self, std::string complete_trace_json) -> py::dict {
        self.ensure_usable();
        return catch_panic([&] {
          auto trace = schema::trace::CompleteTrace::from_json(complete_trace_json);
          if (!trace) throw py::value_error("CompleteTrace JSON decode: " + trace.error().to_string());
          const TraceKeyDirectory directory(store_of(self.backend));
          if (auto ok = ed::verify_trace_via_directory(*trace, directory); !ok) {
            const std::string_view token = ok.error().kind_code();
            dadur_base::log::warn(LOG_TARGET, "verify_trace rejected", {{"error", ok.error().to_string()}, {"kind", token}});
            throw py::value_error(std::string(token));
          }
          py::dict out;
          out["verified"] = true;
          out["schema_version"] = std::string(trace->trace_schema_version.text());
          return out;
        });
      },
      py::arg("complete_trace_json"),
      "verify_trace($self, complete_trace_json)\n--\n\n"
      "Checks one trace's Ed25519 signature under its signer's registered key (expired or revoked keys count as "
      "unknown); stores nothing. Returns {\"verified\": True, \"schema_version\": ...}.");
}

// ---- canonical forms ----

json::Value read_envelope(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw py::value_error("envelope JSON decode: " + value.error().to_string());
  return std::move(*value);
}

py::bytes bytes_of(const dadur_base::Bytes& bytes) { return as_py_bytes(bytes); }

std::string_view canonical_token(verify::canonical_validation::CanonicalizationError::Kind kind) {
  using Kind = verify::canonical_validation::CanonicalizationError::Kind;
  switch (kind) {
    case Kind::InvalidDatetime:
      return "canonicalization_timestamp";
    case Kind::InvalidHex:
      return "canonicalization_hex";
    case Kind::SignedAtInFuture:
      break;
  }
  return "signed_at_in_future";
}

py::dict debug_record(const schema::trace::CompleteTrace& trace) {
  const auto& canon = verify::canonical::PYTHON_CANON;
  auto digests = ed::canonical_payload_sha256s(trace, canon);
  if (!digests) throw std::runtime_error(digests.error().to_string());
  py::dict d;
  d["trace_id"] = trace.trace_id;
  d["signature_key_id"] = trace.signature_key_id;
  d["signature"] = trace.signature;
  d["canonical_9field_sha256"] = digests->nine_field_sha256_hex;
  d["canonical_9field_b64"] = dadur_base::base64::encode(digests->nine_field_bytes);
  d["canonical_9field_bytes_len"] = digests->nine_field_bytes.size();
  d["canonical_2field_sha256"] = digests->legacy_sha256_hex;
  d["canonical_2field_b64"] = dadur_base::base64::encode(digests->legacy_bytes);
  d["canonical_2field_bytes_len"] = digests->legacy_bytes.size();
  return d;
}

void add_canonical_methods(EngineClass& cls) {
  cls.def(
      "canonicalize_envelope",
      [](const PyEngine& self, std::string envelope_json) -> py::bytes {
        self.ensure_usable();
        return catch_panic([&] {
          const auto value = read_envelope(envelope_json);
          auto bytes = verify::canonical::JCS_CANON.canonicalize_value(value);
          if (!bytes) raise_runtime("canonicalize: " + bytes.error().to_string());
          return bytes_of(*bytes);
        });
      },
      py::arg("envelope_json"),
      "canonicalize_envelope($self, envelope_json)\n--\n\nThe RFC 8785 canonical bytes of a JSON value.");
  cls.def(
      "canonicalize_envelope_for_signing",
      [](const PyEngine& self, std::string envelope_json) -> py::bytes {
        self.ensure_usable();
        return catch_panic([&] {
          const auto value = read_envelope(envelope_json);
          auto bytes = verify::canonical::canonicalize_envelope_for_signing(value);
          if (!bytes) raise_runtime("canonicalize: " + bytes.error().to_string());
          return bytes_of(*bytes);
        });
      },
      py::arg("envelope_json"),
      "canonicalize_envelope_for_signing($self, envelope_json)\n--\n\n"
      "The bytes an envelope's signatures cover: the Python-dump canonical form (sorted keys, no blanks, ASCII "
      "only) without the top-level \"signature\" and \"signature_pqc\" members.");
  cls.def(
      "validate_envelope_canonical_form",
      [](const PyEngine& self, std::string envelope_json, py::object now_iso) {
        auto now_text = optional_str(now_iso, "now_iso");
        self.ensure_usable();
        catch_panic([&] {
          const auto value = read_envelope(envelope_json);
          rfc3339::Instant now = rfc3339::Instant::now();
          if (now_text) {
            auto parsed = rfc3339::parse_strict(*now_text);
            if (!parsed) {
              throw py::value_error("validate_envelope_canonical_form now_iso parse: " +
                                    std::string(rfc3339::to_string(parsed.error())));
            }
            now = parsed->instant;
          }
          if (auto ok = verify::canonical_validation::walk(value, now); !ok) {
            throw py::value_error(std::string(canonical_token(ok.error().kind())) + ": " + ok.error().to_string());
          }
        });
      },
      py::arg("envelope_json"), py::arg("now_iso") = py::none(),
      "validate_envelope_canonical_form($self, envelope_json, now_iso=None)\n--\n\n"
      "Checks the envelope's timestamps, hex strings and signed_at against the strict canonical formats; raises "
      "ValueError \"{token}: {violation}\" at the first violation, returns None otherwise.");
  cls.def(
      "debug_canonicalize",
      [](const PyEngine& self, py::bytes body) -> py::list {
        self.ensure_usable();
        return catch_panic([&] {
          const std::string copy(body);
          auto batch = schema::envelope::BatchEnvelope::from_json(dadur_base::as_bytes(copy));
          if (!batch) throw py::value_error(batch.error().to_string());
          py::list out;
          for (const auto& event : batch->events) out.append(debug_record(std::get<schema::CompleteTraceEvent>(event).trace));
          return out;
        });
      },
      py::arg("body"),
      "debug_canonicalize($self, body)\n--\n\n"
      "For each trace of a raw batch body: its ids, signature, and the nine-field and legacy canonical payloads "
      "with their SHA-256 digests, base64 and lengths. Checks no signature and stores nothing.");
  cls.def(
      "body_sha256",
      [](const PyEngine& self, py::bytes body_bytes) -> py::bytes {
        self.ensure_usable();
        const std::string copy(body_bytes);
        const auto digest = dadur_crypto::sha256(dadur_base::as_bytes(copy));
        return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
      },
      py::arg("body_bytes"),
      "body_sha256($self, body_bytes)\n--\n\nThe 32-byte SHA-256 digest of the bytes exactly as given.");
}

// ---- revocation coordination ----

constexpr std::string_view COORD_CONSTANTS_JSON =
    R"({"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,"regions":["us","eu","apac"],)"
    R"("revocation_cache_ttl_secs":30,"tau_normal_secs":60,"tau_partial_secs":300})";

// A competing revocation's ballot, as replicas rank them when they merge.
struct WireBallot {
  std::uint8_t quorum_weight = 0;
  rfc3339::Instant signed_timestamp;
  std::string canonical_bytes_hash;
};
inline auto json_record(json::Tag<WireBallot>) {
  using json::field;
  return json::record<WireBallot>("WireBallot", field("quorum_weight", &WireBallot::quorum_weight),
                                  field("signed_timestamp", &WireBallot::signed_timestamp),
                                  field("canonical_bytes_hash", &WireBallot::canonical_bytes_hash));
}

// -1 when `a` wins, 1 when `b` wins, 0 when equal: the higher weight, then the later instant,
// then the hash whose bytes sort first.
int compare_for_merge(const WireBallot& a, const WireBallot& b) {
  if (a.quorum_weight != b.quorum_weight) return a.quorum_weight > b.quorum_weight ? -1 : 1;
  if (a.signed_timestamp != b.signed_timestamp) return a.signed_timestamp > b.signed_timestamp ? -1 : 1;
  const int c = a.canonical_bytes_hash.compare(b.canonical_bytes_hash);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void add_coord_methods(EngineClass& cls) {
  cls.def_static(
      "verify_coord_constants_json", [] { return std::string(COORD_CONSTANTS_JSON); },
      "verify_coord_constants_json()\n--\n\n"
      "The revocation coordination constants (deadlines, regions, quorum threshold, cache ceiling) as JSON text.");
  cls.def_static(
      "verify_coord_check_observed_region",
      [](std::string observed_region) {
        if (auto ok = federation::admission::check_observed_region(observed_region); !ok) {
          raise_federation(std::move(ok.error()));
        }
      },
      py::arg("observed_region"),
      "verify_coord_check_observed_region(observed_region)\n--\n\n"
      "None when the region is one of \"us\", \"eu\", \"apac\" (exact); ValueError \"federation_region_rejected\" "
      "otherwise.");
  cls.def_static(
      "verify_coord_compare_for_merge",
      [](std::string a_json, std::string b_json) {
        auto a = json::from_text<WireBallot>(a_json);
        if (!a) throw py::value_error("a_json decode: " + a.error().to_string());
        auto b = json::from_text<WireBallot>(b_json);
        if (!b) throw py::value_error("b_json decode: " + b.error().to_string());
        return compare_for_merge(*a, *b);
      },
      py::arg("a_json"), py::arg("b_json"),
      "verify_coord_compare_for_merge(a_json, b_json)\n--\n\n"
      "Ranks two revocation ballots {quorum_weight, signed_timestamp, canonical_bytes_hash}: -1 when a wins, 1 when "
      "b wins, 0 when equal.");
}

}  // namespace

void add_signing_methods(EngineClass& cls) {
  add_key_access_methods(cls);
  add_trace_methods(cls);
  add_canonical_methods(cls);
  add_coord_methods(cls);
  wheel_key_grant::add_methods(cls);
  wheel_hybrid_kex::add_methods(cls);
  wheel_locale_merkle::add_methods(cls);
  wheel_skill_import::add_methods(cls);
}

}  // namespace dadur_persist::ffi::methods
