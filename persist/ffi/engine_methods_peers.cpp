// The operator-local peer records: `add_peer_record_json`, whose whole input is one JSON record.
#include <optional>
#include <string>

#include "persist/engine/pqc_completion.hpp"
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
}  // namespace

void add_peer_methods(EngineClass& cls) {
  cls.def(
      "add_peer_record_json",
      [](PyEngine& self, std::string payload_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto payload = json::from_text<AddPeerRecordPayload>(payload_json);
          if (!payload) throw py::value_error("add_peer_record_json decode: " + payload.error().to_string());
          auto backend = self.backend;
          auto added = self.allow_threads([&] {
            std::optional<std::string_view> transport;
            if (payload->transport_identity) transport = *payload->transport_identity;
            return engine::pqc::directory_of(backend)->add_peer_record(
                payload->key_id, payload->pubkey_ed25519_base64, payload->identity_type, transport);
          });
          if (!added) raise_federation(std::move(added.error()));
        });
      },
      py::arg("payload_json"),
      "add_peer_record_json($self, payload_json)\n--\n\n"
      "Adds an operator-local peer record read from one JSON object: key_id, pubkey_ed25519_base64, "
      "identity_type and an optional transport_identity.");
}

}  // namespace dadur_persist::ffi::methods
