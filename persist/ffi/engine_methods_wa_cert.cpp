// The user-certificate methods of `Engine`: `wa_cert_upsert`, the three lookups, the listing by
// role and the two single-field updates. Certificates cross as JSON text; lookups give None
// when nothing matches; the updates give whether the row exists.
#include <optional>
#include <string>

#include "base/src/rfc3339.hpp"
#include "persist/ffi/engine_methods_aux.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/wa_cert/service.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
using aux::arg_str;
using wa_cert::WaCert;

// The JSON text of a lookup's result, or None.
py::object cert_or_none(const std::optional<WaCert>& cert) {
  if (!cert) return py::none();
  return py::str(wa_cert::types::to_json(*cert));
}

template <class Lookup>
py::object lookup(const PyEngine& self, Lookup&& run) {
  auto found = self.allow_threads([&] { return run(*aux::wa_cert_service(self.backend)); });
  if (!found) aux::raise_store_error(found.error());
  return cert_or_none(*found);
}

}  // namespace

void add_wa_cert_methods(EngineClass& cls) {
  cls.def(
      "wa_cert_upsert",
      [](PyEngine& self, py::object cert_json) {
        const std::string text = arg_str(cert_json, "cert_json");
        self.ensure_usable();
        catch_panic([&] {
          auto cert = wa_cert::types::from_json(text);
          if (!cert) throw py::value_error("WaCert decode: " + cert.error());
          auto written = self.allow_threads([&] { return aux::wa_cert_service(self.backend)->upsert_wa_cert(*cert); });
          if (!written) aux::raise_store_error(written.error());
        });
      },
      py::arg("cert_json"),
      "wa_cert_upsert($self, cert_json)\n--\n\n"
      "Inserts the certificate given as JSON, or replaces every field but `created` of the stored one with the "
      "same wa_id. Returns None.");
  cls.def(
      "wa_cert_get",
      [](PyEngine& self, py::object wa_id) {
        const std::string id = arg_str(wa_id, "wa_id");
        self.ensure_usable();
        return catch_panic([&] { return lookup(self, [&](auto& store) { return store.get_wa_cert(id); }); });
      },
      py::arg("wa_id"),
      "wa_cert_get($self, wa_id)\n--\n\n"
      "The certificate with this wa_id as JSON (inactive ones included), or None.");
  cls.def(
      "wa_cert_get_by_kid",
      [](PyEngine& self, py::object jwt_kid) {
        const std::string kid = arg_str(jwt_kid, "jwt_kid");
        self.ensure_usable();
        return catch_panic([&] { return lookup(self, [&](auto& store) { return store.get_by_kid(kid); }); });
      },
      py::arg("jwt_kid"),
      "wa_cert_get_by_kid($self, jwt_kid)\n--\n\n"
      "The certificate whose tokens carry this key identifier, as JSON, or None.");
  cls.def(
      "wa_cert_get_by_oauth",
      [](PyEngine& self, py::object oauth_provider, py::object oauth_external_id) {
        const std::string provider = arg_str(oauth_provider, "oauth_provider");
        const std::string external_id = arg_str(oauth_external_id, "oauth_external_id");
        self.ensure_usable();
        return catch_panic(
            [&] { return lookup(self, [&](auto& store) { return store.get_by_oauth(provider, external_id); }); });
      },
      py::arg("oauth_provider"), py::arg("oauth_external_id"),
      "wa_cert_get_by_oauth($self, oauth_provider, oauth_external_id)\n--\n\n"
      "The certificate of this OAuth identity as JSON, or None; an identity that several certificates carry "
      "raises Transient.");
  cls.def(
      "wa_cert_list_by_role",
      [](PyEngine& self, py::object role, py::object limit) {
        const std::string role_text = arg_str(role, "role");
        const std::int64_t max_rows = aux::arg_i64(limit, "limit");
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          const auto parsed = wa_cert::wa_role_from(role_text);
          if (!parsed) {
            throw py::value_error("unknown role `" + role_text + "` (expected root | authority | observer)");
          }
          auto listed = self.allow_threads(
              [&] { return aux::wa_cert_service(self.backend)->list_by_role(*parsed, max_rows); });
          if (!listed) aux::raise_store_error(listed.error());
          return py::str(dadur_base::json::to_text(*listed));
        });
      },
      py::arg("role"), py::arg("limit"),
      "wa_cert_list_by_role($self, role, limit)\n--\n\n"
      "The active certificates of the role as a JSON array, newest first, at most `limit` (1 to 10000) of them.");
  cls.def(
      "wa_cert_set_active",
      [](PyEngine& self, py::object wa_id, py::object active) {
        const std::string id = arg_str(wa_id, "wa_id");
        const bool flag = aux::arg_bool(active, "active");
        self.ensure_usable();
        return catch_panic([&] {
          auto changed = self.allow_threads([&] { return aux::wa_cert_service(self.backend)->set_active(id, flag); });
          if (!changed) aux::raise_store_error(changed.error());
          return *changed;
        });
      },
      py::arg("wa_id"), py::arg("active"),
      "wa_cert_set_active($self, wa_id, active)\n--\n\n"
      "Sets the certificate's active flag; True when a certificate with this wa_id exists.");
  cls.def(
      "wa_cert_update_last_login",
      [](PyEngine& self, py::object wa_id, py::object login_time_iso) {
        const std::string id = arg_str(wa_id, "wa_id");
        const std::string time_text = arg_str(login_time_iso, "login_time_iso");
        self.ensure_usable();
        return catch_panic([&] {
          const auto at = rfc3339::parse_strict(time_text);
          if (!at) {
            throw py::value_error("login_time_iso must be RFC 3339, got `" + time_text +
                                  "`: " + std::string(rfc3339::to_string(at.error())));
          }
          auto changed = self.allow_threads(
              [&] { return aux::wa_cert_service(self.backend)->update_last_login(id, at->instant); });
          if (!changed) aux::raise_store_error(changed.error());
          return *changed;
        });
      },
      py::arg("wa_id"), py::arg("login_time_iso"),
      "wa_cert_update_last_login($self, wa_id, login_time_iso)\n--\n\n"
      "Records the login time (RFC 3339, kept in UTC); True when a certificate with this wa_id exists.");
}

}  // namespace dadur_persist::ffi::methods
