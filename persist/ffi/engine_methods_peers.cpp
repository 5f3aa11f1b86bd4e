// The operator-local peer records: add, remove (soft or hard), the four field updates, the read.
#include <optional>
#include <string>

#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;

// The payload of add_peer_record_json.
struct AddPeerRecordPayload {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;
};
inline auto json_record(json::Tag<AddPeerRecordPayload>) {
  using json::field;
  using R = AddPeerRecordPayload;
  return json::record<R>("AddPeerRecordPayload", field("key_id", &R::key_id),
                         field("pubkey_ed25519_base64", &R::pubkey_ed25519_base64),
                         field("identity_type", &R::identity_type),
                         field("transport_identity", &R::transport_identity));
}

// A JSON text that must be a string or null (null: the field is cleared).
std::optional<std::string> decode_optional_text(const std::string& text, std::string_view name) {
  auto value = json::from_text<std::optional<std::string>>(text);
  if (!value) throw py::value_error(std::string(name) + " decode: " + value.error().to_string());
  return std::move(*value);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

void add_peer_methods(EngineClass& cls) {
  cls.def(
      "add_peer_record_json",
      [](PyEngine& self, py::str payload_text) {
        self.ensure_usable();
        catch_panic([&] {
          auto payload = json::from_text<AddPeerRecordPayload>(std::string(payload_text));
          if (!payload) throw py::value_error("add_peer_record_json decode: " + payload.error().to_string());
          run_directory(self, [&](auto& d) {
            return d.add_peer_record(payload->key_id, payload->pubkey_ed25519_base64, payload->identity_type,
                                     view_of(payload->transport_identity));
          });
        });
      },
      py::arg("payload_json"),
      "add_peer_record_json($self, payload_json)\n--\n\n"
      "Adds an operator-local peer record read from one JSON object (or array): key_id, pubkey_ed25519_base64, "
      "identity_type and an optional transport_identity. A new or re-added peer is \"untrusted\" with no alias, "
      "notes or policy; adding a live peer again with the same transport identity changes nothing.");

  cls.def(
      "remove_peer_record",
      [](PyEngine& self, py::str key_id, bool hard) {
        self.ensure_usable();
        catch_panic([&] {
          const std::string key = key_id;
          run_directory(self, [&](auto& d) { return d.remove_peer_record(key, hard); });
        });
      },
      py::arg("key_id"), py::arg("hard").noconvert(),
      "remove_peer_record($self, key_id, hard)\n--\n\n"
      "Removes a live peer. hard=False marks the row removed (it reads as None until re-added); hard=True deletes "
      "the key's identity row with it, refused while attestations or other rows name the key. `hard` must be a "
      "bool.");

  struct TextUpdate {
    const char* method;
    const char* arg;
    const char* decode_name;
    const char* doc;
    bool alias;
  };
  static const TextUpdate kTextUpdates[] = {
      {"update_peer_alias", "alias_json", "alias_json",
       "update_peer_alias($self, key_id, alias_json)\n--\n\n"
       "Sets the live peer's alias from a JSON string; the JSON text null clears it.",
       true},
      {"update_peer_notes", "notes_json", "notes_json",
       "update_peer_notes($self, key_id, notes_json)\n--\n\n"
       "Sets the live peer's notes from a JSON string; the JSON text null clears them.",
       false},
  };
  for (const auto& update : kTextUpdates) {
    const bool alias = update.alias;
    const char* decode_name = update.decode_name;
    cls.def(
        update.method,
        [alias, decode_name](PyEngine& self, py::str key_id, py::str text_json) {
          self.ensure_usable();
          catch_panic([&] {
            const std::string key = key_id;
            const auto text = decode_optional_text(text_json, decode_name);
            run_directory(self, [&](auto& d) {
              return alias ? d.update_peer_alias(key, view_of(text)) : d.update_peer_notes(key, view_of(text));
            });
          });
        },
        py::arg("key_id"), py::arg(update.arg), update.doc);
  }

  cls.def(
      "update_peer_trust",
      [](PyEngine& self, py::str key_id, py::str trust_wire) {
        self.ensure_usable();
        catch_panic([&] {
          const std::string key = key_id;
          const std::string wire = trust_wire;
          const auto trust = federation::types::parse_trust_class(wire);
          if (!trust) {
            throw py::value_error("trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got " +
                                  debug_quote(wire) + ")");
          }
          run_directory(self, [&](auto& d) { return d.update_peer_trust(key, *trust); });
        });
      },
      py::arg("key_id"), py::arg("trust_wire"),
      "update_peer_trust($self, key_id, trust_wire)\n--\n\n"
      "Sets the live peer's trust class: exactly one of \"untrusted\", \"trusted\", \"restricted\", \"blocked\".");

  cls.def(
      "update_peer_policy",
      [](PyEngine& self, py::str key_id, py::str policy_json) {
        self.ensure_usable();
        catch_panic([&] {
          const std::string key = key_id;
          auto policy = json::from_text<json::Value>(std::string(policy_json));
          if (!policy) throw py::value_error("policy_json decode: " + policy.error().to_string());
          run_directory(self, [&](auto& d) { return d.update_peer_policy(key, std::move(*policy)); });
        });
      },
      py::arg("key_id"), py::arg("policy_json"),
      "update_peer_policy($self, key_id, policy_json)\n--\n\n"
      "Sets the live peer's policy blob to any JSON value (null included); it is returned with object members "
      "sorted by name.");

  cls.def(
      "peer_metadata_for_json",
      [](PyEngine& self, py::str key_id) -> py::object {
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          const std::string key = key_id;
          auto row = run_directory(self, [&](auto& d) { return d.peer_metadata_for(key); });
          if (!row) return py::none();
          return py::str(json::to_text(*row));
        });
      },
      py::arg("key_id"),
      "peer_metadata_for_json($self, key_id)\n--\n\n"
      "The live peer's metadata row as compact JSON (key_id, alias?, trust, notes?, policy_blob?, "
      "transport_identity?, inserted_at, updated_at, persist_row_hash), or None for an unknown key, a key "
      "without a peer row or a soft-removed peer.");
}

}  // namespace dadur_persist::ffi::methods
