// The directory's signed operational records: admission of organisations, memberships and
// partner records, the signed partner-record export, and the key and cursor listings of the
// three kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "dadur-verify-core/src/threshold.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using dadur_verify_core::organization_record::SignedOrganization;
using dadur_verify_core::threshold::ThresholdMember;
using dadur_verify_core::threshold::ThresholdSignature;
using federation::types::SignedOrgMembership;
using federation::types::SignedPartnerRecord;

// The kinds of record the listings serve; each Python method fixes one.
enum class OperationalRecordKind { Organizations, OrgMemberships, PartnerRecords };

struct RoleAuthorityInputs {
  std::vector<ThresholdMember> key_directory;
  std::vector<std::string> root_stewards;
};

// The writer inputs of organisations and memberships, the key directory first.
RoleAuthorityInputs decode_role_authority_inputs(const std::string& key_directory_json,
                                                 const std::string& root_stewards_json) {
  RoleAuthorityInputs inputs;
  inputs.key_directory = decode_json<std::vector<ThresholdMember>>(key_directory_json, "key_directory");
  inputs.root_stewards = decode_json<std::vector<std::string>>(root_stewards_json, "root_stewards");
  return inputs;
}

// `since_rfc3339` of a cursor listing: None and "" mean from the start; any other text must be
// an RFC 3339 date-time with an offset, taken as its UTC instant.
std::optional<rfc3339::Instant> parse_since(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto parsed = rfc3339::parse_strict(*text);
  if (!parsed) throw py::value_error("since_rfc3339 parse: " + std::string(rfc3339::to_string(parsed.error())));
  return parsed->instant;
}

// `limit` of a cursor listing: a Python int from 0 to 4294967295 (TypeError for anything else,
// OverflowError outside the range), converted after `since_rfc3339`.
std::uint32_t limit_arg(const py::object& value) {
  if (!PyLong_Check(value.ptr())) throw py::type_error("argument 'limit' must be int");
  const unsigned long long wide = PyLong_AsUnsignedLongLong(value.ptr());
  if (PyErr_Occurred() != nullptr || wide > 0xFFFFFFFFull) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "argument 'limit' must be between 0 and 4294967295");
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(wide);
}

// The wrapper of one exported partner record, its signatures written as ThresholdSignature
// objects (member_id first) rather than as the stored free value.
void write_signed_partner_record(std::string& out, const SignedPartnerRecord& record,
                                 const std::vector<ThresholdSignature>& signatures) {
  out += "{\"partner_record\":";
  out += json::to_text(record.partner_record);
  out += ",\"steward_signatures\":";
  out += json::to_text(signatures);
  out += ",\"threshold\":";
  out += std::to_string(record.threshold);
  out += '}';
}


std::string operational_list_for(PyEngine& self, std::string key, OperationalRecordKind kind) {
  self.ensure_usable();
  return catch_panic([&]() -> std::string {
    switch (kind) {
      case OperationalRecordKind::Organizations:
        return json::to_text(run_directory(self, [&](auto& d) { return d.list_organizations_for(key); }));
      case OperationalRecordKind::OrgMemberships:
        return json::to_text(run_directory(self, [&](auto& d) { return d.list_org_memberships_for(key); }));
      case OperationalRecordKind::PartnerRecords:
        return json::to_text(run_directory(self, [&](auto& d) { return d.list_partner_records_for(key); }));
    }
    return "[]";
  });
}

std::string operational_list_since(PyEngine& self, const std::optional<std::string>& since_rfc3339,
                                   std::uint32_t limit, OperationalRecordKind kind) {
  self.ensure_usable();
  return catch_panic([&]() -> std::string {
    const auto since = parse_since(since_rfc3339);
    switch (kind) {
      case OperationalRecordKind::Organizations:
        return json::to_text(run_directory(self, [&](auto& d) { return d.list_organizations_since(since, limit); }));
      case OperationalRecordKind::OrgMemberships:
        return json::to_text(run_directory(self, [&](auto& d) { return d.list_org_memberships_since(since, limit); }));
      case OperationalRecordKind::PartnerRecords:
        return json::to_text(run_directory(self, [&](auto& d) { return d.list_partner_records_since(since, limit); }));
    }
    return "[]";
  });
}

