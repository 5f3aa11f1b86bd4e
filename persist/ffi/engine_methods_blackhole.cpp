// The deny list: list, upsert, remove, count a hit on and prune the rules that block transport
// identities. Each method runs one deny-list store operation with the interpreter lock released;
// the 16-byte rule on identity hashes is the store's.
#include <cstdint>
#include <optional>
#include <string>

#include "base/src/rfc3339.hpp"
#include "persist/engine/blackhole_store.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace bh = engine::blackhole_store;

// A date-time argument as its UTC instant; a text that does not read raises ValueError
// "<name> parse: <reason>".
rfc3339::Instant parse_instant(const std::string& text, const char* name) {
  auto parsed = rfc3339::parse_strict(text);
  if (!parsed) throw py::value_error(std::string(name) + " parse: " + std::string(rfc3339::to_string(parsed.error())));
  return parsed->instant;
}

dadur_base::Bytes bytes_of(const py::bytes& value) {
  const std::string_view view = value;
  return dadur_base::Bytes(view.begin(), view.end());
}

// Runs one deny-list operation over the engine's back end with the interpreter lock released;
// gives its value or raises its failure through the mapping.
template <class Op>
auto run_rules(const PyEngine& self, Op op) {
  const auto& backend = self.backend;
  auto result = self.allow_threads([&] { return op(backend); });
  if (!result) raise_federation(std::move(result.error()));
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return *std::move(result);
}

}  // namespace

void add_blackhole_methods(EngineClass& cls) {
  cls.def(
      "blackhole_list_json",
      [](PyEngine& self) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          return json::to_text(run_rules(self, [](const auto& b) { return bh::blackhole_list(b); }));
        });
      },
      "blackhole_list_json($self)\n--\n\n"
      "Every deny rule, oldest added_at first, as a JSON array of {\"identity_hash\": base64 of 16 bytes, "
      "\"until\"?: RFC 3339, \"reason\"?: str, \"added_at\": RFC 3339, \"hits\": int, \"persist_row_hash\": str} "
      "(absent members left out); \"[]\" when there is none. Back-end failures raise RuntimeError "
      "\"federation_backend\".");

  cls.def(
      "blackhole_upsert",
      [](PyEngine& self, py::bytes identity_hash, py::object until_iso, py::object reason) {
        const auto until_text = optional_str(until_iso, "until_iso");
        const auto note = optional_str(reason, "reason");
        self.ensure_usable();
        catch_panic([&] {
          std::optional<rfc3339::Instant> until;
          if (until_text) until = parse_instant(*until_text, "until_iso");
          const auto id = bytes_of(identity_hash);
          run_rules(self, [&](const auto& b) { return bh::blackhole_upsert(b, id, until, note); });
        });
      },
      py::arg("identity_hash"), py::arg("until_iso"), py::arg("reason"),
      "blackhole_upsert($self, identity_hash, until_iso, reason)\n--\n\n"
      "Creates the deny rule of identity_hash (bytes, exactly 16) or revises it: until_iso (RFC 3339 with an "
      "offset, or None for a permanent rule) and reason (str or None) are replaced, added_at and hits kept, the "
      "row hash recomputed. A past expiry is stored as given. A wrong length raises ValueError "
      "\"federation_invalid_argument\"; an unreadable until_iso ValueError \"until_iso parse: ...\"; back-end "
      "failures RuntimeError \"federation_backend\".");

  cls.def(
      "blackhole_remove",
      [](PyEngine& self, py::bytes identity_hash) {
        self.ensure_usable();
        catch_panic([&] {
          const auto id = bytes_of(identity_hash);
          run_rules(self, [&](const auto& b) { return bh::blackhole_remove(b, id); });
        });
      },
      py::arg("identity_hash"),
      "blackhole_remove($self, identity_hash)\n--\n\n"
      "Deletes the deny rule of identity_hash (bytes, exactly 16); silent when there is none. A wrong length "
      "raises ValueError \"federation_invalid_argument\".");

  cls.def(
      "blackhole_record_hit",
      [](PyEngine& self, py::bytes identity_hash) {
        self.ensure_usable();
        catch_panic([&] {
          const auto id = bytes_of(identity_hash);
          run_rules(self, [&](const auto& b) { return bh::blackhole_record_hit(b, id); });
        });
      },
      py::arg("identity_hash"),
      "blackhole_record_hit($self, identity_hash)\n--\n\n"
      "Adds one to the hits of the deny rule of identity_hash (bytes, exactly 16) in a single statement; the "
      "rule's expiry, note and row hash stay. Silent when there is no rule. A wrong length raises ValueError "
      "\"federation_invalid_argument\".");

  cls.def(
      "blackhole_prune_expired_iso",
      [](PyEngine& self, py::str now_iso) -> std::uint64_t {
        self.ensure_usable();
        return catch_panic([&] {
          const auto now = parse_instant(std::string(now_iso), "now_iso");
          return run_rules(self, [&](const auto& b) { return bh::blackhole_prune_expired(b, now); });
        });
      },
      py::arg("now_iso"),
      "blackhole_prune_expired_iso($self, now_iso)\n--\n\n"
      "Deletes every deny rule whose expiry is set and earlier than now_iso (RFC 3339 with an offset; the caller "
      "chooses the instant) and returns how many were deleted. Permanent rules and a rule expiring exactly at "
      "now_iso stay. An unreadable now_iso raises ValueError \"now_iso parse: ...\".");
}

}  // namespace dadur_persist::ffi::methods
