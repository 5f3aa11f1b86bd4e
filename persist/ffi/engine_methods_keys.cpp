// Federation keys: writes through the store and through the registration gate, the engine's own
// registration, lookups, post-quantum attachment, rooting and provenance.
#include <fmt/format.h>

#include "base/src/rfc3339.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/rooting.hpp"
#include "persist/engine/self_registration.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::ffi::methods {

namespace json = dadur_base::json;
using federation::types::KeyRecord;
using federation::types::SignedKeyRecord;

namespace {

// Stores the record; when the engine holds an ML-DSA-65 key and the row is its own, the row's
// post-quantum half follows in the background.
void put_key_record(PyEngine& self, KeyRecord record) {
  auto backend = self.backend;
  auto signer = self.local_signer;
  const bool tail = signer && signer->has_pqc();
  std::string key_id = record.key_id;
  std::string scrub_key_id = record.scrub_key_id;
  json::Value envelope = record.registration_envelope;
  std::string classical = record.scrub_signature_classical;
  auto stored = self.allow_threads([&] { return engine::pqc::directory_of(backend)->put_public_key(std::move(record)); });
  if (!stored) raise_federation(std::move(stored.error()));
  if (tail) {
    spawn_blocking([backend, signer, key_id = std::move(key_id), scrub_key_id = std::move(scrub_key_id),
                    envelope = std::move(envelope), classical = std::move(classical)] {
      engine::pqc::complete_key_row(backend, *signer, key_id, scrub_key_id, envelope, classical);
    });
  }
}

std::optional<dadur_base::rfc3339::Instant> parse_time_arg(const std::optional<std::string>& text, std::string_view name) {
  if (!text) return std::nullopt;
  auto parsed = dadur_base::rfc3339::parse_relaxed(*text);
  if (!parsed) {
    throw py::value_error(fmt::format("{} must be ISO-8601 (got {}): {}", name, debug_quote(*text),
                                      dadur_base::rfc3339::to_string(parsed.error())));
  }
  return parsed->instant;
}

}  // namespace