constexpr const char* kPageNote =
    " A page never splits the rows of one instant: it ends before an instant whose rows do not all fit, so it "
    "holds more than `limit` rows only when a single instant does; paging on the last row's asserted_at therefore "
    "returns every row once.";

void add_admission_methods(EngineClass& cls) {
  cls.def(
      "put_organization",
      [](PyEngine& self, py::str signed_json, py::str key_directory_json, py::str root_stewards_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto record = decode_json<SignedOrganization>(std::string(signed_json), "SignedOrganization");
          auto inputs = decode_role_authority_inputs(key_directory_json, root_stewards_json);
          run_directory(self, [&](auto& d) {
            return d.put_organization(std::move(record.organization), std::move(inputs.key_directory),
                                      std::move(inputs.root_stewards));
          });
        });
      },
      py::arg("signed_json"), py::arg("key_directory_json"), py::arg("root_stewards_json"),
      "put_organization($self, signed_json, key_directory_json, root_stewards_json)\n--\n\n"
      "Admits a signed organisation ({\"organization\": Organization}). Its signer must hold a complete hybrid "
      "signature under its entry in key_directory_json (array of ThresholdMember) and be one of "
      "root_stewards_json (array of key ids) or hold an anchored org_admin grant in the organisation. A repeated "
      "attestation_id changes nothing. Refusals raise ValueError with the federation token; back-end failures "
      "RuntimeError \"federation_backend\".");

  cls.def(
      "put_org_membership",
      [](PyEngine& self, py::str signed_json, py::str key_directory_json, py::str root_stewards_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto record = decode_json<SignedOrgMembership>(std::string(signed_json), "SignedOrgMembership");
          auto inputs = decode_role_authority_inputs(key_directory_json, root_stewards_json);
          run_directory(self, [&](auto& d) {
            return d.put_org_membership(std::move(record.org_membership), std::move(inputs.key_directory),
                                        std::move(inputs.root_stewards));
          });
        });
      },
      py::arg("signed_json"), py::arg("key_directory_json"), py::arg("root_stewards_json"),
      "put_org_membership($self, signed_json, key_directory_json, root_stewards_json)\n--\n\n"
      "Admits a signed organisation membership ({\"org_membership\": OrgMembership}) under the same writer "
      "rules as put_organization.");

  cls.def(
      "put_partner_record",
      [](PyEngine& self, py::str signed_json, py::str steward_roster_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto record = decode_json<SignedPartnerRecord>(std::string(signed_json), "SignedPartnerRecord");
          auto roster = decode_json<std::vector<ThresholdMember>>(std::string(steward_roster_json), "steward_roster");
          run_directory(self, [&](auto& d) { return d.put_partner_record(std::move(record), std::move(roster)); });
        });
      },
      py::arg("signed_json"), py::arg("steward_roster_json"),
      "put_partner_record($self, signed_json, steward_roster_json)\n--\n\n"
      "Admits a signed partner record ({\"partner_record\", \"steward_signatures\", \"threshold\"}). At least "
      "`threshold` distinct members of steward_roster_json (array of ThresholdMember; every roster entry counts, "
      "whatever its role) must have signed the envelope's RFC 8785 bytes with complete hybrid signatures, and its "
      "revision must exceed every stored revision of its license.");
}

