// The service-token revocation methods of `Engine`: record, check and list. Revocations cross
// as JSON text.
#include <string>

#include "persist/ffi/engine_methods_aux.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/service_token_revocation/service.hpp"

namespace dadur_persist::ffi::methods {

namespace revocation = service_token_revocation;

void add_service_token_revocation_methods(EngineClass& cls) {
  cls.def(
      "service_token_revocation_record",
      [](PyEngine& self, py::object revocation_json) {
        const std::string text = aux::arg_str(revocation_json, "revocation_json");
        self.ensure_usable();
        catch_panic([&] {
          auto parsed = revocation::types::from_json(text);
          if (!parsed) throw py::value_error("RevokedServiceToken decode: " + parsed.error());
          auto recorded = self.allow_threads(
              [&] { return aux::revocation_service(self.backend)->record_revocation(std::move(*parsed)); });
          if (!recorded) aux::raise_store_error(recorded.error());
        });
      },
      py::arg("revocation_json"),
      "service_token_revocation_record($self, revocation_json)\n--\n\n"
      "v1.5.23 \xe2\x80\x94 Record a service-token revocation. `revocation_json` is one object with token_hash, "
      "revoked_at (RFC 3339 with an offset), revoked_by and reason, all four required and non-empty. Idempotent on "
      "token_hash: the first record wins and later records with the same hash are silently ignored.");
  cls.def(
      "service_token_revocation_check",
      [](PyEngine& self, py::object token_hash) {
        const std::string hash = aux::arg_str(token_hash, "token_hash");
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          auto found = self.allow_threads([&] { return aux::revocation_service(self.backend)->check_revocation(hash); });
          if (!found) aux::raise_store_error(found.error());
          if (!*found) return py::none();
          return py::str(revocation::types::to_json(**found));
        });
      },
      py::arg("token_hash"),
      "service_token_revocation_check($self, token_hash)\n--\n\n"
      "v1.5.23 \xe2\x80\x94 Point-lookup check. Returns the JSON-encoded RevokedServiceToken row if revoked, None "
      "otherwise; backed by the primary-key index.");
  cls.def(
      "service_token_revocation_list",
      [](PyEngine& self) {
        self.ensure_usable();
        return catch_panic([&] {
          auto listed = self.allow_threads([&] { return aux::revocation_service(self.backend)->list_revocations(); });
          if (!listed) aux::raise_store_error(listed.error());
          return py::str(dadur_base::json::to_text(*listed));
        });
      },
      "service_token_revocation_list($self)\n--\n\n"
      "v1.5.23 \xe2\x80\x94 List ALL revoked tokens. Returns a JSON-encoded list of RevokedServiceToken; a consumer "
      "calls this once at start-up and keeps the set in memory. The order is unspecified: index by token_hash.");
}

}  // namespace dadur_persist::ffi::methods
