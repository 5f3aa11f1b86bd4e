// Trust grants on registered federation keys: grant, revoke, look up, list by filter.
#include <optional>
#include <string>

#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"

// The JSON object of a trust row (members in declaration order, absent ones left out); only the
// Python surface writes trust rows.
namespace dadur_persist::federation::types {
inline auto json_record(json::Tag<TrustRow>) {
  using json::field;
  return json::record<TrustRow>("TrustRow", field("key", &TrustRow::key), field("trust_type", &TrustRow::trust_type),
                                field("trust_relationship", &TrustRow::trust_relationship),
                                field("trust_domains", &TrustRow::trust_domains),
                                field("trusted_by", &TrustRow::trusted_by), field("trusted_at", &TrustRow::trusted_at),
                                field("expires_at", &TrustRow::expires_at));
}
}  // namespace dadur_persist::federation::types

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
using federation::types::TrustFilter;
using federation::types::TrustGrant;

// The filter as it crosses the boundary: the two enumerations as plain texts, converted after
// reading so that an unknown one gets its own message.
struct TrustFilterWire {
  std::optional<std::string> trust_type;
  std::optional<std::string> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;
};
inline auto json_record(json::Tag<TrustFilterWire>) {
  using json::field;
  using R = TrustFilterWire;
  return json::record<R>("TrustFilterWire", field("trust_type", &R::trust_type),
                         field("trust_relationship", &R::trust_relationship), field("domain", &R::domain),
                         field("include_expired", &R::include_expired).or_default());
}

TrustFilter to_filter(TrustFilterWire wire) {
  TrustFilter filter;
  if (wire.trust_type) {
    filter.trust_type = federation::types::parse_trust_type(*wire.trust_type);
    if (!filter.trust_type) throw py::value_error("unknown trust_type: " + *wire.trust_type);
  }
  if (wire.trust_relationship) {
    filter.trust_relationship = federation::types::parse_trust_relationship(*wire.trust_relationship);
    if (!filter.trust_relationship) throw py::value_error("unknown trust_relationship: " + *wire.trust_relationship);
  }
  filter.domain = std::move(wire.domain);
  filter.include_expired = wire.include_expired;
  return filter;
}


}  // namespace

void add_trust_methods(EngineClass& cls) {
  cls.def(
      "federation_grant_trust",
      [](PyEngine& self, py::str trust_grant_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto grant = decode_json<TrustGrant>(std::string(trust_grant_json), "TrustGrant");
          run_directory(self, [&](auto& d) { return d.grant_trust(std::move(grant)); });
        });
      },
      py::arg("trust_grant_json"),
      "federation_grant_trust($self, trust_grant_json)\n--\n\n"
      "Federation directory: grant trust to a key.\n"
      "\n"
      "`trust_grant_json` is a JSON string of `TrustGrant`:\n"
      "    {\"key\": str, \"trust_type\": \"temporary\" | \"partnered\" | \"anonymous\",\n"
      "     \"trust_relationship\": \"direct\" | \"registry\",\n"
      "     \"trust_domains\": [str, ...] | null (required and non-empty for \"registry\"),\n"
      "     \"trusted_by\": str, \"expires_at\": RFC 3339 str | null}\n"
      "Raises `ValueError` on self-trust (trusted_by == key),\n"
      "missing-domains-on-Registry, or unknown key_id.");

  cls.def(
      "federation_revoke_trust",
      [](PyEngine& self, py::str key, py::str revoked_by) {
        self.ensure_usable();
        catch_panic([&] {
          const std::string k = key;
          const std::string by = revoked_by;
          run_directory(self, [&](auto& d) { return d.revoke_trust(k, by); });
        });
      },
      py::arg("key"), py::arg("revoked_by"),
      "federation_revoke_trust($self, key, revoked_by)\n--\n\n"
      "Federation directory: revoke trust for a key. Idempotent —\n"
      "revoking an already-expired key is a no-op.");

  cls.def(
      "federation_lookup_trust",
      [](PyEngine& self, py::str key) -> py::object {
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          const std::string k = key;
          auto row = run_directory(self, [&](auto& d) { return d.lookup_trust(k); });
          if (!row) return py::none();
          return py::str(json::to_text(*row));
        });
      },
      py::arg("key"),
      "federation_lookup_trust($self, key)\n--\n\n"
      "Federation directory: look up the trust row for a key.\n"
      "Returns a JSON-encoded `TrustRow` string, or `None` if no\n"
      "trust grant exists.");

  cls.def(
      "federation_list_trusted_keys",
      [](PyEngine& self, py::str trust_filter_json) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto filter = to_filter(decode_json<TrustFilterWire>(std::string(trust_filter_json), "TrustFilter"));
          auto rows = run_directory(self, [&](auto& d) { return d.list_trusted_keys(std::move(filter)); });
          return json::to_text(rows);
        });
      },
      py::arg("trust_filter_json"),
      "federation_list_trusted_keys($self, trust_filter_json)\n--\n\n"
      "Federation directory: list trusted keys matching a filter.\n"
      "Returns a JSON-array string of `TrustRow` objects.\n"
      "\n"
      "`trust_filter_json` shape:\n"
      "    {\"trust_type\": \"temporary\" | \"partnered\" | \"anonymous\" | null,\n"
      "     \"trust_relationship\": \"direct\" | \"registry\" | null, \"domain\": str | null, \"include_expired\": bool}\n"
      "All fields optional; `include_expired` defaults to false.");
}

}  // namespace dadur_persist::ffi::methods