void add_export_method(EngineClass& cls) {
  cls.def(
      "list_signed_partner_records_since",
      [](PyEngine& self, py::object since_obj, py::object limit_obj) -> std::string {
        const auto since_text = optional_str(since_obj, "since_rfc3339");
        const auto limit = limit_arg(limit_obj);
        self.ensure_usable();
        return catch_panic([&] {
          const auto since = parse_since(since_text);
          auto records =
              run_directory(self, [&](auto& d) { return d.list_signed_partner_records_since(since, limit); });
          std::string out = "[";
          for (std::size_t i = 0; i < records.size(); ++i) {
            auto signatures = dadur_verify_core::threshold::signatures_from_value(records[i].steward_signatures);
            if (!signatures) {
              raise_federation(federation::Error::backend("deserialize steward signatures: " +
                                                          signatures.error().to_string()));
            }
            if (i > 0) out += ',';
            write_signed_partner_record(out, records[i], *signatures);
          }
          out += ']';
          return out;
        });
      },
      py::arg("since_rfc3339"), py::arg("limit"),
      (std::string("list_signed_partner_records_since($self, since_rfc3339, limit)\n--\n\n"
                   "The stored partner records asserted strictly after since_rfc3339 (None or \"\": all), with "
                   "their steward signatures and threshold, as one compact JSON array ordered by asserted_at and "
                   "attestation_id; the text is byte-stable for unchanged rows.") +
       kPageNote)
          .c_str());
}

struct ListingNames {
  const char* key_method;
  const char* key_arg;
  const char* key_doc;
  const char* since_method;
  const char* since_doc;
  OperationalRecordKind kind;
};

void add_listing_methods(EngineClass& cls) {
  static const ListingNames kListings[] = {
      {"list_organizations_for", "org_id",
       "list_organizations_for($self, org_id)\n--\n\n"
       "Every stored Organization row of the organisation, withdrawn and superseded ones included, as a JSON "
       "array ascending by attestation_id.",
       "list_organizations_since", "list_organizations_since($self, since_rfc3339, limit)\n--\n\n"
                                   "The Organization rows asserted strictly after since_rfc3339 (None or \"\": all), "
                                   "ascending by asserted_at then attestation_id, as a JSON array.",
       OperationalRecordKind::Organizations},
      {"list_org_memberships_for", "org_id",
       "list_org_memberships_for($self, org_id)\n--\n\n"
       "Every stored OrgMembership row of the organisation (all its users) as a JSON array ascending by "
       "attestation_id.",
       "list_org_memberships_since", "list_org_memberships_since($self, since_rfc3339, limit)\n--\n\n"
                                     "The OrgMembership rows asserted strictly after since_rfc3339 (None or \"\": "
                                     "all), ascending by asserted_at then attestation_id, as a JSON array.",
       OperationalRecordKind::OrgMemberships},
      {"list_partner_records_for", "license_id",
       "list_partner_records_for($self, license_id)\n--\n\n"
       "Every stored PartnerRecord row of the license as a JSON array ascending by attestation_id.",
       "list_partner_records_since", "list_partner_records_since($self, since_rfc3339, limit)\n--\n\n"
                                     "The PartnerRecord rows asserted strictly after since_rfc3339 (None or \"\": "
                                     "all), ascending by asserted_at then attestation_id, as a JSON array.",
       OperationalRecordKind::PartnerRecords},
  };
  for (const auto& names : kListings) {
    const auto kind = names.kind;
    cls.def(
        names.key_method,
        [kind](PyEngine& self, py::str key) { return operational_list_for(self, std::string(key), kind); },
        py::arg(names.key_arg), names.key_doc);
    const std::string since_doc = std::string(names.since_doc) + kPageNote;  // pybind11 copies it
    cls.def(
        names.since_method,
        [kind](PyEngine& self, py::object since_obj, py::object limit_obj) {
          const auto since_text = optional_str(since_obj, "since_rfc3339");
          return operational_list_since(self, since_text, limit_arg(limit_obj), kind);
        },
        py::arg("since_rfc3339"), py::arg("limit"), since_doc.c_str());
  }
}

}  // namespace

void add_operational_methods(EngineClass& cls) {
  add_admission_methods(cls);
  add_export_method(cls);
  add_listing_methods(cls);
}

}  // namespace dadur_persist::ffi::methods