void add_key_methods(EngineClass& cls) {
  cls.def(
      "put_public_key",
      [](PyEngine& self, std::string signed_key_record_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto signed_record = decode_json<SignedKeyRecord>(signed_key_record_json, "SignedKeyRecord");
          put_key_record(self, std::move(signed_record.record));
        });
      },
      py::arg("signed_key_record_json"),
      "put_public_key($self, signed_key_record_json)\n--\n\n"
      "Stores a signed key record after the store's own checks; its signatures are not checked here.");

  cls.def(
      "register_federation_key",
      [](PyEngine& self, std::string signed_key_record_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto signed_record = decode_json<SignedKeyRecord>(signed_key_record_json, "SignedKeyRecord");
          auto facade = self.facade();
          auto stored = self.block_on(facade.register_federation_key(std::move(signed_record.record)));
          if (!stored) raise_federation(std::move(stored.error()));
        });
      },
      py::arg("signed_key_record_json"),
      "register_federation_key($self, signed_key_record_json)\n--\n\n"
      "Verifies a hybrid-signed key record (both halves) and stores it; nothing is stored when a check fails.");

  cls.def(
      "register_self_federation_key",
      [](PyEngine& self, std::string identity_type, std::string identity_ref, py::object valid_until_obj,
         py::object envelope_obj, py::object roles_obj) -> std::string {
        const auto valid_until = optional_str(valid_until_obj, "valid_until");
        const auto registration_envelope_json = optional_str(envelope_obj, "registration_envelope_json");
        const auto roles = optional_str_list(roles_obj, "roles");
        self.ensure_usable();
        return catch_panic([&] {
          if (!self.local_signer) {
            throw py::value_error(
                "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)");
          }
          auto until = parse_time_arg(valid_until, "valid_until");
          std::optional<json::Value> envelope;
          if (registration_envelope_json) envelope = decode_json<json::Value>(*registration_envelope_json, "registration_envelope");
          auto signer = self.local_signer;
          auto record = self.allow_threads([&] {
            return engine::build_self_key_record(*signer, std::move(identity_type), std::move(identity_ref), until,
                                                 std::move(envelope), roles.value_or(std::vector<std::string>{}),
                                                 dadur_base::rfc3339::Instant::now());
          });
          if (!record) {
            if (record.error().kind == engine::SelfRegistrationError::Kind::InvalidEnvelope) {
              throw py::value_error(record.error().text);
            }
            raise_runtime(record.error().text);
          }
          std::string key_id = record->key_id;
          put_key_record(self, std::move(*record));
          return key_id;
        });
      },
      py::arg("identity_type"), py::arg("identity_ref"), py::arg("valid_until") = py::none(),
      py::arg("registration_envelope_json") = py::none(), py::arg("roles") = py::none(),
      "register_self_federation_key($self, identity_type, identity_ref, valid_until=None, "
      "registration_envelope_json=None, roles=None)\n--\n\n"
      "Builds, signs and stores the self-signed record of the engine's local key; returns its key id.");

  cls.def(
      "lookup_public_key",
      [](PyEngine& self, std::string key_id) -> py::object {
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          auto backend = self.backend;
          auto record = self.allow_threads([&] { return engine::pqc::directory_of(backend)->lookup_public_key(key_id); });
          if (!record) raise_federation(std::move(record.error()));
          if (!*record) return py::none();
          return py::str(json::to_text(**record));
        });
      },
      py::arg("key_id"),
      "lookup_public_key($self, key_id)\n--\n\n"
      "The stored key record as JSON text, or None.");

  cls.def(
      "lookup_keys_for_identity",
      [](PyEngine& self, std::string identity_ref) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto backend = self.backend;
          auto records = self.allow_threads(
              [&] { return engine::pqc::directory_of(backend)->lookup_keys_for_identity(identity_ref); });
          if (!records) raise_federation(std::move(records.error()));
          return json::to_text(*records);
        });
      },
      py::arg("identity_ref"),
      "lookup_keys_for_identity($self, identity_ref)\n--\n\n"
      "Every key record of the identity as a JSON array.");

  cls.def(
      "attach_key_pqc_signature",
      [](PyEngine& self, std::string key_id, std::string pubkey_ml_dsa_65_base64, std::string scrub_signature_pqc) {
        self.ensure_usable();
        catch_panic([&] {
          auto backend = self.backend;
          auto done = self.allow_threads([&] {
            return engine::pqc::attach_key_pqc_signature_verified(backend, key_id, pubkey_ml_dsa_65_base64,
                                                                  scrub_signature_pqc);
          });
          if (!done) raise_federation(std::move(done.error()));
        });
      },
      py::arg("key_id"), py::arg("pubkey_ml_dsa_65_base64"), py::arg("scrub_signature_pqc"),
      "attach_key_pqc_signature($self, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc)\n--\n\n"
      "Completes a hybrid-pending key row with its ML-DSA-65 key and signature, after verifying them.");

  cls.def(
      "provenance_chain",
      [](PyEngine& self, std::string key_id) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto backend = self.backend;
          auto chain = self.allow_threads(
              [&] { return engine::rooting::provenance_chain(*engine::pqc::directory_of(backend), key_id); });
          if (!chain) {
            PyErr_SetString(rari_rodiv_adude_class(), ("provenance_chain: " + chain.error().code()).c_str());
            throw py::error_already_set();
          }
          return engine::rooting::to_json(*chain);
        });
      },
      py::arg("key_id"),
      "provenance_chain($self, key_id)\n--\n\n"
      "The key's registration chain up to its self-signed root, as JSON text.");

  cls.def(
      "root_binding",
      [](PyEngine& self, std::string key_id, std::string claimed_pubkey_ed25519_base64) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto backend = self.backend;
          auto verdict = self.allow_threads([&] {
            return engine::rooting::root_binding(*engine::pqc::directory_of(backend), store_of(backend), key_id,
                                                 claimed_pubkey_ed25519_base64);
          });
          return engine::rooting::to_json(verdict);
        });
      },
      py::arg("key_id"), py::arg("claimed_pubkey_ed25519_base64"),
      "root_binding($self, key_id, claimed_pubkey_ed25519_base64)\n--\n\n"
      "Whether the key is bound to the claimed Ed25519 key and rooted at a steward; a verdict as JSON text.");
}

}  // namespace dadur_persist::ffi::methods
