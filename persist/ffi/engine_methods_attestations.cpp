// Attestations (federation-tier writes, local-tier writes, promotion, listing, emission),
// revocations and their post-quantum attachment.
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/signing/signing.hpp"

namespace dadur_persist::ffi::methods {

namespace json = dadur_base::json;
using federation::types::EmitAttestationInput;
using federation::types::LocalAttestationInput;
using federation::types::Revocation;
using federation::types::SignedAttestation;
using federation::types::SignedRevocation;

namespace {

// put_revocation and deregister_federation_key: one routine.
void put_revocation_text(PyEngine& self, const std::string& text) {
  auto signed_revocation = decode_json<SignedRevocation>(text, "SignedRevocation");
  Revocation revocation = std::move(signed_revocation.revocation);
  auto backend = self.backend;
  auto signer = self.local_signer;
  const bool tail = signer && signer->has_pqc();
  std::string id = revocation.revocation_id;
  std::string scrub_key_id = revocation.scrub_key_id;
  json::Value envelope = revocation.revocation_envelope;
  std::string classical = revocation.scrub_signature_classical;
  auto stored = self.allow_threads([&] { return engine::pqc::directory_of(backend)->put_revocation(std::move(revocation)); });
  if (!stored) raise_federation(std::move(stored.error()));
  if (tail) {
    spawn_blocking([backend, signer, id = std::move(id), scrub_key_id = std::move(scrub_key_id),
                    envelope = std::move(envelope), classical = std::move(classical)] {
      engine::pqc::complete_revocation_row(backend, *signer, id, scrub_key_id, envelope, classical);
    });
  }
}

void add_local_methods(EngineClass& cls) {
  for (const bool upsert : {true, false}) {
    const char* single = upsert ? "attestation_upsert_local" : "attestation_insert_local";
    const char* single_doc =
        upsert ? "attestation_upsert_local($self, input_json)\n--\n\n"
                 "Writes a local-tier attestation, replacing the attester's local rows of the same dimension; "
                 "returns its id."
               : "attestation_insert_local($self, input_json)\n--\n\n"
                 "Writes a new local-tier attestation; returns its id.";
    cls.def(
        single,
        [upsert](PyEngine& self, std::string input_json) -> std::string {
          self.ensure_usable();
          return catch_panic([&] {
            auto input = decode_json<LocalAttestationInput>(input_json, "LocalAttestationInput");
            auto backend = self.backend;
            auto id = self.allow_threads(
                [&] {
                  auto directory = engine::pqc::directory_of(backend);
                  return upsert ? directory->attestation_upsert_local(std::move(input))
                                : directory->attestation_insert_local(std::move(input));
                });
            if (!id) raise_federation(std::move(id.error()));
            return *id;
          });
        },
        py::arg("input_json"), single_doc);

    const char* many = upsert ? "attestation_upsert_local_many" : "attestation_insert_local_many";
    const char* many_doc =
        upsert ? "attestation_upsert_local_many($self, inputs_json)\n--\n\n"
                 "The batch form of attestation_upsert_local; returns the new ids as a JSON array. A refused item "
                 "stops the batch: the exception carries the ids written before it in `written_ids`."
               : "attestation_insert_local_many($self, inputs_json)\n--\n\n"
                 "The batch form of attestation_insert_local; returns the new ids as a JSON array. A refused item "
                 "stops the batch: the exception carries the ids written before it in `written_ids`.";
    cls.def(
        many,
        [upsert](PyEngine& self, std::string inputs_json) -> std::string {
          self.ensure_usable();
          return catch_panic([&] {
            auto inputs = decode_json<std::vector<LocalAttestationInput>>(inputs_json, "Vec<LocalAttestationInput>");
            auto backend = self.backend;
            auto ids = self.allow_threads(
                [&] {
                  auto directory = engine::pqc::directory_of(backend);
                  return upsert ? directory->attestation_upsert_local_many(std::move(inputs))
                                : directory->attestation_insert_local_many(std::move(inputs));
                });
            if (!ids) raise_batch_error(std::move(ids.error()));
            return json::to_text(*ids);
          });
        },
        py::arg("inputs_json"), many_doc);
  }

  cls.def(
      "attestation_promote",
      [](PyEngine& self, std::string attestation_id) -> bool {
        self.ensure_usable();
        return catch_panic([&] {
          auto facade = self.facade();
          auto promoted = self.block_on(facade.attestation_promote(std::move(attestation_id)));
          if (!promoted) raise_federation(std::move(promoted.error()));
          return *promoted;
        });
      },
      py::arg("attestation_id"),
      "attestation_promote($self, attestation_id)\n--\n\n"
      "Signs a local-tier attestation with the engine's hybrid signer and moves it to the federation tier; "
      "False when it was federation tier already.");
}

}  // namespace

void add_attestation_methods(EngineClass& cls) {
  cls.def(
      "put_attestation",
      [](PyEngine& self, std::string signed_attestation_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto signed_attestation = decode_json<SignedAttestation>(signed_attestation_json, "SignedAttestation");
          auto backend = self.backend;
          auto stored = self.allow_threads([&] {
            return engine::pqc::directory_of(backend)->put_attestation(std::move(signed_attestation.attestation));
          });
          if (!stored) raise_federation(std::move(stored.error()));
        });
      },
      py::arg("signed_attestation_json"),
      "put_attestation($self, signed_attestation_json)\n--\n\n"
      "Stores a federation-tier attestation whose hybrid signature verifies under its attester's keys.");

  add_local_methods(cls);

  cls.def(
      "list_attestations_by",
      [](PyEngine& self, std::string attesting_key_id) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto backend = self.backend;
          auto rows = self.allow_threads(
              [&] { return engine::pqc::directory_of(backend)->list_attestations_by(attesting_key_id); });
          if (!rows) raise_federation(std::move(rows.error()));
          return json::to_text(*rows);
        });
      },
      py::arg("attesting_key_id"),
      "list_attestations_by($self, attesting_key_id)\n--\n\n"
      "The key's federation-tier attestations, newest first, as a JSON array.");

  cls.def(
      "attach_attestation_pqc_signature",
      [](PyEngine& self, std::string attestation_id, std::string scrub_signature_pqc) {
        self.ensure_usable();
        catch_panic([&] {
          auto backend = self.backend;
          auto done = self.allow_threads([&] {
            return engine::pqc::attach_attestation_pqc_signature_verified(backend, attestation_id, scrub_signature_pqc);
          });
          if (!done) raise_federation(std::move(done.error()));
        });
      },
      py::arg("attestation_id"), py::arg("scrub_signature_pqc"),
      "attach_attestation_pqc_signature($self, attestation_id, scrub_signature_pqc)\n--\n\n"
      "Completes a hybrid-pending attestation with its ML-DSA-65 signature, after verifying it.");

  cls.def(
      "put_revocation",
      [](PyEngine& self, std::string signed_revocation_json) {
        self.ensure_usable();
        catch_panic([&] { put_revocation_text(self, signed_revocation_json); });
      },
      py::arg("signed_revocation_json"),
      "put_revocation($self, signed_revocation_json)\n--\n\n"
      "Stores a signed revocation after the store's gates (region, anti-rollback, registered keys).");

  cls.def(
      "deregister_federation_key",
      [](PyEngine& self, std::string signed_revocation_json) {
        self.ensure_usable();
        catch_panic([&] { put_revocation_text(self, signed_revocation_json); });
      },
      py::arg("signed_revocation_json"),
      "deregister_federation_key($self, signed_revocation_json)\n--\n\n"
      "Deregisters a key by storing a signed revocation of it (as put_revocation).");

  cls.def(
      "revocations_for",
      [](PyEngine& self, std::string revoked_key_id) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto backend = self.backend;
          auto rows = self.allow_threads([&] { return engine::pqc::directory_of(backend)->revocations_for(revoked_key_id); });
          if (!rows) raise_federation(std::move(rows.error()));
          return json::to_text(*rows);
        });
      },
      py::arg("revoked_key_id"),
      "revocations_for($self, revoked_key_id)\n--\n\n"
      "Every revocation of the key, newest effective_at first, as a JSON array.");

  cls.def(
      "attach_revocation_pqc_signature",
      [](PyEngine& self, std::string revocation_id, std::string scrub_signature_pqc) {
        self.ensure_usable();
        catch_panic([&] {
          auto backend = self.backend;
          auto done = self.allow_threads([&] {
            return engine::pqc::attach_revocation_pqc_signature_verified(backend, revocation_id, scrub_signature_pqc);
          });
          if (!done) raise_federation(std::move(done.error()));
        });
      },
      py::arg("revocation_id"), py::arg("scrub_signature_pqc"),
      "attach_revocation_pqc_signature($self, revocation_id, scrub_signature_pqc)\n--\n\n"
      "Completes a hybrid-pending revocation with its ML-DSA-65 signature, after verifying it.");

  cls.def(
      "emit_attestation",
      [](PyEngine& self, std::string input_json) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto input = decode_json<EmitAttestationInput>(input_json, "EmitAttestationInput");
          if (!self.local_signer) {
            throw py::value_error(
                "emit_attestation requires a PQC-configured local signer (construct the engine with local_pqc_key_id "
                "+ local_pqc_key_path)");
          }
          auto facade = self.facade();
          auto signer = self.local_signer;
          auto id = self.block_on(facade.emit_attestation(*signer, std::move(input)));
          if (!id) raise_federation(std::move(id.error()));
          return *id;
        });
      },
      py::arg("input_json"),
      "emit_attestation($self, input_json)\n--\n\n"
      "Emits a hybrid-signed federation-tier attestation under the local signer's key; returns its id.");

  cls.def(
      "emit_attestation_self",
      [](PyEngine& self, std::string input_json) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto input = decode_json<EmitAttestationInput>(input_json, "EmitAttestationInput");
          auto facade = self.facade();
          auto id = self.block_on(facade.emit_attestation_self(std::move(input)));
          if (!id) raise_federation(std::move(id.error()));
          return *id;
        });
      },
      py::arg("input_json"),
      "emit_attestation_self($self, input_json)\n--\n\n"
      "Emits a hybrid-signed federation-tier attestation under the engine's own signing key; returns its id.");
}

}  // namespace dadur_persist::ffi::methods
