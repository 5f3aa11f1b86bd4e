// Delegation, owner binding and moderation ceremonies: each emits one pre-shaped attestation
// under the engine's local signer and returns its id.
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/signing/signing.hpp"

namespace dadur_persist::ffi::methods {

namespace {

// The emit handles of a ceremony: the facade and the local signer, which must exist.
std::pair<engine::Engine, engine::Engine::LocalSignerHandle> emit_handles(const PyEngine& self) {
  if (!self.local_signer) {
    throw py::value_error(
        "this emit ceremony requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
        "local_pqc_key_path)");
  }
  return {self.facade(), self.local_signer};
}

// A sequence of texts; a text itself is refused.
std::vector<std::string> scope_list(const py::object& value, const char* name) {
  if (value.is_none()) throw py::type_error(std::string("argument '") + name + "' must be a sequence of str");
  return *optional_str_list(value, name);
}

template <class F>
std::string emit(PyEngine& self, F make) {
  auto [facade, signer] = emit_handles(self);
  auto id = self.block_on(make(facade, *signer));
  if (!id) raise_federation(std::move(id.error()));
  return *id;
}

}  // namespace

void add_ceremony_methods(EngineClass& cls) {
  cls.def(
      "grant_delegation",
      [](PyEngine& self, std::string delegate_key_id, py::object scopes, py::object sub_delegation) -> std::string {
        auto list = scope_list(scopes, "scopes");
        if (!PyBool_Check(sub_delegation.ptr())) throw py::type_error("argument 'sub_delegation' must be bool");
        const bool sub = sub_delegation.ptr() == Py_True;
        self.ensure_usable();
        return catch_panic([&] {
          return emit(self, [&](const engine::Engine& f, const signing::LocalSigner& s) {
            return f.grant_delegation(s, delegate_key_id, list, sub);
          });
        });
      },
      py::arg("delegate_key_id"), py::arg("scopes"), py::arg("sub_delegation"),
      "grant_delegation($self, delegate_key_id, scopes, sub_delegation)\n--\n\n"
      "Emits a delegates_to edge from the engine's key to the delegate within the scopes; returns its id.");

  cls.def(
      "owner_bind",
      [](PyEngine& self, std::string node_or_agent_key_id, py::object infra_scopes) -> std::string {
        auto list = scope_list(infra_scopes, "infra_scopes");
        self.ensure_usable();
        return catch_panic([&] {
          return emit(self, [&](const engine::Engine& f, const signing::LocalSigner& s) {
            return f.owner_bind(s, node_or_agent_key_id, list);
          });
        });
      },
      py::arg("node_or_agent_key_id"), py::arg("infra_scopes"),
      "owner_bind($self, node_or_agent_key_id, infra_scopes)\n--\n\n"
      "Emits the owner binding of a node or agent key (infrastructure scopes, no sub-delegation); returns its id.");

  cls.def(
      "add_moderator",
      [](PyEngine& self, std::string community_id, std::string moderator_key_id, std::string duty) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          return emit(self, [&](const engine::Engine& f, const signing::LocalSigner& s) {
            return f.add_moderator(s, community_id, moderator_key_id, duty);
          });
        });
      },
      py::arg("community_id"), py::arg("moderator_key_id"), py::arg("duty"),
      "add_moderator($self, community_id, moderator_key_id, duty)\n--\n\n"
      "Emits a moderator appointment for one duty; returns its id.");

  cls.def(
      "revoke_delegation",
      [](PyEngine& self, std::string target_attestation_id, std::string delegate_key_id) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          return emit(self, [&](const engine::Engine& f, const signing::LocalSigner& s) {
            return f.revoke_delegation(s, target_attestation_id, delegate_key_id);
          });
        });
      },
      py::arg("target_attestation_id"), py::arg("delegate_key_id"),
      "revoke_delegation($self, target_attestation_id, delegate_key_id)\n--\n\n"
      "Emits a withdraws of an earlier delegates_to edge; returns its id.");

  cls.def(
      "remove_moderator",
      [](PyEngine& self, std::string community_id, std::string target_attestation_id, std::string moderator_key_id,
         std::string duty) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          return emit(self, [&](const engine::Engine& f, const signing::LocalSigner& s) {
            return f.remove_moderator(s, community_id, target_attestation_id, moderator_key_id, duty);
          });
        });
      },
      py::arg("community_id"), py::arg("target_attestation_id"), py::arg("moderator_key_id"), py::arg("duty"),
      "remove_moderator($self, community_id, target_attestation_id, moderator_key_id, duty)\n--\n\n"
      "Emits a withdraws of an earlier moderator appointment; returns its id.");

  cls.def(
      "file_moderation",
      [](PyEngine& self, std::string content_sha256, std::string community_id, std::string duty,
         std::string allegation_type) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          return emit(self, [&](const engine::Engine& f, const signing::LocalSigner& s) {
            return f.file_moderation(s, content_sha256, community_id, duty, allegation_type);
          });
        });
      },
      py::arg("content_sha256"), py::arg("community_id"), py::arg("duty"), py::arg("allegation_type"),
      "file_moderation($self, content_sha256, community_id, duty, allegation_type)\n--\n\n"
      "Emits a moderation report (scores on a moderation: dimension) about a piece of content; returns its id.");
}

}  // namespace dadur_persist::ffi::methods
